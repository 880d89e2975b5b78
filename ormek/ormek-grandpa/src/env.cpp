#include "ormek_grandpa/env.hpp"

#include <algorithm>

namespace ormek_grandpa {

OrmekEnv::OrmekEnv(Params p)
    : key_(p.key),
      voter_id_(p.key.public_key),
      context_(p.context),
      set_id_(p.set_id),
      finalized_(p.finalized),
      tree_(std::move(p.tree)),
      transport_(std::move(p.transport)),
      guard_(std::move(p.guard)),
      period_(p.period),
      time_(p.time) {}

std::optional<std::vector<Hash>> OrmekEnv::ancestry(const Hash& base, const Hash& block) const {
  std::lock_guard lk(tree_->mu);
  return tree_->tree.ancestry(base, block);
}

std::optional<Block> OrmekEnv::best_chain_containing(const Hash& base) const {
  std::lock_guard lk(tree_->mu);
  std::lock_guard lp(preferred_mu_);
  if (preferred_ && tree_->tree.contains(preferred_->hash)) {
    if (preferred_->hash == base || tree_->tree.ancestry(base, preferred_->hash)) return preferred_;
    // The preferred block lies below base on base's own chain (this node's ledger is behind
    // the round): base itself, which the other voters' votes named, rather than a leaf
    // above it that only this node's memory may hold.
    if (tree_->tree.ancestry(preferred_->hash, base))
      if (auto n = tree_->tree.number_of(base)) return Block{base, *n};
  }
  return tree_->tree.best_chain_containing(base);
}

OrmekEnv::RoundData OrmekEnv::round_data(uint64_t round) {
  RoundData d;
  d.voter_id = voter_id_;
  const auto now = time_->now();
  d.prevote_at = now + 2 * period_;
  d.precommit_at = now + 4 * period_;
  HeldStream<SignedMessage>::Config c{tree_, needed_, blocks_asked_, period_, context_, set_id_, round, true, time_, total_held_};
  d.incoming = std::make_unique<HeldStream<SignedMessage>>(transport_->subscribe_round(round), std::move(c));
  return d;
}

void OrmekEnv::cast(uint64_t round, const Message& m) {
  std::lock_guard lk(guard_->mu);  // held from the decision through the broadcast
  auto decided = guard_->guard.decide(round, m);
  if (!decided) return;
  transport_->broadcast_round(round, sign(key_, context_, set_id_, round, *decided));
}

Duration OrmekEnv::commit_delay() const {
  int64_t p = std::chrono::duration_cast<std::chrono::milliseconds>(period_).count();
  if (p <= 0) p = 1;
  const int64_t b = voter_id_[0];
  return std::chrono::milliseconds(b < p ? b : b % p);
}

void OrmekEnv::push_recent(uint64_t n) {
  std::lock_guard lk(recent_mu_);
  recent_.push_back(n);
  if (recent_.size() > 16) recent_.erase(recent_.begin(), recent_.end() - 16);
}

std::vector<uint64_t> OrmekEnv::recent_numbers() const {
  std::lock_guard lk(recent_mu_);
  return recent_;
}

void OrmekEnv::round_completed(uint64_t round, const Block& base, const std::vector<SignedMessage>& votes) {
  push_recent(base.number);
  transport_->note_completed(round, base.hash, base.number, votes);
}

void OrmekEnv::block_finalized(const Block& b, uint64_t round) {
  std::lock_guard lf(finalized_mu_);
  {
    std::unique_lock lt(tree_->mu);
    const bool ok = tree_->tree.contains(b.hash) &&
                    (b.hash == finalized_.hash || tree_->tree.ancestry(finalized_.hash, b.hash)) &&
                    b.number > finalized_.number;
    if (!ok) return;
    push_recent(finalized_.number);
    finalized_ = b;
  }
  uint64_t m;
  {
    std::lock_guard lk(recent_mu_);
    m = *std::min_element(recent_.begin(), recent_.end());
  }
  const uint64_t s = m < 64 ? 0 : m - 64;
  uint64_t depth = s > b.number ? 0 : b.number - s;
  depth = std::max<uint64_t>(depth, 64);
  {
    std::lock_guard lt(tree_->mu);
    tree_->tree.prune_finalized(b.hash, depth);
  }
  std::lock_guard lc(on_finalized_mu_);
  if (on_finalized_) on_finalized_(b.hash, b.number, round);
}

void OrmekEnv::note_equivocation(uint64_t round, const SignedMessage& a, const SignedMessage& b) {
  equivocations_.fetch_add(1);
  std::lock_guard lk(equivocation_mu_);
  if (on_equivocation_) on_equivocation_(round, a, b);
}

std::unique_ptr<HeldStream<GlobalMsg>> OrmekEnv::global_incoming() {
  HeldStream<GlobalMsg>::Config c{tree_, needed_, blocks_asked_, period_, context_, set_id_, 0, false, time_, total_held_};
  return std::make_unique<HeldStream<GlobalMsg>>(transport_->subscribe_global(), std::move(c));
}

void OrmekEnv::set_on_finalized(std::function<void(const Hash&, uint64_t, uint64_t)> f) {
  std::lock_guard lk(on_finalized_mu_);
  on_finalized_ = std::move(f);
}
void OrmekEnv::set_needed_blocks(std::function<void(std::vector<Hash>)> f) {
  std::lock_guard lk(needed_->mu);
  needed_->fn = std::move(f);
}
void OrmekEnv::set_on_equivocation(std::function<void(uint64_t, const SignedMessage&, const SignedMessage&)> f) {
  std::lock_guard lk(equivocation_mu_);
  on_equivocation_ = std::move(f);
}
void OrmekEnv::set_preferred(std::optional<Block> b) {
  std::lock_guard lk(preferred_mu_);
  preferred_ = b;
}
std::optional<Block> OrmekEnv::preferred() const {
  std::lock_guard lk(preferred_mu_);
  return preferred_;
}
Block OrmekEnv::finalized() const {
  std::lock_guard lk(finalized_mu_);
  return finalized_;
}

}  // namespace ormek_grandpa
