// SPDX-License-Identifier: GPL-2.0-or-later
// The panel and its loop on Qt's offscreen platform, against a simulated
// board: what the user sees and what reaches the board.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "board.h"
#include "monitor.h"
#include "monitor_harness.h"
#include "panel.h"
#include "recording_session.h"
#include "support/boards.h"
#include "support/capture.h"
#include "support/env.h"

using halden::Panel;

namespace {

constexpr int kRow[16] = {0, 2, 4, 6, 8, 10, 12, 15, 1, 3, 5, 7, 9, 11, 13, 14};

using testsupport::Json;

Json boardsFile(const Json &ad, int dioIn, int libraryStatus = 0, int base = 640,
                int adFailEvery = 0) {
  Json daq = testsupport::daqBoard(
      base, {{"ad", ad}, {"dio_in", dioIn}, {"ad_rate", 100000}, {"init_status", 0}});
  if (adFailEvery > 0) daq["ad_fail_every"] = adFailEvery;
  return testsupport::boardsFile(Json::array({daq}), "virtual", {{"init_status", libraryStatus}});
}

// The lines of standard error that start with prefix.
QStringList linesStartingWith(const std::string &text, const QString &prefix) {
  QStringList lines;
  for (const QString &line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
    if (line.startsWith(prefix)) lines << line;
  }
  return lines;
}

Json constantSamples(int value = 0) {
  return Json(std::vector<int>(16, value));
}

// The C library's locale for one scope, as the Qt application object sets it
// from the user's environment.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char *name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// True when `shown` is `image` with at most a number drawn on its face: the
// two agree everywhere outside the lamp's middle, where a digit goes.
bool lampShows(const QImage &shown, const QImage &image) {
  if (shown.size() != image.size()) return false;
  const QRect face(4, 3, image.width() - 8, image.height() - 6);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (!face.contains(x, y) && shown.pixel(x, y) != image.pixel(x, y)) return false;
    }
  }
  return true;
}

}  // namespace

class PanelTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void dialogUnitsFollowTheFont_data();
  void dialogUnitsFollowTheFont();
  void startsUpInOrderWithTheLayout();
  void sliderMoveSendsAllFourCodes();
  void checkBoxClickSendsTheWholeByte();
  void lampsFollowTheInputByte_data();
  void lampsFollowTheInputByte();
  void everyLampAndOutputBoxShowsItsBitNumber_data();
  void everyLampAndOutputBoxShowsItsBitNumber();
  void samplesLandOnTheirRows();
  void failingLibraryShowsTwoMessagesThenRuns();
  void eventsAreServedInsideTheLoop();
  void closingFreesTheLibraryAndEndsTheLoop();
  void numbersHaveADecimalPointInAnyLocale();
  void aLibraryMessageShowsInTheFreeCornerAndMovesNoControl();
  void aBoardThatDoesNotOpenSaysWhyAndShowsItsRowsAbsent();
  void everyFailedScanCountsAndItsReasonIsToldOnce();
  void aRecordingShowsInThePanelWithItsFileAndStaysAfterItsStop();

 private:
  // Writes the board file (and hald.cfg if given), then starts the monitor
  // the way the program does; the loop then runs whenever the test waits.
  void start(const Json &boards, const QByteArray &scalingFile = {});
  QStringList trace() const { return harness_.trace(); }
  QJsonObject board() const;
  Panel &panel() const { return harness_.panel(); }
  QString handle() const { return QString::number(harness_.state().board.handle); }

  halden::testing::MonitorHarness harness_;
};

void PanelTest::init() {
  harness_.setUp();
}

void PanelTest::cleanup() {
  harness_.tearDown();
}

void PanelTest::start(const Json &boards, const QByteArray &scalingFile) {
  harness_.session().write(boards);
  if (!scalingFile.isEmpty()) {
    QFile cfg(harness_.path("hald.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(scalingFile);
  }
  harness_.makeMonitor().startUp();
  QVERIFY(harness_.monitor().panel() != nullptr);
  harness_.runLoop();
}

QJsonObject PanelTest::board() const {
  QFile file(harness_.path("boards.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object()["boards"].toArray()[0].toObject();
}

void PanelTest::dialogUnitsFollowTheFont_data() {
  QTest::addColumn<int>("baseWidth");
  QTest::addColumn<int>("baseHeight");
  QTest::addColumn<QRect>("units");
  QTest::addColumn<QRect>("pixels");
  // 6 x 13 is the classic 8-point dialog font: 382 x 231 units is 573 x 375.
  QTest::newRow("panel, 6x13") << 6 << 13 << QRect(0, 0, 382, 231) << QRect(0, 0, 573, 375);
  QTest::newRow("halves round up") << 6 << 13 << QRect(5, 5, 250, 185) << QRect(8, 8, 375, 301);
  QTest::newRow("wider font") << 7 << 16 << QRect(23, 174, 160, 10) << QRect(40, 348, 280, 20);
}

void PanelTest::dialogUnitsFollowTheFont() {
  QFETCH(int, baseWidth);
  QFETCH(int, baseHeight);
  QFETCH(QRect, units);
  QFETCH(QRect, pixels);
  const halden::DialogUnits u(baseWidth, baseHeight);
  QCOMPARE(u.rect(units.x(), units.y(), units.width(), units.height()), pixels);
}

void PanelTest::startsUpInOrderWithTheLayout() {
  start(boardsFile(constantSamples(), 0), "ADMAX=10\r\nADMIN=-10\r\nDAMAX=10\r\nDAMIN=0\r\n");
  const QString h = handle();
  // The outputs' start values are the board writer's, made before the first scan.
  QTRY_COMPARE(trace().mid(0, 8), (QStringList{
                                      "zebInit 0x520 = 0",
                                      "zebInitBoard 19 0x280 = 0 handle " + h,
                                      "zebADSetSettings " + h + " = 0",
                                      "zebGetBoardInfo " + h + " 16 4 0x3 = 0",
                                      "zebDIOOutputByte " + h + " 1 0x0 = 0",
                                      "zebDIOSetConfig " + h + " 0x2 = 0",
                                      "zebDIOOutputByte " + h + " 0 0x0 = 0",
                                      "zebDAConvertScan " + h + " 2048 2048 2048 2048 = 0",
                                  }));

  Panel &p = panel();
  QCOMPARE(p.windowTitle(), QString("Corvane Corporation Halden Monitor"));
  QVERIFY(p.isVisible());
  const halden::DialogUnits &u = p.units();
  QCOMPARE(p.size(), u.rect(0, 0, 382, 231).size());
  const halden::DialogUnits ownFont = halden::DialogUnits::forFont(p.font());
  QCOMPARE(u.baseWidth(), ownFont.baseWidth());
  QCOMPARE(u.baseHeight(), ownFont.baseHeight());
  const auto placed = [&p](int id) {
    QWidget *w = p.control(id);
    return w ? QRect(w->mapTo(&p, QPoint(0, 0)), w->size()) : QRect();
  };
  QCOMPARE(placed(1002 + 15), u.rect(23, 174, 160, 10));
  QCOMPARE(placed(1022 + 3), u.rect(185, 54, 30, 10));
  QCOMPARE(placed(1038 + 9), u.rect(220, 114, 30, 10));
  QCOMPARE(placed(1018 + 3), u.rect(341, 60, 20, 95));
  QCOMPARE(placed(1055 + 2), u.rect(320, 155, 20, 10));
  QCOMPARE(placed(1059), u.rect(265, 10, 110, 15));
  QCOMPARE(placed(1061 + 7).topLeft(), u.rect(359, 185, 20, 20).topLeft());
  QCOMPARE(placed(1070 + 7), u.rect(358, 211, 10, 10));

  const QStringList rowLabels{"0", "8",  "1", "9",  "2", "10", "3", "11",
                              "4", "12", "5", "13", "6", "14", "7", "15"};
  for (int r = 0; r < 16; ++r) {
    QCOMPARE(p.row(r).numberText(), rowLabels[r]);
    QVERIFY(p.row(r).isEnabled());  // the Halden board has all sixteen channels
    auto *bar = qobject_cast<QProgressBar *>(p.control(1002 + r));
    QVERIFY(bar);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 65535);
    QCOMPARE(bar->value(), 32768);
    QVERIFY(!bar->isTextVisible());
    QCOMPARE(qobject_cast<QLabel *>(p.control(1022 + r))->text(), QString("0"));
    QCOMPARE(qobject_cast<QLabel *>(p.control(1038 + r))->text(), QString("0.000"));
  }
  for (int k = 0; k < 4; ++k) {
    auto *slider = qobject_cast<QSlider *>(p.control(1018 + k));
    QVERIFY(slider);
    QCOMPARE(slider->orientation(), Qt::Vertical);
    QCOMPARE(slider->tickPosition(), QSlider::NoTicks);
    QCOMPARE(slider->minimum(), 0);
    QCOMPARE(slider->maximum(), 4095);
    QCOMPARE(slider->value(), 2047);
    QVERIFY(slider->isEnabled());
    // D/A code 2048 on the file's 0..10 V range.
    QCOMPARE(qobject_cast<QLabel *>(p.control(1055 + k))->text(), QString("5.00"));
  }
  auto *caption = qobject_cast<QLabel *>(p.control(1059));
  QVERIFY(caption);
  QCOMPARE(caption->text(), QString("Halden Demo"));
  QCOMPARE(caption->font().families().value(0), QString("Impact"));
  for (int j = 0; j < 8; ++j) {
    QCOMPARE(p.control(1061 + j), &p.lamp(j));
    QVERIFY(!p.lamp(j).lit());
    QVERIFY(p.lamp(j).isEnabled() && p.outputBox(j).isEnabled());
    QCOMPARE(p.lamp(j).pixmap().size(), QSize(16, 16));
    auto *box = qobject_cast<QCheckBox *>(p.control(1070 + j));
    QVERIFY(box);
    QVERIFY(box->text().isEmpty());
    QVERIFY(!box->isChecked());
  }
}

void PanelTest::sliderMoveSendsAllFourCodes() {
  start(boardsFile(constantSamples(), 0));
  Panel &p = panel();
  // Three sliders stand somewhere without having been reported...
  const int quiet[4] = {4095, -1, 1000, 0};
  for (int k : {0, 2, 3}) {
    const QSignalBlocker blocker(harness_.slider(k));
    harness_.slider(k)->setValue(quiet[k]);
  }
  // ...then the user clicks above slider 1's thumb until it is at the top.
  QSlider *slider = harness_.slider(1);
  for (int click = 0; click < 10 && slider->value() != 0; ++click) {
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, 1));
  }
  QCOMPARE(slider->value(), 0);
  QVERIFY(harness_.writesDone());
  QCOMPARE(trace().last(), "zebDAConvertScan " + handle() + " 0 4095 3095 4095 = 0");
  QCOMPARE(board()["da"].toArray(), (QJsonArray{0, 4095, 3095, 4095}));
  const char *shown[4] = {"-5.00", "5.00", "2.56", "5.00"};
  for (int k = 0; k < 4; ++k) QCOMPARE(p.daColumn(k).voltText(), QString(shown[k]));

  // One step down from the top is one code less, and again all four go out.
  QTest::keyClick(slider, Qt::Key_Down);
  QCOMPARE(slider->value(), 1);
  QVERIFY(harness_.writesDone());
  QCOMPARE(trace().last(), "zebDAConvertScan " + handle() + " 0 4094 3095 4095 = 0");
}

void PanelTest::checkBoxClickSendsTheWholeByte() {
  start(boardsFile(constantSamples(), 0));
  Panel &p = panel();
  {
    const QSignalBlocker leftmost(p.outputBox(0));
    const QSignalBlocker third(p.outputBox(2));
    p.outputBox(0).setChecked(true);  // bit 7
    p.outputBox(2).setChecked(true);  // bit 5
  }
  QTest::mouseClick(&p.outputBox(7), Qt::LeftButton);  // the rightmost box: bit 0
  QVERIFY(harness_.writesDone());
  QCOMPARE(trace().last(), "zebDIOOutputByte " + handle() + " 0 0xa1 = 0");
  QCOMPARE(board()["dio_out"].toInt(), 0xa1);

  QTest::mouseClick(&p.outputBox(0), Qt::LeftButton);  // unchecks bit 7
  QVERIFY(harness_.writesDone());
  QCOMPARE(trace().last(), "zebDIOOutputByte " + handle() + " 0 0x21 = 0");
  QCOMPARE(board()["dio_out"].toInt(), 0x21);
}

void PanelTest::lampsFollowTheInputByte_data() {
  QTest::addColumn<int>("input");
  QTest::addColumn<QString>("lit");  // lamps left to right
  QTest::newRow("0x01: rightmost") << 0x01 << "00000001";
  QTest::newRow("0x80: leftmost") << 0x80 << "10000000";
  QTest::newRow("0x00: none") << 0x00 << "00000000";
  QTest::newRow("0x5a") << 0x5a << "01011010";
}

void PanelTest::lampsFollowTheInputByte() {
  QFETCH(int, input);
  QFETCH(QString, lit);
  start(boardsFile(constantSamples(), input));
  Panel &p = panel();
  const auto shown = [&p] {
    QString s;
    for (int j = 0; j < 8; ++j) s += p.lamp(j).lit() ? '1' : '0';
    return s;
  };
  QTRY_COMPARE(shown(), lit);
  const QImage on = QPixmap(":/lamps/lamp_on.xpm").toImage();
  const QImage off = QPixmap(":/lamps/lamp_off.xpm").toImage();
  QVERIFY(on != off);
  // Told apart outside the face that carries the lamp's number.
  QVERIFY(!lampShows(on, off));
  for (int j = 0; j < 8; ++j) {
    QVERIFY2(lampShows(p.lamp(j).pixmap().toImage(), lit[j] == '1' ? on : off),
             qPrintable(QString::number(j)));
  }
}

void PanelTest::everyLampAndOutputBoxShowsItsBitNumber_data() {
  QTest::addColumn<int>("input");
  QTest::newRow("lamps off") << 0x00;
  QTest::newRow("lamps lit") << 0xff;
}

void PanelTest::everyLampAndOutputBoxShowsItsBitNumber() {
  QFETCH(int, input);
  start(boardsFile(constantSamples(), input));
  Panel &p = panel();
  QTRY_COMPARE(p.lamp(7).lit(), input != 0);
  const QImage plain = QPixmap(input ? ":/lamps/lamp_on.xpm" : ":/lamps/lamp_off.xpm").toImage();
  std::vector<QImage> faces;
  for (int j = 0; j < 8; ++j) {
    const QString bit = QString::number(7 - j);
    // Its number on its face: the lamp's image with something drawn in
    // its middle, and no two lamps alike.
    const QImage face = p.lamp(j).pixmap().toImage();
    QVERIFY(lampShows(face, plain));
    QVERIFY2(face != plain, qPrintable(bit));
    for (const QImage &other : faces) QVERIFY2(face != other, qPrintable(bit));
    faces.push_back(face);
    QCOMPARE(p.lamp(j).accessibleName(), QStringLiteral("Input bit ") + bit);
    QCOMPARE(p.outputBox(j).accessibleName(), QStringLiteral("Output bit ") + bit);

    // The box's number under it, whole, inside the panel, over nothing else.
    const QLabel &number = p.outputNumber(j);
    QCOMPARE(number.text(), bit);
    QVERIFY(number.isVisible());
    const QRect box = p.outputBox(j).geometry();
    const QRect at = number.geometry();
    QVERIFY2(at.top() > box.bottom() && at.top() <= box.bottom() + 2, qPrintable(bit));
    QVERIFY2(at.center().x() >= box.left() && at.center().x() < box.left() + 16, qPrintable(bit));
    QVERIFY(at.width() >= number.fontMetrics().horizontalAdvance(bit));
    QVERIFY(p.rect().contains(at));
    for (QWidget *child : p.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
      if (child == &number || !child->isVisible() || qobject_cast<QGroupBox *>(child)) continue;
      QVERIFY2(!child->geometry().intersects(at),
               qPrintable(bit + QStringLiteral(" under ") + child->metaObject()->className()));
    }
  }
  // A board without the output port: the numbers are dimmed with their boxes.
  halden::BoardShape noOutputs;
  noOutputs.outputPort = false;
  p.setBoard(noOutputs, halden::ScalingSettings{});
  for (int j = 0; j < 8; ++j) {
    QVERIFY(!p.outputBox(j).isEnabled());
    QVERIFY(!p.outputNumber(j).isEnabled());
  }
}

void PanelTest::samplesLandOnTheirRows() {
  // Sample c for channel c; the texts and bar positions below are what the
  // user reads on row kRow[c].
  const int samples[16] = {0,     -1,   300,    -8192, 4000, 5000,  6000,   32767,
                           16384, 9000, -10000, 11000, 1234, -4321, -32700, -32768};
  const char *volts[16] = {"0.000", "-0.000", "0.092",  "-2.500", "1.221",  "1.526",
                           "1.831", "10.000", "5.000",  "2.747",  "-3.052", "3.357",
                           "0.377", "-1.319", "-9.979", "-10.000"};
  start(boardsFile(Json(std::vector<int>(std::begin(samples), std::end(samples))), 0));
  Panel &p = panel();
  QTRY_COMPARE(p.row(15).codeText(), QString("32767"));
  for (int c = 0; c < 16; ++c) {
    const halden::AdRow &row = p.row(kRow[c]);
    QCOMPARE(row.codeText(), QString::number(samples[c]));
    QCOMPARE(row.voltText(), QString(volts[c]));
    QCOMPARE(row.barPosition(), samples[c] + 32768);
  }
  // Channel 7 is the bottom row, labelled 15; channel 15 the row above, labelled 7.
  QCOMPARE(p.row(15).numberText(), QString("15"));
  QCOMPARE(p.row(15).barPosition(), 65535);
  QCOMPARE(p.row(14).numberText(), QString("7"));
  QCOMPARE(p.row(14).barPosition(), 0);
}

void PanelTest::failingLibraryShowsTwoMessagesThenRuns() {
  halden::testing::MessageBoxAnswerer answer(
      [](QMessageBox &box) { QCOMPARE(box.buttons().size(), 1); });
  start(boardsFile(constantSamples(), 0, 9));
  answer.stop();
  QCOMPARE(answer.seen(), (QStringList{
                              "zebInit error | zebInit returned with error code 9",
                              "zebInitBoard error | zebInitBoard returned with error code 2",
                          }));
  QVERIFY(panel().isVisible());
  // The start-up's output writes, refused, are the board writer's; the loop
  // leaves the board alone until it has reported them.
  QVERIFY(harness_.writesDone());
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);  // the loop keeps scanning, to no avail
  QVERIFY(trace().contains("zebADScan 0 0 15 = 2"));
  QTest::mouseClick(&panel().outputBox(7), Qt::LeftButton);  // and the panel answers
  QVERIFY(panel().outputBox(7).isChecked());
}

void PanelTest::eventsAreServedInsideTheLoop() {
  start(boardsFile(constantSamples(), 0));
  harness_.loop().stop();  // only the loop's own dispatch points run from here on
  QSlider *slider = harness_.slider(2);
  QCoreApplication::postEvent(slider, new QKeyEvent(QEvent::KeyPress, Qt::Key_Home, {}));
  for (int pass = 0; pass < 100000 && slider->value() != 0; ++pass) harness_.monitor().pass();
  QCOMPARE(slider->value(), 0);
  QVERIFY(harness_.writesDone());
  QCOMPARE(trace().filter("zebDAConvertScan").last(),
           "zebDAConvertScan " + handle() + " 2048 2048 4095 2048 = 0");
}

void PanelTest::closingFreesTheLibraryAndEndsTheLoop() {
  start(boardsFile(constantSamples(), 0));
  harness_.loop().stop();
  QTimer::singleShot(0, &panel(), &QWidget::close);  // the window manager's close
  QCOMPARE(harness_.monitor().run(), 0);
  QVERIFY(!panel().isVisible());
  const QStringList lines = trace();
  QCOMPARE(lines.last(), QString("zebFree = 0"));
  QVERIFY(lines.filter("zebFreeBoard").isEmpty());  // the board is left as it is
}

void PanelTest::numbersHaveADecimalPointInAnyLocale() {
  // A German locale, whose decimal sign is a comma, generated here: few
  // machines have one installed.
  const QString locales = harness_.path("locales");
  QVERIFY(QDir().mkdir(locales));
  QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"});
  const testsupport::ScopedEnv path("LOCPATH", QFile::encodeName(locales).toStdString());
  const ScopedLocale german("de_DE.UTF-8");
  if (!german.ok()) QSKIP("no comma-decimal locale can be generated on this machine");
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 2.5);
  QCOMPARE(QString(text), QString("2,5"));  // the C library does use the comma now

  Json ad = constantSamples();
  ad[0] = -32768;
  // The file is read with points too: its A/D range is 0.5..5.5 V.
  start(boardsFile(ad, 0), "ADMAX=5.5\r\nADMIN=0.5\r\nDAMAX=7.5\r\nDAMIN=-2.5\r\n");
  Panel &p = panel();
  QTRY_COMPARE(p.row(0).voltText(), QString("0.500"));
  QCOMPARE(p.row(2).voltText(), QString("3.000"));
  for (int k = 0; k < 4; ++k) QCOMPARE(p.daColumn(k).voltText(), QString("2.50"));
  QTest::keyClick(harness_.slider(3), Qt::Key_Home);
  QCOMPARE(p.daColumn(3).voltText(), QString("7.50"));
}

void PanelTest::aLibraryMessageShowsInTheFreeCornerAndMovesNoControl() {
  start(boardsFile(constantSamples(), 0));
  Panel &p = panel();
  const halden::StatusLine &status = p.statusLine();
  QCOMPARE(status.text(), QString());
  const QSize size = p.size();
  const QString message = QStringLiteral("/tmp/") + QString(120, QLatin1Char('x')) +
                          QStringLiteral(
                              "/boards.json: cannot save a board change: the file is "
                              "read-only");
  p.showLibraryMessage(message);
  QCOMPARE(status.text(), QStringLiteral("zebud: ") + message);
  QCOMPARE(status.toolTip(), status.text());  // whole, where it is cut short

  // The layout stays as it is: the panel's size, and no control or group
  // box under the status line.
  QCOMPARE(p.size(), size);
  QVERIFY(status.isVisible());
  QVERIFY(p.rect().contains(status.geometry()));
  for (QWidget *child : p.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
    if (child == &status || !child->isVisible()) continue;
    QVERIFY2(!child->geometry().intersects(status.geometry()),
             qPrintable(child->metaObject()->className()));
  }

  // Wrapped over the lines that fit, a long file name broken anywhere, the
  // rest cut short with an ellipsis; no line wider than the status line.
  const QStringList lines = status.shownLines();
  const QFontMetrics metrics = status.fontMetrics();
  QVERIFY(lines.size() >= 2);
  QCOMPARE(lines.size(), status.height() / metrics.lineSpacing());
  for (const QString &line : lines) QVERIFY(metrics.horizontalAdvance(line) <= status.width());
  QVERIFY(lines.last().endsWith(QChar(0x2026)));
  QString shown = lines.mid(0, lines.size() - 1).join(QString());
  QVERIFY(
      QString(status.text()).remove(QLatin1Char(' ')).startsWith(shown.remove(QLatin1Char(' '))));

  // A short one is one line, whole.
  p.showLibraryMessage(QStringLiteral("comedi backend: /dev/comedi0: No such device"));
  QCOMPARE(status.shownLines(),
           QStringList{QStringLiteral("zebud: comedi backend: /dev/comedi0: No such device")});

  // The notice that the boards are simulated is shortened to what fits,
  // whole in the tooltip.
  const QString notice = QStringLiteral(
      "the boards are simulated, in /root/.local/state/zebud/boards.json; for the real boards "
      "set ZEBUD_BACKEND, or backend in /etc/zebud.conf, to ioport or comedi");
  p.showLibraryMessage(notice);
  QCOMPARE(status.text(), QString("zebud: the boards are simulated, not the real ones"));
  QCOMPARE(status.toolTip(), QStringLiteral("zebud: ") + notice);
  QVERIFY(!status.shownLines().last().endsWith(QChar(0x2026)));  // nothing cut
}

void PanelTest::aBoardThatDoesNotOpenSaysWhyAndShowsItsRowsAbsent() {
  testsupport::StderrCapture stderrCaught;
  halden::testing::MessageBoxAnswerer answer;
  start(boardsFile(constantSamples(), 0, 0, 0x300));  // nothing at 0x280
  answer.stop();
  QCOMPARE(answer.seen().size(), 1);
  // The box keeps its words; the library's reason follows, where it gave one.
  QVERIFY(
      answer.seen()[0].startsWith("zebInitBoard error | zebInitBoard returned with error code 3"));
  Panel &p = panel();
  const QString status = p.statusLine().text();
  QCOMPARE(status,
           QString("zebInitBoard returned with error code 3: no board of type 19 at 0x280"));
  const long passes = harness_.passes();
  QTRY_VERIFY(harness_.passes() > passes + 20);
  QCOMPARE(p.statusLine().text(), status);  // the scans that fail meanwhile do not hide it
  for (int r = 0; r < 16; ++r) {
    QVERIFY(!p.row(r).isEnabled());  // absent, not live zeros
    QCOMPARE(p.row(r).codeText(), QString());
  }
  for (int j = 0; j < 8; ++j) QVERIFY(!p.lamp(j).isEnabled());
  QCOMPARE(p.failedScanCount(), std::uint64_t{0});
  QCOMPARE(linesStartingWith(stderrCaught.text(), "Haldenview: "),
           QStringList{"Haldenview: zebInitBoard returned with error code 3: no board of type 19 "
                       "at 0x280"});
}

void PanelTest::everyFailedScanCountsAndItsReasonIsToldOnce() {
  testsupport::StderrCapture stderrCaught;
  start(boardsFile(constantSamples(100), 0, 0, 640, 50));
  Panel &p = panel();
  QTRY_VERIFY(p.failedScanCount() >= 5);
  harness_.loop().stop();
  // Every failure the library returned is counted, none more.
  const qsizetype failed = trace().filter(QRegularExpression("^zebADScan .* = 7$")).size();
  QCOMPARE(p.failedScanCount(), std::uint64_t(failed));
  QVERIFY(trace().filter("zebADScan").size() >= 50 * failed);
  QTRY_VERIFY(p.failedScans().text().contains(QString::number(failed) + " failed"));
  const QString failure = "zebADScan returned error code 7: the board refused the access";
  QVERIFY(p.failedScans().toolTip().endsWith(failure));
  QCOMPARE(p.statusLine().text(), failure);
  // Between failures the rows show the board's readings.
  QTRY_COMPARE(p.row(0).codeText(), QString("100"));
  QCOMPARE(
      linesStartingWith(stderrCaught.text(), "Haldenview: "),
      QStringList{"Haldenview: zebADScan returned error code 7: the board refused the access"});
}

void PanelTest::aRecordingShowsInThePanelWithItsFileAndStaysAfterItsStop() {
  start(boardsFile(constantSamples(), 0));
  Panel &p = panel();
  const halden::RecordingIndicator &indicator = p.recordingIndicator();
  QVERIFY(!indicator.isVisible());  // nothing recorded yet
  const QString path = harness_.path("run1.csv");
  std::string error;
  halden::RecordingSession &session = *harness_.monitor().recordingSession();
  QVERIFY(session.start(path.toStdString(), halden::RecordChoice{}, error));
  QTRY_VERIFY(indicator.shown().scans > 0);
  QVERIFY(indicator.isVisible());
  QVERIFY(indicator.shown().recording);
  QVERIFY(indicator.text().contains("REC"));
  QVERIFY(indicator.text().contains("run1.csv"));
  QCOMPARE(indicator.toolTip(), QFileInfo(path).absoluteFilePath());  // the folder on hover
  QVERIFY(p.rect().contains(indicator.geometry()));
  QVERIFY(!indicator.geometry().intersects(p.statusLine().geometry()));
  // Seen in the panel's own picture: its red mark.
  const QImage shot = p.grab(indicator.geometry()).toImage();
  int red = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 60 && c.blue() < 60) ++red;
    }
  }
  QVERIFY2(red >= 10, qPrintable(QString::number(red)));

  session.finish();
  QVERIFY(!session.recording());
  QVERIFY(indicator.isVisible());  // the final state stays
  QVERIFY(!indicator.shown().recording);
  QVERIFY(!indicator.text().contains("REC"));
  QVERIFY(indicator.text().contains("run1.csv"));
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(indicator.shown().bytes, std::uint64_t(file.size()));
}

QTEST_MAIN(PanelTest)
#include "panel_test.moc"
