// The three v7 spend circuits: round trips, shapes, transcript binding, soundness
// against bad witnesses, builder preconditions and the proof header.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/spend_full_v7_2.hpp"
#include "ormek_shield/spend_full_v7_k.hpp"
#include "ormek_shield/v7_params.hpp"
#include "v7_fixture.hpp"
#include "vesk_stark/prover.hpp"
#include "vesk_stark/verifier.hpp"

namespace {

using namespace ormek_shield;
using namespace v7test;
namespace s1 = spend_full_v7;
namespace s2 = spend_full_v7_2;
namespace sk = spend_full_v7_k;
using vesk_stark::TraceInfo;
using vesk_stark::TraceTable;

const vesk_stark::ProofOptions kOpts = v7_params::proof_options();
constexpr uint64_t kP = kModulus;

// A one-input witness at `position` in a pool that also holds a foreign leaf.
struct One {
  // The pool initializer reads this note's commitment, so note must stay declared before pool.
  NoteV7 note = v7test::note(1000, 1);
  uint64_t position;
  Pool pool;
  MerklePathV7 path;
  // The defaults conserve value: 600 + 300 in outputs plus 100 public equals the note's 1000.
  std::array<OutputNoteV7, 2> outs{out(600, 1), out(300, 2)};
  Felt pv{100};
  // pos ^ 5 flips bits 0 and 2, so the foreign leaf can't land on pos. It also shares the upper
  // position bits, which places it in a subtree the path passes as a sibling.
  explicit One(uint64_t pos) : position(pos), pool({{pos, note.commitment()}, {pos ^ 5, dg(1, 2, 3, 4)}}) {
    path = pool.path(pos);
  }
  // Built from the current fields on each call, so a test that edits the witness and calls this
  // again gets a claim matching the edit. A test that wants a mismatch must take the claim before
  // editing.
  s1::SpendFullV7PublicInputs honest() const {
    return {pool.root(), note.nullifier(position), pv, outs[0].commitment(), outs[1].commitment(), std::nullopt};
  }
  TraceTable trace(uint8_t seed = 1) const {
    return s1::build_spend_full_v7_trace_seeded(note, path, pv, outs, kOpts, seed_of(seed));
  }
};

// k notes of one key at the given positions.
struct Many {
  std::vector<NoteV7> notes;
  std::vector<uint64_t> positions;
  std::vector<MerklePathV7> paths;
  Digest4 root;
  std::array<OutputNoteV7, 2> outs;
  Felt pv;
  // Note i is worth 100 * (i + 1), and the second output is always 7. Two notes with the default
  // public value give 300 = 243 + 7 + 50. Positions must be distinct, because a repeated one would
  // overwrite the earlier leaf in the map and leave that note without a valid path.
  explicit Many(std::vector<uint64_t> pos, uint64_t pv_value = 50) : positions(std::move(pos)), pv(pv_value) {
    std::map<uint64_t, Digest4> leaves;
    uint64_t total = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      notes.push_back(v7test::note(100 * (i + 1), 10 * i + 3));
      total += 100 * (i + 1);
      leaves[positions[i]] = notes.back().commitment();
    }
    Pool pool(leaves);
    root = pool.root();
    // Paths are taken only after all leaves are in the pool, since each leaf can change the
    // siblings of the others.
    for (uint64_t p : positions) paths.push_back(pool.path(p));
    outs = {out(total - pv_value - 7, 4), out(7, 5)};
  }
  // Pairs notes[i] with positions[i], so a test that reorders or replaces notes must keep both
  // vectors aligned.
  std::vector<Digest4> nullifiers() const {
    std::vector<Digest4> n;
    for (size_t i = 0; i < notes.size(); ++i) n.push_back(notes[i].nullifier(positions[i]));
    return n;
  }
  sk::SpendFullV7kPublicInputs honest_k() const {
    return {root, nullifiers(), pv, outs[0].commitment(), outs[1].commitment()};
  }
  s2::SpendFullV7x2PublicInputs honest_x2() const {
    auto n = nullifiers();
    return {root, n[0], n[1], pv, outs[0].commitment(), outs[1].commitment()};
  }
  TraceTable trace_k(uint8_t seed = 1) const {
    return sk::build_spend_full_v7k_trace_seeded(notes, paths, pv, outs, kOpts, seed_of(seed));
  }
  TraceTable trace_x2(uint8_t seed = 1) const {
    return s2::build_spend_full_v7x2_trace_seeded({notes[0], notes[1]}, {paths[0], paths[1]}, pv, outs, kOpts,
                                                  seed_of(seed));
  }
};

// One honest single-input proof, made once for the tests that only read it.
const vesk_stark::Proof& v7_proof() {
  // The static is initialised on the first call and shared afterwards, so callers must copy the
  // proof before changing it. Failure aborts because a gtest ASSERT can't be used in a function
  // that returns a value.
  static const vesk_stark::Proof proof = [] {
    One w(9);
    auto p = s1::SpendFullV7Prover(kOpts).prove_hiding(w.trace());
    if (!p.ok()) std::abort();
    return std::move(p).value();
  }();
  return proof;
}

// Returns an empty string when no fault is found, so comparing the result with "" prints the
// broken constraint if a test fails.
std::string faults_of(const vesk_stark::Air& air, const TraceTable& t) {
  auto f = vesk_stark::check_trace(air, t, 1);
  return f.empty() ? "" : f[0].describe();
}

TEST(SpendV7Circuit, SizesFollowTheInputCount) {
  One w(0);
  const s1::SpendFullV7Air a1(TraceInfo{67, 256, {}}, w.honest(), kOpts);
  EXPECT_EQ(a1.transition_degrees().size(), 184u);
  EXPECT_EQ(a1.assertions().size(), 20u);
  EXPECT_EQ(a1.public_inputs().size(), 17u);
  // 256 - 105 leaves 151 constrained steps, which are the steps between the 152 real rows, the
  // last going from row 150 to row 151.
  EXPECT_EQ(a1.num_exemptions(), 105u);
  EXPECT_EQ(a1.periodic_columns().size(), 33u);
  for (size_t k = 2; k <= 7; ++k) {
    std::vector<uint64_t> pos;
    for (size_t i = 0; i < k; ++i) pos.push_back(i * 3);
    Many m(pos);
    const sk::SpendFullV7kAir ak(TraceInfo{sk::width(k), 256, {}}, m.honest_k(), kOpts);
    // Setting k = 1 in these three formulas gives 184, 20 and 17, the sizes of the single-input
    // circuit above. For k = 2 the first one gives 110 + 148 + 2 = 260 constraints.
    EXPECT_EQ(ak.transition_degrees().size(), 110 + 74 * k + k * (k - 1)) << k;
    EXPECT_EQ(ak.assertions().size(), 9 * k + 11) << k;
    // The fixed 13 elements are four for the root, one public value and eight for the two output
    // commitments. Each nullifier adds four.
    EXPECT_EQ(ak.public_inputs().size(), 13 + 4 * k) << k;
  }
  // The widths used in these tests fit 43 + 24k + k(k - 1)/2, where the last term is the number of
  // input pairs. This gives 43 + 48 + 1 = 92 for two inputs and 43 + 168 + 21 = 232 for seven.
  EXPECT_EQ(sk::width(2), 92u);
  EXPECT_EQ(sk::width(7), 232u);
}

// The fixture's pool agrees with the tree module's root over the same leaves.
TEST(SpendV7Circuit, FixturePoolMatchesTheTree) {
  // Slots other than 3 and 39 hold the padding leaf, which Pool has to assume for positions it
  // isn't given if the two roots are to agree.
  std::vector<Digest4> leaves(40, note_v7::padding_leaf());
  leaves[3] = dg(1, 2, 3, 4);
  leaves[39] = dg(5, 6, 7, 8);
  const Pool pool({{3, leaves[3]}, {39, leaves[39]}});
  EXPECT_EQ(pool.root(), note_v7::sparse_root_v7(leaves, note_v7::kPoolCapacity));
}

TEST(SpendV7Circuit, SingleInputRoundTripsAtEdgePositions) {
  for (uint64_t pos : {uint64_t(0), uint64_t(32767), uint64_t(12345)}) {
    One w(pos);
    auto t = w.trace();
    EXPECT_EQ(s1::public_inputs_from_trace(t), w.honest()) << pos;
    const s1::SpendFullV7Air air(TraceInfo{67, 256, {}}, w.honest(), kOpts);
    EXPECT_EQ(faults_of(air, t), "") << pos;
    // Column 31 follows the position bits at both extremes: with no bit set it is zero on all 152
    // real rows, and with all 15 set it is non-zero on rows 0 to 135.
    for (size_t r = 0; r < 152; ++r) {
      if (pos == 0) {
        ASSERT_EQ(t.at(r, 31), Felt::zero()) << r;
      }
      if (pos == 32767 && r < 136) {
        ASSERT_NE(t.at(r, 31), Felt::zero()) << r;
      }
    }
    // The trace is moved into the prover, so the checks that read it have to come first.
    auto proof = s1::SpendFullV7Prover(kOpts).prove_hiding(std::move(t));
    ASSERT_TRUE(proof.ok()) << proof.error().debug_string();
    EXPECT_TRUE(s1::verify_spend_full_v7(*proof, w.honest()).ok()) << pos;
  }
}

TEST(SpendV7Circuit, ExtremeAmountsProve) {
  struct Case {
    uint64_t note, out0, out1, pv;
  };
  const uint64_t top = note_v7::kValueBound - 1;
  // Each case balances: the two outputs and the public value add up to the note. The first one
  // puts the largest allowed amount, 2^58 - 1, in both the note and an output.
  for (const Case c : {Case{top, top, 0, 0}, Case{1000, 0, 0, 1000}, Case{1000, 400, 600, 0}}) {
    One w(4);
    w.note = v7test::note(c.note, 2);
    // A new note has a new commitment, so the pool and then the path must be rebuilt in this
    // order. With the old path the builder would stop, because it requires the path to
    // authenticate the note.
    w.pool = Pool({{4, w.note.commitment()}});
    w.path = w.pool.path(4);
    w.outs = {out(c.out0, 1), out(c.out1, 2)};
    w.pv = Felt(c.pv);
    auto proof = s1::SpendFullV7Prover(kOpts).prove_hiding(w.trace());
    ASSERT_TRUE(proof.ok()) << proof.error().debug_string();
    EXPECT_TRUE(s1::verify_spend_full_v7(*proof, w.honest()).ok());
  }
}

TEST(SpendV7Circuit, TraceDependsOnSeedOnlyInMaskingRows) {
  One w(77);
  const auto a = w.trace(1), b = w.trace(1), c = w.trace(2);
  for (size_t r = 0; r < 256; ++r)
    for (size_t col = 0; col < 67; ++col) {
      ASSERT_EQ(a.at(r, col), b.at(r, col));
      if (r < 152) {
        ASSERT_EQ(a.at(r, col), c.at(r, col)) << r << "," << col;
      }
    }
  size_t differing = 0;
  // The seeds are fixed, so this count is repeatable. All 104 rows after row 151 must differ in
  // column 0 between seeds 1 and 2.
  for (size_t r = 152; r < 256; ++r) differing += !(a.at(r, 0) == c.at(r, 0));
  EXPECT_EQ(differing, 104u);
}

TEST(SpendV7Circuit, MergeRoundTripAndEqualsWideTraceForTwo) {
  Many m({5, 32767});
  // Both builders get the same seed, so the comparison can cover the masking rows as well as the
  // real ones.
  const auto x2 = m.trace_x2(3), k2 = m.trace_k(3);
  ASSERT_EQ(x2.width(), 92u);
  for (size_t r = 0; r < 256; ++r)
    for (size_t c = 0; c < 92; ++c) ASSERT_EQ(x2.at(r, c), k2.at(r, c)) << r << "," << c;
  EXPECT_EQ(s2::public_inputs_from_trace(x2), m.honest_x2());
  const s2::SpendFullV7x2Air air(TraceInfo{92, 256, {}}, m.honest_x2(), kOpts);
  EXPECT_EQ(faults_of(air, x2), "");

  auto px2 = s2::SpendFullV7x2Prover(kOpts).prove_hiding(m.trace_x2());
  ASSERT_TRUE(px2.ok()) << px2.error().debug_string();
  EXPECT_TRUE(s2::verify_spend_full_v7x2(*px2, m.honest_x2()).ok());
  // A wide proof for k = 2 proves the same statement under another constraint order:
  // it is no two-nullifier spend.
  auto pk2 = sk::SpendFullV7kProver(kOpts).prove_hiding(m.trace_k());
  ASSERT_TRUE(pk2.ok());
  EXPECT_TRUE(sk::verify_spend_full_v7k(*pk2, m.honest_k()).ok());
  auto refused = s2::verify_spend_full_v7x2(*pk2, m.honest_x2());
  ASSERT_FALSE(refused.ok());
  // Both circuits are 92 columns wide for two inputs, so the width check can't tell them apart and
  // the refusal has to come from the verifier itself.
  EXPECT_EQ(refused.error().kind, V7VerifyError::Kind::Verifier);
}

TEST(SpendV7Circuit, WideMergeProvesForEveryK) {
  for (size_t k = 2; k <= 7; ++k) {
    std::vector<uint64_t> pos;
    // Gives distinct positions spread over the tree: 1, 4100, 8199 and so on up to 24595 for seven
    // inputs. The case k = 3 swaps its last one for 32767, the rightmost leaf.
    for (size_t i = 0; i < k; ++i) pos.push_back((i * 4099 + 1) % 32768);
    if (k == 3) pos[2] = 32767;
    Many m(pos);
    auto t = m.trace_k();
    EXPECT_EQ(sk::public_inputs_from_trace(t), m.honest_k()) << k;
    auto proof = sk::SpendFullV7kProver(kOpts).prove_hiding(std::move(t));
    ASSERT_TRUE(proof.ok()) << k << " " << proof.error().debug_string();
    EXPECT_EQ(proof->main_width, sk::width(k));
    EXPECT_TRUE(sk::verify_spend_full_v7k(*proof, m.honest_k()).ok()) << k;
  }
}

TEST(SpendV7Circuit, InputOrderChangesTheStatement) {
  Many ab({3, 8}), ba({8, 3});
  // Same notes, swapped: rebuild `ba` with `ab`'s notes in the other order.
  ba.notes = {ab.notes[1], ab.notes[0]};
  ba.paths = {ab.paths[1], ab.paths[0]};
  ba.outs = ab.outs;
  ba.root = ab.root;
  // A nullifier depends on the note and its position, and both were swapped together. The same two
  // nullifiers therefore appear in exchanged slots, and the proof holds for one order only.
  auto pa = ab.honest_x2(), pb = ba.honest_x2();
  EXPECT_EQ(pa.nullifier0, pb.nullifier1);
  EXPECT_EQ(pa.nullifier1, pb.nullifier0);
  auto proof = s2::SpendFullV7x2Prover(kOpts).prove_hiding(ba.trace_x2());
  ASSERT_TRUE(proof.ok());
  EXPECT_TRUE(s2::verify_spend_full_v7x2(*proof, pb).ok());
  EXPECT_FALSE(s2::verify_spend_full_v7x2(*proof, pa).ok());
}

TEST(SpendV7Verify, ShapeAndRangeRefusalsComeBeforeCryptography) {
  using Kind = V7VerifyError::Kind;
  One w(9);
  const auto& good = v7_proof();
  // Edits a copy, so the shared proof stays as it was for the other tests.
  auto with = [&](auto f) {
    auto p = good;
    f(p);
    return p;
  };
  struct Row {
    const char* name;
    V7VerifyResult got;
    Kind kind;
    // This is compared with the error's got value, which is a trace length in the 512-row case and
    // zero where no measured size is reported.
    size_t expected, width;
  };
  auto pv_top = w.honest();
  // The bound itself is the smallest refused value, since amounts must be below it. The next case
  // uses p - 1, which stands for -1 in the field.
  pv_top.public_value = Felt(note_v7::kValueBound);
  auto pv_pm1 = w.honest();
  pv_pm1.public_value = Felt(kP - 1);
  Many three({1, 2, 3}), four({1, 2, 3, 4});
  const Row rows[] = {
      {"v7 proof as merge", s2::verify_spend_full_v7x2(good, Many({1, 2}).honest_x2()), Kind::WrongTraceWidth, 92, 67},
      {"aux segment", s1::verify_spend_full_v7(with([](auto& p) { p.aux_width = 1; p.aux_rands = 1; }), w.honest()),
       Kind::WrongTraceWidth, 67, 68},
      {"512 rows", s1::verify_spend_full_v7(with([](auto& p) { p.log_trace_length = 9; }), w.honest()),
       Kind::WrongTraceLength, 256, 512},
      {"public value 2^58", s1::verify_spend_full_v7(good, pv_top), Kind::PublicValueOutOfRange, 0, 0},
      {"public value p-1", s1::verify_spend_full_v7(good, pv_pm1), Kind::PublicValueOutOfRange, 0, 0},
      {"k = 1", sk::verify_spend_full_v7k(good, {w.pool.root(), {w.note.nullifier(9)}, Felt(1), {}, {}}),
       Kind::WrongTraceWidth, 92, 0},
      {"k = 8", sk::verify_spend_full_v7k(good, {{}, std::vector<Digest4>(8), Felt(1), {}, {}}),
       Kind::WrongTraceWidth, 92, 0},
      {"v7 proof as k = 4", sk::verify_spend_full_v7k(good, four.honest_k()), Kind::WrongTraceWidth, 145, 67},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(r.got.ok()) << r.name;
    EXPECT_EQ(r.got.error().kind, r.kind) << r.name;
    EXPECT_EQ(r.got.error().expected, r.expected) << r.name;
    EXPECT_EQ(r.got.error().got, r.width) << r.name;
  }
  (void)three;
  const V7VerifyError shown{Kind::WrongTraceWidth, 67, 92};
  EXPECT_EQ(shown.debug_string(), "WrongTraceWidth { expected: 67, got: 92 }");
}

TEST(SpendV7Verify, ThreeInputProofOfferedWithFourNullifiers) {
  Many three({1, 2, 3});
  auto proof = sk::SpendFullV7kProver(kOpts).prove_hiding(three.trace_k());
  ASSERT_TRUE(proof.ok());
  auto in = three.honest_k();
  in.nullifiers.push_back(dg(1, 1, 1, 1));
  auto r = sk::verify_spend_full_v7k(*proof, in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, V7VerifyError::Kind::WrongTraceWidth);
  // The expected width follows from the number of nullifiers claimed, four, while the proof has
  // the 118 columns of three inputs. The mismatch is therefore found from the widths alone.
  EXPECT_EQ(r.error().expected, 145u);
  EXPECT_EQ(r.error().got, 118u);
}

// Every public element, the unshield binding included, reaches the transcript before the
// first challenge: changing any one of them makes the proof fail.
TEST(SpendV7Verify, EveryPublicElementIsBound) {
  auto flip = [](std::vector<Felt> e, size_t i) {
    e[i] = e[i] + Felt::one();
    return e;
  };
  {
    One w(21);
    const std::array<uint8_t, 32> to = seed_of(0x42);
    auto bound = w.honest();
    bound.binding = unshield_binding(to);
    auto proof = s1::SpendFullV7Prover(kOpts, bound.binding).prove_hiding(w.trace());
    ASSERT_TRUE(proof.ok());
    ASSERT_TRUE(s1::verify_spend_full_v7(*proof, bound).ok());
    const auto elements = bound.to_elements();
    // The 17 elements of a plain single-input statement plus four for the binding.
    ASSERT_EQ(elements.size(), 21u);
    for (size_t i = 0; i < elements.size(); ++i) {
      auto e = flip(elements, i);
      s1::SpendFullV7PublicInputs in{{{e[0], e[1], e[2], e[3]}},
                                     {{e[4], e[5], e[6], e[7]}},
                                     e[8],
                                     {{e[9], e[10], e[11], e[12]}},
                                     {{e[13], e[14], e[15], e[16]}},
                                     std::array<Felt, 4>{e[17], e[18], e[19], e[20]}};
      // A public value at or above the bound would be refused by the range check and would say
      // nothing about the transcript. Here 100 becomes 101, so the element is still tested.
      if (in.public_value.value() >= note_v7::kValueBound) continue;
      EXPECT_FALSE(s1::verify_spend_full_v7(*proof, in).ok()) << "element " << i;
    }
    // Leaving the binding out altogether is a different statement from changing one of its
    // elements, so it gets its own check.
    auto unbound = bound;
    unbound.binding.reset();
    EXPECT_FALSE(s1::verify_spend_full_v7(*proof, unbound).ok()) << "binding dropped";
  }
  {
    Many m({2, 40});
    auto proof = s2::SpendFullV7x2Prover(kOpts).prove_hiding(m.trace_x2());
    ASSERT_TRUE(proof.ok());
    const auto base = m.honest_x2();
    for (size_t i = 0; i < 21; ++i) {
      auto in = base;
      // The pointers refer to this iteration's copy, so just one element differs from the honest
      // statement each time. The 21 cells are three digests of four, the public value and two
      // commitments of four.
      Felt* cells[21];
      size_t n = 0;
      for (auto* d : {&in.anchor, &in.nullifier0, &in.nullifier1})
        for (auto& f : d->d) cells[n++] = &f;
      cells[n++] = &in.public_value;
      for (auto* d : {&in.output_commitment0, &in.output_commitment1})
        for (auto& f : d->d) cells[n++] = &f;
      *cells[i] = *cells[i] + Felt::one();
      EXPECT_FALSE(s2::verify_spend_full_v7x2(*proof, in).ok()) << "merge element " << i;
    }
  }
  {
    Many m({2, 40, 41});
    auto proof = sk::SpendFullV7kProver(kOpts).prove_hiding(m.trace_k());
    ASSERT_TRUE(proof.ok());
    const auto base = m.honest_k();
    // 25 is four for the root, twelve for three nullifiers, one public value and eight for the
    // commitments.
    for (size_t i = 0; i < 25; ++i) {
      auto in = base;
      std::vector<Felt*> cells;
      for (auto& f : in.anchor.d) cells.push_back(&f);
      for (auto& n : in.nullifiers)
        for (auto& f : n.d) cells.push_back(&f);
      cells.push_back(&in.public_value);
      for (auto* d : {&in.output_commitment0, &in.output_commitment1})
        for (auto& f : d->d) cells.push_back(&f);
      ASSERT_EQ(cells.size(), 25u);
      *cells[i] = *cells[i] + Felt::one();
      EXPECT_FALSE(sk::verify_spend_full_v7k(*proof, in).ok()) << "wide element " << i;
    }
  }
}

// Soundness: witnesses that break the statement, built with the unchecked builders. The
// trace checker names the broken constraint or assertion and the engine refuses to
// prove against the honest statement.
TEST(SpendV7Soundness, BadWitnessesNeitherCheckNorProve) {
  struct Row {
    const char* name;
    TraceTable trace;
    std::unique_ptr<vesk_stark::Air> air;
  };
  std::vector<Row> rows;
  // The claim is passed separately from the witness, so a case can pair a bad witness with the
  // honest statement or with a statement made from the bad witness itself.
  auto single = [&](const char* name, const One& w, const s1::SpendFullV7PublicInputs& claim,
                    void (*tamper)(TraceTable&) = nullptr) {
    // The unchecked builder is needed because the seeded one would stop the program on these
    // witnesses before a trace existed.
    auto t = s1::build_v7_trace_unchecked(w.note, w.path, w.pv, w.outs, kOpts, seed_of(1));
    if (tamper) tamper(t);
    rows.push_back({name, std::move(t), std::make_unique<s1::SpendFullV7Air>(TraceInfo{67, 256, {}}, claim, kOpts)});
  };
  {
    One w(6);
    const auto claim = w.honest();
    One v = w;
    v.note = v7test::note(1001, 1);  // value not matching the commitment
    single("value", v, claim);
    One b = w;
    b.note = NoteV7::create(1000, {9, 2, 3, 4}, {11, 12, 13, 14}).value();  // blinding not matching
    single("blinding", b, claim);
    One s = w;
    s.path.siblings[3] = dg(1, 1, 1, 1);
    single("wrong sibling", s, claim);
    One d = w;
    d.path.directions[0] = !d.path.directions[0];
    single("flipped direction", d, claim);
    One o = w;
    // The note and its position stay the same, but a different neighbour at position 7 makes the
    // path climb to another root than the claimed one.
    o.path = Pool({{6, w.note.commitment()}, {7, dg(5, 5, 5, 5)}}).path(6);
    single("path of another tree", o, claim);
    single("position not the path's bits", w, claim, [](TraceTable& t) {
      // The same shift on all 256 rows keeps the differences between neighbouring rows of this
      // column unchanged, so the fault has to show in how the column is tied to something else.
      for (size_t r = 0; r < 256; ++r) t.at(r, 25) = t.at(r, 25) + Felt::one();
    });
    One hi = w;  // conserving in the field, but an output of 2^58
    // The outputs add up to p + 1000, which is 1000 in the field, so conservation holds there. The
    // claim is taken from this same witness, which leaves the ranges as the broken rule.
    hi.outs = {out(note_v7::kValueBound, 1), out(kP - note_v7::kValueBound + 1000, 2)};
    hi.pv = Felt(0);
    single("output 2^58", hi, hi.honest());
    One pm = w;  // output p - 1 wraps the sum around p
    // Here p - 1 + 901 + 100 is p + 1000, again 1000 in the field.
    pm.outs = {out(kP - 1, 1), out(901, 2)};
    single("output p-1", pm, pm.honest());
  }
  {
    Many m({4, 9});
    auto x2 = [&](const char* name, const Many& w, const s2::SpendFullV7x2PublicInputs& claim) {
      rows.push_back({name,
                      s2::build_v7x2_trace_unchecked({w.notes[0], w.notes[1]}, {w.paths[0], w.paths[1]}, w.pv, w.outs,
                                                     kOpts, seed_of(1)),
                      std::make_unique<s2::SpendFullV7x2Air>(TraceInfo{92, 256, {}}, claim, kOpts)});
    };
    Many same = m;  // both inputs at one position
    same.notes[1] = same.notes[0];
    same.paths[1] = same.paths[0];
    // Both inputs are now the 100 note, so the outputs are recomputed to 143 + 7, which with the
    // public 50 makes 200.
    same.outs = {out(100 + 100 - 50 - 7, 4), out(7, 5)};
    auto claim = same.honest_x2();
    // The positions vector still says 4 and 9, so honest_x2 derives the second nullifier for
    // position 9. Both inputs really use the path of position 4, so the claim must repeat the
    // first nullifier.
    claim.nullifier1 = claim.nullifier0;
    x2("two inputs at one position", same, claim);
    Many keys = m;  // input 1 of another spend key
    keys.notes[1] = NoteV7::create(200, {13, 14, 15, 16}, {99, 12, 13, 14}).value();
    auto kclaim = m.honest_x2();
    // The claim gets the nullifier of the replaced note at its position 9, so a stale nullifier
    // isn't what makes this case fail.
    kclaim.nullifier1 = keys.notes[1].nullifier(9);
    x2("two spend keys merged", keys, kclaim);
  }
  for (auto& r : rows) {
    auto faults = vesk_stark::check_trace(*r.air, r.trace, 1);
    ASSERT_FALSE(faults.empty()) << r.name;
    SCOPED_TRACE(std::string(r.name) + ": " + faults[0].describe());
    auto proved = vesk_stark::prove(*r.air, r.trace, kOpts);
    ASSERT_FALSE(proved.ok());
    EXPECT_EQ(proved.error(), vesk_stark::ProveError::ConstraintsNotSatisfied);
#ifdef VESK_STARK_TEST_HOOKS
    // Forced out of the engine anyway, the proof does not verify.
    vesk_stark::testing::set_force_unsatisfied(true);
    auto forced = vesk_stark::prove(*r.air, r.trace, kOpts);
    // The flag is cleared before the ASSERT, because a failing ASSERT leaves the test at once and
    // would keep it set for later proofs. The next row also needs prove to refuse again.
    vesk_stark::testing::set_force_unsatisfied(false);
    ASSERT_TRUE(forced.ok());
    EXPECT_FALSE(vesk_stark::verify(*r.air, *forced).ok());
#endif
  }
}

TEST(SpendV7Soundness, EqualPositionsMakeThePairConstraintMinusOne) {
  Many m({4, 9});
  m.notes[1] = m.notes[0];
  m.paths[1] = m.paths[0];
  auto t = s2::build_v7x2_trace_unchecked({m.notes[0], m.notes[1]}, {m.paths[0], m.paths[1]}, m.pv, m.outs, kOpts,
                                          seed_of(1));
  // Column 91 is the last of the 92. Equal positions have a zero difference, which has no inverse,
  // and the cell holds zero.
  EXPECT_EQ(t.at(0, 91), Felt::zero());
  const s2::SpendFullV7x2Air air(TraceInfo{92, 256, {}}, m.honest_x2(), kOpts);
  const auto periodic = v7_params::periodic_columns();
  std::vector<Felt> p(33), out(260);
  // Row 150 is the last one whose successor is still a real row. The pair constraint is the last
  // of the 260, and with a zero product it evaluates to 0 - 1, which is p - 1.
  for (size_t row : {size_t(0), size_t(77), size_t(150)}) {
    for (size_t i = 0; i < 33; ++i) p[i] = periodic[i][row % periodic[i].size()];
    air.evaluate(t.row(row), t.row(row + 1), p, out);
    EXPECT_EQ(out[259], Felt(kP - 1)) << row;
  }
}

TEST(SpendV7Soundness, ZeroOutputsProveUnderManySeeds) {
  // The loop value serves as both the position and the masking seed, so the two vary together.
  for (uint8_t s = 1; s <= 6; ++s) {
    One w(s);
    w.outs = {out(900, 1), out(0, 2)};
    auto proof = s1::SpendFullV7Prover(kOpts).prove_hiding(w.trace(s));
    ASSERT_TRUE(proof.ok()) << int(s) << " " << proof.error().debug_string();
  }
}

// The one-pass leak scan counts exactly what a scan per secret over every offset counts.
TEST(SpendV7Proof, LeakScanAgreesWithTheScanPerSecret) {
  vesk_core::Bytes bytes(5000);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  // The shift keeps five bits, so each byte is below 32. Eight such bytes form a number below
  // 2^61, which fits the field without reduction, so a sampled secret keeps the value found in the
  // bytes.
  for (auto& b : bytes) b = uint8_t((x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 59);
  std::vector<zk_mask::SecretCell> secrets;
  for (size_t i = 0; i < 40; ++i) {
    // The first eight secrets are the small numbers 0 to 7. The others are read from the byte
    // stream itself, so they are certain to occur at least once.
    const uint64_t v = i < 8 ? i : vesk_core::load_le64(bytes.data() + (i * 97) % 4990);
    secrets.push_back({std::string(1, char('a' + i % 7)), Felt(v)});
  }
  // A repeated secret must be reported once per entry, just as the plain loop does.
  secrets.push_back(secrets[12]);
  std::vector<zk_mask::Leak> naive;
  for (const auto& s : secrets) {
    size_t n = 0, zeros = 0;
    for (size_t j = 0; j + 8 <= bytes.size(); ++j) n += vesk_core::load_le64(bytes.data() + j) == s.value.value();
    for (int b = 0; b < 8; ++b) zeros += ((s.value.value() >> (8 * b)) & 0xFF) == 0;
    // A value with five or more zero bytes can occur by chance, so it needs three hits, while
    // others count from the first. The number 7 has seven zero bytes and falls under the higher
    // threshold.
    if (n >= (zeros >= 5 ? 3u : 1u)) naive.push_back({s.label, s.value.value(), n});
  }
  EXPECT_FALSE(naive.empty());
  EXPECT_EQ(zk_mask::scan_proof_for_secrets_with_threshold(bytes, secrets, 3), naive);
}

TEST(SpendV7Proof, HeaderBytesOfASingleInputProof) {
  const auto bytes = vesk_stark::serialize_proof(v7_proof());
  const std::vector<uint8_t> head{67, 0, 0, 8, 0, 0, 8, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 84, 8, 16, 2, 8, 31};
  // Checked first because the next line forms an iterator head.size() bytes into the proof, which
  // must not pass its end.
  ASSERT_GT(bytes.size(), head.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + head.size()), head);
}

// The builders' preconditions stop the program (callers check first).
TEST(SpendV7BuilderDeathTest, PreconditionsStop) {
  // In this style gtest starts the test binary again for each death check instead of only forking,
  // so the setup above the statement runs again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  One w(3);
  // The path comes from an empty pool, so it leads from a padding leaf at position 3 and not from
  // this note.
  EXPECT_DEATH(s1::build_spend_full_v7_trace_seeded(w.note, Pool({}).path(3), w.pv, w.outs, kOpts, seed_of(1)),
               "the path must authenticate this note's commitment");
  auto bad = w.outs;
  bad[0] = out(note_v7::kValueBound, 1);  // also not conserving: conservation is reported
  EXPECT_DEATH(s1::build_spend_full_v7_trace_seeded(w.note, w.path, w.pv, bad, kOpts, seed_of(1)),
               "non-conserving witness");
  // Two inputs of 2^58 - 1: conservation holds on the integers, the ranges do not.
  Many big({1, 2});
  const uint64_t top = note_v7::kValueBound - 1;
  big.notes = {v7test::note(top, 3), v7test::note(top, 13)};
  const Pool big_pool({{1, big.notes[0].commitment()}, {2, big.notes[1].commitment()}});
  // Only notes and paths are replaced. big.root still belongs to the first pool, which doesn't
  // matter here because the builders aren't given a root.
  big.paths = {big_pool.path(1), big_pool.path(2)};
  big.pv = Felt(0);
  big.outs = {out(top, 1), out(top, 2)};
  EXPECT_EQ(big.trace_x2().width(), 92u);
  // One unit moves from one output to the other, so the sum is unchanged and conservation passes.
  // That lets the range check be the one that stops the program.
  big.outs = {out(top + 1, 1), out(top - 1, 2)};
  EXPECT_DEATH(big.trace_x2(), "output value exceeds the range bound");
  EXPECT_DEATH(big.trace_k(), "output value exceeds the range bound");
  // Inputs of 2 * top are matched by top - 1 + 0 + top + 1, so again only the range of the public
  // value is wrong.
  big.outs = {out(top - 1, 1), out(0, 2)};
  big.pv = Felt(top + 1);
  EXPECT_DEATH(big.trace_x2(), "public value exceeds the range bound");
  auto short_path = w.path;
  short_path.siblings.pop_back();
  // Even the unchecked builder enforces the path depth and, below, the trace length, as both fix
  // the shape of the trace.
  EXPECT_DEATH(s1::build_v7_trace_unchecked(w.note, short_path, w.pv, w.outs, kOpts, seed_of(1)),
               "v7 is fixed at depth 15");
  auto many = kOpts;
  many.num_queries = 96;
  EXPECT_DEATH(s1::build_v7_trace_unchecked(w.note, w.path, w.pv, w.outs, many, seed_of(1)),
               "these options pad 152 rows to 512, not 256");
  many.num_queries = 95;
  EXPECT_EQ(s1::build_v7_trace_unchecked(w.note, w.path, w.pv, w.outs, many, seed_of(1)).length(), 256u);

  Many m({4, 9});
  auto two_keys = m;
  two_keys.notes[1] = NoteV7::create(200, {13, 14, 15, 16}, {99, 12, 13, 14}).value();
  EXPECT_DEATH(two_keys.trace_x2(), "a v7 merge spends two notes of ONE wallet");
  EXPECT_DEATH(two_keys.trace_k(), "a v7 merge spends notes of ONE wallet");
  auto same = m;
  // The inputs now add up to 200 while the outputs and public value still make 300. The expected
  // message shows that the duplicate is reported ahead of the imbalance.
  same.notes[1] = same.notes[0];
  same.paths[1] = same.paths[0];
  EXPECT_DEATH(same.trace_x2(), "the two inputs must be different notes");
  EXPECT_DEATH(same.trace_k(), "the inputs must be different notes");
  auto other_tree = m;
  // This path is valid for the second note, but its pool lacks the first note's leaf, so the two
  // paths end at different roots.
  other_tree.paths[1] = Pool({{9, m.notes[1].commitment()}}).path(9);
  EXPECT_DEATH(other_tree.trace_x2(), "both paths must climb to the same root");
  EXPECT_DEATH(other_tree.trace_k(), "every path must climb to the same root");
  auto one_path = m;
  one_path.paths.pop_back();
  EXPECT_DEATH(one_path.trace_k(), "one path per input");
}

}  // namespace
