// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's faults that show in the panel itself: a library or board that
// will not open (message boxes, answered here as a user would), a boards file
// that is missing, damaged or read-only, and a scaling file that cannot be
// used. In-process on Qt's offscreen platform, against a simulated board.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "board.h"
#include "monitor.h"
#include "monitor_access.h"
#include "monitor_harness.h"
#include "panel.h"
#include "support/boards.h"
#include "support/capture.h"
#include "support/env.h"

namespace {

// What the boards file is made of for a case.
enum class Shape { kText, kMissing, kFolder, kUnreadable, kFifo };

using halden::testing::MonitorAccess;
using testsupport::Json;

// The boards file holding one board; a data-acquisition board's A/D channels
// all read 16384: 5.000 V on the default -10..10 V range.
QByteArray boardsFile(Json board, int libraryStatus = 0) {
  if (board["kind"] == "daq") board["ad"] = std::vector<int>(16, 16384);
  return QByteArray::fromStdString(
      testsupport::boardsFile(Json::array({board}), "virtual", {{"init_status", libraryStatus}})
          .dump(2));
}

// The outputs hold other values than the start-up ones, so that a change
// reaching the file would show.
Json daqBoard(int base = 0x280, int initStatus = 0) {
  return testsupport::daqBoard(
      base, {{"da", {1, 2, 3, 4}}, {"dio_out", 0x55}, {"init_status", initStatus}});
}

QString message(const char *caption, const char *text, int status) {
  return QString("%1 | %2 %3").arg(caption, text).arg(status);
}

QString initMessage(int status) {
  return message("zebInit error", "zebInit returned with error code", status);
}

QString boardMessage(int status) {
  return message("zebInitBoard error", "zebInitBoard returned with error code", status);
}

// Opens files as user nobody while it lives (this thread only), so that a
// file without read permission is one even when the tests run as root.
class FilesAsNobody {
 public:
  static constexpr unsigned kNobody = 65534;
  FilesAsNobody() : wasRoot_(::geteuid() == 0) {
    if (!wasRoot_) return;
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
  }
  ~FilesAsNobody() {
    if (!wasRoot_) return;
    ::setfsuid(0);
    ::setfsgid(0);
  }
  FilesAsNobody(const FilesAsNobody &) = delete;
  FilesAsNobody &operator=(const FilesAsNobody &) = delete;

 private:
  bool wasRoot_;
};

// Another program holding the boards file's lock, as a stopped writer would.
// flock locks of two opens of one file exclude each other even within one
// process. Gives the lock up by itself after a while, so that a test of code
// that waits for it fails instead of hanging.
class HeldLock {
 public:
  HeldLock(const QString &path, std::chrono::milliseconds giveUpAfter)
      : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    keeper_ = std::thread([this, giveUpAfter] {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, giveUpAfter, [this] { return released_; });
      held_ = false;
      if (fd_ >= 0) ::close(fd_);
    });
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

  bool held() const { return held_; }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_one();
    if (keeper_.joinable()) keeper_.join();
  }

 private:
  int fd_;
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread keeper_;
};

QByteArray readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

Q_DECLARE_METATYPE(Shape)

class HaldenviewFaults : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void startUpFailureShowsItsMessagesThenRuns_data();
  void startUpFailureShowsItsMessagesThenRuns();
  void readOnlyBoardsFileKeepsThePanelRunning();
  void aBoardWritersMessageReachesTheStatusLineAndStandardError();
  void panelAnswersWhileASaveWaitsForTheLock();
  void lockNeverLetGoRefusesTheWriteAndTheWindowCloses();
  void closingWhileASaveWaitsForTheLockSaysItIsFinishing();
  void endingByASignalSavesTheWriteStillWaitingFirst();
  void unusableScalingFileGivesTheDefaults_data();
  void unusableScalingFileGivesTheDefaults();

 private:
  QString path(const char *name) const { return harness_.path(name); }
  // Makes "boards.json" (or "hald.cfg") of the given shape.
  void make(const char *name, Shape shape, const QByteArray &text);
  // Starts the monitor as the program does, answering each message box as a
  // user would; returns what the boxes said. The loop then runs whenever the
  // test waits. With an unreadable file, start-up reads files as user nobody.
  QStringList start(Shape shape = Shape::kText);
  // A boards file with the board, the monitor started without a message and
  // its loop under way; returns the board's handle as the trace shows it.
  QString startRunning();
  QStringList trace() const { return harness_.trace(); }
  halden::Panel &panel() const { return harness_.panel(); }

  halden::testing::MonitorHarness harness_;
};

void HaldenviewFaults::init() {
  harness_.setUp();
}

void HaldenviewFaults::cleanup() {
  harness_.tearDown();
}

void HaldenviewFaults::make(const char *name, Shape shape, const QByteArray &text) {
  const QString file = path(name);
  switch (shape) {
    case Shape::kMissing:
      return;
    case Shape::kFolder:
      QVERIFY(QDir().mkdir(file));
      return;
    case Shape::kFifo:
      QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
      return;
    case Shape::kText:
    case Shape::kUnreadable: {
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(text);
      out.close();
      if (shape == Shape::kUnreadable) {
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0) == 0);
      }
      return;
    }
  }
}

QStringList HaldenviewFaults::start(Shape shape) {
  halden::testing::MessageBoxAnswerer answer;
  halden::Monitor &monitor = harness_.makeMonitor();
  std::optional<FilesAsNobody> nobody;
  if (shape == Shape::kUnreadable) {
    // Nobody may use the folder and the trace beside the boards file.
    QFile(path("trace.log")).open(QIODevice::WriteOnly);
    for (const char *name : {".", "trace.log"})
      ::chmod(QFile::encodeName(path(name)).constData(), 0777);
    nobody.emplace();
  }
  monitor.startUp();
  nobody.reset();
  answer.stop();
  harness_.runLoop();
  return answer.seen();
}

QString HaldenviewFaults::startRunning() {
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  if (QTest::currentTestFailed()) return {};
  [&] { QCOMPARE(start(), QStringList()); }();
  if (QTest::currentTestFailed()) return {};
  [&] { QTRY_VERIFY(harness_.passes() > 20); }();
  return QString::number(harness_.state().board.handle);
}

void HaldenviewFaults::startUpFailureShowsItsMessagesThenRuns_data() {
  QTest::addColumn<Shape>("shape");
  QTest::addColumn<QByteArray>("boards");
  QTest::addColumn<QStringList>("messages");
  QTest::addColumn<int>("scanStatus");  // what every A/D scan then returns

  // The board does not open: no handle (0), so every board call is refused.
  QTest::newRow("the board refuses")
      << Shape::kText << boardsFile(daqBoard(0x280, 5)) << QStringList{boardMessage(5)} << 4;
  QTest::newRow("no board at 0x280")
      << Shape::kText << boardsFile(daqBoard(0x300)) << QStringList{boardMessage(3)} << 4;
  QTest::newRow("no data-acquisition board")
      << Shape::kText
      << boardsFile(testsupport::analogBoard(15, 0x280, {{"eeprom", Json::array()}}))
      << QStringList{boardMessage(3)} << 4;
  // The library does not open: zebInitBoard is then refused as well.
  const QStringList both{initMessage(6), boardMessage(2)};
  QTest::newRow("no boards file") << Shape::kMissing << QByteArray() << both << 2;
  QTest::newRow("not JSON") << Shape::kText << QByteArray("{\"boards\": [\n") << both << 2;
  Json outOfRange = daqBoard();
  outOfRange["dio_out"] = 256;
  QTest::newRow("a value out of range") << Shape::kText << boardsFile(outOfRange) << both << 2;
  QTest::newRow("a folder in its place") << Shape::kFolder << QByteArray() << both << 2;
  QTest::newRow("unreadable") << Shape::kUnreadable << boardsFile(daqBoard()) << both << 2;
}

void HaldenviewFaults::startUpFailureShowsItsMessagesThenRuns() {
  QFETCH(Shape, shape);
  QFETCH(QByteArray, boards);
  QFETCH(QStringList, messages);
  QFETCH(int, scanStatus);
  make("boards.json", shape, boards);
  if (QTest::currentTestFailed()) return;
  const QByteArray before = readAll(path("boards.json"));

  std::optional<testsupport::StderrCapture> stderrCapture(std::in_place);
  const QStringList boxes = start(shape);
  QCOMPARE(boxes.size(), messages.size());
  for (int i = 0; i < boxes.size(); ++i)
    QVERIFY2(boxes[i].startsWith(messages[i]), qPrintable(boxes[i]));
  QVERIFY(panel().isVisible());
  // The start-up's output writes, refused, are the board writer's; the loop
  // leaves the board alone until it has reported them.
  QVERIFY(harness_.writesDone());
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);  // the loop keeps going, to no avail
  // The library's newest line on standard error is in the panel's status
  // line too; said before the panel was there, it is shown once it is.
  const QStringList said = QString::fromStdString(stderrCapture->text())
                               .split('\n')
                               .filter(QRegularExpression("^zebud: "));
  stderrCapture.reset();
  // The first failure, the cause, is in the status line with the library's
  // reason, which its box adds too; without one, with what its status means.
  const QString first = messages.first().section(QStringLiteral(" | "), 1);
  const QString status = panel().statusLine().text();
  if (said.isEmpty()) {
    QCOMPARE(boxes.first(), messages.first());
    QVERIFY2(status.startsWith(first + ": ") && status.size() > first.size() + 2,
             qPrintable(status));
  } else {
    const QString reason = said.first().mid(int(std::strlen("zebud: ")));
    QCOMPARE(boxes.first(), messages.first() + "\n\n" + reason);
    QCOMPARE(status, first + ": " + reason);
  }
  QVERIFY(trace().contains(QString("zebADScan 0 0 15 = %1").arg(scanStatus)));
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);  // and the panel answers
  QVERIFY(panel().outputBox(7).isChecked());

  // Nothing written, and no boards file made up.
  QCOMPARE(QFileInfo::exists(path("boards.json")), shape != Shape::kMissing);
  QCOMPARE(QFileInfo(path("boards.json")).isDir(), shape == Shape::kFolder);
  QCOMPARE(readAll(path("boards.json")), before);
}

void HaldenviewFaults::readOnlyBoardsFileKeepsThePanelRunning() {
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  if (QTest::currentTestFailed()) return;
  const QByteArray file = QFile::encodeName(path("boards.json"));
  QVERIFY(::chmod(file.constData(), 0444) == 0);
  const QByteArray before = readAll(path("boards.json"));
  testsupport::StderrCapture capture;
  {
    QCOMPARE(start(), QStringList());
    const QString h = QString::number(harness_.state().board.handle);
    QTRY_VERIFY(harness_.passes() > 20);

    // Each change is refused by the file but kept by the board and shown.
    QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);
    QVERIFY(panel().outputBox(7).isChecked());
    QVERIFY(harness_.writesDone());
    QCOMPARE(trace().filter("zebDIOOutputByte " + h + " 0").last(),
             "zebDIOOutputByte " + h + " 0 0x1 = 6");
    QSlider *slider = harness_.slider(2);
    QTest::keyClick(slider, Qt::Key_Home);
    QCOMPARE(slider->value(), 0);
    QVERIFY(harness_.writesDone());
    QCOMPARE(trace().filter("zebDAConvertScan").last(),
             "zebDAConvertScan " + h + " 2048 2048 4095 2048 = 6");
    QCOMPARE(panel().daColumn(2).voltText(), QString("5.00"));

    const long passes = harness_.passes();
    QTRY_VERIFY(harness_.passes() > passes + 20);  // and the loop runs on
  }
  QCOMPARE(readAll(path("boards.json")), before);
  // The library says so once, naming the file and the reason, on standard
  // error and in the panel's status line.
  const QString told =
      "zebud: " + path("boards.json") + ": cannot save a board change: the file is read-only";
  const QStringList said = QString::fromStdString(capture.text()).split('\n');
  QCOMPARE(said.filter("zebud:"), QStringList{told});
  QCOMPARE(panel().statusLine().text(), told);
}

void HaldenviewFaults::aBoardWritersMessageReachesTheStatusLineAndStandardError() {
  // The board writer's thread has the message here: the file turns
  // read-only while the panel runs, and a click's save then fails.
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  if (QTest::currentTestFailed()) return;
  QCOMPARE(start(), QStringList());
  QTRY_VERIFY(harness_.passes() > 20);
  QCOMPARE(panel().statusLine().text(), QString());
  QVERIFY(::chmod(QFile::encodeName(path("boards.json")).constData(), 0444) == 0);
  const QString told =
      "zebud: " + path("boards.json") + ": cannot save a board change: the file is read-only";
  {
    testsupport::StderrCapture capture;
    QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);
    QVERIFY(harness_.writesDone());
    QTRY_COMPARE(panel().statusLine().text(), told);
    QCOMPARE(QString::fromStdString(capture.text()), told + '\n');
  }
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);  // and the loop runs on
}

void HaldenviewFaults::panelAnswersWhileASaveWaitsForTheLock() {
  const QString h = startRunning();
  if (QTest::currentTestFailed()) return;
  const halden::Monitor &monitor = harness_.monitor();

  HeldLock other(path("boards.json"), std::chrono::seconds(3));
  QVERIFY(other.held());
  // A click saves the new output byte, which must wait for the lock...
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);
  QVERIFY2(other.held(), "the click waited for the lock");
  QVERIFY(monitor.writing());
  // ...while the panel answers the next input and paints it.
  const long frames = MonitorAccess::frameGate(monitor).framesPainted();
  QTest::keyClick(harness_.slider(2), Qt::Key_Home);
  QCOMPARE(panel().daColumn(2).voltText(), QString("5.00"));
  QTRY_VERIFY(MonitorAccess::frameGate(monitor).framesPainted() > frames);
  QVERIFY2(other.held(), "the panel stopped while the lock was held");
  QVERIFY(monitor.writing());

  // Once the lock is free both changes are made, in their order, and saved.
  other.release();
  QVERIFY(harness_.writesDone());
  const QStringList writes =
      trace().filter(QRegularExpression("^(zebDIOOutputByte " + h + " 0 |zebDAConvertScan)"));
  QCOMPARE(writes.mid(writes.size() - 2),
           (QStringList{"zebDIOOutputByte " + h + " 0 0x1 = 0",
                        "zebDAConvertScan " + h + " 2048 2048 4095 2048 = 0"}));
  const QJsonObject board = QJsonDocument::fromJson(readAll(path("boards.json")))
                                .object()["boards"]
                                .toArray()[0]
                                .toObject();
  QCOMPARE(board["dio_out"].toInt(), 1);
  QCOMPARE(board["da"].toArray(), (QJsonArray{2048, 2048, 4095, 2048}));
  // And the scans go on.
  const qsizetype scans = trace().filter("zebADScan").size();
  QTRY_VERIFY(trace().filter("zebADScan").size() > scans + 20);
}

void HaldenviewFaults::lockNeverLetGoRefusesTheWriteAndTheWindowCloses() {
  // The library's limit, shortened from its 10 s.
  const testsupport::ScopedEnv limit("ZEBUD_LOCK_TIMEOUT", "1");
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  if (QTest::currentTestFailed()) return;
  QCOMPARE(start(), QStringList());
  // The start-up's output writes are the board writer's, and so is the lock
  // until they are made.
  QVERIFY(harness_.writesDone());
  const QString h = QString::number(harness_.state().board.handle);
  const halden::Monitor &monitor = harness_.monitor();
  const QByteArray before = readAll(path("boards.json"));

  testsupport::StderrCapture capture;
  HeldLock other(path("boards.json"), std::chrono::seconds(30));
  QVERIFY(other.held());
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);
  QVERIFY(monitor.writing());
  QTRY_VERIFY_WITH_TIMEOUT(!monitor.writing(), 10000);  // refused at the limit
  QVERIFY(other.held());
  QCOMPARE(trace().filter("zebDIOOutputByte " + h + " 0").last(),
           "zebDIOOutputByte " + h + " 0 0x1 = 6");
  QCOMPARE(readAll(path("boards.json")), before);
  QVERIFY(QString::fromStdString(capture.text()).contains("cannot save a board change"));

  // A write still waiting when the window closes holds the close up to the
  // limit, no longer.
  // After one refusal the library tries the lock once instead of waiting
  // again, so this write may already be over: the close is what must stay
  // within the limit.
  QTest::keyClick(harness_.slider(0), Qt::Key_Home);
  panel().close();
  QTRY_VERIFY_WITH_TIMEOUT(monitor.closed(), 10000);
  // Closed while the other program still holds the lock: the close did not
  // wait for it to be let go (it keeps it for 30 s).
  QVERIFY(other.held());
  QCOMPARE(trace().last(), QString("zebFree = 0"));
  QCOMPARE(trace().filter("zebDAConvertScan").last(),
           "zebDAConvertScan " + h + " 4095 2048 2048 2048 = 6");
}

void HaldenviewFaults::closingWhileASaveWaitsForTheLockSaysItIsFinishing() {
  const QString h = startRunning();
  if (QTest::currentTestFailed()) return;
  const halden::Monitor &monitor = harness_.monitor();

  HeldLock other(path("boards.json"), std::chrono::seconds(30));
  QVERIFY(other.held());
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);  // its save waits for the lock
  QVERIFY(monitor.writing());
  panel().close();
  // The close is taken at once; the window stays, says why, and is served
  // and painted while the save waits. The board is scanned no more.
  QVERIFY(monitor.finishing());
  QVERIFY(!monitor.closed());
  QVERIFY(panel().isVisible());
  QVERIFY2(panel().windowTitle().endsWith(QStringLiteral(" \u2014 finishing")),
           qPrintable(panel().windowTitle()));
  const qsizetype scans = trace().filter("zebADScan").size();
  const long frames = MonitorAccess::frameGate(monitor).framesPainted();
  QTRY_VERIFY(MonitorAccess::frameGate(monitor).framesPainted() > frames);
  QVERIFY(!monitor.closed());

  // Once the other program lets the lock go, the change is saved, then the
  // library is closed with the window.
  other.release();
  QTRY_VERIFY(monitor.closed());
  QVERIFY(!panel().isVisible());
  QCOMPARE(trace().filter("zebADScan").size(), scans);
  const QStringList lines = trace();
  QCOMPARE(lines.mid(lines.size() - 2),
           (QStringList{"zebDIOOutputByte " + h + " 0 0x1 = 0", "zebFree = 0"}));
}

void HaldenviewFaults::endingByASignalSavesTheWriteStillWaitingFirst() {
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  if (QTest::currentTestFailed()) return;
  QCOMPARE(start(), QStringList());
  QVERIFY(harness_.writesDone());  // the start-up's output writes hold the lock till made
  halden::Monitor &monitor = harness_.monitor();

  // The other program lets the lock go after a moment, while the program is ending.
  HeldLock other(path("boards.json"), std::chrono::milliseconds(300));
  QVERIFY(other.held());
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);
  QVERIFY(monitor.writing());
  monitor.settleBeforeEnding();  // what the program does before the signal ends it
  QVERIFY(!monitor.writing());
  QVERIFY(!other.held());

  const QJsonObject board = QJsonDocument::fromJson(readAll(path("boards.json")))
                                .object()["boards"]
                                .toArray()[0]
                                .toObject();
  QCOMPARE(board["dio_out"].toInt(), 1);
  // Nothing of the save is left beside the file.
  const QStringList left = QDir(harness_.path(".")).entryList(QDir::Files | QDir::Hidden);
  QCOMPARE(left.filter("boards.json"), QStringList{"boards.json"});
}

void HaldenviewFaults::unusableScalingFileGivesTheDefaults_data() {
  QTest::addColumn<Shape>("shape");
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("adVolts");  // A/D code 16384
  QTest::addColumn<QString>("daVolts");  // D/A code 2048

  // A file that sets every range, to show that the texts do follow the file.
  QTest::newRow("a usable file") << Shape::kText
                                 << QByteArray("ADMAX=20\r\nADMIN=-20\r\nDAMAX=10\r\nDAMIN=0\r\n")
                                 << "10.000"
                                 << "5.00";
  static constexpr char kGarbage[] =
      "\x00\xff\x7f"
      "ADMAX\x00=20\r\n\x1b[2J";
  QTest::newRow("binary garbage") << Shape::kText << QByteArray(kGarbage, sizeof kGarbage - 1)
                                  << "5.000"
                                  << "0.00";
  QTest::newRow("empty") << Shape::kText << QByteArray() << "5.000"
                         << "0.00";
  QTest::newRow("keys in lower case")
      << Shape::kText << QByteArray("admax=20\r\nadmin=-20\r\ndamax=10\r\ndamin=0\r\n") << "5.000"
      << "0.00";
  QTest::newRow("another program's file")
      << Shape::kText << QByteArray("BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=3f8\r\n") << "5.000"
      << "0.00";
  QTest::newRow("a folder named hald.cfg") << Shape::kFolder << QByteArray() << "5.000"
                                           << "0.00";
  // Nothing ever writes to it: opening it to read would wait for ever.
  QTest::newRow("a FIFO named hald.cfg") << Shape::kFifo << QByteArray() << "5.000"
                                         << "0.00";
  QTest::newRow("unreadable") << Shape::kUnreadable << QByteArray("ADMAX=20\r\nADMIN=-20\r\n")
                              << "5.000"
                              << "0.00";
}

void HaldenviewFaults::unusableScalingFileGivesTheDefaults() {
  QFETCH(Shape, shape);
  QFETCH(QByteArray, text);
  QFETCH(QString, adVolts);
  QFETCH(QString, daVolts);
  make("boards.json", Shape::kText, boardsFile(daqBoard()));
  make("hald.cfg", shape, text);
  if (QTest::currentTestFailed()) return;

  QCOMPARE(start(shape), QStringList());
  for (int k = 0; k < 4; ++k) QCOMPARE(panel().daColumn(k).voltText(), daVolts);
  QTRY_COMPARE(panel().row(0).codeText(), QString("16384"));
  for (int r = 0; r < 16; ++r) QCOMPARE(panel().row(r).voltText(), adVolts);
}

QTEST_MAIN(HaldenviewFaults)
#include "haldenview_faults_test.moc"
