/*
 * Exercises hybrid signing, in which one message gets a leg per scheme and every leg signs a
 * common binding hash over the version, all public keys and the message. Most tests sign with a
 * shared key set, alter the bundle or the required scheme list, and check the verdict, the reason
 * text and the failed legs. The rest pin the binding's exact preimage, the parser's error texts
 * and the round trip through the wire form. SQIsign, Ed25519 and Dilithium5 have keys here, but
 * signing with Dilithium5 is expected to be refused.
 */
#include "vesk_sqisign/hybrid.hpp"

#include <gtest/gtest.h>

#include "vesk_blake3/blake3.hpp"

#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using namespace vesk_sqisign;
using namespace vesk_sqisign::hybrid;
using vesk_core::Bytes;

HybridKeys make_keys() {
  HybridKeys keys;
  SqiKeyPair sqi = keygen_from_seed(Seed{7});
  keys[SchemeId::SQIsign] = {std::move(sqi.secret_key), sqi.public_key};
  ed25519::Seed seed{};
  seed[0] = 9;
  auto ed = ed25519::keypair_from_seed(seed);
  keys[SchemeId::Ed25519] = {SecretBytes(seed), Bytes(ed.public_key.begin(), ed.public_key.end())};
  // Filler bytes, not a real key pair. The entry has to exist so that the refusal expected in
  // SignErrors cannot be the missing-key error.
  keys[SchemeId::Dilithium5] = {SecretBytes(size_t(4)), Bytes(2592, 1)};
  return keys;
}

// Built on first use and then shared, so key generation runs once; the static also keeps the
// addresses taken with &keys() valid.
const HybridKeys& keys() {
  static const HybridKeys k = make_keys();
  return k;
}

const Bytes kMsg = vesk_core::to_bytes("block signing bytes");
// SQIsign is listed first, and the byte range skipped in the first test relies on its leg coming
// first on the wire.
constexpr SchemeId kBoth[] = {SchemeId::SQIsign, SchemeId::Ed25519};
constexpr SchemeId kEd[] = {SchemeId::Ed25519};

TEST(Hybrid, SqiPlusEd25519BundleIs529BytesAndAnyChangedByteFails) {
  auto bundle = hybrid_sign(kMsg, keys(), kBoth);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  Bytes wire = serialize_hybrid(*bundle);
  // Each leg is a scheme byte, a 2-byte length, the signature, a 2-byte length and the key:
  // 1+2+292+2+129 = 426 for SQIsign and 1+2+64+2+32 = 101 for Ed25519. With the version and count
  // bytes that makes 529.
  ASSERT_EQ(wire.size(), SQI_ED25519_BUNDLE_BYTES);
  auto ok = hybrid_verify(kMsg, deserialize_hybrid(wire).value(), kBoth);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.passed, (std::vector<SchemeId>{SchemeId::SQIsign, SchemeId::Ed25519}));
  EXPECT_TRUE(ok.failed.empty());
  EXPECT_TRUE(ok.reason.empty());
  EXPECT_TRUE(ok.legs[0].verified && ok.legs[1].verified);
  // The SQIsign leg's matrix entries (signature bytes 130..257, after the bundle's 2-byte
  // head and the leg's scheme and length) are left out: their top bits are malleable
  // (the isogeny core's tests hold the rule).
  constexpr size_t kMatrixFrom = 2 + 3 + 130, kMatrixTo = 2 + 3 + 258;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (i >= kMatrixFrom && i < kMatrixTo) continue;
    Bytes bad = wire;
    // Flips the lowest bit. The count byte goes from 2 to 3 and asks for a leg past the end, and
    // the SQIsign id goes from 1 to 0, so both stop at the parser; a changed signature byte parses
    // and has to fail verification.
    bad[i] ^= 0x01;
    auto parsed = deserialize_hybrid(bad);
    if (!parsed.ok()) continue;  // a length or scheme byte that no longer parses
    ASSERT_FALSE(hybrid_verify(kMsg, *parsed, kBoth).ok) << "byte " << i;
  }
  EXPECT_FALSE(hybrid_verify(vesk_core::to_bytes("other"), *bundle, kBoth).ok);
}

TEST(Hybrid, RequiredSetRulesAndRefusals) {
  HybridSignature ed_only = hybrid_sign(kMsg, keys(), kEd).value();
  HybridSignature two_ed = ed_only;
  two_ed.legs.push_back(ed_only.legs[0]);
  HybridSignature with_dilithium = ed_only;
  with_dilithium.legs.push_back({SchemeId::Dilithium5, Bytes(4595, 0), Bytes(2592, 1), false});

  struct Case {
    const char* name;
    const HybridSignature* bundle;
    std::vector<SchemeId> required;
    bool ok;
    // Set only when the scheme-set rules refuse the bundle; a leg that fails its own check leaves
    // it empty.
    std::string reason;
    std::vector<SchemeId> failed;
  };
  // The rows also fix the order of the checks: two_ed breaks the duplicate rule in both of its
  // rows, yet an empty required list is reported first.
  const Case cases[] = {
      {"ed25519 alone", &ed_only, {SchemeId::Ed25519}, true, "", {}},
      {"repeats dropped", &ed_only, {SchemeId::Ed25519, SchemeId::Ed25519}, true, "", {}},
      {"wrong set", &ed_only, {SchemeId::SQIsign}, false,
       "hybrid_verify: present set [Ed25519] != required [SQIsign]", {SchemeId::Ed25519}},
      {"duplicate legs", &two_ed, {SchemeId::Ed25519}, false, "hybrid_verify: duplicate scheme leg in bundle",
       {SchemeId::Ed25519, SchemeId::Ed25519}},
      {"empty required wins", &two_ed, {}, false, "hybrid_verify: required scheme-set is empty",
       {SchemeId::Ed25519, SchemeId::Ed25519}},
      // (the Ed25519 leg fails too: it was signed over a binding without the Dilithium5 key)
      {"dilithium never verifies", &with_dilithium, {SchemeId::Ed25519, SchemeId::Dilithium5}, false, "",
       {SchemeId::Ed25519, SchemeId::Dilithium5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridResult r = hybrid_verify(kMsg, *c.bundle, c.required);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.failed, c.failed);
    // Every leg is reported back, even when the set rules refuse the bundle or a scheme appears
    // twice.
    EXPECT_EQ(r.legs.size(), c.bundle->legs.size());
  }
  // The present set is shown sorted by id.
  HybridSignature both = hybrid_sign(kMsg, keys(), std::vector{SchemeId::Ed25519, SchemeId::SQIsign}).value();
  EXPECT_EQ(hybrid_verify(kMsg, both, kEd).reason, "hybrid_verify: present set [SQIsign, Ed25519] != required [Ed25519]");
  EXPECT_TRUE(hybrid_verify(kMsg, both, kBoth).ok);  // leg order does not change the binding
}

TEST(Hybrid, VersionIsBoundIntoEveryLeg) {
  HybridSignature bundle = hybrid_sign(kMsg, keys(), kBoth).value();
  bundle.version = 2;
  HybridResult r = hybrid_verify(kMsg, bundle, kBoth);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.passed.empty());
  EXPECT_EQ(r.failed.size(), 2u);
  // The scheme set still matches, so the refusal comes from the signatures alone: version 2
  // changes the binding that both legs signed.
  EXPECT_TRUE(r.reason.empty());
}

TEST(Hybrid, Ed25519LegIsCheckedStrictly) {
  // Under the identity key, (R, S) = (B, 1) satisfies the plain equation for every
  // message; the strict leg check refuses the small-order key.
  ed25519::PublicKey identity{};
  // Little-endian y = 1 with a clear sign bit encodes the neutral point.
  identity[0] = 1;
  ed25519::Signature sig{};
  // 0x58 followed by 31 bytes of 0x66 is the standard base point B as R; byte 32 starts the
  // little-endian S, here 1. The equation S*B = R + k*A becomes B = B + k*0, whatever the hash k
  // is.
  sig[0] = 0x58;
  for (int i = 1; i < 32; ++i) sig[size_t(i)] = 0x66;
  sig[32] = 1;
  HybridSignature bundle;
  bundle.legs.push_back({SchemeId::Ed25519, Bytes(sig.begin(), sig.end()), Bytes(identity.begin(), identity.end()), false});
  std::vector<KeyEntry> entries = {{SchemeId::Ed25519, bundle.legs[0].public_key}};
  // Shows that the forged values do satisfy the plain equation, so the refusal below comes from
  // the strict check and not from a mistyped constant.
  ASSERT_TRUE(ed25519::verify_plain(identity, build_binding(1, entries, kMsg), sig));
  EXPECT_FALSE(hybrid_verify(kMsg, bundle, kEd).ok);
  // Wrong lengths fail the leg without error.
  HybridSignature short_sig = hybrid_sign(kMsg, keys(), kEd).value();
  short_sig.legs[0].signature.pop_back();
  EXPECT_FALSE(hybrid_verify(kMsg, short_sig, kEd).ok);
}

TEST(Hybrid, SignErrors) {
  HybridKeys only_ed;
  only_ed[SchemeId::Ed25519] = {SecretBytes(size_t(31)), Bytes(32, 0)};
  struct Case {
    const HybridKeys* keys;
    std::vector<SchemeId> schemes;
    std::string text;
  };
  // In the third row Ed25519 could be signed, but one refused scheme fails the whole call and no
  // partial bundle is returned.
  const Case cases[] = {
      {&keys(), {}, "hybrid_sign: at least one scheme required"},
      {&only_ed, {SchemeId::SQIsign}, "hybrid_sign: no key for SQIsign"},
      {&keys(), {SchemeId::Ed25519, SchemeId::Dilithium5}, "Dilithium5 signing: lattice leg integration pending"},
      {&only_ed, {SchemeId::Ed25519}, "ed25519: sk must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    auto r = hybrid_sign(kMsg, *c.keys, c.schemes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // A repeated scheme gives repeated legs, which verification refuses.
  auto twice = hybrid_sign(kMsg, keys(), std::vector{SchemeId::Ed25519, SchemeId::Ed25519}).value();
  // Signing keeps repeats, whereas verification drops them from the required list, as the "repeats
  // dropped" row above shows.
  EXPECT_EQ(twice.legs.size(), 2u);
  EXPECT_EQ(hybrid_verify(kMsg, twice, kEd).reason, "hybrid_verify: duplicate scheme leg in bundle");
}

TEST(Hybrid, BindingSortsStablyAndCoversEverything) {
  Bytes k1 = {1, 2}, k2 = {3}, k3 = {4, 5, 6};
  std::vector<KeyEntry> a = {{SchemeId::Ed25519, k1}, {SchemeId::SQIsign, k2}};
  std::vector<KeyEntry> b = {{SchemeId::SQIsign, k2}, {SchemeId::Ed25519, k1}};
  EXPECT_EQ(build_binding(1, a, kMsg), build_binding(1, b, kMsg));
  std::vector<KeyEntry> c = {{SchemeId::Ed25519, k1}, {SchemeId::Ed25519, k3}};
  std::vector<KeyEntry> d = {{SchemeId::Ed25519, k3}, {SchemeId::Ed25519, k1}};
  EXPECT_NE(build_binding(1, c, kMsg), build_binding(1, d, kMsg));  // same id keeps its order
  EXPECT_NE(build_binding(1, a, kMsg), build_binding(2, a, kMsg));
  EXPECT_NE(build_binding(1, a, kMsg), build_binding(1, a, vesk_core::to_bytes("x")));
  // The exact preimage layout.
  vesk_blake3::Hasher h;
  Bytes pre = vesk_core::to_bytes("vesk-ormek/hybrid-provenance/v1");
  // Version 1, two entries, then id 1 with length 1 and key 3, id 3 with length 2 and key 1 2,
  // then the message length 1 in four bytes and the message. Lengths are little-endian. Entry list
  // a names Ed25519 first, so this order also shows the sort by id.
  Bytes rest = {1, 2, 1, 1, 0, 3, 3, 2, 0, 1, 2, 1, 0, 0, 0, 'z'};
  vesk_core::append(pre, rest);
  EXPECT_EQ(build_binding(1, a, vesk_core::to_bytes("z")), vesk_blake3::hash(pre));
}

TEST(Hybrid, WireFormParsing) {
  struct Case {
    Bytes bytes;
    std::string error;  // empty: parses
    size_t legs;
  };
  // The "truncated signature" row holds both signature bytes (9, 9) but only one of the two
  // key-length bytes after them, so that shortfall is reported as a signature error. The parser
  // does not compare lengths with the scheme: a 1-byte Ed25519 signature parses and is left for
  // verification to refuse.
  const Case cases[] = {
      {{1, 0}, "", 0},
      {{1}, "hybrid sig too short", 0},
      {{1, 1, 3, 0}, "truncated hybrid sig (header)", 0},
      {{1, 1, 4, 0, 0, 0, 0}, "unknown scheme id: 4", 0},
      {{1, 1, 0, 0, 0, 0, 0}, "unknown scheme id: 0", 0},
      {{1, 1, 3, 2, 0, 9, 9, 0}, "truncated signature", 0},
      {{1, 1, 3, 1, 0, 9, 2, 0, 7}, "truncated public key", 0},
      {{1, 1, 3, 1, 0, 9, 1, 0, 7}, "", 1},
      {{1, 1, 3, 1, 0, 9, 1, 0, 7, 0xff, 0xff}, "", 1},  // trailing bytes ignored
  };
  for (const auto& c : cases) {
    auto r = deserialize_hybrid(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->legs.size(), c.legs);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  HybridSignature bundle = hybrid_sign(kMsg, keys(), kBoth).value();
  HybridResult checked = hybrid_verify(kMsg, bundle, kBoth);
  // These legs come back from verification with verified set to true. The wire form does not carry
  // the flag, so a parsed bundle cannot arrive already marked as verified.
  HybridSignature with_flags{bundle.version, checked.legs};
  HybridSignature back = deserialize_hybrid(serialize_hybrid(with_flags)).value();
  EXPECT_EQ(back, bundle);  // same version, schemes, signatures and keys; verified false
}

}  // namespace

namespace {

// Arbitrary bytes parse or fail with one of the texts, never crash; what parses
// serialises back to a prefix of the input (trailing bytes are ignored).
TEST(Hybrid, ArbitraryWireBytes) {
  // A fixed seed makes a failing input repeatable. It must not be zero, because the xorshift steps
  // below would then return zero forever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 4000; ++i) {
    vesk_core::Bytes b(next() % 40);
    // About one byte in five is drawn from 0 to 3, so valid scheme ids and short lengths turn up
    // often enough for some inputs to parse.
    for (auto& x : b) x = uint8_t(next() % 5 == 0 ? next() % 4 : next());
    // Keeps the leg count between 0 and 3. A leg takes at least 5 bytes, so at most 39 bytes hold
    // no more than 7 legs, and an unreduced count would nearly always end in a truncation error.
    if (b.size() > 1) b[1] = uint8_t(b[1] % 4);
    auto r = vesk_sqisign::hybrid::deserialize_hybrid(b);
    if (r.ok()) {
      vesk_core::Bytes again = vesk_sqisign::hybrid::serialize_hybrid(*r);
      // Has to come before the comparison, which reads again.size() bytes from b.
      ASSERT_LE(again.size(), b.size());
      ASSERT_TRUE(std::equal(again.begin(), again.end(), b.begin()));
    }
  }
}

}  // namespace
