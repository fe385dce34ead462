// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/serial_board.h"

namespace zebud::sim {
namespace {

// I/O map, offsets from the base address.
constexpr unsigned kIndexPort = 0;    // write: register index
constexpr unsigned kDataPort = 1;     // read/write: the indexed register
constexpr unsigned kCommandPort = 4;  // write: EEPROM command; read: status
constexpr unsigned kLatchPort = 5;    // read/write: EEPROM data latch

constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kWriteCommand = 0x80;  // command = address + 0x80 for a write
constexpr uint8_t kReadbackRegister = 0x80;

SimClock::Duration ms(uint32_t milliseconds) {
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

uint8_t SerialBoard::read(unsigned offset, const SimClock &clock) const {
  switch (offset) {
    case kDataPort:
      // The board answers register 0x80 with port 0's address as it holds it
      // (register 0); a "readback" value stands in for a board that does not.
      if (index == kReadbackRegister) return readback.value_or(registers[0]);
      return registers[index];
    case kCommandPort:
      return hung || clock.now() < busyUntil ? kBusy : 0;
    case kLatchPort:
      return latch;
    default:
      return 0xFF;  // the index port is write-only; offsets 2, 3, 6, 7 hold nothing
  }
}

std::optional<Edit> SerialBoard::write(unsigned offset, uint8_t value, const SimClock &clock) {
  switch (offset) {
    case kIndexPort:
      index = value;
      return std::nullopt;
    case kDataPort:
      registers[index] = value;
      return setArrayElement("registers", index, value, 0);
    case kLatchPort:
      latch = value;
      return std::nullopt;
    case kCommandPort:
      break;
    default:
      return std::nullopt;
  }
  // A hung board takes no more commands; commands for addresses past the
  // EEPROM's 32 bytes are ignored without going busy.
  bool isWrite = value >= kWriteCommand;
  unsigned address = isWrite ? value - kWriteCommand : value;
  if (hung || address >= kEepromSize) return std::nullopt;
  uint64_t &count = isWrite ? writeCommands : readCommands;
  const std::optional<uint64_t> &limit = isWrite ? answerWrites : answerReads;
  if (limit && count >= *limit) {
    hung = true;
    return std::nullopt;
  }
  ++count;
  if (!isWrite) {
    latch = eeprom[address];
    busyUntil = clock.now() + ms(eepromReadMs);
    return std::nullopt;
  }
  eeprom[address] = latch;
  busyUntil = clock.now() + ms(eepromWriteMs);
  return setArrayElement("eeprom", address, latch, 0xFF);
}

void SerialBoard::rollBackWrite(const SerialBoard &before, unsigned offset) {
  *this = before;
  if (offset == kCommandPort) busyUntil = SimClock::Duration::max();
}

SerialBoard parseSerialBoard(const Json &j, const std::string &where, size_t index) {
  SerialBoard board;
  const Json *base = member(j, "base");
  if (base == nullptr) throw FileError(fieldName(where, "base") + ": missing");
  board.base = static_cast<uint16_t>(
      readInteger(*base, fieldName(where, "base"), 0, 0x10000 - SerialBoard::kPorts));
  board.ref = {index, "serial", board.base, -1};

  board.eeprom.fill(0xFF);  // an erased cell reads all ones
  if (const Json *eeprom = member(j, "eeprom")) {
    std::vector<uint8_t> bytes = readBytes(*eeprom, fieldName(where, "eeprom"), 32);
    std::copy(bytes.begin(), bytes.end(), board.eeprom.begin());
  }
  if (const Json *registers = member(j, "registers")) {
    std::vector<uint8_t> bytes = readBytes(*registers, fieldName(where, "registers"), 256);
    std::copy(bytes.begin(), bytes.end(), board.registers.begin());
  }
  constexpr int64_t kHour = 3'600'000;
  if (const Json *v = member(j, "eeprom_write_ms")) {
    board.eepromWriteMs =
        static_cast<uint32_t>(readInteger(*v, fieldName(where, "eeprom_write_ms"), 0, kHour));
  }
  if (const Json *v = member(j, "eeprom_read_ms")) {
    board.eepromReadMs =
        static_cast<uint32_t>(readInteger(*v, fieldName(where, "eeprom_read_ms"), 0, kHour));
  }
  if (const Json *v = member(j, "answer_reads")) {
    board.answerReads = readInteger(*v, fieldName(where, "answer_reads"), 0, INT64_MAX);
  }
  if (const Json *v = member(j, "answer_writes")) {
    board.answerWrites = readInteger(*v, fieldName(where, "answer_writes"), 0, INT64_MAX);
  }
  if (const Json *v = member(j, "readback")) {
    board.readback = static_cast<uint8_t>(readInteger(*v, fieldName(where, "readback"), 0, 255));
  }
  return board;
}

}  // namespace zebud::sim
