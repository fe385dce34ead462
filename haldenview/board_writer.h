// SPDX-License-Identifier: GPL-2.0-or-later
// The board's D/A and digital-output writes, made on a thread of their own.
// The simulated board saves every such change to its boards file before the
// call returns, and that save waits while another program holds the file's
// lock; made here, the wait never stops the panel from painting and
// answering. The library takes one call at a time, so the acquisition loop
// leaves the board alone while busy() and carries on once a write is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "board.h"

namespace halden {

class BoardWriter {
 public:
  // done runs on the writer's thread each time the last queued write has
  // been made.
  BoardWriter(BoardState &board, std::function<void()> done);
  ~BoardWriter();
  BoardWriter(const BoardWriter &) = delete;
  BoardWriter &operator=(const BoardWriter &) = delete;

  // Queue a write. A write of the same kind still waiting behind another is
  // replaced, not queued again: only the newest codes or byte matter, and a
  // slider dragged during a long wait must not leave a backlog.
  void setDaCodes(const DaCodes &codes);
  void writeOutputByte(std::uint8_t byte);

  // A write is queued or being made.
  bool busy() const;
  // Writes are numbered as they are asked for, from 1. The last write made
  // so far: the number of the newest request it carried (the ones before it
  // were made by then) and when it returned from the library.
  struct Made {
    std::uint64_t upTo = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::uint64_t requested() const;
  Made lastMade() const;
  // Makes the queued writes, then ends the thread; later writes are dropped.
  void finish();

 private:
  using Write = std::variant<DaCodes, std::uint8_t>;
  struct Queued {
    Write write;
    std::uint64_t number;  // the newest request it carries
  };
  void queue(const Write &write);
  void work();

  BoardState &board_;
  std::function<void()> done_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queued_;
  std::uint64_t requested_ = 0;
  bool writing_ = false;
  bool finishing_ = false;
  Made made_;
  std::thread thread_;  // last: starts when everything it uses is ready
};

}  // namespace halden
