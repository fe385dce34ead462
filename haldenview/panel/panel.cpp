// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <algorithm>

namespace halden {

namespace {

constexpr int kWidth = 382;  // dialog units
constexpr int kHeight = 231;

QGroupBox *makeGroup(QWidget *parent, const QString &title, QRect pixels) {
  auto *group = new QGroupBox(title, parent);
  group->setGeometry(pixels);
  return group;
}

// Rows or lamps: each shows what is staged for it, or no value where the
// board read nothing since the last frame.
template <typename Widgets>
void presentAll(const Widgets &widgets, bool noValue) {
  for (auto *widget : widgets) {
    if (noValue) {
      widget->showNoValue();
    } else {
      widget->present();
    }
  }
}

}  // namespace

Panel::Panel(const QFont &dialogFont, const QFont &captionFont, const ScalingSettings &scaling)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      scaling_(scaling),
      units_(DialogUnits::forFont(dialogFont)),
      lampOff_(QStringLiteral(":/lamps/lamp_off.xpm")),
      lampOn_(QStringLiteral(":/lamps/lamp_on.xpm")) {
  setWindowTitle(QString::fromLatin1(kPanelTitle));
  setFont(dialogFont);
  setAutoFillBackground(true);
  const DialogUnits &u = units_;
  setFixedSize(u.rect(0, 0, kWidth, kHeight).size());

  // Group boxes first: later siblings are drawn over them.
  makeGroup(this, QStringLiteral("A/D Channels"), u.rect(5, 5, 250, 185));
  makeGroup(this, QStringLiteral("D/A Channels"), u.rect(265, 40, 110, 130));
  makeGroup(this, QStringLiteral("Digital Input  bit 7 \u2026 0"), u.rect(265, 175, 110, 22));
  makeGroup(this, QStringLiteral("Digital Output  bit 7 \u2026 0"), u.rect(265, 200, 110, 25));

  makeLabel(this, QStringLiteral("A/D Code"), Qt::AlignHCenter, u.rect(180, 12, 40, 8));
  makeLabel(this, QStringLiteral("Voltage"), Qt::AlignHCenter, u.rect(220, 12, 30, 10));
  for (int r = 0; r < kChannels; ++r) rows_[r] = new AdRow(this, u, scaling_, r, kRowLabel[r]);

  QLabel *caption = makeLabel(this, QStringLiteral("Halden Demo"), Qt::AlignHCenter,
                              u.rect(265, 10, 110, 15), kCaptionId);
  caption->setFont(captionFont);
  makeLabel(this, QStringLiteral("\u00a9 Corvane Corporation  v1.0"), Qt::AlignLeft,
            u.rect(265, 25, 115, 10));

  for (int k = 0; k < kDaChannels; ++k) {
    da_[k] = new DaColumn(this, u, scaling_, k);
    connect(da_[k], &DaColumn::moved, this,
            [this, k](std::int32_t code) { reportDaCodes(k, code); });
  }
  makeLabel(this, QStringLiteral("V"), Qt::AlignLeft, u.rect(360, 155, 5, 10));

  for (int j = 0; j < kDigitalBits; ++j) {
    lamps_[j] = new Lamp(this, u, j, lampOff_, lampOn_);
    auto *box = new QCheckBox(this);
    box->setAutoFillBackground(true);  // a click repaints the box alone
    box->setProperty(kControlIdProperty, kOutputBoxId + j);
    box->setGeometry(u.rect(274 + 12 * j, 211, 10, 10));
    connect(box, &QCheckBox::clicked, this, &Panel::reportOutputByte);
    boxes_[j] = box;
  }
  QLabel *hint = makeLabel(this, QStringLiteral("Checked: On Unchecked: Off"), Qt::AlignRight,
                           u.rect(195, 205, 65, 15));
  hint->setWordWrap(true);  // two lines in its narrow box, as the layout intends

  // The one free corner of the layout, below the A/D table and left of the
  // hint: the panel keeps its size and every control its place. Its first
  // line is the recording's, the rest the status line's.
  recording_ = new RecordingIndicator(this);
  recording_->setGeometry(u.rect(10, 194, 180, 11));
  recording_->setVisible(false);  // until the first recording
  status_ = new StatusLine(this);
  status_->setGeometry(u.rect(10, 206, 180, 20));
  // The strip between the A/D table and the hint: failed scans since start.
  failed_ = new QLabel(QStringLiteral("0 failed"), this);
  failed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  failed_->setGeometry(u.rect(195, 192, 65, 11));
  failed_->setToolTip(QStringLiteral("No scan has failed since start"));
  failedShown_.setSingleShot(true);
  failedShown_.setInterval(250);
  connect(&failedShown_, &QTimer::timeout, this, &Panel::showFailedScans);

  // Bit b sits at position 7 - b. The lamps carry their numbers on their
  // faces; a box has no face for one, so its number sits under it, on the
  // group's bottom edge as a group's title sits on its top one (no other
  // room is left), in a small font that fits the strip under the box.
  QFont small = font();
  small.setPixelSize(std::max(7, u.rect(0, 0, 1, 5).height()));
  const QFontMetrics smallMetrics(small);
  const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, boxes_[0]);
  for (int j = 0; j < kDigitalBits; ++j) {
    const QString bit = QString::number(kDigitalBits - 1 - j);
    lamps_[j]->setToolTip(QStringLiteral("Input bit ") + bit);
    boxes_[j]->setToolTip(QStringLiteral("Output bit ") + bit);
    boxes_[j]->setAccessibleName(QStringLiteral("Output bit ") + bit);
    auto *number = new QLabel(bit, this);
    number->setFont(small);
    number->setAlignment(Qt::AlignCenter);
    number->setAutoFillBackground(true);  // the edge's line gives way to it
    const QRect box = boxes_[j]->geometry();
    const int width = smallMetrics.horizontalAdvance(bit) + 2;
    number->setGeometry(box.left() + (std::min(indicator, box.width()) - width) / 2,
                        box.bottom() + 1, width, smallMetrics.height());
    outputNumbers_[j] = number;
  }
}

void Panel::countFailedScan(const QString &reason) {
  ++failures_;
  lastFailure_ = reason;
  // Shown at most four times a second: a board whose every scan fails would
  // have the label painted anew every frame, more work than the panel does
  // for the failures themselves.
  if (failedShown_.isActive()) return;
  showFailedScans();
  failedShown_.start();
}

void Panel::showFailedScans() {
  if (shownFailures_ == failures_) return;
  if (shownFailures_ == 0) {
    QPalette red = failed_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd0, 0x00, 0x00));
    failed_->setPalette(red);
    QFont bold = failed_->font();
    bold.setBold(true);
    failed_->setFont(bold);
  }
  shownFailures_ = failures_;
  const QString count = countText(failures_);
  failed_->setText(count + QStringLiteral(" failed"));
  failed_->setToolTip(
      QStringLiteral("%1 failed scans since start; the last: %2").arg(count, lastFailure_));
}

void Panel::showLibraryMessage(const QString &message) {
  const QString whole = QStringLiteral("zebud: ") + message;
  // Root who chose no backend is told the boards are simulated, with the
  // file and how to reach the real ones: more than the status line holds.
  // Its first words say it; the tooltip and standard error have it whole.
  if (message.startsWith(QStringLiteral("the boards are simulated, in "))) {
    status_->setText(QStringLiteral("zebud: the boards are simulated, not the real ones"), whole);
    return;
  }
  status_->setText(whole);
}

void Panel::setBoard(const BoardShape &shape, const ScalingSettings &scaling) {
  scaling_ = scaling;
  for (int c = 0; c < kChannels; ++c) rows_[kRowOfChannel[c]]->setAbsent(c >= shape.adChannels);
  for (int k = 0; k < kDaChannels; ++k) da_[k]->setAbsent(k >= shape.daChannels);
  for (Lamp *lamp : lamps_) lamp->setAbsent(!shape.inputPort);
  for (QCheckBox *box : boxes_) box->setEnabled(shape.outputPort);
  for (QLabel *number : outputNumbers_) number->setEnabled(shape.outputPort);
}

void Panel::resetDisplay(const DaCodes &codes) {
  for (AdRow *row : rows_) row->reset();
  for (int k = 0; k < kDaChannels; ++k) da_[k]->reset(codes[k]);
  for (Lamp *lamp : lamps_) lamp->reset();
}

void Panel::present() {
  presentAll(rows_, scanFailed_ && !scanRead_);
  presentAll(lamps_, inputFailed_ && !inputRead_);
  scanRead_ = scanFailed_ = inputRead_ = inputFailed_ = false;
}

void Panel::reportDaCodes(int channel, std::int32_t code) {
  // Any one slider sends all four codes, each label showing its own.
  DaCodes codes{};
  for (int k = 0; k < kDaChannels; ++k) {
    codes[k] = k == channel ? code : da_[k]->code();
    da_[k]->showCode(codes[k]);
  }
  emit daCodesChanged(codes);
}

void Panel::reportOutputByte() {
  emit outputByteChanged(outputByte());
}

std::uint8_t Panel::outputByte() const {
  unsigned byte = 0;
  for (int b = 0; b < kDigitalBits; ++b) {
    byte |= (boxes_[positionOfBit(b)]->isChecked() ? 1u : 0u) << b;
  }
  return static_cast<std::uint8_t>(byte);
}

DaCodes Panel::daCodes() const {
  DaCodes codes{};
  for (int k = 0; k < kDaChannels; ++k) codes[k] = da_[k]->code();
  return codes;
}

QWidget *Panel::control(int id) const {
  for (QWidget *child : findChildren<QWidget *>()) {
    if (child->property(kControlIdProperty).toInt() == id) return child;
  }
  return nullptr;
}

void Panel::closeEvent(QCloseEvent *event) {
  emit closeRequested();
  event->setAccepted(closable_);
}

}  // namespace halden
