// SPDX-License-Identifier: GPL-2.0-or-later
#include "board_writer.h"

#include <utility>

namespace halden {

// The member initialiser order puts thread_ last, so work() starts only after board_, done_, the
// mutex and the queue exist; the body has nothing left to set up.
BoardWriter::BoardWriter(BoardState &board, std::function<void()> done)
    : board_(board), done_(std::move(done)), thread_([this] { work(); }) {}

BoardWriter::~BoardWriter() {
  // Queued writes are still made before the thread is joined, so the board gets the last codes and
  // byte asked for.
  finish();
}

void BoardWriter::setDaCodes(const DaCodes &codes) {
  queue(codes);
}

void BoardWriter::writeOutputByte(std::uint8_t byte) {
  queue(byte);
}

void BoardWriter::queue(const Write &write) {
  {
    const std::lock_guard lock(mutex_);
    // Once finish() has begun, a write is dropped without being numbered, so requested() stops
    // growing.
    if (finishing_) return;
    ++requested_;
    // A write leaves the queue when it starts: a queued one has not.
    if (!queued_.empty() && queued_.back().write.index() == write.index()) {
      queued_.back() = {write, requested_};
    } else {
      queued_.push_back({write, requested_});
    }
  }
  wake_.notify_one();
}

bool BoardWriter::busy() const {
  const std::lock_guard lock(mutex_);
  return writing_ || !queued_.empty();
}

std::uint64_t BoardWriter::requested() const {
  const std::lock_guard lock(mutex_);
  return requested_;
}

BoardWriter::Made BoardWriter::lastMade() const {
  const std::lock_guard lock(mutex_);
  return made_;
}

void BoardWriter::finish() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BoardWriter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return finishing_ || !queued_.empty(); });
    if (queued_.empty()) return;  // finishing, nothing left to write
    const Queued next = queued_.front();
    queued_.pop_front();
    writing_ = true;
    // The lock is released for the library call, which may wait on the boards file, so queue(),
    // busy() and lastMade() answer at once meanwhile.
    lock.unlock();
    if (const auto *codes = std::get_if<DaCodes>(&next.write)) {
      halden::setDaCodes(board_, *codes);
    } else {
      halden::writeOutputByte(board_, std::get<std::uint8_t>(next.write));
    }
    const auto written = std::chrono::steady_clock::now();
    lock.lock();
    made_ = {next.number, written};
    writing_ = false;
    if (queued_.empty() && done_) {
      // done_ runs unlocked so it may call busy(), requested() or lastMade() without deadlock; a
      // write queued meanwhile is picked up on the next loop pass.
      lock.unlock();
      done_();
      lock.lock();
    }
  }
}

}  // namespace halden
