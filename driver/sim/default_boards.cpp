// SPDX-License-Identifier: LGPL-2.1-or-later
// The default simulated PC, written to the boards file on first use:
//
//   serial board at 0x300    eight ports at 0x100, 0x108 .. 0x138, interrupts
//                            3 4 5 7 9 10 11 12, protocols RS232 RS422 RS485
//                            RS232 | RS485 RS485 RS232 RS422
//   Varnel  (15) at 0x340    calibration EEPROM, boot mode = mode 3
//   Kestrin (16) at 0x360    calibration EEPROM, boot mode = mode 5
//   Mobrey  (12) at 0x380    calibration EEPROM, boot mode = mode 7
//   Halden  (19) at 0x280    A/D 0..3 wired to D/A 0..3, 4..15 waves and
//                            constants, digital input looped back from output
//
// Analog EEPROM map: bytes 0..3 the boot TrimDAC settings (a copy of one
// mode), 4..7 a serial number, 32..49 six reference voltages of three bytes
// each, 64..127 sixteen modes of four TrimDAC bytes. Everything else 0xFF.
// A reference voltage is b0 b1 b2: b0 bit 7 the sign (1 negative), b0 bits
// 1..6 whole volts, b0 bit 0 then b1 then b2 a 17-bit count of 10 uV.
//
// The "ad" entries of a data-acquisition board are signals:
//   -32768..32767                   a constant sample
//   {"da": k}                       follows D/A channel k: (code - 2048) * 8,
//                                   the D/A's -5..5 V read on the -10..10 V range
//   {"wave": "sine"|"triangle"|"square", "amplitude": A, "period_ms": P,
//    "offset": O}                   O + A * shape(t / P), t the real time
//                                   since zebInit; sine and triangle start at O
//                                   rising, square is O + A for the first half
//                                   period and O - A for the second
// Samples are clamped to -32768..32767; missing entries read 0.
#include "sim/default_boards.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zebud::sim {
namespace {

Json serialBoard() {
  std::vector<int> eeprom(32, 0xFF);
  constexpr std::array<int, 8> kInterrupts{3, 4, 5, 7, 9, 10, 11, 12};
  constexpr std::array<int, 8> kProtocols{0, 1, 3, 0, 3, 3, 0, 1};  // 0 RS232, 1 RS422, 3 RS485
  eeprom[16] = eeprom[17] = 0;
  for (int port = 0; port < 8; ++port) {
    eeprom[static_cast<size_t>(port)] = (0x100 + 8 * port) >> 3;
    eeprom[8 + static_cast<size_t>(port)] = kInterrupts[static_cast<size_t>(port)];
    eeprom[16 + static_cast<size_t>(port / 4)] |= kProtocols[static_cast<size_t>(port)]
                                                  << (2 * (port % 4));
  }
  Json board = Json::object();
  board["kind"] = "serial";
  board["base"] = 0x300;
  board["eeprom"] = eeprom;
  board["registers"] = std::vector<int>(256, 0);
  board["eeprom_write_ms"] = 5;
  board["eeprom_read_ms"] = 0;
  board["answer_reads"] = nullptr;
  board["answer_writes"] = nullptr;
  board["readback"] = nullptr;
  return board;
}

void putReference(std::vector<int> &eeprom, size_t at, double volts) {
  double magnitude = std::fabs(volts);
  int whole = static_cast<int>(magnitude);
  int count = static_cast<int>(std::lround((magnitude - whole) * 100000));
  eeprom[at] = (volts < 0 ? 0x80 : 0) | (whole << 1) | ((count >> 16) & 1);
  eeprom[at + 1] = (count >> 8) & 0xFF;
  eeprom[at + 2] = count & 0xFF;
}

// seed makes each board's calibration its own; bootMode is the mode in bytes 0..3.
Json analogBoard(int type, int base, int seed, int bootMode, uint32_t serial) {
  std::vector<int> eeprom(128, 0xFF);
  for (int mode = 0; mode < 16; ++mode) {
    // TrimDAC settings near mid-scale; the first byte grows with the mode, so
    // no two modes are alike.
    std::array<int, 4> trim{0x40 + 8 * mode + seed, 0x80 - 5 * mode + 3 * seed,
                            0x70 + (3 * mode) % 16 + seed, 0x90 + mode + 2 * seed};
    for (size_t i = 0; i < 4; ++i) eeprom[64 + 4 * static_cast<size_t>(mode) + i] = trim[i];
  }
  for (size_t i = 0; i < 4; ++i) eeprom[i] = eeprom[64 + 4 * static_cast<size_t>(bootMode) + i];
  for (size_t i = 0; i < 4; ++i) eeprom[4 + i] = static_cast<int>((serial >> (24 - 8 * i)) & 0xFF);
  constexpr std::array<double, 6> kReferences{5.00, 10.00, -5.00, 2.50, -2.50, 1.25};
  for (size_t i = 0; i < kReferences.size(); ++i) putReference(eeprom, 32 + 3 * i, kReferences[i]);

  Json board = Json::object();
  board["kind"] = "analog";
  board["type"] = type;
  board["base"] = base;
  board["eeprom"] = eeprom;
  board["init_status"] = 0;
  return board;
}

Json wave(const char *shape, int amplitude, int periodMs, int offset) {
  Json signal = Json::object();
  signal["wave"] = shape;
  signal["amplitude"] = amplitude;
  signal["period_ms"] = periodMs;
  signal["offset"] = offset;
  return signal;
}

Json daqBoard() {
  Json ad = Json::array();
  for (int k = 0; k < 4; ++k) ad.push_back(Json{{"da", k}});
  ad.push_back(wave("sine", 16000, 2000, 0));
  ad.push_back(wave("triangle", 12000, 4000, 0));
  ad.push_back(wave("square", 8000, 1000, 0));
  ad.push_back(wave("sine", 4000, 500, 8000));
  for (int sample : {0, 1638, -1638, 8192, -8192, 16383, -16384, 32767}) ad.push_back(sample);

  Json board = Json::object();
  board["kind"] = "daq";
  board["type"] = 19;
  board["base"] = 0x280;
  board["ad"] = ad;
  board["dio_in"] = "loopback";
  board["ad_rate"] = 100000;
  board["da"] = {2048, 2048, 2048, 2048};
  board["dio_out"] = 0;
  board["init_status"] = 0;
  return board;
}

}  // namespace

Json defaultBoards() {
  Json doc = Json::object();
  doc["clock"] = "real";
  doc["init_status"] = 0;
  doc["boards"] = Json::array({serialBoard(), analogBoard(15, 0x340, 1, 3, 0x15000101),
                               analogBoard(16, 0x360, 2, 5, 0x16000102),
                               analogBoard(12, 0x380, 3, 7, 0x12000103), daqBoard()});
  return doc;
}

}  // namespace zebud::sim
