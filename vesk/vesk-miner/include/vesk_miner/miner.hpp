// Dual-lane proof of work, shared by the miner and the node: the solution record, the
// seed of its delay lane and the routine that builds a solution for a found nonce.
//
// Lane A is one BLAKE3 compression of (mining header, nonce) whose first 64 output bits
// must not exceed a target (pow.hpp); lane B is a Wesolowski VDF on a seed derived from
// the same header and nonce. Pure functions of their inputs; thread-safe, lock-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_vdf/vdf.hpp"
#include "vesk_vdf/vdf_codec.hpp"

namespace vesk_miner {

// A solution: the header the nonce was found for, the nonce, the claimed lane-A word and
// the lane-B proof. Members in this order on the wire ("header" as an array of byte
// values, "nonce", "blake4_hash", "vdf").
struct DualLaneBlock {
  vesk_core::Bytes header;
  uint64_t nonce = 0;
  uint64_t blake4_hash = 0;
  vesk_vdf::VdfProof vdf;
  bool operator==(const DualLaneBlock&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DualLaneBlock>) {
  using T = DualLaneBlock;
  using namespace vesk_codec;
  return record<T>("DualLaneBlock", field<&T::header, ByteVec>("header"), field<&T::nonce, U64>("nonce"),
                   field<&T::blake4_hash, U64>("blake4_hash"), field<&T::vdf, Nested>("vdf"));
}

// BLAKE3("vesk-miner/vdf-seed/v1" | header (all of it) | nonce as u64 LE).
std::array<uint8_t, 32> vdf_seed(vesk_core::ByteSpan header, uint64_t nonce) noexcept;

// The solution for `nonce`: its lane-A word (first 8 bytes LE of the plain BLAKE3 of
// header | nonce LE), and the VDF of the seed's group element under `t` squarings. Costs
// t squarings on the calling thread. Never fails: a seed's element is always in range.
// The node names `t`, and nothing bounds it, so with `stop` the squarings end once it is
// set: the block then has no proof, and the caller, which set it, sends nothing.
DualLaneBlock block_for_nonce(vesk_core::ByteSpan header, uint64_t nonce, const vesk_vdf::ModSquaring& group,
                              uint64_t t, const std::atomic<bool>* stop = nullptr);

// ORMEK_STRICT_LANE_A is exactly "1": a claimed lane-A word must equal the recomputed one,
// not merely meet the target. Read once, at the first call, and fixed for the process.
bool STRICT_LANE_A() noexcept;

}  // namespace vesk_miner
