#include "vesk_miner/client.hpp"

#include <algorithm>

#include "vesk_blake3/blake3.hpp"

namespace vesk_miner::client {

namespace {
constexpr std::string_view kHeaderLabel = "vesk-miner/header/v1";
}

vesk_core::Bytes build_header(const Challenge& challenge, std::string_view wallet) {
  uint8_t le[8];
  vesk_core::store_le64(le, challenge.height);
  vesk_blake3::Hasher h;
  h.update(kHeaderLabel).update(vesk_core::ByteSpan(le, 8)).update(challenge.vdf_input).update(wallet);
  const vesk_core::Hash32 d = h.finalize();
  return vesk_core::Bytes(d.begin(), d.end());
}

namespace {

uint64_t full_lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept {
  uint8_t le[8];
  vesk_core::store_le64(le, nonce);
  vesk_blake3::Hasher h;
  h.update(header).update(vesk_core::ByteSpan(le, 8));
  return vesk_core::load_le64(h.finalize().data());
}

// The rebuilt header equals the submitted bytes, length included.
bool header_matches(const Challenge& challenge, std::string_view wallet, vesk_core::ByteSpan submitted) {
  if (submitted.size() != 32) return false;
  const vesk_core::Bytes rebuilt = build_header(challenge, wallet);
  return std::equal(rebuilt.begin(), rebuilt.end(), submitted.begin());
}

}  // namespace

bool lane_a_word_is_honest(vesk_core::ByteSpan header, uint64_t nonce, uint64_t word) noexcept {
  return full_lane_a_word(header, nonce) == word;
}

bool check_submission_at(const vesk_vdf::ModSquaring& group, const Challenge& challenge, const Submission& submission,
                         uint64_t target, uint64_t vdf_t) {
  const DualLaneBlock& b = submission.block;
  if (submission.height != challenge.height) return false;
  if (!header_matches(challenge, submission.wallet, b.header)) return false;
  if (b.vdf.t != vdf_t) return false;
  const uint64_t word = full_lane_a_word(b.header, b.nonce);
  if (word > target || b.blake4_hash > target) return false;
  if (STRICT_LANE_A() && b.blake4_hash != word) return false;
  const vesk_vdf::BigUint x = group.from_seed(vdf_seed(b.header, b.nonce));
  return vesk_vdf::verify(group, x, b.vdf);
}

}  // namespace vesk_miner::client
