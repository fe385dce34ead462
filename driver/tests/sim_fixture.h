// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the driver tests: a scratch folder, environment settings that
// undo themselves, and a fixture that opens the library on a boards file.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/json_read.h"
#include "zebud.h"

namespace zebud::test {

using sim::Json;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char *name, std::optional<std::string> value);
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;
  ~EnvVar();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

void writeText(const std::string &path, const std::string &text);
std::string readText(const std::string &path);
Json readJson(const std::string &path);

// The lines of text, without their newlines.
std::vector<std::string> linesOf(const std::string &text);

// A boards file document holding the given boards, on the virtual clock.
Json boardsFile(Json boards, const char *clock = "virtual");

// Opens the library (this test binary's build, 0x591) on a boards file in a
// scratch folder; closes it again after the test.
class SimTest : public ::testing::Test {
 protected:
  void TearDown() override { zebFree(); }

  // Writes doc as the boards file and opens the library on it.
  void open(const Json &doc);

  TempDir dir_;
  std::string file_ = dir_.file("boards.json");
  EnvVar sim_{"ZEBUD_SIM", file_};
  EnvVar trace_{"ZEBUD_TRACE", std::nullopt};
  EnvVar backend_{"ZEBUD_BACKEND", std::nullopt};
};

// The record zebInitBoard wants, with only the base address set.
BoardConfigBlock blockAt(uint16_t base);

}  // namespace zebud::test
