#include "vesk_miner/miner.hpp"

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace vesk_miner {

namespace {
constexpr std::string_view kSeedLabel = "vesk-miner/vdf-seed/v1";
}

std::array<uint8_t, 32> vdf_seed(vesk_core::ByteSpan header, uint64_t nonce) noexcept {
  uint8_t le[8];
  vesk_core::store_le64(le, nonce);
  vesk_blake3::Hasher h;
  h.update(kSeedLabel).update(header).update(vesk_core::ByteSpan(le, 8));
  return h.finalize();
}

DualLaneBlock block_for_nonce(vesk_core::ByteSpan header, uint64_t nonce, const vesk_vdf::ModSquaring& group,
                              uint64_t t, const std::atomic<bool>* stop) {
  DualLaneBlock b;
  b.header.assign(header.begin(), header.end());
  b.nonce = nonce;
  vesk_core::Bytes input(header.begin(), header.end());
  vesk_core::append_le64(input, nonce);
  b.blake4_hash = vesk_core::load_le64(vesk_blake3::hash(input).data());
  const vesk_vdf::BigUint x = group.from_seed(vdf_seed(header, nonce));
  // from_seed gives 2 .. N - 1, and N - 1 only for one seed value in N - 2: such a seed
  // has no proof any verifier takes, so it is mined like a miss (a proof that fails).
  if (auto proof = stop ? vesk_vdf::eval(group, x, t, *stop) : vesk_vdf::eval(group, x, t)) b.vdf = std::move(*proof);
  else b.vdf = vesk_vdf::VdfProof{{}, {}, t};
  return b;
}

bool STRICT_LANE_A() noexcept {
  static const bool strict = [] {
    const auto v = vesk_core::env_get("ORMEK_STRICT_LANE_A");
    return v && vesk_core::is_valid_utf8(*v) && *v == "1";
  }();
  return strict;
}

}  // namespace vesk_miner
