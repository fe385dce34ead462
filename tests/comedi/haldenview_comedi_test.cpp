// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's panel and loop, in-process on the offscreen platform, on the
// zebud comedi backend with the stand-in comedilib, on a device laid out as
// the Halden board: 16 analog inputs of which 0-3 read back the 4 analog
// outputs, and an 8255. What the user sees, and what reaches the device.
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <memory>

#include "comedi_standin.h"
#include "monitor_harness.h"
#include "panel.h"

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
  QSlider *slider = harness_.slider(1);
  QVERIFY(slider);
  // The user clicks above the thumb until it is at the top: code 4095.
  for (int click = 0; click < 10 && slider->value() != 0; ++click) {
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, 1));
  }
  QCOMPARE(slider->value(), 0);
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

QTEST_MAIN(HaldenviewComediTest)
#include "haldenview_comedi_test.moc"
