// SPDX-License-Identifier: GPL-2.0-or-later
#include "hdf5_recording.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "safe_file.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "system_error.h"

namespace recording {
namespace {

using testsupport::ScratchDir;

// Tests Hdf5Recording by making recordings in a scratch folder, feeding them generated scans, gaps
// and flushes, and then reopening the file through raw HDF5 calls in Opened to compare shapes,
// codes, attributes, chunk layout and gap rows. codeOf and scansFrom can regenerate the codes of
// any run of scan numbers, so the expected contents after a gap are built by skipping the lost
// numbers. Two death tests run their recording in a child process through EXPECT_EXIT: one ends
// without closing, and one fills a small disk. The parent then checks what the child left on disk.
Hdf5Header headerOf(int firstChannel, int channels, double rate) {
  Hdf5Header header;
  header.scansPerSecond = rate;
  header.firstChannel = firstChannel;
  header.channels = channels;
  header.startTime = "2025-12-06T05:46:40.123456Z";
  header.board = "Halden (type 19) at 0x280";
  header.device = "simulated";
  for (int c = 0; c < channels; ++c) {
    header.scale.push_back(20.0 / 65536 * (c + 1));
    header.offset.push_back(0.25 * c);
  }
  return header;
}

// A code that tells its scan and channel apart from every other's nearby.
std::int16_t codeOf(std::uint64_t scan, int channel) {
  // The sum wraps modulo 65536 and the cast keeps the low 16 bits, so scan 1 of channel 2 gives 7
  // + 2000 = 2007, stored as 2007 - 32768 = -30761. Neighbouring scans differ by 7 and
  // neighbouring channels by 1000.
  return static_cast<std::int16_t>((scan * 7 + static_cast<unsigned>(channel) * 1000) % 65536 -
                                   32768);
}

std::vector<std::int16_t> scansFrom(std::uint64_t first, std::uint64_t count, int channels) {
  // Scan-major order, each scan's channels side by side, the same layout append expects and /codes
  // stores.
  std::vector<std::int16_t> out;
  for (std::uint64_t s = first; s < first + count; ++s) {
    for (int c = 0; c < channels; ++c) out.push_back(codeOf(s, c));
  }
  return out;
}

// The file as HDF5 reads it back, opened on its own.
struct Opened {
  hid_t file = H5I_INVALID_HID;
  explicit Opened(const std::string &path) {
    // Turns off HDF5's own error printing, so a file that fails to open shows up only through the
    // ASSERT_GE on file.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  }
  ~Opened() {
    if (file >= 0) H5Fclose(file);
  }

  // When `most` is given it also receives the maximum dimensions, which are H5S_UNLIMITED for the
  // extendible row axis.
  std::vector<hsize_t> shape(const char *name, std::vector<hsize_t> *most = nullptr) const {
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    std::vector<hsize_t> maxDims(dims.size());
    H5Sget_simple_extent_dims(space, dims.data(), maxDims.data());
    if (most) *most = maxDims;
    H5Sclose(space);
    H5Dclose(set);
    return dims;
  }

  template <class T>
  std::vector<T> read(const char *name, hid_t type) const {
    std::vector<hsize_t> dims = shape(name);
    const std::size_t size = std::accumulate(dims.begin(), dims.end(), std::size_t{1},
                                             [](std::size_t a, hsize_t b) { return a * b; });
    std::vector<T> out(size);
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    // An empty table, such as /gaps with no gaps, has a product of 0, and the read is skipped.
    if (size > 0) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Dclose(set);
    return out;
  }

  std::vector<std::string> strings(const char *name) const {
    const std::size_t size = shape(name).at(0);
    std::vector<char *> texts(size);
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    const hid_t type = H5Dget_type(set);
    // Variable-length strings come back as pointers owned by HDF5. They are copied into
    // std::string first and only then released with H5Dvlen_reclaim.
    if (size > 0) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data());
    std::vector<std::string> out(texts.begin(), texts.end());
    if (size > 0) {
      const hid_t space = H5Dget_space(set);
      H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
      H5Sclose(space);
    }
    H5Tclose(type);
    H5Dclose(set);
    return out;
  }

  std::vector<double> doubles(const char *attribute) const {
    const hid_t a = H5Aopen_by_name(file, "/codes", attribute, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    // HDF5 converts any numeric attribute to double on read, so this also checks the int32
    // first_channel.
    std::vector<double> out(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Aread(a, H5T_NATIVE_DOUBLE, out.data());
    H5Sclose(space);
    H5Aclose(a);
    return out;
  }

  std::string text(const char *attribute) const {
    const hid_t a = H5Aopen_by_name(file, "/codes", attribute, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    char *value = nullptr;
    // A variable-length string attribute is read as one pointer, which H5free_memory releases
    // after the copy.
    H5Aread(a, type, &value);
    std::string out = value ? value : "";
    H5free_memory(value);
    H5Tclose(type);
    H5Aclose(a);
    return out;
  }

  int filters() const {
    const hid_t set = H5Dopen2(file, "/codes", H5P_DEFAULT);
    const hid_t create = H5Dget_create_plist(set);
    // Counts the filters in the dataset's creation list; /codes is expected to have two.
    const int count = H5Pget_nfilters(create);
    H5Pclose(create);
    H5Dclose(set);
    return count;
  }

  // /codes's chunk shape (rows, columns).
  std::vector<hsize_t> chunk() const {
    const hid_t set = H5Dopen2(file, "/codes", H5P_DEFAULT);
    const hid_t create = H5Dget_create_plist(set);
    std::vector<hsize_t> dims(2);
    // H5Pget_chunk returns the rank. Clearing dims on any other value makes the comparison in the
    // test fail rather than read garbage.
    if (H5Pget_chunk(create, 2, dims.data()) != 2) dims.clear();
    H5Pclose(create);
    H5Dclose(set);
    return dims;
  }
};

// A recording made in a scratch folder of the test's own.
class Hdf5RecordingTest : public testing::Test {
 protected:
  // EXPECT_TRUE, because gtest's ASSERT macros need a void function. Callers ASSERT on the result
  // themselves.
  std::unique_ptr<Hdf5Recording> start(const std::string &path, const Hdf5Header &header) {
    auto recording = Hdf5Recording::create(path, header, why);
    EXPECT_TRUE(recording) << why;
    return recording;
  }
  const ScratchDir dir;
  std::string why;
};

TEST_F(Hdf5RecordingTest, CodesAreScansByChannelsWithTheHeaderAsAttributes) {
  const std::string path = dir.file("run.h5");
  auto recording = start(path, headerOf(4, 3, 1000));
  ASSERT_TRUE(recording);
  // Pieces that straddle the chunks (1000 scans each at this rate).
  std::uint64_t at = 0;
  // At 1000 scans a second with 3 channels a chunk is min(1000, 65536 / 3) = 1000 scans. The
  // pieces 1 + 999, 1500 + 7 + 493 then end exactly on chunk bounds, so every chunk is packed by
  // ChunkPacker and written whole.
  for (const std::uint64_t piece : {1ull, 999ull, 1500ull, 7ull, 493ull}) {
    ASSERT_TRUE(recording->append(scansFrom(at, piece, 3), why)) << why;
    at += piece;
  }
  EXPECT_EQ(recording->scans(), 3000u);
  EXPECT_EQ(recording->nextScan(), 3000u);
  ASSERT_TRUE(recording->close(why)) << why;

  const Opened file(path);
  ASSERT_GE(file.file, 0);
  std::vector<hsize_t> most;
  EXPECT_EQ(file.shape("/codes", &most), (std::vector<hsize_t>{3000, 3}));
  EXPECT_EQ(most, (std::vector<hsize_t>{H5S_UNLIMITED, 3}));
  // Reading through HDF5's filters checks that the chunks packed outside HDF5 decode exactly as
  // shuffle plus deflate.
  EXPECT_EQ(file.read<std::int16_t>("/codes", H5T_NATIVE_INT16), scansFrom(0, 3000, 3));
  EXPECT_EQ(file.filters(), 2) << "shuffle and deflate";
  EXPECT_EQ(file.doubles("scans_per_second"), std::vector<double>{1000});
  EXPECT_EQ(file.doubles("first_channel"), std::vector<double>{4});
  EXPECT_EQ(file.doubles("scale"), headerOf(4, 3, 1000).scale);
  EXPECT_EQ(file.doubles("offset"), headerOf(4, 3, 1000).offset);
  EXPECT_EQ(file.text("start_time"), "2025-12-06T05:46:40.123456Z");
  EXPECT_EQ(file.text("board"), "Halden (type 19) at 0x280");
  EXPECT_EQ(file.text("device"), "simulated");
  // With no gaps, /gaps keeps its three columns but has zero rows.
  EXPECT_EQ(file.shape("/gaps"), (std::vector<hsize_t>{0, 3}));
}

// Each chunk holds one channel's codes (a second of them at this rate), so a
// reader of a channel reads only its own; scans appended after a flush or a
// gap ended part of a chunk fill the rest of it, and whole chunks follow,
// each row as appended.
TEST_F(Hdf5RecordingTest, AChunkIsOneChannelAndScansAfterAPartChunkFillItThenWholeOnesFollow) {
  const std::string path = dir.file("parts.h5");
  // At 700 scans a second with 5 channels a chunk is min(700, 65536 / 5) = 700 scans of one
  // channel, hence the expected {700, 1}.
  auto recording = start(path, headerOf(0, 5, 700));
  ASSERT_TRUE(recording);
  std::uint64_t at = 0;
  // A flush after every piece writes part chunks. The 250 scans leave rows 0 to 249, so the next
  // append first takes 450 scans to finish that chunk, then whole chunks of 700. In all, at ends
  // at 4683.
  for (const std::uint64_t piece : {250ull, 2000ull, 1ull, 700ull, 1399ull, 333ull}) {
    ASSERT_TRUE(recording->append(scansFrom(at, piece, 5), why)) << why;
    ASSERT_TRUE(recording->flush(why)) << why;
    at += piece;
  }
  // The 3 lost scans take no rows in /codes, so the expected codes skip numbers at to at + 2, and
  // the rows stay contiguous.
  ASSERT_TRUE(recording->addGap(3, 3, "overrun: 3 scans lost", why)) << why;
  ASSERT_TRUE(recording->append(scansFrom(at + 3, 4000, 5), why)) << why;
  ASSERT_TRUE(recording->close(why)) << why;

  const Opened file(path);
  ASSERT_GE(file.file, 0);
  EXPECT_EQ(file.chunk(), (std::vector<hsize_t>{700, 1}));
  EXPECT_EQ(file.filters(), 2) << "shuffle and deflate";
  std::vector<std::int16_t> expected = scansFrom(0, at, 5);
  const std::vector<std::int16_t> after = scansFrom(at + 3, 4000, 5);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(file.shape("/codes"), (std::vector<hsize_t>{at + 4000, 5}));
  EXPECT_EQ(file.read<std::int16_t>("/codes", H5T_NATIVE_INT16), expected);
}

TEST_F(Hdf5RecordingTest, GapsKeepTheirFirstScanCountAndReasonAndNumberTheScansAfterThem) {
  const std::string path = dir.file("gaps.h5");
  auto recording = start(path, headerOf(0, 2, 100));
  ASSERT_TRUE(recording);
  ASSERT_TRUE(recording->append(scansFrom(0, 10, 2), why));
  // The device's count of 5 is given, so the estimate of 999 is ignored. The row records first
  // scan 10, count 5 and exact 1.
  ASSERT_TRUE(recording->addGap(5, 999, "overrun: 5 scans lost", why)) << why;
  EXPECT_EQ(recording->nextScan(), 15u);
  ASSERT_TRUE(recording->append(scansFrom(15, 3, 2), why));
  // With no count the estimate of 7 is stored with exact 0. Its first scan is 18, which is 15 + 3
  // scans appended after the first gap.
  ASSERT_TRUE(recording->addGap(std::nullopt, 7, "overrun: scans lost unknown", why)) << why;
  ASSERT_TRUE(recording->append(scansFrom(25, 2, 2), why));
  // scans() counts rows only (10 + 3 + 2). nextScan() adds the 12 lost scans, giving 27.
  EXPECT_EQ(recording->scans(), 15u);
  EXPECT_EQ(recording->nextScan(), 27u);
  EXPECT_EQ(recording->gaps(), 2u);
  ASSERT_TRUE(recording->close(why)) << why;

  const Opened file(path);
  ASSERT_GE(file.file, 0);
  EXPECT_EQ(file.read<std::int64_t>("/gaps", H5T_NATIVE_INT64),
            (std::vector<std::int64_t>{10, 5, 1, 18, 7, 0}));
  EXPECT_EQ(file.strings("/gap_reasons"),
            (std::vector<std::string>{"overrun: 5 scans lost", "overrun: scans lost unknown"}));
  std::vector<std::int16_t> expected = scansFrom(0, 10, 2);
  for (const auto &more : {scansFrom(15, 3, 2), scansFrom(25, 2, 2)}) {
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(file.read<std::int16_t>("/codes", H5T_NATIVE_INT16), expected);
}

// A process that dies after a flush, without closing, leaves a file HDF5
// opens, with every scan flushed.
TEST(Hdf5RecordingDeathTest, AFileFlushedIsWholeWhenTheWriterDiesUnclosed) {
  const ScratchDir dir;
  const std::string path = dir.file("killed.h5");
  // std::_Exit skips destructors, so close never runs. At 500 scans a second a chunk is 500 scans,
  // and the flush leaves 1250 rows. The test expects the file to show exactly those 1250 rows,
  // none of the 300 appended after the flush.
  EXPECT_EXIT(
      {
        std::string why;
        auto recording = Hdf5Recording::create(path, headerOf(0, 4, 500), why);
        if (!recording || !recording->append(scansFrom(0, 1250, 4), why) ||
            !recording->flush(why) || !recording->append(scansFrom(1250, 300, 4), why)) {
          std::fprintf(stderr, "failed: %s\n", why.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);  // no close, no destructor
      },
      testing::ExitedWithCode(0), "");
  const Opened file(path);
  ASSERT_GE(file.file, 0);
  EXPECT_EQ(file.shape("/codes"), (std::vector<hsize_t>{1250, 4}));
  EXPECT_EQ(file.read<std::int16_t>("/codes", H5T_NATIVE_INT16), scansFrom(0, 1250, 4));
}

// A full disk fails an append with the system's reason, and the close
// still leaves a file HDF5 opens with every scan written before it. Checked
// in a child, which has the small disk to itself.
TEST(Hdf5RecordingDeathTest, AFullDiskFailsTheAppendAndLeavesTheFileWhole) {
  // The child mounts a 3 MiB disk of its own. At 100000 scans a second with 8 channels a chunk is
  // 65536 / 8 = 8192 scans. Only whole chunks are written during the run, and close does not write
  // held scans after a failure, so the codes come in multiples of 8 * 8192.
  const ScratchDir dir;
  EXPECT_EXIT(
      {
        const testsupport::SmallDisk disk(dir.path(), 3 << 20);
        const std::string path = dir.file("full.h5");
        std::string why;
        auto recording = Hdf5Recording::create(path, headerOf(0, 8, 100000), why);
        if (!recording) {
          std::fprintf(stderr, "create: %s\n", why.c_str());
          std::_Exit(2);
        }
        // Codes that do not compress, so that the disk fills.
        std::uint64_t state = 12345;
        std::uint64_t appended = 0;
        std::vector<std::int16_t> all;
        for (int piece = 0; piece < 10000; ++piece) {
          std::vector<std::int16_t> samples(8 * 1000);
          for (auto &s : samples) {
            // A fixed-seed pseudo-random sequence keeps only the top 16 bits of each step. These
            // codes do not compress, so the disk fills after a few chunks.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            s = static_cast<std::int16_t>(state >> 48);
          }
          // The first failure stops the loop before the piece is added to `all`. That failed piece
          // is never compared against the file.
          if (!recording->append(samples, why)) break;
          all.insert(all.end(), samples.begin(), samples.end());
          appended += 1000;
        }
        const std::string reason = why;
        std::string closeWhy;
        const bool closed = recording->close(closeWhy);
        const Opened file(path);
        const auto codes = file.file >= 0 ? file.read<std::int16_t>("/codes", H5T_NATIVE_INT16)
                                          : std::vector<std::int16_t>{};
        const std::string expectedReason = fileio::systemError(disk.error());
        // Every scan appended before the failure that made a whole chunk
        // (8192 scans at 8 channels) is in the file, in order.
        const bool ok = !closed && reason == expectedReason && closeWhy == reason &&
                        file.file >= 0 && !codes.empty() && codes.size() % (8 * 8192) == 0 &&
                        codes.size() <= all.size() &&
                        std::equal(codes.begin(), codes.end(), all.begin());
        std::fprintf(stderr, "%s: reason \"%s\", close \"%s\", %zu of %llu scans\n", disk.name(),
                     reason.c_str(), closeWhy.c_str(), codes.size() / 8,
                     static_cast<unsigned long long>(appended));
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Hdf5Recording, AFifoWhereTheFileShouldBeIsRefusedWithoutWaiting) {
  const ScratchDir dir;
  const std::string path = dir.file("fifo.h5");
  // A FIFO stands where the file should be. create must return null with fileio's not-regular
  // reason instead of opening the FIFO and waiting on it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string why;
  EXPECT_FALSE(Hdf5Recording::create(path, headerOf(0, 1, 10), why));
  EXPECT_EQ(why, fileio::kNotRegularReason);
}

}  // namespace
}  // namespace recording
