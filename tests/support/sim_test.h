// SPDX-License-Identifier: GPL-2.0-or-later
// The GoogleTest side of a session: a fixture that owns one.
#pragma once

#include <gtest/gtest.h>
#include <zebud.h>

#include "support/sim_session.h"

namespace testsupport {

// The record zebInitBoard wants, with only the base address set.
inline BoardConfigBlock blockAt(uint16_t base) {
  BoardConfigBlock block{};
  block.base = base;
  return block;
}

class SimTest : public ::testing::Test {
 protected:
  explicit SimTest(SimSession::Trace trace = SimSession::Trace::kOff) : sim_(trace) {}

  // Writes doc as the boards file and opens the library on it; a refusal
  // ends the test.
  void open(const Json &doc, unsigned version = ZEB_VERSION_PORTWISE) {
    ASSERT_EQ(sim_.open(doc, version), ZEB_OK) << doc.dump();
  }

  SimSession sim_;
};

}  // namespace testsupport
