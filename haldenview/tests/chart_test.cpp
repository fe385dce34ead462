// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window on the offscreen platform, grabbed to an image: constant
// channels at their heights, a spike one scan long at its column, hidden
// channels absent, for each span and window size; and a chart drawn frame by
// frame, a few columns at a time, the same as one drawn at once. Run once as
// it is and once on a screen of twice the density (QT_SCALE_FACTOR=2).
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <QWheelEvent>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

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

// CIELAB of an sRGB colour (D65 white), and the CIEDE2000 difference of two
// (Sharma, Wu and Dalal's formulation), about 1 at a just noticeable difference.
std::array<double, 3> labOf(const QColor &colour) {
  const auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(colour.redF()), g = linear(colour.greenF()), b = linear(colour.blueF());
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  const auto f = [](double t) {
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

double ciede2000(const QColor &one, const QColor &other) {
  constexpr double kDeg = M_PI / 180;
  const auto [l1, a1, b1] = labOf(one);
  const auto [l2, a2, b2] = labOf(other);
  const double cMean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
  const double g =
      0.5 * (1 - std::sqrt(std::pow(cMean, 7) / (std::pow(cMean, 7) + std::pow(25, 7))));
  const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
  const double c1 = std::hypot(a1p, b1), c2 = std::hypot(a2p, b2);
  const auto hue = [](double b, double a) {
    const double h = std::atan2(b, a) / kDeg;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(b1, a1p), h2 = hue(b2, a2p);
  double dh = 0;
  if (c1 * c2 != 0)
    dh = std::abs(h2 - h1) <= 180 ? h2 - h1 : (h2 - h1 > 180 ? h2 - h1 - 360 : h2 - h1 + 360);
  const double dL = l2 - l1, dC = c2 - c1;
  const double dH = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2 * kDeg);
  const double lMean = (l1 + l2) / 2, cpMean = (c1 + c2) / 2;
  double hMean = h1 + h2;
  if (c1 * c2 != 0) {
    hMean = std::abs(h1 - h2) <= 180 ? (h1 + h2) / 2
                                     : (h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2);
  }
  const double t = 1 - 0.17 * std::cos((hMean - 30) * kDeg) + 0.24 * std::cos(2 * hMean * kDeg) +
                   0.32 * std::cos((3 * hMean + 6) * kDeg) -
                   0.20 * std::cos((4 * hMean - 63) * kDeg);
  const double theta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
  const double rc = 2 * std::sqrt(std::pow(cpMean, 7) / (std::pow(cpMean, 7) + std::pow(25, 7)));
  const double sl = 1 + 0.015 * std::pow(lMean - 50, 2) / std::sqrt(20 + std::pow(lMean - 50, 2));
  const double sc = 1 + 0.045 * cpMean, sh = 1 + 0.015 * cpMean * t;
  const double rt = -std::sin(2 * theta * kDeg) * rc;
  return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) +
                   rt * (dC / sc) * (dH / sh));
}

// Mid-scale samples, channel 0 stepping by scan so that each scan is told apart.
halden::Samples steppedSamples(int scan) {
  halden::Samples samples;
  for (int c = 0; c < halden::kChannels; ++c)
    samples[c] = static_cast<std::int16_t>((scan * 37 + c * 1000) % 16000 - 8000);
  return samples;
}

constexpr std::int64_t kSteppedOrigin = 1000 * kMs;

// A scan every 7 ms for 1 s, each scan's values its own (at the 1 s span a
// column holds one scan at most); the scans taken, by time.
std::map<std::int64_t, halden::Samples> takeSteppedScans(ChartWindow &window) {
  std::map<std::int64_t, halden::Samples> taken;
  for (int i = 0; i < 143; ++i) {
    taken[kSteppedOrigin + i * 7 * kMs] = steppedSamples(i);
    window.take(kSteppedOrigin + i * 7 * kMs, steppedSamples(i));
  }
  return taken;
}

// The scan of those taken that the readout's column holds, or none.
const halden::Samples *scanInColumn(const std::map<std::int64_t, halden::Samples> &taken,
                                    const ChartWindow &window,
                                    const halden::ChartReadout &readout) {
  // The column's time, counted back from the newest scan.
  const std::int64_t from = std::prev(taken.end())->first +
                            static_cast<std::int64_t>(std::llround(readout.seconds * 1e9));
  const auto scan = taken.lower_bound(from);
  const bool holds = scan != taken.end() && scan->first < from + window.view().columns().columnNs();
  return holds ? &scan->second : nullptr;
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
  void everyColumnHoldingAFailedScanIsMarkedAndAPauseIsShaded_data();
  void everyColumnHoldingAFailedScanIsMarkedAndAPauseIsShaded();
  void theCursorReadsTheValuesTakenAtItsTime();
  void ctrlCCopiesTheReadoutTheCursorShows();
  void heldTheChartStaysStillWhileTheScansGoOn();
  void zoomShowsAStretchAtFinerResolution();
  void aFullScaleTraceIsDrawnApartFromTheFrame();
  void theChannelsColoursArePairwiseDistinguishable();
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

void ChartTest::everyColumnHoldingAFailedScanIsMarkedAndAPauseIsShaded_data() {
  QTest::addColumn<int>("failEvery");  // one scan in this many fails
  QTest::addColumn<int>("span");       // index into the span buttons
  QTest::newRow("1 in 50, 1 s") << 50 << 0;
  QTest::newRow("1 in 50, 10 s") << 50 << 1;
  QTest::newRow("1 in 997, 10 s") << 997 << 1;
  QTest::newRow("1 in 20000, 1 s") << 20000 << 0;
}

void ChartTest::everyColumnHoldingAFailedScanIsMarkedAndAPauseIsShaded() {
  // 20,000 scans a second for 12 s, one in `failEvery` failing, with the
  // loop held up for 300 ms at 0.4 s before the end.
  QFETCH(int, failEvery);
  QFETCH(int, span);
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, span));
  constexpr std::int64_t kPeriod = 50'000;
  const std::int64_t end = 1000 * kMs + 12'000 * kMs;
  const std::int64_t pauseFrom = end - 400 * kMs, pauseTo = pauseFrom + 300 * kMs;
  int failed = 0;
  for (std::int64_t ns = 1000 * kMs, i = 0; ns < end; ns += kPeriod, ++i) {
    if (ns >= pauseFrom && ns < pauseTo) continue;
    if (i % failEvery == failEvery - 1) {
      window.takeFailed(ns);
      ++failed;
    } else {
      window.take(ns, steppedSamples(static_cast<int>(i)));
    }
    if (i % 2000 == 0) window.present();  // frames as the scans come
  }
  window.present();
  QCOMPARE(window.levels().failures(), static_cast<std::uint64_t>(failed));
  const QImage image = window.view().grab().toImage();
  const QRect plot = devicePlot(window.view());
  const halden::MinMaxColumns &columns = window.view().columns();
  QCOMPARE(columns.columns(), plot.width());
  int marked = 0;
  int paused = 0;
  for (int x = 0; x < columns.columns(); ++x) {
    const halden::MinMaxColumns::Column *column = columns.column(x);
    const bool failure = column != nullptr && column->failures > 0;
    const QRgb top = image.pixel(plot.left() + x, plot.top());
    const QRgb middle = image.pixel(plot.left() + x, plot.bottom() - 2);
    QVERIFY2((top == halden::kFailedMark) == failure,
             qPrintable(QStringLiteral("column %1: %2 failures").arg(x).arg(failure)));
    marked += failure ? 1 : 0;
    // The pause, and no other column, is shaded: its columns hold nothing.
    const std::int64_t from = (columns.newest() - (columns.columns() - 1) + x) * columns.columnNs();
    const bool inPause =
        from > pauseFrom + columns.columnNs() && from + columns.columnNs() < pauseTo;
    if (inPause) QCOMPARE(column, nullptr);
    if (middle == halden::kPausedGround) ++paused;
    if (middle == halden::kPausedGround)
      QVERIFY2(column == nullptr, qPrintable(QString::number(x)));
    if (inPause) QVERIFY2(middle == halden::kPausedGround, qPrintable(QString::number(x)));
  }
  // As many columns as hold a failure: all of them at one in 50, a handful at one in 20,000.
  const double perColumn =
      20'000.0 * columns.columnNs() / 1e9 / failEvery;  // failures a column holds on average
  if (perColumn >= 2)
    QVERIFY2(marked >= columns.columns() * 6 / 10, qPrintable(QString::number(marked)));
  QVERIFY(marked > 0);
  QVERIFY(paused > 0);
}

void ChartTest::theCursorReadsTheValuesTakenAtItsTime() {
  // At the 1 s span a column holds one scan at most, whose values the
  // cursor reads.
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  const std::int64_t origin = kSteppedOrigin;
  const std::map<std::int64_t, halden::Samples> taken = takeSteppedScans(window);
  QTest::mouseClick(&window.legendEntry(5), Qt::LeftButton);  // hidden: not read
  window.present();
  const QRect plot = window.view().plotArea();
  int read = 0;
  for (int x = plot.left(); x <= plot.right(); ++x) {
    // The pointer moved over the plot with no button held.
    const QPointF at(x, plot.center().y());
    QMouseEvent move(QEvent::MouseMove, at, window.view().mapToGlobal(at), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window.view(), &move);
    QCOMPARE(window.view().cursorAt(), std::optional<int>(x));
    const halden::ChartReadout readout = window.view().readout(x);
    const halden::Samples *scan = scanInColumn(taken, window, readout);
    QCOMPARE(readout.scans, scan ? 1u : 0u);
    if (!scan) continue;
    ++read;
    for (int c = 0; c < halden::kChannels; ++c) {
      if (c == 5) {
        QVERIFY(!readout.volts[c]);
        continue;
      }
      const double volts = halden::adToVolts(scaling, (*scan)[c]);
      QVERIFY(readout.volts[c]);
      QCOMPARE(readout.volts[c]->first, volts);
      QCOMPARE(readout.volts[c]->second, volts);
    }
  }
  QVERIFY2(read > 60, qPrintable(QString::number(read)));  // of 143 scans
  // Where it folds many scans, the least and greatest of them.
  for (int i = 0; i < 1000; ++i) {
    halden::Samples samples = steppedSamples(0);
    samples[0] = static_cast<std::int16_t>(i % 2 == 0 ? -100 : 200);
    window.take(origin + 1000 * kMs + i * 100'000, samples);
  }
  window.present();
  const halden::ChartReadout folded = window.view().readout(plot.right() - 2);
  QVERIFY(folded.scans > 1);
  QCOMPARE(folded.volts[0]->first, halden::adToVolts(scaling, -100));
  QCOMPARE(folded.volts[0]->second, halden::adToVolts(scaling, 200));
}

void ChartTest::ctrlCCopiesTheReadoutTheCursorShows() {
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  QCOMPARE(window.copyAction().shortcut(), QKeySequence(QKeySequence::Copy));
  QVERIFY(window.actions().contains(&window.copyAction()));
  const std::map<std::int64_t, halden::Samples> taken = takeSteppedScans(window);
  QTest::mouseClick(&window.legendEntry(5), Qt::LeftButton);  // hidden: not copied
  window.present();
  QClipboard &clipboard = *QGuiApplication::clipboard();
  const QString before = QStringLiteral("left as it was");
  clipboard.setText(before);
  // No cursor, nothing copied.
  window.copyAction().trigger();
  QCOMPARE(clipboard.text(), before);

  const QRect plot = window.view().plotArea();
  int copied = 0;
  for (int x = plot.left(); x <= plot.right(); x += 3) {
    window.view().setCursorAt(x);
    const halden::ChartReadout readout = window.view().readout(x);
    const halden::Samples *scan = scanInColumn(taken, window, readout);
    if (!scan) continue;
    window.copyAction().trigger();
    const QStringList lines = clipboard.text().split(QLatin1Char('\n'));
    // The time to a tenth of a millisecond, then every shown channel's volts.
    QCOMPARE(lines.value(0), QString::number(readout.seconds, 'f', 4) + QStringLiteral(" s"));
    QStringList expected;
    for (int c = 0; c < halden::kChannels; ++c) {
      if (c == 5) continue;
      const double volts = halden::adToVolts(scaling, (*scan)[c]);
      expected << QStringLiteral("%1: %2 V").arg(c, 2).arg(volts, 0, 'f', 4);
    }
    QCOMPARE(lines.mid(1), expected);
    ++copied;
  }
  QVERIFY2(copied > 20, qPrintable(QString::number(copied)));
  // Off the plot again: the last copy stays.
  const QString last = clipboard.text();
  window.view().setCursorAt(plot.right() + 1);
  window.copyAction().trigger();
  QCOMPARE(clipboard.text(), last);
}

void ChartTest::heldTheChartStaysStillWhileTheScansGoOn() {
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  const std::int64_t origin = 1000 * kMs;
  int i = 0;
  const auto take = [&](int scans) {
    for (const int last = i + scans; i < last; ++i)
      window.take(origin + i * kMs, crossingSamples(i));
    window.present();
  };
  take(1500);
  QTest::keyClick(&window, Qt::Key_Space);
  QVERIFY(window.view().held());
  window.present();
  const QImage held = window.view().grab().toImage();
  const std::uint64_t scans = window.levels().scans();
  take(700);
  QCOMPARE(window.levels().scans(), scans + 700);  // the scans go on into the memory
  QCOMPARE(window.view().grab().toImage(), held);
  QTest::keyClick(&window, Qt::Key_Space);  // goes on
  QVERIFY(!window.view().held());
  take(1);
  QVERIFY(window.view().grab().toImage() != held);
  QTest::keyClick(&window, Qt::Key_Space);
  take(10);
  QTest::keyClick(&window, Qt::Key_End);  // live
  QVERIFY(!window.view().held());
}

void ChartTest::zoomShowsAStretchAtFinerResolution() {
  // 20,000 scans a second for 2 s; channel 0 at 5 V for 20 ms at 1.5 s, else at -5 V.
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  const std::int64_t origin = 1000 * kMs;
  const std::int64_t pulse = origin + 1500 * kMs;
  for (std::int64_t ns = origin; ns < origin + 2000 * kMs; ns += 50'000) {
    halden::Samples samples = steppedSamples(0);
    samples[0] = ns >= pulse && ns < pulse + 20 * kMs ? 16384 : -16384;
    window.take(ns, samples);
  }
  window.present();
  const auto pulseColumns = [&] {
    const QImage image = window.view().grab().toImage();
    const QRect plot = devicePlot(window.view());
    return columnsWith(image, plot, plot.bottom() - 15.0 / 20 * (plot.height() - 1),
                       channelColour(0), 0)
        .size();
  };
  const qsizetype before = pulseColumns();
  const std::int64_t columnNs = window.view().columns().columnNs();
  // Four notches in at the pulse: a sixteenth of the span, each column as much finer.
  const halden::ChartAxes axes(scaling, 1.0);
  const QRect plot = window.view().plotArea();
  const int at = axes.xOf(0.49, plot);
  for (int notch = 0; notch < 4; ++notch) {
    QWheelEvent wheel(QPointF(at, plot.center().y()), window.view().mapToGlobal(QPointF(at, 100)),
                      QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(&window.view(), &wheel);
  }
  window.present();
  QVERIFY(window.view().held());
  QCOMPARE(window.view().shownSpanNs(), 1000 * kMs / 16);
  QVERIFY(window.view().columns().columnNs() * 15 <= columnNs);
  const qsizetype after = pulseColumns();
  QVERIFY2(after >= 12 * before, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(after)));
  // A drag to the right looks further back; End is live again at the chosen span.
  QTest::mousePress(&window.view(), Qt::LeftButton, {}, QPoint(at, plot.center().y()));
  QTest::mouseMove(&window.view(), QPoint(at + 200, plot.center().y()));
  QTest::mouseRelease(&window.view(), Qt::LeftButton, {}, QPoint(at + 200, plot.center().y()));
  window.present();
  QVERIFY(pulseColumns() < after);
  QTest::keyClick(&window, Qt::Key_End);
  window.present();
  QVERIFY(!window.view().held());
  QCOMPARE(window.view().shownSpanNs(), 1000 * kMs);
  QCOMPARE(pulseColumns(), before);
}

void ChartTest::aFullScaleTraceIsDrawnApartFromTheFrame() {
  const halden::ScalingSettings scaling;
  ChartWindow window(scaling);
  QVERIFY(showAtSpan(window, 0));
  for (int i = 0; i < 1000; ++i) {
    halden::Samples samples = steppedSamples(0);
    samples[0] = 32767;
    samples[1] = -32768;
    window.take(1000 * kMs + i * kMs, samples);
  }
  window.present();
  const QImage image = window.view().grab().toImage();
  const QRect plot = devicePlot(window.view());
  const int x = plot.right() - plot.width() / 4;
  const qreal ratio = window.view().devicePixelRatioF();
  // From each trace out to the frame: ground, then the frame's dark line.
  for (const auto &[channel, y, out] :
       {std::tuple{0, plot.top(), -1}, std::tuple{1, plot.bottom(), 1}}) {
    QCOMPARE(image.pixelColor(x, y), channelColour(channel));
    int gap = 0;
    int at = y + out;
    while (image.pixelColor(x, at) == QColor(Qt::white)) {
      ++gap;
      at += out;
    }
    QVERIFY2(gap >= 2 * ratio, qPrintable(QString::number(gap)));
    QVERIFY2(image.pixelColor(x, at).lightness() < 100,  // the frame
             qPrintable(image.pixelColor(x, at).name() +
                        QStringLiteral(" %1 after %2").arg(at).arg(gap)));
  }
}

void ChartTest::theChannelsColoursArePairwiseDistinguishable() {
  // Over 20 apart in CIEDE2000 (about 2 is just noticeable), from each other
  // and from the plot's own colours, and dark enough for a one-pixel line on white.
  const QList<QColor> plot = {Qt::white, QColor(224, 224, 224), QColor(halden::kFailedGround),
                              QColor(halden::kFailedMark), QColor(halden::kPausedGround)};
  for (int c = 0; c < halden::kChannels; ++c) {
    QVERIFY2(labOf(channelColour(c))[0] <= 75, qPrintable(QString::number(c)));
    for (int d = c + 1; d < halden::kChannels; ++d) {
      const double apart = ciede2000(channelColour(c), channelColour(d));
      QVERIFY2(apart > 20, qPrintable(QStringLiteral("%1 and %2: %3").arg(c).arg(d).arg(apart)));
    }
    for (const QColor &own : plot) {
      const double apart = ciede2000(channelColour(c), own);
      QVERIFY2(apart > 20,
               qPrintable(QStringLiteral("%1 and %2: %3").arg(c).arg(own.name()).arg(apart)));
    }
  }
  // Black to white is the whole lightness scale, 100.
  QVERIFY(std::abs(ciede2000(QColor(Qt::black), QColor(Qt::white)) - 100) < 0.01);
}

QTEST_MAIN(ChartTest)
#include "chart_test.moc"
