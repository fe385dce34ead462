// SPDX-License-Identifier: GPL-2.0-or-later
#include "widgets.h"

#include <QPainter>
#include <QStyleOptionSlider>

namespace halden {

namespace {

// Places a child of a container at panel coordinates given in pixels.
void setPanelGeometry(QWidget *child, const QWidget *container, QRect pixels) {
  child->setGeometry(pixels.translated(-container->pos()));
}

}  // namespace

QLabel *makeLabel(QWidget *parent, const QString &text, Qt::Alignment horizontal, QRect pixels,
                  int id) {
  auto *label = new QLabel(text, parent);
  label->setAlignment(horizontal | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(pixels);
  if (id != 0) label->setProperty(kControlIdProperty, id);
  return label;
}

AdBar::AdBar(QWidget *parent) : QProgressBar(parent) {
  setRange(0, 65535);
  setValue(32768);
  setTextVisible(false);
}

void AdBar::paintEvent(QPaintEvent *) {
  // A flat bar in the palette's colours: the styled bar costs ten times as
  // much to paint, and sixteen of them move every frame.
  QPainter painter(this);
  const QRect box = rect().adjusted(0, 0, -1, -1);
  painter.setPen(palette().color(QPalette::Mid));
  painter.setBrush(palette().base());
  painter.drawRect(box);
  if (value() < minimum()) return;  // reset(): no value, an empty bar
  const qint64 span = qint64(maximum()) - minimum();
  const int inner = box.width() - 1;
  const int filled = span > 0 ? static_cast<int>((qint64(value()) - minimum()) * inner / span) : 0;
  painter.fillRect(QRect(1, 1, filled, box.height() - 1), palette().highlight());
}

void AdBar::setPosition(int position) {
  if (position == value()) return;
  setUpdatesEnabled(false);
  setValue(position);
  setUpdatesEnabled(true);  // schedules one ordinary update
}

AdRow::AdRow(QWidget *panel, const DialogUnits &units, const ScalingSettings &scaling, int row,
             int label)
    : QWidget(panel), scaling_(scaling) {
  const int top = 24 + 10 * row;
  // The row's box runs from its number at x 10 to its voltage's end at 250.
  const QRect numberBox = units.rect(10, top, 10, 10);
  const QRect barBox = units.rect(23, top, 160, 10);
  const QRect codeBox = units.rect(185, top, 30, 10);
  const QRect voltBox = units.rect(220, top, 30, 10);
  setGeometry(numberBox.united(barBox).united(codeBox).united(voltBox));
  // Opaque, so a changed row repaints only itself, not the group box under it.
  setAutoFillBackground(true);

  number_ = makeLabel(this, QString::number(label), Qt::AlignRight, {});
  setPanelGeometry(number_, this, numberBox);
  bar_ = new AdBar(this);
  bar_->setProperty(kControlIdProperty, kAdBarId + row);
  setPanelGeometry(bar_, this, barBox);
  code_ = makeLabel(this, QStringLiteral("0"), Qt::AlignHCenter, {}, kAdCodeId + row);
  setPanelGeometry(code_, this, codeBox);
  volt_ = makeLabel(this, QStringLiteral("0.000"), Qt::AlignHCenter, {}, kAdVoltsId + row);
  setPanelGeometry(volt_, this, voltBox);
}

void AdRow::present() {
  if (!staged_ || staged_ == shown_) return;
  blank_ = false;
  const std::int16_t sample = *staged_;
  bar_->setPosition(adBarPosition(sample));
  code_->setText(QString::fromStdString(adCodeText(sample)));
  volt_->setText(QString::fromStdString(adVoltText(scaling_, sample)));
  shown_ = sample;
}

void AdRow::reset() {
  bar_->setRange(0, 65535);
  if (absent_) {
    showNoValue();
    return;
  }
  blank_ = false;
  bar_->setPosition(32768);
  code_->setText(QStringLiteral("0"));
  volt_->setText(QStringLiteral("0.000"));
  staged_.reset();
  shown_.reset();  // "0.000" need not be sample 0's voltage under the file's ranges
}

void AdRow::showNoValue() {
  staged_.reset();
  if (blank_) return;  // while the scans fail, each frame asks again
  blank_ = true;
  bar_->reset();
  code_->clear();
  volt_->clear();
  shown_.reset();
}

void AdRow::setAbsent(bool absent) {
  absent_ = absent;
  // Disabled, the row's number and labels are drawn in the style's dimmed colour.
  setEnabled(!absent);
  if (absent) showNoValue();
}

void DaSlider::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  if (tickPosition() != NoTicks) option.subControls |= QStyle::SC_SliderTickmarks;
  style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
}

DaColumn::DaColumn(QWidget *panel, const DialogUnits &units, const ScalingSettings &scaling,
                   int channel)
    : QWidget(panel), scaling_(scaling) {
  const int left = 20 * channel;
  // The first number has a slightly larger box than the others.
  const QRect numberBox =
      channel == 0 ? units.rect(285, 50, 10, 10) : units.rect(285 + left, 50, 8, 8);
  const QRect sliderBox = units.rect(281 + left, 60, 20, 95);
  const QRect voltBox = units.rect(280 + left, 155, 20, 10);
  setGeometry(numberBox.united(sliderBox).united(voltBox));
  setAutoFillBackground(true);  // a moved slider repaints without the group box under it

  auto *number = makeLabel(this, QStringLiteral(" %1").arg(channel), Qt::AlignLeft, {});
  setPanelGeometry(number, this, numberBox);
  slider_ = new DaSlider(Qt::Vertical, this);
  slider_->setProperty(kControlIdProperty, kDaSliderId + channel);
  slider_->setTickPosition(QSlider::NoTicks);
  // Position 0 at the top; Up and Page Up move the thumb up, towards 0.
  slider_->setInvertedAppearance(true);
  slider_->setInvertedControls(true);
  slider_->setRange(0, 4095);
  slider_->setPageStep(4095 / 5);
  setPanelGeometry(slider_, this, sliderBox);
  volt_ = makeLabel(this, QString(), Qt::AlignHCenter, {}, kDaVoltsId + channel);
  setPanelGeometry(volt_, this, voltBox);
  connect(slider_, &QSlider::valueChanged, this,
          [this](int position) { emit moved(daCodeFromSlider(position)); });
}

void DaColumn::reset(std::int32_t code) {
  const QSignalBlocker quiet(slider_);
  slider_->setRange(0, 4095);
  slider_->setValue(daSliderPosition(code));
  showCode(code);
}

std::int32_t DaColumn::code() const {
  return daCodeFromSlider(slider_->value());
}

void DaColumn::showCode(std::int32_t code) {
  if (absent_) return;
  volt_->setText(QString::fromStdString(daVoltText(scaling_, code)));
}

void DaColumn::setAbsent(bool absent) {
  absent_ = absent;
  setEnabled(!absent);
  if (absent) volt_->clear();
}

Lamp::Lamp(QWidget *panel, const DialogUnits &units, int position, const QPixmap &off,
           const QPixmap &on)
    : QLabel(panel), off_(off), on_(on) {
  setProperty(kControlIdProperty, kLampId + position);
  // An icon control takes its image's size at the top left of its box.
  setGeometry(QRect(units.rect(275 + 12 * position, 185, 20, 20).topLeft(), QSize(16, 16)));
  setPixmap(off_);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the image fills the whole box
}

void Lamp::present() {
  if (!staged_ || absent_) return;
  if (dimmed_) {  // read again after showNoValue()
    dimmed_ = false;
    setEnabled(true);
  }
  if (*staged_ != lit_) setLit(*staged_);
}

void Lamp::setLit(bool lit) {
  staged_ = lit;
  if (lit == lit_) return;
  lit_ = lit;
  setPixmap(lit ? on_ : off_);
}

void Lamp::reset() {
  staged_ = lit_ = false;
  setPixmap(off_);
}

void Lamp::showNoValue() {
  staged_.reset();
  if (dimmed_) return;
  lit_ = false;
  setPixmap(off_);
  dimmed_ = true;
  setEnabled(false);  // the style draws the image dimmed
}

void Lamp::setAbsent(bool absent) {
  absent_ = absent;
  if (absent) {
    showNoValue();
  } else {
    dimmed_ = false;
    setEnabled(true);
  }
}

}  // namespace halden
