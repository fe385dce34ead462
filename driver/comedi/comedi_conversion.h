// SPDX-License-Identifier: LGPL-2.1-or-later
// The arithmetic between a comedi device's raw values and the programs'
// codes: signed 16-bit A/D samples and 12-bit D/A codes. A raw value's step
// is the device's range over maxdata + 1 values, as the programs' step is
// their range over 65536 samples or 4096 codes; so a 16-bit value is the
// sample plus 32768, a 12-bit code times 16 is the 16-bit value, and the
// volts a program shows for a code are the volts the device makes of it.
// (comedilib's comedi_to_phys divides the range by maxdata instead, which
// differs by less than one of the device's steps.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "comedi/comedi_api.h"

namespace zebud::comedi {

// How one channel's raw values become samples, worked out once: a division
// per sample would cost more than the rest of a scan.
struct SampleScale {
  lsampl_t maxdata = 65535;
  double factor = 1.0;  // 65536 / (maxdata + 1)

  static SampleScale of(lsampl_t maxdata);
};

// raw (0..maxdata; more stops at maxdata) as a sample: raw × 65536 /
// (maxdata + 1) − 32768, rounded down, so a finer device's extra bits are
// dropped and a coarser device's values are spread over the sample range.
int16_t sampleOf(lsampl_t raw, const SampleScale &scale);

// A scan's samples from its raw values, channel k scaled by scales[k].
// sixteenBit: every channel's maxdata is 65535, as on most boards; the
// samples are then the raw values less 32768, eight at a time where the
// processor has SSE2.
void samplesOf(const lsampl_t *raw, const SampleScale *scales, unsigned count, bool sixteenBit,
               int16_t *samples);

// `count` samples from a stream's 16-bit raw values as read() gives them
// (sampl_t, in the machine's byte order, at any alignment), every channel's
// maxdata 65535: each is the raw value less 32768, as samplesOf makes it,
// with no scan's values copied out first. A stream gives millions a second.
void samplesOfSixteenBitStream(const unsigned char *bytes, size_t count, int16_t *samples);

// A 12-bit D/A code (0..4095; others stop at the ends) as a raw value:
// code × (maxdata + 1) / 4096, rounded to nearest, at most maxdata.
lsampl_t rawOf(int32_t code, lsampl_t maxdata);

}  // namespace zebud::comedi
