// SPDX-License-Identifier: GPL-2.0-or-later
// Where the chart opens: the first time beside the panel, inside the panel's
// screen; after that where the user left it, on the span last shown, kept
// in the user's folder for Haldenview. On the offscreen platform with one
// 1280 x 1024 screen and window frames (screen_1280x1024.json).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

#include "chart_keeper.h"
#include "chart_place.h"
#include "monitor_harness.h"
#include "support/boards.h"
#include "support/capture.h"
#include "support/env.h"

using halden::besidePanel;
using halden::ChartKeeper;
using halden::ChartWindow;
using halden::insideScreen;

namespace {

const QRect kScreen(0, 0, 1280, 1024);

QByteArray readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A stand-in for the panel: a window at the screen's top left.
class PanelWindow : public QWidget {
 public:
  PanelWindow() {
    setWindowTitle(QStringLiteral("panel"));
    resize(669, 375);
    move(0, 0);
    show();
  }
};

}  // namespace

class ChartPlaceTest : public QObject {
  Q_OBJECT

 private slots:
  // Each case has a configuration folder of its own, and a stand-in panel
  // at the screen's top left.
  void init();
  void cleanup();

  void theScreenIsTheOneAskedFor();
  void besideThePanelWhereThereIsRoom_data();
  void besideThePanelWhereThereIsRoom();
  void aPlaceIsBroughtIntoTheScreen_data();
  void aPlaceIsBroughtIntoTheScreen();
  void theChartOpensInsideTheScreenBesideTheRealPanel();
  void theChartOpensWhereTheLastRunLeftItOnItsSpan();
  void aPlaceLeftOnAScreenNoLongerThereIsBroughtBack();
  void aPlaceThatCannotBeKeptIsToldOnStandardError();
  void theChartsOwnFrameIsBroughtInsideTheScreen();

 private:
  QString config() const { return config_->path(); }

  std::unique_ptr<QTemporaryDir> config_;
  std::optional<testsupport::ScopedEnv> folder_;  // XDG_CONFIG_HOME
  std::unique_ptr<PanelWindow> panel_;
  std::unique_ptr<halden::FrameGate> gate_;
  const halden::ScalingSettings scaling_;
};

void ChartPlaceTest::init() {
  config_ = std::make_unique<QTemporaryDir>();
  QVERIFY(config_->isValid());
  folder_.emplace("XDG_CONFIG_HOME", config().toStdString());
  panel_ = std::make_unique<PanelWindow>();
  QVERIFY(QTest::qWaitForWindowExposed(panel_.get()));
  gate_ = std::make_unique<halden::FrameGate>(*panel_);
}

void ChartPlaceTest::cleanup() {
  gate_.reset();
  panel_.reset();
  folder_.reset();
  config_.reset();
}

void ChartPlaceTest::theScreenIsTheOneAskedFor() {
  // Without it the other cases would pass on a screen of another size.
  QCOMPARE(QGuiApplication::primaryScreen()->geometry(), kScreen);
  QCOMPARE(QGuiApplication::screens().size(), 1);
}

void ChartPlaceTest::besideThePanelWhereThereIsRoom_data() {
  QTest::addColumn<QRect>("panel");
  QTest::addColumn<QSize>("frame");
  QTest::addColumn<QRect>("screen");
  QTest::addColumn<QRect>("expected");
  const QSize chart(760, 460);
  const QRect panel(0, 0, 669, 375);
  QTest::newRow("a wide screen: right of it")
      << panel << chart << QRect(0, 0, 1920, 1080) << QRect(QPoint(677, 0), chart);
  QTest::newRow("1280 x 1024: below it")
      << panel << chart << kScreen << QRect(QPoint(0, 383), chart);
  QTest::newRow("at the screen's right: left of it")
      << QRect(1200, 300, 669, 375) << chart << QRect(0, 0, 1920, 900)
      << QRect(QPoint(432, 300), chart);
  QTest::newRow("low on a narrow screen: above it")
      << QRect(100, 600, 669, 375) << chart << QRect(0, 0, 1000, 1080)
      << QRect(QPoint(100, 132), chart);
  QTest::newRow("no room: inside the screen, over the panel")
      << panel << chart << QRect(0, 0, 800, 600) << QRect(QPoint(40, 0), chart);
  QTest::newRow("a screen smaller than the chart")
      << panel << chart << QRect(0, 0, 640, 400) << QRect(0, 0, 640, 400);
  QTest::newRow("the second of two screens")
      << panel.translated(1920, 0) << chart << QRect(1920, 0, 1920, 1080)
      << QRect(QPoint(2597, 0), chart);
}

void ChartPlaceTest::besideThePanelWhereThereIsRoom() {
  QFETCH(QRect, panel);
  QFETCH(QSize, frame);
  QFETCH(QRect, screen);
  QFETCH(QRect, expected);
  const QRect place = besidePanel(panel, frame, screen);
  QCOMPARE(place, expected);
  QVERIFY(screen.contains(place));
}

void ChartPlaceTest::aPlaceIsBroughtIntoTheScreen_data() {
  QTest::addColumn<QRect>("frame");
  QTest::addColumn<QRect>("expected");
  QTest::newRow("inside: as it is") << QRect(100, 200, 700, 500) << QRect(100, 200, 700, 500);
  QTest::newRow("off the right and bottom")
      << QRect(1500, 900, 700, 500) << QRect(580, 524, 700, 500);
  QTest::newRow("off the left and top") << QRect(-300, -50, 700, 500) << QRect(0, 0, 700, 500);
  QTest::newRow("larger than the screen") << QRect(10, 10, 2000, 1500) << QRect(0, 0, 1280, 1024);
}

void ChartPlaceTest::aPlaceIsBroughtIntoTheScreen() {
  QFETCH(QRect, frame);
  QFETCH(QRect, expected);
  QCOMPARE(insideScreen(frame, kScreen), expected);
}

void ChartPlaceTest::theChartOpensInsideTheScreenBesideTheRealPanel() {
  halden::testing::MonitorHarness harness;
  harness.setUp(testsupport::SimSession::Trace::kOff);
  testsupport::writeText(harness.path("boards.json").toStdString(),
                         testsupport::boardsFile({testsupport::daqBoard(0x280)}).dump());
  harness.makeMonitor().startUp();
  halden::Panel &panel = harness.panel();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  ChartKeeper &keeper = *harness.monitor().chartKeeper();
  keeper.open();
  ChartWindow &chart = *keeper.chart();
  QVERIFY(QTest::qWaitForWindowExposed(&chart));
  const QRect frame = chart.frameGeometry();
  QVERIFY2(kScreen.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                   .arg(frame.x())
                                                   .arg(frame.y())
                                                   .arg(frame.width())
                                                   .arg(frame.height())));
  QVERIFY(!frame.intersects(panel.frameGeometry()));
  QVERIFY(panel.frameGeometry() != panel.geometry());  // the frames count
  QCOMPARE(chart.size(), halden::kChartSize);
  harness.tearDown();
}

void ChartPlaceTest::theChartOpensWhereTheLastRunLeftItOnItsSpan() {
  {
    ChartKeeper first(*panel_, scaling_, *gate_);
    first.open();
    ChartWindow &chart = *first.chart();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QCOMPARE(chart.span(), 10);
    chart.move(500, 420);
    chart.resize(700, 500);
    QTest::mouseClick(&chart.spanButton(2), Qt::LeftButton);
    QTRY_COMPARE(chart.pos(), QPoint(500, 420));
    // Closed by the user: the next frame lets it go and keeps its place.
    chart.close();
    first.present();
    QCOMPARE(first.chart(), nullptr);
  }
  // Under the program's own name in the user's folder for it.
  const QString file = config() + QStringLiteral("/haldenview/haldenview.conf");
  QCOMPARE(halden::chartSettingsFile(), file);
  const QByteArray text = readAll(file);
  QVERIFY2(text.contains("span=60"), text.constData());
  QVERIFY(!QFileInfo::exists(config() + QStringLiteral("/QtProject.conf")));
  {
    ChartKeeper second(*panel_, scaling_, *gate_);
    second.open();
    ChartWindow &chart = *second.chart();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QCOMPARE(chart.pos(), QPoint(500, 420));
    QCOMPARE(chart.size(), QSize(700, 500));
    QCOMPARE(chart.span(), 60);
    QVERIFY(chart.spanButton(2).isChecked());
    QCOMPARE(chart.view().span(), 60);
    chart.move(20, 600);
    QTRY_COMPARE(chart.pos(), QPoint(20, 600));
  }  // the panel closing: the chart's place is kept as well
  QVERIFY(readAll(file).contains("@Point(20 600)"));
}

void ChartPlaceTest::aPlaceLeftOnAScreenNoLongerThereIsBroughtBack() {
  QVERIFY(QDir().mkpath(config() + QStringLiteral("/haldenview")));
  // Left on the right of a second screen, larger than this one's height.
  testsupport::writeText((config() + QStringLiteral("/haldenview/haldenview.conf")).toStdString(),
                         "[chart]\nposition=@Point(2400 300)\nsize=@Size(900 1200)\nspan=1\n");
  ChartKeeper keeper(*panel_, scaling_, *gate_);
  keeper.open();
  ChartWindow &chart = *keeper.chart();
  QVERIFY(QTest::qWaitForWindowExposed(&chart));
  QVERIFY(kScreen.contains(chart.frameGeometry()));
  QCOMPARE(chart.frameGeometry().right(), kScreen.right());
  QCOMPARE(chart.width(), 900);
  QCOMPARE(chart.span(), 1);
}

void ChartPlaceTest::aPlaceThatCannotBeKeptIsToldOnStandardError() {
  // A file where the folder should be.
  testsupport::writeText((config() + QStringLiteral("/haldenview")).toStdString(), "");
  testsupport::StderrCapture capture;
  {
    ChartKeeper first(*panel_, scaling_, *gate_);
    first.open();
    QVERIFY(QTest::qWaitForWindowExposed(first.chart()));
  }
  const QString said = QString::fromStdString(capture.text());
  QCOMPARE(said.count(QStringLiteral("Haldenview: ")), 1);
  QVERIFY2(said.contains(
               QStringLiteral(
                   "Haldenview: cannot keep the chart's place in %1/haldenview/haldenview.conf\n")
                   .arg(config())),
           qPrintable(said));
}

void ChartPlaceTest::theChartsOwnFrameIsBroughtInsideTheScreen() {
  // A 1200 point wide chart kept from the last run, opened before the
  // panel has a frame to stand in for the chart's (the window manager has
  // not framed it yet): once the chart has its own, the frame is inside.
  QVERIFY(QDir().mkpath(config() + QStringLiteral("/haldenview")));
  testsupport::writeText((config() + QStringLiteral("/haldenview/haldenview.conf")).toStdString(),
                         "[chart]\nposition=@Point(300 200)\nsize=@Size(1200 700)\nspan=10\n");
  QWidget unframed;  // never shown: no frame
  unframed.resize(669, 375);
  QCOMPARE(unframed.frameGeometry(), unframed.geometry());
  ChartKeeper keeper(unframed, scaling_, *gate_);
  keeper.open();
  ChartWindow &chart = *keeper.chart();
  QVERIFY(QTest::qWaitForWindowExposed(&chart));
  QTRY_VERIFY(chart.frameGeometry() != chart.geometry());
  keeper.present();
  QTRY_VERIFY2(kScreen.contains(chart.frameGeometry()),
               qPrintable(QStringLiteral("%1,%2 %3x%4")
                              .arg(chart.frameGeometry().x())
                              .arg(chart.frameGeometry().y())
                              .arg(chart.frameGeometry().width())
                              .arg(chart.frameGeometry().height())));
  QCOMPARE(chart.frameGeometry().right(), kScreen.right());
  QCOMPARE(chart.width(), 1200);  // it fits: only moved
}

QTEST_MAIN(ChartPlaceTest)
#include "chart_place_test.moc"
