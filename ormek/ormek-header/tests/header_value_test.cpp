// Headers from parsed JSON trees: numbers by their literal text, members walked in key
// order, the record and SigScheme forms, and the ledger answer's `found`.
#include <gtest/gtest.h>

#include "ormek_header/header_value.hpp"
#include "sample.hpp"
#include "vesk_codec/json_value.hpp"

using ormek_header::OrmekBlockHeaderV0;
using ormek_header::SigScheme;
using vesk_codec::JsonValue;
namespace hv = ormek_header::header_value;

namespace {

// A failed parse is recorded without stopping the test, and the caller then gets a default
// JsonValue. Later checks in the same test still run on it, so the first reported failure is the
// one to read.
JsonValue parse(std::string_view text) {
  auto r = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(*r) : JsonValue{};
}

// The sample header as a tree, read from the independently written file.
JsonValue sample_tree() { return parse(sample::read_text("sample_header.json")); }

// Folds both outcomes into one string, so a table row needs a single expected column: "decoded"
// for success, otherwise the exact error text.
std::string failure(const JsonValue& v) {
  auto r = hv::deserialize_header(v);
  return r.ok() ? "decoded" : r.error().message;
}

// The element is stored as the literal text of a number and not checked here, so a caller can fill
// the array with text no u8 accepts. The default "1" is valid, which leaves the length as the only
// possible fault.
JsonValue bytes_array(size_t n, std::string_view element = "1") {
  JsonValue a = JsonValue::array();
  for (size_t i = 0; i < n; ++i) a.items.push_back(JsonValue::number(std::string(element)));
  return a;
}

}  // namespace

// The baseline for the tests below: they change one or a few members of this same tree and put the
// outcome down to that change, which holds only while the unmodified tree decodes.
TEST(HeaderValue, SampleTreeDecodesToTheSampleHeader) {
  auto r = hv::deserialize_header(sample_tree());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, sample::header());
}

// Numbers are built straight from text instead of being parsed, so forms that JSON itself forbids,
// such as "+1" and the empty text, still reach the integer decoding. A fraction or exponent is
// refused even when the value is whole: "1.0" and "1e3" both fail.
TEST(HeaderValue, IntegersAreDigitsOnly) {
  struct Case {
    const char* member;
    std::string text;
    const char* want;  // "decoded" or the message
  };
  // The limits come in pairs, the largest value of the member's width and the next one up: 65535
  // decodes for the u16 `version` and 65536 fails instead of wrapping to 0.
  const Case cases[] = {
      {"height", "1.0", "invalid number"},
      {"height", "1e3", "invalid number"},
      {"height", "-0", "invalid number"},
      {"height", "-1", "invalid number"},
      {"height", "+1", "invalid number"},
      {"height", "", "invalid number"},
      {"height", "18446744073709551615", "decoded"},
      {"height", "18446744073709551616", "invalid number"},
      {"height", "0", "decoded"},
      {"version", "65535", "decoded"},
      {"version", "65536", "invalid number"},
      {"tx_count", "4294967295", "decoded"},
      {"tx_count", "4294967296", "invalid number"},
  };
  // Each case starts from a fresh tree. A bad member left over from an earlier case could be
  // reported in place of the one under test.
  for (const auto& c : cases) {
    JsonValue v = sample_tree();
    v.members[c.member] = JsonValue::number(c.text);
    EXPECT_EQ(failure(v), c.want) << c.member << " = " << c.text;
  }
  // "decoded" in the table does not show which value came out, so the u64 maximum is also compared
  // as a number.
  JsonValue v = sample_tree();
  v.members["height"] = JsonValue::number("18446744073709551615");
  EXPECT_EQ(hv::deserialize_header(v)->height, UINT64_MAX);
  // The tree still holds the maximum height, which is valid, so `version` is the only fault. A
  // wrong JSON type is reported differently from a bad number: it names the kind found and the
  // integer width expected.
  v.members["version"] = JsonValue::string("0");
  EXPECT_EQ(failure(v), "invalid type: string \"0\", expected u16");
  v = sample_tree();
  v.members["height"] = JsonValue::boolean_(true);
  EXPECT_EQ(failure(v), "invalid type: boolean `true`, expected u64");
}

// Fixed arrays tell too short from too long: 31 elements report the length wanted, 33 report that
// fewer were expected. The variable-length members take a sequence of any length shown here,
// including none, but not a string, map or null.
TEST(HeaderValue, ByteArraysAndVectors) {
  struct Case {
    const char* member;
    JsonValue value;
    const char* want;
  };
  // These three arrays have the right length, 32, so only the altered element can fail. 256 is the
  // first value above a u8, and the positions 5, 0 and 3 differ so that a check of the first
  // element alone would not pass.
  JsonValue with_256 = bytes_array(32);
  with_256.items[5] = JsonValue::number("256");
  JsonValue with_minus = bytes_array(32);
  with_minus.items[0] = JsonValue::number("-1");
  JsonValue with_string = bytes_array(32);
  with_string.items[3] = JsonValue::string("1");
  // Null is not the same as absent. `tx_count`, `merge_parents` and `extensions` may be left out,
  // as the next test shows, yet an explicit null fails for them; only the optional
  // `topology_commitment` takes null as no value.
  const Case cases[] = {
      {"parent_hash", bytes_array(31), "invalid length 31, expected an array of length 32"},
      {"parent_hash", bytes_array(33), "invalid length 33, expected fewer elements in array"},
      {"parent_hash", with_256, "invalid number"},
      {"parent_hash", with_minus, "invalid number"},
      {"parent_hash", with_string, "invalid type: string \"1\", expected u8"},
      {"parent_hash", JsonValue::string("00ff"), "invalid type: string \"00ff\", expected an array of length 32"},
      {"network_id", bytes_array(7), "invalid length 7, expected an array of length 8"},
      {"network_id", bytes_array(9), "invalid length 9, expected fewer elements in array"},
      {"network_id", JsonValue::string("ormek-g3"), "invalid type: string \"ormek-g3\", expected an array of length 8"},
      {"nonce_sqisign", JsonValue::array(), "decoded"},
      {"nonce_sqisign", JsonValue::string("00"), "invalid type: string \"00\", expected a sequence"},
      {"producer_sig", JsonValue::object(), "invalid type: map, expected a sequence"},
      {"merge_parents", JsonValue::null(), "invalid type: null, expected a sequence"},
      {"extensions", JsonValue::null(), "invalid type: null, expected a sequence"},
      {"tx_count", JsonValue::null(), "invalid type: null, expected u32"},
      {"topology_commitment", JsonValue::null(), "decoded"},
      {"topology_commitment", JsonValue::array(), "invalid length 0, expected an array of length 32"},
      {"vdf_proof", JsonValue::number("1"), "invalid type: number, expected struct WesolowskiProof"},
  };
  for (const auto& c : cases) {
    JsonValue v = sample_tree();
    v.members[c.member] = c.value;
    EXPECT_EQ(failure(v), c.want) << c.member;
  }
}

// The five members erased here are the ones a header can do without: the lists come back empty,
// the count 0 and the optionals unset.
TEST(HeaderValue, MissingMembersTakeDefaultsOrFail) {
  JsonValue v = sample_tree();
  for (const char* m : {"merge_parents", "tx_count", "topology_commitment", "shielded_pool_root", "extensions"})
    v.members.erase(m);
  auto r = hv::deserialize_header(v);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->merge_parents.empty());
  EXPECT_EQ(r->tx_count, 0u);
  EXPECT_FALSE(r->topology_commitment.has_value());
  EXPECT_FALSE(r->shielded_pool_root.has_value());
  EXPECT_TRUE(r->extensions.empty());

  // A key differing only in case is unknown: the field counts as missing.
  v = sample_tree();
  v.members.erase("version");
  v.members["Version"] = JsonValue::number("0");
  EXPECT_EQ(failure(v), "missing field `version`");
}

TEST(HeaderValue, MembersAreWalkedInKeyOrder) {
  // `version` and `producer_sig` missing and `difficulty` bad: the member fault wins.
  JsonValue v = sample_tree();
  // The walk over the members present comes first and stops at a bad value; absent fields are
  // looked for only afterwards. So "-5" is reported although two required fields are missing.
  v.members.erase("version");
  v.members.erase("producer_sig");
  v.members["difficulty"] = JsonValue::number("-5");
  EXPECT_EQ(failure(v), "invalid number");
  // Now three required fields are missing. `difficulty` sorts first by key, but `version` is
  // reported, because missing fields are checked in declaration order and not in key order.
  v.members.erase("difficulty");
  EXPECT_EQ(failure(v), "missing field `version`");

  // Two bad members: `difficulty` sorts before `height`, though `height` comes first in
  // declaration order and in the text.
  auto doc = parse(R"({"height":"x","difficulty":1.5})");
  v = sample_tree();
  // The two faults have different messages, which shows which member was reached first: 1.5 gives
  // "invalid number", the string gives "invalid type". Once `difficulty` is repaired below, the
  // fault in `height` appears.
  v.members["height"] = doc.members["height"];
  v.members["difficulty"] = doc.members["difficulty"];
  EXPECT_EQ(failure(v), "invalid number");
  v.members["difficulty"] = JsonValue::number("5");
  EXPECT_EQ(failure(v), "invalid type: string \"x\", expected u64");

  // A repeated key in the text: the parser kept the last value, no duplicate failure.
  std::string text = sample::read_text("sample_header.json");
  // Position 1 is just after the opening brace, so the added 99 comes before the sample's own
  // height of 7, and the later one must win.
  text.insert(1, R"("height":99,)");
  auto r = hv::deserialize_header(parse(text));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->height, 7u);
}

TEST(HeaderValue, UnknownMembersAreSkippedWhole) {
  JsonValue v = sample_tree();
  JsonValue deep = JsonValue::null();
  // Wraps the previous value in a new one-element array, giving a null inside 500 arrays. Moving
  // instead of copying keeps each step from duplicating the whole nest built so far.
  for (int i = 0; i < 500; ++i) {
    JsonValue a = JsonValue::array();
    a.items.push_back(std::move(deep));
    deep = std::move(a);
  }
  v.members["hash"] = std::move(deep);
  // In the object form a numeric key is just another unknown name, and `found` has no meaning to
  // the header decoder itself; only ledger_answer_header looks at it.
  v.members["0"] = JsonValue::string("not a position");
  v.members["found"] = JsonValue::boolean_(false);
  EXPECT_EQ(failure(v), "decoded");
}

TEST(HeaderValue, PositionalForm) {
  // The positional form of the sample: its members in declaration order.
  static const char* const kOrder[] = {
      "version", "network_id", "height", "parent_hash", "merge_parents", "timestamp_ms", "nonce_sqisign",
      "vdf_input", "vdf_proof", "difficulty", "wallet_state_root", "dex_state_root", "event_log_root",
      "contract_state_root", "state_transition_proof", "txs_merkle_root", "tx_count", "veskc_artifact_proof",
      "sig_scheme", "producer", "producer_sig", "topology_commitment", "shielded_pool_root", "extensions"};
  JsonValue tree = sample_tree();
  // Takes the first n members in declaration order and pads with nulls beyond the 24th, so one
  // helper makes both short and overlong sequences.
  auto positional = [&](size_t n) {
    JsonValue a = JsonValue::array();
    for (size_t i = 0; i < n; ++i) a.items.push_back(i < 24 ? tree.members[kOrder[i]] : JsonValue::null());
    return a;
  };
  const char* const head = "struct OrmekBlockHeaderV0 with 24 elements";
  // The length reported is the position of the first required member without an element, not the
  // number of elements given. With 4 elements, position 4 is `merge_parents`, which has a default,
  // so the failure is at `timestamp_ms`, position 5. With 16, `tx_count` is passed over in the
  // same way and 17 is reported.
  EXPECT_EQ(failure(positional(0)), std::string("invalid length 0, expected ") + head);
  EXPECT_EQ(failure(positional(4)), std::string("invalid length 5, expected ") + head);
  EXPECT_EQ(failure(positional(16)), std::string("invalid length 17, expected ") + head);
  EXPECT_EQ(failure(positional(25)), "invalid length 25, expected fewer elements in array");
  // The last three members have defaults, so 21 elements are enough. The sample's values for them
  // are cleared in the expected header before comparing.
  auto r21 = hv::deserialize_header(positional(21));
  ASSERT_TRUE(r21.ok()) << r21.error().message;
  auto want = sample::header();
  want.topology_commitment.reset();
  want.shielded_pool_root.reset();
  want.extensions.clear();
  EXPECT_EQ(*r21, want);
  auto r24 = hv::deserialize_header(positional(24));
  ASSERT_TRUE(r24.ok()) << r24.error().message;
  EXPECT_EQ(*r24, sample::header());
  EXPECT_EQ(failure(JsonValue::string("h")), "invalid type: string \"h\", expected struct OrmekBlockHeaderV0");
  EXPECT_EQ(failure(JsonValue::null()), "invalid type: null, expected struct OrmekBlockHeaderV0");
}

// In a proof bundle the optional fourth member may be missing from an object but not from a
// sequence: three elements fail, and an explicit null is needed. This differs from the header,
// whose trailing members may be left off in both forms.
TEST(HeaderValue, SubRecords) {
  auto bundle = [](std::string_view text) {
    auto r = hv::deserialize_proof_bundle(parse(text));
    return r.ok() ? std::string("decoded") : r.error().message;
  };
  std::string h32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  EXPECT_EQ(bundle(R"({"artifact_blake3":)" + h32 + R"(,"sqisign_sig":[],"sqisign_pubkey":[1]})"), "decoded");
  EXPECT_EQ(bundle(R"({"artifact_blake3":)" + h32 + R"(,"sqisign_sig":[]})"), "missing field `sqisign_pubkey`");
  EXPECT_EQ(bundle(R"({"sqisign_pubkey":[]})"), "missing field `artifact_blake3`");
  EXPECT_EQ(bundle("[" + h32 + ",[],[]]"), "invalid length 3, expected struct ProofBundle with 4 elements");
  EXPECT_EQ(bundle("[" + h32 + ",[],[],null]"), "decoded");
  EXPECT_EQ(bundle("[" + h32 + ",[],[],null,1]"), "invalid length 5, expected fewer elements in array");
  // The unknown member "_" is skipped with its nested content, and `bytes` may follow
  // `public_inputs_hash` in the text.
  auto stark = hv::deserialize_stark_proof(parse(R"({"_":{"x":[1]},"public_inputs_hash":)" + h32 + R"(,"bytes":[]})"));
  ASSERT_TRUE(stark.ok()) << stark.error().message;
  auto ext = hv::deserialize_header_extension(parse(R"({"kind":70000,"data":[]})"));
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().message, "invalid number");
  auto w = hv::deserialize_wesolowski_proof(parse(R"([[],[],18446744073709551615])"));
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(w->t, UINT64_MAX);
  EXPECT_EQ(hv::deserialize_wesolowski_proof(parse("5")).error().message,
            "invalid type: number, expected struct WesolowskiProof");
}

// A scheme is either its exact, case-sensitive name or an object with that name as its single key
// and null as its value. A numeric index is refused here, unlike in the binary pages.
TEST(HeaderValue, SigSchemeForms) {
  const std::string unknown =
      "unknown variant `ed25519hot`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, `HybridSqiEd25519`";
  struct Case {
    const char* text;
    std::string want;
  };
  // The variant name is checked before its payload: {"nope":1} reports the unknown name, not the
  // value that should have been null.
  const Case cases[] = {
      {R"("Ed25519Hot")", "Ed25519Hot"},
      {R"("HybridSqiEd25519")", "HybridSqiEd25519"},
      {R"({"Ed25519Hot":null})", "Ed25519Hot"},
      {R"({"Ed25519Hot":0})", "invalid type: number, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Ed25519Hot":null,"SqiSign5":null})", "invalid value: map, expected map with a single key"},
      {R"({"nope":1})", "unknown variant `nope`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, "
                        "`HybridSqiEd25519`"},
      {"2", "invalid type: number, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"Ed25519Hot\"]", "invalid type: sequence, expected string or map"},
      {R"("ed25519hot")", unknown},
  };
  for (const auto& c : cases) {
    auto r = hv::deserialize_sig_scheme(parse(c.text));
    std::string got = r.ok() ? std::string(ormek_header::sig_scheme_name(*r)) : r.error().message;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Only the boolean false in `found` suppresses a header that would decode. An absent member, true,
// or even the string "false" lets decoding go ahead. A failed decode also gives no value, as the
// last line shows, so the caller cannot tell it from an answer of not found.
TEST(HeaderValue, LedgerAnswerFound) {
  JsonValue answer = sample_tree();
  EXPECT_TRUE(hv::ledger_answer_header(answer).has_value());  // no `found`
  answer.members["found"] = JsonValue::boolean_(false);
  EXPECT_FALSE(hv::ledger_answer_header(answer).has_value());
  answer.members["found"] = JsonValue::boolean_(true);
  EXPECT_TRUE(hv::ledger_answer_header(answer).has_value());
  answer.members["found"] = JsonValue::string("false");
  EXPECT_TRUE(hv::ledger_answer_header(answer).has_value());
  EXPECT_FALSE(hv::ledger_answer_header(parse(R"({"found":true})")).has_value());
}
