// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's two scales, volts up and seconds ago along, and their ticks:
// steps of 1, 2 or 5 times a power of ten, labelled with the shortest text.
#pragma once

#include <QRect>
#include <QString>
#include <vector>

#include "scaling.h"

namespace halden {

struct Tick {
  double value;
  double step;
  int at;  // y on the volt axis, x on the time axis
};

class ChartAxes {
 public:
  // The A/D range read from the scaling, over a span of `spanSeconds` that
  // ends `endAgo` seconds before the time the chart counts from (the newest
  // scan, or the moment it was held still).
  ChartAxes(const ScalingSettings &scaling, double spanSeconds, double endAgo = 0);

  // Where volts and seconds ago lie in `plot` (the newest scan at its right).
  double yOf(double volts, const QRect &plot) const;
  int xOf(double secondsAgo, const QRect &plot) const;
  // Ticks at whole steps of the volt range, and back from 0 s over the span
  // (their values negative).
  std::vector<Tick> voltTicks(const QRect &plot) const;
  std::vector<Tick> timeTicks(const QRect &plot) const;

 private:
  double low_;
  double high_;
  double span_;
  double endAgo_;
};

// "-7.5 V", "0 s": the shortest text of a tick value, a decimal point
// whatever the locale.
QString tickText(double value, double step, const char *unit);

}  // namespace halden
