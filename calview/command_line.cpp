// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "boardtools_version.h"
#include "escaped.h"
#include "image_file.h"
#include "messages.h"
#include "number.h"
#include "option_value.h"
#include "replace_file.h"
#include "standard_options.h"
#include "system_error.h"

namespace calview {
namespace {

// One action option of the command line: its spelling, the kind of action it adds, and the words
// used when its argument is missing, as in "option '--save' needs a file name".
struct ActionOption {
  std::string_view option;
  Action::Kind kind;
  const char *needs;  // what a missing argument is called
};

// Searched by takeAction to recognise an option and by labelOf, which drops the leading "--" of
// the spelling to start an action's result line.
constexpr std::array<ActionOption, 5> kActionOptions{{
    {"--save", Action::Kind::kSave, "a file name"},
    {"--load", Action::Kind::kLoad, "a file name"},
    {"--verify", Action::Kind::kVerify, "a file name"},
    {"--boot-mode", Action::Kind::kBootMode, "a mode from 0 to 15"},
    {"--show", Action::Kind::kShow, "a view"},
}};

struct ViewName {
  std::string_view name;
  View view;
};

// The names --show accepts, compared exactly, so a view name in another case is refused as
// unknown.
constexpr std::array<ViewName, 5> kViews{{
    {"hex", View::kHex},
    {"decimal", View::kDecimal},
    {"table", View::kTable},
    {"boot-mode", View::kBootMode},
    {"references", View::kReferences},
}};

// How the line of an action starts: "save before.cal", "boot-mode 5".
std::string labelOf(const Action &action) {
  // Each kind appears once in kActionOptions, so the first match gives the label; a kSave action
  // with argument "before.cal" gives "save before.cal".
  for (const ActionOption &option : kActionOptions) {
    if (option.kind == action.kind) {
      return std::string(option.option.substr(2)) + " " + terminal::escaped(action.argument);
    }
  }
  // Reached only for a kind that kActionOptions lacks; the label is then the argument alone.
  return terminal::escaped(action.argument);
}

// "1 byte" for one, otherwise the plural: "0 bytes", "128 bytes".
std::string bytesText(int count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Reads an option's argument: "--save FILE" or "--save=FILE".
class Arguments {
 public:
  // Keeps a reference to args, so the vector must outlive this object; next_ is the index of the
  // word being looked at.
  explicit Arguments(const std::vector<std::string> &args) : args_(args) {}

  // word() and takeFlag read args_[next_] without a bounds check, so callers test done() first, as
  // the loop in parseCommandLine does.
  bool done() const { return next_ == args_.size(); }
  const std::string &word() const { return args_[next_]; }

  // Whether the current word is this option; if it is, its argument goes to
  // value (empty when there is none) and the words are moved past it.
  bool take(std::string_view option, std::string &value) {
    const std::optional<std::string_view> given = cli::optionValue(args_, next_, option);
    // Not this option: next_ is left as it was, so the caller can try another option on the same
    // word.
    if (!given) return false;
    value = *given;
    ++next_;  // past the option's last word
    return true;
  }

  bool takeFlag(std::string_view option) {
    // A flag takes no argument and matches only when the word is exactly the option.
    if (args_[next_] != option) return false;
    ++next_;
    return true;
  }

 private:
  const std::vector<std::string> &args_;
  std::size_t next_ = 0;
};

// Tries every action option on the current word; true adds one Action to line.actions, false
// leaves the reason in why. The flags and takeBoard have been tried before, so a word that is no
// action option is refused here.
bool takeAction(Arguments &args, CommandLine &line, std::string &why) {
  for (const ActionOption &option : kActionOptions) {
    std::string value;
    if (!args.take(option.option, value)) continue;
    // A missing or empty argument is refused here, so no action ever runs with an empty file name,
    // mode or view.
    if (value.empty()) {
      why = "option '" + std::string(option.option) + "' needs " + option.needs;
      return false;
    }
    Action action{option.kind, value};
    if (option.kind == Action::Kind::kBootMode) {
      // Read as decimal with kModes - 1 as the upper bound, matching the 0 to 15 of the message.
      const std::optional<std::uint32_t> mode = cli::parseNumber(value, 10, kModes - 1);
      if (!mode) {
        why = terminal::quoted(value) + " is no boot mode (0 to 15)";
        return false;
      }
      action.mode = static_cast<int>(*mode);
    } else if (option.kind == Action::Kind::kShow) {
      // The view name is resolved while parsing, so an unknown view ends the run before the
      // library or the board is opened.
      const ViewName *known = nullptr;
      for (const ViewName &view : kViews) {
        if (view.name == value) known = &view;
      }
      if (known == nullptr) {
        why = "unknown view " + terminal::quoted(value) +
              " (hex, decimal, table, boot-mode or references)";
        return false;
      }
      action.view = known->view;
    }
    line.actions.push_back(std::move(action));
    return true;
  }
  // Nothing matched: a word starting with '-' is reported as an unknown option, any other as a
  // stray argument, e.g. "unexpected argument 'foo'".
  why = (args.word().starts_with('-') ? "unknown option " : "unexpected argument ") +
        terminal::quoted(args.word());
  return false;
}

// taken tells the caller whether the word was --board or --base; it stays true even when false is
// returned, and a true return with taken false leaves the word for takeAction.
bool takeBoard(Arguments &args, CommandLine &line, std::string &why, bool &taken) {
  std::string value;
  taken = true;
  if (args.take("--board", value)) {
    // Each of --board and --base may be given once; the comma expression sets why and then returns
    // false.
    if (line.model != nullptr) return why = "option '--board' given twice", false;
    // modelNamed compares without regard to case, so "kestrin" and "KESTRIN" both give the Kestrin
    // model; an empty value matches no model and gets its own message.
    line.model = modelNamed(value);
    if (line.model == nullptr) {
      why = value.empty()
                ? "option '--board' needs a board model"
                : "unknown board model " + terminal::quoted(value) + " (varnel, kestrin or mobrey)";
      return false;
    }
    return true;
  }
  if (args.take("--base", value)) {
    if (line.base) return why = "option '--base' given twice", false;
    // Read as hexadecimal, so "340" gives 0x340; the bound keeps it within the 16-bit base that
    // openBoard takes.
    const std::optional<std::uint32_t> base = cli::parseNumber(value, 16, 0xFFFF);
    if (!base) {
      why = value.empty()
                ? "option '--base' needs a base address"
                : terminal::quoted(value) + " is no base address (hexadecimal, 0 to FFFF)";
      return false;
    }
    line.base = static_cast<std::uint16_t>(*base);
    return true;
  }
  // Neither option: nothing was consumed, and the caller goes on to the actions.
  taken = false;
  return true;
}

// The result of one action: its line is printed, and false ends the run.
bool report(State &s, const Action &action, const std::string &result, bool ok) {
  // Prints "LABEL: RESULT", e.g. "verify kestrin.cal: the EEPROM holds the file, all 128 bytes";
  // returning ok lets every action end with return report(...).
  std::fprintf(s.out, "%s: %s\n", labelOf(action).c_str(), result.c_str());
  return ok;
}

// The address in two lowercase hex digits, e.g. "reading byte 0x2a gave status 3".
std::string noAnswer(const ByteFault &fault) {
  char text[96];
  std::snprintf(text, sizeof text, "the board does not answer: reading byte 0x%02x gave status %d",
                fault.address, fault.status);
  return text;
}

// The whole EEPROM, one zebGetEEPROM a byte in address order; false at the
// first read that fails (s.fault tells which).
bool readEeprom(State &s, Eeprom &bytes) {
  // The condition stops at the first fault, so after a failed read no further byte is asked for
  // and the rest of bytes keeps what it held; a fault already set on entry means nothing is read.
  for (int a = 0; a < kEepromSize && !s.fault; ++a) {
    bytes[a] = readByte(s, static_cast<std::uint16_t>(a));
  }
  return !s.fault;
}

// "byte 0x05 reads 0x12, wanted 0x34 (and 2 more differ)", or empty
// when the two are equal.
std::string firstDifference(const Eeprom &read, const Eeprom &wanted, const char *wantedText) {
  // first stays -1 when all 128 bytes match, which gives the empty result.
  int first = -1;
  int count = 0;
  for (int a = 0; a < kEepromSize; ++a) {
    if (read[a] == wanted[a]) continue;
    if (first < 0) first = a;
    ++count;
  }
  if (first < 0) return {};
  char text[128];
  std::snprintf(text, sizeof text, "byte 0x%02x reads 0x%02X, %s 0x%02X", first, read[first],
                wantedText, wanted[first]);
  std::string line = text;
  // E.g. bytes 0x05, 0x21 and 0x40 differing give count 3: the line names byte 0x05 and adds "(and
  // 2 more differ)".
  if (count > 1) line += " (and " + std::to_string(count - 1) + " more differ)";
  return line;
}

// The file, refused when it cannot be used or holds another model's EEPROM.
std::optional<ImageFile> imageFor(const BoardModel &model, const std::string &path,
                                  std::string &why) {
  // When readImageFile gives nullopt, it has already put its reason in why.
  std::optional<ImageFile> image = readImageFile(path, why);
  // A file of another model is refused even though it parsed; its type came from kModels through
  // the parser, so modelOfType finds its name.
  if (image && image->boardType != model.type) {
    why = std::string("the file holds the EEPROM of a ") + modelOfType(image->boardType).name +
          " board, this is a " + model.name;
    return std::nullopt;
  }
  return image;
}

bool save(State &s, const Action &action, const BoardModel &model, std::uint16_t base) {
  Eeprom bytes{};
  // All 128 bytes are read before the file is touched, so a board that stops answering leaves any
  // existing file as it was.
  if (!readEeprom(s, bytes)) return report(s, action, noAnswer(*s.fault), false);
  std::string why;
  // The header records the model and the save time, a comment the base address.
  const std::string text = formatImageFile(model.type, base, bytes, std::time(nullptr));
  if (!fileio::replaceFile(action.argument, text, fileio::Sync::toDisk, why)) {
    return report(s, action, "not saved: " + terminal::escaped(why), false);
  }
  return report(s, action, bytesText(kEepromSize) + " saved", true);
}

bool load(State &s, const Action &action, const BoardModel &model) {
  std::string why;
  const std::optional<ImageFile> image = imageFor(model, action.argument, why);
  // The file is parsed and checked against the model before the board is touched, so a file that
  // cannot be used writes nothing.
  if (!image) return report(s, action, terminal::escaped(why) + "; nothing written", false);
  Eeprom before{};
  // The current bytes are read first; if that fails, nothing has been written either.
  if (!readEeprom(s, before)) {
    return report(s, action, noAnswer(*s.fault) + "; nothing written", false);
  }
  // Only the bytes that differ are written: each write wears the EEPROM.
  int toWrite = 0;
  // Counted before any write so that a failure part way can tell how far it got, e.g. "writing
  // byte 0x42 gave status 5; 3 of 7 bytes written".
  for (int a = 0; a < kEepromSize; ++a) toWrite += before[a] != image->bytes[a] ? 1 : 0;
  int written = 0;
  for (int a = 0; a < kEepromSize; ++a) {
    if (before[a] == image->bytes[a]) continue;
    // Writes go in address order; the first refused one ends the action, and the bytes written
    // before it stay written.
    const int status = zebSetEEPROM(s.board, static_cast<std::uint16_t>(a), image->bytes[a]) & 0xFF;
    if (status != 0) {
      char text[128];
      std::snprintf(text, sizeof text, "writing byte 0x%02x gave status %d; %d of %s written", a,
                    status, written, bytesText(toWrite).c_str());
      return report(s, action, text, false);
    }
    ++written;
  }
  Eeprom after{};
  // Every byte is read back, not only those written, so any byte that does not match the file
  // afterwards is reported.
  if (!readEeprom(s, after)) return report(s, action, noAnswer(*s.fault), false);
  if (const std::string difference = firstDifference(after, image->bytes, "wanted");
      !difference.empty()) {
    return report(s, action, difference, false);
  }
  return report(s, action,
                bytesText(written) + " written, all " + std::to_string(kEepromSize) +
                    " read back as in the file",
                true);
}

bool verify(State &s, const Action &action, const BoardModel &model) {
  std::string why;
  const std::optional<ImageFile> image = imageFor(model, action.argument, why);
  // verify never writes; a difference fails the run with exit status 1 just as a failed action
  // does.
  if (!image) return report(s, action, terminal::escaped(why), false);
  Eeprom bytes{};
  if (!readEeprom(s, bytes)) return report(s, action, noAnswer(*s.fault), false);
  if (const std::string difference = firstDifference(bytes, image->bytes, "the file has");
      !difference.empty()) {
    return report(s, action, difference, false);
  }
  return report(s, action, "the EEPROM holds the file, all " + bytesText(kEepromSize), true);
}

bool setMode(State &s, const Action &action) {
  // A false from setBootMode can mean a failed read or a refused write; s.fault is tested first to
  // tell the two apart.
  const bool written = setBootMode(s, action.mode);
  if (s.fault) return report(s, action, noAnswer(*s.fault), false);
  if (!written) return report(s, action, "EEPROM write error: boot mode not saved", false);
  // Read back: the boot values must now equal the mode's.
  for (int k = 0; k < kTrimDacs; ++k) {
    // E.g. mode 5: boot byte k, at address k, is compared with the table byte at 64 + 4 * 5 + k,
    // that is 0x54 to 0x57.
    const auto bootAddress = static_cast<std::uint16_t>(kBootValues + k);
    const std::uint8_t boot = readByte(s, bootAddress);
    const std::uint8_t wanted =
        readByte(s, static_cast<std::uint16_t>(kModeTable + kTrimDacs * action.mode + k));
    // Tested after both reads; after a fault readByte gives 0xFF without asking the board, and
    // such values never reach the comparison.
    if (s.fault) return report(s, action, noAnswer(*s.fault), false);
    if (boot != wanted) {
      char text[96];
      std::snprintf(text, sizeof text, "byte 0x%02x reads 0x%02X, wanted 0x%02X", bootAddress, boot,
                    wanted);
      return report(s, action, text, false);
    }
  }
  return report(s, action, "done", true);
}

// The view goes to memory first: a board that stops answering half way
// gives one line, not a view of 0xFF bytes.
bool show(State &s, const Action &action) {
  // open_memstream gives a stream that grows a malloc'd buffer; text and size are valid only after
  // fclose, and text is then released with free.
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *memory = ::open_memstream(&text, &size);
  if (memory == nullptr) return report(s, action, fileio::systemError(), false);
  // A separate State sends the view's text to memory, examines every read and starts without a
  // fault; the fault is copied back to s afterwards.
  State view{s.in, memory, s.board, true, std::nullopt};
  switch (action.view) {
    case View::kHex:
    case View::kDecimal:
      printDump(view, action.view == View::kHex);
      break;
    case View::kTable:
      printCalibration(view);
      break;
    case View::kBootMode:
      // The empty callable stands where the menu draws its spinner, since the command line draws
      // none.
      if (const std::optional<int> mode = findBootMode(view, [] {})) {
        std::fprintf(memory, "Current boot mode: %d\n", *mode);
      } else {
        std::fputs("Current boot mode: Undefined\n", memory);
      }
      break;
    case View::kReferences:
      printReferences(view);
      break;
  }
  std::fclose(memory);
  const std::string shown(text, size);
  std::free(text);
  // On a fault the buffered text is dropped and only the no-answer line is printed.
  s.fault = view.fault;
  if (s.fault) return report(s, action, noAnswer(*s.fault), false);
  // A --show that succeeds prints the view itself, with no "LABEL:" line.
  std::fwrite(shown.data(), 1, shown.size(), s.out);
  return true;
}

bool runAction(State &s, const Action &action, const CommandLine &line) {
  switch (action.kind) {
    case Action::Kind::kSave:
      // model and base are both set here, since parseCommandLine refuses actions without --board
      // and --base.
      return save(s, action, *line.model, *line.base);
    case Action::Kind::kLoad:
      return load(s, action, *line.model);
    case Action::Kind::kVerify:
      return verify(s, action, *line.model);
    case Action::Kind::kBootMode:
      return setMode(s, action);
    case Action::Kind::kShow:
      return show(s, action);
  }
  return false;
}

}  // namespace

// Words are taken left to right: --help and --version may appear anywhere, and options and actions
// may be mixed, the actions keeping their order.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string> &args,
                                            std::string &why) {
  CommandLine line;
  Arguments words(args);
  while (!words.done()) {
    if (words.takeFlag("--help")) {
      line.help = true;
      continue;
    }
    if (words.takeFlag("--version")) {
      line.version = true;
      continue;
    }
    bool taken = false;
    if (!takeBoard(words, line, why, taken)) return std::nullopt;
    if (!taken && !takeAction(words, line, why)) return std::nullopt;
  }
  // With --help or --version, missing actions, board or base are no error, but a word that could
  // not be parsed has already ended the parse.
  if (line.help || line.version) return line;
  if (line.actions.empty()) {
    why = "no action given (--save, --load, --verify, --boot-mode or --show)";
    return std::nullopt;
  }
  // Checked only after all words, so --board and --base may follow the actions.
  if (line.model == nullptr || !line.base) {
    why = "the actions need both --board and --base";
    return std::nullopt;
  }
  return line;
}

void printHelp(std::FILE *out) {
  std::fputs(
      "Usage: calview\n"
      "   or: calview --board MODEL --base HEX ACTION...\n"
      "Dumps and edits the calibration EEPROM of a Varnel, Kestrin or Mobrey analog board.\n"
      "Without options, through a one-key menu; standard input may be a pipe: every byte\n"
      "is one key press. With options, the actions run in the order given, each printing\n"
      "one line; nothing is asked, and the first action that fails ends the run.\n"
      "\n"
      "  --board MODEL    the board model: varnel, kestrin or mobrey\n"
      "  --base HEX       the board's base address in hexadecimal (340 or 0x340)\n"
      "Actions:\n"
      "  --save FILE      save the whole 128-byte EEPROM to FILE\n"
      "  --load FILE      write FILE into the EEPROM, only the bytes that differ,\n"
      "                   then read every byte back and compare\n"
      "  --verify FILE    compare the EEPROM with FILE\n"
      "  --boot-mode N    set the boot calibration mode N (0-15), as menu key 4 does\n"
      "  --show VIEW      print one view: hex, decimal, table, boot-mode or references\n"
      "\n"
      "  --help           show this help and end\n"
      "  --version        show the version and end\n"
      "\n"
      "Exit status: 0 every action succeeded (--verify: the EEPROM holds the file);\n"
      "1 an action failed or the EEPROM differs; 2 a command line that cannot be used;\n"
      "4 standard output could not be written. The menu's own are in calview(1).\n"
      "\n"
      "Back up the Kestrin board at 0x360 before a service visit, restore it after:\n"
      "  calview --board kestrin --base 360 --save kestrin.cal\n"
      "  calview --board kestrin --base 360 --load kestrin.cal\n",
      out);
}

int runCommandLine(State &s, const CommandLine &line) {
  // The command line examines every read and starts without a fault, whatever the state held
  // before.
  s.examineReads = true;
  s.fault.reset();
  std::size_t next = 0;
  bool ok = false;
  bool libraryOpen = false;
  // Only the low byte of each library status is kept; 0 means success.
  if (const int status = zebInit(ZEB_VERSION_CALVIEW) & 0xFF; status != 0) {
    std::fprintf(s.out, "Could not initialize ZEBUD (status %d)\n", status);
  } else if (const int board = openBoard(line.model->type, *line.base, s.board); board != 0) {
    std::fprintf(s.out, "Could not initialize the %s board at 0x%x (status %d)\n", line.model->name,
                 *line.base, board);
    // The library is open although the board is not, so zebFree must still run below.
    libraryOpen = true;
  } else {
    libraryOpen = true;
    ok = true;
    while (ok && next < line.actions.size()) ok = runAction(s, line.actions[next++], line);
    // The board is freed only on this path, the only one where it was opened.
    zebFreeBoard(s.board);
  }
  // When the library or the board could not be opened, next is still 0 and every action is marked
  // "not run".
  for (; next < line.actions.size(); ++next) report(s, line.actions[next], "not run", false);
  if (libraryOpen) {
    if (const int status = zebFree() & 0xFF; status != 0) {
      std::fprintf(s.out, "Could not close ZEBUD (status %d)\n", status);
      // A failure to close the library turns an otherwise successful run into exit status 1.
      ok = false;
    }
  }
  return ok ? kExitDone : kExitFailed;
}

int run(State &s, const std::vector<std::string> &args) {
  // Without arguments the menu runs, with its own exit statuses.
  if (args.empty()) return runMenu(s);
  std::string why;
  const std::optional<CommandLine> line = parseCommandLine(args, why);
  if (!line) {
    cli::sayUnusable("calview", why);
    return kExitUsage;
  }
  // --help is tested before --version, so it wins when both are given; neither opens the library
  // or the board.
  if (line->help) {
    printHelp(s.out);
    return kExitDone;
  }
  if (line->version) {
    cli::printVersion(s.out, "calview", BOARDTOOLS_PACKAGE);
    return kExitDone;
  }
  return runCommandLine(s, *line);
}

}  // namespace calview
