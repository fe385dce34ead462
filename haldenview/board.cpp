// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

namespace halden {

void setUpRecords(BoardState &board) {
  board.block = BoardConfigBlock{};
  board.block.base = kBoardBase;
  board.block.mode = kBoardMode;
  board.block.waitStates = kBoardWaitStates;
  board.adScan = ADScanRecord{};
  board.adScan.lowChannel = 0;
  board.adScan.highChannel = kChannels - 1;
  board.adSettings = ADSettings{};
}

int initLibrary() {
  return zebInit(kLibraryVersion) & 0xff;
}

int openBoard(BoardState &board) {
  return zebInitBoard(kBoardType, &board.block, &board.handle) & 0xff;
}

void prepareBoard(BoardState &board) {
  zebADSetSettings(board.handle, &board.adSettings);
  // Port 1 is cleared before the configuration makes it the input port.
  zebDIOOutputByte(board.handle, kInputPort, 0);
  zebDIOSetConfig(board.handle, &board.dioConfig);
}

int scanChannels(BoardState &board) {
  return zebADScan(board.handle, &board.adScan, board.samples.data()) & 0xff;
}

std::uint8_t readInputs(BoardState &board) {
  zebDIOInputByte(board.handle, kInputPort, &board.input);
  return board.input;
}

DaRecord::DaRecord() {
  record_.codes = codes_.data();
  for (int k = 0; k < kDaChannels; ++k) record_.enable[k] = 1;
}

int DaRecord::write(BoardHandle handle, const DaCodes &codes) {
  codes_ = codes;
  return zebDAConvertScan(handle, &record_) & 0xff;
}

int writeOutputByte(BoardHandle handle, std::uint8_t byte) {
  return zebDIOOutputByte(handle, kOutputPort, byte) & 0xff;
}

void closeLibrary() {
  zebFree();
}

}  // namespace halden
