// SPDX-License-Identifier: GPL-2.0-or-later
// The chart window's keeper: the chart's memory of the scans, kept whether
// the window is open or not, so that it opens on the scans already made;
// the window itself, made when it is asked for and gone once it is closed,
// its repaints waiting for the display frames as the panel's do; and its
// place and span, kept for the next run.
#pragma once

#include <QAction>
#include <QList>
#include <QWidget>
#include <memory>

#include "chart.h"
#include "loop_guards.h"
#include "min_max_levels.h"
#include "scaling.h"
#include "scan.h"

namespace halden {

class ChartKeeper {
 public:
  ChartKeeper(QWidget &panel, const ScalingSettings &scaling, FrameGate &gate);
  // The chart's place and span are kept, and it goes.
  ~ChartKeeper();
  ChartKeeper(const ChartKeeper &) = delete;
  ChartKeeper &operator=(const ChartKeeper &) = delete;

  // In the loop, once per pass, with the pass's scan. A scan the board
  // failed is not drawn: the chart breaks its traces there and marks it.
  void take(const Scan &scan) {
    if (scan.failed()) {
      levels_.pushFailed(scan.ns);
    } else {
      levels_.push(scan.ns, scan.samples);
    }
  }
  const MinMaxLevels &levels() const { return levels_; }
  // The A/D channels the board has, the only ones the chart offers. Set
  // before it opens.
  void setChannels(int adChannels) { adChannels_ = adChannels; }
  // The actions the chart window answers too, their shortcuts included.
  void setWindowActions(const QList<QAction *> &actions) { actions_ = actions; }

  // Opens the chart where the last run left it, or else beside the panel,
  // inside the panel's screen; raises it when it is open.
  void open();
  // Once per display frame: the chart is drawn, or, closed by the user,
  // let go (its memory stays).
  void present();
  // The chart's place and span are kept for the next run, and it goes.
  void close();
  ChartWindow *chart() const { return chart_.get(); }

 private:
  void placeWindow();

  QWidget &panel_;
  const ScalingSettings &scaling_;
  FrameGate &gate_;
  int adChannels_ = kChannels;
  QList<QAction *> actions_;
  MinMaxLevels levels_;
  std::unique_ptr<ChartWindow> chart_;
};

}  // namespace halden
