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
#include <vector>

#include "chart_axes.h"
#include "min_max_columns.h"
#include "scaling.h"

namespace halden {

// The spans offered, in seconds; the chart opens on the middle one.
inline constexpr std::array<int, 3> kChartSpans = {1, 10, 60};

QColor channelColour(int channel);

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

 private:
  // The plot's size in device pixels: its image, one column a pixel.
  QSize plotPixels(const QRect &plot) const;
  ChartAxes axes() const { return {scaling_, span_}; }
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

  const MinMaxLevels &levels_;
  const ScalingSettings &scaling_;
  MinMaxColumns columns_;
  int span_ = kChartSpans[1];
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
