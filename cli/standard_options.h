// SPDX-License-Identifier: GPL-2.0-or-later
// The options every program takes, --help and --version, and the check that
// what a program printed on standard output arrived.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace cli {

// "--help" or "--version" as the only or first argument. Neither opens the
// driver library.
enum class StandardOption { kNone, kHelp, kVersion };
StandardOption findStandardOption(std::span<const std::string> args);

// The --version line: the program, the Debian package it comes in and the
// version, e.g. "portwise (board-tools) 1.0.0". The packages are named in
// boardtools_version.h.
void printVersion(std::FILE *out, const char *program, const char *package);

// Flushes standard output and tells whether everything written to it arrived
// (a full disk, a file-size limit or a closed pipe loses output). When it did
// not, prints "PROGRAM: write error on standard output: REASON" on standard
// error and returns false: lost output must never pass for a listing.
bool outputComplete(const char *program);

}  // namespace cli
