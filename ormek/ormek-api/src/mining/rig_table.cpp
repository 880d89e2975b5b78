#include "mining/rig_table.hpp"

namespace ormek_api::mining::detail {

namespace {
uint64_t age_ms(uint64_t now, uint64_t then) noexcept { return now > then ? now - then : 0; }
}

void RigTable::set_leaf(uint32_t slot, double v) {
  size_t i = size_t(leaves_) + slot;
  tree_[i] = v;
  for (i /= 2; i >= 1; i /= 2) tree_[i] = tree_[2 * i] + tree_[2 * i + 1];
}

void RigTable::grow() {
  const uint32_t leaves = leaves_ == 0 ? 64 : leaves_ * 2;
  std::vector<double> tree(2 * size_t(leaves), 0.0);
  for (uint32_t s = 0; s < leaves_; ++s) tree[leaves + s] = tree_[leaves_ + s];
  for (size_t i = leaves - 1; i >= 1; --i) tree[i] = tree[2 * i] + tree[2 * i + 1];
  tree_ = std::move(tree);
  for (uint32_t s = leaves; s-- > leaves_;) free_.push_back(s);
  leaves_ = leaves;
  slots_.resize(leaves);
}

bool RigTable::upsert(const Hash32& wallet, std::string_view rig, double hps, uint64_t now_ms, MinerKind kind) {
  auto it = index_.find(KeyView(wallet, rig));
  uint32_t slot;
  if (it != index_.end()) {
    slot = it->second;
    by_time_.erase({slots_[slot].last_seen_ms, slot});
  } else {
    uint32_t& rigs = per_wallet_[wallet];
    if (rigs >= kMaxRigsPerWallet || index_.size() >= kMaxMinerRows) {
      if (rigs == 0) per_wallet_.erase(wallet);
      return false;
    }
    if (free_.empty()) grow();
    slot = free_.back();
    free_.pop_back();
    index_.emplace(Key{wallet, std::string(rig)}, slot);
    ++rigs;
    slots_[slot].wallet = wallet;
    slots_[slot].rig = std::string(rig);
  }
  Row& row = slots_[slot];
  row.hps = hps;
  row.last_seen_ms = now_ms;
  row.kind = kind;
  by_time_.emplace(now_ms, slot);
  set_leaf(slot, hps);
  return true;
}

void RigTable::prune(uint64_t now_ms) {
  while (!by_time_.empty() && age_ms(now_ms, by_time_.begin()->first) > kLiveRigMs) {
    const uint32_t slot = by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    Row& row = slots_[slot];
    if (auto at = index_.find(KeyView(row.wallet, row.rig)); at != index_.end()) index_.erase(at);
    auto count = per_wallet_.find(row.wallet);
    if (count != per_wallet_.end() && --count->second == 0) per_wallet_.erase(count);
    row = Row{};
    set_leaf(slot, 0.0);
    free_.push_back(slot);
  }
}

std::optional<double> RigTable::rate_of(const Hash32& wallet, std::string_view rig) const {
  auto it = index_.find(KeyView(wallet, rig));
  if (it == index_.end()) return std::nullopt;
  return slots_[it->second].hps;
}

double RigTable::wallet_total(const Hash32& wallet) const {
  double sum = 0;
  for (auto it = index_.lower_bound(KeyView(wallet, ""));
       it != index_.end() && it->first.first == wallet; ++it)
    sum += slots_[it->second].hps;
  return sum;
}

}  // namespace ormek_api::mining::detail
