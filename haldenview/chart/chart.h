// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window: the sixteen channels in volts against time, newest at
// the right, over a span of 1, 10 or 60 seconds, each channel shown or hidden
// from its entry in the colour legend. It keeps the extremes of the last
// minute's scans (min_max_levels.h) and draws each pixel column as the range
// the scans in it covered (chart_view.h). This is the window: its span
// buttons and colour legend.
#pragma once

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSize>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "chart_view.h"
#include "min_max_levels.h"
#include "scaling.h"

namespace halden {

inline constexpr char kChartTitle[] = "Halden Monitor chart";
inline constexpr QSize kChartSize(760, 460);  // when it first opens

class ChartWindow : public QWidget {
  Q_OBJECT
 public:
  // `channels`: the A/D channels the board has (0..channels-1). The legend
  // entries of the others are unchecked and disabled: their traces would be
  // zeros the board never read.
  explicit ChartWindow(const ScalingSettings &scaling, int channels = kChannels);
  // Drawing from `levels`, which the panel keeps from its start: the chart
  // opens on the scans already made.
  ChartWindow(MinMaxLevels &levels, const ScalingSettings &scaling, int channels = kChannels);

  // In the loop, once per pass.
  void take(std::int64_t ns, const Samples &samples) { levels_.push(ns, samples); }
  // A scan the board failed: the trace is broken there.
  void takeFailed() { levels_.pushFailed(); }
  // ...and at `ns`, where its column is marked.
  void takeFailed(std::int64_t ns) { levels_.pushFailed(ns); }
  // Once per display frame: the new scans are folded in and painted.
  void present();

  // Its frame, once the window system has put one around it, is brought
  // into `screen` (an available area) if it lies partly outside: the place
  // was worked out with the panel's frame standing in for one not yet there.
  void keepFrameInside(const QRect &screen) { fitInto_ = screen; }

  // The span shown, in seconds: one of kChartSpans.
  int span() const { return view_->span(); }
  void setSpan(int seconds);

  // Space holds the drawing still or lets it go on; End goes back to the
  // newest scans at the chosen span.
  QAction &holdAction() { return hold_; }
  QAction &liveAction() { return live_; }
  QLabel &stateLabel() const { return *state_; }

  ChartView &view() const { return *view_; }
  QRadioButton &spanButton(int index) const { return *spans_[index]; }
  QCheckBox &legendEntry(int channel) const { return *legend_[channel]; }
  const MinMaxLevels &levels() const { return levels_; }

 private:
  void build(const ScalingSettings &scaling, int channels);

  std::unique_ptr<MinMaxLevels> own_;  // without the panel's
  MinMaxLevels &levels_;
  ChartView *view_;
  QLabel *state_;
  QAction hold_;
  QAction live_;
  QButtonGroup spanGroup_;
  std::optional<QRect> fitInto_;
  std::array<QRadioButton *, kChartSpans.size()> spans_{};
  std::array<QCheckBox *, kChannels> legend_{};
};

}  // namespace halden
