// State roots: the additive accumulators (sum of BLAKE3 leaf digests mod 2^256), the leaf
// digests of every ledger map, the exchange pool id and the event-log Merkle root.
// Every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_state {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;

// An unsigned 256-bit sum held as four 64-bit limbs, least significant first. add and sub
// wrap modulo 2^256; nothing saturates or fails.
struct StateAccumulator {
  std::array<uint64_t, 4> limbs{};

  void add(const Hash32& leaf) noexcept;
  void sub(const Hash32& leaf) noexcept;
  // The 32-byte little-endian encoding of the sum.
  Hash32 root_bytes() const noexcept;
  bool is_zero() const noexcept { return (limbs[0] | limbs[1] | limbs[2] | limbs[3]) == 0; }
  friend bool operator==(const StateAccumulator&, const StateAccumulator&) = default;
};

// Exchange pool record (the exchange arithmetic on it lives with the exchange engine).
struct PoolState {
  Hash32 token_a{};
  Hash32 token_b{};
  u128 reserve_a = 0;
  u128 reserve_b = 0;
  u128 lp_shares = 0;
  uint16_t fee_bps = 0;
  u128 accrued_fees = 0;
  friend bool operator==(const PoolState&, const PoolState&) = default;
};

struct StateRoots {
  Hash32 wallet_state_root{};
  Hash32 dex_state_root{};
  Hash32 event_log_root{};
  Hash32 contract_state_root{};
  friend bool operator==(const StateRoots&, const StateRoots&) = default;
};

// Leaf digests: plain BLAKE3 over a domain text and the fields (integers little-endian).
Hash32 wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount) noexcept;
Hash32 pool_leaf(const Hash32& id, const PoolState& pool) noexcept;  // accrued_fees not covered
Hash32 contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value) noexcept;
Hash32 event_leaf(const Hash32& hash) noexcept;
// The leaves of one entry under two values (a write's old and new), sharing the work of
// the input they have in common. Same digests as two calls of the single forms.
void wallet_leaf_pair(const Hash32& wallet, const Hash32& token, u128 a, u128 b, Hash32& leaf_a, Hash32& leaf_b) noexcept;
void contract_leaf_pair(const Hash32& contract, const Hash32& slot, const Hash32& a, const Hash32& b, Hash32& leaf_a,
                        Hash32& leaf_b) noexcept;
Hash32 nullifier_leaf(const Hash32& nullifier) noexcept;

// BLAKE3("ormek-state/pool-id/v1" || min(x, y) || max(x, y) || fee_bps u16 LE).
Hash32 derive_pool_id(const Hash32& token_x, const Hash32& token_y, uint16_t fee_bps) noexcept;

// Zero bytes for no hashes, the hash itself for one, else pairwise BLAKE3(left || right)
// with the last entry of an odd level doubled.
Hash32 event_log_merkle_root(std::span<const Hash32> hashes);

// ---- codec descriptors
constexpr auto vesk_codec_describe(vesk_codec::Tag<PoolState>) {
  using namespace vesk_codec;
  return record<PoolState>("PoolState", field<&PoolState::token_a, Bytes<32>>("token_a"),
                           field<&PoolState::token_b, Bytes<32>>("token_b"),
                           field<&PoolState::reserve_a, AmountU128>("reserve_a"),
                           field<&PoolState::reserve_b, AmountU128>("reserve_b"),
                           field<&PoolState::lp_shares, AmountU128>("lp_shares"),
                           field<&PoolState::fee_bps, U16>("fee_bps"),
                           field<&PoolState::accrued_fees, AmountU128>("accrued_fees"));
}
static_assert(vesk_codec::field_count<PoolState>() == 7);

constexpr auto vesk_codec_describe(vesk_codec::Tag<StateRoots>) {
  using namespace vesk_codec;
  return record<StateRoots>("StateRoots", field<&StateRoots::wallet_state_root, Bytes<32>>("wallet_state_root"),
                            field<&StateRoots::dex_state_root, Bytes<32>>("dex_state_root"),
                            field<&StateRoots::event_log_root, Bytes<32>>("event_log_root"),
                            field<&StateRoots::contract_state_root, Bytes<32>>("contract_state_root"));
}

// The stored form of an accumulator: an array of the four limbs.
struct AccumulatorCodec {
  static void mp_write(vesk_codec::MpWriter& w, const StateAccumulator& a) { vesk_codec::Array<vesk_codec::U64, 4>::mp_write(w, a.limbs); }
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, StateAccumulator& a) {
    return vesk_codec::Array<vesk_codec::U64, 4>::mp_read(r, h, a.limbs);
  }
  static void json_write(vesk_codec::JsonWriter& w, const StateAccumulator& a) { vesk_codec::Array<vesk_codec::U64, 4>::json_write(w, a.limbs); }
  static bool json_read(vesk_codec::JsonReader& r, StateAccumulator& a) { return vesk_codec::Array<vesk_codec::U64, 4>::json_read(r, a.limbs); }
  static bool buf_read(vesk_codec::BufCtx& c, vesk_codec::BufRef b, StateAccumulator& a) {
    return vesk_codec::Array<vesk_codec::U64, 4>::buf_read(c, b, a.limbs);
  }
  template <class S>
  static void compact_write(S& w, const StateAccumulator& a) { vesk_codec::Array<vesk_codec::U64, 4>::compact_write(w, a.limbs); }
  static bool compact_read(vesk_codec::CompactReader& r, StateAccumulator& a) {
    return vesk_codec::Array<vesk_codec::U64, 4>::compact_read(r, a.limbs);
  }
  static void debug(vesk_codec::DebugWriter& w, const StateAccumulator& a) { vesk_codec::Array<vesk_codec::U64, 4>::debug(w, a.limbs); }
};

}  // namespace ormek_state
