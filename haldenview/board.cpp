// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

namespace halden {

void setUpRecords(BoardState &board) {
  board.block = BoardConfigBlock{};
  board.block.base = kBoardBase;
  board.block.mode = kBoardMode;
  board.block.waitStates = kBoardWaitStates;
  board.daScan = DAScanRecord{};
  board.daScan.codes = board.daCodes.data();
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
  zebDIOOutputByte(board.handle, kOutputPort, 0);
  for (int k = 0; k < kDaChannels; ++k) {
    board.daCodes[k] = kDaStartCode;
    board.daScan.enable[k] = 1;
  }
  zebDAConvertScan(board.handle, &board.daScan);
}

void scanChannels(BoardState &board) {
  zebADScan(board.handle, &board.adScan, board.samples.data());
}

std::uint8_t readInputs(BoardState &board) {
  zebDIOInputByte(board.handle, kInputPort, &board.input);
  return board.input;
}

void setDaCodes(BoardState &board, const DaCodes &codes) {
  board.daCodes = codes;
  zebDAConvertScan(board.handle, &board.daScan);
}

void writeOutputByte(BoardState &board, std::uint8_t byte) {
  zebDIOOutputByte(board.handle, kOutputPort, byte);
}

void closeLibrary() {
  zebFree();
}

}  // namespace halden
