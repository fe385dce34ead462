// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace halden {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMaxBridgeNs = kSecond / 10;
const QColor kGround(Qt::white);
const QColor kGrid(224, 224, 224);
const QColor kAxis(64, 64, 64);

// Moves every row of the image `by` pixels to the left.
void scrollLeft(QImage &image, int by) {
  const auto bytes = static_cast<std::size_t>(image.width() - by) * 4;
  for (int y = 0; y < image.height(); ++y) {
    auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
    std::memmove(row, row + by, bytes);
  }
}

// Gives pixel columns `from` to the right edge back their ground.
void regroundFrom(QImage &image, const QImage &ground, int from) {
  const auto bytes = static_cast<std::size_t>(image.width() - from) * 4;
  for (int y = 0; y < image.height(); ++y) {
    std::memcpy(reinterpret_cast<QRgb *>(image.scanLine(y)) + from,
                reinterpret_cast<const QRgb *>(ground.constScanLine(y)) + from, bytes);
  }
}

}  // namespace

QColor channelColour(int channel) {
  static constexpr std::array<QRgb, kChannels> kColours = {
      0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b, 0xe377c2, 0x7f7f7f,
      0xbcbd22, 0x17becf, 0x393b79, 0x637939, 0x8c6d31, 0x843c39, 0x7b4173, 0x00a000};
  return QColor::fromRgb(kColours[channel]);
}

ChartView::ChartView(const MinMaxLevels &levels, const ScalingSettings &scaling, QWidget *parent)
    : QWidget(parent), levels_(levels), scaling_(scaling) {
  shown_.set();
  setMinimumSize(320, 160);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ChartView::setSpan(int seconds) {
  span_ = seconds;
  reconfigure_ = true;
  backdropStale_ = true;  // the time axis
  update();
}

void ChartView::setChannelShown(int channel, bool shown) {
  shown_[channel] = shown;
  redraw_ = true;
  update();
}

QSize ChartView::plotPixels(const QRect &plot) const {
  return (QSizeF(plot.size()) * devicePixelRatioF()).toSize();
}

QRect ChartView::plotArea() const {
  const QFontMetrics metrics = fontMetrics();
  const int left = metrics.horizontalAdvance(QStringLiteral("-10.00 V")) + 10;
  const int bottom = metrics.height() + 10;
  return rect().adjusted(left, 8, -14, -bottom);
}

QRect ChartView::refresh() {
  const QRect plot = plotArea();
  const QSize pixels = plotPixels(plot);
  if (reconfigure_ || columns_.columns() != pixels.width()) {
    columns_.configure(pixels.width(), span_ * kSecond);
    reconfigure_ = false;
    redraw_ = true;
  }
  if (backdropStale_ || ground_.size() != pixels ||
      backdrop_.size() != size() * devicePixelRatioF()) {
    drawBackdrop(plot);
    drawGround(plot, pixels);
    redraw_ = true;
  }
  columns_.fold(levels_);
  const int from = updateTraces(pixels);
  if (from < 0) return {};
  const int left = plot.left() + static_cast<int>(std::floor(from / devicePixelRatioF()));
  return {QPoint(left, plot.top()), plot.bottomRight()};
}

void ChartView::resizeEvent(QResizeEvent *event) {
  reconfigure_ = true;
  backdropStale_ = true;
  QWidget::resizeEvent(event);
}

void ChartView::changeEvent(QEvent *event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
    reconfigure_ = true;  // the plot area follows the font
    backdropStale_ = true;
    update();
  }
  QWidget::changeEvent(event);
}

int ChartView::updateTraces(const QSize &plot) {
  if (plot_.size() != plot) {
    plot_ = QImage(plot, QImage::Format_RGB32);
    redraw_ = true;
  }
  if (!redraw_ && levels_.scans() == drawnScans_) return -1;
  const int width = plot_.width();
  const std::int64_t moved = columns_.newest() - drawnNewest_;
  int from = 0;
  if (redraw_ || drawnNewest_ < 0 || moved >= width) {
    regroundFrom(plot_, ground_, 0);
  } else {
    // At the longer spans a column lasts several frames: most frames only
    // add scans to the newest column, and the image stays where it is.
    if (moved > 0) {
      scrollLeft(plot_, static_cast<int>(moved));
      // The time grid stays where it is while the traces move on under it.
      for (const int x : gridColumns_) {
        regroundColumn(x - static_cast<int>(moved));
        regroundColumn(x);
      }
    }
    // The column that was newest may have gained scans since, and a line
    // bridging empty columns to it from the last column with scans before
    // it has moved with it: those are drawn again, that column included.
    from = width - 1 - static_cast<int>(moved);
    const int bridged = bridgedColumns();
    for (int back = from - 1; back >= 0 && from - back <= bridged; --back) {
      if (columns_.column(back) != nullptr) {
        if (back < from - 1) from = back;
        break;
      }
    }
    regroundFrom(plot_, ground_, from);
  }
  drawTraces(from);
  drawnNewest_ = columns_.newest();
  drawnScans_ = levels_.scans();
  redraw_ = false;
  return moved > 0 ? 0 : from;  // an image that moved changed everywhere
}

void ChartView::paintEvent(QPaintEvent *event) {
  // A resize between frames: the columns follow the new width. Columns
  // drawn now outside the part being painted are painted next.
  if (const QRect changed = refresh(); !changed.isEmpty() && !event->rect().contains(changed))
    update(changed);
  const QRect plot = plotArea();
  QPainter painter(this);
  // A frame repaints the plot alone, one opaque image with nothing to blend.
  if (!plot.contains(event->rect())) painter.drawPixmap(0, 0, backdrop_);
  // The image holds the plot's device pixels, one to one on the screen.
  painter.drawImage(plot, plot_);
}

void ChartView::drawGround(const QRect &plot, const QSize &pixels) {
  ground_ = QImage(pixels, QImage::Format_RGB32);
  ground_.fill(kGround);
  QPainter painter(&ground_);
  painter.setPen(kGrid);
  // The ticks the axes label, placed on the image's own pixels.
  const QRect image(QPoint(0, 0), pixels);
  for (const Tick &tick : axes().voltTicks(plot)) {
    const auto y = static_cast<int>(std::lround(axes().yOf(tick.value, image)));
    painter.drawLine(0, y, image.right(), y);
  }
  gridColumns_.clear();
  for (const Tick &tick : axes().timeTicks(plot)) {
    const int x = axes().xOf(-tick.value, image);
    painter.drawLine(x, 0, x, image.bottom());
    gridColumns_.push_back(x);
  }
}

void ChartView::regroundColumn(int x) {
  if (x < 0 || x >= plot_.width()) return;
  // No channel's colour is the ground's white or the grid's grey.
  const QRgb ground = kGround.rgb();
  const QRgb grid = kGrid.rgb();
  for (int y = 0; y < plot_.height(); ++y) {
    QRgb &pixel = reinterpret_cast<QRgb *>(plot_.scanLine(y))[x];
    if (pixel == ground || pixel == grid)
      pixel = reinterpret_cast<const QRgb *>(ground_.constScanLine(y))[x];
  }
}

void ChartView::drawBackdrop(const QRect &plot) {
  const qreal ratio = devicePixelRatioF();
  backdrop_ = QPixmap(size() * ratio);
  backdrop_.setDevicePixelRatio(ratio);
  QPainter painter(&backdrop_);
  painter.setFont(font());
  painter.fillRect(rect(), palette().window());  // the plot's own image covers the plot
  drawAxes(painter, plot);
  backdropStale_ = false;
}

void ChartView::drawAxes(QPainter &painter, const QRect &plot) const {
  const QFontMetrics metrics = painter.fontMetrics();
  painter.setPen(kAxis);
  for (const Tick &tick : axes().voltTicks(plot)) {
    painter.drawLine(plot.left() - 4, tick.at, plot.left() - 1, tick.at);
    painter.drawText(QRect(0, tick.at - metrics.height() / 2, plot.left() - 6, metrics.height()),
                     Qt::AlignRight | Qt::AlignVCenter, tickText(tick.value, tick.step, "V"));
  }
  for (const Tick &tick : axes().timeTicks(plot)) {
    painter.drawLine(tick.at, plot.bottom() + 1, tick.at, plot.bottom() + 4);
    const QString text = tickText(tick.value, tick.step, "s");
    const int width = metrics.horizontalAdvance(text);
    const int left = std::clamp(tick.at - width / 2, 0, this->width() - width);
    painter.drawText(left, plot.bottom() + 6 + metrics.ascent(), text);
  }
  painter.drawRect(plot.adjusted(-1, -1, 0, 0));
}

int ChartView::bridgedColumns() const {
  return static_cast<int>(kMaxBridgeNs / std::max<std::int64_t>(columns_.columnNs(), 1));
}

void ChartView::drawTraces(int from) {
  const QRect plot = plot_.rect();
  const ChartAxes scales = axes();
  const int width = std::min(columns_.columns(), plot.width());
  const int bridged = bridgedColumns();
  // A column drawn reaches back to the last one with scans, at most a bridge away.
  const int first = std::max(0, from - bridged - 1);
  const int offset = plot.left() + (plot.width() - width);
  struct Span {
    int x, top, bottom;
  };
  std::vector<Span> spans;  // a column's range, straight down: nearly every line
  std::vector<QLine> bridges;
  spans.reserve(static_cast<std::size_t>(width));
  for (int c = 0; c < kChannels; ++c) {
    if (!shown_[c]) continue;
    spans.clear();
    bridges.clear();
    int previousX = -1;  // the last column with scans
    int previousTop = 0;
    int previousBottom = 0;
    for (int x = first; x < width; ++x) {
      const MinMaxColumns::Column *column = columns_.column(x);
      if (column == nullptr) continue;
      if (column->broken) previousX = -1;  // a failed scan: neither reached over to nor bridged
      const double a = scales.yOf(adToVolts(scaling_, column->min[c]), plot);
      const double b = scales.yOf(adToVolts(scaling_, column->max[c]), plot);
      const int top = static_cast<int>(std::lround(std::min(a, b)));
      const int bottom = static_cast<int>(std::lround(std::max(a, b)));
      const int px = offset + x;
      if (x < from) {
        // already drawn
      } else if (previousX == x - 1) {  // reach over to the previous column: an unbroken trace
        spans.push_back({px, std::min(top, previousBottom), std::max(bottom, previousTop)});
      } else {
        spans.push_back({px, top, bottom});
        if (previousX >= 0 && x - previousX <= bridged) {
          bridges.emplace_back(offset + previousX, (previousTop + previousBottom) / 2, px,
                               (top + bottom) / 2);
        }
      }
      previousX = x;
      previousTop = top;
      previousBottom = bottom;
    }
    // The spans are set in the image directly, several times faster than a
    // painter draws them: a change of size draws every column at once.
    const QRgb colour = channelColour(c).rgb();
    uchar *const bits = plot_.bits();
    const qsizetype stride = plot_.bytesPerLine();
    for (const Span &span : spans) {
      for (int y = std::max(span.top, 0); y <= std::min(span.bottom, plot.bottom()); ++y) {
        reinterpret_cast<QRgb *>(bits + y * stride)[span.x] = colour;
      }
    }
    if (bridges.empty()) continue;
    QPainter painter(&plot_);
    // Lines reaching back from the columns drawn leave those left of them as they are.
    painter.setClipRect(plot.adjusted(from, 0, 0, 0));
    painter.setPen(QPen(channelColour(c), 0));
    painter.drawLines(bridges.data(), static_cast<int>(bridges.size()));
  }
}

}  // namespace halden
