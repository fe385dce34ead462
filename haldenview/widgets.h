// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's building blocks: an A/D row (channel number, bar, code and
// voltage), a D/A column (number, slider, voltage) and a lamp. Each places
// its controls itself from the layout's dialog units.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QSlider>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "dialog_units.h"
#include "scaling.h"

namespace halden {

// Every control with an id carries it as this property (see Panel::control).
inline constexpr char kControlIdProperty[] = "controlId";

// A label as the classic static control draws it: text at the top of its box.
QLabel *MakeLabel(QWidget *parent, const QString &text, Qt::Alignment horizontal, QRect pixels,
                  int id = 0);

// A horizontal bar over the A/D code range, with no text of its own, drawn
// flat.
class AdBar : public QProgressBar {
 public:
  explicit AdBar(QWidget *parent);
  // Moves the bar and leaves the painting to the next frame; a plain
  // setValue() repaints at once whenever the bar moves a pixel.
  void setPosition(int position);

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// Row r of the A/D table: its channel number, bar, code and voltage. A new
// sample is staged at the acquisition rate and shown at the display rate.
class AdRow : public QWidget {
 public:
  AdRow(QWidget *panel, const DialogUnits &units, int row);

  void stage(std::int16_t sample) { staged_ = sample; }
  // Shows the staged sample if the row does not show it yet.
  void present(const ScalingSettings &scaling);
  // The start-up display: mid-range bar, code "0", voltage "0.000".
  void reset();

  AdBar *bar() const { return bar_; }
  QLabel *numberLabel() const { return number_; }
  QLabel *codeLabel() const { return code_; }
  QLabel *voltLabel() const { return volt_; }

 private:
  QLabel *number_;
  AdBar *bar_;
  QLabel *code_;
  QLabel *volt_;
  std::optional<std::int16_t> staged_;
  std::optional<std::int16_t> shown_;
};

// D/A channel k: its number, the vertical slider and the voltage below it.
// The slider's top is position 0, which gives the highest code.
class DaColumn : public QWidget {
  Q_OBJECT
 public:
  DaColumn(QWidget *panel, const DialogUnits &units, int channel);

  // Range 0..4095 and the mid position, without reporting a move.
  void reset(const ScalingSettings &scaling, std::int32_t code);
  void showCode(const ScalingSettings &scaling, std::int32_t code);

  QSlider *slider() const { return slider_; }
  QLabel *voltLabel() const { return volt_; }

 signals:
  void moved();

 private:
  QSlider *slider_;
  QLabel *volt_;
};

// One digital-input lamp: a 16 x 16 image, off or on.
class Lamp : public QLabel {
 public:
  Lamp(QWidget *panel, const DialogUnits &units, int position, const QPixmap &off,
       const QPixmap &on);

  void stage(bool lit) { staged_ = lit; }
  void present();  // shows the staged state if it differs
  void setLit(bool lit);
  void reset();  // the off image
  bool lit() const { return lit_; }

 private:
  const QPixmap &off_;
  const QPixmap &on_;
  bool staged_ = false;
  bool lit_ = false;
};

}  // namespace halden
