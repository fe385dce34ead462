// SPDX-License-Identifier: GPL-2.0-or-later
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "boardtools_version.h"
#include "calview.h"
#include "standard_options.h"

namespace calview {
namespace {

struct BoardModel {
  char key;
  std::string_view line;
  std::uint8_t type;
};

// How the analog boards are opened: access mode 1, their 10 MHz clock, and
// five wait states on each port access.
constexpr std::uint8_t kBoardMode = 1;
constexpr std::uint32_t kBoardClockHz = 10000000;
constexpr std::uint8_t kBoardWaitStates = 5;

constexpr std::array<BoardModel, 3> kModels{{
    {'1', "1) Varnel\n", ZEB_BOARD_VARNEL},
    {'2', "2) Kestrin\n", ZEB_BOARD_KESTRIN},
    {'3', "3) Mobrey\n", ZEB_BOARD_MOBREY},
}};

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
    for (const BoardModel &model : kModels)
      std::fwrite(model.line.data(), 1, model.line.size(), s.out);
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

int run(State &s, const std::vector<std::string> &args) {
  switch (cli::findStandardOption(args)) {
    case cli::StandardOption::kHelp:
      std::fputs(
          "Usage: calview\n"
          "Dumps and edits the calibration EEPROM of a Varnel, Kestrin or Mobrey analog board\n"
          "through a one-key menu. Standard input may be a pipe: every byte is one key press.\n\n"
          "calview --help                   Show this help\n"
          "calview --version                Show the version\n",
          s.out);
      return 0;
    case cli::StandardOption::kVersion:
      cli::printVersion(s.out, "calview", BOARDTOOLS_PACKAGE);
      return 0;
    case cli::StandardOption::kNone:
      break;
  }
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

  BoardConfigBlock block{};
  block.base = readBaseAddress(s);
  block.mode = kBoardMode;
  block.clock = kBoardClockHz;
  block.waitStates = kBoardWaitStates;
  if ((zebInitBoard(*type, &block, &s.board) & 0xFF) != 0) {
    std::fputs("Could not initialize the board\n", s.out);
    return 2;
  }

  while (menuOnce(s)) {
  }
  zebFreeBoard(s.board);
  return zebFree() & 0xFF;
}

}  // namespace calview
