// SPDX-License-Identifier: GPL-2.0-or-later
// What a recording keeps: the A/D channels chosen, of every Nth scan; as the
// command line and the record dialog read it and the file's header says it.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board.h"

namespace halden {

using ChannelSet = std::bitset<kChannels>;

// The most scans a recorded scan may stand for (about two days at the
// default board's rate).
inline constexpr std::uint32_t kMostEvery = 1'000'000'000;

struct RecordChoice {
  ChannelSet channels = ChannelSet().set();
  std::uint32_t every = 1;
  // The digital input byte; not where the board has no input port to read.
  bool input = true;
};

// "0-3,8" or "0,2,4-6": channels 0 to 15 and ranges of them, in any order,
// separated by commas; nullopt for anything else (an empty list, a space, a
// range that runs backwards).
std::optional<ChannelSet> parseChannelList(std::string_view text);
// "0-3,8": the channels in order, a run of three or more as a range.
std::string channelListText(const ChannelSet &channels);

// The A/D channels 0..boardChannels-1 (at most all sixteen).
ChannelSet channelsOf(int boardChannels);

// The channels a recording of `chosen` keeps on a board with the A/D
// channels 0..boardChannels-1: every channel (what is chosen unless told)
// stands for every one the board has. nullopt, with the reason in `why`,
// when a chosen channel is one the board lacks, or the board has none: a
// column of it would hold zeros the board never read.
std::optional<ChannelSet> channelsOnTheBoard(const ChannelSet &chosen, int boardChannels,
                                             std::string &why);

// A whole number of scans from 1 to kMostEvery; nullopt for anything else.
std::optional<std::uint32_t> parseEvery(std::string_view text);

}  // namespace halden
