// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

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

constexpr const char *kReadError = "\nEEPROM read error:  read operation timed out.\n\n";
constexpr const char *kWriteError = "\nEEPROM write error:  write operation timed out.\n\n";
constexpr const char *kNotRead = "EEPROM not read";
constexpr const char *kNotWritten = "EEPROM not written";
constexpr const char *kNotProgrammed = "board not programmed";

std::uint16_t port(const State &state, std::uint16_t offset) {
  return static_cast<std::uint16_t>(state.image.base + offset);
}

void outp(const State &state, std::uint16_t offset, std::uint8_t value) {
  zebOutp(port(state, offset), value);
}

std::uint8_t inp(const State &state, std::uint16_t offset) {
  std::uint8_t value = 0xFF;
  zebInp(port(state, offset), &value);
  return value;
}

// Polls the busy bit after an EEPROM command. The budget decides: a board
// that goes idle only after the last sleep has still timed out.
bool waitEepromIdle(const State &state, int stepMs) {
  int budget = kEepromBudgetMs;
  while ((inp(state, kEepromCommand) & kEepromBusy) != 0 && budget != 0) {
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

bool promptBaseIfMissing(State &state) {
  if (state.image.base != 0) return true;
  return promptHex(state, "Enter Base Address in HEX: ", state.image.base) != Answer::kEnded;
}

// Base 0 means no base address was given: the board's ports would then be
// I/O ports 0 to 5 of the PC, its DMA controller. A base whose eight ports
// pass 0xffff wraps round to the same ports. Refuse both before touching them.
bool baseUsable(State &state, const char *refused) {
  const std::uint32_t base = state.image.base;
  if (base == 0) {
    std::fprintf(state.out, "No base address given: %s\n\n", refused);
    return false;
  }
  if (base > kLastBase) {
    std::fprintf(state.out, "Base address 0x%x is out of range: %s\n\n", base, refused);
    return false;
  }
  return true;
}

// Progress of the slow EEPROM transfers goes out at once: on a terminal,
// standard output waits for a line end, and a dead EEPROM takes seconds.
void showProgress(const State &state, const char *text) {
  std::fputs(text, state.out);
  std::fflush(state.out);
}

bool readProtocols(State &state, PackedProtocols &packed) {
  return readEepromByte(state, kEepromProtocolsLow, packed.low) &&
         readEepromByte(state, kEepromProtocolsHigh, packed.high);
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

const char *protocolName(std::int32_t protocol) {
  switch (protocol) {
    case 0:
      return "RS232";
    case 1:
      return "RS422";
    default:
      return "RS485";
  }
}

namespace {

Answer answer(State &state, bool scanned) {
  if (scanned) return Answer::kScanned;
  if (!state.in->atEnd()) return Answer::kNotScanned;
  state.inputEnded = true;
  return Answer::kEnded;
}

}  // namespace

Answer promptHex(State &state, const char *text, std::uint32_t &value) {
  std::fputs(text, state.out);
  return answer(state, console::scanHex(*state.in, value));
}

Answer promptDec(State &state, const char *text, std::int32_t &value) {
  std::fputs(text, state.out);
  return answer(state, console::scanDec(*state.in, value));
}

Answer promptWord(State &state, const char *text, std::string &value) {
  std::fputs(text, state.out);
  return answer(state, console::scanWord(*state.in, value));
}

bool writeEepromByte(State &state, std::uint8_t address, std::uint8_t value) {
  outp(state, kEepromData, value);
  outp(state, kEepromCommand, static_cast<std::uint8_t>(address + kEepromWriteFlag));
  return waitEepromIdle(state, kWritePollMs);
}

bool readEepromByte(State &state, std::uint8_t address, std::uint8_t &value) {
  outp(state, kEepromCommand, address);
  if (!waitEepromIdle(state, kReadPollMs)) return false;
  value = inp(state, kEepromData);
  return true;
}

bool loadFromEeprom(State &state) {
  if (!promptBaseIfMissing(state) || !baseUsable(state, kNotRead)) return false;
  BoardImage &image = state.image;
  std::fprintf(state.out, "Reading configuration from EEPROM at base address 0x%x", image.base);
  std::fflush(state.out);
  PackedProtocols packed;
  if (!readProtocols(state, packed)) {
    std::fputs(kReadError, state.out);
    return false;
  }
  for (int n = 0; n < kPortCount; ++n) {
    PortConfig &p = image.ports[n];
    std::uint8_t byte = 0;
    // Each byte lands in the image as soon as it is read: a timeout part way
    // leaves the earlier ports loaded, and this port's raw address byte.
    if (!readEepromByte(state, static_cast<std::uint8_t>(n), byte)) {
      std::fputs(kReadError, state.out);
      return false;
    }
    p.address = byte;
    if (!readEepromByte(state, static_cast<std::uint8_t>(kEepromInterrupts + n), byte)) {
      std::fputs(kReadError, state.out);
      return false;
    }
    p.interrupt = byte;
    p.address <<= 3;
    p.protocol = unpackProtocol(packed, n);
    showProgress(state, ".");
  }
  std::fputs("Done\n\n", state.out);
  image.loaded = true;
  return true;
}

bool saveToEeprom(State &state) {
  const BoardImage &image = state.image;
  if (!image.loaded) {
    std::fputs("No configuration in memory!\n", state.out);
    return false;
  }
  if (!baseUsable(state, kNotWritten)) return false;
  showProgress(state, "Writing configuration to EEPROM");
  const PackedProtocols packed = packProtocols(image);
  if (!writeEepromByte(state, kEepromProtocolsLow, packed.low) ||
      !writeEepromByte(state, kEepromProtocolsHigh, packed.high)) {
    std::fputs(kWriteError, state.out);
    return false;
  }
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    if (!writeEepromByte(state, static_cast<std::uint8_t>(n), addressByte(p.address)) ||
        !writeEepromByte(state, static_cast<std::uint8_t>(kEepromInterrupts + n),
                         lowByte(p.interrupt))) {
      std::fputs(kWriteError, state.out);
      return false;
    }
    showProgress(state, ".");
  }
  std::fputs("Done\n\n", state.out);
  return true;
}

void showEeprom(State &state) {
  if (!promptBaseIfMissing(state) || !baseUsable(state, kNotRead)) return;
  std::fprintf(state.out, "\nEEPROM config at 0x%x:\n", state.image.base);
  std::fputs("Port\tAddress\tInterrupt  SerialProto\n", state.out);
  PackedProtocols packed;
  if (!readProtocols(state, packed)) {
    std::fputs(kReadError, state.out);
    return;
  }
  for (int n = 0; n < kPortCount; ++n) {
    std::uint8_t address = 0;
    std::uint8_t interrupt = 0;
    if (!readEepromByte(state, static_cast<std::uint8_t>(n), address) ||
        !readEepromByte(state, static_cast<std::uint8_t>(kEepromInterrupts + n), interrupt)) {
      std::fputs(kReadError, state.out);
      return;
    }
    std::fprintf(state.out, " %d\t 0x%x\t    %d\t    %s\n", n, address << 3, interrupt,
                 protocolName(unpackProtocol(packed, n)));
  }
}

bool programBoard(State &state) {
  if (!baseUsable(state, kNotProgrammed)) return false;
  const BoardImage &image = state.image;
  std::fputs("Reconfiguring board...", state.out);
  const auto writeRegister = [&state](std::uint8_t index, std::uint8_t value) {
    outp(state, kRegisterIndex, index);
    outp(state, kRegisterData, value);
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
  outp(state, kRegisterIndex, kRegReadBack);
  const std::int32_t readBack = static_cast<std::int32_t>(inp(state, kRegisterData)) << 3;
  if (readBack == image.ports[0].address) {
    std::fputs("Done\n\n", state.out);
    return true;
  }
  std::fputs("FAILED\n\n", state.out);
  return false;
}

void showImage(State &state) {
  const BoardImage &image = state.image;
  if (!image.loaded) return;
  std::fprintf(state.out, "Base Address: 0x%x\n", image.base);
  std::fputs("Port\tAddress\tInterrupt\tSerialProto\n", state.out);
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    std::fprintf(state.out, " %d\t 0x%x\t    %d\t    %s\n", n, static_cast<unsigned>(p.address),
                 p.interrupt, protocolName(p.protocol));
  }
}

void showSetserial(State &state, std::int32_t firstTty) {
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = state.image.ports[n];
    if (p.address == 0) continue;  // an unused port has no device
    // 64-bit: a first number near the top of int32 must not overflow.
    std::fprintf(state.out, "setserial /dev/ttyS%lld port 0x%x irq %d uart 16550A\n",
                 static_cast<long long>(firstTty) + n, static_cast<unsigned>(p.address),
                 p.interrupt);
  }
}

}  // namespace portwise
