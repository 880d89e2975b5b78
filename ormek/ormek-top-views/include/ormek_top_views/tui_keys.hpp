// The frame loop's key answers shared by the AI tab and the executable's loop, and the
// tip-source count the feed asks for. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_top::tui_loop {

// Trimmed and ASCII-lower-cased, the answer is "y", "yes", "j", "ja" or "ok".
bool is_yes(std::string_view answer);

// The tip-source count for a tip height and its verified flag: (k, sources), sources being
// ("node (verified)", verified) then each public resolver with whether it agrees.
std::pair<uint32_t, std::vector<std::pair<std::string, bool>>> measure_eclipse_k(uint64_t height, bool verified);

}  // namespace ormek_top::tui_loop
