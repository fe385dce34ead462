// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window: the sixteen channels in volts against time, newest at
// the right, over a span of 1, 10 or 60 seconds, each channel shown or hidden
// from its entry in the colour legend. It keeps every scan of the last
// minute and draws each pixel column as the range the scans in it covered.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRadioButton>
#include <QWidget>
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "scaling.h"
#include "scan_history.h"

namespace halden {

inline constexpr char kChartTitle[] = "Halden Monitor chart";
// The spans offered, in seconds; the chart opens on the middle one.
inline constexpr std::array<int, 3> kChartSpans = {1, 10, 60};
// Scans held at most: a minute at 70,000 scans a second (2.8 MB per 70,000).
inline constexpr std::size_t kChartMaxScans = 60 * 70'000;

QColor channelColour(int channel);

// The plot: axes with their units, the grid and the traces. The traces are
// kept drawn in an image, one device pixel column a column (sharp on a
// high-density screen); a frame scrolls it by the columns time has moved on
// and draws only the columns that gained scans, so a frame costs the same
// whatever the span and the window size.
class ChartView : public QWidget {
 public:
  ChartView(const ScanRing &ring, const ScalingSettings &scaling, QWidget *parent);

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
  struct Tick {
    double value;
    double step;
    int at;  // y on the volt axis, x on the time axis
  };
  // The plot's size in device pixels: its image, one column a pixel.
  QSize plotPixels(const QRect &plot) const;
  double yOf(double volts, const QRect &plot) const;
  int xOf(double secondsAgo, const QRect &plot) const;
  std::vector<Tick> voltTicks(const QRect &plot) const;
  std::vector<Tick> timeTicks(const QRect &plot) const;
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
  // The columns from pixel column `from` on, in a plot at the origin.
  void drawTraces(QPainter &painter, const QRect &plot, int from) const;

  const ScanRing &ring_;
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
  std::uint64_t drawnEnd_ = 0;     // the ring's end then
  bool redraw_ = true;             // every column must be drawn again
};

class ChartWindow : public QWidget {
  Q_OBJECT
 public:
  explicit ChartWindow(const ScalingSettings &scaling);

  // In the loop, once per pass.
  void take(std::int64_t ns, const Samples &samples) { ring_.push(ns, samples); }
  // Once per display frame: the new scans are folded in and painted.
  void present();

  ChartView &view() const { return *view_; }
  QRadioButton &spanButton(int index) const { return *spans_[index]; }
  QCheckBox &legendEntry(int channel) const { return *legend_[channel]; }
  const ScanRing &ring() const { return ring_; }

 private:
  ScanRing ring_;
  ChartView *view_;
  QButtonGroup spanGroup_;
  std::array<QRadioButton *, kChartSpans.size()> spans_{};
  std::array<QCheckBox *, kChannels> legend_{};
};

}  // namespace halden
