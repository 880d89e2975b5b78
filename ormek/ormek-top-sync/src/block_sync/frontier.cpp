#include "ormek_top_sync/block_sync/frontier.hpp"

#include <algorithm>
#include <limits>

namespace ormek_top_sync::block_sync::frontier {

namespace {

using namespace std::chrono_literals;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

bool unservable_fires(const Health& h) {
  return !h.recent_only && h.frontier_reqs > 0 && h.higher_serves >= 6 && h.covering_serves == 0 &&
         h.since_advance >= 20s;
}

std::string unservable_check_line(const Health& h) {
  return "[diag] UNSERVABLE-CHECK synced=" + n(h.synced) + " parked=" + n(uint64_t(h.since_advance.count())) +
         "s light_mode=" + (h.recent_only ? "true" : "false") + " frontier_reqs=" + n(h.frontier_reqs) +
         " higher_serves=" + n(h.higher_serves) + " covering_serves=" + n(h.covering_serves) + " peers=" + n(h.peers) +
         " \xE2\x86\x92 would_fire=" + (unservable_fires(h) ? "true" : "false");
}

uint64_t unservable_base(uint64_t synced, uint64_t chunk) { return sat_add(synced, chunk); }

std::string unservable_line(uint64_t synced, uint64_t frontier_reqs, uint64_t higher_serves, uint64_t old_base,
                            uint64_t new_base) {
  return "[sync] \xF0\x9F\x9A\xA7 UNSERVABLE FRONTIER at h=" + n(synced) + ": issued the frontier chunk " +
         n(frontier_reqs) + "x with ZERO answers while " + n(higher_serves) +
         " higher ranges were served \xE2\x80\x94 no reachable peer holds this height. Re-anchoring the archive base " +
         n(old_base) + " \xE2\x86\x92 " + n(new_base) + ". THIS NODE IS NO LONGER A GENESIS ARCHIVE: heights below " +
         n(new_base) + " are not held and were never obtainable.";
}

std::optional<uint64_t> recent_window_base(uint64_t s, uint64_t best, uint64_t base, uint64_t sync_base,
                                           uint64_t chunk, std::chrono::milliseconds since_advance) {
  if (s >= best || since_advance < 2s) return std::nullopt;
  if (sat_add(s, kRecentWindow) < best) return std::max(best - kRecentWindow, sync_base);
  return sat_add(base, chunk);
}

std::string recent_window_line(uint64_t s, uint64_t best, uint64_t new_base) {
  return "[sync] gap at frontier " + n(s) + " (received up to " + n(best) + ") \xE2\x80\x94 base \xE2\x86\x92 " +
         n(new_base) + " (jump to recent window)";
}

std::string parked_line(uint64_t s, uint64_t start, uint64_t end) {
  return "[sync] frontier parked at " + n(s) + " for 6s \xE2\x80\x94 range " + n(start) + ".." + n(end) +
         " was answered but never verified; re-requesting it (staged look-ahead kept)";
}

std::string status_text(uint64_t peers, std::chrono::milliseconds since_start, uint64_t s, uint64_t network_tip,
                        std::chrono::milliseconds since_bytes_grew, std::chrono::milliseconds since_advance) {
  if (peers == 0 && since_start >= 6s)
    return "no peers \xE2\x80\x94 mesh not grafted (bootstrap/dialing; no backfill peer available)";
  if (s < network_tip && since_bytes_grew >= 6s && since_advance >= 6s)
    return "no advance " + n(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since_advance).count())) +
           "s @ " + n(s) + " (gap " + n(network_tip - s) + ") \xE2\x80\x94 retrying exact [" + n(s) +
           "..] from a rotating peer";
  return {};
}

}  // namespace ormek_top_sync::block_sync::frontier
