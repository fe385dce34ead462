// SPDX-License-Identifier: GPL-2.0-or-later
// A message names what the user gave escaped, in single quotes.
#include <gtest/gtest.h>

#include "escape.h"

namespace {

TEST(Quoted, NamesTheTextEscapedInSingleQuotes) {
  EXPECT_EQ(cli::quoted("--b\x1b[2J"), "'--b\\x1b[2J'");
  EXPECT_EQ(cli::quoted(""), "''");
}

}  // namespace
