// SPDX-License-Identifier: GPL-2.0-or-later
// A stream's recording as HDF5, for rates CSV cannot keep up with: the raw
// A/D codes as int16 in one chunked, compressed, extendible dataset, with
// what a reader needs to turn them into volts and seconds, and the runs of
// scans the stream lost. No Qt, no driver library: Haldenview and haldenrec
// both write through it.
//
// The file:
//   /codes        int16, scans x channels; row r holds scan number n(r), the
//                 channels of the scan side by side, first_channel first.
//                 Attributes: scans_per_second (double, the device's rate),
//                 first_channel (int32), start_time (UTC, ISO 8601, of scan
//                 0), board, device (strings), scale and offset (double, one
//                 per channel: volts = code * scale + offset). A chunk holds
//                 one channel's codes of at most a second of scans, through
//                 HDF5's shuffle and deflate filters.
//   /gaps         int64, gaps x 3: first scan lost, scans lost, exact (1: the
//                 device counted them; 0: the device could not tell, and the
//                 count is the computer clock's estimate).
//   /gap_reasons  string, one per gap: why the scans were lost.
// Scan numbers count the lost scans too, so that scan n was taken about
// n / scans_per_second seconds after start_time: n(r) = r + the scans lost
// in the gaps before row r (those whose first scan is at most r's number).
// A gap's first scan is the number the next row would have had.
//
// The file is whole at every point the writer flushes: whenever a chunk
// (at most a second of scans) has been written, at most once a second, after
// each gap, and at close. What a failure leaves is the file as of the last
// flush, which close() then completes with the scans still held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recording {

// What the file says about the recording, written once when it is created.
struct Hdf5Header {
  double scansPerSecond = 0;
  int firstChannel = 0;
  int channels = 1;
  std::string startTime;  // scan 0's time, UTC, ISO 8601
  std::string board;      // e.g. "Halden (type 19) at 0x280"
  std::string device;     // e.g. "simulated", "comedi"
  // One per channel: volts = code * scale + offset.
  std::vector<double> scale;
  std::vector<double> offset;
};

class Hdf5Recording {
 public:
  // Creates or empties the regular file `path` (not a FIFO or device, not
  // through another user's link in a shared folder) and writes the header
  // with no scans. On failure returns null with the reason in `why`.
  static std::unique_ptr<Hdf5Recording> create(const std::string &path, const Hdf5Header &header,
                                               std::string &why);
  // Runs once, in memory, what a recording of `channels` channels at about
  // `scansPerSecond` first runs (a file made, a chunk written both ways), so
  // that a program calling it before the board's clock starts pays then for
  // loading that code (from a slow disk at boot; into an emulator's
  // translation), not out of the board's buffer. Nothing is kept or said.
  static void warmUp(int channels, double scansPerSecond);
  // Closes the file when close() was not called; a failure then goes unsaid.
  ~Hdf5Recording();
  Hdf5Recording(const Hdf5Recording &) = delete;
  Hdf5Recording &operator=(const Hdf5Recording &) = delete;

  // Appends whole scans: samples.size() must be a multiple of the channels.
  // False with the reason (a full disk, a file-size limit) on failure, after
  // which nothing more is appended and close() keeps what was written.
  bool append(std::span<const std::int16_t> samples, std::string &why);
  // Scans lost before the next one appended: `count` when the device said
  // how many, else nullopt with the computer clock's `estimate`. The scans
  // held so far are written first; then the file is flushed.
  bool addGap(std::optional<std::uint64_t> count, std::uint64_t estimate, std::string_view reason,
              std::string &why);
  // Writes the scans held and flushes the file, so a reader sees them.
  bool flush(std::string &why);
  // Writes what is held, then closes the file; false with the first failure
  // (of the run or of the close). Idempotent.
  bool close(std::string &why);

  std::uint64_t scans() const { return rows_; }     // appended so far
  std::uint64_t nextScan() const { return next_; }  // the next scan's number
  std::uint64_t gaps() const { return gapCount_; }  // gaps written
  std::uint64_t bytes() const;                      // the file's size so far

  struct Handles;

 private:
  Hdf5Recording(std::unique_ptr<Handles> handles, const Hdf5Header &header);
  bool writeHeld(std::string &why);
  bool writeWholeChunks(std::uint64_t scans, std::string &why);
  bool fail(std::string &why, std::string reason);

  std::unique_ptr<Handles> h_;
  int channels_;
  std::uint64_t chunkScans_;
  std::vector<std::int16_t> held_;  // scans not yet written, at most one chunk
  std::uint64_t rows_ = 0;          // rows in /codes, held ones included
  std::uint64_t written_ = 0;       // rows written to /codes
  std::uint64_t next_ = 0;
  std::uint64_t gapCount_ = 0;
  std::int64_t lastFlushNs_ = 0;
  std::string failure_;  // the first failure; nothing is written after it
  bool closed_ = false;
};

}  // namespace recording
