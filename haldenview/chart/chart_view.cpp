// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_view.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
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
// Between the frame and the plot: a trace at full scale is drawn apart
// from the frame, not under it.
constexpr int kFrameGap = 3;
// Held still or zoomed, the span lies between these.
constexpr std::int64_t kShortestSpanNs = kSecond / 100;
constexpr std::int64_t kLongestSpanNs = 60 * kSecond;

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
  // Chosen each as far as could be from those before it and from the
  // plot's own colours (CIEDE2000 over 21 apart), none lighter than a
  // one-pixel line on white shows.
  static constexpr std::array<QRgb, kChannels> kColours = {
      0x005500, 0x1100ee, 0x008899, 0xff22ff, 0xaa8800, 0x00cc00, 0x776677, 0x8899ff,
      0x664411, 0xff8833, 0x990044, 0xff4477, 0x0066bb, 0x668866, 0x00bbff, 0x445555};
  return QColor::fromRgb(kColours[channel]);
}

ChartView::ChartView(const MinMaxLevels &levels, const ScalingSettings &scaling, QWidget *parent)
    : QWidget(parent), levels_(levels), scaling_(scaling) {
  shown_.set();
  setMinimumSize(320, 160);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);  // the cursor follows the pointer, no button held
}

void ChartView::setSpan(int seconds) {
  span_ = seconds;
  spanNs_ = seconds * kSecond;
  // Held still, the span chosen ends where the one shown ended.
  if (endNs_) endNs_ = std::max(*endNs_, levels_.newest() - kLongestSpanNs + spanNs_);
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
  const int left = metrics.horizontalAdvance(QStringLiteral("-10.00 V")) + 10 + kFrameGap;
  const int bottom = metrics.height() + 10 + kFrameGap;
  return rect().adjusted(left, 8 + kFrameGap, -14 - kFrameGap, -bottom);
}

ChartAxes ChartView::axes() const {
  if (!endNs_) return {scaling_, static_cast<double>(spanNs_) / kSecond};
  return {scaling_, static_cast<double>(spanNs_) / kSecond,
          static_cast<double>(anchorNs_ - *endNs_) / kSecond};
}

void ChartView::holdAt(std::int64_t endNs) {
  if (!endNs_) anchorNs_ = levels_.newest();
  // Within what the memory holds: its newest scan and its longest span back.
  const std::int64_t newest = levels_.newest() + 1;
  endNs_ = std::clamp(endNs, std::min(newest, newest - kLongestSpanNs + spanNs_), newest);
  reconfigure_ = true;
  backdropStale_ = true;
  update();
}

void ChartView::setHeld(bool held) {
  if (held == this->held()) return;
  if (held) {
    holdAt(levels_.newest() + 1);
  } else {
    goLive();
  }
}

void ChartView::goLive() {
  endNs_.reset();
  spanNs_ = span_ * kSecond;
  reconfigure_ = true;
  backdropStale_ = true;
  update();
}

int ChartView::columnOf(int x) const {
  return static_cast<int>(std::floor((x - plotArea().left()) * devicePixelRatioF()));
}

void ChartView::zoom(double factor, int x) {
  const int width = std::max(columns_.columns(), 1);
  const int column = std::clamp(columnOf(x), 0, width - 1);
  const std::int64_t end = endNs_.value_or(levels_.newest() + 1);
  // The time under the pointer stays under it.
  const double after = static_cast<double>(width - column) / width;
  const std::int64_t at = end - static_cast<std::int64_t>(after * static_cast<double>(spanNs_));
  spanNs_ = std::clamp(static_cast<std::int64_t>(static_cast<double>(spanNs_) * factor),
                       kShortestSpanNs, kLongestSpanNs);
  holdAt(at + static_cast<std::int64_t>(after * static_cast<double>(spanNs_)));
}

void ChartView::pan(int columns) {
  const std::int64_t end = endNs_.value_or(levels_.newest() + 1);
  const std::int64_t columnNs = spanNs_ / std::max(columns_.columns(), 1);
  holdAt(end - columns * columnNs);
}

void ChartView::setCursorAt(std::optional<int> x) {
  if (x && !plotArea().contains(QPoint(*x, plotArea().center().y()))) x.reset();
  if (x == cursor_) return;
  cursor_ = x;
  update();
}

ChartReadout ChartView::readout(int x) const {
  ChartReadout read;
  const int device = columnOf(x);
  const std::int64_t index = columns_.newest() - (columns_.columns() - 1) + device;
  const std::int64_t from = endNs_ ? anchorNs_ : levels_.newest();
  read.seconds = static_cast<double>(index * columns_.columnNs() - from) / kSecond;
  if (device < 0 || device >= columns_.columns()) return read;
  const MinMaxColumns::Column *column = columns_.column(device);
  if (column == nullptr) return read;
  read.scans = column->scans;
  read.failures = column->failures;
  if (column->scans == 0) return read;
  for (int c = 0; c < kChannels; ++c) {
    if (!shown_[c]) continue;
    read.volts[c] =
        std::pair(adToVolts(scaling_, column->min[c]), adToVolts(scaling_, column->max[c]));
  }
  return read;
}

void ChartView::wheelEvent(QWheelEvent *event) {
  const int steps = event->angleDelta().y() / 120;
  if (steps != 0) zoom(std::pow(0.5, steps), static_cast<int>(event->position().x()));
  event->accept();
}

void ChartView::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) dragFrom_ = event->position().toPoint();
  QWidget::mousePressEvent(event);
}

void ChartView::mouseMoveEvent(QMouseEvent *event) {
  const QPoint at = event->position().toPoint();
  if (dragFrom_ && (event->buttons() & Qt::LeftButton)) {
    const int moved = columnOf(at.x()) - columnOf(dragFrom_->x());
    if (moved != 0) {
      pan(moved);
      dragFrom_ = at;
    }
  }
  setCursorAt(at.x());
  QWidget::mouseMoveEvent(event);
}

void ChartView::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) dragFrom_.reset();
  QWidget::mouseReleaseEvent(event);
}

void ChartView::leaveEvent(QEvent *event) {
  setCursorAt(std::nullopt);
  QWidget::leaveEvent(event);
}

QRect ChartView::refresh() {
  const QRect plot = plotArea();
  const QSize pixels = plotPixels(plot);
  if (reconfigure_ || columns_.columns() != pixels.width()) {
    columns_.configure(pixels.width(), spanNs_, endNs_);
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
  // The cursor's readout follows what is under it.
  if (cursor_) return plot;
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
  // Held still, only a change of size, span or channels draws again.
  const std::uint64_t taken = levels_.scans() + levels_.failures();
  if (!redraw_ && (held() || taken == drawnScans_)) return -1;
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
  drawnScans_ = taken;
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
  if (cursor_) drawCursor(painter, plot);
}

void ChartView::drawCursor(QPainter &painter, const QRect &plot) const {
  const int x = *cursor_;
  painter.setPen(QPen(kAxis, 0, Qt::DashLine));
  painter.drawLine(x, plot.top(), x, plot.bottom());
  const ChartReadout read = readout(x);
  QStringList lines;
  lines << tickText(read.seconds, 1e-4, "s");
  if (read.failures > 0) lines << tr("%n failed scan(s)", nullptr, static_cast<int>(read.failures));
  if (read.scans == 0) lines << tr("no scan");
  std::vector<int> channels;
  for (int c = 0; c < kChannels; ++c) {
    if (!read.volts[c]) continue;
    const auto [low, high] = *read.volts[c];
    QString text = QStringLiteral("%1: %2").arg(c, 2).arg(low, 0, 'f', 4);
    if (high != low) text += QStringLiteral(" \u2026 %1").arg(high, 0, 'f', 4);
    lines << text + QStringLiteral(" V");
    channels.push_back(c);
  }
  const QFontMetrics metrics = painter.fontMetrics();
  int width = 0;
  for (const QString &line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  const int swatch = metrics.height() / 2;
  width += swatch + 12;
  const int height = static_cast<int>(lines.size()) * metrics.height() + 6;
  // Beside the cursor, on the side with room, inside the plot.
  int left = x + 8;
  if (left + width > plot.right()) left = x - 8 - width;
  QRect box(left, plot.top() + 4, width, height);
  box.moveLeft(std::clamp(box.left(), plot.left(), std::max(plot.left(), plot.right() - width)));
  painter.setPen(kAxis);
  painter.setBrush(QColor(255, 255, 255, 230));
  painter.drawRect(box);
  int y = box.top() + 3;
  for (int i = 0; i < lines.size(); ++i, y += metrics.height()) {
    const int first = static_cast<int>(lines.size() - channels.size());
    if (i >= first) {
      painter.fillRect(box.left() + 4, y + (metrics.height() - swatch) / 2, swatch, swatch,
                       channelColour(channels[static_cast<std::size_t>(i - first)]));
    }
    painter.setPen(kAxis);
    painter.drawText(box.left() + swatch + 8, y + metrics.ascent(), lines[i]);
  }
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
    const int frame = plot.left() - kFrameGap;
    painter.drawLine(frame - 4, tick.at, frame - 1, tick.at);
    painter.drawText(QRect(0, tick.at - metrics.height() / 2, frame - 6, metrics.height()),
                     Qt::AlignRight | Qt::AlignVCenter, tickText(tick.value, tick.step, "V"));
  }
  for (const Tick &tick : axes().timeTicks(plot)) {
    const int frame = plot.bottom() + kFrameGap;
    painter.drawLine(tick.at, frame + 1, tick.at, frame + 4);
    const QString text = tickText(tick.value, tick.step, "s");
    const int width = metrics.horizontalAdvance(text);
    const int left = std::clamp(tick.at - width / 2, 0, this->width() - width);
    painter.drawText(left, frame + 6 + metrics.ascent(), text);
  }
  // A frame a point wide, whole device pixels on any screen, and inside it
  // the gap, the plot's ground.
  const QRect framed = plot.adjusted(-kFrameGap, -kFrameGap, kFrameGap, kFrameGap);
  painter.fillRect(framed.adjusted(-1, -1, 1, 1), kAxis);
  painter.fillRect(framed, kGround);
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
  shadeColumns(from, width);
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
      // A failed scan: neither reached over to nor bridged, on either side.
      if (column->broken || column->failures > 0) previousX = -1;
      if (column->scans == 0) continue;  // failed scans alone: nothing read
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
      previousX = column->failures > 0 ? -1 : x;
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

void ChartView::shadeColumns(int from, int width) {
  const int offset = plot_.width() - width;
  const int bridged = bridgedColumns();
  const int markHeight = std::max(3, static_cast<int>(std::lround(3 * devicePixelRatioF())));
  const auto fill = [&](int x, QRgb ground, bool mark) {
    for (int y = 0; y < plot_.height(); ++y) {
      reinterpret_cast<QRgb *>(plot_.scanLine(y))[offset + x] =
          mark && y < markHeight ? kFailedMark : ground;
    }
  };
  // A run of columns without scans longer than a line bridges is a pause,
  // shaded between the scans either side of it; one with a failed scan is
  // marked, however many good scans it holds.
  int last = -1;  // the last column with scans or failures
  for (int x = 0; x < width; ++x) {
    const MinMaxColumns::Column *column = columns_.column(x);
    if (column == nullptr) continue;
    if (last >= 0 && x - last > bridged) {
      for (int gap = std::max(last + 1, from); gap < x; ++gap) fill(gap, kPausedGround, false);
    }
    if (x >= from && column->failures > 0) fill(x, kFailedGround, true);
    last = x;
  }
}

}  // namespace halden
