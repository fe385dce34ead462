// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace halden {

namespace {

BoardShape shapeOf(BoardHandle handle) {
  ZebBoardInfo info{};
  info.size = sizeof info;
  // When the library cannot describe the board, the default BoardShape stands: sixteen A/D
  // channels, four D/A outputs, both digital ports and no stream.
  if (zebGetBoardInfo(handle, &info) != ZEB_OK) return {};
  BoardShape shape;
  // The panel has sixteen rows and four sliders; a larger board shows those.
  shape.adChannels = std::min<int>(info.adChannels, kChannels);
  shape.daChannels = std::min<int>(info.daChannels, kDaChannels);
  shape.outputPort = (info.dioPorts & ZEB_DIO_PORT0) != 0;
  shape.inputPort = (info.dioPorts & ZEB_DIO_PORT1) != 0;
  if ((info.flags & ZEB_INFO_AD_VOLTS) != 0) shape.adVolts = VoltRange{info.adMin, info.adMax};
  if ((info.flags & ZEB_INFO_DA_VOLTS) != 0) shape.daVolts = VoltRange{info.daMin, info.daMax};
  if ((info.flags & ZEB_INFO_STREAMS) != 0 && shape.adChannels > 0) {
    // The stream is bounded both by the scan rate and by the sample rate shared over the clamped
    // channel count. For example, 100000 samples a second over 16 channels gives 6250 scans; with
    // a scan limit of 5000 the result is 5000.
    shape.fastestStream =
        std::min(info.streamScansPerSecond, info.streamSamplesPerSecond / shape.adChannels);
  }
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
  // The library's status is cut to its low 8 bits, as every status returned here is.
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
    // The scan is narrowed to the channels the board reported, so 8 channels give 0..7. A board
    // reporting none keeps the 0..15 that setUpRecords set.
    board.adScan.highChannel = static_cast<std::uint8_t>(board.shape.adChannels - 1);
  }
  configureDigitalPorts(board);
}

void configureDigitalPorts(BoardState &board) {
  // The input port is written only when the board has at least one digital port.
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

int startStream(BoardState &board, double scansPerSecond) {
  board.stream = ZebStream{};
  board.stream.size = sizeof board.stream;
  board.stream.lowChannel = board.adScan.lowChannel;
  board.stream.highChannel = board.adScan.highChannel;
  board.stream.scansPerSecond = scansPerSecond;
  // The device's own buffer: its default is what it holds best.
  board.stream.bufferScans = 0;
  // Both limits come from adScan, so the stream takes the same channels as scanChannels. For
  // example, 0..7 gives 8 channels, and 8 × 1024 samples are reserved before the stream starts, so
  // one read of kStreamBlockScans scans fits.
  const std::size_t channels = board.adScan.highChannel - board.adScan.lowChannel + 1u;
  board.streamSamples.resize(channels * kStreamBlockScans);
  return zebADStreamStart(board.handle, &board.stream) & 0xff;
}

int readStream(BoardState &board, std::uint32_t &scans) {
  // The count is zeroed first so it never carries over from an earlier read.
  scans = 0;
  return zebADStreamRead(board.handle, board.streamSamples.data(), kStreamBlockScans, &scans, 0) &
         0xff;
}

std::optional<std::uint64_t> streamLost(BoardState &board) {
  std::uint64_t scans = 0;
  // A failing call and a count of UINT64_MAX are both reported as nullopt, meaning the device
  // cannot tell how many scans were lost.
  if ((zebADStreamLost(board.handle, &scans) & 0xff) != 0 || scans == UINT64_MAX) {
    return std::nullopt;
  }
  return scans;
}

void stopStream(BoardState &board) {
  zebADStreamStop(board.handle);
}

DaRecord::DaRecord(int channels) {
  // The record points into this object's own codes_, which is why copying is deleted: a copy would
  // point at the original's array.
  record_.codes = codes_.data();
  // Requests above four channels are clamped; channels not enabled here stay at 0 from the
  // value-initialized record.
  for (int k = 0; k < std::min(channels, kDaChannels); ++k) record_.enable[k] = 1;
}

int DaRecord::write(BoardHandle handle, const DaCodes &codes) {
  // The new codes are copied into the array the record points at, so the scan below sends them.
  codes_ = codes;
  return zebDAConvertScan(handle, &record_) & 0xff;
}

int writeOutputByte(BoardHandle handle, std::uint8_t byte) {
  return zebDIOOutputByte(handle, kOutputPort, byte) & 0xff;
}

std::string deviceText() {
  std::string text;
  // Each of these environment variables that is set adds "NAME=value", separated by spaces, in
  // this fixed order.
  for (const char *name : {"ZEBUD_BACKEND", "ZEBUD_COMEDI", "ZEBUD_SIM"}) {
    if (const char *value = std::getenv(name)) {
      if (!text.empty()) text += ' ';
      text += std::string(name) + '=' + value;
    }
  }
  return text.empty() ? "the zebud library's default backend (zebud.conf, else simulated)" : text;
}

std::string statusMeaning(int status) {
  switch (status) {
    case ZEB_ERR_VERSION:
      return "the library is another build";
    case ZEB_ERR_NOT_OPEN:
      return "the library is not open";
    case ZEB_ERR_NO_BOARD: {
      // The message built here fits the 64-byte buffer; snprintf truncates anything longer, and
      // the array is returned as a std::string.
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
      return "the backend did not start";
    case ZEB_ERR_IO:
      return "the board refused the access";
    case ZEB_ERR_UNSUPPORTED:
      return "not available on this backend";
    case ZEB_ERR_BUSY:
      return "the library was busy";
    case ZEB_ERR_OVERRUN:
      return "the stream fell behind the board's buffer";
    default:
      // An empty string means the status has no text of its own here.
      return {};
  }
}

void closeLibrary() {
  zebFree();
}

}  // namespace halden
