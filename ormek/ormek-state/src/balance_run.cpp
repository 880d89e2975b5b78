#include "balance_run.hpp"
#include "hash_words.hpp"

#include "leaf_memo.hpp"
#include "write_log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace ormek_state {

namespace {

const SetBalance* as_balance(const StateMutation& m) {
  return std::get_if<SetBalance>(&static_cast<const StateMutation::variant&>(m));
}

// A write's place in key order: the key's first 64 bits decide almost every comparison.
struct Place {
  uint64_t prefix;
  uint32_t at;  // index in the run
};

int key_cmp(const SetBalance& a, const SetBalance& b) {
  const int c = pmap_detail::cmp(a.wallet, b.wallet);
  return c ? c : pmap_detail::cmp(a.token, b.token);
}

// Key order, writes of one key in list order: a stable radix sort on the first 64 bits
// (a byte a pass, from the last), then the rare runs of equal first bits by whole key.
void sort_by_key(std::vector<Place>& order, const std::vector<const SetBalance*>& w) {
  if (order.empty()) return;
  std::vector<Place> tmp(order.size());
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[257] = {};
    for (const Place& p : order) ++count[((p.prefix >> shift) & 0xff) + 1];
    if (count[((order[0].prefix >> shift) & 0xff) + 1] == order.size()) continue;  // one bucket: nothing moves
    for (size_t b = 1; b <= 256; ++b) count[b] += count[b - 1];
    for (const Place& p : order) tmp[count[(p.prefix >> shift) & 0xff]++] = p;
    order.swap(tmp);
  }
  for (size_t i = 0; i < order.size();) {
    size_t e = i + 1;
    while (e < order.size() && order[e].prefix == order[i].prefix) ++e;
    if (e - i > 1)
      std::stable_sort(order.begin() + std::ptrdiff_t(i), order.begin() + std::ptrdiff_t(e),
                       [&](const Place& a, const Place& b) { return key_cmp(*w[a.at], *w[b.at]) < 0; });
    i = e;
  }
}

// How far ahead, in sorted writes, the map paths are fetched, and how many at a time.
constexpr size_t kAhead = 16;
static_assert(kAhead <= PMap<PairKey, u128>::kPrefetchMax);

}  // namespace

size_t balance_run_length(std::span<const StateMutation> mutations, size_t from) {
  size_t i = from;
  while (i < mutations.size()) {
    const SetBalance* b = as_balance(mutations[i]);
    if (!b || hash_words::same(b->token, NONCE_TOKEN)) break;
    ++i;
  }
  return i - from;
}

void set_balance_run(OrmekState& s, std::span<const StateMutation> run, const Hash32* known) {
  const size_t n = run.size();
  std::vector<const SetBalance*> w(n);
  std::vector<Place> order(n);
  for (size_t i = 0; i < n; ++i) {
    w[i] = as_balance(run[i]);
    order[i] = {pmap_detail::prefix(w[i]->wallet), uint32_t(i)};
  }
  sort_by_key(order, w);

  // Each write's old balance, for the native supply below.
  std::vector<u128> old(n);
  size_t fetched = worth_prefetching(s.wallets) ? 0 : n;
  for (size_t g = 0; g < n;) {
    // The next writes' paths come into cache while these are applied.
    while (fetched < n && fetched < g + 2 * kAhead) {
      std::array<PairKey, kAhead> keys;
      const size_t count = std::min(kAhead, n - fetched);
      for (size_t j = 0; j < count; ++j) keys[j] = {w[order[fetched + j].at]->wallet, w[order[fetched + j].at]->token};
      s.wallets.prefetch(keys.data(), count, true);
      fetched += count;
    }
    const SetBalance& first = *w[order[g].at];
    size_t e = g + 1;
    while (e < n && key_cmp(*w[order[e].at], first) == 0) ++e;
    const PairKey key{first.wallet, first.token};
    const u128 last = w[order[e - 1].at]->amount;
    // One walk for the common case, an existing balance changed in place.
    u128* cur = last != 0 ? s.wallets.find_mut(key) : nullptr;
    const u128* found = cur ? cur : (last != 0 ? nullptr : s.wallets.find(key));
    const u128 initial = found ? *found : 0;
    u128 prev = initial;
    for (size_t k = g; k < e; ++k) {
      old[order[k].at] = prev;
      prev = w[order[k].at]->amount;
    }
    if (initial != last) {
      // The old leaf from the thread's memo of written leaves when it is there, the new
      // one from `known` when given; what is left is hashed, the pair together.
      const Hash32* in_known = known && last != 0 && !hash_words::zero(known[order[e - 1].at]) ? &known[order[e - 1].at] : nullptr;
      Hash32 out, in;
      const bool out_found = initial != 0 && find_wallet_leaf(first.wallet, first.token, initial, out);
      if (initial != 0 && last != 0 && !out_found && !in_known) {
        wallet_leaf_pair(first.wallet, first.token, initial, last, out, in);
      } else {
        if (initial != 0 && !out_found) out = wallet_leaf(first.wallet, first.token, initial);
        if (last != 0) in = in_known ? *in_known : wallet_leaf(first.wallet, first.token, last);
      }
      if (initial != 0) s.wallet_acc.sub(out);
      if (last != 0) {
        s.wallet_acc.add(in);
        remember_wallet_leaf(first.wallet, first.token, last, in);
      }
    }
    if (initial != last) write_log::balance(s, key, initial);
    if (last != 0) {
      if (cur) *cur = last;
      else s.wallets.insert_or_assign(key, last);
    } else if (found) {
      s.wallets.erase(key);
    }
    g = e;
  }

  for (size_t i = 0; i < n; ++i) {
    if (!hash_words::same(w[i]->token, NATIVE)) continue;
    s.native_supply = native_supply_after(s.native_supply, old[i], w[i]->amount);
  }
}

}  // namespace ormek_state
