// SPDX-License-Identifier: GPL-2.0-or-later
// The panel streaming from the board's own clock, on the offscreen platform
// against a simulated board whose clock is virtual: the test moves that clock
// with zebSleep and runs each pass itself, so that every scan the board takes
// is known, and so is the overrun a pause past the buffer makes.
#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QMenu>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "chart_keeper.h"
#include "monitor.h"
#include "monitor_harness.h"
#include "recording_session.h"
#include "support/boards.h"
#include "support/files.h"

namespace {

// Channel 0 a triangle whose period (7 ms) no whole number of scans at
// kRate fills, so a scan lost or given twice shows in its values; the
// others fixed.
constexpr double kRate = 800;  // 1.25 ms a scan: exact microseconds in the file
constexpr std::int64_t kPeriodNs = 1'250'000;
constexpr int kAmplitude = 1000;
constexpr std::int64_t kWaveNs = 7'000'000;
constexpr int kFixed = 1234;
// A stream's recording: five comment lines, the timing the last, and the
// column names.
constexpr int kHeaderLines = 6;
// The board's buffer: 1,048,576 samples of 16-channel scans.
constexpr std::uint64_t kBufferScans = 65536;

QByteArray boards(const testsupport::Json &extra = testsupport::Json::object()) {
  testsupport::Json ad = testsupport::Json::array(
      {{{"wave", "triangle"}, {"amplitude", kAmplitude}, {"period_ms", kWaveNs / 1'000'000}}});
  for (int c = 1; c < 16; ++c) ad.push_back(kFixed);
  testsupport::Json keys = {{"ad", ad}, {"dio_in", 0xA5}, {"ad_rate", 160'000}};  // 10,000 scans/s
  keys.update(extra);
  const testsupport::Json daq = testsupport::daqBoard(0x280, keys);
  return QByteArray::fromStdString(testsupport::boardsFile({daq}, "virtual").dump());
}

// The triangle as the board computes it, for the scan at `ns` on its clock.
int triangleAt(std::int64_t ns) {
  const double phase = std::fmod(static_cast<double>(ns), static_cast<double>(kWaveNs)) /
                       static_cast<double>(kWaveNs);
  const double unit = phase < 0.25 ? 4 * phase : phase < 0.75 ? 2 - 4 * phase : 4 * phase - 4;
  return static_cast<int>(std::lround(kAmplitude * unit));
}

QString seconds(std::int64_t ns) {
  return QString::asprintf("%lld.%06lld", static_cast<long long>(ns / 1'000'000'000),
                           static_cast<long long>(ns % 1'000'000'000 / 1000));
}

QStringList fileLines(const QString &path) {
  QStringList lines =
      QString::fromStdString(testsupport::readText(path.toStdString())).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

}  // namespace

class StreamingTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup() { harness_.tearDown(); }

  void everyScanReachesTheChartTheRecordingAndTheRowsTimedByTheBoardsClock();
  void anOverrunIsOneGapLineWithItsCountAndTheStreamStartsAgain();
  void aStreamTheDeviceEndsIsOneUncountedGapAndStartsAgain();
  void theMenuEntryStartsAndStopsTheStreamAndWaitsWhileRecording();
  void aRateTheBoardCannotRunIsToldAndThePanelScansAsBefore();
  void closingWhileStreamingStopsTheStreamAndFreesTheLibrary();

 private:
  halden::Panel &panel() const { return harness_.panel(); }
  halden::Monitor &monitor() const { return harness_.monitor(); }
  halden::ChartKeeper &keeper() const { return *monitor().chartKeeper(); }
  halden::RecordingSession &session() const { return *monitor().recordingSession(); }
  bool record(const QString &path) {
    std::string error;
    const bool started = session().start(path.toStdString(), {}, error);
    if (!started) qWarning("%s", error.c_str());
    return started;
  }
  // The board's clock moved on by `ms`, then one pass.
  void after(unsigned ms) {
    QCOMPARE(zebSleep(ms), 0);
    monitor().pass();
  }
  int traced(const char *call) const {
    int n = 0;
    for (const QString &line : harness_.trace()) n += line.startsWith(QLatin1String(call)) ? 1 : 0;
    return n;
  }

  halden::testing::MonitorHarness harness_;
};

void StreamingTest::init() {
  harness_.setUp(QByteArray(QTest::currentTestFunction()) ==
                         "anOverrunIsOneGapLineWithItsCountAndTheStreamStartsAgain"
                     ? testsupport::SimSession::Trace::kOff  // a line per read of 64 blocks
                     : testsupport::SimSession::Trace::kOn);
  testsupport::Json extra = testsupport::Json::object();
  if (QByteArray(QTest::currentTestFunction()) ==
      "aStreamTheDeviceEndsIsOneUncountedGapAndStartsAgain") {
    extra["ad_fail_every"] = 100;  // each stream ends at its 100th scan
  }
  testsupport::writeText(harness_.path("boards.json").toStdString(), boards(extra).toStdString());
  harness_.makeMonitor().startUp();
  QVERIFY(monitor().panel() != nullptr);
  QVERIFY(harness_.writesDone());
}

void StreamingTest::everyScanReachesTheChartTheRecordingAndTheRowsTimedByTheBoardsClock() {
  keeper().open();
  QVERIFY(monitor().startStreaming(kRate));
  QVERIFY(monitor().streaming());
  QCOMPARE(monitor().streamTiming().scansPerSecond, kRate);
  const QString path = harness_.path("run.csv");
  QVERIFY(record(path));
  after(1000);  // scans 0 to 800
  QCOMPARE(keeper().chart()->levels().scans(), 801u);
  after(0);  // nothing new
  QCOMPARE(keeper().chart()->levels().scans(), 801u);
  session().finish();

  const QStringList lines = fileLines(path);
  QVERIFY2(lines.size() > kHeaderLines + 700, qPrintable(QString::number(lines.size())));
  QCOMPARE(lines[3], QStringLiteral("# recorded: channels 0-15 of every scan"));
  QVERIFY2(lines[4].startsWith(QStringLiteral("# hardware-timed at 800 scans/s from ")),
           qPrintable(lines[4]));
  QVERIFY(lines[4].endsWith(QLatin1Char('Z')));
  // The scans taken before the recording started are not in it: its first
  // row is the stream's scan k0, timed from the stream's start.
  const QStringList first = lines[kHeaderLines].split(QLatin1Char(','));
  const auto k0 = static_cast<std::int64_t>(std::llround(first[1].toDouble() * kRate));
  QVERIFY(k0 >= 0 && k0 < 100);
  QCOMPARE(lines.size() - kHeaderLines, 801 - k0);
  for (int i = kHeaderLines; i < lines.size(); ++i) {
    const QStringList fields = lines[i].split(QLatin1Char(','));
    const std::int64_t k = k0 + (i - kHeaderLines);
    QCOMPARE(fields[0], QString::number(i - kHeaderLines));
    QCOMPARE(fields[1], seconds(k * kPeriodNs));
    // The virtual clock stood at 0 when the stream started.
    QCOMPARE(fields[2].toInt(), triangleAt(k * kPeriodNs));
    QCOMPARE(fields[3].toInt(), kFixed);
    QCOMPARE(fields.last(), QStringLiteral("165"));
  }
  // The rows show the newest scan (800) at the next frame; the loop has
  // nothing newer to read meanwhile.
  harness_.runLoop();
  QTRY_COMPARE(panel().row(0).codeText(), QString::number(triangleAt(800 * kPeriodNs)));
  QTRY_COMPARE(panel().lamp(halden::positionOfBit(0)).lit(), true);
}

void StreamingTest::anOverrunIsOneGapLineWithItsCountAndTheStreamStartsAgain() {
  keeper().open();
  QVERIFY(monitor().startStreaming(kRate));
  const QString path = harness_.path("run.csv");
  QVERIFY(record(path));
  after(10);  // scans 0 to 8
  // The clock at 100.010 s: 80,009 scans taken at 800 scans/s, the buffer
  // full from scan 9 + 65,536 on.
  after(100'000);
  constexpr std::uint64_t kRead = 9 + kBufferScans;
  constexpr std::uint64_t kLost = 80'009 - kRead;
  QCOMPARE(keeper().chart()->levels().scans(), kRead);
  QVERIFY(!monitor().streaming());
  monitor().pass();  // starts it again
  QVERIFY(monitor().streaming());
  after(10);
  QCOMPARE(keeper().chart()->levels().scans(), kRead + 9);
  session().finish();

  const QStringList lines = fileLines(path);
  QStringList gaps;
  int gapAt = -1;
  for (int i = kHeaderLines; i < lines.size(); ++i) {
    if (lines[i].startsWith(QLatin1Char('#'))) {
      gaps << lines[i];
      gapAt = i;
    }
  }
  QCOMPARE(gaps.size(), 1);
  QCOMPARE(gaps[0], QStringLiteral("# gap: %1 scans from %2 s: overrun, the panel fell behind the "
                                   "board's buffer; streaming again")
                        .arg(kLost)
                        .arg(seconds(static_cast<std::int64_t>(kRead) * kPeriodNs)));
  QCOMPARE(lines.size() - gapAt - 1, 9);  // the new stream's scans go on
  // Consecutive numbers on each side; across the gap, they skip the scans lost.
  std::vector<std::uint64_t> numbers;
  for (int i = kHeaderLines; i < lines.size(); ++i) {
    if (i != gapAt) numbers.push_back(lines[i].section(QLatin1Char(','), 0, 0).toULongLong());
  }
  const auto before = static_cast<std::size_t>(gapAt - kHeaderLines);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    QCOMPARE(numbers[i] - numbers[i - 1], i == before ? kLost + 1 : 1u);
  }
  const auto lastBefore = lines[gapAt - 1].split(QLatin1Char(','));
  QCOMPARE(lastBefore[1], seconds(static_cast<std::int64_t>(kRead - 1) * kPeriodNs));
  QCOMPARE(lastBefore[2].toInt(), triangleAt(static_cast<std::int64_t>(kRead - 1) * kPeriodNs));
}

void StreamingTest::aStreamTheDeviceEndsIsOneUncountedGapAndStartsAgain() {
  keeper().open();
  QVERIFY(monitor().startStreaming(kRate));
  const QString path = harness_.path("run.csv");
  QVERIFY(record(path));
  after(1000);  // scans 0 to 98
  QVERIFY(monitor().streaming());
  monitor().pass();  // the next read tells the device's failure
  QVERIFY(!monitor().streaming());
  QCOMPARE(keeper().chart()->levels().scans(), 99u);
  monitor().pass();
  QVERIFY(monitor().streaming());
  after(50);  // the new stream's scans 0 to 40
  QCOMPARE(keeper().chart()->levels().scans(), 99u + 41u);
  session().finish();
  const QStringList lines = fileLines(path);
  QStringList gaps;
  for (const QString &line : lines.mid(kHeaderLines)) {
    if (line.startsWith(QLatin1Char('#'))) gaps << line;
  }
  QCOMPARE(gaps, QStringList{QStringLiteral("# gap: unknown scans from %1 s: zebADStreamRead "
                                            "returned error code 7; streaming again")
                                 .arg(seconds(99 * kPeriodNs))});
  // The scans the recording took of the first stream (those from its
  // start on), then all 41 of the second.
  const auto k0 =
      std::llround(lines[kHeaderLines].section(QLatin1Char(','), 1, 1).toDouble() * kRate);
  QCOMPARE(lines.size() - kHeaderLines - 1, static_cast<int>(99 - k0 + 41));
}

void StreamingTest::theMenuEntryStartsAndStopsTheStreamAndWaitsWhileRecording() {
  QMenu &menu = monitor().panelMenu()->menu();
  QAction &entry = monitor().streamAction();
  QVERIFY(menu.actions().contains(&entry));
  QCOMPARE(entry.text(), QStringLiteral("Stream at a fixed rate\u2026"));
  entry.trigger();
  QInputDialog *dialog = monitor().rateDialog();
  QVERIFY(dialog != nullptr);
  QTRY_VERIFY(dialog->isVisible());
  dialog->setDoubleValue(kRate);
  dialog->accept();
  monitor().pass();
  QVERIFY(monitor().streaming());
  QCOMPARE(traced("zebADStreamStart"), 1);
  QCOMPARE(entry.text(), QStringLiteral("Stop streaming (800 scans/s)"));
  const int scansBefore = traced("zebADScan ");
  after(100);
  QCOMPARE(traced("zebADScan "), scansBefore);  // the stream, not the scans the loop asks for

  // While a recording runs, its timing holds: the entry is off.
  QVERIFY(record(harness_.path("run.csv")));
  emit menu.aboutToShow();
  QVERIFY(!entry.isEnabled());
  entry.trigger();
  monitor().pass();
  QVERIFY(monitor().streaming());
  session().finish();
  emit menu.aboutToShow();
  QVERIFY(entry.isEnabled());

  entry.trigger();
  monitor().pass();
  QVERIFY(!monitor().streaming());
  QCOMPARE(traced("zebADStreamStop"), 1);
  QCOMPARE(entry.text(), QStringLiteral("Stream at a fixed rate\u2026"));
  monitor().pass();
  QVERIFY(traced("zebADScan ") > scansBefore);  // scanning as before
}

void StreamingTest::aRateTheBoardCannotRunIsToldAndThePanelScansAsBefore() {
  // 16 channels at 160,000 samples/s: 10,000 scans/s at most.
  QVERIFY(!monitor().startStreaming(20'000));
  QVERIFY(!monitor().streaming());
  QTRY_VERIFY2(panel().statusLine().text().startsWith(
                   QStringLiteral("zebud: stream of channels 0-15 at 20000 scans/s refused")),
               qPrintable(panel().statusLine().text()));
  QCOMPARE(monitor().streamAction().text(), QStringLiteral("Stream at a fixed rate\u2026"));
  const int scans = traced("zebADScan ");
  monitor().pass();
  QCOMPARE(traced("zebADScan "), scans + 1);
}

void StreamingTest::closingWhileStreamingStopsTheStreamAndFreesTheLibrary() {
  QVERIFY(monitor().startStreaming(kRate));
  QVERIFY(record(harness_.path("run.csv")));
  after(100);
  panel().close();
  monitor().run();
  QVERIFY(monitor().closed());
  const QStringList trace = harness_.trace();
  QVERIFY(trace.size() >= 2);
  QVERIFY2(trace[trace.size() - 2].startsWith(QLatin1String("zebADStreamStop")),
           qPrintable(trace.join(QLatin1Char('\n'))));
  QVERIFY(trace.last().startsWith(QLatin1String("zebFree")));
  // The recording was finished whole before the library closed.
  const QStringList lines = fileLines(harness_.path("run.csv"));
  QVERIFY(lines.size() > kHeaderLines + 50);
}

QTEST_MAIN(StreamingTest)
#include "streaming_test.moc"
