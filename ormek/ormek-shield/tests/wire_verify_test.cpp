// Spend verification from wire parts: the order of refusals (rows with several faults
// show which check wins) and the display texts.
#include "ormek_shield/wire_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "vesk_stark/proof.hpp"
#include "vesk_stark/verifier.hpp"

namespace {

using namespace ormek_shield;
using note_v1::verify_spend_wire_v7;
using note_v1::Wire32;

// One honest single-input bundle, built once.
const wallet_v7::SpendBundleV7& bundle() {
  // A function-local static is initialised on the first call, so the tests share one proof and pay
  // for it once. It is const; a test that needs a changed proof works on a copy.
  static const wallet_v7::SpendBundleV7 b = [] {
    wallet_v7::Seed seed{};
    seed[0] = 1;
    const wallet_v7::AccountV7 acct(seed);
    wallet_v7::NoteStoreV7 store;
    store.record_derived(0, 1000, acct.blinding(0));
    // The note sits at leaf 1 behind a foreign leaf, and has to be recorded before the scan can
    // give it that position.
    std::vector<Wire32> leaves{Wire32{}, acct.note(0, 1000)->commitment().to_wire()};
    store.scan_owned(acct, leaves);
    const std::vector<wallet_v7::OutputRequest> outs{{600, acct.owner_pk()}, {300, acct.owner_pk()}};
    // 1000 = 100 public + 600 + 300.
    auto r = wallet_v7::build_spend_v7(acct, store, leaves, note_v7::kPoolCapacity, 0, 100, outs);
    // gtest's ASSERT macros return void and cannot be used in a function that returns a value, so
    // a failed build ends the process.
    if (!r.ok()) std::abort();
    return std::move(r).value();
  }();
  return b;
}

Wire32 word(uint8_t b) {
  Wire32 w{};
  w[0] = b;
  return w;
}

Wire32 non_canonical() {
  Wire32 w{};
  // The modulus p is the smallest value with no canonical encoding; p - 1 would still decode.
  vesk_core::store_le64(w.data(), kModulus);
  return w;
}

// Changes a parsed copy and serialises it again. The bytes still parse, so the refusal comes from
// the check on the changed header field and not from the parser.
vesk_core::Bytes reheader(std::function<void(vesk_stark::Proof&)> f) {
  auto p = vesk_stark::parse_proof(bundle().proof).value();
  f(p);
  return vesk_stark::serialize_proof(p);
}

TEST(WireVerifyV7, RefusalOrderAndTexts) {
  const auto& b = bundle();
  const Wire32 bad = non_canonical();
  const std::vector<Wire32> outs = b.cm_outs, three_outs{b.cm_outs[0], b.cm_outs[1], word(3)};
  const std::vector<Wire32> one{b.nullifier}, two{b.nullifier, word(9)};
  const vesk_core::Bytes empty;
  // 2^58 is the first public value out of range. The 128-bit type matches the verifier's
  // parameter.
  const unsigned __int128 top = note_v7::kValueBound;
  struct Row {
    const char* name;
    vesk_core::Result<void, note_v1::WireVerifyError> got;
    std::string message;
  };
  // Without a recipient the call checks a send; with one it checks an unshield. The proof is a
  // view, and a temporary passed for it lives until the call returns.
  auto v = [](const Wire32& a, std::vector<Wire32> n, unsigned __int128 pv, std::vector<Wire32> o,
              vesk_core::ByteSpan proof, std::optional<Wire32> to = std::nullopt) {
    return verify_spend_wire_v7(a, n, pv, o, proof, to);
  };
  // The rows fix this order: output count, input count, repeated nullifier, public value range,
  // decoding, proof parsing, trace width, trace length, then the proof itself. The repeat is found
  // between entries 0 and 3, so all pairs count and not just neighbours, and it is compared on raw
  // bytes, before decoding. An unshield takes one input, so two are refused as a count. A log
  // length of 9 is 512 rows where exactly 256 are accepted.
  const std::vector<Row> rows = {
      {"three outputs, all else bad", v(bad, {}, top, three_outs, empty), "expected 2 output commitments, got 3"},
      {"one output", v(b.anchor, one, 100, {outs[0]}, b.proof), "expected 2 output commitments, got 1"},
      {"no nullifier", v(bad, {}, top, outs, empty), "no circuit takes 0 input(s)"},
      {"three nullifiers", v(b.anchor, {word(1), word(2), word(3)}, 100, outs, b.proof), "no circuit takes 3 input(s)"},
      {"five", v(b.anchor, std::vector<Wire32>(5), 100, outs, b.proof), "no circuit takes 5 input(s)"},
      {"seven", v(b.anchor, std::vector<Wire32>(7), 100, outs, b.proof), "no circuit takes 7 input(s)"},
      {"unshield of two", v(b.anchor, two, 100, outs, b.proof, word(1)), "no circuit takes 2 input(s)"},
      {"first equals fourth, undecodable", v(bad, {bad, word(1), word(2), bad}, top, outs, empty),
       "both inputs name the same nullifier (one note spent twice)"},
      {"public value 2^58", v(bad, one, top, outs, empty), "public value 288230376151711744 exceeds the range bound"},
      {"anchor word p", v(bad, one, top - 1, outs, empty),
       "malformed v7 public input: non-canonical field encoding in limb 0: value 18446744069414584321 >= p"},
      {"output 1 word p", v(b.anchor, one, 100, {outs[0], bad}, empty),
       "malformed v7 public input: non-canonical field encoding in limb 0: value 18446744069414584321 >= p"},
      {"empty proof", v(b.anchor, one, 100, outs, empty), "proof bytes malformed"},
      {"three header bytes", v(b.anchor, one, 100, outs, vesk_core::Bytes{67, 0, 0}), "proof bytes malformed"},
      {"single-input proof as a merge", v(b.anchor, two, 100, outs, b.proof),
       "proof trace is 67 columns wide; the selected circuit uses 92"},
      {"single-input proof as k = 4", v(b.anchor, {word(1), word(2), word(3), word(4)}, 100, outs, b.proof),
       "proof trace is 67 columns wide; the selected circuit uses 145"},
      {"auxiliary segment", v(b.anchor, one, 100, outs, reheader([](auto& p) {
         // The width in the message is main plus auxiliary columns, 67 + 1 = 68. The additional
         // query set goes with the new segment, so that the proof still parses.
         p.aux_width = 1;
         p.aux_rands = 1;
         p.trace_queries.push_back({});
       })),
       "proof trace is 68 columns wide; the selected circuit uses 67"},
      {"512 rows", v(b.anchor, one, 100, outs, reheader([](auto& p) { p.log_trace_length = 9; })),
       "proof trace length 512 is outside the accepted range [256, 256]"},
      {"output swapped", v(b.anchor, one, 100, {outs[1], outs[0]}, b.proof),
       "STARK verification failed: Verifier(" + std::string(vesk_stark::describe(vesk_stark::VerifyError::OodMismatch)) +
           ")"},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(r.got.ok()) << r.name;
    EXPECT_EQ(r.got.error().message(), r.message) << r.name;
  }
  // The unchanged bundle passes, so the refusals above come from the one thing each row alters.
  EXPECT_TRUE(v(b.anchor, one, 100, outs, b.proof).ok());
  // 2^58 - 1 passes the range check (and fails later, on the proof).
  EXPECT_EQ(v(b.anchor, one, top - 1, outs, empty).error().kind, note_v1::WireVerifyError::Kind::ProofMalformed);
  // Extra bytes after the proof are not examined.
  auto longer = b.proof;
  longer.push_back(0xAA);
  EXPECT_TRUE(v(b.anchor, one, 100, outs, longer).ok());
}

TEST(WireVerifyV7, LegacyVariantTexts) {
  auto e = note_v1::WireVerifyError::of(note_v1::WireVerifyError::Kind::FeeOutOfRange);
  // The message prints this field, so it has to be set after the kind.
  e.value = 5;
  EXPECT_EQ(e.message(), "fee 5 exceeds the range bound");
  e = note_v1::WireVerifyError::of(note_v1::WireVerifyError::Kind::MalformedPublicInput);
  e.note = note_v1::NoteError::non_zero_padding(8);
  // rfind with position 0 tests for a prefix; the text of the nested error after it is left open.
  EXPECT_EQ(e.message().rfind("malformed public input: ", 0), 0u);
}

}  // namespace
