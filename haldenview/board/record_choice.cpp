// SPDX-License-Identifier: GPL-2.0-or-later
#include "record_choice.h"

#include "number.h"

namespace halden {

std::optional<ChannelSet> parseChannelList(std::string_view text) {
  ChannelSet channels;
  for (;;) {
    // When there is no comma, find gives npos and substr takes the whole rest as the last item.
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const auto low = cli::parseNumber(item.substr(0, dash), 10, kChannels - 1);
    // Without a dash the item is one channel: "8" gives 8..8, while "0-3" sets 0 to 3.
    const auto high = dash == std::string_view::npos
                          ? low
                          : cli::parseNumber(item.substr(dash + 1), 10, kChannels - 1);
    // Each number is held by parseNumber to at most kChannels - 1; an unparsable number or a range
    // like "5-2" rejects the whole list.
    if (!low || !high || *high < *low) return std::nullopt;
    for (std::uint32_t c = *low; c <= *high; ++c) channels.set(c);
    if (comma == std::string_view::npos) return channels;
    text.remove_prefix(comma + 1);
  }
}

std::string channelListText(const ChannelSet &channels) {
  std::string out;
  for (int c = 0; c < kChannels;) {
    if (!channels[c]) {
      ++c;
      continue;
    }
    int last = c;
    while (last + 1 < kChannels && channels[last + 1]) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    // A run of only two channels is written as two numbers, so {2,3} gives "2,3" while {2,3,4}
    // gives "2-4".
    if (last == c + 1) {
      out += ',' + std::to_string(last);
    } else if (last > c) {
      out += '-' + std::to_string(last);
    }
    c = last + 1;
  }
  return out;
}

ChannelSet channelsOf(int boardChannels) {
  ChannelSet board;
  for (int c = 0; c < boardChannels && c < kChannels; ++c) board.set(c);
  return board;
}

std::optional<ChannelSet> channelsOnTheBoard(const ChannelSet &chosen, int boardChannels,
                                             std::string &why) {
  const ChannelSet board = channelsOf(boardChannels);
  if (board.none()) {
    why = "the board has no A/D channels";
    return std::nullopt;
  }
  // Choosing every channel means every channel the board has, so a full set on an 8-channel board
  // becomes 0..7.
  if (chosen.all()) return board;
  // The lacking channels are the chosen ones off the board. For example, 0-3,12 on an 8-channel
  // board gives "the board has no A/D channel 12 (it has 0-7)".
  if (const ChannelSet lacking = chosen & ~board; lacking.any()) {
    why = "the board has no A/D channel " + channelListText(lacking) + " (it has " +
          channelListText(board) + ")";
    return std::nullopt;
  }
  return chosen;
}

std::optional<std::uint32_t> parseEvery(std::string_view text) {
  const auto every = cli::parseNumber(text, 10, kMostEvery);
  // Zero passes the range check but is refused, since every Nth scan needs N of at least 1.
  if (!every || *every == 0) return std::nullopt;
  return every;
}

}  // namespace halden
