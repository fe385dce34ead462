// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window: the sixteen channels in volts against time, newest at
// the right, over a span of 1, 10 or 60 seconds, each channel shown or hidden
// from its entry in the colour legend. It keeps every scan of the last
// minute and draws each pixel column as the range the scans in it covered
// (chart_view.h). This is the window: its span buttons and colour legend.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QRadioButton>
#include <QWidget>
#include <array>

#include "chart_view.h"
#include "scaling.h"
#include "scan_ring.h"

namespace halden {

inline constexpr char kChartTitle[] = "Halden Monitor chart";
// Scans held at most: a minute at 70,000 scans a second (2.8 MB per 70,000).
inline constexpr std::size_t kChartMaxScans = 60 * 70'000;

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
