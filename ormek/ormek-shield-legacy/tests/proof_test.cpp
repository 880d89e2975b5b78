// Proofs of the legacy circuits at small depths, the v4 fallback of the wire verifier,
// transcript order, the wire verifier's refusal table, and one proof of each circuit at
// the pool's depth 15 (about 2 s under sanitizers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "legacy_core.hpp"
#include "legacy_fixture.hpp"
#include "ormek_shield_legacy/legacy_wire_verify.hpp"
#include "ormek_shield_legacy/spend_full_v5.hpp"
#include "ormek_shield_legacy/spend_full_v6.hpp"
#include "vesk_stark/prover.hpp"
#include "vesk_stark/verifier.hpp"

namespace {

using namespace ormek_shield;
using namespace legacy_test;
using note_v1::to_wire;
using note_v1::Wire32;
using note_v1::WireVerifyError;
using vesk_stark::TraceTable;
using K = WireVerifyError::Kind;

struct Spend {
  Wire32 anchor{};
  std::vector<Wire32> nullifiers;
  unsigned __int128 fee = 0;
  std::vector<Wire32> outs;
  vesk_core::Bytes proof;
};

vesk_core::Result<void, WireVerifyError> wire(const Spend& s, bool try_second = true) {
  return note_v1::verify_spend_wire_multi_impl(s.anchor, s.nullifiers, s.fee, s.outs, s.proof, try_second);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A v5 spend at `depth` with its proof, and the v4 proof of the trace's real half.
struct V5Proofs {
  spend_full_v4::SpendFullV4PublicInputs in;
  vesk_stark::Proof v5, v4;
  Spend spend() const { return {to_wire(in.anchor), {to_wire(in.nullifier)}, in.fee.value(),
                                {to_wire(in.output_commitment1), to_wire(in.output_commitment2)},
                                vesk_stark::serialize_proof(v5)}; }
  Spend spend_v4() const {
    Spend s = spend();
    s.proof = vesk_stark::serialize_proof(v4);
    return s;
  }
};

V5Proofs make_v5(size_t depth) {
  const Note n = note(1000);
  const Pool pool(depth, {n}, {1});
  const auto outs = outputs(600, 300);
  TraceTable t = spend_full_v5::build_spend_full_v5_trace(n.value, n.blinding, n.spend_key, Felt(100), outs,
                                                          pool.paths[0], options());
  V5Proofs p;
  p.in = spend_full_v5::public_inputs_from_trace(t);
  auto t0 = std::chrono::steady_clock::now();
  auto proof = spend_full_v5::SpendFullV5Prover(options()).prove(t);
  std::printf("v5 depth %zu: proved in %.0f ms\n", depth, ms_since(t0));
  EXPECT_TRUE(proof.ok());
  p.v5 = *proof;
  TraceTable half(33, t.length() / 2);
  for (size_t r = 0; r < half.length(); ++r)
    for (size_t c = 0; c < 33; ++c) half.at(r, c) = t.at(r, c);
  const spend_full_v4::SpendFullV4Air v4air({33, half.length(), {}}, p.in, options());
  auto v4 = vesk_stark::prove(v4air, half, options());
  EXPECT_TRUE(v4.ok());
  p.v4 = *v4;
  return p;
}

const V5Proofs& v5_depth1() {
  static const V5Proofs p = make_v5(1);
  return p;
}

struct V6Proof {
  spend_full_v6::SpendFullV6PublicInputs in;
  vesk_stark::Proof proof;
  Spend spend() const {
    return {to_wire(in.anchor), {to_wire(in.nullifier1), to_wire(in.nullifier2)}, in.fee.value(),
            {to_wire(in.output_commitment1), to_wire(in.output_commitment2)}, vesk_stark::serialize_proof(proof)};
  }
};

V6Proof make_v6(size_t depth) {
  const std::array<Note, 2> ins{note(600000, 1), note(500000, 2)};
  const Pool pool(depth, {ins[0], ins[1]}, {0, 1});
  auto w = spend_full_v6::SpendV6Witness::make(pool.root, ins, outputs(700000, 300000), {&pool.paths[0], &pool.paths[1]});
  EXPECT_TRUE(w.ok());
  const TraceTable t = w->build_trace(84);
  V6Proof p;
  p.in = spend_full_v6::public_inputs_from_trace(t);
  auto t0 = std::chrono::steady_clock::now();
  auto proof = spend_full_v6::SpendFullV6Prover(options()).prove(t);
  std::printf("v6 depth %zu: proved in %.0f ms\n", depth, ms_since(t0));
  EXPECT_TRUE(proof.ok());
  p.proof = *proof;
  return p;
}

const V6Proof& v6_depth1() {
  static const V6Proof p = make_v6(1);
  return p;
}

// The v4 system with the record's in-memory order as transcript (outputs, anchor,
// nullifier, fee): not the circuit's order.
class RecordOrderV4Air : public spend_full_v4::SpendFullV4Air {
 public:
  using SpendFullV4Air::SpendFullV4Air;
  std::vector<Felt> public_inputs() const override {
    const auto& i = inputs();
    return {i.output_commitment1, i.output_commitment2, i.anchor, i.nullifier, i.fee};
  }
};

class TaglessV6Air : public spend_full_v6::SpendFullV6Air {
 public:
  using SpendFullV6Air::SpendFullV6Air;
  std::vector<Felt> public_inputs() const override {
    auto e = SpendFullV6Air::public_inputs();
    e.erase(e.begin());
    return e;
  }
};

TEST(V5Proof, ProvesVerifiesAndBindsItsPublicInputs) {
  const auto& p = v5_depth1();
  EXPECT_TRUE(spend_full_v5::verify_spend_full_v5(p.v5, p.in).ok());
  EXPECT_FALSE(spend_full_v4::verify_spend_full_v4(p.v5, p.in).ok());
  auto in = p.in;
  in.fee = in.fee + Felt(1);
  EXPECT_FALSE(spend_full_v5::verify_spend_full_v5(p.v5, in).ok());
  EXPECT_TRUE(wire(p.spend()).ok());
  EXPECT_TRUE(wire(p.spend(), false).ok());
  std::printf("v5 depth 1 proof: %zu bytes\n", p.spend().proof.size());
}

TEST(V5Proof, OptionsBelowDegreeSevenAreErrorValues) {
  const auto& p = v5_depth1();
  const Note n = note(1000);
  const Pool pool(1, {n}, {1});
  const TraceTable t = spend_full_v5::build_spend_full_v5_trace_seeded(n.value, n.blinding, n.spend_key, Felt(100),
                                                                       outputs(600, 300), pool.paths[0], options(),
                                                                       kSeed);
  auto o = options();
  o.blowup = 4;
  EXPECT_FALSE(spend_full_v5::SpendFullV5Prover(o).prove(t).ok());
  vesk_stark::Proof forged = p.v5;
  forged.options.blowup = 4;
  EXPECT_FALSE(spend_full_v5::verify_spend_full_v5(forged, p.in).ok());
  Spend s = p.spend();
  s.proof = vesk_stark::serialize_proof(forged);
  auto r = wire(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Stark);
}

TEST(V4Fallback, RealHalfProvedUnderV4PassesOnlyWithTheSecondCircuit) {
  const auto& p = v5_depth1();
  EXPECT_TRUE(spend_full_v4::verify_spend_full_v4(p.v4, p.in).ok());
  EXPECT_FALSE(spend_full_v5::verify_spend_full_v5(p.v4, p.in).ok());
  EXPECT_TRUE(wire(p.spend_v4()).ok());
  auto r = wire(p.spend_v4(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Stark);
  // The fallback keeps the v5 verifier's error when neither circuit accepts.
  Spend bad = p.spend_v4();
  bad.fee += 1;
  auto v5err = spend_full_v5::verify_spend_full_v5(p.v4, {p.in.anchor, p.in.nullifier, p.in.fee + Felt(1),
                                                          p.in.output_commitment1, p.in.output_commitment2});
  auto both = wire(bad);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), std::string("STARK verification failed: ") + vesk_stark::describe(v5err.error()));
  // The transcript absorbs the circuit's order, not the record's.
  const RecordOrderV4Air reordered({33, 128, {}}, p.in, options());
  EXPECT_FALSE(vesk_stark::verify(reordered, p.v4).ok());
}

TEST(V6Proof, ProvesVerifiesAndNeedsTheTag) {
  const auto& p = v6_depth1();
  EXPECT_TRUE(spend_full_v6::verify_spend_full_v6(p.proof, p.in).ok());
  const TaglessV6Air tagless({46, 256, {}}, p.in, options());
  EXPECT_FALSE(vesk_stark::verify(tagless, p.proof).ok());
  EXPECT_TRUE(wire(p.spend()).ok());
  Spend swapped = p.spend();
  std::swap(swapped.nullifiers[0], swapped.nullifiers[1]);
  EXPECT_EQ(wire(swapped).error().kind, K::Stark);
  Spend outs_swapped = p.spend();
  std::swap(outs_swapped.outs[0], outs_swapped.outs[1]);
  EXPECT_EQ(wire(outs_swapped).error().kind, K::Stark);
}

TEST(LegacyProof, CubicExtensionProofsVerifyToo) {
  // The verifier evaluates the constraints in the proof's own extension field.
  auto cubic = options();
  cubic.extension = vesk_stark::FieldExtension::Cubic;
  const Note n = note(1000);
  const Pool pool(1, {n}, {0});
  const TraceTable t = spend_full_v5::build_spend_full_v5_trace_seeded(n.value, n.blinding, n.spend_key, Felt(100),
                                                                       outputs(600, 300), pool.paths[0], cubic, kSeed);
  auto p5 = spend_full_v5::SpendFullV5Prover(cubic).prove(t);
  ASSERT_TRUE(p5.ok());
  EXPECT_TRUE(spend_full_v5::verify_spend_full_v5(*p5, spend_full_v5::public_inputs_from_trace(t)).ok());
  const std::array<Note, 2> ins{note(600000, 1), note(500000, 2)};
  const Pool pool6(1, {ins[0], ins[1]}, {0, 1});
  auto w = spend_full_v6::SpendV6Witness::make(pool6.root, ins, outputs(700000, 300000), {&pool6.paths[0], &pool6.paths[1]});
  ASSERT_TRUE(w.ok());
  const TraceTable t6 = w->build_trace_seeded(84, kSeed);
  auto p6 = spend_full_v6::SpendFullV6Prover(cubic).prove(t6);
  ASSERT_TRUE(p6.ok());
  EXPECT_TRUE(spend_full_v6::verify_spend_full_v6(*p6, spend_full_v6::public_inputs_from_trace(t6)).ok());
}

// ------------------------------------------------------------------ wire refusals

Wire32 with_byte(Wire32 w, size_t i, uint8_t v) {
  w[i] = v;
  return w;
}

vesk_core::Bytes reshaped(const vesk_stark::Proof& p, uint8_t width, uint8_t log_len) {
  vesk_stark::Proof q = p;
  q.main_width = width;
  q.log_trace_length = log_len;
  return vesk_stark::serialize_proof(q);
}

TEST(LegacyWire, RefusalsWithTheirTexts) {
  const Spend one = v5_depth1().spend();
  const Spend two = v6_depth1().spend();
  const Wire32 pad8 = with_byte(Wire32{}, 8, 1);
  struct Case {
    const char* name;
    Spend s;
    const char* text;
  };
  auto edit = [](Spend s, auto f) {
    f(s);
    return s;
  };
  const vesk_stark::Proof& v5 = v5_depth1().v5;
  const Case cases[] = {
      {"one output", edit(one, [](Spend& s) { s.outs.pop_back(); }), "expected 2 output commitments, got 1"},
      {"three outputs", edit(one, [](Spend& s) { s.outs.push_back({}); }), "expected 2 output commitments, got 3"},
      {"no nullifier", edit(one, [](Spend& s) { s.nullifiers.clear(); }), "no circuit takes 0 input(s)"},
      {"three nullifiers", edit(two, [](Spend& s) { s.nullifiers.push_back({}); }), "no circuit takes 3 input(s)"},
      {"fee 2^58", edit(one, [](Spend& s) { s.fee = kLegacyValueBound; }),
       "fee 288230376151711744 exceeds the range bound"},
      {"anchor byte 8", edit(one, [&](Spend& s) { s.anchor = pad8; }),
       "malformed public input: wire bytes 8..32 must be zero padding, found a nonzero byte at index 8"},
      {"anchor p", edit(one, [](Spend& s) { s.anchor = to_wire(Felt()); s.anchor[0] = 1; std::fill(s.anchor.begin() + 4, s.anchor.begin() + 8, 0xFF); }),
       "malformed public input: non-canonical field encoding: value 18446744069414584321 >= p"},
      {"equal nullifiers", edit(two, [](Spend& s) { s.nullifiers[1] = s.nullifiers[0]; }),
       "both inputs name the same nullifier (one note spent twice)"},
      {"proof bytes cut", edit(one, [](Spend& s) { s.proof.resize(3); }), "proof bytes malformed"},
      {"one nullifier, 46 columns", edit(one, [&](Spend& s) { s.proof = reshaped(v5, 46, 8); }),
       "proof trace is 46 columns wide; the selected circuit uses 33"},
      {"two nullifiers, 33 columns", edit(two, [&](Spend& s) { s.proof = reshaped(v5, 33, 8); }),
       "proof trace is 33 columns wide; the selected circuit uses 46"},
      {"64 rows", edit(one, [&](Spend& s) { s.proof = reshaped(v5, 33, 6); }),
       "proof trace length 64 is outside the accepted range [128, 65536]"},
      {"131072 rows", edit(one, [&](Spend& s) { s.proof = reshaped(v5, 33, 17); }),
       "proof trace length 131072 is outside the accepted range [128, 65536]"},
  };
  for (const auto& c : cases) {
    auto r = wire(c.s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // 128 and 65,536 rows pass the length check and reach the STARK check.
  for (uint8_t log : {7, 16}) {
    auto r = wire(edit(one, [&](Spend& s) { s.proof = reshaped(v5, 33, log); }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::Stark) << int(log);
  }
}

TEST(LegacyWire, FirstFaultWinsInCheckOrder) {
  const Spend one = v5_depth1().spend();
  const Spend two = v6_depth1().spend();
  const Wire32 bad_anchor = with_byte(Wire32{}, 9, 1), bad_out = with_byte(Wire32{}, 20, 1),
               bad_nf = with_byte(Wire32{}, 30, 1);
  struct Case {
    const char* name;
    std::function<void(Spend&)> f;
    bool two_inputs;
    K kind;
    size_t index;  // NonZeroPadding index for MalformedPublicInput
  };
  const Case cases[] = {
      {"3 outputs, 3 nullifiers", [](Spend& s) { s.outs.push_back({}); s.nullifiers.resize(3); }, true, K::OutputCount, 0},
      {"3 nullifiers, fee 2^58", [](Spend& s) { s.nullifiers.resize(3); s.fee = kLegacyValueBound; }, true, K::NoCircuit, 0},
      {"fee 2^58, bad anchor", [&](Spend& s) { s.fee = kLegacyValueBound; s.anchor = bad_anchor; }, false, K::FeeOutOfRange, 0},
      {"bad nullifier, bad output 1, bad anchor",
       [&](Spend& s) { s.nullifiers[0] = bad_nf; s.outs[1] = bad_out; s.anchor = bad_anchor; }, false,
       K::MalformedPublicInput, 9},
      {"bad nullifier, bad output 1", [&](Spend& s) { s.nullifiers[0] = bad_nf; s.outs[1] = bad_out; }, false,
       K::MalformedPublicInput, 20},
      {"equal nullifiers, bad output 0", [&](Spend& s) { s.nullifiers[1] = s.nullifiers[0]; s.outs[0] = bad_out; }, true,
       K::MalformedPublicInput, 20},
      {"equal nullifiers, bad proof", [](Spend& s) { s.nullifiers[1] = s.nullifiers[0]; s.proof.clear(); }, true,
       K::DuplicateNullifier, 0},
      {"bad proof, fee changed", [](Spend& s) { s.proof.clear(); s.fee += 1; }, false, K::ProofMalformed, 0},
      {"wrong width, wrong length", [&](Spend& s) { s.proof = reshaped(v5_depth1().v5, 46, 6); }, false, K::TraceWidth, 0},
  };
  for (const auto& c : cases) {
    Spend s = c.two_inputs ? two : one;
    c.f(s);
    auto r = wire(s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    if (c.kind == K::MalformedPublicInput) {
      EXPECT_EQ(r.error().note.index, c.index) << c.name;
    }
  }
}

TEST(LegacyWire, DualPicksTheGeneration) {
  const Spend one = v5_depth1().spend();
  const std::vector<Wire32> four(4, Wire32{});
  auto r = note_v1::verify_spend_wire_dual(false, one.anchor, four, one.fee, one.outs, one.proof);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no circuit takes 4 input(s)");
  EXPECT_TRUE(note_v1::verify_spend_wire_dual(false, one.anchor, one.nullifiers, one.fee, one.outs, one.proof).ok());
  // The v7 verifier sees a 33-column proof where its single-input circuit has 67.
  auto v7 = note_v1::verify_spend_wire_dual(true, one.anchor, one.nullifiers, one.fee, one.outs, one.proof);
  ASSERT_FALSE(v7.ok());
  EXPECT_EQ(v7.error().message(), "proof trace is 33 columns wide; the selected circuit uses 67");
}

// ------------------------------------------------------------------ the pool's depth (2048 rows)

TEST(LegacyProof, PoolDepthV5AndV6ProveAndVerify) {
  const V5Proofs p = make_v5(15);
  EXPECT_EQ(p.v5.declared_length(), 2048u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wire(p.spend()).ok());
  std::printf("v5 depth 15: wire verification %.1f ms, proof %zu bytes\n", ms_since(t0), p.spend().proof.size());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wire(p.spend_v4()).ok());
  std::printf("v4 depth 15 through the fallback: %.1f ms\n", ms_since(t0));
  const V6Proof q = make_v6(15);
  EXPECT_EQ(q.proof.declared_length(), 2048u);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wire(q.spend()).ok());
  std::printf("v6 depth 15: wire verification %.1f ms, proof %zu bytes\n", ms_since(t0), q.spend().proof.size());
}

}  // namespace
