// SPDX-License-Identifier: GPL-2.0-or-later
// haldenrec's command line: what to stream, for how long and where to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace haldenrec {

// The file's kind, from its name: "-" and *.csv are CSV, *.h5 and *.hdf5
// HDF5.
enum class Format { kCsv, kHdf5 };

struct Options {
  bool help = false;     // --help: the usage on standard output, then end
  bool version = false;  // --version: one line, then end
  // --rate N: scans a second; nullopt: the fastest the board streams the
  // channels at.
  std::optional<std::uint32_t> rate;
  // --channels LOW-HIGH (or one channel); nullopt: every channel the board has.
  std::optional<int> lowChannel;
  std::optional<int> highChannel;
  // --duration SECONDS: of the board's clock, so scans; nullopt: until a
  // signal ends the run.
  std::optional<std::uint32_t> seconds;
  // --buffer SCANS: the device's buffer; 0: the device's own size.
  std::uint32_t bufferScans = 0;
  std::string record;  // --record FILE ("-": CSV on standard output)
  Format format = Format::kCsv;
};

// Reads the arguments after the program's name; nullopt with the reason in
// why for a command line that cannot be used.
std::optional<Options> parseOptions(std::span<char *const> args, std::string &why);

std::string usageText();

}  // namespace haldenrec
