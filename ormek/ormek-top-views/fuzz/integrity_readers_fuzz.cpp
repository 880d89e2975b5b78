// The four integrity readers over any text, then the network view and a comparison of
// what they read: bounded results, lower-case hashes, marks that never fall.
#include <cstdint>
#include <string_view>

#include "ormek_top_views/integrity_ui.hpp"

namespace iu = ormek_top::integrity_ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  if (auto r = iu::read_recent(t)) {
    if (r->size() > iu::kMaxHeightsPerNode) __builtin_trap();
    for (const auto& [h, hash] : *r)
      for (char c : hash)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  (void)iu::read_certified(t);
  if (auto p = iu::read_integrity(t); p && p->root.size() != 64) __builtin_trap();
  if (auto m = iu::read_monitor(t)) {
    if (m->size() > iu::kMaxMonitorNodes) __builtin_trap();
    if (auto v = iu::network_view(*m); v && (v->agree > v->total || v->total != m->size())) __builtin_trap();
    // The settled chain offers no hash, which leaves the store, with best height 1000, as the only
    // source of one. Its hash is upper case at even heights and lower case at odd ones, so compare
    // meets both.
    iu::LocalChain local;
    local.settled_top = [] { return uint64_t(0); };
    local.settled_hash = [](uint64_t) { return std::optional<std::string>(); };
    local.store_best = [] { return std::optional<uint64_t>(1000); };
    local.store_hash = [](uint64_t h) { return std::optional<std::string>(h % 2 ? "ab" : "AB"); };
    iu::IntegrityState st;
    for (const auto& [name, list] : *m) {
      // The cap counts characters, and a UTF-8 character takes up to four bytes.
      if (name.size() > 4 * iu::kMaxOutsideText) __builtin_trap();
      iu::compare(st, local, name, list, 1000);
      // Indexing adds a zero mark if compare left none for this name, so a node with nothing to
      // compare reads 0 both times.
      const uint64_t before = st.compared_to[name];
      iu::compare(st, local, name, list, 1000);
      if (st.compared_to[name] != before) __builtin_trap();  // each height once
    }
    // One state serves all the nodes, so these are totals over the whole monitor answer.
    if (st.mismatches > st.compared) __builtin_trap();
    (void)iu::log_line(st);
  }
  return 0;
}
