// SPDX-License-Identifier: GPL-2.0-or-later
// The board's D/A and digital-output writes, made on a thread of their own
// that owns the D/A record it writes from. A simulated board saves every
// such change to its boards file before the call returns, and the save waits
// while another program holds the file's lock (up to the library's limit);
// made here, that wait never stops the panel from painting and answering.
// The acquisition loop, for its part, leaves the board alone until each
// write it asked for is reported written: a scan made meanwhile would wait
// behind the write in the library, and the scan recorded with an input read
// would not be the one that followed the write.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "board.h"

namespace halden {

class BoardWriter : public QObject {
  Q_OBJECT
 public:
  // The handle of the board opened and prepared at start-up, and how many
  // of the four D/A channels it has (the D/A scans enable only those).
  BoardWriter(BoardHandle handle, int daChannels);
  ~BoardWriter() override;
  BoardWriter(const BoardWriter &) = delete;
  BoardWriter &operator=(const BoardWriter &) = delete;

  // Queue a write; returns its number (from 1, in the order asked for), or 0
  // once finishing. A write of the same kind still waiting behind another is
  // replaced, not queued again: only the newest codes or byte matter, and a
  // slider dragged during a long wait must not leave a backlog.
  std::uint64_t setDaCodes(const DaCodes &codes);
  std::uint64_t writeOutputByte(std::uint8_t byte);

  // Makes the queued writes, then ends the thread; later writes are dropped.
  void finish();

 signals:
  // Sent from the writer's thread as each write returns: the newest request
  // it carried (those before it were made by then). A write the library
  // refused is told by the library's own message, with its reason, which
  // the panel's status line shows: the status adds nothing to it.
  void written(std::uint64_t upTo);

 private:
  using Write = std::variant<DaCodes, std::uint8_t>;
  struct Queued {
    Write write;
    std::uint64_t number;  // the newest request it carries
  };
  std::uint64_t queue(const Write &write);
  void work();

  const BoardHandle handle_;
  DaRecord da_;  // the writer thread's alone

  std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable wake_;
  std::deque<Queued> queued_;
  std::uint64_t requested_ = 0;
  bool finishing_ = false;
  std::thread thread_;  // last: starts when everything it uses is ready
};

}  // namespace halden
