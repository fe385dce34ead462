// SPDX-License-Identifier: GPL-2.0-or-later
// What the portwise unit tests share beyond tests/support: a State reading
// scripted input and printing into memory, and a sample board image.
#pragma once

#include <string>
#include <string_view>

#include "board.h"
#include "input.h"
#include "support/capture.h"

namespace portwise::testing {

// A State whose answers come from `script` and whose output is kept in memory.
class ScriptedState {
 public:
  explicit ScriptedState(std::string_view script = "") : in_(script) {
    state.out = out_.file();
    state.in = &in_;
  }
  ScriptedState(const ScriptedState &) = delete;
  ScriptedState &operator=(const ScriptedState &) = delete;

  // Everything printed so far.
  std::string output() { return out_.text(); }

  State state;

 private:
  console::Input in_;
  testsupport::MemoryOutput out_;
};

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
