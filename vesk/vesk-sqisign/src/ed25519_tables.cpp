// Plain Ed25519 verification with fixed-base tables: [S]B - [h]A as a sum of 64 + 64
// precomputed points (signed radix-16 digits, one table row per digit position), no
// doublings. B's table is built once per process; A's once per key and kept in a small
// process-wide cache, so the keys that sign most (pinned block producers) verify at about
// 0.4 of libsodium's double-scalar check. Variable time: every input is public.
#include <sodium.h>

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
#include "fe25519.hpp"
#include "sodium_init.hpp"

namespace vesk_sqisign::ed25519 {
namespace {

using namespace vesk_sqisign::detail::fe25519;

// d = -121665 / 121666 mod p, little-endian.
constexpr uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                            0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                            0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
// The base point's encoding: y = 4/5, x even.
constexpr uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                               0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                               0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

Fe fe_neg(const Fe& a) { return fe_sub(fe_const(0), a); }

// Uncarried sum and difference for the additions' inner steps: with carried inputs
// (limbs below 2^51 + 2^13) every limb stays below 2^54, the bound fe_mul accepts, and
// each result goes straight into a product.
Fe fe_add_lazy(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}
// a + 4p - b; `b` carried, `a` below 2^53.
Fe fe_sub_lazy(const Fe& a, const Fe& b) {
  static constexpr u64 FOUR_P[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                    0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + FOUR_P[i] - b.v[i];
  return r;
}

// z^(p - 2) = (z^(2^252 - 3))^8 * z^3.
Fe fe_invert(const Fe& z) { return fe_mul(fe_sq_n(fe_pow22523(z), 3), fe_mul(fe_sq(z), z)); }

bool fe_is_odd(const Fe& f) {
  uint8_t b[32];
  fe_to_bytes(b, f);
  return (b[0] & 1) != 0;
}

struct Constants {
  Fe d, d2, sqrtm1;
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.d = fe_from_bytes(kD);
    k.d2 = fe_add(k.d, k.d);
    // sqrt(-1) = 2^((p - 1) / 4) = (2^(2^252 - 3))^2 * 2.
    const Fe two = fe_const(2);
    k.sqrtm1 = fe_mul(fe_sq(fe_pow22523(two)), two);
    if (!fe_is_zero(fe_add(fe_sq(k.sqrtm1), fe_const(1)))) std::abort();  // arithmetic is broken
    return k;
  }();
  return c;
}

// Extended coordinates: x = X/Z, y = Y/Z, T = XY/Z.
struct Ext {
  Fe X, Y, Z, T;
};
// An affine point as (y + x, y - x, 2dxy): the operand of the mixed addition.
struct Niels {
  Fe yp, ym, t2d;
};
// An extended point as (Y + X, Y - X, Z, 2dT): the operand of the full addition.
struct Cached {
  Fe yp, ym, Z, t2d;
};

Ext identity() { return Ext{fe_const(0), fe_const(1), fe_const(1), fe_const(0)}; }

// Decodes like the plain verification: y modulo p, the top bit chooses the sign of x.
bool decode(const uint8_t s[32], Ext& out) {
  const Constants& k = constants();
  const Fe one = fe_const(1);
  const Fe y = fe_from_bytes(s);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(k.d, y2), one);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe uv7 = fe_mul(fe_mul(fe_sq(v3), v), u);
  Fe x = fe_mul(fe_mul(fe_pow22523(uv7), v3), u);
  const Fe vxx = fe_mul(fe_sq(x), v);
  if (!fe_is_zero(fe_sub(vxx, u))) {
    if (!fe_is_zero(fe_add(vxx, u))) return false;
    x = fe_mul(x, k.sqrtm1);
  }
  if (fe_is_odd(x) != ((s[31] >> 7) != 0)) x = fe_neg(x);
  out = Ext{x, y, one, fe_mul(x, y)};
  return true;
}

void encode(uint8_t out[32], const Ext& p) {
  const Fe zi = fe_invert(p.Z);
  fe_to_bytes(out, fe_mul(p.Y, zi));
  out[31] ^= uint8_t(fe_is_odd(fe_mul(p.X, zi)) ? 0x80 : 0);
}

// The completed sum (E, F, G, H) back to extended coordinates.
Ext finish(const Fe& E, const Fe& F, const Fe& G, const Fe& H) {
  return Ext{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
}

Ext add(const Ext& p, const Cached& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), q.ym);
  const Fe b = fe_mul(fe_add(p.Y, p.X), q.yp);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe zz = fe_mul(p.Z, q.Z);
  const Fe d = fe_add(zz, zz);
  return finish(fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a));
}

// The verification's inner loop: `p` comes out of products and `q` from a table, both
// carried, so the sums and differences may stay uncarried.
Ext madd(const Ext& p, const Niels& q) {
  const Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), q.ym);
  const Fe b = fe_mul(fe_add_lazy(p.Y, p.X), q.yp);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe d = fe_add_lazy(p.Z, p.Z);
  return finish(fe_sub_lazy(b, a), fe_sub_lazy(d, c), fe_add_lazy(d, c), fe_add_lazy(b, a));
}

// p - q: q negated is (y - x, y + x, -2dxy).
Ext msub(const Ext& p, const Niels& q) {
  const Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), q.yp);
  const Fe b = fe_mul(fe_add_lazy(p.Y, p.X), q.ym);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe d = fe_add_lazy(p.Z, p.Z);
  return finish(fe_sub_lazy(b, a), fe_add_lazy(d, c), fe_sub_lazy(d, c), fe_add_lazy(b, a));
}

Ext dbl(const Ext& p) {
  const Fe xx = fe_sq(p.X);
  const Fe yy = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  const Fe b = fe_add(zz, zz);
  const Fe a = fe_sq(fe_add(p.X, p.Y));
  const Fe sum = fe_add(yy, xx);
  const Fe diff = fe_sub(yy, xx);
  const Fe x3 = fe_sub(a, sum), t3 = fe_sub(b, diff);
  return Ext{fe_mul(x3, t3), fe_mul(sum, diff), fe_mul(diff, t3), fe_mul(x3, sum)};
}

Cached cached(const Ext& p) {
  return Cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, constants().d2)};
}

// Row i holds j * 16^i * P for j = 1..8.
struct Table {
  Niels row[64][8];
};

std::unique_ptr<Table> build_table(const Ext& base) {
  std::vector<Ext> points;
  points.reserve(64 * 8);
  Ext q = base;
  for (int i = 0; i < 64; ++i) {
    const Cached c = cached(q);
    Ext m = q;
    points.push_back(m);
    for (int j = 1; j < 8; ++j) {
      m = add(m, c);
      points.push_back(m);
    }
    for (int k = 0; k < 4; ++k) q = dbl(q);
  }
  // One inversion for all: prefix products, then back.
  std::vector<Fe> prefix(points.size());
  Fe acc = fe_const(1);
  for (size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    acc = fe_mul(acc, points[i].Z);
  }
  Fe inv = fe_invert(acc);
  auto table = std::make_unique<Table>();
  const Fe& d2 = constants().d2;
  for (size_t i = points.size(); i-- > 0;) {
    const Fe zi = fe_mul(inv, prefix[i]);
    inv = fe_mul(inv, points[i].Z);
    const Fe x = fe_mul(points[i].X, zi), y = fe_mul(points[i].Y, zi);
    table->row[i / 8][i % 8] = Niels{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), d2)};
  }
  return table;
}

const Table& base_table() {
  static const std::unique_ptr<Table> t = [] {
    Ext b;
    if (!decode(kBase, b)) std::abort();
    return build_table(b);
  }();
  return *t;
}

// Signed radix-16 digits of a scalar below 2^255: e[i] in [-8, 8), e[63] in [0, 8].
void recode(const uint8_t s[32], int8_t e[64]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = int8_t(s[i] & 15);
    e[2 * i + 1] = int8_t(s[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = int8_t(e[i] + carry);
    carry = int8_t((e[i] + 8) >> 4);
    e[i] = int8_t(e[i] - carry * 16);
  }
  e[63] = int8_t(e[63] + carry);
}

Ext add_digit(const Ext& acc, const Niels (&row)[8], int8_t digit) {
  if (digit > 0) return madd(acc, row[digit - 1]);
  if (digit < 0) return msub(acc, row[-digit - 1]);
  return acc;
}

bool s_is_canonical(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // S == L
}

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

KeyTables& key_tables() {
  static KeyTables t;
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
  static KeyTables t;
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
  vesk_sqisign::detail::ensure_sodium();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, pk.data(), 32);
  if (!message.empty()) crypto_hash_sha512_update(&st, message.data(), message.size());
  uint8_t wide[64], h[32];
  crypto_hash_sha512_final(&st, wide);
  crypto_core_ed25519_scalar_reduce(h, wide);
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
