// SPDX-License-Identifier: LGPL-2.1-or-later
// The boards file: where it lives, reading and checking it, and writing back
// the changes a board keeps (EEPROM, registers, outputs) the way a board
// would keep them: at once, and without losing another program's changes.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "replace_file.h"
#include "report.h"
#include "sim/json_read.h"

namespace zebud::sim {

// The boards file settings() names (ZEBUD_SIM, or boards in the
// configuration file), or ${XDG_STATE_HOME:-$HOME/.local/state}/zebud/boards.json.
struct FileChoice {
  std::string path;
  bool fromEnvironment = false;  // named: a missing file is an error, not created
  std::string home;              // HOME when the path is under it: never created
};
// nullopt (with why set) when neither the settings, XDG_STATE_HOME (absolute)
// nor HOME gives a place.
std::optional<FileChoice> chooseFile(std::string &why);

// Parses text as a boards file document; throws FileError. Guards against
// what a hand-edited or damaged file may hold (deep nesting, huge input).
Json parseText(const std::string &text);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string &path() const { return path_; }

  // Reads and parses the file under the shared lock (a save written in
  // place is never seen half done); throws FileError.
  Json load() const;

  // Creates the file holding doc unless it exists, with its folders below
  // home (which must exist); throws FileError.
  void createIfMissing(const Json &doc, const std::string &home) const;

  // Under the exclusive lock, applies edit to the board ref names in a fresh
  // copy of the file and replaces the file with it, unless the file holds the
  // change already. On failure reports one line on stderr and returns
  // ZEB_ERR_BACKEND: a reason is told once while saves keep failing with it,
  // and again once a save has worked since (report.h's ToldReasons). Removes
  // the new files killed saves left beside the file. The first save written
  // in place says so, once.
  int save(const BoardRef &ref, const Edit &edit);

  // A fault point for tests: each save written in place calls hook half way
  // through its writing, the file's lock held (fileio::HalfWritten).
  void pauseHalfWay(fileio::HalfWritten hook) { halfWritten_ = std::move(hook); }

 private:
  // The file written: a symlinked boards file is followed, not replaced,
  // unless the link is one fileio::plantedLink() refuses (another user's,
  // leading to a file not theirs).
  std::string target() const;

  std::string path_;
  // The text of the last save and the document it was written from.
  struct Written {
    std::string text;
    Json doc;
  };
  std::optional<Written> written_;
  // Every save is one call to the user: one site.
  static constexpr ToldReasons::Site kSaveSite = 0;
  ToldReasons told_;
  bool inPlaceReported_ = false;
  // Why the last save gave up waiting for the lock, when it did.
  std::optional<std::string> abandonedLock_;
  fileio::HalfWritten halfWritten_;
};

}  // namespace zebud::sim
