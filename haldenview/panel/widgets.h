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

// The layout's control ids. A run of controls counts up from its first id:
// row r's bar is kAdBarId + r, D/A channel k's slider kDaSliderId + k,
// digital position j's lamp kLampId + j.
inline constexpr int kAdBarId = 1002;      // + row
inline constexpr int kDaSliderId = 1018;   // + D/A channel
inline constexpr int kAdCodeId = 1022;     // + row
inline constexpr int kAdVoltsId = 1038;    // + row
inline constexpr int kDaVoltsId = 1055;    // + D/A channel
inline constexpr int kCaptionId = 1059;    // "Halden Demo"
inline constexpr int kLampId = 1061;       // + digital position
inline constexpr int kOutputBoxId = 1070;  // + digital position

// A label as the classic static control draws it: text at the top of its box.
QLabel *makeLabel(QWidget *parent, const QString &text, Qt::Alignment horizontal, QRect pixels,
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
  // The row keeps a reference to the volt ranges, which outlive it.
  AdRow(QWidget *panel, const DialogUnits &units, const ScalingSettings &scaling, int row,
        int label);

  void stage(std::int16_t sample) { staged_ = sample; }
  // Shows the staged sample if the row does not show it yet.
  void present();
  // The start-up display: mid-range bar, code "0", voltage "0.000"; on a row
  // whose channel the board lacks, no value.
  void reset();
  // No value: an empty bar, no code, no voltage, until a sample is staged.
  // Shown where there is nothing the board read to show.
  void showNoValue();
  // A row whose channel the board lacks is dimmed and never shows a value.
  void setAbsent(bool absent);
  bool absent() const { return absent_; }

  // What the row shows.
  QString numberText() const { return number_->text(); }
  QString codeText() const { return code_->text(); }
  QString voltText() const { return volt_->text(); }
  // Below the bar's range (-1) when it shows no value.
  int barPosition() const { return bar_->value(); }

 private:
  const ScalingSettings &scaling_;
  QLabel *number_;
  AdBar *bar_;
  QLabel *code_;
  QLabel *volt_;
  std::optional<std::int16_t> staged_;
  std::optional<std::int16_t> shown_;
  bool blank_ = false;  // shows no value
  bool absent_ = false;
};

// The D/A slider, painted as QSlider paints itself but without the smooth
// pixmap hint that QStylePainter turns on. The style draws the slider from
// pixmaps cached at their own size, where the hint changes no pixel; but it
// sends each draw down the raster engine's general path, which splits a tall
// image among Qt's thread pool and waits for it: a repaint would wait for a
// pool thread to wake on another processor while input queues behind it.
class DaSlider : public QSlider {
 public:
  using QSlider::QSlider;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// D/A channel k: its number, the vertical slider and the voltage below it.
// The slider's top is position 0, which gives the highest code.
class DaColumn : public QWidget {
  Q_OBJECT
 public:
  // The column keeps a reference to the volt ranges, which outlive it.
  DaColumn(QWidget *panel, const DialogUnits &units, const ScalingSettings &scaling, int channel);

  // Range 0..4095 and the slider at the code given, without reporting a move.
  void reset(std::int32_t code);
  // The code the slider's position stands for.
  std::int32_t code() const;
  // Its voltage below the slider; nothing on a channel the board lacks.
  void showCode(std::int32_t code);
  // A channel the board lacks: the column is disabled and shows no voltage.
  void setAbsent(bool absent);
  bool absent() const { return absent_; }

  QString voltText() const { return volt_->text(); }

 signals:
  // The user moved the slider: the code its new position stands for.
  void moved(std::int32_t code);

 private:
  const ScalingSettings &scaling_;
  QSlider *slider_;
  QLabel *volt_;
  bool absent_ = false;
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
  // Nothing read to show (the input reads fail): off and dimmed until a
  // state is staged again.
  void showNoValue();
  // A lamp of a port the board lacks: off and dimmed for good.
  void setAbsent(bool absent);
  bool absent() const { return absent_; }

 private:
  const QPixmap &off_;
  const QPixmap &on_;
  std::optional<bool> staged_;
  bool lit_ = false;
  bool dimmed_ = false;
  bool absent_ = false;
};

}  // namespace halden
