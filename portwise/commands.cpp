// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands.h"

#include <zebud.h>

#include <limits>
#include <optional>
#include <string_view>

#include "boardtools_version.h"
#include "config_file.h"
#include "standard_options.h"

namespace portwise {

namespace {

constexpr unsigned kGenericBoardBase = 0x100;
constexpr std::uint8_t kGenericBoardMode = 5;
constexpr std::size_t kMenuLineLimit = 255;
// ttyS0 to ttyS3 are the PC's own serial ports: the board's come after them.
constexpr std::int32_t kFirstBoardTty = 4;

// Asks until the answer is in range. Text that does not scan keeps the old
// value (it stays in the input, so asking again would ask for ever).
bool promptDecInRange(State &state, const char *text, std::int32_t &value, std::int32_t low,
                      std::int32_t high, const char *refusal) {
  for (;;) {
    std::int32_t answer = value;
    switch (promptDec(state, text, answer)) {
      case Answer::kEnded:
        return false;
      case Answer::kNotScanned:
        return true;
      case Answer::kScanned:
        if (answer >= low && answer <= high) {
          value = answer;
          return true;
        }
        std::fputs(refusal, state.out);
        break;
    }
  }
}

void runChoice(State &state, char choice) {
  std::string name;
  switch (choice) {
    case '1':
      showEeprom(state);
      break;
    case '2':
      manualEntry(state);
      break;
    case '3':
      if (promptWord(state, "\nEnter filename: ", name) == Answer::kScanned) {
        readConfigFile(state, name);
      }
      break;
    case '4':
      loadFromEeprom(state);
      break;
    case '5':
      programBoard(state);
      break;
    case '6':
      if (loadFromEeprom(state) || !state.inputEnded) programBoard(state);
      break;
    case '7':
      if (promptWord(state, "\nEnter filename: ", name) == Answer::kScanned) {
        writeConfigFile(state, name);
      }
      break;
    case '8':
      saveToEeprom(state);
      break;
    case '9':
      promptBase(state, "Enter base address in HEX: ");
      break;
    default:  // 'Q' too: only lower-case 'q' quits
      break;
  }
}

void printMenu(State &state) {
  std::FILE *out = state.out;
  std::fputs("\n1) Display EEPROM contents\n", out);
  std::fputs("2) User Input ->   Memory\n", out);
  std::fputs("3) File       ->   Memory\n", out);
  std::fputs("4) EEPROM     ->   Memory\n", out);
  std::fputs("5) Memory     ->   Board Registers\n", out);
  std::fputs("6) EEPROM     ->   Board Registers\n", out);
  std::fputs("7) Memory     ->   File\n", out);
  std::fputs("8) Memory     ->   EEPROM\n", out);
  std::fprintf(out, "9) Change board base address (currently 0x%x)\n", state.image.base);
  std::fputs("Q) Quit\n", out);
  std::fputs("\n> ", out);
}

// Each command's actions after the base address argument; they stop early
// only when the input ends at a prompt, and -ss when the load fails (its
// lines would describe whatever memory held).
enum class Command {
  kDisplay,
  kEepromToBoard,
  kFileToBoard,
  kFileToBoardAndEeprom,
  kEepromToFile,
  kSerialPorts,
};

// Runs every action of the command, as the command line always has; false when
// any of them failed, so a script or a boot service can tell.
bool runCommand(State &state, Command command, const std::string &file, std::int32_t firstTty) {
  bool ok = true;
  switch (command) {
    case Command::kDisplay:
      ok = loadFromEeprom(state);
      if (!ok && state.inputEnded) return false;
      showImage(state);
      break;
    case Command::kEepromToBoard:
      ok = loadFromEeprom(state);
      if (!ok && state.inputEnded) return false;
      showImage(state);
      ok = programBoard(state) && ok;
      break;
    case Command::kFileToBoard:
      ok = readConfigFile(state, file);
      showImage(state);
      ok = programBoard(state) && ok;
      break;
    case Command::kFileToBoardAndEeprom:
      ok = readConfigFile(state, file);
      showImage(state);
      ok = saveToEeprom(state) && ok;
      ok = programBoard(state) && ok;
      break;
    case Command::kEepromToFile:
      ok = loadFromEeprom(state);
      if (!ok && state.inputEnded) return false;
      showImage(state);
      ok = writeConfigFile(state, file) && ok;
      break;
    case Command::kSerialPorts:
      // Only the lines, no listing: the progress line above them says the
      // load went well, and a failed load has already said why.
      ok = loadFromEeprom(state);
      if (ok) showSetserial(state, firstTty);
      break;
  }
  return ok;
}

struct Option {
  std::string_view keyword;
  Command command;
  bool takesFile;
  bool takesFirstTty = false;  // a decimal argument after the base address
};

constexpr Option kOptions[] = {
    {"-d", Command::kDisplay, false},      {"-e", Command::kEepromToBoard, false},
    {"-lf", Command::kFileToBoard, true},  {"-le", Command::kFileToBoardAndEeprom, true},
    {"-se", Command::kEepromToFile, true}, {"-ss", Command::kSerialPorts, false, true},
};

// The whole argument must be a decimal number of 0 or more: "4x" is a typo,
// not ttyS4. The eighth port's number must fit too; the scan saturates at the
// largest int32, so a number too long for it is refused here as well.
std::optional<std::int32_t> scanFirstTty(const std::string &text) {
  console::Input argument(text);
  std::int32_t value = -1;
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max() - (kPortCount - 1);
  if (console::scan(argument, "%d ", {&value}) != 1 || !argument.atEnd() || value < 0 ||
      value > kLargest) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void startUp(State &state) {
  std::fputs("\nPORTWISE.EXE   Talvo series Configuration Program\n", state.out);
  std::fputs("v2.0 2-18-06  Copyright (c) 2006 Corvane Corporation\n\n", state.out);
  const int libraryStatus = zebInit(ZEB_VERSION_PORTWISE);
  BoardConfigBlock block{};
  block.base = kGenericBoardBase;
  block.mode = kGenericBoardMode;
  BoardHandle handle = 0;  // never used: portwise reaches the board by port I/O only
  const int boardStatus = zebInitBoard(ZEB_BOARD_PORTS, &block, &handle);
  if ((libraryStatus & 0xFF) + (boardStatus & 0xFF) != 0) {
    std::fputs("ZEBUD Error. Please check ZEBUD version and installation\n", state.out);
  }
}

void printUsage(State &state) {
  std::FILE *out = state.out;
  std::fputs("Usage (baseaddr = optional argument, base address of board in HEX):\n", out);
  std::fputs("portwise -d baseaddr             Display EEPROM Contents\n", out);
  std::fputs("portwise -e baseaddr             Load configuration from EEPROM to Board\n", out);
  std::fputs("portwise -lf filename            Load configuration from File to Board\n", out);
  std::fputs("portwise -le filename baseaddr   Load configuration from File to Board+EEPROM\n",
             out);
  std::fputs("portwise -se filename baseaddr   Save configuration from EEPROM to File\n", out);
}

int runCommandLine(State &state, const std::vector<std::string> &args) {
  const Option *option = nullptr;
  for (const Option &candidate : kOptions) {
    if (!args.empty() && args[0] == candidate.keyword) option = &candidate;
  }
  if (option == nullptr) {  // "/?", "-help" and anything unknown
    printUsage(state);
    const bool asked = !args.empty() && (args[0] == "/?" || args[0] == "-help");
    return asked ? kExitSuccess : kExitUsage;
  }
  std::size_t next = 1;
  std::string file;
  if (option->takesFile) {
    if (args.size() <= next) {
      std::fprintf(state.out, "%s needs a file name.\n\n", args[0].c_str());
      printUsage(state);
      return kExitUsage;
    }
    file = args[next++];
  }
  std::int32_t firstTty = kFirstBoardTty;
  if (option->takesFirstTty && args.size() > next + 1) {
    const std::optional<std::int32_t> scanned = scanFirstTty(args[next + 1]);
    if (!scanned) {
      std::fprintf(state.out,
                   "%s: the first ttyS number must be a decimal number of 0 or more, not "
                   "\"%s\".\n\n",
                   args[0].c_str(), args[next + 1].c_str());
      printUsage(state);
      return kExitUsage;
    }
    firstTty = *scanned;
  }
  if (args.size() > next) {
    console::Input argument(args[next]);
    console::scanHex(argument, state.image.base);  // no number: base stays 0 and is asked for
  }
  std::fputs("\n", state.out);
  return runCommand(state, option->command, file, firstTty) ? kExitSuccess : kExitFailed;
}

void runMenu(State &state) {
  char choice = '9';  // the first pass asks for the base address at once
  char previous = '\0';
  for (bool first = true;; first = false) {
    if (!first) {
      // After '1' the EEPROM listing stays just above the menu.
      if (previous != '1') showImage(state);
      printMenu(state);
      const auto line = console::readLine(*state.in, kMenuLineLimit);
      if (!line) return;
      choice = line->empty() ? '\0' : (*line)[0];
      std::fputs("\n\n", state.out);
    }
    if (choice == 'q') return;
    runChoice(state, choice);
    if (state.inputEnded) return;
    previous = choice;
  }
}

void manualEntry(State &state) {
  BoardImage &image = state.image;
  if (promptBase(state, "Enter Base Address in HEX: ") == Answer::kEnded) return;
  std::fputs("\n", state.out);
  // Sorvan boards take a protocol per port; for others it is not asked. An
  // answer that does not scan counts as 0.
  std::int32_t asksProtocols = 0;
  if (promptDec(state, "If configuring Sorvan enter 1, else 0: ", asksProtocols) ==
      Answer::kEnded) {
    return;
  }
  std::fputs("\n", state.out);
  for (int n = 0; n < kPortCount; ++n) {
    PortConfig &p = image.ports[n];
    std::fprintf(state.out, "Port %d:\n", n);
    auto address = static_cast<std::uint32_t>(p.address);
    if (promptHex(state, "Enter Address in HEX: ", address) == Answer::kEnded) return;
    p.address = static_cast<std::int32_t>(address);
    // The board keeps one byte of interrupt and two bits of protocol; more
    // would be cut or spill into the next ports' bits.
    if (!promptDecInRange(state, "Enter interrupt in DEC: ", p.interrupt, 0, 255,
                          "The interrupt must be 0 to 255.\n")) {
      return;
    }
    if (asksProtocols != 0 &&
        !promptDecInRange(state, "Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): ",
                          p.protocol, 0, 3, "The serial protocol must be 0 to 3.\n")) {
      return;
    }
  }
  image.loaded = true;
}

void printHelp(State &state) {
  std::FILE *out = state.out;
  std::fputs(
      "Configures the Talvo eight-port serial board; without an option, an interactive menu.\n\n",
      out);
  printUsage(state);
  std::fputs(
      "portwise -ss baseaddr N          Print setserial lines, ports from /dev/ttyS<N> (4)\n", out);
  std::fputs("portwise --help                  Show this help\n", out);
  std::fputs("portwise --version               Show the version\n\n", out);
  std::fputs("Exit status: 0 done, 1 an action failed, 2 a command line that cannot be used.\n",
             out);
}

int runPortwise(State &state, const std::vector<std::string> &args) {
  switch (cli::findStandardOption(args)) {
    case cli::StandardOption::kHelp:
      printHelp(state);
      return kExitSuccess;
    case cli::StandardOption::kVersion:
      cli::printVersion(state.out, "portwise", BOARDTOOLS_PACKAGE);
      return kExitSuccess;
    case cli::StandardOption::kNone:
      break;
  }
  startUp(state);
  if (!args.empty()) return runCommandLine(state, args);
  runMenu(state);
  return kExitSuccess;
}

}  // namespace portwise
