// A hosted node's sync-queue answer of any text, read and drawn as the queues tab: no row
// without an "in_flight" array, the completed store never above its cap, any size drawn.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tabs/sync_views.hpp"

using namespace ormek_top::sync_ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string t(reinterpret_cast<const char*>(data), size);
  const Instant now = Instant{} + std::chrono::hours(1);
  const uint64_t now_ms = 1'800'000'000'000;
  const auto q = parse_node_queue(t, 5000, 100, now, now_ms);
  if (q) {
    for (const auto& r : q->telemetry.rows)
      if (r.state != QueueRow::State::Claimed || r.attempts != 1) __builtin_trap();
  }
  static P2PSyncState st;
  seen_map::Store seen;
  done_log::Store done;
  QueuesInput in;
  in.phase = 2;
  in.node_queue = t;
  in.state = &st;
  in.app_tip = size;
  in.now = now;
  in.now_ms = now_ms;
  in.seen = &seen;
  in.done = &done;
  for (const ormek_top_term::Rect area : {ormek_top_term::Rect{0, 0, 200, 60}, ormek_top_term::Rect{0, 0, 80, 24},
                                           ormek_top_term::Rect{0, 0, 12, 5}}) {
    ormek_top_term::Buffer buf(area);
    draw_queues_with(buf, area, in);
    if (done.q.size() > done_log::kCap) __builtin_trap();
  }
  return 0;
}
