// SPDX-License-Identifier: GPL-2.0-or-later
// The data-acquisition board as the monitor drives it: the records passed to
// the zebud library, the start-up sequence, one acquisition pass's board
// reads, and the D/A and digital-output writes. Driver calls only: how the
// panel shows and sets these values is the panel's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scaling.h"
#include "zebud.h"

namespace halden {

inline constexpr unsigned kLibraryVersion = ZEB_VERSION_HALDEN;
inline constexpr std::uint8_t kBoardType = ZEB_BOARD_HALDEN;
inline constexpr std::uint16_t kBoardBase = 0x280;
// The configuration block's mode and wait-state bytes this board is opened
// with (offsets 5 and 10; every other field stays zero).
inline constexpr std::uint8_t kBoardMode = 1;
inline constexpr std::uint8_t kBoardWaitStates = 5;
inline constexpr std::uint8_t kOutputPort = 0;  // digital port 0 is written
inline constexpr std::uint8_t kInputPort = 1;   // digital port 1 is read
// The digital I/O configuration byte has a bit set for each port that reads:
// bit 1 makes port 1 the input port, port 0 keeps driving the outputs.
inline constexpr std::uint8_t kDioConfigPort1Input = 1u << kInputPort;
inline constexpr int kChannels = 16;
inline constexpr int kDaChannels = 4;
inline constexpr int kDigitalBits = 8;
inline constexpr std::int32_t kDaStartCode = 2048;

using DaCodes = std::array<std::int32_t, kDaChannels>;

// What the board has, as zebGetBoardInfo says after the A/D settings are
// made: a comedi device often has fewer channels than the Halden board, or
// no digital ports. Where the library cannot say (an older backend, a board
// that did not open), the Halden board's own shape.
struct BoardShape {
  int adChannels = kChannels;        // channels 0..adChannels-1 are scanned
  int daChannels = kDaChannels;      // outputs 0..daChannels-1 have a slider
  bool outputPort = true;            // digital port 0, the check boxes
  bool inputPort = true;             // digital port 1, the lamps
  std::optional<VoltRange> adVolts;  // the ranges in use, where the board says them
  std::optional<VoltRange> daVolts;
  // The fastest stream of the adChannels channels, in scans a second; 0
  // where the board does not stream.
  double fastestStream = 0;
};

// The acquisition loop's board: the block it was opened with, its handle and
// the records of the loop's reads, set up once and then reused by every call
// (the library reads the records in place). The D/A and digital-output
// writes are the board writer's, with records of its own.
struct BoardState {
  BoardConfigBlock block{};
  BoardHandle handle = 0;
  ADScanRecord adScan{};
  ADSettings adSettings{};
  std::array<std::int16_t, kChannels> samples{};
  std::uint8_t dioConfig = kDioConfigPort1Input;
  std::uint8_t input = 0;  // last byte read from the digital input port
  int inputStatus = 0;     // that read's status (low 8 bits)
  BoardShape shape;        // learnt by prepareBoard
  // The stream of the scanned channels, as the board runs it, and the
  // samples of the scans each read takes out of the board's buffer.
  ZebStream stream{};
  std::vector<std::int16_t> streamSamples;
};

// The D/A scan record with the four codes it points at, channels 0 to
// `channels` - 1 enabled (the board's outputs among the four). It stays where
// it is: the library reads both in place.
class DaRecord {
 public:
  explicit DaRecord(int channels);
  DaRecord(const DaRecord &) = delete;
  DaRecord &operator=(const DaRecord &) = delete;

  // Sets the enabled channels to their codes in one D/A scan; returns the
  // status's low 8 bits.
  int write(BoardHandle handle, const DaCodes &codes);

 private:
  DaCodes codes_{};
  DAScanRecord record_{};
};

// Start-up, in this order: setUpRecords, (loadVoltRanges), initLibrary,
// openBoard, prepareBoard. The two opening calls return the status's low 8
// bits; a failure is shown by the caller, which then carries on.
// prepareBoard learns the board's shape, sets the scan to the channels it
// has and sets up the A/D and the digital ports. A digital port the board
// lacks is neither written nor read after start-up: the library tells the
// lack once. The outputs' start values (byte 0, D/A codes kDaStartCode) are
// the board writer's to write, since they are saved and a save may wait for
// another program's lock.
void setUpRecords(BoardState &board);
int initLibrary();
int openBoard(BoardState &board);
void prepareBoard(BoardState &board);
// The digital ports' part of prepareBoard, made again when a device comes
// back set up anew (every line an input).
void configureDigitalPorts(BoardState &board);

// One acquisition pass's board reads, of what the board has.
// Fills board.samples, channel 0 first; returns the status's low 8 bits (a
// failed scan leaves zeros, which are no readings).
int scanChannels(BoardState &board);
// Also kept in board.input, with the read's status in board.inputStatus.
std::uint8_t readInputs(BoardState &board);

// Streaming, of the channels scanChannels takes: the board's own clock
// takes the scans at a fixed rate and keeps them until read. startStream
// returns the status's low 8 bits; board.stream then holds the rate the
// board runs (a device's timer rounds). readStream takes what the board's
// buffer holds, up to kStreamBlockScans scans, without waiting: the scans'
// samples are in board.streamSamples, side by side, and `scans` says how
// many. streamLost gives the scans the last stream's overrun lost, or
// nullopt where the device cannot tell.
inline constexpr std::uint32_t kStreamBlockScans = 1024;
int startStream(BoardState &board, double scansPerSecond);
int readStream(BoardState &board, std::uint32_t &scans);
std::optional<std::uint64_t> streamLost(BoardState &board);
void stopStream(BoardState &board);

// Writes the whole digital output byte, bit 0 to output 0; returns the
// status's low 8 bits.
int writeOutputByte(BoardHandle handle, std::uint8_t byte);

// Which backend and device the library was told to use (its environment),
// as a recording keeps it.
std::string deviceText();
// What a failing call's status means, for a user who has no zebud.h at
// hand, where the library gave no reason of its own; "" for a status it
// does not name.
std::string statusMeaning(int status);

// On close: the library is closed; the board is left as it is.
void closeLibrary();

}  // namespace halden
