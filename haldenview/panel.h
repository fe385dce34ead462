// SPDX-License-Identifier: GPL-2.0-or-later
// The monitor's one window: sixteen A/D rows, four D/A sliders, eight
// digital-input lamps and eight digital-output check boxes, laid out in
// dialog units of its own font.
#pragma once

#include <QCheckBox>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <cstdint>

#include "board.h"
#include "dialog_units.h"
#include "widgets.h"

namespace halden {

inline constexpr char kPanelTitle[] = "Corvane Corporation Halden Monitor";

class Panel : public QWidget {
  Q_OBJECT
 public:
  Panel(const QFont &dialogFont, const QFont &captionFont);

  // The start-up display: every row mid-range "0" "0.000", the sliders at
  // the codes given, every lamp off.
  void resetDisplay(const ScalingSettings &scaling,
                    const std::array<std::int32_t, kDaChannels> &codes);

  // Acquisition results are staged as they come and shown by present(),
  // which the loop calls once per display frame.
  void stageSample(int channel, std::int16_t sample) {
    rows_[kRowOfChannel[channel]]->stage(sample);
  }
  void stageLamp(int position, bool lit) { lamps_[position]->stage(lit); }
  void present(const ScalingSettings &scaling);

  std::array<int, kDaChannels> sliderPositions() const;
  std::array<bool, kDigitalBits> checkedBoxes() const;
  void showDaCodes(const ScalingSettings &scaling,
                   const std::array<std::int32_t, kDaChannels> &codes);

  const DialogUnits &units() const { return units_; }
  AdRow &row(int r) const { return *rows_[r]; }
  DaColumn &daColumn(int k) const { return *da_[k]; }
  Lamp &lamp(int position) const { return *lamps_[position]; }
  QCheckBox &outputBox(int position) const { return *boxes_[position]; }
  // The control carrying a layout id (1002.., 1018.., 1022.., ...), or null.
  QWidget *control(int id) const;

 signals:
  void slidersMoved();    // any slider moved
  void outputsClicked();  // any check box clicked
  void closed();          // the window was closed

 protected:
  void closeEvent(QCloseEvent *event) override;

 private:
  DialogUnits units_;
  QPixmap lampOff_;
  QPixmap lampOn_;
  std::array<AdRow *, kChannels> rows_{};
  std::array<DaColumn *, kDaChannels> da_{};
  std::array<Lamp *, kDigitalBits> lamps_{};
  std::array<QCheckBox *, kDigitalBits> boxes_{};
};

}  // namespace halden
