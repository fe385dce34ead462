// SPDX-License-Identifier: GPL-2.0-or-later
// The chart and the recording as the panel offers them, on the offscreen
// platform against a simulated board: the context menu and the shortcuts,
// the recorded lines scan by scan, and a disk that fills up.
#include <sys/stat.h>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "chart_keeper.h"
#include "monitor.h"
#include "monitor_harness.h"
#include "panel_menu.h"
#include "record_choice.h"
#include "record_dialog.h"
#include "recording_session.h"
#include "support/boards.h"
#include "support/files.h"
#include "support/small_disk.h"

using halden::ChartKeeper;
using halden::ChartWindow;
using halden::PanelMenu;
using halden::RecordingSession;

namespace {

// Channels 0-3 read back the D/A outputs, 4-7 hold fixed levels, 8-15 read
// 0; the digital input reads back the output.
constexpr int kFixed[4] = {100, -200, 32767, -32768};

QByteArray boards(const testsupport::Json &extra = testsupport::Json::object()) {
  testsupport::Json ad = testsupport::Json::array({{{"da", 0}},
                                                   {{"da", 1}},
                                                   {{"da", 2}},
                                                   {{"da", 3}},
                                                   kFixed[0],
                                                   kFixed[1],
                                                   kFixed[2],
                                                   kFixed[3]});
  for (int c = 8; c < 16; ++c) ad.push_back(0);
  testsupport::Json keys = {{"ad", ad}, {"dio_in", "loopback"}, {"ad_rate", 10'000'000}};
  keys.update(extra);
  const testsupport::Json daq = testsupport::daqBoard(0x280, keys);
  return QByteArray::fromStdString(testsupport::boardsFile({daq}).dump());
}

// What the board reads on an A/D channel wired to a D/A output.
int loopedBack(int daCode) {
  return std::clamp((daCode - 2048) * 8, -32768, 32767);
}

QStringList fields(const QString &line) {
  return line.split(QLatin1Char(','));
}

QStringList dataLines(const QString &path) {
  QStringList lines =
      QString::fromStdString(testsupport::readText(path.toStdString())).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines.mid(5);  // after four comment lines and the column names
}

// The record dialog's question whether to replace a file, once it is shown.
QMessageBox *replaceQuestion(const halden::RecordDialog &dialog) {
  QMessageBox *question = nullptr;
  const bool shown = QTest::qWaitFor([&] {
    question = dialog.findChild<QMessageBox *>();
    return question != nullptr && question->isVisible();
  });
  return shown ? question : nullptr;
}

// The title's "61,035" as a number.
int grouped(const QString &text) {
  return QString(text).remove(QLatin1Char(',')).toInt();
}

}  // namespace

class ChartAndRecordingTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup() { harness_.tearDown(); }

  void recordingHasOneExactLinePerScan();
  void clicksServedWithinAPassLeaveNoScanUnrecorded();
  void aFullDiskStopsTheRecordingButNotTheScanning();
  void contextMenuAndShortcutsOpenAndStopWhatTheyName();
  void failedScansReachNeitherTheChartNorTheFileAsReadings();
  void theChartOpensOnTheScansAlreadyMade();
  void recordDialogChoosesWhatToRecordAndKeepsTheBytesOfNames();
  void recordDialogsTypeAndDateColumnsHoldTheirText();
  void replacingAFileIsAskedWhileTheScansGoOnAndOnlyYesReplacesIt();

 private:
  halden::Panel &panel() const { return harness_.panel(); }
  ChartKeeper &keeper() const { return *harness_.monitor().chartKeeper(); }
  RecordingSession &recordingSession() const { return *harness_.monitor().recordingSession(); }
  PanelMenu &panelMenu() const { return *harness_.monitor().panelMenu(); }

  bool start(const QString &path, const halden::RecordChoice &choice = {}) {
    std::string error;
    const bool started =
        recordingSession().start(QFile::encodeName(path).toStdString(), choice, error);
    if (!started) qWarning("%s", error.c_str());
    return started;
  }

  halden::testing::MonitorHarness harness_;
  QString baseTitle_;
};

void ChartAndRecordingTest::init() {
  // No trace: a line per scan would fill the small disk first.
  harness_.setUp(testsupport::SimSession::Trace::kOff);
  testsupport::Json extra = testsupport::Json::object();
  if (QByteArray(QTest::currentTestFunction()) ==
      "failedScansReachNeitherTheChartNorTheFileAsReadings") {
    extra["ad_fail_every"] = 3;
  }
  testsupport::writeText(harness_.path("boards.json").toStdString(), boards(extra).toStdString());
  harness_.makeMonitor().startUp();
  QVERIFY(harness_.monitor().panel() != nullptr);
  // The outputs' start values are the board writer's: a pass made before
  // they are written leaves the board alone.
  QVERIFY(harness_.writesDone());
  baseTitle_ = panel().windowTitle();
}

void ChartAndRecordingTest::recordingHasOneExactLinePerScan() {
  const QString path = harness_.path("run.csv");
  QVERIFY(start(path));
  // The test runs each pass itself, moving a slider and a check box before
  // some of them: every line must carry what that very scan read.
  constexpr int kPasses = 300;
  std::vector<int> daCodes;
  std::vector<int> inputs;
  QCheckBox &rightmost = panel().outputBox(7);  // bit 0
  for (int i = 0; i < kPasses; ++i) {
    QSlider *slider = harness_.slider(0);
    slider->setValue((i * 37) % 4096);
    if (i % 3 == 0) rightmost.click();
    QVERIFY(harness_.writesDone());  // the writes reach the board before the pass scans it
    harness_.monitor().pass();
    daCodes.push_back(4095 - slider->value());
    inputs.push_back(rightmost.isChecked() ? 1 : 0);
  }
  recordingSession().finish();
  QCOMPARE(panel().windowTitle(),
           baseTitle_ + QStringLiteral(" \u2014 recorded run.csv: 300 scans"));

  const QStringList lines = dataLines(path);
  QCOMPARE(lines.size(), kPasses);
  const halden::ScalingSettings &scaling = harness_.state().scaling;
  double previous = -1;
  for (int i = 0; i < kPasses; ++i) {
    const QStringList f = fields(lines[i]).mid(1);  // after the scan's number
    QCOMPARE(fields(lines[i])[0], QString::number(i));
    QCOMPARE(f.size(), 34);
    const double seconds = f[0].toDouble();
    QVERIFY(seconds >= 0 && seconds >= previous);
    previous = seconds;
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d{6}$")).match(f[0]).hasMatch());
    std::array<int, 16> expected{};
    expected[0] = loopedBack(daCodes[i]);
    expected[1] = expected[2] = expected[3] = loopedBack(2048);
    std::copy(std::begin(kFixed), std::end(kFixed), expected.begin() + 4);
    for (int c = 0; c < 16; ++c) {
      QCOMPARE(f[1 + c].toInt(), expected[c]);
      const QByteArray volts = f[17 + c].toLatin1();
      float value = 0;
      QVERIFY(std::from_chars(volts.data(), volts.data() + volts.size(), value).ec == std::errc());
      QCOMPARE(value, halden::adToVolts(scaling, static_cast<std::int16_t>(expected[c])));
    }
    QCOMPARE(f[33].toInt(), inputs[i]);
  }
}

void ChartAndRecordingTest::clicksServedWithinAPassLeaveNoScanUnrecorded() {
  const QString path = harness_.path("run.csv");
  QVERIFY(start(path));
  // Clicks arrive as events while the loop runs: most are served at the
  // dispatch points between a pass's scan and its input read, and the
  // write each queues must not cost that pass its line.
  QCheckBox &rightmost = panel().outputBox(7);
  int clicks = 0;
  int scanned = 0;
  bool waiting = false;  // one click in flight at a time
  const QDeadlineTimer giveUp(30'000);
  while (clicks < 50 && !giveUp.hasExpired()) {
    if (!waiting) {
      waiting = true;
      QMetaObject::invokeMethod(
          &rightmost,
          [&] {
            rightmost.click();
            ++clicks;
            waiting = false;
          },
          Qt::QueuedConnection);
    }
    if (harness_.monitor().pass()) ++scanned;
  }
  recordingSession().finish();
  QVERIFY2(clicks >= 50, qPrintable(QString::number(clicks)));
  QCOMPARE(dataLines(path).size(), scanned);
}

void ChartAndRecordingTest::aFullDiskStopsTheRecordingButNotTheScanning() {
  const QString small = harness_.path("small");
  QVERIFY(QDir().mkdir(small));
  testsupport::SmallDisk disk(small.toStdString(), 64 * 1024);
  qInfo("full disk: %s", disk.name());
  QVERIFY(start(small + QStringLiteral("/run.csv")));
  harness_.runLoop();
  QTRY_VERIFY_WITH_TIMEOUT(recordingSession().recorder() == nullptr, 60000);

  const QString reason = QString::fromLocal8Bit(std::strerror(disk.error()));
  const QRegularExpressionMatch stopped =
      QRegularExpression(
          QStringLiteral(" \u2014 recording run\\.csv stopped after ([\\d,]+) scans: (.*)$"))
          .match(panel().windowTitle());
  QVERIFY2(stopped.hasMatch(), qPrintable(panel().windowTitle()));
  QCOMPARE(stopped.captured(2), reason);
  QCOMPARE(panelMenu().recordAction().text(), QStringLiteral("Record to file\u2026"));

  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 50);  // the panel scans on

  const std::string text =
      testsupport::readText((small + QStringLiteral("/run.csv")).toStdString());
  QVERIFY(!text.empty());
  QCOMPARE(text.back(), '\n');
  QVERIFY(text.size() <= 64u * 1024);
  const QStringList lines = dataLines(small + QStringLiteral("/run.csv"));
  QCOMPARE(lines.size(), grouped(stopped.captured(1)));
  QVERIFY(lines.size() > 50);
  for (const QString &line : lines) QCOMPARE(fields(line).size(), 35);
}

void ChartAndRecordingTest::contextMenuAndShortcutsOpenAndStopWhatTheyName() {
  harness_.runLoop();
  panel().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&panel()));
  QMenu &menu = panelMenu().menu();
  // The third entry, the stream's, is the monitor's (streaming_test.cpp).
  QCOMPARE(menu.actions().size(), 3);
  QAction *chart = menu.actions()[0];
  QAction *record = menu.actions()[1];
  QCOMPARE(menu.actions()[2]->text(), QStringLiteral("Stream at a fixed rate\u2026"));
  QCOMPARE(menu.actions()[2]->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));
  QCOMPARE(chart->text(), QStringLiteral("Chart\u2026"));
  QCOMPARE(chart->shortcut(), QKeySequence(QStringLiteral("Ctrl+G")));
  QCOMPARE(record->text(), QStringLiteral("Record to file\u2026"));
  QCOMPARE(record->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
  QVERIFY(chart->isShortcutVisibleInContextMenu() && record->isShortcutVisibleInContextMenu());

  // A right click on one of the panel's controls opens the menu; its first
  // entry opens the chart.
  QSlider *slider = harness_.slider(1);
  QContextMenuEvent click(QContextMenuEvent::Mouse, slider->rect().center(),
                          slider->mapToGlobal(slider->rect().center()));
  QApplication::sendEvent(slider, &click);
  QTRY_VERIFY(menu.isVisible());
  QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(chart).center());
  QTRY_VERIFY(keeper().chart() != nullptr && keeper().chart()->isVisible());
  keeper().chart()->close();
  QTRY_VERIFY(keeper().chart() == nullptr);  // closed: it keeps no scans

  panel().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&panel()));
  QTest::keyClick(&panel(), Qt::Key_G, Qt::ControlModifier);
  QTRY_VERIFY(keeper().chart() != nullptr && keeper().chart()->isVisible());

  // Ctrl+R asks for a file; the panel scans on while the dialog is open.
  panel().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&panel()));
  QTest::keyClick(&panel(), Qt::Key_R, Qt::ControlModifier);
  QTRY_VERIFY(panelMenu().recordDialog() != nullptr && panelMenu().recordDialog()->isVisible());
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);
  auto *name = panelMenu().recordDialog()->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  QVERIFY(name != nullptr);
  name->setText(harness_.path("menu.csv"));
  QTest::keyClick(name, Qt::Key_Return);
  QTRY_VERIFY(recordingSession().recorder() != nullptr);
  QCOMPARE(record->text(), QStringLiteral("Stop recording"));
  // The title counts the scans written, once a second.
  const QRegularExpression counting(
      QStringLiteral(" \u2014 recording menu\\.csv \\(([\\d,]+) scans(, .*)?\\)$"));
  QVERIFY2(counting.match(panel().windowTitle()).hasMatch(), qPrintable(panel().windowTitle()));
  QTRY_VERIFY_WITH_TIMEOUT(grouped(counting.match(panel().windowTitle()).captured(1)) > 0, 10000);
  // Once a second's scans are in, the title says what an hour comes to.
  QTRY_VERIFY_WITH_TIMEOUT(QRegularExpression(QStringLiteral(", [\\d.]+ [kMG]B an hour[,)]"))
                               .match(panel().windowTitle())
                               .hasMatch(),
                           10000);

  panel().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&panel()));
  QTest::keyClick(&panel(), Qt::Key_R, Qt::ControlModifier);
  // The recording ends once every scan taken is written: more than a few
  // seconds' backlog where the scans outrun the writer (a sanitizer build
  // on a loaded machine).
  QTRY_VERIFY_WITH_TIMEOUT(recordingSession().recorder() == nullptr, 60000);
  const QRegularExpressionMatch recorded =
      QRegularExpression(QStringLiteral(" \u2014 recorded menu\\.csv: ([\\d,]+) scans$"))
          .match(panel().windowTitle());
  QVERIFY2(recorded.hasMatch(), qPrintable(panel().windowTitle()));
  QCOMPARE(record->text(), QStringLiteral("Record to file\u2026"));
  QVERIFY(dataLines(harness_.path("menu.csv")).size() > 0);
  QCOMPARE(dataLines(harness_.path("menu.csv")).size(), grouped(recorded.captured(1)));
}

void ChartAndRecordingTest::theChartOpensOnTheScansAlreadyMade() {
  // Scanned with no chart open: the chart opens on those scans, drawn, and
  // after a close and an open again it still has them.
  QCOMPARE(keeper().chart(), nullptr);
  const std::uint64_t before = keeper().levels().scans();
  for (int i = 0; i < 300; ++i) QVERIFY(harness_.monitor().pass());
  QCOMPARE(keeper().levels().scans(), before + 300);
  keeper().open();
  ChartWindow *chart = keeper().chart();
  QVERIFY(chart != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(chart));
  QCOMPARE(chart->levels().scans(), before + 300);
  chart->present();
  const halden::MinMaxColumns &columns = chart->view().columns();
  int drawn = 0;
  for (int x = 0; x < columns.columns(); ++x) {
    const halden::MinMaxColumns::Column *column = columns.column(x);
    if (column != nullptr && column->scans > 0) ++drawn;
  }
  QVERIFY2(drawn > 0, "the chart opened empty");
  chart->close();
  keeper().present();
  QCOMPARE(keeper().chart(), nullptr);
  for (int i = 0; i < 10; ++i) QVERIFY(harness_.monitor().pass());
  keeper().open();
  QCOMPARE(keeper().chart()->levels().scans(), before + 310);
}

void ChartAndRecordingTest::failedScansReachNeitherTheChartNorTheFileAsReadings() {
  // Every third scan fails (the boards file's ad_fail_every).
  keeper().open();
  QVERIFY(keeper().chart() != nullptr);
  const QString path = harness_.path("run.csv");
  QVERIFY(start(path));
  constexpr int kPasses = 300;
  for (int i = 0; i < kPasses; ++i) QVERIFY(harness_.monitor().pass());
  recordingSession().finish();
  QCOMPARE(keeper().chart()->levels().scans(), std::uint64_t{kPasses - kPasses / 3});

  const QStringList lines = dataLines(path);
  QStringList gaps;
  int readings = 0;
  for (const QString &line : lines) {
    if (line.startsWith(QLatin1Char('#'))) {
      gaps << line;
      continue;
    }
    const QStringList f = fields(line);
    ++readings;
    QVERIFY2(f[0].toInt() % 3 != 2, qPrintable(line));  // the third, sixth, ... pass failed
    QCOMPARE(f[1 + 1 + 4].toInt(), kFixed[0]);          // code4: a reading, not a zero
  }
  QCOMPARE(readings, kPasses - kPasses / 3);
  QCOMPARE(gaps.size(), kPasses / 3);
  QVERIFY2(gaps[0].startsWith(QStringLiteral("# gap: 1 scan from ")), qPrintable(gaps[0]));
  QVERIFY2(gaps[0].endsWith(QStringLiteral(" s: zebADScan returned error code 7")),
           qPrintable(gaps[0]));
}

void ChartAndRecordingTest::recordDialogChoosesWhatToRecordAndKeepsTheBytesOfNames() {
  harness_.runLoop();
  // Names that are not UTF-8, as the dialog shows them: a replacement
  // character for each byte that is not.
  const std::string session = harness_.session().dir().path();
  const std::string folder = session + "/data-\xe4";
  QCOMPARE(::mkdir(folder.c_str(), 0700), 0);
  const auto shown = [](const std::string &bytes) {
    return QFile::decodeName(QByteArray::fromStdString(bytes));
  };
  QVERIFY(shown(folder).contains(QChar::ReplacementCharacter));
  testsupport::writeText(folder + "/old-\xff.csv", "");
  testsupport::writeText(session + "/twin-\xe4", "");
  testsupport::writeText(session + "/twin-\xe5", "");
  for (const auto &[chosen, bytes] : std::initializer_list<std::pair<QString, std::string>>{
           // Typed by the user: UTF-8.
           {shown(folder) + QStringLiteral("/r\u00fcn.csv"), folder + "/r\xc3\xbcn.csv"},
           // Picked from the list: the file's own bytes.
           {shown(folder + "/old-\xff.csv"), folder + "/old-\xff.csv"},
           // Two names shown alike: neither is taken for the other.
           {shown(session + "/twin-\xe4"),
            QFile::encodeName(shown(session + "/twin-\xe4")).toStdString()},
           {QStringLiteral("relative/x.csv"), "relative/x.csv"},
       }) {
    QCOMPARE(QByteArray::fromStdString(halden::chosenPathBytes(chosen)),
             QByteArray::fromStdString(bytes));
  }

  // A file in the dialog's list, picked to be recorded over.
  testsupport::writeText(session + "/take-\xff.csv", "");
  halden::RecordChoice first;
  first.channels = *halden::parseChannelList("4-5");
  first.every = 3;
  panelMenu().setRecordChoice(first);
  panelMenu().recordAction().trigger();
  QTRY_VERIFY(panelMenu().recordDialog() != nullptr && panelMenu().recordDialog()->isVisible());
  halden::RecordDialog &dialog = *panelMenu().recordDialog();
  QCOMPARE(dialog.channelsEdit().text(), QStringLiteral("4,5"));
  QCOMPARE(dialog.everyEdit().text(), QStringLiteral("3"));
  dialog.setDirectory(shown(session));  // not where an earlier test's dialog was left
  auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  QVERIFY(name != nullptr);
  name->setText(shown("take-\xff.csv"));
  // A channel list that cannot be read keeps the dialog open, saying why.
  for (const char *bad : {"0-16", "", "3-1"}) {
    dialog.channelsEdit().setText(QString::fromLatin1(bad));
    dialog.accept();
    QVERIFY(dialog.isVisible());
    QVERIFY2(dialog.problem().startsWith(QStringLiteral("Channels:")), bad);
  }
  dialog.channelsEdit().setText(QStringLiteral("0-1,8"));
  dialog.everyEdit().setText(QStringLiteral("0"));
  dialog.accept();
  QVERIFY(dialog.isVisible());
  QVERIFY(dialog.problem().startsWith(QStringLiteral("Every Nth scan:")));
  dialog.everyEdit().setText(QStringLiteral("4"));
  dialog.accept();
  // It exists, under bytes of its own: it is replaced only when the user says so.
  QMessageBox *question = replaceQuestion(dialog);
  QVERIFY(question != nullptr);
  QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
  QTRY_VERIFY(recordingSession().recorder() != nullptr);
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 100);
  recordingSession().finish();

  QVERIFY(!QFile::exists(shown("take-\xff.csv")));  // not recorded under another name
  const QStringList lines =
      QString::fromStdString(testsupport::readText(session + "/take-\xff.csv"))
          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QVERIFY(lines.size() > 6);
  QCOMPARE(lines[3], QStringLiteral("# recorded: channels 0,1,8 of every 4th scan"));
  QCOMPARE(lines[4], QStringLiteral("scan,seconds,code0,code1,code8,volts0,volts1,volts8,input"));
  for (const QString &line : lines.mid(5)) {
    QCOMPARE(fields(line).size(), 9);
    QCOMPARE(fields(line)[0].toInt() % 4, 0);
  }
  // The next dialog offers what was chosen last.
  panelMenu().recordAction().trigger();
  QTRY_VERIFY(panelMenu().recordDialog() != nullptr && panelMenu().recordDialog()->isVisible());
  QCOMPARE(panelMenu().recordDialog()->channelsEdit().text(), QStringLiteral("0,1,8"));
  QCOMPARE(panelMenu().recordDialog()->everyEdit().text(), QStringLiteral("4"));
  panelMenu().recordDialog()->reject();
}

void ChartAndRecordingTest::replacingAFileIsAskedWhileTheScansGoOnAndOnlyYesReplacesIt() {
  harness_.runLoop();
  const QString folder = harness_.path("folder");
  QVERIFY(QDir().mkdir(folder));
  const QString path = harness_.path("old.csv");
  testsupport::writeText(path.toStdString(), "kept\n");
  panelMenu().recordAction().trigger();
  QTRY_VERIFY(panelMenu().recordDialog() != nullptr && panelMenu().recordDialog()->isVisible());
  halden::RecordDialog &dialog = *panelMenu().recordDialog();
  auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  QVERIFY(name != nullptr);

  // A folder's name opens it, and asks nothing.
  name->setText(folder);
  dialog.accept();
  QTRY_COMPARE(dialog.directory().absolutePath(), folder);
  QVERIFY(dialog.isVisible() && dialog.findChild<QMessageBox *>() == nullptr);

  for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    name->setText(path);
    dialog.accept();
    QMessageBox *question = replaceQuestion(dialog);
    QVERIFY(question != nullptr);
    QCOMPARE(question->text(),
             QStringLiteral("old.csv already exists.\nDo you want to replace it?"));
    QCOMPARE(question->defaultButton(), question->button(QMessageBox::No));
    // Asked without a loop of its own: the panel's loop goes on meanwhile.
    const long passes = harness_.passes();
    QTRY_VERIFY(harness_.passes() > passes + 20);
    QTest::mouseClick(question->button(answer), Qt::LeftButton);
    if (answer == QMessageBox::No) {
      QTRY_VERIFY(dialog.findChild<QMessageBox *>() == nullptr);
      QVERIFY(dialog.isVisible());
      QVERIFY(recordingSession().recorder() == nullptr);
      QCOMPARE(testsupport::readText(path.toStdString()), std::string("kept\n"));
    }
  }
  QTRY_VERIFY(recordingSession().recorder() != nullptr);
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);
  recordingSession().finish();
  QVERIFY(dataLines(path).size() > 0);
}

QTEST_MAIN(ChartAndRecordingTest)
void ChartAndRecordingTest::recordDialogsTypeAndDateColumnsHoldTheirText() {
  const std::string session = harness_.session().dir().path();
  testsupport::writeText(session + "/run1.csv", "");
  panelMenu().recordAction().trigger();
  QTRY_VERIFY(panelMenu().recordDialog() != nullptr && panelMenu().recordDialog()->isVisible());
  halden::RecordDialog &dialog = *panelMenu().recordDialog();
  dialog.setViewMode(QFileDialog::Detail);
  dialog.setDirectory(QFile::decodeName(session.c_str()));
  auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
  QVERIFY(details != nullptr);
  QTRY_VERIFY(details->model()->rowCount(details->rootIndex()) > 0);
  const QFontMetrics metrics = details->fontMetrics();
  // "CSV document" and a date with its time, whole: every row's text in the
  // Type (2) and Date (3) columns fits the column, with room for its margins.
  for (const int column : {2, 3}) {
    QTRY_VERIFY2(
        [&] {
          for (int row = 0; row < details->model()->rowCount(details->rootIndex()); ++row) {
            const QString text =
                details->model()->index(row, column, details->rootIndex()).data().toString();
            if (details->columnWidth(column) < metrics.horizontalAdvance(text) + 6) return false;
          }
          return true;
        }(),
        qPrintable(QString::number(column)));
  }
  dialog.reject();
}

#include "chart_and_recording_test.moc"
