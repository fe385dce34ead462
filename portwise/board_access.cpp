// SPDX-License-Identifier: GPL-2.0-or-later
#include "board_access.h"

#include <zebud.h>

namespace portwise {

namespace {

// Offsets from the base address.
constexpr std::uint16_t kRegisterIndex = 0;
constexpr std::uint16_t kRegisterData = 1;
constexpr std::uint16_t kEepromCommand = 4;  // write: command; read: status
constexpr std::uint16_t kEepromData = 5;

constexpr std::uint8_t kEepromBusy = 0x80;
constexpr std::uint8_t kEepromWriteFlag = 0x80;

// EEPROM byte map: n address >> 3, 8 + n interrupt, 16/17 packed protocols.
constexpr std::uint8_t kEepromInterrupts = 8;
constexpr std::uint8_t kEepromProtocolsLow = 16;
constexpr std::uint8_t kEepromProtocolsHigh = 17;

// Register indexes.
constexpr std::uint8_t kRegInterrupts = 8;
constexpr std::uint8_t kRegReadBack = 0x80;
constexpr std::uint8_t kRegProtocolsLow = 0x90;
constexpr std::uint8_t kRegProtocolsHigh = 0x91;

// The EEPROM needs milliseconds per byte: writes are polled every 1 ms,
// reads every 100 ms, both for about 2 s before the board counts as dead.
constexpr int kEepromBudgetMs = 2000;
constexpr int kWritePollMs = 1;
constexpr int kReadPollMs = 100;

std::uint16_t port(std::uint32_t base, std::uint16_t offset) {
  return static_cast<std::uint16_t>(base + offset);
}

void outp(std::uint32_t base, std::uint16_t offset, std::uint8_t value) {
  zebOutp(port(base, offset), value);
}

std::uint8_t inp(std::uint32_t base, std::uint16_t offset) {
  std::uint8_t value = 0xFF;
  zebInp(port(base, offset), &value);
  return value;
}

// Polls the busy bit after an EEPROM command. The budget decides: a board
// that goes idle only after the last sleep has still timed out.
bool waitEepromIdle(std::uint32_t base, int stepMs) {
  int budget = kEepromBudgetMs;
  while ((inp(base, kEepromCommand) & kEepromBusy) != 0 && budget != 0) {
    zebSleep(static_cast<unsigned>(stepMs));
    budget -= stepMs;
  }
  return budget != 0;
}

// The board keeps one byte of each: address >> 3 (arithmetic) and interrupt.
std::uint8_t addressByte(std::int32_t address) {
  return static_cast<std::uint8_t>(address >> 3);
}
std::uint8_t lowByte(std::int32_t value) {
  return static_cast<std::uint8_t>(value);
}

}  // namespace

PackedProtocols packProtocols(const BoardImage &image) {
  // Unsigned arithmetic: codes may be anything a file held, negative included.
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  for (int n = 0; n < 4; ++n) {
    low |= static_cast<std::uint32_t>(image.ports[n].protocol) << (2 * n);
    high |= static_cast<std::uint32_t>(image.ports[n + 4].protocol) << (2 * n);
  }
  return {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(high)};
}

std::int32_t unpackProtocol(PackedProtocols packed, int port) {
  const std::uint8_t byte = port < 4 ? packed.low : packed.high;
  return (byte >> (2 * (port % 4))) & 3;
}

BaseCheck checkBase(std::uint32_t base) {
  if (base == 0) return BaseCheck::kMissing;
  if (base > kLastBase) return BaseCheck::kOutOfRange;
  return BaseCheck::kUsable;
}

bool writeEepromByte(std::uint32_t base, std::uint8_t address, std::uint8_t value) {
  outp(base, kEepromData, value);
  outp(base, kEepromCommand, static_cast<std::uint8_t>(address + kEepromWriteFlag));
  return waitEepromIdle(base, kWritePollMs);
}

bool readEepromByte(std::uint32_t base, std::uint8_t address, std::uint8_t &value) {
  outp(base, kEepromCommand, address);
  if (!waitEepromIdle(base, kReadPollMs)) return false;
  value = inp(base, kEepromData);
  return true;
}

EepromConfig readEepromConfig(std::uint32_t base,
                              const std::function<void(int, const EepromConfig &)> &portRead) {
  EepromConfig config;
  config.protocolsRead = readEepromByte(base, kEepromProtocolsLow, config.protocols.low) &&
                         readEepromByte(base, kEepromProtocolsHigh, config.protocols.high);
  if (!config.protocolsRead) return config;
  for (int n = 0; n < kPortCount; ++n) {
    if (!readEepromByte(base, static_cast<std::uint8_t>(n), config.addressBytes[n])) break;
    if (!readEepromByte(base, static_cast<std::uint8_t>(kEepromInterrupts + n),
                        config.interrupts[n])) {
      config.strandedAddress = true;
      break;
    }
    config.portsRead = n + 1;
    portRead(n, config);
  }
  return config;
}

bool writeEepromConfig(const BoardImage &image, const std::function<void(int)> &portWritten) {
  const PackedProtocols packed = packProtocols(image);
  if (!writeEepromByte(image.base, kEepromProtocolsLow, packed.low) ||
      !writeEepromByte(image.base, kEepromProtocolsHigh, packed.high)) {
    return false;
  }
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    if (!writeEepromByte(image.base, static_cast<std::uint8_t>(n), addressByte(p.address)) ||
        !writeEepromByte(image.base, static_cast<std::uint8_t>(kEepromInterrupts + n),
                         lowByte(p.interrupt))) {
      return false;
    }
    portWritten(n);
  }
  return true;
}

bool programRegisters(const BoardImage &image) {
  const auto writeRegister = [base = image.base](std::uint8_t index, std::uint8_t value) {
    outp(base, kRegisterIndex, index);
    outp(base, kRegisterData, value);
  };
  const PackedProtocols packed = packProtocols(image);
  writeRegister(kRegProtocolsLow, packed.low);
  writeRegister(kRegProtocolsHigh, packed.high);
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    if (p.address == 0) continue;  // an unused port keeps what the board has
    writeRegister(static_cast<std::uint8_t>(n), addressByte(p.address));
    writeRegister(static_cast<std::uint8_t>(kRegInterrupts + n), lowByte(p.interrupt));
  }
  // The board reports port 0's address as it latched it: an address the
  // board cannot hold (not a multiple of 8, 0x800 or more) never matches.
  outp(image.base, kRegisterIndex, kRegReadBack);
  const std::int32_t readBack = static_cast<std::int32_t>(inp(image.base, kRegisterData)) << 3;
  return readBack == image.ports[0].address;
}

}  // namespace portwise
