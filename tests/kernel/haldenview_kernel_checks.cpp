// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's panel and loop, in-process on the offscreen platform, on the
// kernel's comedi_test driver through Debian's libcomedi0, run as root in the
// test machine (checks.sh) with ZEBUD_BACKEND=comedi. comedi_test has 8
// analog inputs and 8 analog outputs, ±10 V, no digital I/O; an input reads
// the last value written to the output of the same number.
//   KERNEL_DEVICE         the device comedi_test configured itself on
//   KERNEL_LEGACY_DEVICE  a legacy minor the job attached comedi_test to with
//                         comedi_config, which a test detaches and attaches again
// Earlier steps of the job leave the outputs where they set them: nothing
// here counts on an output the panel did not set.
#include <QSlider>
#include <QTest>
#include <cstdlib>
#include <string>

#include "monitor_harness.h"
#include "panel.h"
#include "scaling.h"
#include "support/capture.h"
#include "text.h"

namespace {

QByteArray device(const char *name) {
  return qgetenv(name);
}

// The library's lines in what standard error caught.
QStringList libraryLines(const std::string &caught) {
  QStringList lines;
  for (const QString &line : QString::fromStdString(caught).split('\n')) {
    if (line.startsWith("zebud: ")) lines << line;
  }
  return lines;
}

QString lacksDigitalIo(const QByteArray &path) {
  return "zebud: comedi backend: " + QString::fromLocal8Bit(path) +
         ": the device has no digital I/O subdevice";
}

}  // namespace

class HaldenviewOnComediTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void theRowsOfChannelsEightToFifteenAreAbsentAndOneScanReadsTheEight();
  void eachSliderReadsBackExactlyOnItsInputInTheDevicesVolts();
  void theDigitalBoxesAndLampsAreDisabledAndTheLackToldOnce();
  void aDetachedDeviceIsToldOnceShowsNoValueAndReadsAgainWhenAttached();

 private:
  void start(const QByteArray &path);
  const halden::AdRow &rowOf(int channel) const {
    return harness_.panel().row(halden::kRowOfChannel[channel]);
  }

  halden::testing::MonitorHarness harness_;
};

void HaldenviewOnComediTest::init() {
  harness_.setUp();
  qputenv("ZEBUD_BACKEND", "comedi");
  qunsetenv("ZEBUD_COMEDI_LIBRARY");  // Debian's libcomedi.so.0
}

void HaldenviewOnComediTest::cleanup() {
  harness_.tearDown();
  for (const char *name : {"ZEBUD_BACKEND", "ZEBUD_COMEDI"}) qunsetenv(name);
}

void HaldenviewOnComediTest::start(const QByteArray &path) {
  QVERIFY(!path.isEmpty());
  qputenv("ZEBUD_COMEDI", path);
  harness_.makeMonitor().startUp();
  QVERIFY(harness_.monitor().panel() != nullptr);
  harness_.runLoop();
}

void HaldenviewOnComediTest::theRowsOfChannelsEightToFifteenAreAbsentAndOneScanReadsTheEight() {
  testsupport::StderrCapture stderrCaught;
  start(device("KERNEL_DEVICE"));
  QTRY_VERIFY(harness_.passes() > 20);
  for (int c = 0; c < 16; ++c) {
    const halden::AdRow &row = rowOf(c);
    const QString what = "channel " + QString::number(c) + ": " + row.codeText();
    if (c < 8) {
      bool number = false;
      row.codeText().toInt(&number);
      QVERIFY2(row.isEnabled() && number, qPrintable(what));
    } else {
      QVERIFY2(!row.isEnabled() && row.codeText().isEmpty() && row.voltText().isEmpty() &&
                   row.barPosition() < 0,
               qPrintable(what));
    }
  }
  int scans = 0;
  for (const QString &line : harness_.trace()) {
    if (!line.startsWith("zebADScan ")) continue;
    QVERIFY2(line.endsWith(" 0 7 = 0"), qPrintable(line));
    ++scans;
  }
  QVERIFY(scans > 20);
  const QStringList told = libraryLines(stderrCaught.text());
  QVERIFY2(told.filter("A/D").isEmpty(), qPrintable(told.join('\n')));
}

void HaldenviewOnComediTest::eachSliderReadsBackExactlyOnItsInputInTheDevicesVolts() {
  start(device("KERNEL_DEVICE"));
  halden::Panel &p = harness_.panel();
  const halden::ScalingSettings &s = harness_.state().scaling;
  // The device's ±10 V on both sides, not the built-in ±5 V of the D/A.
  QCOMPARE((QList<float>{s.adMin, s.adMax, s.daMin, s.daMax}), (QList<float>{-10, 10, -10, 10}));
  for (const std::int32_t code : {0, 1, 1024, 2049, 4095}) {
    for (int k = 0; k < 4; ++k) harness_.slider(k)->setValue(halden::daSliderPosition(code));
    QVERIFY(harness_.writesDone());
    const QString sample = QString::number(16 * code - 32768);
    for (int k = 0; k < 4; ++k) {
      QTRY_COMPARE(rowOf(k).codeText(), sample);
      const float volts = halden::daToVolts(s, code);
      QCOMPARE(halden::adToVolts(s, static_cast<std::int16_t>(sample.toInt())), volts);
      QCOMPARE(p.daColumn(k).voltText().toStdString(), halden::fixedText(volts, 2));
      QCOMPARE(rowOf(k).voltText().toStdString(), halden::fixedText(volts, 3));
    }
  }
  harness_.slider(2)->setValue(halden::daSliderPosition(1024));
  QTRY_COMPARE(rowOf(2).voltText(), QString("-5.000"));
  QCOMPARE(p.daColumn(2).voltText(), QString("-5.00"));
}

void HaldenviewOnComediTest::theDigitalBoxesAndLampsAreDisabledAndTheLackToldOnce() {
  testsupport::StderrCapture stderrCaught;
  start(device("KERNEL_DEVICE"));
  halden::Panel &p = harness_.panel();
  for (int j = 0; j < 8; ++j) {
    QVERIFY(!p.outputBox(j).isEnabled());
    QVERIFY(!p.lamp(j).isEnabled());
  }
  QTRY_VERIFY(harness_.passes() > 200);
  QCOMPARE(libraryLines(stderrCaught.text()), QStringList{lacksDigitalIo(device("KERNEL_DEVICE"))});
  for (const QString &line : harness_.trace()) {
    QVERIFY2(!line.startsWith("zebDIOInputByte") && !line.startsWith("zebDIOOutputByte"),
             qPrintable(line));
  }
}

void HaldenviewOnComediTest::aDetachedDeviceIsToldOnceShowsNoValueAndReadsAgainWhenAttached() {
  const QByteArray legacy = device("KERNEL_LEGACY_DEVICE");
  testsupport::StderrCapture stderrCaught;
  start(legacy);
  harness_.slider(0)->setValue(halden::daSliderPosition(1024));
  QTRY_COMPARE(rowOf(0).codeText(), QString("-16384"));
  QCOMPARE(std::system(("comedi_config -r " + legacy).constData()), 0);
  for (int c = 0; c < 8; ++c) {
    QTRY_VERIFY2(rowOf(c).codeText().isEmpty(), qPrintable(QString::number(c)));
    QVERIFY(rowOf(c).voltText().isEmpty() && rowOf(c).barPosition() < 0);
    QVERIFY(rowOf(c).isEnabled());  // the channel is there, its reading is not
  }
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 100);  // the panel runs on
  QVERIFY(rowOf(0).codeText().isEmpty());
  QCOMPARE(std::system(("comedi_config " + legacy + " comedi_test 1000000,100000").constData()), 0);
  // Attached afresh, the driver puts its outputs at mid-scale (raw 32767,
  // sample -1); the panel writes its four D/A codes again, so the inputs
  // looped back from them read what the sliders say (1024: -16384, 2048: 0),
  // and the outputs it has no slider for keep the driver's value.
  for (int c = 0; c < 8; ++c) {
    const char *sample = c == 0 ? "-16384" : c < 4 ? "0" : "-1";
    QTRY_COMPARE(rowOf(c).codeText(), QString(sample));
  }
  QCOMPARE(libraryLines(stderrCaught.text()),
           (QStringList{lacksDigitalIo(legacy),
                        "zebud: comedi backend: " + QString::fromLocal8Bit(legacy) +
                            ": the device has gone (unplugged, or its driver detached)"}));
}

QTEST_MAIN(HaldenviewOnComediTest)
#include "haldenview_kernel_checks.moc"
