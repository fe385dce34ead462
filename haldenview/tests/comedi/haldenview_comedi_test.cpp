// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's panel and loop, in-process on the offscreen platform, on the
// zebud comedi backend with the stand-in comedilib: on a device laid out as
// the Halden board (16 analog inputs of which 0-3 read back the 4 analog
// outputs, and an 8255), and on devices with less, as comedi_test (the
// stand-in's default: 8 inputs reading back 8 outputs, ±10 V, no digital
// I/O). What the user sees, and what reaches the device.
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <memory>
#include <optional>
#include <string>

#include "chart.h"
#include "comedi_standin.h"
#include "monitor_harness.h"
#include "panel.h"
#include "record_dialog.h"
#include "scaling.h"
#include "support/capture.h"
#include "support/files.h"
#include "text.h"

namespace {

const std::string kDevice = "/dev/comedi0";

// Raw input c (4..15) is 32768 + 1000 c: sample 1000 c on a 16-bit input.
QByteArray knownInputs() {
  QByteArray shape = standin::kHaldenLike;
  QByteArrayList values;
  for (int c = 0; c < 16; ++c) values << QByteArray::number(32768 + 1000 * c);
  shape.replace(R"("reads": 1)", R"("reads": 1, "values": [)" + values.join(", ") + "]");
  return shape;
}

// comedi_test's analog outputs start at maxdata / 2: raw 32767, sample -1 on
// the input that reads each back. Outputs 4-7 have no slider and stay so.
const QString kUntouchedOutput = "-1";

// The library's lines in what standard error caught.
QStringList libraryLines(const std::string &caught) {
  QStringList lines;
  for (const QString &line : QString::fromStdString(caught).split('\n')) {
    if (line.startsWith("zebud: ")) lines << line;
  }
  return lines;
}

// The user clicks above the thumb until it is at the top: code 4095.
bool sliderClickedToTheTop(QSlider *slider) {
  if (slider == nullptr) return false;
  for (int click = 0; click < 10 && slider->value() != 0; ++click) {
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, 1));
  }
  return slider->value() == 0;
}

}  // namespace

class HaldenviewComediTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void startsWithTheDigitalDirectionsAndMidScaleOutputs();
  void inputsLandOnTheirRows();
  void sliderReachesItsOutputChannel();
  void checkBoxReachesTheDigitalLines();

  // On devices with less than the Halden board.
  void rowsOfInputsTheDeviceLacksAreAbsentNeverZero();
  void theChartOffersTheChannelsTheDeviceHasAlone_data();
  void theChartOffersTheChannelsTheDeviceHasAlone();
  void aRecordingKeepsTheChannelsTheDeviceHasAndRefusesOthers();
  void slidersOfOutputsTheDeviceLacksAreDisabledAndNotScanned();
  void withoutDigitalPortsTheBoxesAndLampsAreDisabledAndTheLackToldOnce();
  void eachDigitalLayoutEnablesThePortsItHas_data();
  void eachDigitalLayoutEnablesThePortsItHas();
  void withoutAnalogInputsEveryRowIsAbsentAndTheLampsStillFollow();
  void voltsComeFromTheDevicesRangeUnlessTheScalingFileSetsThem_data();
  void voltsComeFromTheDevicesRangeUnlessTheScalingFileSetsThem();
  void aSliderReadsBackOnItsInputAtTheVoltsItShows();
  void whileTheDeviceIsGoneTheRowsAndLampsShowNoValue();
  void aDeviceThatComesBackGetsTheOutputsThePanelShowsOnceAgain();

 private:
  void start();
  // The device calls logged by the stand-in so far.
  QStringList calls() const;
  // Waits until the stand-in has logged the call.
  bool called(const QString &line) const;

  halden::testing::MonitorHarness harness_;
  std::unique_ptr<standin::Controls> standin_;
  const char *const names_[5] = {"ZEBUD_BACKEND", "ZEBUD_COMEDI_LIBRARY", "ZEBUD_COMEDI",
                                 "STANDIN_LOG", "STANDIN_SHAPE"};
};

void HaldenviewComediTest::init() {
  harness_.setUp();
  qputenv("ZEBUD_BACKEND", "comedi");
  qputenv("ZEBUD_COMEDI_LIBRARY", COMEDI_STANDIN);
  qunsetenv("ZEBUD_COMEDI");
  qputenv("STANDIN_LOG", QFile::encodeName(harness_.path("calls.log")));
  qputenv("STANDIN_SHAPE", knownInputs());
  standin_ = std::make_unique<standin::Controls>(COMEDI_STANDIN);
}

void HaldenviewComediTest::cleanup() {
  harness_.tearDown();
  standin_.reset();
  for (const char *name : names_) qunsetenv(name);
}

void HaldenviewComediTest::start() {
  harness_.makeMonitor().startUp();
  QVERIFY(harness_.monitor().panel() != nullptr);
  harness_.runLoop();
}

QStringList HaldenviewComediTest::calls() const {
  QFile file(harness_.path("calls.log"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool HaldenviewComediTest::called(const QString &line) const {
  return QTest::qWaitFor([&] { return calls().contains(line); }, 5000);
}

void HaldenviewComediTest::startsWithTheDigitalDirectionsAndMidScaleOutputs() {
  start();
  const QStringList log = calls();
  QCOMPARE(log.first(), QString("comedi_open /dev/comedi0"));
  // 8255 channels 0-7 drive, 8-15 read; then the output byte cleared and
  // the four outputs at code 2048, mid-scale.
  for (int ch = 0; ch < 16; ++ch) {
    QVERIFY2(log.contains(QString("comedi_dio_config 2 %1 %2").arg(ch).arg(ch < 8 ? 1 : 0)),
             qPrintable(QString::number(ch)));
  }
  // The outputs' start values come from the board writer's thread.
  QVERIFY(called("comedi_dio_bitfield2 2 0xff 0x0 0"));
  QVERIFY(called("comedi_do_insnlist w1:0:0=32768 w1:1:0=32768 w1:2:0=32768 w1:3:0=32768"));
}

void HaldenviewComediTest::inputsLandOnTheirRows() {
  start();
  halden::Panel &p = harness_.panel();
  // Inputs 0-3 read back the outputs at code 2048: raw 32768, sample 0.
  QTRY_COMPARE(p.row(halden::kRowOfChannel[15]).codeText(), QString("15000"));
  for (int c = 0; c < 16; ++c) {
    const int sample = c < 4 ? 0 : 1000 * c;
    QCOMPARE(p.row(halden::kRowOfChannel[c]).codeText(), QString::number(sample));
  }
  QVERIFY(
      calls().contains("comedi_do_insnlist r0:0:0 r0:1:0 r0:2:0 r0:3:0 r0:4:0 r0:5:0 "
                       "r0:6:0 r0:7:0 r0:8:0 r0:9:0 r0:10:0 r0:11:0 r0:12:0 r0:13:0 "
                       "r0:14:0 r0:15:0"));
}

void HaldenviewComediTest::sliderReachesItsOutputChannel() {
  start();
  QVERIFY(sliderClickedToTheTop(harness_.slider(1)));
  QVERIFY(called("comedi_do_insnlist w1:0:0=32768 w1:1:0=65520 w1:2:0=32768 w1:3:0=32768"));
  // ...and input 1, looped back from output 1, shows the same step: 16 × 4095 - 32768.
  QTRY_COMPARE(harness_.panel().row(halden::kRowOfChannel[1]).codeText(), QString("32752"));
}

void HaldenviewComediTest::checkBoxReachesTheDigitalLines() {
  start();
  halden::Panel &p = harness_.panel();
  // Each click's byte is awaited before the next: writes that queue up may
  // be merged into the newest.
  QTest::mouseClick(&p.outputBox(7), Qt::LeftButton);  // the rightmost box: bit 0
  QVERIFY(called("comedi_dio_bitfield2 2 0xff 0x1 0"));
  QTest::mouseClick(&p.outputBox(2), Qt::LeftButton);  // bit 5
  QVERIFY(called("comedi_dio_bitfield2 2 0xff 0x21 0"));
  QCOMPARE(standin_->latchByte(kDevice, 2, 0), 0x21);
  // Lines 8-15 are read as the input byte: the lamps follow what is on them.
  standin_->setByte(kDevice, 2, 8, 0x96);
  const auto lit = [&p] {
    QString s;
    for (int j = 0; j < 8; ++j) s += p.lamp(j).lit() ? '1' : '0';
    return s;
  };
  QTRY_COMPARE(lit(), QString("10010110"));
}

void HaldenviewComediTest::rowsOfInputsTheDeviceLacksAreAbsentNeverZero() {
  qunsetenv("STANDIN_SHAPE");  // comedi_test's 8 inputs
  testsupport::StderrCapture stderrCaught;
  start();
  halden::Panel &p = harness_.panel();
  QTRY_COMPARE(p.row(halden::kRowOfChannel[7]).codeText(), kUntouchedOutput);
  for (int c = 0; c < 16; ++c) {
    const halden::AdRow &row = p.row(halden::kRowOfChannel[c]);
    const QString what = "channel " + QString::number(c);
    if (c < 8) {
      QVERIFY2(row.isEnabled() && !row.absent(), qPrintable(what));
      QCOMPARE(row.codeText(), QString(c < 4 ? "0" : "-1"));
    } else {
      // Dimmed, and no value: no code, no voltage, an empty bar.
      QVERIFY2(!row.isEnabled() && row.absent(), qPrintable(what));
      QCOMPARE(row.codeText(), QString());
      QCOMPARE(row.voltText(), QString());
      QVERIFY2(row.barPosition() < 0, qPrintable(what));
    }
  }
  // By the board's wiring channel 7 is shown on the row labelled 15, and
  // channel 15 on the row labelled 7: that one is dimmed.
  QStringList dimmed;
  for (int r = 0; r < 16; ++r) {
    if (!p.row(r).isEnabled()) dimmed << p.row(r).numberText();
  }
  QCOMPARE(dimmed, (QStringList{"8", "9", "10", "11", "12", "13", "14", "7"}));
  // One scan of the eight, never a scan of sixteen that the device refuses.
  QVERIFY(calls().contains(
      "comedi_do_insnlist r0:0:0 r0:1:0 r0:2:0 r0:3:0 r0:4:0 r0:5:0 r0:6:0 r0:7:0"));
  for (const QString &line : harness_.trace()) {
    if (line.startsWith("zebADScan ")) QVERIFY2(line.endsWith(" 0 7 = 0"), qPrintable(line));
  }
  const QStringList told = libraryLines(stderrCaught.text());
  QVERIFY2(told.filter("A/D").isEmpty(), qPrintable(told.join('\n')));
}

void HaldenviewComediTest::theChartOffersTheChannelsTheDeviceHasAlone_data() {
  QTest::addColumn<QByteArray>("shape");  // STANDIN_SHAPE, or the default when empty
  QTest::addColumn<int>("channels");
  QTest::newRow("comedi_test's eight inputs") << QByteArray() << 8;
  QTest::newRow("sixteen inputs") << knownInputs() << 16;
  QTest::newRow("two inputs") << QByteArray(R"({"subdevices": [
    {"type": "ai", "channels": 2}, {"type": "ao", "channels": 2}]})")
                              << 2;
}

void HaldenviewComediTest::theChartOffersTheChannelsTheDeviceHasAlone() {
  QFETCH(QByteArray, shape);
  QFETCH(int, channels);
  if (shape.isEmpty()) {
    qunsetenv("STANDIN_SHAPE");
  } else {
    qputenv("STANDIN_SHAPE", shape);
  }
  start();
  halden::ChartKeeper &keeper = *harness_.monitor().chartKeeper();
  keeper.open();
  QVERIFY(keeper.chart());
  const halden::ChartWindow &chart = *keeper.chart();
  for (int c = 0; c < halden::kChannels; ++c) {
    // A channel the device lacks would be drawn as zeros it never read.
    const bool has = c < channels;
    const QString what = "channel " + QString::number(c);
    QVERIFY2(chart.legendEntry(c).isEnabled() == has, qPrintable(what));
    QVERIFY2(chart.legendEntry(c).isChecked() == has, qPrintable(what));
    QVERIFY2(chart.view().channelShown(c) == has, qPrintable(what));
  }
}

void HaldenviewComediTest::aRecordingKeepsTheChannelsTheDeviceHasAndRefusesOthers() {
  qunsetenv("STANDIN_SHAPE");  // comedi_test's 8 inputs
  start();
  halden::RecordingSession &session = *harness_.monitor().recordingSession();
  halden::PanelMenu &menu = *harness_.monitor().panelMenu();
  const std::string path = harness_.session().dir().file("run.csv");
  std::string error;
  // Every channel, as chosen unless told: the eight the device has; and no
  // input byte, as it has no digital input to read one from.
  QVERIFY(session.start(path, halden::RecordChoice{}, error));
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);
  session.finish();
  const QStringList lines =
      QString::fromStdString(testsupport::readText(path)).split('\n', Qt::SkipEmptyParts);
  QVERIFY(lines.size() > 5 + 20);
  QCOMPARE(lines[3], QString("# recorded: channels 0-7 of every scan"));
  QStringList columns{"scan", "seconds"};
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < 8; ++c) columns << kind + QString::number(c);
  }
  QCOMPARE(lines[4], columns.join(','));
  // Inputs 0-3 read back the sliders' mid-scale, 4-7 the untouched outputs.
  const QStringList read = QStringList(4, "0") + QStringList(4, kUntouchedOutput);
  for (const QString &line : lines.mid(5)) {
    QCOMPARE(line.split(',').size(), 2 + 16);
    QCOMPARE(line.split(',').mid(2, 8), read);
  }

  // A channel the device lacks: refused, the file left alone.
  const std::string other = harness_.session().dir().file("other.csv");
  halden::RecordChoice beyond;
  beyond.channels = *halden::parseChannelList("0-3,12");
  QVERIFY(!session.start(other, beyond, error));
  QCOMPARE(QString::fromStdString(error),
           QString::fromStdString("cannot record to " + other +
                                  ": the board has no A/D channel 12 (it has 0-7)"));
  QVERIFY(!QFile::exists(QFile::decodeName(other.c_str())));
  QVERIFY(session.recorder() == nullptr);

  // The dialog offers the eight.
  menu.recordAction().trigger();
  QTRY_VERIFY(menu.recordDialog() != nullptr && menu.recordDialog()->isVisible());
  QCOMPARE(menu.recordDialog()->channelsEdit().text(), QString("0-7"));
  menu.recordDialog()->reject();
}

void HaldenviewComediTest::slidersOfOutputsTheDeviceLacksAreDisabledAndNotScanned() {
  // Two analog outputs, read back by inputs 0 and 1.
  qputenv("STANDIN_SHAPE", R"({"subdevices": [
    {"type": "ai", "channels": 16, "reads": 1}, {"type": "ao", "channels": 2}]})");
  start();
  halden::Panel &p = harness_.panel();
  for (int k = 0; k < 4; ++k) {
    QSlider *slider = harness_.slider(k);
    QVERIFY(slider);
    QCOMPARE(slider->isEnabled(), k < 2);
    QCOMPARE(p.daColumn(k).voltText(), QString(k < 2 ? "0.00" : ""));
  }
  // The D/A scans enable outputs 0 and 1 alone, at start-up (the board
  // writer's) and when a slider moves.
  const QString h = QString::number(harness_.state().board.handle);
  QVERIFY(called("comedi_do_insnlist w1:0:0=32768 w1:1:0=32768"));
  QTRY_VERIFY(harness_.trace().contains("zebDAConvertScan " + h + " 2048 2048 = 0"));
  harness_.slider(1)->setValue(halden::daSliderPosition(1024));
  QVERIFY(harness_.writesDone());
  QVERIFY(harness_.trace().contains("zebDAConvertScan " + h + " 2048 1024 = 0"));
  QVERIFY(called("comedi_do_insnlist w1:0:0=32768 w1:1:0=16384"));
  for (const QString &line : harness_.trace()) {
    if (line.startsWith("zebDAConvertScan ")) QVERIFY2(line.endsWith(" = 0"), qPrintable(line));
  }
  // A disabled slider's column says nothing, also after another moved.
  QCOMPARE(p.daColumn(2).voltText(), QString());
  QCOMPARE(p.daColumn(3).voltText(), QString());
}

void HaldenviewComediTest::withoutDigitalPortsTheBoxesAndLampsAreDisabledAndTheLackToldOnce() {
  qunsetenv("STANDIN_SHAPE");
  testsupport::StderrCapture stderrCaught;
  start();
  halden::Panel &p = harness_.panel();
  for (int j = 0; j < 8; ++j) {
    QVERIFY2(!p.outputBox(j).isEnabled(), qPrintable(QString::number(j)));
    QVERIFY2(!p.lamp(j).isEnabled() && !p.lamp(j).lit(), qPrintable(QString::number(j)));
  }
  // Many passes later, the lack has still been told once.
  const long from = harness_.passes();
  QTRY_VERIFY(harness_.passes() > from + 200);
  // A click on a disabled box sends nothing.
  QTest::mouseClick(&p.outputBox(7), Qt::LeftButton);
  QVERIFY(!p.outputBox(7).isChecked());
  const QStringList told = libraryLines(stderrCaught.text());
  QCOMPARE(told, QStringList{"zebud: comedi backend: /dev/comedi0: the device has no digital I/O "
                             "subdevice"});
  for (const QString &line : harness_.trace()) {
    QVERIFY2(!line.startsWith("zebDIOInputByte") && !line.startsWith("zebDIOOutputByte"),
             qPrintable(line));
  }
}

void HaldenviewComediTest::eachDigitalLayoutEnablesThePortsItHas_data() {
  QTest::addColumn<QByteArray>("digital");  // subdevices after comedi_test's analog ones
  QTest::addColumn<bool>("boxes");
  QTest::addColumn<bool>("lamps");
  QTest::addColumn<QString>("told");  // the one line about it, if any
  const QString lacks = "zebud: comedi backend: /dev/comedi0: the device has no ";
  QTest::newRow("a digital-output subdevice alone")
      << QByteArray(R"(, {"type": "do", "channels": 8})") << true << false
      << lacks + "digital-input subdevice";
  QTest::newRow("a digital-input subdevice alone")
      << QByteArray(R"(, {"type": "di", "channels": 8})") << false << true
      << lacks + "digital-output subdevice";
  QTest::newRow("separate input and output subdevices")
      << QByteArray(R"(, {"type": "do", "channels": 8}, {"type": "di", "channels": 8})") << true
      << true << QString();
  QTest::newRow("two digital I/O subdevices")
      << QByteArray(R"(, {"type": "dio", "channels": 8}, {"type": "dio", "channels": 8})") << true
      << true << QString();
}

void HaldenviewComediTest::eachDigitalLayoutEnablesThePortsItHas() {
  QFETCH(QByteArray, digital);
  QFETCH(bool, boxes);
  QFETCH(bool, lamps);
  QFETCH(QString, told);
  qputenv("STANDIN_SHAPE", R"({"subdevices": [{"type": "ai", "channels": 8, "reads": 1},
    {"type": "ao", "channels": 8})" +
                               digital + "]}");
  testsupport::StderrCapture stderrCaught;
  start();
  halden::Panel &p = harness_.panel();
  for (int j = 0; j < 8; ++j) {
    QCOMPARE(p.outputBox(j).isEnabled(), boxes);
    QCOMPARE(p.lamp(j).isEnabled(), lamps);
  }
  const long from = harness_.passes();
  QTRY_VERIFY(harness_.passes() > from + 100);
  if (boxes) {
    QTest::mouseClick(&p.outputBox(7), Qt::LeftButton);  // bit 0
    QVERIFY(harness_.writesDone());
  }
  const QString h = QString::number(harness_.state().board.handle);
  const QStringList trace = harness_.trace();
  QCOMPARE(trace.contains("zebDIOOutputByte " + h + " 0 0x1 = 0"), boxes);
  // The input port is read at each pass where there is one, and only there.
  QCOMPARE(trace.filter("zebDIOInputByte").size() > 100, lamps);
  QCOMPARE(trace.filter("zebDIOInputByte").isEmpty(), !lamps);
  const QStringList lines = libraryLines(stderrCaught.text());
  QCOMPARE(lines, told.isEmpty() ? QStringList() : QStringList{told});
}

void HaldenviewComediTest::withoutAnalogInputsEveryRowIsAbsentAndTheLampsStillFollow() {
  // Two analog outputs and two digital I/O subdevices (ports 0 and 1).
  qputenv("STANDIN_SHAPE", R"({"subdevices": [{"type": "ao", "channels": 2},
    {"type": "dio", "channels": 8}, {"type": "dio", "channels": 8}]})");
  testsupport::StderrCapture stderrCaught;
  start();
  halden::Panel &p = harness_.panel();
  for (int r = 0; r < 16; ++r) QVERIFY(p.row(r).absent() && p.row(r).codeText().isEmpty());
  standin_->setByte(kDevice, 2, 0, 0x81);
  QTRY_VERIFY(p.lamp(0).lit() && p.lamp(7).lit() && !p.lamp(1).lit());
  QVERIFY(harness_.trace().filter("zebADScan").isEmpty());
  QCOMPARE(libraryLines(stderrCaught.text()),
           QStringList{"zebud: comedi backend: /dev/comedi0: the device has no analog-input "
                       "subdevice"});
}

void HaldenviewComediTest::voltsComeFromTheDevicesRangeUnlessTheScalingFileSetsThem_data() {
  QTest::addColumn<QString>("file");         // hald.cfg, or none when null
  QTest::addColumn<QString>("shownVolts");   // input 0 at three quarters of its codes
  QTest::addColumn<QString>("sliderVolts");  // a slider at code 2048
  QTest::addColumn<QList<float>>("ranges");  // ADMIN, ADMAX, DAMIN, DAMAX in force
  // The device: inputs -5 to 5 V, outputs 0 to 10 V.
  QTest::newRow("no file: the device's ranges") << QString() << "2.500"
                                                << "5.00" << QList<float>{-5, 5, 0, 10};
  QTest::newRow("a file setting all four") << "ADMAX=1\r\nADMIN=-1\r\nDAMAX=5\r\nDAMIN=-5\r\n"
                                           << "0.500"
                                           << "0.00" << QList<float>{-1, 1, -5, 5};
  QTest::newRow("a file setting ADMAX alone: the rest the device's")
      << "ADMAX=2\r\n"
      << "0.250"
      << "5.00" << QList<float>{-5, 2, 0, 10};
  QTest::newRow("a file setting the D/A range alone") << "DAMAX=4\r\nDAMIN=0\r\n"
                                                      << "2.500"
                                                      << "2.00" << QList<float>{-5, 5, 0, 4};
  QTest::newRow("a file whose first key does not match sets nothing")
      << "ADMAX =1\r\nADMIN=-1\r\n"
      << "2.500"
      << "5.00" << QList<float>{-5, 5, 0, 10};
}

void HaldenviewComediTest::voltsComeFromTheDevicesRangeUnlessTheScalingFileSetsThem() {
  QFETCH(QString, file);
  QFETCH(QString, shownVolts);
  QFETCH(QString, sliderVolts);
  QFETCH(QList<float>, ranges);
  // Input 0 reads raw 49152 of 65536: sample 16384, three quarters up its range.
  qputenv("STANDIN_SHAPE", R"({"subdevices": [
    {"type": "ai", "channels": 8, "ranges": [[-5, 5], [-10, 10]], "values": [49152]},
    {"type": "ao", "channels": 8, "ranges": [[0, 10]]}]})");
  if (!file.isNull())
    testsupport::writeText(harness_.path("hald.cfg").toStdString(), file.toStdString());
  start();
  halden::Panel &p = harness_.panel();
  QTRY_COMPARE(p.row(halden::kRowOfChannel[0]).codeText(), QString("16384"));
  QCOMPARE(p.row(halden::kRowOfChannel[0]).voltText(), shownVolts);
  QCOMPARE(p.daColumn(0).voltText(), sliderVolts);
  // The chart and the recording take their volts from the same settings.
  const halden::ScalingSettings &s = harness_.state().scaling;
  QCOMPARE((QList<float>{s.adMin, s.adMax, s.daMin, s.daMax}), ranges);
  QCOMPARE(s.adStep, (s.adMax - s.adMin) / 65536.0f);
  QCOMPARE(s.daStep, (s.daMax - s.daMin) / 4096.0f);
}

void HaldenviewComediTest::aSliderReadsBackOnItsInputAtTheVoltsItShows() {
  qunsetenv("STANDIN_SHAPE");  // comedi_test: ±10 V, each input reads its output
  start();
  halden::Panel &p = harness_.panel();
  const halden::ScalingSettings &s = harness_.state().scaling;
  for (const std::int32_t code : {0, 1, 1024, 2049, 4095}) {
    for (int k = 0; k < 4; ++k) harness_.slider(k)->setValue(halden::daSliderPosition(code));
    QVERIFY(harness_.writesDone());
    const halden::AdRow &row = p.row(halden::kRowOfChannel[3]);
    const QString sample = QString::number(16 * code - 32768);
    QTRY_COMPARE(row.codeText(), sample);
    for (int k = 0; k < 4; ++k) {
      const halden::AdRow &looped = p.row(halden::kRowOfChannel[k]);
      QCOMPARE(looped.codeText(), sample);
      // The same volts, to the last bit, at each label's own decimals.
      const float volts = halden::daToVolts(s, code);
      QCOMPARE(halden::adToVolts(s, static_cast<std::int16_t>(sample.toInt())), volts);
      QCOMPARE(p.daColumn(k).voltText().toStdString(), halden::fixedText(volts, 2));
      QCOMPARE(looped.voltText().toStdString(), halden::fixedText(volts, 3));
    }
  }
  // Code 4095 is 9.9951171875 V; code 1024 a quarter of the device's ±10 V.
  QCOMPARE(p.daColumn(0).voltText(), QString("10.00"));
  QCOMPARE(p.row(halden::kRowOfChannel[0]).voltText(), QString("9.995"));
  harness_.slider(0)->setValue(halden::daSliderPosition(1024));
  QTRY_COMPARE(p.row(halden::kRowOfChannel[0]).voltText(), QString("-5.000"));
  QCOMPARE(p.daColumn(0).voltText(), QString("-5.00"));
}

void HaldenviewComediTest::whileTheDeviceIsGoneTheRowsAndLampsShowNoValue() {
  testsupport::StderrCapture stderrCaught;
  start();  // the Halden-like device, inputs 4-15 at 1000 c
  halden::Panel &p = harness_.panel();
  standin_->setByte(kDevice, 2, 8, 0x81);
  QTRY_COMPARE(p.row(halden::kRowOfChannel[15]).codeText(), QString("15000"));
  QTRY_VERIFY(p.lamp(0).lit() && p.lamp(7).lit());
  QVERIFY(standin_->unplug(kDevice, true));
  // No value, not the zeros of the failed scans, nor the byte a failed read
  // leaves; the rows are not dimmed, their channels exist.
  for (int c = 0; c < 16; ++c) {
    const halden::AdRow &row = p.row(halden::kRowOfChannel[c]);
    QTRY_COMPARE(row.codeText(), QString());
    QCOMPARE(row.voltText(), QString());
    QVERIFY(row.isEnabled());
  }
  for (int j = 0; j < 8; ++j) {
    QTRY_VERIFY(!p.lamp(j).isEnabled());
    QVERIFY(!p.lamp(j).lit());
  }
  const long from = harness_.passes();
  QTRY_VERIFY(harness_.passes() > from + 100);
  QVERIFY(standin_->unplug(kDevice, false));
  QTRY_COMPARE(p.row(halden::kRowOfChannel[15]).codeText(), QString("15000"));
  QTRY_VERIFY(p.lamp(0).isEnabled() && p.lamp(0).lit() && p.lamp(7).lit() && !p.lamp(3).lit());
  QCOMPARE(libraryLines(stderrCaught.text()),
           QStringList{"zebud: comedi backend: /dev/comedi0: the device has gone (unplugged, or "
                       "its driver detached)"});
}

void HaldenviewComediTest::aDeviceThatComesBackGetsTheOutputsThePanelShowsOnceAgain() {
  start();
  halden::Panel &p = harness_.panel();
  QVERIFY(sliderClickedToTheTop(harness_.slider(1)));
  QVERIFY(called("comedi_do_insnlist w1:0:0=32768 w1:1:0=65520 w1:2:0=32768 w1:3:0=32768"));
  QTest::mouseClick(&p.outputBox(7), Qt::LeftButton);  // bit 0
  QVERIFY(called("comedi_dio_bitfield2 2 0xff 0x1 0"));
  QTRY_COMPARE(p.row(halden::kRowOfChannel[1]).codeText(), QString("32752"));

  QVERIFY(standin_->unplug(kDevice, true));
  QTRY_COMPARE(p.row(halden::kRowOfChannel[15]).codeText(), QString());
  const long from = harness_.passes();
  QTRY_VERIFY(harness_.passes() > from + 20);
  QVERIFY(standin_->unplug(kDevice, false));  // set up anew: outputs at mid-scale, lines inputs
  // The panel's outputs again, once: the device and the sliders agree.
  QTRY_COMPARE(standin_->get(kDevice, 1, 1), 65520L);
  QTRY_COMPARE(standin_->latchByte(kDevice, 2, 0), 0x01);
  QCOMPARE(standin_->direction(kDevice, 2, 0), 1);  // driving again
  QCOMPARE(standin_->get(kDevice, 1, 0), 32768L);
  QTRY_COMPARE(p.row(halden::kRowOfChannel[1]).codeText(), QString("32752"));
  QVERIFY(p.statusLine().text().contains("written again"));
  const long after = harness_.passes();
  QTRY_VERIFY(harness_.passes() > after + 50);
  QCOMPARE(calls().filter("w1:1:0=65520").size(), 2);  // the slider's, and once after the return
}

QTEST_MAIN(HaldenviewComediTest)
#include "haldenview_comedi_test.moc"
