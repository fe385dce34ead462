// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart.h"

#include "chart_place.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace halden {
ChartWindow::ChartWindow(const ScalingSettings &scaling, int channels)
    : own_(std::make_unique<MinMaxLevels>()), levels_(*own_) {
  build(scaling, channels);
}

ChartWindow::ChartWindow(MinMaxLevels &levels, const ScalingSettings &scaling, int channels)
    : levels_(levels) {
  build(scaling, channels);
}

void ChartWindow::build(const ScalingSettings &scaling, int channels) {
  setWindowTitle(QString::fromLatin1(kChartTitle));
  setAttribute(Qt::WA_QuitOnClose, false);  // closing the panel ends the program, not this
  view_ = new ChartView(levels_, scaling, this);

  auto *spans = new QHBoxLayout;
  spans->addWidget(new QLabel(tr("Span:"), this));
  for (std::size_t i = 0; i < kChartSpans.size(); ++i) {
    spans_[i] = new QRadioButton(QString::number(kChartSpans[i]) + QStringLiteral(" s"), this);
    spanGroup_.addButton(spans_[i], kChartSpans[i]);
    spans->addWidget(spans_[i]);
  }
  spans_[1]->setChecked(true);
  spans->addStretch();
  state_ = new QLabel(this);
  spans->addWidget(state_);
  // Shortcuts of the window, so that a focused button or box does not take
  // the space for itself.
  hold_.setText(tr("Hold"));
  hold_.setShortcut(QKeySequence(Qt::Key_Space));
  hold_.setShortcutContext(Qt::WindowShortcut);
  connect(&hold_, &QAction::triggered, this, [this] { view_->setHeld(!view_->held()); });
  live_.setText(tr("Live"));
  live_.setShortcut(QKeySequence(Qt::Key_End));
  live_.setShortcutContext(Qt::WindowShortcut);
  connect(&live_, &QAction::triggered, this, [this] { view_->goLive(); });
  addActions({&hold_, &live_});
  connect(&spanGroup_, &QButtonGroup::idClicked, this,
          [this](int seconds) { view_->setSpan(seconds); });

  auto *legend = new QGridLayout;
  for (int c = 0; c < kChannels; ++c) {
    QPixmap swatch(12, 12);
    swatch.fill(channelColour(c));
    legend_[c] = new QCheckBox(QString::number(c), this);
    legend_[c]->setIcon(QIcon(swatch));
    legend_[c]->setChecked(true);
    legend_[c]->setToolTip(tr("Channel %1").arg(c));
    legend->addWidget(legend_[c], c / 8, c % 8);
    connect(legend_[c], &QCheckBox::toggled, this,
            [this, c](bool shown) { view_->setChannelShown(c, shown); });
    if (c >= channels) {
      legend_[c]->setChecked(false);
      legend_[c]->setEnabled(false);
      legend_[c]->setToolTip(tr("Channel %1: the board has no such input").arg(c));
    }
  }

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(spans);
  layout->addWidget(view_, 1);
  layout->addLayout(legend);
  resize(kChartSize);
}

void ChartWindow::setSpan(int seconds) {
  for (QRadioButton *button : spans_) {
    if (spanGroup_.id(button) == seconds) {
      button->setChecked(true);
      view_->setSpan(seconds);
    }
  }
}

void ChartWindow::present() {
  if (fitInto_ && isVisible()) {
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    // Without a frame yet (none at all without a window manager) there is
    // nothing more to count.
    if (frame != inner) {
      const QRect inside = insideScreen(frame, *fitInto_);
      if (inside != frame) {
        resize(inside.size() - (frame.size() - inner.size()));
        move(inside.topLeft());
      }
      fitInto_.reset();
    }
  }
  state_->setText(view_->held() ? tr("Held: Space goes on, End goes live") : QString());
  // Only the columns drawn again are painted: at the longer spans most
  // frames add scans to the newest column alone. The axes stay as they are.
  if (const QRect changed = view_->refresh(); !changed.isEmpty()) view_->update(changed);
  // A repaint held back between frames is not asked for again by Qt.
  QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

}  // namespace halden
