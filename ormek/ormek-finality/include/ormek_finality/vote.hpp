// A committee finality vote: one member's signed statement that at a checkpoint height
// the spine block with a given hash, together with an order hash, is the one to
// finalise. Votes travel as JSON on "/ormek/g3/finality-votes" (shared with GRANDPA
// messages, told apart by their members).
//
// Signed message, 94 bytes: "ORMEK_FINALITY_VOTE_V0" (22) | height u64 LE | spine block
// hash (32) | order hash (32). The validator id is the key that verifies it.
//
// Votes are plain values; every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_finality {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr std::string_view VOTE_DOMAIN = "ORMEK_FINALITY_VOTE_V0";
inline constexpr size_t VOTE_MESSAGE_BYTES = 94;
inline constexpr std::string_view FINALITY_TOPIC = "/ormek/g3/finality-votes";

// Why a vote is refused; the numbers are the variant order.
enum class VoteRejection : uint8_t { InvalidValidatorKey = 0, BadSignature = 1, NotInCommittee = 2 };
std::string_view vote_rejection_name(VoteRejection r) noexcept;

struct FinalityVote {
  uint64_t height = 0;
  Hash32 spine_block_hash{};
  Hash32 order_hash{};
  Hash32 validator_id{};        // the voter's Ed25519 public key
  vesk_core::Bytes signature;  // 64 bytes in every valid vote

  bool operator==(const FinalityVote&) const = default;

  // Signs the 94-byte message with `key`; validator_id is the key's public key. No
  // membership or checkpoint check (the observer's own_vote does both).
  static FinalityVote sign(const vesk_sqisign::ed25519::KeyPair& key, uint64_t height, const Hash32& spine_block_hash,
                           const Hash32& order_hash);
  // The key must decode as a point (else InvalidValidatorKey, the signature unread);
  // the signature must be 64 bytes and pass ordinary (non-strict) verification.
  vesk_core::Result<void, VoteRejection> verify() const;
  std::array<uint8_t, VOTE_MESSAGE_BYTES> message() const;
};

std::array<uint8_t, VOTE_MESSAGE_BYTES> vote_message(uint64_t height, const Hash32& spine_block_hash,
                                                     const Hash32& order_hash);

// Compact JSON, members in field order, byte values as arrays of numbers.
vesk_core::Bytes encode_vote_json(const FinalityVote& vote);
// The committee reader of the shared topic: an object (any member order, unknown members
// skipped) or a five-element array. None for anything else; the reason is never shown.
std::optional<FinalityVote> decode_vote_json(vesk_core::ByteSpan payload);

constexpr auto vesk_codec_describe(vesk_codec::Tag<FinalityVote>) {
  using namespace vesk_codec;
  return record<FinalityVote>("FinalityVote", field<&FinalityVote::height, U64>("height"),
                              field<&FinalityVote::spine_block_hash, Bytes<32>>("spine_block_hash"),
                              field<&FinalityVote::order_hash, Bytes<32>>("order_hash"),
                              field<&FinalityVote::validator_id, Bytes<32>>("validator_id"),
                              field<&FinalityVote::signature, ByteVec>("signature"));
}

}  // namespace ormek_finality
