// SPDX-License-Identifier: GPL-2.0-or-later
// One test's simulated PC: set up, run, tear down in one object.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/boards.h"
#include "support/env.h"
#include "support/files.h"

namespace testsupport {

// A scratch folder holding the boards file and the trace, ZEBUD_SIM naming
// that file, ZEBUD_TRACE naming the trace (or unset), ZEBUD_BACKEND unset and
// ZEBUD_CONFIG naming a configuration file that is not there, so that the
// machine's /etc/zebud.conf plays no part.
// The destructor closes the library (whoever opened it: a test may call
// zebInit itself, or run code that does) and then puts the environment back
// and removes the folder, also when an assertion ended the test early.
class SimSession {
 public:
  enum class Trace { kOff, kOn };

  explicit SimSession(Trace trace = Trace::kOff);
  // The same with its folder under parent.
  SimSession(Trace trace, const std::string &parent);
  ~SimSession();
  SimSession(const SimSession &) = delete;
  SimSession &operator=(const SimSession &) = delete;

  const ScratchDir &dir() const { return dir_; }
  const std::string &boardsPath() const { return boardsPath_; }
  const std::string &tracePath() const { return tracePath_; }

  // Writes doc as the boards file.
  void write(const Json &doc) const;
  // Writes doc as the boards file and opens the library with the version
  // code of the build the test links; returns zebInit's status.
  int open(const Json &doc, unsigned version) const;

  // The boards file as it is now on disk, and one board of it.
  Json boards() const;
  Json board(std::size_t index = 0) const;

  // The trace lines written so far, and a fresh start for them.
  std::vector<std::string> traceLines() const;
  void clearTrace() const;

 private:
  ScratchDir dir_;
  std::string boardsPath_ = dir_.file("boards.json");
  std::string tracePath_ = dir_.file("trace.log");
  ScopedEnv sim_;
  ScopedEnv trace_;
  ScopedEnv backend_{"ZEBUD_BACKEND", std::nullopt};
  ScopedEnv config_{"ZEBUD_CONFIG", dir_.file("no-zebud.conf")};
};

}  // namespace testsupport
