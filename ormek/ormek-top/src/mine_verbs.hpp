// The headless mining verbs: `mine` (retired notice), `__mine_legacy [shares]` and
// `mine-rig [wallet] [node-url]`. Output to standard output, coloured unconditionally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "ormek_top_base/line_channel.hpp"
#include "vesk_miner/engine.hpp"

namespace ormek_top::mine_verbs {

void mine();
void mine_legacy(const std::vector<std::string>& args);
// Never returns while the rig runs (nothing in the verb sets its stop flag).
void mine_rig(const std::vector<std::string>& args);

// What `mine-rig` resolves before it starts anything.
struct RigPlan {
  std::string node_url;
  std::string wallet;
  bool from_seed = false;     // the wallet is the valid ORMEK_MINE_SEED's public key
  bool seed_invalid = false;  // ORMEK_MINE_SEED is set but no 64-hex seed
  bool use_gpu = true;        // false when ORMEK_MINE_CPU is set, whatever its value
};
RigPlan plan_rig(const std::vector<std::string>& args);

// One turn of the rig's status loop over the locked statistics: the lines to print (each
// without its line end) and the loop memory updated.
struct RigMemory {
  std::optional<std::string> last_notice;
  uint64_t last_total = 0;
};
std::vector<std::string> status_turn(const vesk_miner::engine::MinerStats& s, RigMemory& memory);

// The legacy verb's wait: prints "  " + each line, counts lines that begin with
// "✓ share" until `goal`; nothing within `silence` or a closed channel prints "  timeout".
// Returns the accepted count.
uint64_t legacy_loop(lines::Receiver& rx, uint64_t goal, std::chrono::milliseconds silence);

// The share goal of `__mine_legacy`: args[1] as an unsigned decimal, else 3.
uint64_t legacy_goal(const std::vector<std::string>& args);

// Display formats of the rig's line: hashes per second with a unit, the same rate as
// Φ words, coin amounts with their ten decimals trimmed.
std::string format_hps(double hps);
std::string format_vesk(double hps);
std::string format_ormek(unsigned __int128 base_units);

}  // namespace ormek_top::mine_verbs
