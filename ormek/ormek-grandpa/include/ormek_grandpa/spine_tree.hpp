// SpineTree: the chain the GRANDPA voter sees — spine blocks attached to their spine parent,
// from one settled root upward. Blocks may arrive in any order: a block whose parent is not
// in the tree is parked (at most 65,536) until the parent comes. Cut back at every
// finalisation. Not thread-safe: shared behind one mutex by the main loop, the voter thread
// and the held streams; every operation runs entirely under it and never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vesk_grandpa/round.hpp"
#include "vesk_grandpa/types.hpp"

namespace ormek_grandpa {

using vesk_grandpa::Block;
using vesk_grandpa::Hash;

class SpineTree : public vesk_grandpa::Chain {
 public:
  static constexpr uint64_t kMaxParked = 65536;

  static SpineTree with_root(const Hash& hash, uint64_t number);

  // True when the block is in the tree afterwards; false when parked, refused or dropped.
  bool insert_or_park(const Hash& hash, const Hash& parent, uint64_t number);
  // Inserts a block whose parent is in the tree and adopts its parked descendants.
  bool insert(const Hash& hash, const Hash& parent, uint64_t number);
  bool insert_one(const Hash& hash, const Hash& parent, uint64_t number);
  bool contains(const Hash& hash) const { return nodes_.count(hash) != 0; }
  // Nothing when the block is in the tree or its parked ancestry reaches it; else the block
  // to fetch so that it can join.
  std::optional<Hash> missing_root(const Hash& hash) const;
  void prune_finalized(const Hash& finalized, uint64_t depth);
  std::optional<Block> best_chain_containing(const Hash& base) const override;
  // Blocks strictly between block and base, newest first; nullopt when block is not a
  // proper descendant of base.
  std::optional<std::vector<Hash>> ancestry(const Hash& base, const Hash& block) const override;

  size_t size() const noexcept { return nodes_.size(); }
  uint64_t parked_count() const noexcept { return parked_count_; }
  std::optional<Block> root() const;
  std::optional<uint64_t> number_of(const Hash& h) const;

 private:
  struct Node {
    std::optional<Hash> parent;
    uint64_t number = 0;
  };
  using Map = std::unordered_map<Hash, Node, vesk_grandpa::HashKey>;
  Map nodes_;
  std::unordered_map<Hash, std::vector<Hash>, vesk_grandpa::HashKey> children_;
  std::unordered_map<Hash, std::vector<std::pair<Hash, uint64_t>>, vesk_grandpa::HashKey> parked_;
  std::unordered_map<Hash, Hash, vesk_grandpa::HashKey> parked_parent_;
  uint64_t parked_count_ = 0;
};

}  // namespace ormek_grandpa
