// Signature bytes that must be unique (a block's id covers its producer signature): the
// malleable forms of real signatures (published known answers, the signer's own, a
// hybrid bundle) all verify under the published verdict, and the canonical checks refuse
// every one of them but the canonical form, which the signer emits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "../../vesk-isogeny/tests/kat.hpp"
#include "vesk_isogeny/verify.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/hybrid.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using vesk_core::Bytes;
namespace hy = vesk_sqisign::hybrid;

const std::vector<vesk_isogeny::testing::KatEntry>& kat() {
  static const auto e =
      vesk_isogeny::testing::load_kat(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  return e;
}

template <class F>
void parallel_for(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t w = 0; w < std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency())); ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

bool verifies(const Bytes& msg, const Bytes& sig, const Bytes& pk) {
  auto r = vesk_sqisign::verify(msg, sig, pk);
  return r.ok() && *r;
}

Bytes canonical_bytes(const Bytes& sig) {
  auto c = vesk_isogeny::canonical_form(*vesk_isogeny::decode_signature(sig));
  Bytes out = sig;
  for (int m = 0; m < 4; ++m)
    for (int b = 0; b < 32; ++b) out[130 + 32 * m + b] = uint8_t(c->mat[m / 2][m % 2][b / 8] >> (8 * (b % 8)));
  out[290] = c->hint_aux;
  return out;
}

// Matrix entries as 256-bit integers: a00, a01, a10, a11 at bytes 130, 162, 194, 226.
using U256 = std::array<uint64_t, 4>;
U256 entry(const Bytes& s, int m) {
  U256 u{};
  for (int b = 0; b < 32; ++b) u[b / 8] |= uint64_t(s[130 + 32 * m + b]) << (8 * (b % 8));
  return u;
}
void set_entry(Bytes& s, int m, U256 u) {
  const int f = 255 - s[128];
  for (int bit = f; bit < 256; ++bit) u[bit / 64] &= ~(1ull << (bit % 64));
  for (int b = 0; b < 32; ++b) s[130 + 32 * m + b] = uint8_t(u[b / 8] >> (8 * (b % 8)));
}
U256 add(const U256& a, const U256& b) {
  U256 r;
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += (unsigned __int128)a[i] + b[i];
    r[i] = uint64_t(c);
    c >>= 64;
  }
  return r;
}
U256 shl(const U256& a, int k) {
  U256 r{};
  for (int bit = 0; bit + k < 256; ++bit)
    if (a[bit / 64] >> (bit % 64) & 1) r[(bit + k) / 64] |= 1ull << ((bit + k) % 64);
  return r;
}
// Column dst += 2^t column src (columns R = (a00, a10), S = (a01, a11)).
void column_op(Bytes& s, int dst, int src, int t) {
  const Bytes base = s;
  for (int row = 0; row < 2; ++row)
    set_entry(s, 2 * row + dst, add(entry(base, 2 * row + dst), shl(entry(base, 2 * row + src), t)));
}
void negate(Bytes& s) {
  for (int m = 0; m < 4; ++m) {
    U256 u = entry(s, m);
    for (auto& w : u) w = ~w;
    set_entry(s, m, add(u, U256{1, 0, 0, 0}));
  }
}
void flip_top(Bytes& s, int m) {
  const int bit = 254 - s[128];
  s[130 + 32 * m + bit / 8] ^= uint8_t(1u << (bit % 8));
}

// The malleable forms every valid signature has (f = 255 - backtracking, r the
// two-isogeny length); the sweep (malleability_sweep_test.cpp) found them.
struct Variant {
  const char* name;
  void (*apply)(Bytes&);
};
int f_of(const Bytes& s) { return 255 - s[128]; }
int r_of(const Bytes& s) { return s[129]; }
const Variant kVariants[] = {
    {"M -> -M", [](Bytes& s) { negate(s); }},
    {"a00 bit f-1", [](Bytes& s) { flip_top(s, 0); }},
    {"a01 bit f-1", [](Bytes& s) { flip_top(s, 1); }},
    {"a10 bit f-1", [](Bytes& s) { flip_top(s, 2); }},
    {"a11 bit f-1", [](Bytes& s) { flip_top(s, 3); }},
    {"-M, a00 bit f-1", [](Bytes& s) { negate(s), flip_top(s, 0); }},
    {"R += 2^(f-r-2) R", [](Bytes& s) { column_op(s, 0, 0, f_of(s) - r_of(s) - 2); }},
    {"R += 2^(f-r-1) S", [](Bytes& s) { column_op(s, 0, 1, f_of(s) - r_of(s) - 1); }},
    {"S += 2^(f-r-1) R", [](Bytes& s) { column_op(s, 1, 0, f_of(s) - r_of(s) - 1); }},
    {"S += 2^(f-r-1) S", [](Bytes& s) { column_op(s, 1, 1, f_of(s) - r_of(s) - 1); }},
};

struct RealSignature {
  std::string label;
  Bytes msg, sig, pk;
};

// Published known answers of every two-isogeny length and backtracking seen, as their
// canonical forms (what the signer would have emitted), and one of the signer's own.
const std::vector<RealSignature>& real_signatures() {
  static const std::vector<RealSignature> all = [] {
    std::vector<RealSignature> out;
    for (size_t i : {0u, 2u, 4u, 9u, 18u})
      out.push_back({"known answer " + std::to_string(i) + " (canonical form)", kat()[i].msg,
                     canonical_bytes(kat()[i].sig), kat()[i].pk});
    vesk_sqisign::Seed seed{};
    seed[0] = 7;
    auto kp = vesk_sqisign::keygen_from_seed(seed);
    const Bytes msg{'b', 'l', 'o', 'c', 'k'};
    auto sig = vesk_sqisign::sign(msg, kp.secret_key.span(), kp.public_key);
    if (sig.ok()) out.push_back({"signer", msg, *sig, kp.public_key});
    return out;
  }();
  return all;
}

TEST(CanonicalSignature, PublishedKnownAnswersVerifyAndTheirCanonicalFormsToo) {
  ASSERT_EQ(kat().size(), 50u);
  std::vector<int> got(kat().size());
  parallel_for(kat().size(), [&](size_t i) {
    const auto& e = kat()[i];
    const Bytes canon = canonical_bytes(e.sig);
    got[i] = int(verifies(e.msg, e.sig, e.pk)) | int(verifies(e.msg, canon, e.pk)) << 1 |
             int(vesk_sqisign::is_canonical_signature(canon)) << 2;
  });
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 7) << "entry " << kat()[i].count;
}

TEST(CanonicalSignature, TheSignerEmitsTheCanonicalForm) {
  ASSERT_EQ(real_signatures().size(), 6u) << "the signer failed";
  const auto& s = real_signatures().back();
  EXPECT_TRUE(vesk_sqisign::is_canonical_signature(s.sig));
  EXPECT_EQ(canonical_bytes(s.sig), s.sig);
}

// The table: every malleable form of every real signature verifies under the published
// verdict (so it is a second encoding) and is refused as not canonical.
TEST(CanonicalSignature, EveryMalleableFormOfARealSignatureIsRefused) {
  const auto& sigs = real_signatures();
  constexpr size_t kRows = sizeof kVariants / sizeof kVariants[0];
  const size_t jobs = sigs.size() * kRows;
  struct Got {
    bool differs, verifies, canonical;
  };
  std::vector<Got> got(jobs);
  parallel_for(jobs, [&](size_t j) {
    const auto& s = sigs[j / kRows];
    Bytes v = s.sig;
    kVariants[j % kRows].apply(v);
    got[j] = {v != s.sig, verifies(s.msg, v, s.pk), vesk_sqisign::is_canonical_signature(v)};
  });
  for (size_t j = 0; j < jobs; ++j) {
    const std::string where = sigs[j / kRows].label + ", " + kVariants[j % kRows].name;
    EXPECT_TRUE(got[j].differs) << where;
    EXPECT_TRUE(got[j].verifies) << where << ": not malleable here";
    EXPECT_FALSE(got[j].canonical) << where;
  }
  for (const auto& s : sigs) EXPECT_TRUE(vesk_sqisign::is_canonical_signature(s.sig)) << s.label;
}

// A hybrid bundle (a block's producer signature): its malleable forms, the SQIsign leg's
// and the bundle's own (legs swapped, bytes appended), are refused by hybrid_verify or
// check_canonical, and the Ed25519 leg has none (strict verification).
TEST(CanonicalSignature, HybridBundleHasOneEncoding) {
  vesk_sqisign::Seed seed{};
  seed[0] = 9;
  auto sqi = vesk_sqisign::keygen_from_seed(seed);
  vesk_sqisign::ed25519::Seed ed_seed{};
  ed_seed[0] = 5;
  auto ed = vesk_sqisign::ed25519::keypair_from_seed(ed_seed);
  hy::HybridKeys keys;
  keys[hy::SchemeId::SQIsign] = hy::KeyMaterial{std::move(sqi.secret_key), sqi.public_key};
  keys[hy::SchemeId::Ed25519] =
      hy::KeyMaterial{vesk_sqisign::SecretBytes(ed.seed), Bytes(ed.public_key.begin(), ed.public_key.end())};
  constexpr hy::SchemeId kOrder[] = {hy::SchemeId::SQIsign, hy::SchemeId::Ed25519};
  const Bytes msg{'h', 'e', 'a', 'd', 'e', 'r'};
  auto bundle = hy::hybrid_sign(msg, keys, kOrder);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  const Bytes wire = hy::serialize_hybrid(*bundle);
  ASSERT_EQ(wire.size(), 529u);
  EXPECT_TRUE(hy::check_canonical(wire, kOrder).ok());
  EXPECT_TRUE(hy::hybrid_verify(msg, *bundle, kOrder).ok);

  auto sqi_leg = [](hy::HybridSignature& b) -> Bytes& { return b.legs[0].signature; };
  for (const auto& v : kVariants) {
    hy::HybridSignature b = *bundle;
    const Bytes binding_pk = b.legs[0].public_key;
    v.apply(sqi_leg(b));
    const std::array<std::pair<hy::SchemeId, vesk_core::ByteSpan>, 2> entries{
        std::pair{hy::SchemeId::SQIsign, vesk_core::ByteSpan(binding_pk)},
        std::pair{hy::SchemeId::Ed25519, vesk_core::ByteSpan(b.legs[1].public_key)}};
    const auto binding = hy::build_binding(1, entries, msg);
    EXPECT_TRUE(verifies(Bytes(binding.begin(), binding.end()), sqi_leg(b), binding_pk)) << v.name;
    EXPECT_FALSE(hy::hybrid_verify(msg, b, kOrder).ok) << v.name;
    auto c = hy::check_canonical(hy::serialize_hybrid(b), kOrder);
    ASSERT_FALSE(c.ok()) << v.name;
    EXPECT_EQ(c.error(), "hybrid signature not canonical: SQIsign leg not in canonical form");
  }

  // Legs swapped: the binding sorts by scheme, so both legs still verify.
  hy::HybridSignature swapped = *bundle;
  std::swap(swapped.legs[0], swapped.legs[1]);
  EXPECT_TRUE(hy::hybrid_verify(msg, swapped, kOrder).ok);
  const Bytes swapped_wire = hy::serialize_hybrid(swapped);
  EXPECT_EQ(swapped_wire.size(), wire.size());
  EXPECT_EQ(hy::check_canonical(swapped_wire, kOrder).error(),
            "hybrid signature not canonical: legs are not [SQIsign, Ed25519] in this order");
  // A byte after the last leg (deserialize_hybrid ignores it).
  Bytes longer = wire;
  longer.push_back(0);
  EXPECT_EQ(hy::check_canonical(longer, kOrder).error(), "hybrid signature not canonical: bytes after the last leg");
  // Another version byte, one leg, a malformed bundle.
  Bytes v2 = wire;
  v2[0] = 2;
  EXPECT_EQ(hy::check_canonical(v2, kOrder).error(), "hybrid signature not canonical: version is not 1");
  EXPECT_FALSE(hy::check_canonical(Bytes{1, 0}, kOrder).ok());
  EXPECT_EQ(hy::check_canonical(Bytes{1}, kOrder).error(), "hybrid signature not canonical: hybrid sig too short");
  // Ed25519: S + L (the group order) is the scalar's other encoding; strict refuses it.
  hy::HybridSignature s_plus_l = *bundle;
  Bytes& es = s_plus_l.legs[1].signature;
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = es[32 + i] + kL[i] + carry;
    es[32 + i] = uint8_t(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(hy::hybrid_verify(msg, s_plus_l, kOrder).ok);
}

}  // namespace
