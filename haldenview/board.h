// SPDX-License-Identifier: GPL-2.0-or-later
// The data-acquisition board as the monitor drives it: the records passed to
// the zebud library, the start-up sequence, one acquisition pass's board
// reads, and the writes behind the panel's sliders and check boxes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "scaling.h"
#include "zebud.h"

namespace halden {

inline constexpr unsigned kLibraryVersion = ZEB_VERSION_HALDEN;
inline constexpr std::uint8_t kBoardType = ZEB_BOARD_HALDEN;
inline constexpr std::uint16_t kBoardBase = 0x280;
inline constexpr std::uint8_t kOutputPort = 0;  // digital port 0 is written
inline constexpr std::uint8_t kInputPort = 1;   // digital port 1 is read
inline constexpr std::uint8_t kDioConfig = 2;
inline constexpr int kChannels = 16;
inline constexpr int kDaChannels = 4;
inline constexpr int kDigitalBits = 8;
inline constexpr std::int32_t kDaStartCode = 2048;

// The board's channel wiring puts channel c on panel row kRowOfChannel[c];
// note channels 7 and 15 sit on rows 15 and 14, not 14 and 15.
inline constexpr std::array<int, kChannels> kRowOfChannel = {0, 2, 4, 6, 8, 10, 12, 15,
                                                             1, 3, 5, 7, 9, 11, 13, 14};
// The channel number printed at the left of each row, top to bottom.
inline constexpr std::array<int, kChannels> kRowLabel = {0, 8,  1, 9,  2, 10, 3, 11,
                                                         4, 12, 5, 13, 6, 14, 7, 15};

// Digital positions run left to right; position j stands for bit 7 - j, so
// bit 0 is the rightmost lamp and check box.
constexpr int BitOfPosition(int position) {
  return kDigitalBits - 1 - position;
}
constexpr bool LampLit(std::uint8_t input, int position) {
  return (input >> BitOfPosition(position)) & 1u;
}
constexpr std::uint8_t OutputByte(const std::array<bool, kDigitalBits> &checked) {
  unsigned byte = 0;
  for (int b = 0; b < kDigitalBits; ++b) byte |= (checked[BitOfPosition(b)] ? 1u : 0u) << b;
  return static_cast<std::uint8_t>(byte);
}

// Everything the monitor keeps about its board, set up once and then reused
// by every call (the library reads the records in place).
struct BoardState {
  BoardConfigBlock block{};
  BoardHandle handle = 0;
  ADScanRecord adScan{};
  ADSettings adSettings{};
  std::array<std::int16_t, kChannels> samples{};
  std::array<std::int32_t, kDaChannels> daCodes{};
  DAScanRecord daScan{};
  std::uint8_t dioConfig = kDioConfig;
  std::uint8_t input = 0;  // last byte read from the digital input port
};

// The monitor's process-wide state: its volt ranges and its board.
struct Halden {
  ScalingSettings scaling;
  BoardState board;
};

// Start-up, in this order: SetUpRecords, (LoadVoltRanges), InitLibrary,
// OpenBoard, PrepareBoard. The two opening calls return the status's low 8
// bits; a failure is shown by the caller, which then carries on.
void SetUpRecords(BoardState &board);
int InitLibrary();
int OpenBoard(BoardState &board);
void PrepareBoard(BoardState &board);

std::string InitErrorCaption();
std::string InitErrorText(int status);
std::string OpenErrorCaption();
std::string OpenErrorText(int status);

// One acquisition pass's board reads.
void ScanChannels(BoardState &board);        // fills board.samples, channel 0 first
std::uint8_t ReadInputs(BoardState &board);  // also kept in board.input

// A slider moved: every channel's code from its slider position, all four
// sent in one D/A scan. Returns the codes now set.
const std::array<std::int32_t, kDaChannels> &SetDaFromSliders(
    BoardState &board, const std::array<int, kDaChannels> &positions);
// A check box was clicked: the whole output byte is written.
void WriteOutputs(BoardState &board, const std::array<bool, kDigitalBits> &checked);

// On close: the library is closed; the board is left as it is.
void CloseLibrary();

}  // namespace halden
