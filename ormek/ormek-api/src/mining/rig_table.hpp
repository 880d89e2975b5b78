// The bridge's table of rigs: one row per (wallet, rig name) with its last reported rate,
// time and kind. Pruning and the sum of the live rates cost O(log n) per change, not a
// pass over the table: rows are anyone's to create (up to the caps), so a flood of
// reports must not make every challenge walk 65,536 rows.
//
// Not thread-safe: the bridge holds its mutex around every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/mining.hpp"

namespace ormek_api::mining::detail {

class RigTable {
 public:
  struct Row {
    Hash32 wallet;
    std::string rig;
    double hps = 0;
    uint64_t last_seen_ms = 0;
    MinerKind kind = MinerKind::Unknown;
  };

  // Inserts or overwrites the row; a new row only within the caps (false: not recorded).
  bool upsert(const Hash32& wallet, std::string_view rig, double hps, uint64_t now_ms, MinerKind kind);
  // Drops every row older than kLiveRigMs at now_ms.
  void prune(uint64_t now_ms);
  // The sum of every row's rate (a pairwise sum over the slots, kept as rows change).
  double sum() const noexcept { return tree_.size() > 1 ? tree_[1] : 0.0; }
  std::optional<double> rate_of(const Hash32& wallet, std::string_view rig) const;
  // Every row of the wallet, whatever its age.
  double wallet_total(const Hash32& wallet) const;
  size_t size() const noexcept { return index_.size(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, slot] : index_) f(slots_[slot]);
  }

 private:
  using Key = std::pair<Hash32, std::string>;
  using KeyView = std::pair<const Hash32&, std::string_view>;
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  void set_leaf(uint32_t slot, double v);
  void grow();

  std::map<Key, uint32_t, KeyLess> index_;
  std::vector<Row> slots_;
  std::vector<uint32_t> free_;
  std::vector<double> tree_;  // leaves at [leaves_, 2 * leaves_), sums above; empty until a row
  uint32_t leaves_ = 0;
  std::set<std::pair<uint64_t, uint32_t>> by_time_;  // (last seen, slot)
  std::map<Hash32, uint32_t> per_wallet_;
};

}  // namespace ormek_api::mining::detail
