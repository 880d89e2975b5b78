// Plain Ed25519 verification with fixed-base tables: [S]B - [h]A as a sum of 64 + 64
// precomputed points (signed radix-16 digits, one table row per digit position), no
// doublings. B's table is built once per process; A's once per key and kept in a small
// process-wide cache, so the keys that sign most (pinned block producers) verify at about
// 0.4 of libsodium's double-scalar check. Variable time: every input is public.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "ed25519_detail.hpp"
#include "edwards.hpp"

namespace vesk_sqisign::ed25519 {
namespace {

using namespace vesk_sqisign::detail::edwards;

// The keys whose tables are kept: at most 32, the oldest replaced first.
class KeyTables {
 public:
  std::shared_ptr<const Table> find(const PublicKey& pk) {
    std::shared_lock lk(mu_);
    for (const auto& [key, table] : entries_)
      if (key == pk) return table;
    return nullptr;
  }
  void insert(const PublicKey& pk, std::shared_ptr<const Table> table) {
    std::unique_lock lk(mu_);
    for (const auto& e : entries_)
      if (e.first == pk) return;
    if (entries_.size() < kKeys) {
      entries_.emplace_back(pk, std::move(table));
    } else {
      entries_[next_] = {pk, std::move(table)};
      next_ = (next_ + 1) % kKeys;
    }
  }

 private:
  static constexpr size_t kKeys = 32;
  std::shared_mutex mu_;
  std::vector<std::pair<PublicKey, std::shared_ptr<const Table>>> entries_;
  size_t next_ = 0;
};

// Never destroyed, nor are the gossip tables below: signature checks run on threads that
// may still run while the process exits (a detached sync worker, the gossip check pool).
KeyTables& key_tables() {
  static KeyTables& t = *new KeyTables;
  return t;
}

// -A's table built afresh, or none for a key the tables do not serve (it does not decode,
// or it is a key on which libsodium's strict rules could differ from the plain equation).
std::shared_ptr<const Table> build_negated_key_table(const PublicKey& pk) {
  if (detail::strict_only_encoding(pk.data())) return nullptr;
  Ext a;
  if (!decode(pk.data(), a)) return nullptr;
  a.X = fe_neg(a.X);
  a.T = fe_neg(a.T);
  return build_table(a);
}

std::shared_ptr<const Table> negated_key_table(const PublicKey& pk) {
  if (auto t = key_tables().find(pk)) return t;
  std::shared_ptr<const Table> t = build_negated_key_table(pk);
  if (t) key_tables().insert(pk, t);
  return t;
}

// Gossip authors are not chosen by us: a flood of fresh keys must never cost more than
// the generic check, and must not evict the tables of the pinned producers. So the
// strict path has its own cache, and a key earns a table only on a second sighting among
// the last 256 keys seen without one, with at most one table built per 10 ms in the
// process (a build costs a few verifications).
class GossipAdmission {
 public:
  bool admit(const PublicKey& pk) {
    uint64_t tag;
    std::memcpy(&tag, pk.data(), sizeof tag);
    std::lock_guard lk(mu_);
    bool seen = false;
    for (size_t i = 0; i < count_ && !seen; ++i) seen = tags_[i] == tag && recent_[i] == pk;
    if (!seen) {
      tags_[next_] = tag;
      recent_[next_] = pk;
      next_ = (next_ + 1) % kRecent;
      count_ = std::min(count_ + 1, kRecent);
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (built_once_ && now - last_build_ < std::chrono::milliseconds(10)) return false;
    built_once_ = true;
    last_build_ = now;
    return true;
  }

 private:
  static constexpr size_t kRecent = 256;
  std::mutex mu_;
  std::array<uint64_t, kRecent> tags_{};  // the keys' first bytes: a cheap first test
  std::array<PublicKey, kRecent> recent_{};
  size_t next_ = 0, count_ = 0;
  bool built_once_ = false;
  std::chrono::steady_clock::time_point last_build_{};
};

KeyTables& gossip_tables() {
  static KeyTables& t = *new KeyTables;
  return t;
}

GossipAdmission& gossip_admission() {
  static GossipAdmission a;
  return a;
}

std::atomic<uint64_t>& gossip_builds() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The plain equation [S]B - [h]A == R over the tables; A and R already known to be free
// of strict-only encodings.
bool table_equation(const Table& neg_a, const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig);

}  // namespace

namespace detail {

std::optional<bool> table_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) {
  // R's checks come first: a small-order or non-canonical R is left to the generic path.
  if (strict_only_refusal_possible(pk, sig)) return std::nullopt;
  const auto neg_a = negated_key_table(pk);
  if (!neg_a) return std::nullopt;
  return table_equation(*neg_a, pk, message, sig);
}

uint64_t gossip_tables_built() { return gossip_builds().load(); }
bool gossip_table_cached(const PublicKey& pk) { return gossip_tables().find(pk) != nullptr; }

}  // namespace detail

namespace {

bool table_equation(const Table& neg_a, const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) {
  if (!s_is_canonical(sig.data() + 32)) return false;
  uint8_t h[32];
  detail::challenge(sig, pk, message, h);
  int8_t es[64], eh[64];
  recode(sig.data() + 32, es);
  recode(h, eh);
  const Table& b = base_table();
  Ext acc = identity();
  for (int i = 0; i < 64; ++i) {
    acc = add_digit(acc, b.row[i], es[i]);
    acc = add_digit(acc, neg_a.row[i], eh[i]);
  }
  uint8_t r[32];
  encode(r, acc);
  return std::memcmp(r, sig.data(), 32) == 0;
}

}  // namespace

bool verify_plain_repeated_key(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) {
  // A refusal is settled by verify_plain, so refusals cost the generic check too (they
  // are rare) and the verdict is verify_plain's for every input.
  if (detail::table_verify(pk, message, sig).value_or(false)) return true;
  return verify_plain(pk, message, sig);
}

bool verify_strict_repeated_key(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) {
  // Without strict-only encodings of A and R the plain equation and libsodium's strict
  // check agree, so an accepting table settles it; anything else is libsodium's.
  if (!detail::strict_only_refusal_possible(pk, sig)) {
    auto t = gossip_tables().find(pk);
    if (!t && gossip_admission().admit(pk)) {
      t = build_negated_key_table(pk);
      if (t) {
        gossip_tables().insert(pk, t);
        gossip_builds().fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (t && table_equation(*t, pk, message, sig)) return true;
  }
  return verify_strict(pk, message, sig);
}

}  // namespace vesk_sqisign::ed25519
