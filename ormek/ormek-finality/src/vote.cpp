/*
 * Builds, signs, checks and converts finality votes. Signing and verifying share one message
 * layout, so changing it would stop existing signatures from verifying. Decoding JSON does not
 * check the signature; that is left to a separate call.
 */
#include "ormek_finality/vote.hpp"

#include <cstring>

namespace ormek_finality {

namespace ed = vesk_sqisign::ed25519;

std::string_view vote_rejection_name(VoteRejection r) noexcept {
  switch (r) {
    case VoteRejection::InvalidValidatorKey: return "InvalidValidatorKey";
    case VoteRejection::BadSignature: return "BadSignature";
    case VoteRejection::NotInCommittee: return "NotInCommittee";
  }
  return {};
}

std::array<uint8_t, VOTE_MESSAGE_BYTES> vote_message(uint64_t height, const Hash32& spine_block_hash,
                                                     const Hash32& order_hash) {
  std::array<uint8_t, VOTE_MESSAGE_BYTES> m{};
  std::memcpy(m.data(), VOTE_DOMAIN.data(), VOTE_DOMAIN.size());
  // The height goes in little-endian at bytes 22 to 29, so 258 becomes 2, 1 and six zeros. The two
  // hashes follow at 30 to 61 and 62 to 93.
  for (size_t i = 0; i < 8; ++i) m[22 + i] = uint8_t(height >> (8 * i));
  std::memcpy(m.data() + 30, spine_block_hash.data(), 32);
  std::memcpy(m.data() + 62, order_hash.data(), 32);
  return m;
}

std::array<uint8_t, VOTE_MESSAGE_BYTES> FinalityVote::message() const {
  return vote_message(height, spine_block_hash, order_hash);
}

FinalityVote FinalityVote::sign(const ed::KeyPair& key, uint64_t height, const Hash32& spine_block_hash,
                                const Hash32& order_hash) {
  FinalityVote v;
  v.height = height;
  v.spine_block_hash = spine_block_hash;
  v.order_hash = order_hash;
  v.validator_id = key.public_key;
  // The message is built from the vote's own fields, so height and both hashes must be set by now.
  auto m = v.message();
  auto sig = ed::sign(key, m);
  v.signature.assign(sig.begin(), sig.end());
  return v;
}

// Any length but 64 skips the copy and the check, and fails with one of the two reasons below.
// Committee membership is not looked at here.
vesk_core::Result<void, VoteRejection> FinalityVote::verify() const {
  // A signature that verifies proves the key decodes, so the separate point check (a
  // second decompression) is only needed to name why a vote fails: key first.
  if (signature.size() == 64) {
    ed::Signature sig;
    std::memcpy(sig.data(), signature.data(), 64);
    if (ed::verify_plain(validator_id, message(), sig)) return {};
  }
  if (!ed::is_valid_point(validator_id)) return vesk_core::Err(VoteRejection::InvalidValidatorKey);
  return vesk_core::Err(VoteRejection::BadSignature);
}

vesk_core::Bytes encode_vote_json(const FinalityVote& vote) { return vesk_codec::to_json(vote); }

std::optional<FinalityVote> decode_vote_json(vesk_core::ByteSpan payload) {
  auto r = vesk_codec::from_json<FinalityVote>(payload);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace ormek_finality
