// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_axes.h"

#include <algorithm>
#include <cmath>

namespace halden {
namespace {

// A step of 1, 2 or 5 times a power of ten giving at most `most` steps over `range`.
double niceStep(double range, int most) {
  // The max keeps a zero or negative count from dividing by zero.
  const double rough = range / std::max(most, 1);
  // Example: range 20 V over at most 11 steps gives rough 1.82 and power 1, so the loop returns 2;
  // over at most 5 steps, rough 4 gives 5.
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}

}  // namespace

QString tickText(double value, double step, const char *unit) {
  // Decimals enough to show the step: 0.5 gives 1, 0.01 gives 2; the 1e-9 stops an exact power of
  // ten, whose log may come out slightly off, from getting one decimal too many.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  // tick times step can land a hair below zero, which would print as "-0".
  if (std::fabs(value) < step / 2) value = 0;  // no "-0"
  return QString::number(value, 'f', decimals) + ' ' + unit;
}

ChartAxes::ChartAxes(const ScalingSettings &scaling, double spanSeconds, double endAgo)
    : low_(std::min(scaling.adMin, scaling.adMax)),
      high_(std::max(scaling.adMin, scaling.adMax)),
      span_(spanSeconds),
      endAgo_(endAgo) {}

int ChartAxes::xOf(double secondsAgo, const QRect &plot) const {
  // endAgo_ maps to the right edge and endAgo_ + span_ to the left. Example: width 601, span 10 s,
  // 5 s ago gives right - 300.
  return plot.right() -
         static_cast<int>(std::lround((secondsAgo - endAgo_) / span_ * (plot.width() - 1)));
}

double ChartAxes::yOf(double volts, const QRect &plot) const {
  double low = low_;
  double high = high_;
  if (high - low <= 0) {  // a zero range: every reading sits mid-height
    low -= 1;
    high += 1;
  }
  return plot.bottom() - (volts - low) / (high - low) * (plot.height() - 1);
}

std::vector<Tick> ChartAxes::voltTicks(const QRect &plot) const {
  std::vector<Tick> ticks;
  if (high_ <= low_) return ticks;
  const double step = niceStep(high_ - low_, std::max(plot.height() / 40, 2));
  const auto first = static_cast<long>(std::ceil(low_ / step));
  // The 1e-3 keeps the top tick when high_ / step comes out just under a whole number.
  const auto last = static_cast<long>(std::floor(high_ / step + 1e-3));
  for (long tick = first; tick <= last; ++tick) {
    const double v = static_cast<double>(tick) * step;
    ticks.push_back({v, step, static_cast<int>(std::lround(yOf(v, plot)))});
  }
  return ticks;
}

std::vector<Tick> ChartAxes::timeTicks(const QRect &plot) const {
  std::vector<Tick> ticks;
  const double step = niceStep(span_, std::max(plot.width() / 80, 2));
  const auto first = static_cast<long>(std::ceil(endAgo_ / step - 1e-3));
  const auto last = static_cast<long>(std::floor((endAgo_ + span_) / step + 1e-3));
  for (long tick = first; tick <= last; ++tick) {
    const double t = static_cast<double>(tick) * step;
    // Values are negated so a tick 5 s back reads "-5 s".
    ticks.push_back({-t, step, xOf(t, plot)});
  }
  return ticks;
}

}  // namespace halden
