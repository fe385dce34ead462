// SPDX-License-Identifier: GPL-2.0-or-later
// The monitor's one window: sixteen A/D rows, four D/A sliders, eight
// digital-input lamps and eight digital-output check boxes, laid out in
// dialog units of its own font. The panel knows the board's wiring to the
// screen (which row shows a channel, which lamp and box a bit) and reports
// what the user sets as the values the board takes.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>

#include "board.h"
#include "dialog_units.h"
#include "recording_indicator.h"
#include "scaling.h"
#include "status_line.h"
#include "widgets.h"

namespace halden {

inline constexpr char kPanelTitle[] = "Corvane Corporation Halden Monitor";

// The board's channel wiring puts channel c on panel row kRowOfChannel[c];
// note channels 7 and 15 sit on rows 15 and 14, not 14 and 15.
inline constexpr std::array<int, kChannels> kRowOfChannel = {0, 2, 4, 6, 8, 10, 12, 15,
                                                             1, 3, 5, 7, 9, 11, 13, 14};
// The channel number printed at the left of each row, top to bottom.
inline constexpr std::array<int, kChannels> kRowLabel = {0, 8,  1, 9,  2, 10, 3, 11,
                                                         4, 12, 5, 13, 6, 14, 7, 15};

// Digital positions run left to right; bit b sits at position 7 - b, so bit 0
// is the rightmost lamp and check box.
constexpr int positionOfBit(int bit) {
  return kDigitalBits - 1 - bit;
}

class Panel : public QWidget {
  Q_OBJECT
 public:
  // The volt ranges are read once at start-up and hold for the panel's life,
  // unless setBoard() gives the final ones.
  Panel(const QFont &dialogFont, const QFont &captionFont, const ScalingSettings &scaling);

  // What the board has, once it is prepared, and the volt ranges it is shown
  // in: the rows of channels it lacks are dimmed and show no value, the
  // sliders of outputs it lacks are disabled, and so are the lamps and check
  // boxes of a digital port it lacks. Called before resetDisplay().
  void setBoard(const BoardShape &shape, const ScalingSettings &scaling);

  // The start-up display: every row mid-range "0" "0.000", the sliders at
  // the codes given, every lamp off; what the board lacks shows no value.
  void resetDisplay(const DaCodes &codes);

  // Acquisition results are staged as they come and shown by present(),
  // which the loop calls once per display frame.
  void stageSample(int channel, std::int16_t sample) {
    rows_[kRowOfChannel[channel]]->stage(sample);
    scanRead_ = true;
  }
  void stageInputBit(int bit, bool set) {
    lamps_[positionOfBit(bit)]->stage(set);
    inputRead_ = true;
  }
  // A scan, or an input read, that the board failed: it read nothing. When
  // a display frame comes after failures and no reading since the last one,
  // the rows (the lamps) show no value until the board reads again: what
  // they showed is no longer what the board has, and a sporadic failure
  // between readings leaves the newest reading standing.
  void stageScanFailed() { scanFailed_ = true; }
  void stageInputFailed() { inputFailed_ = true; }
  void present();

  // A message of the driver library, shown in the status line below the
  // A/D table ("zebud: ...", as on standard error) until the next.
  void showLibraryMessage(const QString &message);
  // A failure of the program's own call, with the library's reason where it
  // gave one: "zebADScan returned error code 7".
  void showFailure(const QString &text) { status_->setText(text); }
  const StatusLine &statusLine() const { return *status_; }
  // The scans that failed since start, and the reason of the last.
  void countFailedScan(const QString &reason);
  const QLabel &failedScans() const { return *failed_; }
  std::uint64_t failedScanCount() const { return failures_; }
  RecordingIndicator &recordingIndicator() const { return *recording_; }

  const DialogUnits &units() const { return units_; }
  const AdRow &row(int r) const { return *rows_[r]; }
  const DaColumn &daColumn(int k) const { return *da_[k]; }
  Lamp &lamp(int position) const { return *lamps_[position]; }
  QCheckBox &outputBox(int position) const { return *boxes_[position]; }
  // The control carrying a layout id (kAdBarId + r, kDaSliderId + k, ...), or
  // null.
  QWidget *control(int id) const;
  // What the sliders and check boxes say the board's outputs are.
  DaCodes daCodes() const;
  std::uint8_t outputByte() const;

 signals:
  // A slider moved: the codes of all four D/A channels, already shown.
  void daCodesChanged(const halden::DaCodes &codes);
  // A check box was clicked: the whole output byte, bit b from position 7 - b.
  void outputByteChanged(std::uint8_t byte);
  // The window was asked to close (its close button, a logout, close()).
  // It closes only once allowClose() has been called, from this signal's
  // handler or later.
  void closeRequested();

 public:
  void allowClose() { closable_ = true; }

 protected:
  void closeEvent(QCloseEvent *event) override;

 private:
  void showFailedScans();
  void reportDaCodes(int channel, std::int32_t code);
  void reportOutputByte();

  ScalingSettings scaling_;  // the rows and sliders keep a reference to it
  DialogUnits units_;
  QPixmap lampOff_;
  QPixmap lampOn_;
  std::array<AdRow *, kChannels> rows_{};
  std::array<DaColumn *, kDaChannels> da_{};
  std::array<Lamp *, kDigitalBits> lamps_{};
  std::array<QCheckBox *, kDigitalBits> boxes_{};
  bool scanRead_ = false;  // since the last present()
  bool scanFailed_ = false;
  bool inputRead_ = false;
  bool inputFailed_ = false;
  bool closable_ = false;
  StatusLine *status_ = nullptr;
  RecordingIndicator *recording_ = nullptr;
  QLabel *failed_ = nullptr;
  std::uint64_t failures_ = 0;
  std::uint64_t shownFailures_ = 0;
  QString lastFailure_;
  QTimer failedShown_;  // running: the label was shown less than a moment ago
};

}  // namespace halden
