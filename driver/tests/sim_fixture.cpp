// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zebud::test {

// mkdtemp replaces the XXXXXX in the string's own buffer and creates the folder with mode 0700.
// Failure throws.
TempDir::TempDir() {
  std::string pattern = "/tmp/zebud-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The previous value is saved first so the destructor can put it back, or unset the variable if
// there was none.
EnvVar::EnvVar(const char *name, std::optional<std::string> value) : name_(name) {
  if (const char *old = std::getenv(name)) saved_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Checked after writing, so a failed open is caught as well.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json readJson(const std::string &path) {
  return Json::parse(readText(path));
}

// getline drops each newline, and a final newline adds no empty line; empty text gives no lines.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Json boardsFile(Json boards, const char *clock) {
  Json doc = Json::object();
  doc["clock"] = clock;
  doc["boards"] = std::move(boards);
  return doc;
}

// An ASSERT failure returns only from this helper. The calling test goes on, with the failure
// recorded.
void SimTest::open(const Json &doc) {
  writeText(file_, doc.dump(2));
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK) << doc.dump();
}

// Value-initialised, so every field except the base is zero.
BoardConfigBlock blockAt(uint16_t base) {
  BoardConfigBlock block{};
  block.base = base;
  return block;
}

}  // namespace zebud::test
