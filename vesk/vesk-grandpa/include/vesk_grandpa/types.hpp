// The vocabulary the GRANDPA voter speaks: blocks as (32-byte hash, number), votes of three
// kinds, signed votes (the signature is opaque here: whoever hands a vote to the voter has
// checked it), commits and catch-ups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk_grandpa {

using Hash = std::array<uint8_t, 32>;
using VoterId = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

struct Block {
  Hash hash{};
  uint64_t number = 0;
  bool operator==(const Block&) const = default;
};

// The kind byte of a vote: its number is what signatures and the wire carry.
enum class Kind : uint8_t { Prevote = 0, Precommit = 1, PrimaryPropose = 2 };

struct Message {
  Kind kind = Kind::Prevote;
  Hash target_hash{};
  uint64_t target_number = 0;
  Block target() const { return {target_hash, target_number}; }
  bool operator==(const Message&) const = default;
};

struct SignedMessage {
  Message message;
  Signature signature{};
  VoterId id{};
  bool operator==(const SignedMessage&) const = default;
};

// A prevote or precommit whose kind is implied by the list that holds it.
struct SignedVote {
  Hash target_hash{};
  uint64_t target_number = 0;
  Signature signature{};
  VoterId id{};
  bool operator==(const SignedVote&) const = default;
  SignedMessage as_message(Kind k) const { return {{k, target_hash, target_number}, signature, id}; }
};

struct Commit {
  Hash target_hash{};
  uint64_t target_number = 0;
  std::vector<SignedVote> precommits;
  bool operator==(const Commit&) const = default;
};

struct CatchUp {
  uint64_t round = 0;
  std::vector<SignedVote> prevotes;
  std::vector<SignedVote> precommits;
  Hash base_hash{};
  uint64_t base_number = 0;
  bool operator==(const CatchUp&) const = default;
};

// The voter's window on the chain. Both queries answer at once and never block.
class Chain {
 public:
  virtual ~Chain() = default;
  // The blocks strictly between `block` and `base`, newest first (block's parent first,
  // base's child last); nullopt when `block` is not a proper descendant of `base`.
  virtual std::optional<std::vector<Hash>> ancestry(const Hash& base, const Hash& block) const = 0;
  // The block to vote for on top of `base` (base itself or a descendant), or nullopt
  // when base is unknown.
  virtual std::optional<Block> best_chain_containing(const Hash& base) const = 0;
};

}  // namespace vesk_grandpa
