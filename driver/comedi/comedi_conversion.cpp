// SPDX-License-Identifier: LGPL-2.1-or-later
#include "comedi/comedi_conversion.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zebud::comedi {
namespace {

constexpr int32_t kDaMaxCode = 4095;  // the programs' 12-bit D/A codes
constexpr uint64_t kDaCodes = 4096;

int16_t sixteenBit(lsampl_t raw) {
  return static_cast<int16_t>(static_cast<int32_t>(raw < 65535 ? raw : 65535) - 32768);
}

}  // namespace

SampleScale SampleScale::of(lsampl_t maxdata) {
  // In floating point: maxdata + 1 overflows for a 32-bit device.
  return {maxdata, 65536.0 / (static_cast<double>(maxdata) + 1.0)};
}

int16_t sampleOf(lsampl_t raw, const SampleScale &scale) {
  double clamped = raw < scale.maxdata ? raw : scale.maxdata;
  // Never negative, so the conversion rounds down as floor would.
  auto scaled = static_cast<int32_t>(clamped * scale.factor);
  return static_cast<int16_t>(scaled - 32768);
}

void samplesOf(const lsampl_t *raw, const SampleScale *scales, unsigned count, bool sixteenBitOnly,
               int16_t *samples) {
  if (!sixteenBitOnly) {
    for (unsigned k = 0; k < count; ++k) samples[k] = sampleOf(raw[k], scales[k]);
    return;
  }
  unsigned k = 0;
#if defined(__SSE2__)
  // Eight samples at a time. Where no value of the eight exceeds 16 bits, as
  // from any driver that keeps to its maxdata, the differences fit an
  // int16_t, so the saturating pack changes none of them; otherwise those
  // eight go one by one, which stops them at the top.
  const __m128i half = _mm_set1_epi32(32768);
  for (; k + 8 <= count; k += 8) {
    const auto *in = reinterpret_cast<const __m128i *>(raw + k);
    __m128i low = _mm_loadu_si128(in);
    __m128i high = _mm_loadu_si128(in + 1);
    __m128i above = _mm_srli_epi32(_mm_or_si128(low, high), 16);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(above, _mm_setzero_si128())) != 0xFFFF) {
      for (unsigned j = k; j < k + 8; ++j) samples[j] = sixteenBit(raw[j]);
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + k),
                     _mm_packs_epi32(_mm_sub_epi32(low, half), _mm_sub_epi32(high, half)));
  }
#endif
  for (; k < count; ++k) samples[k] = sixteenBit(raw[k]);
}

void samplesOfSixteenBitStream(const unsigned char *bytes, size_t count, int16_t *samples) {
  // Less 32768 is the top bit flipped for every 16-bit value; the compiler
  // makes the loop a vector one.
  for (size_t k = 0; k < count; ++k) {
    sampl_t raw;
    std::memcpy(&raw, bytes + k * sizeof raw, sizeof raw);
    samples[k] = static_cast<int16_t>(raw ^ 0x8000u);
  }
}

lsampl_t rawOf(int32_t code, lsampl_t maxdata) {
  uint64_t clamped = code < 0 ? 0 : code > kDaMaxCode ? kDaMaxCode : static_cast<uint64_t>(code);
  uint64_t raw = (clamped * (uint64_t{maxdata} + 1) + kDaCodes / 2) / kDaCodes;
  return static_cast<lsampl_t>(raw < maxdata ? raw : maxdata);
}

}  // namespace zebud::comedi
