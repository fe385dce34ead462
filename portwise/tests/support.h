// SPDX-License-Identifier: GPL-2.0-or-later
// Shared fixtures for the portwise unit tests: a State reading scripted
// input and printing into memory, and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "board.h"
#include "input.h"

namespace portwise::testing {

// A State whose answers come from `script` and whose output is kept in memory.
class Session {
 public:
  explicit Session(std::string_view script = "") : in_(script) {
    out_ = open_memstream(&buffer_, &size_);
    state.out = out_;
    state.in = &in_;
  }
  ~Session() {
    std::fclose(out_);
    std::free(buffer_);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Everything printed so far.
  std::string output() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }

  State state;

 private:
  console::Input in_;
  std::FILE *out_ = nullptr;
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "portwise-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  std::filesystem::path path(const std::string &name) const { return path_ / name; }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path &path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A board at 0x300, ports at 0x3f8.. with mixed interrupts and protocols.
inline BoardImage sampleImage() {
  BoardImage image;
  image.base = 0x300;
  const std::int32_t addresses[] = {0x3f8, 0x2f8, 0x3e8, 0x2e8, 0x100, 0x108, 0, 0x7f8};
  const std::int32_t interrupts[] = {4, 3, 5, 7, 10, 11, 0, 255};
  const std::int32_t protocols[] = {0, 1, 3, 0, 3, 3, 0, 1};
  for (int n = 0; n < kPortCount; ++n) image.ports[n] = {addresses[n], interrupts[n], protocols[n]};
  return image;
}

// The image as text, so a failing comparison shows which field differs.
inline std::string describe(const BoardImage &image) {
  std::string text =
      "base=" + std::to_string(image.base) + " loaded=" + std::to_string(image.loaded ? 1 : 0);
  for (const PortConfig &p : image.ports) {
    text += " [" + std::to_string(p.address) + "," + std::to_string(p.interrupt) + "," +
            std::to_string(p.protocol) + "]";
  }
  return text;
}

}  // namespace portwise::testing
