// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one voice on standard error: every message a program's user
// sees from the driver is one "zebud: ..." line written by report().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "escaped.h"
#include "zebud.h"

namespace zebud {

// Tells the user message: the program's message handler gets it, as
// escaped() gives it, or else printLine() writes it on standard error.
void report(std::string_view message);

// Writes "zebud: <message>\n" with one write(2), so that lines of several
// processes sharing a terminal or a log never mix within a line. The message
// is printed as escaped() gives it (text escaped already stays as it is).
void printLine(std::string_view message);

// Where report() sends messages from now on; a null handler means standard
// error. Called with the library's lock held, as report() is.
void setMessageHandler(ZebMessageHandler handler, void *context);

// True on the thread whose report() is running the program's handler. That
// thread is in the middle of a call and holds the library's lock: a call the
// handler makes can neither take the lock nor work on state half changed,
// so every entry point refuses it (ZEB_ERR_BUSY).
bool insideMessageHandler();

// Settings and file names come from the user's environment, and may come
// from someone else's: messages show them by the programs' one rule.
using terminal::escaped;

// The reasons told about one board, and which calls gave them. A panel
// calls the same operations many thousand times a second: a failing device
// must not fill the terminal, yet a failure that comes back after the call
// worked again is news. So each distinct reason is told once while failures
// go on, in whatever order reasons alternate, and told again once every call
// that gave it has succeeded since. A call is a site: an entry point, and
// whatever else tells its failures apart (a digital port).
class ToldReasons {
 public:
  using Site = uint64_t;

  // True when reason is news (and now told): no call has given it since
  // that call last succeeded.
  bool firstTime(std::string_view reason, Site site);
  // The call at site worked: what only it was failing with is news again.
  void succeeded(Site site);
  bool empty() const { return told_.empty(); }

 private:
  struct Told {
    std::string reason;
    std::vector<Site> sites;  // failing with it, not succeeded since
  };
  // A handful in practice; reasons that name changing values could make
  // more, and past this many the oldest is forgotten (and may be told again).
  static constexpr size_t kMostKept = 16;
  std::vector<Told> told_;
};

}  // namespace zebud
