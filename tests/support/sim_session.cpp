// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/sim_session.h"

#include <zebud.h>

#include <filesystem>

namespace testsupport {

SimSession::SimSession(Trace trace)
    : SimSession(trace, std::filesystem::temp_directory_path().string()) {}

// Members are built in declaration order, so dir_ exists before both paths are derived from it and
// before the ScopedEnv members name them.
SimSession::SimSession(Trace trace, const std::string &parent)
    : dir_(parent),
      sim_("ZEBUD_SIM", boardsPath_),
      trace_("ZEBUD_TRACE", trace == Trace::kOn ? std::optional(tracePath_) : std::nullopt) {}

SimSession::~SimSession() {
  // Closed already? Then this is a harmless "not open".
  zebFree();
}

void SimSession::write(const Json &doc) const {
  // Json is ordered, so the file keeps keys in the order the builders wrote them.
  writeText(boardsPath_, doc.dump(2));
}

int SimSession::open(const Json &doc, unsigned version) const {
  write(doc);
  // The file is on disk before zebInit runs, since ZEBUD_SIM names it.
  return zebInit(version);
}

Json SimSession::boards() const {
  // Parsed afresh on each call, so it shows what the library has written back since.
  return Json::parse(readText(boardsPath_));
}

Json SimSession::board(std::size_t index) const {
  return boards()["boards"][index];
}

std::vector<std::string> SimSession::traceLines() const {
  return linesOf(readText(tracePath_));
}

void SimSession::clearTrace() const {
  writeText(tracePath_, "");
}

}  // namespace testsupport
