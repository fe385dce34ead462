// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_keeper.h"

#include <QGuiApplication>
#include <QScreen>

#include "chart_place.h"

namespace halden {

ChartKeeper::ChartKeeper(QWidget &panel, const ScalingSettings &scaling, FrameGate &gate)
    : panel_(panel), scaling_(scaling), gate_(gate) {}

ChartKeeper::~ChartKeeper() {
  close();
}

void ChartKeeper::present() {
  if (chart_ && !chart_->isVisible()) close();  // closed: its memory stays with the panel
  if (chart_) chart_->present();
}

void ChartKeeper::open() {
  if (!chart_) {
    chart_ = std::make_unique<ChartWindow>(levels_, scaling_, adChannels_);
    chart_->addActions(actions_);
    placeWindow();
    gate_.hold(*chart_);
  }
  chart_->show();
  chart_->raise();
  chart_->activateWindow();
}

void ChartKeeper::placeWindow() {
  const QScreen *screen = panel_.screen();
  if (screen == nullptr) return;
  // The chart's frame is not there before it is shown: the panel's stands in.
  const QRect panel = panel_.frameGeometry();
  const QRect inner = panel_.geometry();
  const QMargins frame(inner.left() - panel.left(), inner.top() - panel.top(),
                       panel.right() - inner.right(), panel.bottom() - inner.bottom());
  QRect place;
  if (const std::optional<ChartPlace> kept = loadChartPlace()) {
    chart_->setSpan(kept->span);
    // On the screen it was left on, if that is still there.
    const QRect wanted(kept->position, kept->size.grownBy(frame));
    if (const QScreen *on = QGuiApplication::screenAt(wanted.center())) screen = on;
    place = insideScreen(wanted, screen->availableGeometry());
  } else {
    // The panel keeps its corner of the screen.
    place = besidePanel(panel, chart_->size().grownBy(frame), screen->availableGeometry());
  }
  chart_->resize(place.size().shrunkBy(frame));
  chart_->move(place.topLeft());
  chart_->keepFrameInside(screen->availableGeometry());
}

void ChartKeeper::close() {
  if (!chart_) return;
  saveChartPlace({chart_->pos(), chart_->size(), chart_->span()});
  chart_.reset();
}

}  // namespace halden
