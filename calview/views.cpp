// SPDX-License-Identifier: GPL-2.0-or-later
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "calview.h"

namespace calview {

std::uint8_t readByte(State &s, std::uint16_t address) {
  std::uint8_t value = 0xFF;  // what an unanswered read leaves
  // Once a read has failed on the command line the board is asked nothing
  // more: a board that does not answer may take its time over every call.
  if (s.examineReads && s.fault) return value;
  const int status = zebGetEEPROM(s.board, address, &value) & 0xFF;
  if (status != 0 && s.examineReads) s.fault = ByteFault{address, status};
  return value;
}

namespace {

std::uint16_t modeAddress(int mode, int trimDac) {
  return static_cast<std::uint16_t>(kModeTable + kTrimDacs * mode + trimDac);
}

// Any key continues; false when the input has ended.
bool waitForKey(State &s) {
  std::fputs("\nPress ENTER to continue\n", s.out);
  return console::readKey(s.in).has_value();
}

void printRow(State &s, const std::array<std::uint8_t, kTrimDacs> &values) {
  for (std::uint8_t v : values) std::fprintf(s.out, " |  %02X (%03d)", v, v);
  std::fputs("\n", s.out);
}

}  // namespace

void printDump(State &s, bool hex) {
  std::fputs("EEPROM Contents:\n\n", s.out);
  for (int a = 0; a < kEepromSize; ++a) {
    const std::uint8_t value = readByte(s, static_cast<std::uint16_t>(a));
    if (a % 8 == 0) std::fprintf(s.out, "%03d:  ", a);
    std::fprintf(s.out, hex ? "%02X " : "%03d ", value);
    if ((a + 1) % 4 == 0) std::fputs("   ", s.out);
    if ((a + 1) % 8 == 0) std::fputs("\n", s.out);
  }
}

bool dumpEeprom(State &s, bool hex) {
  printDump(s, hex);
  return waitForKey(s);
}

void printCalibration(State &s) {
  std::fputs(
      "A/D Calibration Settings:\n\n"
      "  Mode | TrimDAC 0 | TrimDAC 1 | TrimDAC 2 | TrimDAC 3\n"
      "-------+-----------+-----------+-----------+------------\n",
      s.out);
  std::array<std::uint8_t, kTrimDacs> row{};
  for (int k = 0; k < kTrimDacs; ++k)
    row[k] = readByte(s, static_cast<std::uint16_t>(kBootValues + k));
  std::fputs("  Boot", s.out);
  printRow(s, row);
  for (int m = 0; m < kModes; ++m) {
    for (int k = 0; k < kTrimDacs; ++k) row[k] = readByte(s, modeAddress(m, k));
    std::fprintf(s.out, "   %02d ", m);
    printRow(s, row);
  }
}

bool showCalibration(State &s) {
  printCalibration(s);
  return waitForKey(s);
}

std::optional<int> findBootMode(State &s, const std::function<void()> &afterEachRead) {
  auto read = [&](std::uint16_t address) {
    const std::uint8_t value = readByte(s, address);
    afterEachRead();
    return value;
  };
  std::array<std::uint8_t, kTrimDacs> boot{};
  for (int k = 0; k < kTrimDacs; ++k) boot[k] = read(static_cast<std::uint16_t>(kBootValues + k));
  for (int m = 0; m < kModes; ++m) {
    std::array<std::uint8_t, kTrimDacs> row{};
    for (int k = 0; k < kTrimDacs; ++k) row[k] = read(modeAddress(m, k));
    if (row == boot) return m;
  }
  return std::nullopt;
}

bool setBootMode(State &s, int mode) {
  bool written = true;
  for (int k = 0; k < kTrimDacs; ++k) {
    const std::uint8_t value = readByte(s, modeAddress(mode, k));
    if (s.fault) return false;  // the byte is not known: nothing is written from it
    const int status = zebSetEEPROM(s.board, static_cast<std::uint16_t>(kBootValues + k), value);
    written = written && (status & 0xFF) == 0;
  }
  return written;
}

bool bootMode(State &s) {
  static constexpr std::array<char, 4> kSpinner{'|', '/', '-', '\\'};
  unsigned turn = 0;
  std::fputs("Current boot mode:  ", s.out);
  // One character position turns while the EEPROM is read, byte by byte.
  const std::optional<int> current = findBootMode(s, [&] {
    std::fprintf(s.out, "\b%c", kSpinner[turn++ % kSpinner.size()]);
    std::fflush(s.out);
  });
  if (current) {
    std::fprintf(s.out, "\b%d\n\n", *current);
  } else {
    std::fputs("\bUndefined\n\n", s.out);
  }

  std::int32_t mode = -1;
  {
    const console::LineMode line(s.in.fd());
    while (mode < 0 || mode >= kModes) {
      std::fputs("Enter new boot mode: ", s.out);
      if (!console::scanDec(s.in, mode) && s.in.atEnd()) {
        std::fputs("\n", s.out);
        return false;
      }
      // The reply is the line that holds it: what follows the number, or text
      // that is no number at all, must not meet the next prompt or the menu.
      console::skipLine(s.in);
      if (mode < 0 || mode >= kModes) std::fputs("Invalid Mode (must be 0-15)\n", s.out);
    }
  }

  // "Done" only when the board took every byte: a write it refused must not
  // pass for a new boot mode.
  const bool written = setBootMode(s, mode);
  std::fputs(written ? "\nDone\n\n" : "\nEEPROM write error: boot mode not saved\n\n", s.out);
  return true;
}

double decodeReference(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  const int whole = (b0 >> 1) & 0x3F;
  const std::uint32_t count = (std::uint32_t{b0} & 1u) << 16 | std::uint32_t{b1} << 8 | b2;
  const double value = whole + count / 100000.0;
  return (b0 & 0x80) ? -value : value;
}

void printReferences(State &s) {
  std::fputs("Current Reference Voltages:\n\n", s.out);
  for (int r = 0; r < kReferenceCount; ++r) {
    const auto at = [&](int i) { return static_cast<std::uint16_t>(kReferences + 3 * r + i); };
    // One read per statement: as arguments of one call their order would be
    // the compiler's, and the board would see the bytes read backwards.
    const std::uint8_t b0 = readByte(s, at(0));
    const std::uint8_t b1 = readByte(s, at(1));
    const std::uint8_t b2 = readByte(s, at(2));
    const double volts = decodeReference(b0, b1, b2);
    std::fprintf(s.out, "Reference %d: %9.2f\n", r, volts);
  }
}

void showReferences(State &s) {
  std::fputs("\n", s.out);
  printReferences(s);
}

}  // namespace calview
