// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window on the offscreen platform, grabbed to an image: constant
// channels at their heights, a spike one scan long at its column, hidden
// channels absent, for each span and window size; and a chart drawn frame by
// frame, a few columns at a time, the same as one drawn at once. Run once as
// it is and once on a screen of twice the density (QT_SCALE_FACTOR=2).
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <optional>

#include "chart.h"
#include "scaling.h"

using halden::channelColour;
using halden::ChartWindow;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr int kSpikeScan = 1234;  // of 2000, one a millisecond
constexpr int kScans = 2000;

// Channel 0 at 5 V, 1 at -5 V, 2 at 0 V but for one scan at full scale,
// 3 at 2.5 V; the rest at -7.5 V.
halden::Samples samplesOf(int scan) {
  halden::Samples samples;
  samples.fill(-24576);
  samples[0] = 16384;
  samples[1] = -16384;
  samples[2] = scan == kSpikeScan ? 32767 : 0;
  samples[3] = 8192;
  return samples;
}

// Columns of the plot whose pixel at height y (or up to `slack` either side)
// has the colour.
QList<int> columnsWith(const QImage &image, const QRect &plot, double y, const QColor &colour,
                       int slack = 1) {
  QList<int> found;
  for (int x = plot.left(); x <= plot.right(); ++x) {
    for (int dy = -slack; dy <= slack; ++dy) {
      const int py = static_cast<int>(std::lround(y)) + dy;
      if (py >= plot.top() && py <= plot.bottom() && image.pixelColor(x, py) == colour) {
        found << x;
        break;
      }
    }
  }
  return found;
}

// The device pixel ratio the run asks for with QT_SCALE_FACTOR, 1 without.
qreal expectedRatio() {
  const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
  return factor.isEmpty() ? 1.0 : factor.toDouble();
}

// The plot area in the device pixels of a grabbed picture.
QRect devicePlot(const halden::ChartView &view) {
  const QRect plot = view.plotArea();
  const qreal ratio = view.devicePixelRatioF();
  return {(QPointF(plot.topLeft()) * ratio).toPoint(), (QSizeF(plot.size()) * ratio).toSize()};
}

// Crossing traces of several slopes and a square wave: every column
// changes, and the traces overlap where they cross.
halden::Samples crossingSamples(int scan) {
  halden::Samples samples;
  for (int c = 0; c < halden::kChannels; ++c) {
    const int phase = (scan * (c + 1) * 97) % 65536;
    samples[c] =
        static_cast<std::int16_t>(c % 3 == 2 ? (phase < 32768 ? 20000 : -20000) : phase - 32768);
  }
  return samples;
}

// Shows the window at 640 x 420 on the span with that index.
bool showAtSpan(ChartWindow &window, int span) {
  window.resize(640, 420);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return false;
  QTest::mouseClick(&window.spanButton(span), Qt::LeftButton);
  return true;
}

// The parts of a widget painted, as its paint events name them.
class PaintedParts : public QObject {
 public:
  QRegion parts;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint) parts += static_cast<QPaintEvent *>(event)->region();
    return QObject::eventFilter(watched, event);
  }
};

// The first pixel (in the widget's coordinates) that differs between two
// grabbed pictures of a widget and lies outside the parts painted.
std::optional<QPoint> changedUnpainted(const QImage &before, const QImage &after,
                                       const QRegion &parts, qreal ratio) {
  for (int y = 0; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      const QPoint point(static_cast<int>(x / ratio), static_cast<int>(y / ratio));
      if (after.pixel(x, y) != before.pixel(x, y) && !parts.contains(point)) return point;
    }
  }
  return std::nullopt;
}

}  // namespace

class ChartTest : public QObject {
  Q_OBJECT

 private slots:
  void tracesSitAtTheirVoltsAndTheSpikeAtItsTime_data();
  void tracesSitAtTheirVoltsAndTheSpikeAtItsTime();
  void theChartKeepsTheLastMinute();
  void framesDrawWhatOneDrawingOfTheWholeDraws_data();
  void framesDrawWhatOneDrawingOfTheWholeDraws();
  void aFramePaintsEveryPixelItChanged_data();
  void aFramePaintsEveryPixelItChanged();
  void columnsDrawnDuringAPaintArePaintedToo();
  void failedScansBreakTheTraceWhereAPauseIsBridged();
};

void ChartTest::tracesSitAtTheirVoltsAndTheSpikeAtItsTime_data() {
  QTest::addColumn<int>("span");  // index into the span buttons
  QTest::addColumn<QSize>("size");
  QTest::newRow("1 s") << 0 << QSize(760, 460);
  QTest::newRow("10 s") << 1 << QSize(760, 460);
  QTest::newRow("1 s, smaller window") << 0 << QSize(560, 380);
}

void ChartTest::tracesSitAtTheirVoltsAndTheSpikeAtItsTime() {
  QFETCH(int, span);
  QFETCH(QSize, size);
  const halden::ScalingSettings scaling;  // -10 V .. 10 V
  ChartWindow window(scaling);
  window.resize(size);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const std::int64_t origin = 1000 * kMs;
  for (int i = 0; i < kScans; ++i) window.take(origin + i * kMs, samplesOf(i));
  QTest::mouseClick(&window.spanButton(span), Qt::LeftButton);
  for (int c = 4; c < 16; ++c) QTest::mouseClick(&window.legendEntry(c), Qt::LeftButton);
  window.present();

  // On a high-density screen (QT_SCALE_FACTOR) the picture has more pixels
  // than the widget: the plot is looked at in the picture's own.
  const QImage image = window.view().grab().toImage();
  const qreal ratio = window.view().devicePixelRatioF();
  QCOMPARE(ratio, expectedRatio());
  const QRect plot = devicePlot(window.view());
  QCOMPARE(image.size(), window.view().size() * ratio);
  const auto yOf = [&](double volts) {
    return plot.bottom() - (volts + 10) / 20 * (plot.height() - 1);
  };
  // The span shown ends at the newest scan; older ones than the span are off the left.
  const double spanSeconds = halden::kChartSpans[span];
  const int covered =
      static_cast<int>(std::min(1.0, (kScans / 1000.0) / spanSeconds) * plot.width());

  const QList<int> five = columnsWith(image, plot, yOf(5), channelColour(0));
  const QList<int> minusFive = columnsWith(image, plot, yOf(-5), channelColour(1));
  QVERIFY2(five.size() >= covered - 3, qPrintable(QString::number(five.size())));
  QVERIFY2(minusFive.size() >= covered - 3, qPrintable(QString::number(minusFive.size())));
  QVERIFY(columnsWith(image, plot, yOf(0), channelColour(2)).size() >= covered - 6);
  // A constant trace is one pixel thick, also where a pixel is smaller than a point.
  int thickness = 0;
  const int middle = plot.right() - covered / 2;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    thickness += image.pixelColor(middle, y) == channelColour(0) ? 1 : 0;
  QCOMPARE(thickness, 1);

  // Full scale is the plot's top row: only the spike's column, and where
  // columns are narrower than the time between scans, the steep lines
  // bridging over to it, reach it.
  const QList<int> spike = columnsWith(image, plot, yOf(10), channelColour(2), 0);
  const double ago = (kScans - 1 - kSpikeScan) / 1000.0;
  const double expected = plot.right() - ago / spanSeconds * (plot.width() - 1);
  QVERIFY2(!spike.isEmpty(), "the spike is lost");
  QVERIFY2(spike.size() <= 2, qPrintable(QString::number(spike.size())));
  QVERIFY2(std::abs(spike.first() - expected) <= 2,
           qPrintable(QStringLiteral("at %1, expected %2").arg(spike.first()).arg(expected)));

  // Channels switched off in the legend are not drawn; channel 3 is.
  for (int c = 4; c < 16; ++c)
    QVERIFY(columnsWith(image, plot, yOf(-7.5), channelColour(c)).isEmpty());
  QVERIFY(!columnsWith(image, plot, yOf(2.5), channelColour(3)).isEmpty());
  QVERIFY(!window.view().channelShown(4));
}

void ChartTest::theChartKeepsTheLastMinute() {
  // 70 s at 1000 scans a second: channel 0 at -5 V for the first 10 s, then
  // at 5 V. The 60 s span shows 5 V all along and nothing of the first 10 s.
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 2));
  for (int c = 1; c < 16; ++c) QTest::mouseClick(&window.legendEntry(c), Qt::LeftButton);
  for (std::int64_t i = 0; i < 70'000; ++i) {
    halden::Samples samples = samplesOf(0);
    samples[0] = i < 10'000 ? -16384 : 16384;
    window.take((1000 + i) * kMs, samples);
  }
  window.present();
  const QImage image = window.view().grab().toImage();
  const QRect plot = devicePlot(window.view());
  const auto yOf = [&](double volts) {
    return plot.bottom() - (volts + 10) / 20 * (plot.height() - 1);
  };
  const QList<int> five = columnsWith(image, plot, yOf(5), channelColour(0));
  QVERIFY2(five.size() >= plot.width() - 3, qPrintable(QString::number(five.size())));
  // A column's scans are placed by the first of each stretch of time the
  // chart keeps (min_max_levels.h), up to half a column early: the oldest
  // column may reach back that far.
  const QList<int> minus = columnsWith(image, plot, yOf(-5), channelColour(0));
  QVERIFY2(minus.isEmpty() || minus == QList<int>{plot.left()},
           qPrintable(QStringLiteral("%1 at %2, the plot from %3")
                          .arg(minus.size())
                          .arg(minus.value(minus.size() - 1))
                          .arg(plot.left())));
}

void ChartTest::framesDrawWhatOneDrawingOfTheWholeDraws_data() {
  QTest::addColumn<int>("span");         // index into the span buttons
  QTest::addColumn<int>("spacingUs");    // between scans
  QTest::addColumn<int>("framesScans");  // scans taken between two frames
  QTest::addColumn<int>("heldUpMs");     // one pause of the loop about halfway, 0: none
  QTest::newRow("1 s, a scan every 160 us") << 0 << 160 << 104 << 0;
  QTest::newRow("1 s, scans farther apart than columns") << 0 << 3000 << 5 << 0;
  QTest::newRow("1 s, a short hold-up bridged") << 0 << 400 << 40 << 40;
  QTest::newRow("10 s, a long hold-up left open") << 1 << 1000 << 17 << 900;
  QTest::newRow("60 s, a frame every scan") << 2 << 20000 << 1 << 0;
}

void ChartTest::framesDrawWhatOneDrawingOfTheWholeDraws() {
  QFETCH(int, span);
  QFETCH(int, spacingUs);
  QFETCH(int, framesScans);
  QFETCH(int, heldUpMs);
  const halden::ScalingSettings scaling;
  ChartWindow framed(scaling);
  ChartWindow whole(scaling);
  for (ChartWindow *window : {&framed, &whole}) QVERIFY(showAtSpan(*window, span));
  const int scans = 3000;
  // The first scan after the hold-up is drawn at once, before the rest of its column.
  const int heldUpAt = scans / 2 / framesScans * framesScans + framesScans - 1;
  std::int64_t ns = 1000 * kMs;
  for (int i = 0; i < scans; ++i) {
    if (i == heldUpAt) ns += heldUpMs * kMs;
    if (i == scans / 3) QTest::mouseClick(&framed.legendEntry(5), Qt::LeftButton);
    framed.take(ns, crossingSamples(i));
    whole.take(ns, crossingSamples(i));
    if (i % framesScans == framesScans - 1) framed.present();
    ns += spacingUs * 1000;
  }
  QTest::mouseClick(&whole.legendEntry(5), Qt::LeftButton);
  framed.present();
  whole.present();

  const QImage a = framed.view().grab().toImage();
  const QImage b = whole.view().grab().toImage();
  QCOMPARE(a.size(), b.size());
  // The framed chart's leftmost columns still reach over to columns that
  // have scrolled out of view; a chart drawn at once never saw those.
  const QRect plot = devicePlot(framed.view());
  const int fromX = plot.left() + static_cast<int>(4 * framed.view().devicePixelRatioF());
  int differing = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = fromX; x < a.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
  }
  QCOMPARE(differing, 0);
}

void ChartTest::aFramePaintsEveryPixelItChanged_data() {
  QTest::addColumn<int>("span");       // index into the span buttons
  QTest::addColumn<int>("spacingUs");  // between scans
  QTest::addColumn<int>("frameScans");
  QTest::addColumn<bool>("narrow");  // most frames paint a small part of the plot
  QTest::newRow("60 s: most frames add to the newest column") << 2 << 160 << 104 << true;
  QTest::newRow("1 s: every frame moves the traces") << 0 << 160 << 104 << false;
}

void ChartTest::aFramePaintsEveryPixelItChanged() {
  QFETCH(int, span);
  QFETCH(int, spacingUs);
  QFETCH(int, frameScans);
  QFETCH(bool, narrow);
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, span));
  PaintedParts painted;
  window.view().installEventFilter(&painted);
  const qreal ratio = window.view().devicePixelRatioF();
  const QRect plot = window.view().plotArea();
  std::int64_t ns = 1000 * kMs;
  int scan = 0;
  const auto frame = [&] {
    for (int i = 0; i < frameScans; ++i, ++scan, ns += spacingUs * 1000)
      window.take(ns, crossingSamples(scan));
    painted.parts = QRegion();
    window.present();
    QCoreApplication::sendPostedEvents(&window, QEvent::UpdateRequest);
  };
  frame();  // the first frame paints the whole chart
  QImage before = window.view().grab().toImage();
  int narrowFrames = 0;
  for (int n = 0; n < 30; ++n) {
    frame();
    const QRegion parts = painted.parts;
    const QImage after = window.view().grab().toImage();
    if (const auto point = changedUnpainted(before, after, parts, ratio)) {
      QFAIL(qPrintable(QStringLiteral("frame %1: (%2, %3) changed unpainted")
                           .arg(n)
                           .arg(point->x())
                           .arg(point->y())));
    }
    if (parts.boundingRect().width() * 10 < plot.width()) ++narrowFrames;
    before = after;
  }
  // At the long span a column lasts five frames: four in five paint a sliver.
  QCOMPARE(narrowFrames >= 20, narrow);
}

void ChartTest::columnsDrawnDuringAPaintArePaintedToo() {
  // Scans taken after a frame and before its paint (a window system that
  // asks for part of the window first) are drawn by that paint: the columns
  // outside the part it paints must follow.
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  const auto take = [&window](int from) {
    for (int i = from; i < from + 200; ++i) window.take((1000 + i) * kMs, samplesOf(i));
  };
  take(0);
  window.present();
  QCoreApplication::sendPostedEvents(&window, QEvent::UpdateRequest);
  const QImage before = window.view().grab().toImage();
  PaintedParts painted;
  window.view().installEventFilter(&painted);
  take(200);
  const QRect plot = window.view().plotArea();
  window.view().update(QRect(plot.topLeft(), QSize(4, 4)));
  QCoreApplication::sendPostedEvents(&window, QEvent::UpdateRequest);
  window.view().removeEventFilter(&painted);
  const QImage after = window.view().grab().toImage();  // its paint is not counted
  window.view().installEventFilter(&painted);
  const qreal ratio = window.view().devicePixelRatioF();
  QVERIFY(after != before);
  QTRY_VERIFY(!changedUnpainted(before, after, painted.parts, ratio));
}

void ChartTest::failedScansBreakTheTraceWhereAPauseIsBridged() {
  // A scan every 400 us for 1 s, channel 0 at -5 V and then at 5 V, with
  // 10 ms between the two without readings: in one chart the scans of those
  // 10 ms failed, in the other the loop was held up. A pause that short is
  // bridged by a line across 0 V; failed scans leave the trace broken.
  const halden::ScalingSettings scaling;
  ChartWindow failed(scaling);
  ChartWindow paused(scaling);
  for (ChartWindow *window : {&failed, &paused}) QVERIFY(showAtSpan(*window, 0));
  for (int i = 0; i < 2500; ++i) {
    const std::int64_t ns = 1000 * kMs + i * 400'000LL;
    if (i >= 1200 && i < 1225) {
      failed.takeFailed();
      continue;
    }
    halden::Samples samples;
    samples.fill(-24576);  // -7.5 V
    samples[0] = i < 1200 ? -16384 : 16384;
    failed.take(ns, samples);
    paused.take(ns, samples);
  }
  QList<int> crossing[2];
  for (int k = 0; k < 2; ++k) {
    ChartWindow &window = k == 0 ? failed : paused;
    window.present();
    const QImage image = window.view().grab().toImage();
    const QRect plot = devicePlot(window.view());
    const auto yOf = [&](double volts) {
      return plot.bottom() - (volts + 10) / 20 * (plot.height() - 1);
    };
    QVERIFY(columnsWith(image, plot, yOf(-5), channelColour(0)).size() > plot.width() / 3);
    QVERIFY(columnsWith(image, plot, yOf(5), channelColour(0)).size() > plot.width() / 3);
    crossing[k] = columnsWith(image, plot, yOf(0), channelColour(0), 0);
  }
  QVERIFY2(crossing[0].isEmpty(), qPrintable(QString::number(crossing[0].size())));
  QVERIFY(!crossing[1].isEmpty());
}

QTEST_MAIN(ChartTest)
#include "chart_test.moc"
