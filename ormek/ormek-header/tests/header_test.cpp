/*
 * Tests the block header as a whole: its JSON and canonical texts, hash, signing bytes,
 * MessagePack forms, prechecks, error texts and producer signature. sample::header() is compared
 * with stored files, while sample::valid_header() passes precheck and is copied and edited to
 * break one rule at a time. The checks return an optional error, so an empty result means the
 * header passed. One test changes the global activation overrides and has to put them back,
 * because the other tests count on the defaults.
 */
#include <gtest/gtest.h>

#include "ormek_header/header.hpp"
#include "ormek_header/header_codec.hpp"
#include "sample.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

using namespace ormek_header;
using sample::str;

TEST(HeaderText, MatchesIndependentJsonAndId) {
  const auto h = sample::header();
  EXPECT_EQ(str(h.json_text()), sample::read_text("sample_header.json"));
  const std::string canon = sample::read_text("sample_header.canonical.json");
  EXPECT_EQ(str(h.canonical_json()), canon);
  std::string id = sample::read_text("sample_header.id");
  // A 32-byte hash is 64 hex digits; the cut drops anything after them in the file, such as a line
  // break.
  id.resize(64);
  EXPECT_EQ(vesk_core::hex_encode(h.hash()), id);
  // The worked example: the version member, network id and height lead; the text ends
  // with the shielded_pool_root array and the closing brace.
  EXPECT_EQ(canon.rfind("{\"version\":0,\"network_id\":[111,114,109,101,107,45,103,51],\"height\":7,", 0), 0u);
  // An empty merge_parents stays in the canonical text, whereas an absent topology_commitment and
  // empty extensions are left out entirely.
  EXPECT_NE(canon.find("\"merge_parents\":[]"), std::string::npos);
  EXPECT_EQ(canon.find("topology_commitment"), std::string::npos);
  EXPECT_EQ(canon.find("extensions"), std::string::npos);
}

TEST(HeaderText, CanonicalCuts) {
  auto h = sample::header();
  h.shielded_pool_root.reset();
  // topology_commitment is already absent in the sample, so now both optional members are missing
  // and the text must end right after producer_sig.
  const std::string both_absent = str(h.canonical_json());
  EXPECT_EQ(both_absent.substr(both_absent.size() - 6), ",162]}");  // ends with the producer_sig array
  EXPECT_EQ(both_absent.find("shielded_pool_root"), std::string::npos);

  h.topology_commitment = sample::pat<32>(1, 0);
  // A non-empty list must keep extensions in the canonical text.
  h.extensions.push_back({7, {255, 0}});
  const std::string kept = str(h.canonical_json());
  EXPECT_NE(kept.find(",\"topology_commitment\":[0,1,2,"), std::string::npos);
  EXPECT_EQ(kept.find("shielded_pool_root"), std::string::npos);
  // The 52 characters start inside the topology_commitment array, which shows that extensions
  // follows it directly once shielded_pool_root is cut from between them.
  EXPECT_EQ(kept.substr(kept.size() - 52), ",29,30,31],\"extensions\":[{\"kind\":7,\"data\":[255,0]}]}");

  // The function itself, on raw texts.
  auto cut = [](std::string_view s, bool t, bool sp) {
    return str(canonical_json_for_hashing(vesk_core::as_bytes(s), t, sp));
  };
  EXPECT_EQ(cut(R"({"a":1,"topology_commitment":null,"shielded_pool_root":null,"extensions":[]})", true, true), R"({"a":1})");
  EXPECT_EQ(cut(R"({"a":1,"topology_commitment":null,"extensions":[]})", false, true),
            R"({"a":1,"topology_commitment":null})");
  // The function works on the end of the text and does not parse it, so these fragments need not
  // be valid JSON. The empty extensions member is removed and the closing brace put back.
  EXPECT_EQ(cut(R"(,"extensions":[]})", false, false), "}");
  EXPECT_EQ(cut(R"(,"extensions":[])", false, false), R"(,"extensions":[])");  // no closing brace
  EXPECT_EQ(cut(R"(x,"extensions":[]})", false, false), R"(x})");
}

TEST(HeaderText, SigningBytesLeaveOutTheSignature) {
  auto a = sample::header();
  auto b = a;
  // One flipped bit must leave the signing bytes alone but change the hash, so the signature is
  // part of the header's identity without being part of what is signed.
  b.producer_sig.bytes[0] ^= 1;
  EXPECT_EQ(a.signing_bytes(), b.signing_bytes());
  EXPECT_NE(a.hash(), b.hash());
  const std::string s = str(a.signing_bytes());
  EXPECT_NE(s.find("\"producer_sig\":[],\"shielded_pool_root\":["), std::string::npos);
  std::string expect = str(a.canonical_json());
  // 16 is the length of the quoted name, the colon and the opening bracket, so the erase removes
  // just the numbers and leaves an empty array.
  const auto at = expect.find("\"producer_sig\":[") + 16;
  expect.erase(at, expect.find(']', at) - at);
  EXPECT_EQ(s, expect);
}

// Each step reads what the previous one produced, from JSON to the named form to the positional
// form. A value lost anywhere on the way shows up in the comparisons at the end.
TEST(HeaderText, StableAcrossJsonAndBothMessagePackForms) {
  const auto h = sample::header();
  const auto json = h.json_text();
  auto from_json = header_json::read_document(json);
  ASSERT_TRUE(from_json.ok()) << from_json.error().message;
  const auto named = vesk_codec::to_msgpack(*from_json, vesk_codec::Form::Named);
  auto from_named = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(named);
  ASSERT_TRUE(from_named.ok()) << from_named.error().message;
  const auto positional = vesk_codec::to_msgpack(*from_named, vesk_codec::Form::Positional);
  auto from_positional = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(positional);
  ASSERT_TRUE(from_positional.ok()) << from_positional.error().message;
  EXPECT_EQ(*from_positional, h);
  EXPECT_EQ(from_positional->json_text(), json);
  EXPECT_EQ(from_positional->hash(), h.hash());
  EXPECT_EQ(vesk_codec::to_msgpack(*from_positional, vesk_codec::Form::Named), named);

  // Shape of the named form: a map of 24, "version" first, absent values written out.
  auto none = h;
  none.shielded_pool_root.reset();
  const auto nb = vesk_codec::to_msgpack(none, vesk_codec::Form::Named);
  ASSERT_GT(nb.size(), 12u);
  // 0xde opens a MessagePack map with a two-byte big-endian count, here 0x0018 = 24, since the
  // short form ends at 15 entries. 0xa7 is a string of 7 bytes.
  EXPECT_EQ(nb[0], 0xde);
  EXPECT_EQ(nb[1], 0x00);
  EXPECT_EQ(nb[2], 0x18);
  EXPECT_EQ(nb[3], 0xa7);
  EXPECT_EQ(std::string(nb.begin() + 4, nb.begin() + 11), "version");
  // 0xb3, 0xb2 and 0xaa are string headers for 19, 18 and 10 bytes, 0xc0 is nil and 0x90 an empty
  // array. The literal is split before "extensions" because its e would otherwise be read as
  // another hex digit of the escape.
  const std::string tail = "\xb3topology_commitment\xc0\xb2shielded_pool_root\xc0\xaa" "extensions\x90";
  EXPECT_EQ(std::string(nb.end() - std::ptrdiff_t(tail.size()), nb.end()), tail);
  const auto pb = vesk_codec::to_msgpack(none, vesk_codec::Form::Positional);
  // 0xdc is the array counterpart of 0xde; the positional form has no names, so the same three
  // absent or empty values shrink to three bytes.
  EXPECT_EQ(pb[0], 0xdc);
  EXPECT_EQ(std::string(pb.end() - 3, pb.end()), "\xc0\xc0\x90");
}

TEST(HeaderPrecheck, OrderAndTexts) {
  using K = HeaderError::Kind;
  // An empty kind means the header must pass. edit is a plain function pointer, so the lambdas
  // cannot capture anything.
  struct Case {
    const char* name;
    void (*edit)(OrmekBlockHeaderV0&);
    std::optional<K> kind;
    const char* text;
  };
  // Several cases break two rules at once to fix the order of the checks. Extension kind 9 wins
  // over version 3, and the wrong network wins over a 10-byte signature. Shortening the nonce also
  // changes the input it feeds, yet the length is what must be reported.
  const Case cases[] = {
      {"valid", [](OrmekBlockHeaderV0&) {}, std::nullopt, ""},
      {"extension before version",
       [](OrmekBlockHeaderV0& h) { h.extensions.push_back({9, {}}); h.version = 3; }, K::UnknownExtension,
       "unknown header extension kind 9 \u2014 this node is older than the block (upgrade)"},
      {"version", [](OrmekBlockHeaderV0& h) { h.version = 3; }, K::WrongVersion,
       "wrong header version: expected 0, got 3"},
      {"network before sig length",
       [](OrmekBlockHeaderV0& h) { h.network_id = kNetworkR3; h.producer_sig.bytes.resize(10); }, K::WrongNetwork,
       "wrong network id: expected [111, 114, 109, 101, 107, 45, 103, 51], got [111, 114, 109, 101, 107, 45, 114, 51]"},
      {"root missing", [](OrmekBlockHeaderV0& h) { h.height = 123456; h.shielded_pool_root.reset(); },
       K::ShieldedPoolRootMissing, "shielded_pool_root missing at height 123456 (required from 0)"},
      {"empty ed25519 sig", [](OrmekBlockHeaderV0& h) { h.producer_sig.bytes.clear(); }, K::SigLengthMismatch,
       "sig length mismatch under Ed25519Hot: expected 64, got 0"},
      {"dilithium length", [](OrmekBlockHeaderV0& h) { h.sig_scheme = SigScheme::Dilithium5; }, K::SigLengthMismatch,
       "sig length mismatch under Dilithium5: expected 4595, got 64"},
      {"short nonce, vdf not computed",
       [](OrmekBlockHeaderV0& h) { h.nonce_sqisign.bytes.resize(291); }, K::NonceLengthMismatch,
       "nonce_sqisign length wrong: expected 292, got 291"},
      {"vdf input", [](OrmekBlockHeaderV0& h) { h.vdf_input[0] ^= 1; }, K::VdfInputMismatch,
       "vdf_input != blake3(parent_hash || nonce_sqisign)"},
  };
  for (const auto& c : cases) {
    auto h = sample::valid_header();
    c.edit(h);
    // precheck_with, given the VDF input a batch worked out, must answer as precheck.
    const auto computed = vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
    for (const auto& e : {h.precheck(), h.precheck_with(computed)}) {
      if (!c.kind) {
        EXPECT_FALSE(e) << c.name << ": " << e->to_string();
        continue;
      }
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->kind, *c.kind) << c.name;
      EXPECT_EQ(e->to_string(), c.text) << c.name;
    }
  }
}

TEST(HeaderPrecheck, ActivationOverride) {
  auto h = sample::valid_header();
  h.height = 10;
  // Without an override both rules apply from height 0.
  EXPECT_EQ(shielded_pool_root_activation_height(), 0u);
  EXPECT_TRUE(shielded_pool_root_required(0));
  EXPECT_TRUE(v7_pool_active(0));
  // With activation at 50, a header at height 10 that carries the root is too early, and the same
  // header without it passes.
  SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = 50;
  V7_POOL_ACTIVATION_OVERRIDE = 20;
  auto e = h.precheck();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(), "shielded_pool_root present at height 10 before activation 50");
  EXPECT_EQ(e->debug_string(), "ShieldedPoolRootPremature { height: 10, activation: 50 }");
  h.shielded_pool_root.reset();
  EXPECT_FALSE(h.precheck());
  // The activation height itself is included: 49 is still before it, 50 is not.
  EXPECT_FALSE(shielded_pool_root_required(49));
  EXPECT_TRUE(shielded_pool_root_required(50));
  EXPECT_FALSE(v7_pool_active(19));
  EXPECT_TRUE(v7_pool_active(20));
  // The overrides are global, so later tests in the same process would otherwise run with 50 and
  // 20.
  SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = kNoOverride;
  V7_POOL_ACTIVATION_OVERRIDE = kNoOverride;
}

TEST(HeaderError, DebugForms) {
  // The builders take the expected value before the received one, and the height before the
  // activation.
  EXPECT_EQ(HeaderError::wrong_version(0, 3).debug_string(), "WrongVersion { expected: 0, got: 3 }");
  EXPECT_EQ(HeaderError::unknown_extension(7).debug_string(), "UnknownExtension { kind: 7 }");
  EXPECT_EQ(HeaderError::sig_length_mismatch(SigScheme::Ed25519Hot, 64, 0).debug_string(),
            "SigLengthMismatch { scheme: Ed25519Hot, expected: 64, got: 0 }");
  EXPECT_EQ(HeaderError::shielded_pool_root_missing(10, 5).debug_string(),
            "ShieldedPoolRootMissing { height: 10, activation: 5 }");
  EXPECT_EQ(HeaderError::vdf_input_mismatch().debug_string(), "VdfInputMismatch");
  EXPECT_EQ(HeaderError::producer_pubkey_unavailable(SigScheme::SqiSign5).debug_string(),
            "ProducerPubkeyUnavailable { scheme: SqiSign5 }");
  EXPECT_EQ(HeaderError::producer_pubkey_unavailable(SigScheme::HybridSqiEd25519).to_string(),
            "producer pubkey unavailable for HybridSqiEd25519 \u2014 validator registry required");
  EXPECT_EQ(HeaderError::nonce_length_mismatch(292, 291).debug_string(),
            "NonceLengthMismatch { expected: 292, got: 291 }");
  EXPECT_EQ(HeaderError::wrong_network(kNetworkG3, kNetworkR3).debug_string(),
            "WrongNetwork { expected: [111, 114, 109, 101, 107, 45, 103, 51], got: [111, 114, 109, 101, 107, 45, 114, 51] }");
  EXPECT_EQ(HeaderError::producer_sig_invalid().to_string(), "producer signature did not verify");
}

TEST(HeaderSignature, Ed25519HotProducer) {
  namespace ed = vesk_sqisign::ed25519;
  // A fixed seed gives the same key pair on each run.
  const auto kp = ed::keypair_from_seed(sample::pat<32>(3, 9));
  auto h = sample::valid_header();
  // The producer key is part of the signing bytes, so it has to be set before signing. The
  // signature is not, so it can be filled in afterwards.
  h.producer = kp.public_key;
  const auto sig = ed::sign(kp, h.signing_bytes());
  h.producer_sig.bytes.assign(sig.begin(), sig.end());
  EXPECT_FALSE(h.verify_producer_sig());
  EXPECT_FALSE(h.verify_at_height(h.height));
  EXPECT_FALSE(h.verify_producer_sig());  // second call on the cached key

  auto bad = h;
  bad.producer_sig.bytes[5] ^= 0x10;
  // The signature has the right length but one flipped bit, so precheck passes and the failure
  // comes from the verification itself.
  ASSERT_TRUE(bad.verify_at_height(0));
  EXPECT_EQ(bad.verify_at_height(0)->kind, HeaderError::Kind::ProducerSigInvalid);
  auto changed = h;
  changed.timestamp_ms += 1;  // covered by the signature
  EXPECT_TRUE(changed.verify_producer_sig());

  // Not a point on the curve: y = 2 has no matching x.
  auto off_curve = h;
  off_curve.producer = {};
  off_curve.producer[0] = 2;
  // Confirms the premise first, so that the failure below comes from an unusable key and is
  // reported as an invalid signature.
  ASSERT_FALSE(ed::is_valid_point(off_curve.producer));
  ASSERT_TRUE(off_curve.verify_producer_sig());
  EXPECT_EQ(off_curve.verify_producer_sig()->kind, HeaderError::Kind::ProducerSigInvalid);
  EXPECT_FALSE(h.verify_producer_sig());  // the cache still serves the good key
}

TEST(HeaderSignature, OtherSchemesPassOnPrecheckAlone) {
  auto h = sample::valid_header();
  h.sig_scheme = SigScheme::SqiSign5;
  // 292 bytes of filler have the length SqiSign5 requires, which is all that precheck looks at.
  h.producer_sig.bytes.assign(292, 1);
  ASSERT_TRUE(h.verify_producer_sig());
  EXPECT_EQ(h.verify_producer_sig()->debug_string(), "ProducerPubkeyUnavailable { scheme: SqiSign5 }");
  // For this scheme verify_at_height accepts what verify_producer_sig refuses for want of a public
  // key.
  EXPECT_FALSE(h.verify_at_height(7));
  EXPECT_FALSE(producer_sig_verified_here(SigScheme::SqiSign5));
  EXPECT_TRUE(producer_sig_verified_here(SigScheme::Ed25519Hot));
  h.producer_sig.bytes.resize(10);
  // The length is checked before the missing key is reported.
  EXPECT_EQ(h.verify_producer_sig()->to_string(), "sig length mismatch under SqiSign5: expected 292, got 10");
}

TEST(HeaderMisc, NetworkFamilyAndSkeleton) {
  EXPECT_TRUE(g3_family(kNetworkG3));
  EXPECT_TRUE(g3_family(kNetworkR3));
  for (size_t i = 0; i < 8; ++i) {
    auto id = kNetworkG3;
    // Flipping a bit in each position in turn shows that all eight bytes count.
    id[i] ^= 0x20;
    EXPECT_FALSE(g3_family(id)) << i;
  }
  auto digit = kNetworkG3;
  // Index 6 holds the letter, g or r in the two accepted ids; a digit there must not pass.
  digit[6] = '5';
  EXPECT_FALSE(g3_family(digit));
  const auto h = sample::header();
  const auto s = SkeletonRecord::from_header(h);
  EXPECT_EQ(s.id, h.hash());
  EXPECT_EQ(s.parent, h.parent_hash);
  EXPECT_EQ(s.height, 7u);
  std::array<uint8_t, 292> raw{};
  raw[0] = 1;
  // Only the first byte is non-zero, so a size of 292 shows that trailing zeros are kept.
  EXPECT_EQ(SqiSignature::from_array(raw).bytes.size(), 292u);
}
