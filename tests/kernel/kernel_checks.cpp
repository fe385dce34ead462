// SPDX-License-Identifier: GPL-2.0-or-later
// The library's comedi backend on the kernel's comedi_test driver through
// Debian's libcomedi0, run as root in the test machine (checks.sh) with
// ZEBUD_BACKEND=comedi. comedi_test has 8 analog inputs and 8 analog
// outputs, 16-bit, ranges ±10 V and ±5 V, no digital I/O; an input reads the
// last value written to the output of the same number.
//   KERNEL_DEVICE         the device comedi_test configured itself on
//   KERNEL_LEGACY_DEVICE  a legacy minor the job attached comedi_test to with
//                         comedi_config, which a test detaches and attaches again
// Other programs (a lock, a command) are played with comedilib itself.
#include <comedilib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zebud.h"

namespace {

std::string env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A message handler keeping the library's messages in a vector of strings.
void collect(const char *message, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(message);
}

class OnComediTest : public ::testing::Test {
 protected:
  void SetUp() override { open(env("KERNEL_DEVICE")); }
  void TearDown() override {
    zebFree();
    zebSetMessageHandler(nullptr, nullptr);
  }

  void open(const std::string &device) {
    ASSERT_FALSE(device.empty());
    ::setenv("ZEBUD_COMEDI", device.c_str(), 1);
    ASSERT_EQ(zebSetMessageHandler(collect, &messages_), ZEB_OK);
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    BoardConfigBlock block{};
    block.base = 0x280;
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_OK);
    device_ = device;
  }

  int scan(uint8_t low, uint8_t high, std::array<int16_t, 16> &samples) {
    ADScanRecord record{};
    record.lowChannel = low;
    record.highChannel = high;
    return zebADScan(handle_, &record, samples.data());
  }

  // Sets outputs 0..codes.size()-1.
  int convert(const std::vector<int32_t> &codes) {
    std::array<int32_t, 16> values{};
    DAScanRecord record{};
    record.codes = values.data();
    for (size_t ch = 0; ch < codes.size(); ++ch) {
      record.enable[ch] = 1;
      values[ch] = codes[ch];
    }
    return zebDAConvertScan(handle_, &record);
  }

  ZebBoardInfo info() {
    ZebBoardInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(zebGetBoardInfo(handle_, &info), ZEB_OK);
    return info;
  }

  std::string device_;
  BoardHandle handle_ = 0;
  std::vector<std::string> messages_;
};

TEST_F(OnComediTest, TheBoardInfoIsComediTests) {
  ZebBoardInfo i = info();
  EXPECT_EQ(i.size, sizeof i);
  EXPECT_EQ(i.adChannels, 8);
  EXPECT_EQ(i.daChannels, 8);
  EXPECT_EQ(i.dioPorts, 0);
  EXPECT_EQ(i.flags, ZEB_INFO_AD_VOLTS | ZEB_INFO_DA_VOLTS | ZEB_INFO_STREAMS);
  EXPECT_EQ((std::array<double, 4>{i.adMin, i.adMax, i.daMin, i.daMax}),
            (std::array<double, 4>{-10, 10, -10, 10}));
  // Its timer: 1 us a scan at the fastest, every channel of a scan at once.
  EXPECT_EQ(i.streamScansPerSecond, 1e6);
  EXPECT_EQ(i.streamSamplesPerSecond, 8e6);
  ADSettings settings{};
  settings.bytes[0] = 1;
  ASSERT_EQ(zebADSetSettings(handle_, &settings), ZEB_OK);
  i = info();
  EXPECT_EQ((std::array<double, 2>{i.adMin, i.adMax}), (std::array<double, 2>{-5, 5}));
}

TEST_F(OnComediTest, TheEightInputsScanAndAScanOfSixteenIsRefusedAndToldOnce) {
  // A panel's passes that ask for 16 inputs; then the 8 there are.
  std::array<int16_t, 16> samples{};
  for (int pass = 0; pass < 200; ++pass) {
    samples.fill(1);
    ASSERT_EQ(scan(0, 15, samples), ZEB_ERR_ARGUMENT);
    ASSERT_EQ(samples, (std::array<int16_t, 16>{})) << "a refused scan reads as zeros";
  }
  EXPECT_EQ(scan(0, 7, samples), ZEB_OK);
  EXPECT_EQ(messages_,
            std::vector<std::string>{
                "comedi backend: " + device_ +
                ": A/D scan of channels 0..15 refused: the analog input has 8 channels"});
}

// What a slider sets is what the input reads, to the step: code c on an
// output is sample 16 c - 32768 on the input of the same number, and the
// volts of both are the same by the ranges zebGetBoardInfo gives.
TEST_F(OnComediTest, EveryD2ACodeReadsBackExactlyOnTheInputOfTheSameNumber) {
  const ZebBoardInfo i = info();
  std::array<int16_t, 16> samples{};
  for (int32_t first = 0; first < 4096; first += 8) {
    std::vector<int32_t> codes;
    for (int32_t ch = 0; ch < 8; ++ch) codes.push_back(first + ch);
    ASSERT_EQ(convert(codes), ZEB_OK);
    ASSERT_EQ(scan(0, 7, samples), ZEB_OK);
    for (int32_t ch = 0; ch < 8; ++ch) {
      const int32_t code = first + ch;
      ASSERT_EQ(samples[static_cast<size_t>(ch)], code * 16 - 32768) << "code " << code;
      double shown = i.daMin + code * (i.daMax - i.daMin) / 4096;
      double read =
          i.adMin + (samples[static_cast<size_t>(ch)] + 32768) * (i.adMax - i.adMin) / 65536;
      ASSERT_EQ(shown, read) << "code " << code;
    }
  }
  // Mid-scale is 0 V.
  ASSERT_EQ(convert({2048}), ZEB_OK);
  ASSERT_EQ(scan(0, 0, samples), ZEB_OK);
  EXPECT_EQ(samples[0], 0);
}

TEST_F(OnComediTest, NoDigitalLinesIsToldOnceWhileAPanelGoesOn) {
  uint8_t config = 2;
  ASSERT_EQ(zebDIOSetConfig(handle_, &config), ZEB_ERR_UNSUPPORTED);
  for (int pass = 0; pass < 200; ++pass) {
    uint8_t byte = 0;
    ASSERT_EQ(zebDIOInputByte(handle_, 1, &byte), ZEB_ERR_UNSUPPORTED);
    ASSERT_EQ(zebDIOOutputByte(handle_, 0, byte), ZEB_ERR_UNSUPPORTED);
  }
  const std::string prefix = "comedi backend: " + device_ + ": the device has no ";
  EXPECT_EQ(messages_, (std::vector<std::string>{prefix + "digital I/O subdevice",
                                                 prefix + "digital-input subdevice",
                                                 prefix + "digital-output subdevice"}));
}

// Another program: another open of the device, which the kernel keeps apart.
class AnotherProgram {
 public:
  explicit AnotherProgram(const std::string &device) : it_(comedi_open(device.c_str())) {}
  ~AnotherProgram() {
    if (it_ != nullptr) comedi_close(it_);
  }
  comedi_t *it() const { return it_; }

 private:
  comedi_t *it_;
};

TEST_F(OnComediTest, AnotherProgramsLockIsToldAsALockOnceAndTheScansComeBack) {
  AnotherProgram other(device_);
  ASSERT_NE(other.it(), nullptr);
  ASSERT_EQ(comedi_lock(other.it(), 0), 0);
  std::array<int16_t, 16> samples{};
  for (int pass = 0; pass < 100; ++pass) ASSERT_EQ(scan(0, 7, samples), ZEB_ERR_IO);
  ASSERT_EQ(comedi_unlock(other.it(), 0), 0);
  EXPECT_EQ(scan(0, 7, samples), ZEB_OK);
  EXPECT_EQ(messages_, std::vector<std::string>{"comedi backend: " + device_ +
                                                ": subdevice 0 (analog input) is locked by "
                                                "another program"});
}

TEST_F(OnComediTest, AnotherProgramsCommandIsToldAsBusyOnce) {
  AnotherProgram other(device_);
  ASSERT_NE(other.it(), nullptr);
  comedi_cmd cmd{};
  unsigned chanlist[1] = {CR_PACK(0, 0, AREF_GROUND)};
  ASSERT_EQ(comedi_get_cmd_generic_timed(other.it(), 0, &cmd, 1, 1000000), 0);
  cmd.chanlist = chanlist;
  cmd.chanlist_len = 1;
  cmd.stop_src = TRIG_NONE;
  cmd.stop_arg = 0;
  ASSERT_EQ(comedi_command(other.it(), &cmd), 0);
  std::array<int16_t, 16> samples{};
  for (int pass = 0; pass < 100; ++pass) ASSERT_EQ(scan(0, 7, samples), ZEB_ERR_IO);
  ASSERT_EQ(comedi_cancel(other.it(), 0), 0);
  EXPECT_EQ(scan(0, 7, samples), ZEB_OK);
  EXPECT_EQ(messages_, std::vector<std::string>{"comedi backend: " + device_ +
                                                ": subdevice 0 (analog input) is busy: another "
                                                "program is using it"});
}

// comedi_config detaches the driver from the legacy device the job attached
// it to, as an unplugged board would go, and attaches it again.
TEST_F(OnComediTest, ADeviceThatGoesIsToldOnceAndTheBoardServesAgainWhenItIsBack) {
  zebFree();
  open(env("KERNEL_LEGACY_DEVICE"));
  const std::string attach = "comedi_config " + device_ + " comedi_test 1000000,100000";
  std::array<int16_t, 16> samples{};
  ASSERT_EQ(scan(0, 7, samples), ZEB_OK);
  ASSERT_EQ(std::system(("comedi_config -r " + device_).c_str()), 0);
  for (int pass = 0; pass < 100; ++pass) {
    ASSERT_EQ(scan(0, 7, samples), ZEB_ERR_IO);
    ASSERT_EQ(convert({2048}), ZEB_ERR_IO);
  }
  ASSERT_EQ(std::system(attach.c_str()), 0);
  EXPECT_EQ(scan(0, 7, samples), ZEB_OK);
  EXPECT_EQ(convert({100}), ZEB_OK);
  EXPECT_EQ(messages_, std::vector<std::string>{"comedi backend: " + device_ +
                                                ": the device has gone (unplugged, or its "
                                                "driver detached)"});
}

// comedi_test's waveforms (drivers/comedi/drivers/comedi_test.c), computed
// from a sample's time: with M = maxdata, o = M / 2, A = M amplitude / span
// (uV), P the period and T the scan period (us), scan k's phase is
// (p0 + k T) mod P for every channel of the scan; channel 0 a sawtooth,
// channel 1 a square, the others o.
struct ComediTestWave {
  int64_t maxdata = 65535;
  int64_t amplitudeUv = 1'000'000;
  int64_t spanUv = 20'000'000;  // the -10..10 V range
  int64_t periodUs = 99991;     // no multiple of the scan period: a lost run shows

  int64_t raw(unsigned channel, int64_t phase) const {
    const int64_t o = maxdata / 2, a = maxdata * amplitudeUv / spanUv;
    if (channel == 1)
      return phase < periodUs / 2 ? std::max<int64_t>(o - a, 0) : std::min(o + a, maxdata);
    if (channel >= 2) return o;
    const int64_t x = phase * 2 * a / periodUs + o;
    return x < a ? 0 : std::min(x - a, maxdata);
  }
};

// The library's stream of all eight inputs at 250,000 scans a second from
// the device's own clock, each sample matching comedi_test's waveform at its
// scan's time (within one code; a 16-bit sample is the raw value less 32768),
// the first scan's phase found from the samples as the kernel chose it.
TEST_F(OnComediTest,
       AStreamOfEightChannelsAt250000ScansASecondIsComediTestsWaveformSampleForSample) {
  zebFree();
  const std::string legacy = env("KERNEL_LEGACY_DEVICE");
  ASSERT_EQ(std::system(("comedi_config -r " + legacy).c_str()), 0);
  ASSERT_EQ(std::system(("comedi_config " + legacy + " comedi_test 1000000,99991").c_str()), 0);
  open(legacy);
  const ComediTestWave wave;
  ZebStream stream{};
  stream.size = sizeof stream;
  stream.lowChannel = 0;
  stream.highChannel = 7;
  stream.scansPerSecond = 250000;
  stream.bufferScans = 1'000'000;  // 16 MB: a second's worth of the guest's hiccups, and more
  const uint32_t seconds = 10, scans = 250000 * seconds;
  std::vector<int16_t> samples(size_t{scans} * 8);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK) << testing::PrintToString(messages_);
  EXPECT_EQ(stream.scansPerSecond, 250000);
  const auto begin = std::chrono::steady_clock::now();
  uint32_t got = 0;
  while (got < scans) {
    uint32_t read = 0;
    const uint32_t ask = std::min<uint32_t>(scans - got, 8192);
    ASSERT_EQ(zebADStreamRead(handle_, samples.data() + size_t{got} * 8, ask, &read, 2000), ZEB_OK)
        << got << " scans read; " << testing::PrintToString(messages_);
    ASSERT_GT(read, 0u) << "no scan in 2 s after " << got;
    got += read;
  }
  // The device's count: what its clock has taken by now, drained from the
  // buffer without waiting, against the time since the start.
  uint64_t taken = got;
  for (uint32_t read = 1; read > 0;) {
    std::vector<int16_t> rest(8192 * 8);
    ASSERT_EQ(zebADStreamRead(handle_, rest.data(), 8192, &read, 0), ZEB_OK);
    taken += read;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK);
  EXPECT_NEAR(static_cast<double>(taken) / elapsed, 250000, 2500)
      << taken << " scans in " << elapsed << " s";

  // The phases p0 that agree with every scan, narrowed scan by scan.
  const int64_t scanUs = 4;
  auto agrees = [&](int64_t p0, uint32_t k) {
    const int64_t phase = (p0 + int64_t{k} * scanUs) % wave.periodUs;
    for (unsigned ch = 0; ch < 8; ++ch) {
      const int64_t sample = samples[size_t{k} * 8 + ch] + 32768;
      if (std::abs(sample - wave.raw(ch, phase)) > 1) return false;
    }
    return true;
  };
  std::vector<int64_t> phases;
  for (int64_t p0 = 0; p0 < wave.periodUs; ++p0) {
    if (agrees(p0, 0)) phases.push_back(p0);
  }
  for (uint32_t k = 1; k < got && !phases.empty(); ++k) {
    std::erase_if(phases, [&](int64_t p0) { return !agrees(p0, k); });
    if (phases.empty()) ADD_FAILURE() << "scan " << k << " matches no phase the scans before it do";
  }
  EXPECT_FALSE(phases.empty());
  // For the log of the guest's run: what was measured.
  std::printf("stream: %llu scans in %.3f s (%.1f scans/s), %u checked, %zu first phase(s) agree\n",
              static_cast<unsigned long long>(taken), elapsed, static_cast<double>(taken) / elapsed,
              got, phases.size());
  EXPECT_EQ(messages_, std::vector<std::string>{});
  ASSERT_EQ(std::system(("comedi_config -r " + legacy).c_str()), 0);
  ASSERT_EQ(std::system(("comedi_config " + legacy + " comedi_test 1000000,100000").c_str()), 0);
}

// zebInitBoard of the Halden board on KERNEL_DEVICE, by the user this runs
// as; the messages the library gave on the way.
int openAsThisUser(std::vector<std::string> &messages) {
  zebSetMessageHandler(collect, &messages);
  ::setenv("ZEBUD_COMEDI", env("KERNEL_DEVICE").c_str(), 1);
  int status = zebInit(ZEB_VERSION_PORTWISE);
  if (status == ZEB_OK) {
    BoardConfigBlock block{};
    block.base = 0x280;
    BoardHandle handle = 0;
    status = zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle);
    zebFree();
  }
  zebSetMessageHandler(nullptr, nullptr);
  return status;
}

// Run as a user who is not in the device's group (checks.sh gives the
// device to group iocard, mode 0660, as Debian's udev rule does).
TEST(AsAUserOutsideTheGroup, TheDeviceDoesNotOpenAndTheLineNamesTheGroup) {
  ASSERT_NE(::geteuid(), 0u) << "run this one as another user";
  std::vector<std::string> messages;
  EXPECT_EQ(openAsThisUser(messages), ZEB_ERR_NO_BOARD);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "comedi backend: " + env("KERNEL_DEVICE") +
                          ": Permission denied: the device is for group iocard (sudo adduser "
                          "$USER iocard, then log in again)"});
}

// ... and in it, as after `adduser user iocard`.
TEST(AsAUserInTheGroup, TheDeviceOpens) {
  ASSERT_NE(::geteuid(), 0u) << "run this one as another user";
  std::vector<std::string> messages;
  EXPECT_EQ(openAsThisUser(messages), ZEB_OK);
  EXPECT_EQ(messages, std::vector<std::string>{});
}

}  // namespace
