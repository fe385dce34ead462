// SPDX-License-Identifier: GPL-2.0-or-later
#include "board_writer.h"

#include <pthread.h>

namespace halden {

// The thread starts in the initializer list after the other members, because thread_ is declared
// last.
BoardWriter::BoardWriter(BoardHandle handle, int daChannels)
    : handle_(handle), da_(daChannels), thread_([this] { work(); }) {}

BoardWriter::~BoardWriter() {
  finish();
}

std::uint64_t BoardWriter::setDaCodes(const DaCodes &codes) {
  return queue(codes);
}

std::uint64_t BoardWriter::writeOutputByte(std::uint8_t byte) {
  return queue(byte);
}

// Replacement keeps the newest number: with codes #3 waiting, new codes become #4 in their place,
// and written(4) covers request 3 too.
std::uint64_t BoardWriter::queue(const Write &write) {
  std::uint64_t number = 0;
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return 0;
    number = ++requested_;
    // A write leaves the queue when it starts: a queued one has not.
    if (!queued_.empty() && queued_.back().write.index() == write.index()) {
      queued_.back() = {write, number};
    } else {
      queued_.push_back({write, number});
    }
  }
  wake_.notify_one();
  return number;
}

void BoardWriter::finish() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
  // The joinable check lets the destructor call finish() again after an explicit call.
  if (thread_.joinable()) thread_.join();
}

void BoardWriter::work() {
  pthread_setname_np(pthread_self(), "board writer");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return finishing_ || !queued_.empty(); });
    // Finishing ends the thread only once the queue is empty, so queued writes are still made.
    if (queued_.empty()) return;  // finishing, nothing left to write
    const Queued next = queued_.front();
    queued_.pop_front();
    // The lock is released during the library call, so queue() never waits behind a slow write.
    lock.unlock();
    if (const auto *codes = std::get_if<DaCodes>(&next.write)) {
      da_.write(handle_, *codes);
    } else {
      halden::writeOutputByte(handle_, std::get<std::uint8_t>(next.write));
    }
    emit written(next.number);
    lock.lock();
  }
}

}  // namespace halden
