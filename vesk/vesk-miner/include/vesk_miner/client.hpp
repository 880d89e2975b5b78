// The miner's side of the wire: the challenge a node hands out, the submission a miner
// sends back, the mining header that binds the two to a wallet, and the dual-lane check
// a node runs on a submission. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_codec/codec.hpp"
#include "vesk_miner/miner.hpp"

namespace vesk_miner::client {

// One mining task. Members in this order on the wire; u64 members are exact decimal
// numbers (targets pass 2^53), `vdf_input` an array of 32 byte values.
struct Challenge {
  uint64_t height = 0;
  std::array<uint8_t, 32> vdf_input{};
  uint64_t blake4_target = 0;  // a lane-A word at or below it is a block solution
  uint64_t vdf_t = 0;          // squarings of a block solution's VDF
  double net_hps = 0;          // the node's network rate estimate (informational)
  uint64_t share_target = 0;   // 0: the node takes no shares
  uint64_t share_vdf_t = 0;    // squarings of a share's VDF
  bool operator==(const Challenge&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Challenge>) {
  using T = Challenge;
  using namespace vesk_codec;
  return record<T>("Challenge", field<&T::height, U64>("height"),
                   field<&T::vdf_input, Bytes<32>>("vdf_input"), field<&T::blake4_target, U64>("blake4_target"),
                   field<&T::vdf_t, U64>("vdf_t"), field<&T::net_hps, F64>("net_hps"),
                   field<&T::share_target, U64>("share_target"), field<&T::share_vdf_t, U64>("share_vdf_t"));
}

// A solution submitted for one wallet: the challenge height, the wallet text exactly as
// it went into the header, and the solution.
struct Submission {
  uint64_t height = 0;
  std::string wallet;
  DualLaneBlock block;
  bool operator==(const Submission&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Submission>) {
  using T = Submission;
  using namespace vesk_codec;
  return record<T>("Submission", field<&T::height, U64>("height"), field<&T::wallet, Text>("wallet"),
                   field<&T::block, Nested>("block"));
}

// BLAKE3("vesk-miner/header/v1" | height u64 LE | vdf_input | wallet text bytes). The
// wallet text is taken as given (no case folding): only the canonical lower-case form is
// credited by a node, and any other spelling gives another header.
vesk_core::Bytes build_header(const Challenge& challenge, std::string_view wallet);

// The first 8 bytes, little-endian, of BLAKE3(header | nonce LE) equal `word`. The full
// hasher, so a header of any length is judged as the solution builder computed it.
bool lane_a_word_is_honest(vesk_core::ByteSpan header, uint64_t nonce, uint64_t word) noexcept;

// The dual-lane check of `submission` against one target and one delay: the height is
// the challenge's, the header is the one rebuilt from the challenge and the wallet text
// (length included), the proof's t is `vdf_t`, the recomputed and the claimed lane-A
// words both meet `target` (and are equal under STRICT_LANE_A), and the proof verifies
// (vesk_vdf::verify: y and pi canonical, in range) for the element of the solution's
// seed. False on any failed step; never throws.
bool check_submission_at(const vesk_vdf::ModSquaring& group, const Challenge& challenge, const Submission& submission,
                         uint64_t target, uint64_t vdf_t);

}  // namespace vesk_miner::client
