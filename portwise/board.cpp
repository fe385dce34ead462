// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

namespace portwise {

namespace {

constexpr const char *kReadError = "\nEEPROM read error:  read operation timed out.\n\n";
constexpr const char *kWriteError = "\nEEPROM write error:  write operation timed out.\n\n";
constexpr const char *kNotRead = "EEPROM not read";
constexpr const char *kNotWritten = "EEPROM not written";
constexpr const char *kNotProgrammed = "board not programmed";

// Asks only while no base is set; false only when the input ends there, since a base that does not
// scan stays 0 and baseUsable then refuses it as missing.
bool promptBaseIfMissing(State &state) {
  if (state.image.base != 0) return true;
  return promptBase(state, "Enter Base Address in HEX: ") != Answer::kEnded;
}

// Refuses, with the reason, a base that would put the board's ports on the
// PC's DMA controller, before any port is touched.
bool baseUsable(State &state, const char *refused) {
  const std::uint32_t base = state.image.base;
  switch (checkBase(base)) {
    case BaseCheck::kUsable:
      return true;
    case BaseCheck::kMissing:
      std::fprintf(state.out, "No base address given: %s\n\n", refused);
      return false;
    case BaseCheck::kOutOfRange:
      std::fprintf(state.out, "Base address 0x%x is out of range: %s\n\n", base, refused);
      return false;
  }
  // Reached only for a value outside the enumerators, which is refused like the rest.
  return false;
}

// Progress of the slow EEPROM transfers goes out at once: on a terminal,
// standard output waits for a line end, and a dead EEPROM takes seconds.
void showProgress(const State &state, const char *text) {
  // The dots stay on one line; the read and write errors begin with a line end to close it.
  std::fputs(text, state.out);
  std::fflush(state.out);
}

// A token that does not scan while input remains is kNotScanned and stays unread; at the end of
// input the program is told to end through inputEnded.
Answer answer(State &state, bool scanned) {
  if (scanned) return Answer::kScanned;
  if (!state.in->atEnd()) return Answer::kNotScanned;
  state.inputEnded = true;
  return Answer::kEnded;
}

}  // namespace

// Only 0 and 1 have their own names: 2, 3 and any other code a file held show as RS485.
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

Answer promptBase(State &state, const char *text) {
  return promptHex(state, text, state.image.base);
}

bool loadFromEeprom(State &state) {
  if (!promptBaseIfMissing(state) || !baseUsable(state, kNotRead)) return false;
  BoardImage &image = state.image;
  std::fprintf(state.out, "Reading configuration from EEPROM at base address 0x%x", image.base);
  std::fflush(state.out);
  // The callback prints one dot per port whose two bytes were both read.
  const EepromConfig config = readEepromConfig(
      image.base, [&state](int, const EepromConfig &) { showProgress(state, "."); });
  // The ports read before a timeout stay loaded, and a port cut off between
  // its two bytes keeps its raw address byte.
  for (int n = 0; n < config.portsRead; ++n) {
    PortConfig &p = image.ports[n];
    // The EEPROM keeps address >> 3, so the byte is shifted back: 0x7F gives 0x3F8.
    p.address = config.addressBytes[n] << 3;
    p.interrupt = config.interrupts[n];
    p.protocol = unpackProtocol(config.protocols, n);
  }
  // Index portsRead is the port whose address byte was read before its interrupt byte timed out.
  if (config.strandedAddress) {
    image.ports[config.portsRead].address = config.addressBytes[config.portsRead];
  }
  // The ports already read stay changed, but loaded stays as it was, so on a first load
  // saveToEeprom and showImage still refuse the partial image.
  if (!config.complete()) {
    std::fputs(kReadError, state.out);
    return false;
  }
  std::fputs("Done\n\n", state.out);
  image.loaded = true;
  return true;
}

// No prompt for the base here: the image's own base is used, and baseUsable refuses a 0.
bool saveToEeprom(State &state) {
  const BoardImage &image = state.image;
  if (!image.loaded) {
    std::fputs("No configuration in memory!\n", state.out);
    return false;
  }
  if (!baseUsable(state, kNotWritten)) return false;
  showProgress(state, "Writing configuration to EEPROM");
  // The write stops at the first byte that times out; bytes already written stay in the EEPROM.
  if (!writeEepromConfig(image, [&state](int) { showProgress(state, "."); })) {
    std::fputs(kWriteError, state.out);
    return false;
  }
  std::fputs("Done\n\n", state.out);
  return true;
}

void showEeprom(State &state) {
  // Lists straight from the EEPROM bytes, each port as soon as it is read, and leaves the image
  // untouched.
  if (!promptBaseIfMissing(state) || !baseUsable(state, kNotRead)) return;
  std::fprintf(state.out, "\nEEPROM config at 0x%x:\n", state.image.base);
  std::fputs("Port\tAddress\tInterrupt  SerialProto\n", state.out);
  const EepromConfig config =
      readEepromConfig(state.image.base, [&state](int n, const EepromConfig &c) {
        std::fprintf(state.out, " %d\t 0x%x\t    %d\t    %s\n", n, c.addressBytes[n] << 3,
                     c.interrupts[n], protocolName(unpackProtocol(c.protocols, n)));
      });
  if (!config.complete()) std::fputs(kReadError, state.out);
}

// The image is programmed whether or not it was loaded; success means the board's read-back of
// port 0's address matched.
bool programBoard(State &state) {
  if (!baseUsable(state, kNotProgrammed)) return false;
  std::fputs("Reconfiguring board...", state.out);
  if (programRegisters(state.image)) {
    std::fputs("Done\n\n", state.out);
    return true;
  }
  std::fputs("FAILED\n\n", state.out);
  return false;
}

void showImage(State &state) {
  const BoardImage &image = state.image;
  // Nothing is printed for an image never loaded.
  if (!image.loaded) return;
  std::fprintf(state.out, "Base Address: 0x%x\n", image.base);
  std::fputs("Port\tAddress\tInterrupt\tSerialProto\n", state.out);
  // Every port is listed, an unused one with address 0 included.
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    std::fprintf(state.out, " %d\t 0x%x\t    %d\t    %s\n", n, static_cast<unsigned>(p.address),
                 p.interrupt, protocolName(p.protocol));
  }
}

// Port n gets tty number firstTty + n, so the numbers count up from firstTty with no gap left by a
// skipped port.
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
