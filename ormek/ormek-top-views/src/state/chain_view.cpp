// The status folded with the light-verified ledger, and the `hash-at` report.
#include "ormek_top_views/chain_view.hpp"

#include <algorithm>
#include <chrono>

#include "ormek_top_views/ledger_verify.hpp"

namespace ormek_top::top_core {

// A verified ledger height replaces status.height and is returned with true. With use_ledger
// false, no ledger info or a height of 0, the status height stands and the pair is {false, 0}.
std::pair<bool, uint64_t> one_chain_view(NodeStatus& status, bool use_ledger) {
  // Set at the first call, so the substitute uptime below counts from there.
  static const auto proc_start = std::chrono::steady_clock::now();
  std::pair<bool, uint64_t> out{false, 0};
  if (use_ledger) {
    if (auto info = ledger_verify::latest(); info && info->height != 0) {
      status.height = info->height;
      out = {true, info->height};
    }
  }
  if (status.uptime_secs == 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - proc_start);
    // At least 1, because 0 is the mark for an uptime that was not reported.
    status.uptime_secs = std::max<uint64_t>(1, static_cast<uint64_t>(secs.count()));
  }
  return out;
}

// A height without a hash keeps its row: 7 becomes a dash after the number in the text form and
// {"height":7,"hash":null} in JSON.
std::string format_hash_rows(uint64_t synced_to, const std::vector<std::pair<uint64_t, std::optional<std::string>>>& rows,
                             bool json) {
  std::string out;
  if (!json) {
    out = "synced_to " + std::to_string(synced_to) + "\n";
    for (const auto& [h, hash] : rows) out += std::to_string(h) + " " + (hash ? *hash : std::string("\u2014")) + "\n";
    return out;
  }
  out = "{\"synced_to\":" + std::to_string(synced_to) + ",\"blocks\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += "{\"height\":" + std::to_string(rows[i].first) + ",\"hash\":";
    out += rows[i].second ? "\"" + *rows[i].second + "\"" : std::string("null");
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace ormek_top::top_core
