// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

#include <algorithm>
#include <cstdio>

namespace halden {

namespace {

BoardShape shapeOf(BoardHandle handle) {
  ZebBoardInfo info{};
  info.size = sizeof info;
  if (zebGetBoardInfo(handle, &info) != ZEB_OK) return {};
  BoardShape shape;
  // The panel has sixteen rows and four sliders; a larger board shows those.
  shape.adChannels = std::min<int>(info.adChannels, kChannels);
  shape.daChannels = std::min<int>(info.daChannels, kDaChannels);
  shape.outputPort = (info.dioPorts & ZEB_DIO_PORT0) != 0;
  shape.inputPort = (info.dioPorts & ZEB_DIO_PORT1) != 0;
  if ((info.flags & ZEB_INFO_AD_VOLTS) != 0) shape.adVolts = VoltRange{info.adMin, info.adMax};
  if ((info.flags & ZEB_INFO_DA_VOLTS) != 0) shape.daVolts = VoltRange{info.daMin, info.daMax};
  return shape;
}

}  // namespace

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
  // After the settings: the A/D range the board says is the one they chose.
  board.shape = shapeOf(board.handle);
  if (board.shape.adChannels > 0) {
    board.adScan.highChannel = static_cast<std::uint8_t>(board.shape.adChannels - 1);
  }
  configureDigitalPorts(board);
}

void configureDigitalPorts(BoardState &board) {
  if (board.shape.outputPort || board.shape.inputPort) {
    // Port 1 is cleared before the configuration makes it the input port.
    // A port the board lacks is named once, by the library's refusal of
    // this write or of the output port's start value.
    zebDIOOutputByte(board.handle, kInputPort, 0);
  }
  // Without digital I/O at all, the configuration's refusal says so, once.
  zebDIOSetConfig(board.handle, &board.dioConfig);
}

int scanChannels(BoardState &board) {
  return zebADScan(board.handle, &board.adScan, board.samples.data()) & 0xff;
}

std::uint8_t readInputs(BoardState &board) {
  board.inputStatus = zebDIOInputByte(board.handle, kInputPort, &board.input) & 0xff;
  return board.input;
}

DaRecord::DaRecord(int channels) {
  record_.codes = codes_.data();
  for (int k = 0; k < std::min(channels, kDaChannels); ++k) record_.enable[k] = 1;
}

int DaRecord::write(BoardHandle handle, const DaCodes &codes) {
  codes_ = codes;
  return zebDAConvertScan(handle, &record_) & 0xff;
}

int writeOutputByte(BoardHandle handle, std::uint8_t byte) {
  return zebDIOOutputByte(handle, kOutputPort, byte) & 0xff;
}

std::string statusMeaning(int status) {
  switch (status) {
    case ZEB_ERR_VERSION:
      return "the library is another build";
    case ZEB_ERR_NOT_OPEN:
      return "the library is not open";
    case ZEB_ERR_NO_BOARD: {
      char text[64];
      std::snprintf(text, sizeof text, "no board of type %u at 0x%X", unsigned{kBoardType},
                    unsigned{kBoardBase});
      return text;
    }
    case ZEB_ERR_HANDLE:
      return "the board is not open";
    case ZEB_ERR_ARGUMENT:
      return "a channel or port the board does not have";
    case ZEB_ERR_BACKEND:
      return "the backend could not start";
    case ZEB_ERR_IO:
      return "the board refused the access";
    case ZEB_ERR_UNSUPPORTED:
      return "not available on this backend";
    case ZEB_ERR_BUSY:
      return "the library was busy";
    default:
      return {};
  }
}

void closeLibrary() {
  zebFree();
}

}  // namespace halden
