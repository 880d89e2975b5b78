// The out-of-line parts of the shared operation queue.
#include "ormek_api/pending_queue.hpp"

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

}  // namespace ormek_api::pending
