// What the tap shows of the stream (feature/stream_stats.hpp): drawn
// either as a terminal view (plain VT sequences, which Windows 10 consoles
// understand too) or as one summary line a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feature/stream_stats.hpp"

namespace tap {

// The terminal view, one frame: cursor home, lines, each cleared to its end.
// `actions`: one line for each thing the tap does (a destination and its
// counts, the recording). Lines wider than `columns` (0: any) go on at a
// word onto lines of their own.
std::string renderView(const StreamStats& stats, std::int64_t nowNs, const std::string& listening,
                       const std::vector<std::string>& actions, int columns = 0);

// One line of the same figures, for a stdout that is not a terminal.
std::string summaryLine(const StreamStats& stats, std::int64_t nowNs);

}  // namespace tap
