// ledger_summary and render_summary on any bytes: never fail, counts agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormek_veil/veil.hpp"

// Treats any bytes as ledger text, keeping five recent sends, and aborts unless the
// per-destination counts add up to the sends and timestamps never rise along the recent list;
// render_summary then runs with the input length as its clock.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto s = ormek_veil::ledger_summary(t, 5);
  if (s.recent.size() > 5 || s.recent.size() > s.sends) std::abort();
  uint64_t per_dest = 0;
  for (const auto& [d, n] : s.by_destination) per_dest += n;
  if (per_dest != s.sends) std::abort();
  for (size_t i = 1; i < s.recent.size(); ++i) {
    if (s.recent[i - 1].ts < s.recent[i].ts) std::abort();
  }
  (void)ormek_veil::render_summary(s, size);
  return 0;
}
