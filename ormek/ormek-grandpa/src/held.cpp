#include "ormek_grandpa/held.hpp"

namespace ormek_grandpa {

Duration refetch_every(Duration period) {
  const Duration floor = std::chrono::milliseconds(100);
  // Saturate rather than overflow for absurd periods.
  if (period > Duration::max() / 8) return Duration::max();
  Duration d = period * 8;
  return d <= floor ? floor : d;
}

std::vector<Hash> needed_blocks(const SignedMessage& m) { return {m.message.target_hash}; }

std::vector<Hash> needed_blocks(const GlobalMsg& m) {
  std::vector<Hash> out;
  if (auto* c = std::get_if<GlobalCommit>(&m)) {
    out.push_back(c->commit.target_hash);
    for (const auto& pc : c->commit.precommits) out.push_back(pc.target_hash);
  } else {
    const auto& cu = std::get<CatchUp>(m);
    out.push_back(cu.base_hash);
    for (const auto& v : cu.prevotes) out.push_back(v.target_hash);
    for (const auto& v : cu.precommits) out.push_back(v.target_hash);
  }
  return out;
}

bool signatures_ok(const SignedMessage& m, const Hash& context, uint64_t set_id, uint64_t round) {
  return verify(context, set_id, round, m);
}

bool signatures_ok(const GlobalMsg& m, const Hash& context, uint64_t set_id, uint64_t) {
  if (auto* c = std::get_if<GlobalCommit>(&m)) return verify_commit_signatures(context, set_id, c->round, c->commit);
  return verify_catch_up_signatures(context, set_id, std::get<CatchUp>(m));
}

}  // namespace ormek_grandpa
