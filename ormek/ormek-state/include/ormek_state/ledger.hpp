// OrmekState: the whole ledger in memory (balances, exchange pools, contract slots, the
// block's event hashes, master wallet, native supply, the running root accumulators and
// the shielded pool), its reads and writes, and its MessagePack form.
//
// Copying is O(1) in the ledger's size: every map and set is a persistent tree and the
// pool's long sequences are CowVecs. The ledger has no lock; callers hold it exclusively
// to write (the node's apply task) and share it read-only otherwise. Copies may be read
// and changed on different threads. Layer 3: no I/O, clock or environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ormek_state/mutation.hpp"
#include "ormek_state/shielded.hpp"

namespace ormek_state {

using PairKey = std::pair<Hash32, Hash32>;

inline constexpr Hash32 NATIVE{};
// "ORMEK/batch-nonce/reserved/00000"
inline constexpr Hash32 NONCE_TOKEN = {'O', 'R', 'M', 'E', 'K', '/', 'b', 'a', 't', 'c', 'h', '-', 'n', 'o', 'n', 'c',
                                       'e', '/', 'r', 'e', 's', 'e', 'r', 'v', 'e', 'd', '/', '0', '0', '0', '0', '0'};
inline constexpr u128 MAX_SUPPLY = u128(210000000000000000ULL);

// The native supply after a native balance goes from `old` to `amount`: the old amount
// taken off (never below zero), the new one added (saturating at the u128 maximum).
inline u128 native_supply_after(u128 supply, u128 old, u128 amount) noexcept {
  const u128 floored = supply > old ? supply - old : 0;
  const u128 sum = floored + amount;
  return sum < floored ? ~u128(0) : sum;
}

struct BalanceChange {
  Hash32 wallet{}, token{};
  u128 balance = 0;
  bool operator==(const BalanceChange&) const = default;
};

class OrmekState {
 public:
  PMap<PairKey, u128> wallets;
  PMap<Hash32, PoolState> pools;
  std::vector<Hash32> block_events;
  PMap<PairKey, Hash32> contracts;
  std::optional<Hash32> master_wallet;
  StateAccumulator wallet_acc;
  u128 native_supply = 0;
  StateAccumulator pool_acc;
  StateAccumulator contract_acc;
  StateAccumulator events_acc;
  ShieldedPool shielded;

  // ---- reads (none changes the ledger)
  u128 balance_of(const Hash32& wallet, const Hash32& token) const;
  Hash32 contract_slot(const Hash32& contract, const Hash32& slot) const;  // zeros when absent
  const PoolState* pool(const Hash32& id) const;
  u128 cap_supply() const;  // native supply + shielded value, saturating
  StateRoots roots() const;
  Hash32 shielded_pool_root() const { return shielded.pool_root(); }
  // Balances that differ between this (earlier) ledger and `after`, ascending by
  // (wallet, token); removed entries report 0; NONCE_TOKEN entries are left out.
  std::vector<BalanceChange> changed_balances(const OrmekState& after) const;

  // ---- writes (no checks: the commit owns the rules)
  void set_balance(const Hash32& wallet, const Hash32& token, u128 amount);
  void set_pool(const Hash32& id, const PoolState& pool);
  void set_contract_slot(const Hash32& contract, const Hash32& slot, const Hash32& value);
  void push_event_hash(const Hash32& hash);
  void restore_block_event_log(std::span<const Hash32> hashes);
};

// ---- MessagePack form (the only form of a ledger): positional for every writer here.
std::vector<uint8_t> encode_state(const OrmekState& state, vesk_codec::Form form = vesk_codec::Form::Positional);
vesk_codec::Result<OrmekState> decode_state(std::span<const uint8_t> bytes);

constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekState>) {
  using namespace vesk_codec;
  using S = OrmekState;
  using B = Bytes<32>;
  using PK = Pair<B, B>;
  return record<S>("OrmekState", field<&S::wallets, PMapCodec<PK, PlainU128>>("wallets"),
                   field<&S::pools, PMapCodec<B, Nested>>("pools"), field<&S::block_events, List<B>>("block_events"),
                   field<&S::contracts, PMapCodec<PK, B>>("contracts"),
                   field<&S::master_wallet, Optional<B>>("master_wallet", Presence::OptionalNamed),
                   field<&S::wallet_acc, AccumulatorCodec>("wallet_acc"), field<&S::native_supply, PlainU128>("native_supply"),
                   field<&S::pool_acc, AccumulatorCodec>("pool_acc"), field<&S::contract_acc, AccumulatorCodec>("contract_acc"),
                   field<&S::events_acc, AccumulatorCodec>("events_acc"),
                   field<&S::shielded, Nested>("shielded", Presence::Defaulted));
}
static_assert(vesk_codec::field_count<OrmekState>() == 11);

}  // namespace ormek_state
