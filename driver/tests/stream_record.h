// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream record the stream tests start boards with.
#pragma once

#include <zebud.h>

namespace zebud::test {

inline ZebStream streamOf(uint8_t low, uint8_t high, double rate, uint32_t buffer = 0) {
  ZebStream stream{};
  stream.size = sizeof stream;
  stream.lowChannel = low;
  stream.highChannel = high;
  stream.scansPerSecond = rate;
  stream.bufferScans = buffer;
  return stream;
}

}  // namespace zebud::test
