// The legacy circuits v4, v5 and v6: trace builders against independent hashes, the
// builders' stop conditions, proofs at small depths, the soundness table and the forged
// v4 witness that shows why v1 spends are closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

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
using vesk_stark::TraceInfo;
using vesk_stark::TraceTable;

std::string first_fault(const vesk_stark::Air& air, const TraceTable& t) {
  auto f = vesk_stark::check_trace(air, t, 1);
  return f.empty() ? "" : f[0].describe();
}

TraceTable real_half(const TraceTable& t) {
  TraceTable h(t.width(), t.length() / 2);
  for (size_t r = 0; r < h.length(); ++r)
    for (size_t c = 0; c < t.width(); ++c) h.at(r, c) = t.at(r, c);
  return h;
}

// A v5 spend of a 1000-unit note at `pos` in a tree of 2^depth leaves.
struct V5 {
  Note n = note(1000);
  std::array<OutputNoteV1, 2> outs = outputs(600, 300);
  Felt fee = Felt(100);
  Pool pool;
  TraceTable trace;
  V5(size_t depth, size_t pos) : pool(depth, {n}, {pos}) {
    trace = spend_full_v5::build_spend_full_v5_trace_seeded(n.value, n.blinding, n.spend_key, fee, outs,
                                                            pool.paths[0], options(), kSeed);
  }
  spend_full_v4::SpendFullV4PublicInputs inputs() const {
    return {pool.root, n.nullifier(legacy::path_position(pool.paths[0])), fee, outs[0].commitment(),
            outs[1].commitment()};
  }
  TraceInfo info() const { return {trace.width(), trace.length(), {}}; }
};

// A proof of `trace` that the engine is forced to emit although the trace is invalid.
template <class Air>
void expect_forced_proof_refused(const Air& air, const TraceTable& trace) {
#ifdef VESK_STARK_TEST_HOOKS
  vesk_stark::testing::set_force_unsatisfied(true);
  auto forced = vesk_stark::prove(air, trace, options());
  vesk_stark::testing::set_force_unsatisfied(false);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(vesk_stark::verify(air, *forced).ok());
#else
  (void)air;
  (void)trace;
#endif
}

TEST(LegacyLane, SixtyThreeLaneRoundsAreCompress2) {
  // compress2(0, 0) is a published known answer; the lane must reproduce it and any pair.
  const std::array<std::pair<uint64_t, uint64_t>, 3> pairs{{{0, 0}, {5, 9}, {kModulus - 1, 123456789}}};
  for (auto [l, r] : pairs) {
    Felt x(l), y(r);
    for (size_t k = 0; k < mimc::kRounds; ++k) {
      const Felt nx = legacy::mimc_lane(x, y, mimc::kRoundConstants[k]);
      y = x;
      x = nx;
    }
    EXPECT_EQ(x, mimc::compress2(Felt(l), Felt(r)));
  }
  EXPECT_EQ(mimc::compress2(Felt(0), Felt(0)).value(), 12655169258791784234ULL);
  EXPECT_EQ(mimc::kRoundConstants[63].value(), 0x8C741196ACC47E35ULL);
  EXPECT_EQ(spend_full_v6::kTag.value(), 5715715948901586486ULL);
}

TEST(V5Trace, BuildsAValidTraceWhosePublicInputsAreTheNoteHashes) {
  for (auto [depth, pos] : std::vector<std::pair<size_t, size_t>>{{1, 0}, {1, 1}, {3, 5}}) {
    V5 s(depth, pos);
    const size_t real = 64 * (depth + 1);
    ASSERT_EQ(s.trace.length(), 2 * real);
    ASSERT_EQ(s.trace.width(), 33u);
    EXPECT_EQ(spend_full_v5::public_inputs_from_trace(s.trace), s.inputs()) << depth << "/" << pos;
    const spend_full_v5::SpendFullV5Air air(s.info(), s.inputs(), options());
    EXPECT_EQ(air.num_exemptions(), real + 1);
    EXPECT_EQ(first_fault(air, s.trace), "");
    // The real half alone is a valid v4 trace of the same depth.
    const TraceTable half = real_half(s.trace);
    const spend_full_v4::SpendFullV4Air v4({33, real, {}}, s.inputs(), options());
    EXPECT_EQ(first_fault(v4, half), "");
    // Range columns: bit r of 600 in column 17, accumulator 0 from row 58.
    for (size_t r = 0; r < 58; ++r) EXPECT_EQ(s.trace.at(r, 17).value(), (uint64_t(600) >> r) & 1);
    EXPECT_EQ(s.trace.at(58, 16).value(), 0u);
  }
}

TEST(V5Trace, SeededIsDeterministicAndMaskingFollowsThePadSetting) {
  V5 a(1, 1);
  V5 b(1, 1);
  EXPECT_EQ(std::vector<Felt>(a.trace.data().begin(), a.trace.data().end()),
            std::vector<Felt>(b.trace.data().begin(), b.trace.data().end()));
  const auto fresh = spend_full_v5::build_spend_full_v5_trace(a.n.value, a.n.blinding, a.n.spend_key, a.fee, a.outs,
                                                              a.pool.paths[0], options());
  bool masking_differs = false;
  for (size_t r = 0; r < 256; ++r)
    for (size_t c = 0; c < 33; ++c) {
      if (r < 128) ASSERT_EQ(fresh.at(r, c), a.trace.at(r, c));
      else masking_differs |= !(fresh.at(r, c) == a.trace.at(r, c));
    }
  EXPECT_TRUE(masking_differs);
#ifdef ORMEK_ZK_PAD_OVERRIDES
  for (const char* mode : {"hold", "zero"}) {
    setenv("ORMEK_ZK_PAD", mode, 1);
    V5 p(1, 1);
    unsetenv("ORMEK_ZK_PAD");
    for (size_t r = 128; r < 256; ++r)
      for (size_t c = 0; c < 33; ++c)
        ASSERT_EQ(p.trace.at(r, c), std::string(mode) == "hold" ? p.trace.at(127, c) : Felt()) << mode;
  }
#endif
}

TEST(V5Builder, StopConditionsInOrder) {
  struct Case {
    size_t depth;
    uint8_t queries;
    uint64_t value, fee, o1, o2;
    const char* message;  // empty: builds
  };
  const uint64_t B = kLegacyValueBound;
  const Case cases[] = {
      {1, 84, 1000, 100, 600, 300, ""},
      {15, 84, 1000, 100, 600, 300, ""},
      {2, 84, 1000, 100, 600, 300,
       "spend_full_v5 requires depth+1 a power of two (depth 1, 3, 7, 15, \u2026); got depth 2"},
      {0, 84, 1000, 100, 600, 300, "v5 requires an exactly doubled trace; real_len 64 gave padded 256"},
      {1, 120, 1000, 100, 600, 300, "v5 requires an exactly doubled trace; real_len 128 gave padded 512"},
      {2, 84, 1000, 100, 600, 200, "spend_full_v5 requires depth+1 a power of two (depth 1, 3, 7, 15, \u2026); got depth 2"},
      {1, 84, 1000, 100, 600, 200, "non-conserving witness: fee + \u03a3 outputs must equal the note value"},
      {1, 84, B + 1, B, 600, 300, "non-conserving witness: fee + \u03a3 outputs must equal the note value"},
      {1, 84, B + 10, B, 10, 0, "fee exceeds the range bound"},
      {1, 84, B + 10, 0, B, 10, "output value exceeds the range bound"},
      {1, 84, B + 10, 0, 10, B, "output value exceeds the range bound"},
      {1, 84, B - 1 + 100, 100, B - 1, 0, ""},
  };
  for (const auto& c : cases) {
    auto o = vesk_stark::ProofOptions(options());
    o.num_queries = c.queries;
    const auto got = spend_full_v5::trace_problem(Felt(c.value), Felt(c.fee), outputs(c.o1, c.o2), c.depth, o);
    EXPECT_EQ(got.value_or(""), c.message) << c.depth << " " << c.value;
  }
  // The output of 2^58 - 1 builds and its accumulator reaches 0 at row 58.
  const Note big = note(kLegacyValueBound - 1 + 100);
  Pool pool(1, {big}, {0});
  const auto t = spend_full_v5::build_spend_full_v5_trace_seeded(big.value, big.blinding, big.spend_key, Felt(100),
                                                                 outputs(kLegacyValueBound - 1, 0), pool.paths[0],
                                                                 options(), kSeed);
  EXPECT_EQ(t.at(57, 16).value(), 1u);
  EXPECT_EQ(t.at(58, 16).value(), 0u);
}

TEST(V5BuilderDeathTest, StopsWithTheFirstMessage) {
  const Note n = note(1000);
  Pool pool(1, {n}, {0});
  EXPECT_DEATH(spend_full_v5::build_spend_full_v5_trace_seeded(n.value, n.blinding, n.spend_key, Felt(100),
                                                               outputs(600, 200), pool.paths[0], options(), kSeed),
               "non-conserving witness");
}

// v4 traces of depth 0 and 1, filled directly (this program has no v4 builder).
TraceTable v4_trace(const Note& n, const MerklePath& path, Felt fee, const std::array<OutputNoteV1, 2>& outs,
                    Felt owner_right = note_v1::PK_DOMAIN) {
  const size_t real = 64 * (path.siblings.size() + 1);
  const legacy::InputWitness in{n.value, n.blinding, n.spend_key, owner_right, &path};
  const size_t base = legacy::kInput1;
  return legacy::fill_trace(33, real, real, std::span(&in, 1), std::span(&base, 1), n.value, fee, outs, kSeed);
}

TEST(V4Circuit, DepthZeroAndOneAnchorsAndPositions) {
  const Note n = note(1000);
  const auto outs = outputs(600, 300);
  auto check = [&](const MerklePath& path, Felt anchor, uint64_t pos) {
    const TraceTable t = v4_trace(n, path, Felt(100), outs);
    const spend_full_v4::SpendFullV4PublicInputs in{anchor, n.nullifier(pos), Felt(100), outs[0].commitment(),
                                                    outs[1].commitment()};
    return first_fault(spend_full_v4::SpendFullV4Air({33, t.length(), {}}, in, options()), t);
  };
  const Felt leaf = n.commitment(), sib(4242);
  // Depth 0: the anchor is the commitment itself and only position 0 exists.
  EXPECT_EQ(check(MerklePath{{}, {}, leaf}, leaf, 0), "");
  EXPECT_EQ(check(MerklePath{{}, {}, leaf}, leaf, 1), "assertion 3 fails at row 63");
  // Depth 1: compress2(leaf, sibling) for direction 0, compress2(sibling, leaf) for 1.
  EXPECT_EQ(check(MerklePath{{sib}, {false}, leaf}, mimc::compress2(leaf, sib), 0), "");
  EXPECT_EQ(check(MerklePath{{sib}, {true}, leaf}, mimc::compress2(sib, leaf), 1), "");
  EXPECT_EQ(check(MerklePath{{sib}, {true}, leaf}, mimc::compress2(leaf, sib), 1), "assertion 2 fails at row 127");
}

TEST(V4Circuit, AmountOffItsRowsViolatesTheAmountConstraint) {
  V5 s(1, 0);
  TraceTable t = real_half(s.trace);
  // Take 5 off the fee and pay it out on row 3: the countdown still ends at 0.
  t.at(0, 1) = Felt(95);
  t.at(1, 0) = Felt(905);
  t.at(2, 0) = Felt(305);
  t.at(3, 0) = Felt(5);
  t.at(3, 1) = Felt(5);
  auto in = s.inputs();
  in.fee = Felt(95);
  const spend_full_v4::SpendFullV4Air air({33, 128, {}}, in, options());
  EXPECT_EQ(first_fault(air, t), "transition constraint 52 fails at row 3");
}

// Runs the compress2 Feistel backwards: the inputs whose compression is `out` when the
// discarded right word is `free_word`.
std::pair<Felt, Felt> invert_compress2(Felt out, Felt free_word) {
  Felt x = out, y = free_word;
  for (size_t k = mimc::kRounds; k-- > 0;) {
    const Felt px = y;
    const Felt py = x - legacy::mimc_lane(px, Felt(), mimc::kRoundConstants[k]);
    x = px;
    y = py;
  }
  return {x, y};
}

TEST(V4Circuit, ForgedWitnessUnderTheEmptyRootPassesTheChecker) {
  // From the empty-tree root down a path of left children to a leaf, then to an inner
  // commitment and an owner key whose right word is not PK_DOMAIN: every step is a
  // backwards run of compress2 with a freely chosen discarded word.
  const Felt root = note_v1::empty_subtree(15);
  MerklePath path;
  Felt node = root;
  std::vector<Felt> sib(15);
  for (size_t l = 15; l-- > 0;) {
    auto [left, right] = invert_compress2(node, Felt(l + 1));
    node = left;
    sib[l] = right;
  }
  path.siblings = sib;
  path.directions.assign(15, false);
  path.leaf = node;
  const auto [inner, owner] = invert_compress2(node, Felt(99));
  const auto [spend_key, owner_right] = invert_compress2(owner, Felt(7));
  ASSERT_FALSE(owner_right == note_v1::PK_DOMAIN);
  // A value below 2^58 takes about 64 tries of the free word.
  Felt value, blinding;
  for (uint64_t w = 0;; ++w) {
    std::tie(value, blinding) = invert_compress2(inner, Felt(w));
    if (value.value() < kLegacyValueBound) break;
  }
  const Note forged{value, blinding, spend_key};
  const auto outs = outputs(value.value(), 0);
  const TraceTable t = v4_trace(forged, path, Felt(0), outs, owner_right);
  ASSERT_EQ(t.length(), 1024u);
  EXPECT_EQ(t.at(1023, 2), root);
  EXPECT_EQ(t.at(0, 14), owner_right);
  const spend_full_v4::SpendFullV4PublicInputs in{root, mimc::compress2(spend_key, Felt(0)), Felt(0),
                                                  outs[0].commitment(), outs[1].commitment()};
  const spend_full_v4::SpendFullV4Air air({33, 1024, {}}, in, options());
  EXPECT_EQ(first_fault(air, t), "");
  // Proved honestly by the engine, the forged spend passes the legacy wire verifier: this
  // is why v1 anchors are refused before any verifier runs.
  auto proof = vesk_stark::prove(air, t, options());
  ASSERT_TRUE(proof.ok());
  const std::vector<note_v1::Wire32> nfs{note_v1::to_wire(in.nullifier)},
      outs_w{note_v1::to_wire(in.output_commitment1), note_v1::to_wire(in.output_commitment2)};
  EXPECT_TRUE(note_v1::verify_spend_wire_multi_impl(note_v1::to_wire(root), nfs, 0, outs_w,
                                                    vesk_stark::serialize_proof(*proof))
                  .ok());
}

// ------------------------------------------------------------------ soundness

TEST(V5Soundness, EditedTracesAreNamedAndForcedProofsRefused) {
  struct Cheat {
    const char* name;
    std::function<void(V5&)> edit;  // edits the trace and/or the public inputs
    const char* fault;
  };
  const uint64_t B = kLegacyValueBound;
  auto rebuild = [](V5& s, const MerklePath& path, std::array<OutputNoteV1, 2> outs, Felt value) {
    s.trace = legacy::fill_trace(33, 128, 256, std::vector<legacy::InputWitness>{{value, s.n.blinding, s.n.spend_key,
                                                                                   note_v1::PK_DOMAIN, &path}},
                                 std::vector<size_t>{2}, value, s.fee, outs, kSeed);
  };
  // Reruns the nullifier lane (columns 6, 7) from row 0.
  auto rerun_nullifier = [](TraceTable& t) {
    for (size_t r = 0; r + 1 < 128; ++r) {
      t.at(r + 1, 6) = legacy::mimc_lane(t.at(r, 6), t.at(r, 7), mimc::kRoundConstants[r % 64]);
      t.at(r + 1, 7) = t.at(r, 6);
    }
  };
  static MerklePath bad_path;  // outlives the rebuilt traces
  const Cheat cheats[] = {
      {"wrong sibling",
       [&](V5& s) {
         bad_path = s.pool.paths[0];
         bad_path.siblings[0] = bad_path.siblings[0] + Felt(1);
         rebuild(s, bad_path, s.outs, s.n.value);
       },
       "assertion 2 fails at row 127"},
      {"wrong direction",
       [&](V5& s) {
         bad_path = s.pool.paths[0];
         bad_path.directions[0] = !bad_path.directions[0];
         rebuild(s, bad_path, s.outs, s.n.value);
       },
       "assertion 2 fails at row 127"},
      {"position column not the path's bits",
       [&](V5& s) {
         s.trace.at(0, 7) = Felt(0);  // claim position 0 for a note at position 1
         rerun_nullifier(s.trace);
       },
       "transition constraint 10 fails at row 0"},
      {"position and countdown both shifted",
       [&](V5& s) {
         s.trace.at(0, 7) = Felt(0);
         rerun_nullifier(s.trace);
         for (size_t r = 0; r < 128; ++r) s.trace.at(r, 8) = s.trace.at(r, 8) - Felt(1);
       },
       "assertion 4 fails at row 127"},
      {"output 1 of 2^58",
       [&](V5& s) {
         s.n = note(B + 400);
         s.pool = Pool(1, {s.n}, {1});
         rebuild(s, s.pool.paths[0], outputs(B, 300), s.n.value);
       },
       "assertion 6 fails at row 58"},
      {"output 2 of 2^58",
       [&](V5& s) {
         s.n = note(B + 700);
         s.pool = Pool(1, {s.n}, {1});
         rebuild(s, s.pool.paths[0], outputs(600, B), s.n.value);
       },
       "assertion 8 fails at row 58"},
  };
  for (const auto& c : cheats) {
    V5 s(1, 1);
    c.edit(s);
    // Public inputs the prover would claim: the pool's real anchor and the fee, what the
    // trace holds for the rest (a cheat wants its own nullifier and commitments accepted).
    auto claimed = spend_full_v5::public_inputs_from_trace(s.trace);
    claimed.anchor = s.pool.root;
    claimed.fee = s.fee;
    const spend_full_v5::SpendFullV5Air air(s.info(), claimed, options());
    EXPECT_EQ(first_fault(air, s.trace), c.fault) << c.name;
    expect_forced_proof_refused(air, s.trace);
  }
  // Changed public elements, against the honest trace.
  V5 s(1, 1);
  auto changed = [&](auto edit, const char* fault) {
    auto in = s.inputs();
    edit(in);
    EXPECT_EQ(first_fault(spend_full_v5::SpendFullV5Air(s.info(), in, options()), s.trace), fault);
  };
  changed([](auto& in) { in.fee = in.fee + Felt(1); }, "assertion 1 fails at row 0");
  changed([](auto& in) { in.anchor = in.anchor + Felt(1); }, "assertion 2 fails at row 127");
  changed([](auto& in) { in.nullifier = in.nullifier + Felt(1); }, "assertion 3 fails at row 63");
  changed([](auto& in) { std::swap(in.output_commitment1, in.output_commitment2); }, "assertion 5 fails at row 63");
}

// ------------------------------------------------------------------ v6

struct V6 {
  std::array<Note, 2> ins{note(600000, 1), note(500000, 2)};
  std::array<OutputNoteV1, 2> outs = outputs(700000, 300000);
  Pool pool;
  V6(size_t depth, size_t p1, size_t p2) : pool(depth, {ins[0], ins[1]}, {p1, p2}) {}
  vesk_core::Result<spend_full_v6::SpendV6Witness, spend_full_v6::SpendV6WitnessError> witness() const {
    return spend_full_v6::SpendV6Witness::make(pool.root, ins, outs, {&pool.paths[0], &pool.paths[1]});
  }
  spend_full_v6::SpendFullV6PublicInputs inputs() const {
    return {pool.root,
            ins[0].nullifier(legacy::path_position(pool.paths[0])),
            ins[1].nullifier(legacy::path_position(pool.paths[1])),
            Felt(spend_full_v6::kFee),
            outs[0].commitment(),
            outs[1].commitment()};
  }
};

TEST(V6Witness, ConstructorRefusesDepthMismatchThenPaths) {
  V6 v(1, 0, 1);
  ASSERT_TRUE(v.witness().ok());
  MerklePath p15{std::vector<Felt>(15), std::vector<bool>(15), Felt()};
  MerklePath p14{std::vector<Felt>(14), std::vector<bool>(14), Felt()};
  auto e = spend_full_v6::SpendV6Witness::make(v.pool.root, v.ins, v.outs, {&p15, &p14});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, spend_full_v6::SpendV6WitnessError::Kind::DepthMismatch);
  EXPECT_EQ(e.error().message(), "the two paths differ in depth: 15 and 14");
  for (size_t bad : {0, 1}) {
    auto paths = v.pool.paths;
    paths[bad].siblings[0] = paths[bad].siblings[0] + Felt(1);
    auto r = spend_full_v6::SpendV6Witness::make(v.pool.root, v.ins, v.outs, {&paths[0], &paths[1]});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().input, bad);
    EXPECT_EQ(r.error().message(), "path of input " + std::to_string(bad) + " does not reach the anchor");
  }
}

TEST(V6Witness, BuilderStopConditionsInOrder) {
  const uint64_t B = kLegacyValueBound;
  struct Case {
    size_t depth;
    uint64_t in1, in2, o1, o2;
    const char* message;
  };
  const Case cases[] = {
      {1, 600000, 500000, 700000, 300000, ""},
      {15, 600000, 500000, 700000, 300000, ""},
      {0, 600000, 500000, 700000, 300000, "v6 requires an exactly doubled trace; real_len 64 gave padded 256"},
      {2, 600000, 500000, 700000, 300000,
       "spend_full_v6 requires depth+1 a power of two (depth 1, 3, 7, 15, \u2026); got depth 2"},
      {1, 600000, 500000, 700000, 400000,
       "non-conserving witness: fee + \u03a3 outputs must equal the SUM of both input notes"},
      {1, B, 500000, 700000, B - 300000, "input 0 value exceeds the range bound"},
      {1, 500000, B, 700000, B - 300000, "input 1 value exceeds the range bound"},
      {1, B - 1, B - 1, B, B - 100002, "output value exceeds the range bound"},
  };
  for (const auto& c : cases) {
    std::array<Note, 2> ins{note(c.in1, 1), note(c.in2, 2)};
    MerklePath path{std::vector<Felt>(c.depth), std::vector<bool>(c.depth), Felt()};
    Felt x = path.leaf;
    for (size_t l = 0; l < c.depth; ++l) x = mimc::compress2(x, Felt());
    auto w = spend_full_v6::SpendV6Witness::make(x, ins, outputs(c.o1, c.o2), {&path, &path});
    ASSERT_TRUE(w.ok());
    const std::string got = w->trace_problem(84).value_or("");
    if (*c.message == 0) EXPECT_EQ(got, "") << c.depth;
    else EXPECT_NE(got.find(c.message), std::string::npos) << got;
  }
  V6 v(1, 0, 1);
  const auto w = std::move(v.witness()).value();
  const std::string doubled = w.trace_problem(120).value_or("");
  EXPECT_NE(doubled.find("real_len 128 gave padded 512"), std::string::npos);
}

TEST(V6Trace, BuildsAValidTraceWithFreeColumnsAndFreeHalf) {
  V6 v(1, 0, 1);
  const auto w = std::move(v.witness()).value();
  TraceTable t = w.build_trace_seeded(84, kSeed);
  ASSERT_EQ(t.width(), 46u);
  ASSERT_EQ(t.length(), 256u);
  EXPECT_EQ(spend_full_v6::public_inputs_from_trace(t), v.inputs());
  const spend_full_v6::SpendFullV6Air air({46, 256, {}}, v.inputs(), options());
  EXPECT_EQ(air.num_exemptions(), 129u);
  EXPECT_EQ(first_fault(air, t), "");
  for (size_t r = 0; r < 64; ++r)
    for (size_t c : {4, 5, 35, 36}) EXPECT_EQ(t.at(r, c), Felt()) << r << "," << c;
  EXPECT_EQ(t.at(0, 14), note_v1::PK_DOMAIN);
  EXPECT_EQ(t.at(0, 45), note_v1::PK_DOMAIN);
  for (size_t r = 128; r < 256; r += 17) t.at(r, r % 46) = t.at(r, r % 46) + Felt(5);
  EXPECT_EQ(first_fault(air, t), "");
  // The same note twice (same key and position) satisfies the circuit with equal nullifiers.
  V6 twice(1, 1, 1);
  twice.ins[1] = twice.ins[0];
  twice.outs = outputs(1100000, 0);
  const Pool pool(1, {twice.ins[0]}, {1});
  auto ww = spend_full_v6::SpendV6Witness::make(pool.root, twice.ins, twice.outs, {&pool.paths[0], &pool.paths[0]});
  ASSERT_TRUE(ww.ok());
  const TraceTable tt = ww->build_trace_seeded(84, kSeed);
  const auto in = spend_full_v6::public_inputs_from_trace(tt);
  EXPECT_EQ(in.nullifier1, in.nullifier2);
  EXPECT_EQ(first_fault(spend_full_v6::SpendFullV6Air({46, 256, {}}, in, options()), tt), "");
}

TEST(V6Soundness, EditedTracesAreNamedAndForcedProofsRefused) {
  V6 v(1, 0, 1);
  const auto w = std::move(v.witness()).value();
  const TraceTable honest = w.build_trace_seeded(84, kSeed);
  struct Cheat {
    const char* name;
    std::function<void(TraceTable&, spend_full_v6::SpendFullV6PublicInputs&)> edit;
    const char* fault;
  };
  const Cheat cheats[] = {
      {"second sibling changed in block 1",
       [](TraceTable& t, auto&) {
         for (size_t r = 64; r < 128; ++r) t.at(r, 35) = t.at(r, 35) + Felt(1);
       },
       "transition constraint 22 fails at row 63"},
      {"second direction flipped in block 1",
       [](TraceTable& t, auto&) {
         for (size_t r = 64; r < 128; ++r) t.at(r, 36) = Felt(1) - t.at(r, 36);
       },
       "transition constraint 22 fails at row 63"},
      {"input 2 value raised without conservation",
       [](TraceTable& t, auto&) { t.at(0, 41) = t.at(0, 41) + Felt(1); }, "transition constraint 9 fails at row 0"},
      {"fee changed", [](TraceTable&, auto& in) { in.fee = in.fee + Felt(1); }, "assertion 1 fails at row 0"},
      {"nullifiers swapped", [](TraceTable&, auto& in) { std::swap(in.nullifier1, in.nullifier2); },
       "assertion 3 fails at row 63"},
  };
  for (const auto& c : cheats) {
    TraceTable t = honest;
    auto in = v.inputs();
    c.edit(t, in);
    const spend_full_v6::SpendFullV6Air air({46, 256, {}}, in, options());
    EXPECT_EQ(first_fault(air, t), c.fault) << c.name;
    expect_forced_proof_refused(air, t);
  }
}

}  // namespace
