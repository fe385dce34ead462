// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>

namespace halden {

namespace {

constexpr int kWidth = 382;  // dialog units
constexpr int kHeight = 231;

// The parent takes ownership of the group box, so callers may drop the returned pointer.
QGroupBox *MakeGroup(QWidget *parent, const QString &title, QRect pixels) {
  auto *group = new QGroupBox(title, parent);
  group->setGeometry(pixels);
  return group;
}

}  // namespace

// Without a maximize button among these flags and with setFixedSize below, the window keeps the
// size the dialog units give it.
Panel::Panel(const QFont &dialogFont, const QFont &captionFont)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      units_(DialogUnits::ForFont(dialogFont)),
      lampOff_(QStringLiteral(":/lamps/lamp_off.xpm")),
      lampOn_(QStringLiteral(":/lamps/lamp_on.xpm")) {
  setWindowTitle(QString::fromLatin1(kPanelTitle));
  setFont(dialogFont);
  setAutoFillBackground(true);
  const DialogUnits &u = units_;
  // Dialog units become pixels here: with a base of 6 by 13 pixels the window is (382*6+2)/4 = 573
  // wide and (231*13+4)/8 = 375 high.
  setFixedSize(u.rect(0, 0, kWidth, kHeight).size());

  // Group boxes first: later siblings are drawn over them.
  MakeGroup(this, QStringLiteral("A/D Channels"), u.rect(5, 5, 250, 185));
  MakeGroup(this, QStringLiteral("D/A Channels"), u.rect(265, 40, 110, 130));
  MakeGroup(this, QStringLiteral("Digital Input"), u.rect(265, 175, 110, 22));
  MakeGroup(this, QStringLiteral("Digital Output"), u.rect(265, 200, 110, 25));

  MakeLabel(this, QStringLiteral("A/D Code"), Qt::AlignHCenter, u.rect(180, 12, 40, 8));
  MakeLabel(this, QStringLiteral("Voltage"), Qt::AlignHCenter, u.rect(220, 12, 30, 10));
  // rows_ is indexed by screen row, not by channel.
  for (int r = 0; r < kChannels; ++r) rows_[r] = new AdRow(this, u, r);

  // The caption carries layout id 1059 so control() can find it, and it gets the caption font
  // after it is made.
  QLabel *caption = MakeLabel(this, QStringLiteral("Halden Demo"), Qt::AlignHCenter,
                              u.rect(265, 10, 110, 15), 1059);
  caption->setFont(captionFont);
  MakeLabel(this, QStringLiteral("\u00a9 Corvane Corporation  v1.0"), Qt::AlignLeft,
            u.rect(265, 25, 115, 10));

  // moved is forwarded as slidersMoved without values, so a receiver reads sliderPositions() to
  // learn the new state.
  for (int k = 0; k < kDaChannels; ++k) {
    da_[k] = new DaColumn(this, u, k);
    connect(da_[k], &DaColumn::moved, this, &Panel::slidersMoved);
  }
  MakeLabel(this, QStringLiteral("V"), Qt::AlignLeft, u.rect(360, 155, 5, 10));

  // Lamp j and box j share position j; box ids run 1070 to 1077, and the boxes sit 12 units apart
  // from x 274, so position 7 is at 358.
  for (int j = 0; j < kDigitalBits; ++j) {
    lamps_[j] = new Lamp(this, u, j, lampOff_, lampOn_);
    auto *box = new QCheckBox(this);
    box->setAutoFillBackground(true);  // a click repaints the box alone
    box->setProperty(kControlIdProperty, 1070 + j);
    box->setGeometry(u.rect(274 + 12 * j, 211, 10, 10));
    connect(box, &QCheckBox::clicked, this, &Panel::outputsClicked);
    boxes_[j] = box;
  }
  QLabel *hint = MakeLabel(this, QStringLiteral("Checked: On Unchecked: Off"), Qt::AlignRight,
                           u.rect(195, 205, 65, 15));
  hint->setWordWrap(true);  // two lines in its narrow box, as the layout intends
}

void Panel::resetDisplay(const ScalingSettings &scaling,
                         const std::array<std::int32_t, kDaChannels> &codes) {
  for (AdRow *row : rows_) row->reset();
  for (int k = 0; k < kDaChannels; ++k) da_[k]->reset(scaling, codes[k]);
  for (Lamp *lamp : lamps_) lamp->reset();
}

// Only the rows and lamps take staged values here; the D/A columns change through showDaCodes.
void Panel::present(const ScalingSettings &scaling) {
  for (AdRow *row : rows_) row->present(scaling);
  for (Lamp *lamp : lamps_) lamp->present();
}

std::array<int, kDaChannels> Panel::sliderPositions() const {
  std::array<int, kDaChannels> positions{};
  for (int k = 0; k < kDaChannels; ++k) positions[k] = da_[k]->slider()->value();
  return positions;
}

std::array<bool, kDigitalBits> Panel::checkedBoxes() const {
  std::array<bool, kDigitalBits> checked{};
  for (int j = 0; j < kDigitalBits; ++j) checked[j] = boxes_[j]->isChecked();
  return checked;
}

void Panel::showDaCodes(const ScalingSettings &scaling,
                        const std::array<std::int32_t, kDaChannels> &codes) {
  for (int k = 0; k < kDaChannels; ++k) da_[k]->showCode(scaling, codes[k]);
}

// This searches every descendant and returns the first child whose property matches, so a
// duplicate id yields whichever comes first.
QWidget *Panel::control(int id) const {
  for (QWidget *child : findChildren<QWidget *>()) {
    if (child->property(kControlIdProperty).toInt() == id) return child;
  }
  return nullptr;
}

// The close is always accepted, and closed is emitted after the accept.
void Panel::closeEvent(QCloseEvent *event) {
  event->accept();
  emit closed();
}

}  // namespace halden
