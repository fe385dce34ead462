// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

#include "text.h"

namespace halden {

void SetUpRecords(BoardState &board) {
  board.block = BoardConfigBlock{};
  board.block.base = kBoardBase;
  board.block.mode = 1;
  board.block.waitStates = 5;
  board.daScan = DAScanRecord{};
  board.daScan.codes = board.daCodes.data();
  board.adScan = ADScanRecord{};
  board.adScan.lowChannel = 0;
  board.adScan.highChannel = kChannels - 1;
  board.adSettings = ADSettings{};
}

int InitLibrary() {
  return zebInit(kLibraryVersion) & 0xff;
}

int OpenBoard(BoardState &board) {
  return zebInitBoard(kBoardType, &board.block, &board.handle) & 0xff;
}

void PrepareBoard(BoardState &board) {
  zebADSetSettings(board.handle, &board.adSettings);
  // Port 1 is cleared before the configuration makes it the input port.
  zebDIOOutputByte(board.handle, kInputPort, 0);
  zebDIOSetConfig(board.handle, &board.dioConfig);
  zebDIOOutputByte(board.handle, kOutputPort, 0);
  for (int k = 0; k < kDaChannels; ++k) {
    board.daCodes[k] = kDaStartCode;
    board.daScan.enable[k] = 1;
  }
  zebDAConvertScan(board.handle, &board.daScan);
}

std::string InitErrorCaption() {
  return "zebInit error";
}
std::string InitErrorText(int status) {
  return FormatText("zebInit returned with error code %d", status);
}
std::string OpenErrorCaption() {
  return "zebInitBoard error";
}
std::string OpenErrorText(int status) {
  return FormatText("zebInitBoard returned with error code %d", status);
}

void ScanChannels(BoardState &board) {
  zebADScan(board.handle, &board.adScan, board.samples.data());
}

std::uint8_t ReadInputs(BoardState &board) {
  zebDIOInputByte(board.handle, kInputPort, &board.input);
  return board.input;
}

const std::array<std::int32_t, kDaChannels> &SetDaFromSliders(
    BoardState &board, const std::array<int, kDaChannels> &positions) {
  for (int k = 0; k < kDaChannels; ++k) board.daCodes[k] = DaCodeFromSlider(positions[k]);
  zebDAConvertScan(board.handle, &board.daScan);
  return board.daCodes;
}

void WriteOutputs(BoardState &board, const std::array<bool, kDigitalBits> &checked) {
  zebDIOOutputByte(board.handle, kOutputPort, OutputByte(checked));
}

void CloseLibrary() {
  zebFree();
}

}  // namespace halden
