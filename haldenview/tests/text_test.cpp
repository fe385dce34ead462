// SPDX-License-Identifier: GPL-2.0-or-later
// The printf-style texts of the panel and the recordings come out whole,
// however long: a device's path or a reason can run past any fixed buffer.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace halden {
namespace {

TEST(FormatTextTest, ATextOfAnyLengthComesOutWhole) {
  // Around the 64 bytes a fixed buffer once held, and well past them.
  for (const std::size_t length : {0u, 1u, 62u, 63u, 64u, 65u, 200u, 4096u}) {
    SCOPED_TRACE(length);
    std::string word;
    for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + i % 26);
    const std::string text = formatText("<%s> %d", word.c_str(), 42);
    EXPECT_EQ(text, "<" + word + "> 42");
  }
}

TEST(FormatTextTest, NumbersAndTextKeepTheirPlacesInALongLine) {
  const std::string device(120, 'd');
  EXPECT_EQ(formatText("Halden data-acquisition board (type %u) at 0x%x on %s", 7u, 0x360u,
                       device.c_str()),
            "Halden data-acquisition board (type 7) at 0x360 on " + device);
}

}  // namespace
}  // namespace halden
