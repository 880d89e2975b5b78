// A node's recent-blocks answer of any text, whole and as one element: rows have a height,
// a hash label of at most 16 bytes and stay within the row cap.
#include <cstdint>
#include <string_view>

#include "ormek_top_views/feed.hpp"

namespace feed = ormek_top::feed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto rows = feed::recent_rows(t);
  if (rows.size() > feed::kMaxRows) __builtin_trap();
  for (const auto& r : rows) {
    if (r.height == 0 || r.tip_ms != 0) __builtin_trap();
    if (r.hash != "\u2014" && r.hash.size() > 16) __builtin_trap();
    if (r.producer.size() > feed::kMaxKeptText) __builtin_trap();
  }
  if (auto one = feed::recent_block_row(t); one && one->height == 0) __builtin_trap();
  (void)feed::redact_url(t);
  return 0;
}
