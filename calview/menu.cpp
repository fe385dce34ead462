// SPDX-License-Identifier: GPL-2.0-or-later
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "calview.h"

namespace calview {
namespace {

// Reads one key press and shows it after the prompt. At the end of the input
// only the prompt line is ended.
std::optional<unsigned char> promptKey(State &s) {
  std::fputs(": ", s.out);
  const std::optional<unsigned char> key = console::readKey(s.in);
  if (key) {
    std::fprintf(s.out, "%c\n\n", *key);
  } else {
    std::fputs("\n", s.out);
  }
  return key;
}

std::optional<std::uint8_t> chooseBoardType(State &s) {
  for (;;) {
    std::fputs("Choose board type: \n", s.out);
    for (const BoardModel &model : kModels) std::fprintf(s.out, "%c) %s\n", model.key, model.name);
    const std::optional<unsigned char> key = promptKey(s);
    if (!key) return std::nullopt;
    for (const BoardModel &model : kModels) {
      if (static_cast<unsigned char>(model.key) == *key) return model.type;
    }
  }
}

std::uint16_t readBaseAddress(State &s) {
  std::fputs("Enter the base address (e.g. \"0x300\"): ", s.out);
  std::uint32_t base = 0;  // stays 0 when the reply is no number, or there is none
  {
    const console::LineMode line(s.in.fd());
    console::scanHex(s.in, base);
    // The rest of the address line is dropped so that its line end does not
    // count as the first menu key.
    console::skipLine(s.in);
  }
  return static_cast<std::uint16_t>(base);
}

// One pass of the menu; false when the user quits or the input has ended.
bool menuOnce(State &s) {
  std::fputs(
      "\nMenu:\n"
      "1) Dump EEPROM Contents in HEX\n"
      "2) Dump EEPROM Contents in DECIMAL\n"
      "3) View A/D Calibration settings\n"
      "4) Get/Set Boot Mode\n"
      "5) Reference Voltages\n"
      "6) Quit\n",
      s.out);
  const std::optional<unsigned char> key = promptKey(s);
  if (!key) return false;
  switch (*key) {
    case '1':
      return dumpEeprom(s, true);
    case '2':
      return dumpEeprom(s, false);
    case '3':
      return showCalibration(s);
    case '4':
      return bootMode(s);
    case '5':
      showReferences(s);
      return true;
    case '6':
    case 'q':
      return false;
    default:
      return true;
  }
}

}  // namespace

int runMenu(State &s) {
  if ((zebInit(ZEB_VERSION_CALVIEW) & 0xFF) != 0) {
    std::fputs("Could not initialize ZEBUD\n", s.out);
    return 1;
  }
  // Key mode from the first key prompt to the end: keys typed while a view is
  // busy are neither echoed nor held back for a line.
  const console::KeyMode keys(s.in.fd());
  const std::optional<std::uint8_t> type = chooseBoardType(s);
  if (!type) {
    std::fputs("No board chosen: end of input\n", s.out);
    zebFree();
    return kExitNoBoardChosen;
  }

  if (openBoard(*type, readBaseAddress(s), s.board) != 0) {
    std::fputs("Could not initialize the board\n", s.out);
    return 2;
  }

  while (menuOnce(s)) {
  }
  zebFreeBoard(s.board);
  return zebFree() & 0xFF;
}

}  // namespace calview
