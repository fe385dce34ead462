// SPDX-License-Identifier: GPL-2.0-or-later
// The talking to the serial board over raw port I/O at its base address: the
// EEPROM handshake, the configuration bytes and the live registers. It returns
// what it read and reports progress through callbacks; it prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "image.h"

namespace portwise {

// Base 0 means none was given; a base whose eight ports pass 0xffff wraps
// round to port 0. Either would put the board's ports on the PC's DMA
// controller.
enum class BaseCheck { kUsable, kMissing, kOutOfRange };
BaseCheck checkBase(std::uint32_t base);

// One EEPROM byte through the command/status/data ports at base+4/+5; false
// when the board stayed busy for the whole budget.
bool writeEepromByte(std::uint32_t base, std::uint8_t address, std::uint8_t value);
bool readEepromByte(std::uint32_t base, std::uint8_t address, std::uint8_t &value);

// The configuration bytes of the EEPROM, as far as the reads went.
struct EepromConfig {
  bool protocolsRead = false;
  PackedProtocols protocols;
  std::array<std::uint8_t, kPortCount> addressBytes{};  // each port's address >> 3
  std::array<std::uint8_t, kPortCount> interrupts{};
  int portsRead = 0;             // ports whose two bytes both came
  bool strandedAddress = false;  // port portsRead's address byte came, its interrupt did not
  bool complete() const { return portsRead == kPortCount; }
};

// Reads bytes 16 and 17, then each port's address and interrupt byte, calling
// portRead(n, bytes so far) after each whole port; stops at the first timeout.
EepromConfig readEepromConfig(std::uint32_t base,
                              const std::function<void(int, const EepromConfig &)> &portRead);

// Writes the image's bytes 16 and 17, then each port's two bytes, calling
// portWritten(n) after each whole port; false at the first timeout.
bool writeEepromConfig(const BoardImage &image, const std::function<void(int)> &portWritten);

// Programs the live registers from the image (ports at address 0 are left
// alone), then reads back port 0's address: true when it matches.
bool programRegisters(const BoardImage &image);

}  // namespace portwise
