// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/daq_board.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "sim/analog_board.h"

namespace zebud::sim {
namespace {

int16_t clampSample(double value) {
  // Rounds, then bounds to the int16 range: 40000.4 becomes 32767, -40000 becomes -32768.
  return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

double waveAt(const WaveSignal &wave, SimClock::Duration t) {
  double periodNs = static_cast<double>(wave.periodMs) * 1e6;
  // The phase is the time within the current period as a fraction: period 20 ms and t 25 ms give
  // 0.25, where sine and triangle are both at +1.
  double phase = std::fmod(static_cast<double>(t.count()), periodNs) / periodNs;  // 0..1
  double unit = 0;
  switch (wave.shape) {
    case WaveSignal::Shape::kSine:
      unit = std::sin(2 * std::numbers::pi * phase);
      break;
    case WaveSignal::Shape::kTriangle:  // 0 up to +1 at a quarter, down to -1, back to 0
      // At phase 0.5 this gives 2 - 2 = 0; at 0.9, 3.6 - 4 = -0.4.
      unit = phase < 0.25 ? 4 * phase : phase < 0.75 ? 2 - 4 * phase : 4 * phase - 4;
      break;
    case WaveSignal::Shape::kSquare:
      unit = phase < 0.5 ? 1 : -1;
      break;
  }
  // Offset plus amplitude can leave the int16 range (offset 30000, amplitude 10000); sample()
  // clamps the result.
  return static_cast<double>(wave.offset) + static_cast<double>(wave.amplitude) * unit;
}

Signal parseSignal(const Json &j, const std::string &where) {
  const std::string expected =
      ": expected an integer -32768..32767, {\"da\": 0..3} or "
      "{\"wave\": \"sine\"|\"triangle\"|\"square\", \"amplitude\", \"period_ms\", \"offset\"}";
  if (j.is_number()) {
    return ConstantSignal{static_cast<int16_t>(readInteger(j, where, -32768, 32767))};
  }
  if (!j.is_object()) throw FileError(where + expected);
  // An object with "da" is wired to that D/A channel, and any "wave" members beside it are not
  // read.
  if (const Json *da = member(j, "da")) {
    return DaSignal{static_cast<unsigned>(readInteger(*da, fieldName(where, "da"), 0, 3))};
  }
  const Json *shape = member(j, "wave");
  if (shape == nullptr) throw FileError(where + expected);
  WaveSignal wave;
  if (*shape == "sine") {
    wave.shape = WaveSignal::Shape::kSine;
  } else if (*shape == "triangle") {
    wave.shape = WaveSignal::Shape::kTriangle;
  } else if (*shape == "square") {
    wave.shape = WaveSignal::Shape::kSquare;
  } else {
    throw FileError(fieldName(where, "wave") + ": expected \"sine\", \"triangle\" or \"square\"");
  }
  const Json *amplitude = member(j, "amplitude");
  const Json *period = member(j, "period_ms");
  if (amplitude == nullptr) throw FileError(fieldName(where, "amplitude") + ": missing");
  if (period == nullptr) throw FileError(fieldName(where, "period_ms") + ": missing");
  wave.amplitude = readInteger(*amplitude, fieldName(where, "amplitude"), 0, 65535);
  wave.periodMs = readInteger(*period, fieldName(where, "period_ms"), 1, 86'400'000);
  // Without "offset" the wave keeps WaveSignal's default offset.
  if (const Json *offset = member(j, "offset")) {
    wave.offset = readInteger(*offset, fieldName(where, "offset"), -32768, 32767);
  }
  return wave;
}

}  // namespace

int16_t DaqBoard::sample(unsigned channel, SimClock::Duration sinceOpen) const {
  // channel is not checked here; the caller keeps it within the A/D channels.
  const Signal &signal = ad[channel];
  if (const auto *constant = std::get_if<ConstantSignal>(&signal)) return constant->sample;
  if (const auto *wired = std::get_if<DaSignal>(&signal)) {
    // The D/A's -5..5 V read on the A/D's -10..10 V range.
    return clampSample((da[wired->channel] - 2048) * 8);
  }
  return clampSample(waveAt(std::get<WaveSignal>(signal), sinceOpen));
}

int DaqBoard::scan(const ADScanRecord &record, int16_t *samples, const SimClock &clock) {
  // Both ends count: channels 0..3 give 4, and at an ad_rate of 1000 each scan takes 4 ms.
  unsigned channels = record.highChannel - record.lowChannel + 1u;
  // The converter takes channels/ad_rate per scan, also for one that fails.
  auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(channels) / adRate));
  // Pacing comes before the failure check, so a failing scan costs its time too.
  pacer.waitUntil(pacer.next(std::chrono::steady_clock::now(), step));
  ++scans;
  // scans counts every scan, failed ones included: with ad_fail_every 3 the third, sixth, ninth
  // scans fail.
  if (adFailEvery && scans % *adFailEvery == 0) return ZEB_ERR_IO;
  // Samples follow real time since zebInit even under the virtual clock, so waves run at
  // wall-clock speed.
  SimClock::Duration t = clock.realElapsed();
  for (unsigned ch = record.lowChannel; ch <= record.highChannel; ++ch) {
    samples[ch - record.lowChannel] = sample(ch, t);
  }
  return ZEB_OK;
}

int DaqBoard::convert(const DAScanRecord &record, std::optional<Edit> &edit) {
  // Any enabled channel past the four D/A channels rejects the whole record before any code is
  // stored.
  for (unsigned ch = kDaChannels; ch < 16; ++ch) {
    if (record.enable[ch] != 0) return ZEB_ERR_ARGUMENT;
  }
  // Every enabled channel goes to the file, as one scan, whatever this
  // program wrote before: another one may have changed it since.
  std::vector<Edit> changes;
  for (unsigned ch = 0; ch < kDaChannels; ++ch) {
    if (record.enable[ch] == 0) continue;
    // A 12-bit converter: codes outside 0..4095 drive it to its end stop.
    auto code = static_cast<uint16_t>(std::clamp<int32_t>(record.codes[ch], 0, kDaMax));
    da[ch] = code;
    // Each change names its element of the file's "da" array, with 2048 as the fill value and room
    // for the four channels.
    changes.push_back(setArrayElement("da", ch, code, 2048, kDaChannels));
  }
  if (!changes.empty()) {
    edit = [changes = std::move(changes)](Json &board) {
      bool changed = false;
      // change(board) comes first so every change runs even after an earlier one reported a
      // change; the edit reports changed if any did.
      for (const Edit &change : changes) changed = change(board) || changed;
      return changed;
    };
  }
  return ZEB_OK;
}

int DaqBoard::output(uint8_t port, uint8_t value, std::optional<Edit> &edit) {
  if (port > 1) return ZEB_ERR_ARGUMENT;
  // Writing port 1 answers ZEB_OK with no edit, so the file's "dio_out" stays as it was.
  if (port == 1) return ZEB_OK;  // an input port: the write goes nowhere
  dioOut = value;
  edit = setMember("dio_out", value);
  return ZEB_OK;
}

int DaqBoard::input(uint8_t port, uint8_t *value) const {
  if (port > 1) return ZEB_ERR_ARGUMENT;
  *value = port == 0 ? dioOut : dioIn.value_or(dioOut);
  return ZEB_OK;
}

DaqBoard parseDaqBoard(const Json &j, const std::string &where, size_t index) {
  DaqBoard board;
  // "type" may be left out; when given it must be the Halden code.
  if (const Json *type = member(j, "type")) {
    if (integerOf(*type) != ZEB_BOARD_HALDEN) {
      throw FileError(fieldName(where, "type") + ": expected 19 (Halden)");
    }
  }
  const Json *base = member(j, "base");
  if (base == nullptr) throw FileError(fieldName(where, "base") + ": missing");
  board.base = static_cast<uint16_t>(readInteger(*base, fieldName(where, "base"), 0, 0xFFFF));
  board.ref = {index, "daq", board.base, board.type, ZEB_BOARD_HALDEN};

  if (const Json *ad = member(j, "ad")) {
    std::string name = fieldName(where, "ad");
    if (!ad->is_array() || ad->size() > DaqBoard::kAdChannels) {
      throw FileError(name + ": expected an array of at most 16 signals");
    }
    for (size_t ch = 0; ch < ad->size(); ++ch) {
      // Channels past the array's end keep the signal DaqBoard gives them by default.
      board.ad[ch] = parseSignal((*ad)[ch], name + "[" + std::to_string(ch) + "]");
    }
  }
  if (const Json *dioIn = member(j, "dio_in")) {
    // "loopback" leaves dioIn empty, which input() reads as the output latch; no "dio_in" at all
    // gives 0, not loopback.
    if (*dioIn == "loopback") {
      board.dioIn.reset();
    } else if (dioIn->is_number()) {
      board.dioIn = static_cast<uint8_t>(readInteger(*dioIn, fieldName(where, "dio_in"), 0, 255));
    } else {
      throw FileError(fieldName(where, "dio_in") + ": expected an integer 0..255 or \"loopback\"");
    }
  } else {
    board.dioIn = 0;
  }
  // Without "ad_rate" the board keeps DaqBoard's default rate; a rate of 0 is refused, as scan()
  // divides by it.
  if (const Json *rate = member(j, "ad_rate")) {
    board.adRate =
        static_cast<uint32_t>(readInteger(*rate, fieldName(where, "ad_rate"), 1, 100'000'000));
  }
  if (const Json *da = member(j, "da")) {
    std::string name = fieldName(where, "da");
    if (!da->is_array() || da->size() > DaqBoard::kDaChannels) {
      throw FileError(name + ": expected an array of at most 4 integers 0..4095");
    }
    for (size_t ch = 0; ch < da->size(); ++ch) {
      board.da[ch] = static_cast<uint16_t>(
          readInteger((*da)[ch], name + "[" + std::to_string(ch) + "]", 0, DaqBoard::kDaMax));
    }
  }
  if (const Json *out = member(j, "dio_out")) {
    board.dioOut = static_cast<uint8_t>(readInteger(*out, fieldName(where, "dio_out"), 0, 255));
  }
  // Without "ad_fail_every" adFailEvery stays empty and scans never fail on purpose.
  if (const Json *every = member(j, "ad_fail_every")) {
    board.adFailEvery =
        static_cast<uint64_t>(readInteger(*every, fieldName(where, "ad_fail_every"), 1, INT64_MAX));
  }
  board.initStatus = parseInitStatus(j, where);
  return board;
}

}  // namespace zebud::sim
