// SPDX-License-Identifier: GPL-2.0-or-later
#include "hdf5_recording.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "safe_file.h"
#include "system_error.h"

namespace recording {
namespace {

// The scans held before they are written hold at most this many samples
// (128 KiB of codes): large enough for the compression to pay, small enough
// to be written about every second or sooner even at the slowest rates worth
// recording in HDF5. A chunk is one channel of them: a channel's codes side
// by side compress better than a scan's, which differ channel to channel,
// and deflate runs through a channel that barely changes at once (five times
// faster on comedi_test's waves under emulation, the file 2.4 times
// smaller; a reader of one channel reads only its chunks).
constexpr std::uint64_t kChunkSamples = 65536;
// deflate as HDF5's own filter runs it: zlib's format, the fastest level.
constexpr int kDeflateLevel = 1;
// Room kept on the disk beyond the data for the metadata a close writes
// (B-tree nodes, object headers, the superblock): a full disk then fails the
// next chunk before it is written, never the close that makes the file whole.
constexpr std::int64_t kMetadataRoom = 1 << 20;
constexpr std::int64_t kFlushEveryNs = 1'000'000'000;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The innermost error HDF5 recorded: the system's reason where there was
// one ("No space left on device"), else HDF5's own words.
herr_t innermost(unsigned n, const H5E_error2_t *error, void *data) {
  if (n != 0) return 0;
  auto &text = *static_cast<std::string *>(data);
  text = error->desc ? error->desc : "";
  static constexpr std::string_view kSystem = "error message = '";
  if (const auto at = text.find(kSystem); at != std::string::npos) {
    const auto end = text.find('\'', at + kSystem.size());
    text = text.substr(at + kSystem.size(), end - at - kSystem.size());
  }
  return 0;
}

std::string hdf5Error(const char *what) {
  std::string detail;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermost, &detail);
  H5Eclear2(H5E_DEFAULT);
  return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

// An HDF5 identifier closed with its own kind's close.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
  Id(Id &&other) noexcept
      : id_(std::exchange(other.id_, H5I_INVALID_HID)), closer_(other.closer_) {}
  Id &operator=(Id &&other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
      closer_ = other.closer_;
    }
    return *this;
  }
  ~Id() { reset(); }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when the close failed (the file's last writes).
  bool reset() {
    if (id_ < 0) return true;
    const bool ok = closer_(std::exchange(id_, H5I_INVALID_HID)) >= 0;
    return ok;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*closer_)(hid_t) = nullptr;
};

Id property(hid_t kind) {
  return Id(H5Pcreate(kind), H5Pclose);
}

// A variable-length UTF-8 string type, which h5py reads as str.
Id stringType() {
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

bool writeStringAttribute(hid_t object, const char *name, const std::string &value) {
  const Id type = stringType();
  const Id space(H5Screate(H5S_SCALAR), H5Sclose);
  const Id attribute(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
  const char *text = value.c_str();
  return attribute.valid() && H5Awrite(attribute.get(), type.get(), &text) >= 0;
}

bool writeDoubleAttribute(hid_t object, const char *name, std::span<const double> values,
                          bool scalar) {
  const hsize_t size = values.size();
  const Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &size, nullptr), H5Sclose);
  const Id attribute(
      H5Acreate2(object, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attribute.valid() && H5Awrite(attribute.get(), H5T_NATIVE_DOUBLE, values.data()) >= 0;
}

bool writeIntAttribute(hid_t object, const char *name, std::int32_t value) {
  const Id space(H5Screate(H5S_SCALAR), H5Sclose);
  const Id attribute(H5Acreate2(object, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
  return attribute.valid() && H5Awrite(attribute.get(), H5T_NATIVE_INT32, &value) >= 0;
}

// An extendible chunked dataset of `columns` columns (1: a list), no rows.
Id createTable(hid_t file, const char *name, hid_t type, hsize_t columns, hsize_t chunkRows,
               bool compress) {
  const int rank = columns > 0 ? 2 : 1;
  const std::array<hsize_t, 2> dims{0, columns};
  const std::array<hsize_t, 2> most{H5S_UNLIMITED, columns};
  const std::array<hsize_t, 2> chunk{chunkRows, compress ? 1 : columns};
  const Id space(H5Screate_simple(rank, dims.data(), most.data()), H5Sclose);
  const Id create = property(H5P_DATASET_CREATE);
  H5Pset_chunk(create.get(), rank, chunk.data());
  if (compress) {
    // Byte shuffling puts the codes' high bytes, which change slowly, side
    // by side: deflate's fastest level then packs them well.
    H5Pset_shuffle(create.get());
    H5Pset_deflate(create.get(), kDeflateLevel);
  }
  return Id(H5Dcreate2(file, name, type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT),
            H5Dclose);
}

// Appends `rows` rows from `data` to a table of `columns` columns (0: a
// list). On failure `why` says so with HDF5's reason, taken before any other
// call clears it, and the table is cut back to its rows before: a row the
// write did not fill would read as zeros, samples never taken.
bool appendRows(hid_t table, hsize_t at, hsize_t rows, hsize_t columns, hid_t memoryType,
                const void *data, const char *what, std::string &why) {
  const int rank = columns > 0 ? 2 : 1;
  const std::array<hsize_t, 2> size{at + rows, columns};
  if (H5Dset_extent(table, size.data()) < 0) {
    why = hdf5Error(what);
    return false;
  }
  const Id file(H5Dget_space(table), H5Sclose);
  const std::array<hsize_t, 2> start{at, 0};
  const std::array<hsize_t, 2> count{rows, columns};
  const Id memory(H5Screate_simple(rank, count.data(), nullptr), H5Sclose);
  if (H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                          nullptr) >= 0 &&
      H5Dwrite(table, memoryType, memory.get(), file.get(), H5P_DEFAULT, data) >= 0) {
    return true;
  }
  why = hdf5Error(what);
  const std::array<hsize_t, 2> before{at, columns};
  H5Dset_extent(table, before.data());
  return false;
}

// One zlib stream kept for every chunk (deflateReset, not a new stream a
// chunk as HDF5's filter makes), and the room a chunk's work needs.
class ChunkPacker {
 public:
  explicit ChunkPacker(std::uint64_t scans)
      : planes_(2 * scans), packed_(compressBound(static_cast<uLong>(2 * scans))) {
    ready_ = deflateInit(&stream_, kDeflateLevel) == Z_OK;
  }
  ~ChunkPacker() {
    if (ready_) deflateEnd(&stream_);
  }
  ChunkPacker(const ChunkPacker &) = delete;
  ChunkPacker &operator=(const ChunkPacker &) = delete;

  // Channel `channel` of `scans` scans as HDF5 stores it through the shuffle
  // and deflate filters: the codes' low bytes, then their high bytes (the
  // file's int16 is little-endian whatever the machine's order), deflated.
  // Empty when zlib failed.
  std::span<const unsigned char> pack(std::span<const std::int16_t> held, int channels, int channel,
                                      std::uint64_t scans) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return {};
    const auto step = static_cast<std::size_t>(channels);
    const std::int16_t *code = held.data() + channel;
    for (std::uint64_t k = 0; k < scans; ++k, code += step) {
      const auto value = static_cast<std::uint16_t>(*code);
      planes_[k] = static_cast<unsigned char>(value & 0xff);
      planes_[scans + k] = static_cast<unsigned char>(value >> 8);
    }
    stream_.next_in = planes_.data();
    stream_.avail_in = static_cast<uInt>(2 * scans);
    stream_.next_out = packed_.data();
    stream_.avail_out = static_cast<uInt>(packed_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return {};
    return {packed_.data(), static_cast<std::size_t>(stream_.total_out)};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<unsigned char> planes_;
  std::vector<unsigned char> packed_;
};

}  // namespace

struct Hdf5Recording::Handles {
  fileio::Fd fd;  // the file as created, for the room kept on the disk
  Id file;
  Id codes;
  Id gaps;
  Id reasons;
  std::int64_t reservedTo = 0;  // the disk holds room up to this offset
  bool reserve = true;          // false where the file system cannot
  std::uint64_t closedSize = 0;
  std::unique_ptr<ChunkPacker> packer;
};

std::unique_ptr<Hdf5Recording> Hdf5Recording::create(const std::string &path,
                                                     const Hdf5Header &header, std::string &why) {
  if (header.channels < 1 || header.scale.size() != static_cast<std::size_t>(header.channels) ||
      header.offset.size() != static_cast<std::size_t>(header.channels) ||
      !(header.scansPerSecond > 0)) {
    why = "no channels, or a scale and offset not one per channel, or no rate";
    return nullptr;
  }
  // HDF5 prints its errors itself unless told not to; the reasons are
  // returned to the program instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  auto handles = std::make_unique<Handles>();
  handles->fd = fileio::openRegular(path, O_RDWR | O_CREAT | O_TRUNC, why);
  if (!handles->fd.valid()) return nullptr;
  // HDF5 opens by name: the name of the descriptor just checked, so that a
  // link swapped in meanwhile is not followed.
  const std::string self = "/proc/self/fd/" + std::to_string(handles->fd.get());
  handles->file = Id(H5Fcreate(self.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  if (!handles->file.valid()) {
    why = hdf5Error("cannot create the HDF5 file");
    return nullptr;
  }
  const hid_t file = handles->file.get();
  const hsize_t channels = static_cast<hsize_t>(header.channels);
  const std::uint64_t rate = static_cast<std::uint64_t>(std::max(1.0, header.scansPerSecond));
  const std::uint64_t chunkScans =
      std::clamp<std::uint64_t>(rate, 1, std::max<std::uint64_t>(1, kChunkSamples / channels));
  handles->codes = createTable(file, "/codes", H5T_STD_I16LE, channels, chunkScans, true);
  handles->gaps = createTable(file, "/gaps", H5T_STD_I64LE, 3, 64, false);
  const Id text = stringType();
  handles->reasons = createTable(file, "/gap_reasons", text.get(), 0, 64, false);
  const hid_t codes = handles->codes.get();
  const double rateValue = header.scansPerSecond;
  if (!handles->codes.valid() || !handles->gaps.valid() || !handles->reasons.valid() ||
      !writeDoubleAttribute(codes, "scans_per_second", {&rateValue, 1}, true) ||
      !writeIntAttribute(codes, "first_channel", header.firstChannel) ||
      !writeStringAttribute(codes, "start_time", header.startTime) ||
      !writeStringAttribute(codes, "board", header.board) ||
      !writeStringAttribute(codes, "device", header.device) ||
      !writeDoubleAttribute(codes, "scale", header.scale, false) ||
      !writeDoubleAttribute(codes, "offset", header.offset, false) ||
      !writeStringAttribute(handles->gaps.get(), "columns", "first_scan,count,exact") ||
      H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) {
    why = hdf5Error("cannot write the HDF5 file's header");
    return nullptr;
  }
  auto recording = std::unique_ptr<Hdf5Recording>(new Hdf5Recording(std::move(handles), header));
  recording->chunkScans_ = chunkScans;
  recording->held_.reserve(chunkScans * channels);
  recording->h_->packer = std::make_unique<ChunkPacker>(chunkScans);
  return recording;
}

void Hdf5Recording::warmUp(int channels, double scansPerSecond) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const Id access = property(H5P_FILE_ACCESS);
  // In memory, never on a disk.
  H5Pset_fapl_core(access.get(), 1 << 20, false);
  const Id file(H5Fcreate("warm-up", H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose);
  if (!file.valid() || channels < 1) return;
  const auto columns = static_cast<hsize_t>(channels);
  const std::uint64_t rate = static_cast<std::uint64_t>(std::max(1.0, scansPerSecond));
  const std::uint64_t chunkScans =
      std::clamp<std::uint64_t>(rate, 1, std::max<std::uint64_t>(1, kChunkSamples / columns));
  const Id codes = createTable(file.get(), "/codes", H5T_STD_I16LE, columns, chunkScans, true);
  if (!codes.valid()) return;
  // A whole chunk packed here, then part of one through HDF5's filters.
  const std::vector<std::int16_t> zeros(chunkScans * columns);
  ChunkPacker packer(chunkScans);
  const std::array<hsize_t, 2> size{chunkScans, columns};
  H5Dset_extent(codes.get(), size.data());
  const std::span<const unsigned char> packed = packer.pack(zeros, channels, 0, chunkScans);
  const std::array<hsize_t, 2> at{0, 0};
  if (!packed.empty()) {
    H5Dwrite_chunk(codes.get(), H5P_DEFAULT, 0, at.data(), packed.size(), packed.data());
  }
  std::string ignored;
  appendRows(codes.get(), chunkScans, 1, columns, H5T_NATIVE_INT16, zeros.data(), "", ignored);
  H5Fflush(file.get(), H5F_SCOPE_GLOBAL);
}

Hdf5Recording::Hdf5Recording(std::unique_ptr<Handles> handles, const Hdf5Header &header)
    : h_(std::move(handles)), channels_(header.channels), chunkScans_(1) {
  lastFlushNs_ = steadyNs();
}

Hdf5Recording::~Hdf5Recording() {
  std::string ignored;
  close(ignored);
}

bool Hdf5Recording::fail(std::string &why, std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
  why = failure_;
  return false;
}

std::uint64_t Hdf5Recording::bytes() const {
  if (closed_) return h_->closedSize;
  hsize_t size = 0;
  if (h_->file.valid() && H5Fget_filesize(h_->file.get(), &size) >= 0) return size;
  struct stat status {};
  return ::fstat(h_->fd.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Writes the scans held, having first made sure the disk and the file-size
// limit leave room for them and for the close after them.
bool Hdf5Recording::writeHeld(std::string &why) {
  if (held_.empty()) return true;
  const std::int64_t need = static_cast<std::int64_t>(bytes()) +
                            static_cast<std::int64_t>(held_.size() * sizeof(std::int16_t)) +
                            kMetadataRoom;
  if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                      static_cast<rlim_t>(need) > limit.rlim_cur) {
    return fail(why, fileio::systemError(EFBIG));
  }
  if (h_->reserve && need > h_->reservedTo) {
    // Room for a few chunks at once, so that the disk is asked rarely.
    const std::int64_t to =
        need + 4 * static_cast<std::int64_t>(held_.size() * sizeof(std::int16_t));
    if (::fallocate(h_->fd.get(), FALLOC_FL_KEEP_SIZE, h_->reservedTo, to - h_->reservedTo) == 0) {
      h_->reservedTo = to;
    } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
      h_->reserve = false;  // an NFS or FUSE file system: its own failures stand
    } else {
      return fail(why, fileio::systemError());
    }
  }
  const hsize_t scans = held_.size() / static_cast<std::size_t>(channels_);
  std::string reason;
  // Whole chunks are packed here and written as they are; the part of a
  // chunk a gap, a flush or the close leaves goes through HDF5's filters.
  const bool whole = written_ % chunkScans_ == 0 && scans == chunkScans_;
  if (!(whole ? writeWholeChunks(scans, reason)
              : appendRows(h_->codes.get(), written_, scans, static_cast<hsize_t>(channels_),
                           H5T_NATIVE_INT16, held_.data(), "cannot write the scans", reason))) {
    return fail(why, reason);
  }
  written_ += scans;
  held_.clear();
  return true;
}

// The held scans, one whole chunk a channel from row written_, each packed
// here and written with H5Dwrite_chunk. On failure the rows are cut back off.
bool Hdf5Recording::writeWholeChunks(std::uint64_t scans, std::string &why) {
  const hid_t codes = h_->codes.get();
  const std::array<hsize_t, 2> size{written_ + scans, static_cast<hsize_t>(channels_)};
  if (H5Dset_extent(codes, size.data()) < 0) {
    why = hdf5Error("cannot write the scans");
    return false;
  }
  for (int channel = 0; channel < channels_; ++channel) {
    const std::span<const unsigned char> packed =
        h_->packer->pack(held_, channels_, channel, scans);
    const std::array<hsize_t, 2> at{written_, static_cast<hsize_t>(channel)};
    if (packed.empty()) {
      why = "cannot write the scans: zlib could not compress them";
    } else if (H5Dwrite_chunk(codes, H5P_DEFAULT, 0, at.data(), packed.size(), packed.data()) < 0) {
      why = hdf5Error("cannot write the scans");
    } else {
      continue;
    }
    const std::array<hsize_t, 2> before{written_, static_cast<hsize_t>(channels_)};
    H5Dset_extent(codes, before.data());
    return false;
  }
  return true;
}

bool Hdf5Recording::append(std::span<const std::int16_t> samples, std::string &why) {
  if (!failure_.empty() || closed_) return fail(why, failure_.empty() ? "closed" : failure_);
  const auto channels = static_cast<std::size_t>(channels_);
  while (!samples.empty()) {
    // Up to the next chunk's start: after a gap or a flush wrote part of a
    // chunk, the rest of it, and whole chunks again from there.
    const std::size_t chunk = (chunkScans_ - written_ % chunkScans_) * channels;
    const std::size_t take = std::min(samples.size(), chunk - held_.size());
    held_.insert(held_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    const std::uint64_t scans = take / channels;
    rows_ += scans;
    next_ += scans;
    if (held_.size() == chunk) {
      if (!writeHeld(why)) return false;
      if (const std::int64_t now = steadyNs(); now - lastFlushNs_ >= kFlushEveryNs) {
        if (H5Fflush(h_->file.get(), H5F_SCOPE_GLOBAL) < 0) {
          return fail(why, hdf5Error("cannot flush the HDF5 file"));
        }
        lastFlushNs_ = now;
      }
    }
  }
  return true;
}

bool Hdf5Recording::addGap(std::optional<std::uint64_t> count, std::uint64_t estimate,
                           std::string_view reason, std::string &why) {
  if (!failure_.empty() || closed_) return fail(why, failure_.empty() ? "closed" : failure_);
  if (!writeHeld(why)) return false;
  const std::uint64_t lost = count.value_or(estimate);
  const std::array<std::int64_t, 3> row{static_cast<std::int64_t>(next_),
                                        static_cast<std::int64_t>(lost), count ? 1 : 0};
  const std::string text(reason);
  const char *textPointer = text.c_str();
  const Id type = stringType();
  std::string reasonWhy;
  if (!appendRows(h_->gaps.get(), gapCount_, 1, 3, H5T_NATIVE_INT64, row.data(),
                  "cannot write the gap", reasonWhy) ||
      !appendRows(h_->reasons.get(), gapCount_, 1, 0, type.get(), &textPointer,
                  "cannot write the gap's reason", reasonWhy)) {
    return fail(why, reasonWhy);
  }
  ++gapCount_;
  next_ += lost;
  return flush(why);
}

bool Hdf5Recording::flush(std::string &why) {
  if (!failure_.empty() || closed_) return fail(why, failure_.empty() ? "closed" : failure_);
  if (!writeHeld(why)) return false;
  if (H5Fflush(h_->file.get(), H5F_SCOPE_GLOBAL) < 0) {
    return fail(why, hdf5Error("cannot flush the HDF5 file"));
  }
  lastFlushNs_ = steadyNs();
  return true;
}

bool Hdf5Recording::close(std::string &why) {
  if (closed_) {
    why = failure_;
    return failure_.empty();
  }
  // After a failed write what is held stays out: the room for it was not
  // there, and the close needs the room kept for the metadata.
  if (failure_.empty()) writeHeld(why);
  const bool datasets = h_->codes.reset() & h_->gaps.reset() & h_->reasons.reset();
  if (!(h_->file.reset() && datasets) && failure_.empty()) {
    failure_ = hdf5Error("cannot close the HDF5 file");
  }
  struct stat status {};
  if (::fstat(h_->fd.get(), &status) == 0)
    h_->closedSize = static_cast<std::uint64_t>(status.st_size);
  closed_ = true;
  if (!h_->fd.close() && failure_.empty()) failure_ = fileio::systemError();
  why = failure_;
  return failure_.empty();
}

}  // namespace recording
