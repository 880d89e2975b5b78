// The out-of-line parts of the shared operation queue.
#include "ormek_api/pending_queue.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ormek_api/handlers.hpp"
#include "ormek_state/commit.hpp"

namespace ormek_api::pending {

std::string full_text(std::string_view queue) {
  std::string s = "the ";
  s.append(queue);
  s.append(" queue is full \u2014 try again after the next block");
  return s;
}

bool key_applied(const ormek_state::OrmekState& state, const Hash32& key) { return ormek_state::is_applied(state, key); }

std::optional<uint64_t> key_applied_at(const ormek_state::OrmekState& state, const Hash32& key) {
  return ormek_api::applied_height(state, key);
}

void key_states(const ormek_state::OrmekState* frontier, const ormek_state::OrmekState* applied,
                std::span<const Hash32* const> keys, std::span<uint8_t> out) {
  if (!frontier && !applied) return;
  auto one = [&](size_t i) {
    if (applied && ormek_state::is_applied(*applied, *keys[i]))
      out[i] = kApplied;
    else if (frontier && ormek_state::is_applied(*frontier, *keys[i]))
      out[i] = kInFrontier;
    else
      out[i] = kOpen;
  };
  // Below this a thread hand-off costs more than the look-ups it spreads.
  constexpr size_t kParallelFrom = 2048;
  if (keys.size() < kParallelFrom) {
    for (size_t i = 0; i < keys.size(); ++i) one(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, keys.size(), 512), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) one(i);
  });
}

}  // namespace ormek_api::pending
