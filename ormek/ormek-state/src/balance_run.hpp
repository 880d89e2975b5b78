// Balance writes applied as a batch: a run of consecutive SetBalance mutations, visited
// in key order, with the result of set_balance on each in list order.
#pragma once

#include <cstddef>
#include <span>

#include "ormek_state/ledger.hpp"

namespace ormek_state {

// Runs shorter than this go write by write: sorting pays only when many writes meet the
// map's cold nodes.
inline constexpr size_t kBalanceRunMin = 64;

// Fetching a write's map path ahead overlaps its cache misses with other work; a map
// whose entries fit well within a core's cache (a small ledger) has none to overlap, and
// the fetch would only walk its path a second time.
template <class Map>
bool worth_prefetching(const Map& m) {
  constexpr size_t kEntry = sizeof(typename Map::key_type) + sizeof(typename Map::mapped_type);
  return m.size() >= (size_t(256) << 10) / kEntry;
}

// The number of mutations from `from` on that are SetBalance of a token other than
// NONCE_TOKEN (the commit refuses that token one by one, in order).
size_t balance_run_length(std::span<const StateMutation> mutations, size_t from);

// Applies `run` (every one a SetBalance of a token other than NONCE_TOKEN) so that the
// entries, `wallet_acc` and `native_supply` end exactly as set_balance on each in list
// order leaves them. The writes are sorted by key (of one key, list order kept), so each
// part of the map is walked, and copied where it is shared, once and in order; the
// writes of one key change the accumulator by its first and last value only (the values
// between cancel out); `native_supply`, whose floor and cap make order matter, follows
// the list order.
// `known`, when given, holds for each write of `run` the leaf of the value it writes,
// computed ahead (zeros for writes of zero).
void set_balance_run(OrmekState& state, std::span<const StateMutation> run, const Hash32* known = nullptr);

}  // namespace ormek_state
