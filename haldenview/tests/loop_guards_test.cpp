// SPDX-License-Identifier: GPL-2.0-or-later
// The acquisition loop's guards on their own, on the offscreen platform:
// repaints held back to the display frames, a close that ends the loop of a
// dialog and the menus open in it, and a recording's report told from an
// older one's.
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "loop_guards.h"

namespace {

class Painted : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent *) override { ++paints; }
};

// Serves what Qt has queued, as one dispatch point of the loop does.
void serve() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

class LoopGuardsTest : public QObject {
  Q_OBJECT
 private slots:
  void aRepaintBetweenFramesWaitsForTheNextFrameAndIsMadeThere();
  void aCloseEndsTheLoopOfAnOpenDialogAndClosesItsMenu();
  void anOlderRecordingsReportIsNotTheNewestOnes();
};

void LoopGuardsTest::aRepaintBetweenFramesWaitsForTheNextFrameAndIsMadeThere() {
  Painted panel;
  Painted chart;
  panel.resize(120, 80);
  chart.resize(120, 80);
  halden::FrameGate gate(panel);
  gate.hold(chart);
  gate.open();
  panel.show();
  chart.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QVERIFY(QTest::qWaitForWindowExposed(&chart));
  QTRY_VERIFY(panel.paints > 0 && chart.paints > 0);
  serve();

  // Between frames: asked for, held back, counted as no frame.
  gate.close();
  const int panelPaints = panel.paints;
  const int chartPaints = chart.paints;
  const long frames = gate.framesPainted();
  panel.update();
  chart.update();
  serve();
  QCOMPARE(panel.paints, panelPaints);
  QCOMPARE(chart.paints, chartPaints);
  QCOMPARE(gate.framesPainted(), frames);

  // At the next frame the panel's repaint is made without being asked again.
  gate.open();
  serve();
  QCOMPARE(panel.paints, panelPaints + 1);
  QCOMPARE(gate.framesPainted(), frames + 1);
}

void LoopGuardsTest::aCloseEndsTheLoopOfAnOpenDialogAndClosesItsMenu() {
  QWidget panel;
  panel.resize(120, 80);
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QDialog dialog(&panel);
  QMenu menu(&dialog);
  menu.addAction(QStringLiteral("Delete"));
  bool menuWasUp = false;
  // The close comes from inside the dialog's own loop, with its menu up.
  QTimer::singleShot(0, &dialog, [&] {
    menu.popup(dialog.mapToGlobal(QPoint(5, 5)));
    QTimer::singleShot(20, &dialog, [&] {
      menuWasUp = menu.isVisible();
      halden::closeMenusAndDialogs();
    });
  });
  // Not ended by the close: ended here, with a result a close never gives.
  constexpr int kNotEnded = 42;
  QTimer::singleShot(5000, &dialog, [&] { dialog.done(kNotEnded); });
  const int result = dialog.exec();
  QVERIFY(menuWasUp);
  QCOMPARE(result, int(QDialog::Rejected));
  QVERIFY(!menu.isVisible());
  QVERIFY(!dialog.isVisible());
  // A window that is neither menu nor dialog is the panel's to close.
  QVERIFY(panel.isVisible());
}

void LoopGuardsTest::anOlderRecordingsReportIsNotTheNewestOnes() {
  halden::RecordingNumbers numbers;
  const std::uint64_t first = numbers.next();
  QVERIFY(numbers.isNewest(first));
  const std::uint64_t second = numbers.next();
  QVERIFY(second != first);
  QVERIFY(numbers.isNewest(second));
  QVERIFY(!numbers.isNewest(first));
}

QTEST_MAIN(LoopGuardsTest)
#include "loop_guards_test.moc"
