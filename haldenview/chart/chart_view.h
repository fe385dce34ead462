// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's plot: the traces of the sixteen channels drawn from their
// min-to-max columns into an image kept between frames, with the axes around.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "chart_axes.h"
#include "min_max_columns.h"
#include "scaling.h"

namespace halden {

// The spans offered, in seconds; the chart opens on the middle one.
inline constexpr std::array<int, 3> kChartSpans = {1, 10, 60};

// Sixteen colours told apart at a glance, each also from the plot's white
// ground, its grid and the marks of failed scans and pauses.
QColor channelColour(int channel);
// The ground of a pixel column that holds a scan the board failed, the mark
// along its top edge, and the ground of a pause (no scans for longer than a
// line bridges).
inline constexpr QRgb kFailedGround = 0xffffc8c8;
inline constexpr QRgb kFailedMark = 0xffe00000;
inline constexpr QRgb kPausedGround = 0xffd8d8d8;

// What the cursor reads in one pixel column: its time, and each shown
// channel's least and greatest value in volts among the scans in it
// (the same where it holds one scan); none where it holds no scan.
struct ChartReadout {
  double seconds = 0;  // the column's start, from the time the chart counts from
  std::uint32_t scans = 0;
  std::uint32_t failures = 0;
  std::array<std::optional<std::pair<double, double>>, kChannels> volts{};
};

// The plot: axes with their units, the grid and the traces. The traces are
// kept drawn in an image, one device pixel column a column (sharp on a
// high-density screen); a frame scrolls it by the columns time has moved on
// and draws only the columns that gained scans. A frame thus costs the
// folding of the stretches that gained scans, a move of the image when time
// has moved on a column, and the drawing of the few columns that changed; a
// change of span or size folds a few stretches a column and draws every
// column again, a cost set by the width alone.
class ChartView : public QWidget {
 public:
  ChartView(const MinMaxLevels &levels, const ScalingSettings &scaling, QWidget *parent);

  void setSpan(int seconds);
  int span() const { return span_; }
  // Held still, the chart shows what it showed while the scans go on into
  // the memory; zoomed or moved in time it is held still too. Live again,
  // it follows the newest scan over the chosen span.
  void setHeld(bool held);
  bool held() const { return endNs_.has_value(); }
  void goLive();
  // The span shown now, and its end (the newest scan's time when live).
  std::int64_t shownSpanNs() const { return spanNs_; }
  // Zooms by `factor` (< 1: in) about the pixel column at widget x, within
  // what the memory holds; moves the span `columns` pixel columns back in time.
  void zoom(double factor, int x);
  void pan(int columns);
  // The cursor: at widget x, or none.
  void setCursorAt(std::optional<int> x);
  std::optional<int> cursorAt() const { return cursor_; }
  ChartReadout readout(int x) const;
  const MinMaxColumns &columns() const { return columns_; }
  // The device pixel column of widget x in the plot's image.
  int columnOf(int x) const;
  void setChannelShown(int channel, bool shown);
  bool channelShown(int channel) const { return shown_[channel]; }
  // Where the traces are drawn; the axes and their labels lie outside it.
  QRect plotArea() const;
  // Folds the scans taken since the last frame into the pixel columns and
  // draws the columns that changed; returns the part of the widget they
  // cover (empty when nothing changed).
  QRect refresh();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;

 private:
  // The plot's size in device pixels: its image, one column a pixel.
  QSize plotPixels(const QRect &plot) const;
  ChartAxes axes() const;
  // The span held still at `endNs`, and everything drawn again.
  void holdAt(std::int64_t endNs);
  void drawCursor(QPainter &painter, const QRect &plot) const;
  void drawBackdrop(const QRect &plot);
  void drawAxes(QPainter &painter, const QRect &plot) const;
  void drawGround(const QRect &plot, const QSize &pixels);
  // Gives a column's ground pixels (the ground or the grid) what the ground
  // has there, and leaves the traces' pixels as they are.
  void regroundColumn(int x);
  // The first pixel column of the image drawn again, -1 when none was.
  int updateTraces(const QSize &plot);
  // Columns narrower than the time between scans leave some empty; a gap of
  // up to this many columns is bridged by a line, a longer one (the loop was
  // held up) is left open.
  int bridgedColumns() const;
  // The columns from pixel column `from` on, into the image.
  void drawTraces(int from);
  // Their ground: a failed scan's, a pause's or the plain one.
  void shadeColumns(int from, int width);

  const MinMaxLevels &levels_;
  const ScalingSettings &scaling_;
  MinMaxColumns columns_;
  int span_ = kChartSpans[1];
  std::int64_t spanNs_ = span_ * std::int64_t{1'000'000'000};
  std::optional<std::int64_t> endNs_;  // held still: the span's end
  std::int64_t anchorNs_ = 0;          // held still: the time the axis counts from
  std::optional<int> cursor_;
  std::optional<QPoint> dragFrom_;
  std::bitset<kChannels> shown_;
  bool reconfigure_ = true;  // the span or the width changed
  QPixmap backdrop_;         // the axes and their labels around the plot
  bool backdropStale_ = true;
  QImage ground_;                  // the plot's white with its grid, a column a device pixel
  std::vector<int> gridColumns_;   // the time grid's columns in it
  QImage plot_;                    // the ground with the traces drawn over it
  std::int64_t drawnNewest_ = -1;  // the newest column when plot_ was drawn
  std::uint64_t drawnScans_ = 0;   // the scans taken then
  bool redraw_ = true;             // every column must be drawn again
};

}  // namespace halden
