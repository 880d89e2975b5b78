/*
 * Runs the prover and verifier end to end on the small constraint systems from the toy header. A
 * typical test builds a trace, takes the public output from its last row, proves, and then checks
 * that the honest proof passes and that altered proofs, statements or options are refused. Other
 * tests pin the byte format, the security estimate and the error codes, so a change in the order
 * of the verifier's checks can show up here as a different error.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "toy_airs.hpp"
#include "vesk_stark/prover.hpp"
#include "vesk_stark/verifier.hpp"

namespace vesk_stark {
namespace {

using toy::FibAir;
using toy::LaneAir;
using toy::SboxAir;

const ProofOptions kDefault{};  // 84 queries, blowup 8, grinding 16, quadratic, folding 8, remainder 31

// Uses EXPECT because the ASSERT macros return without a value and cannot appear in a function
// that returns a Proof.
Proof must_prove(const Air& air, const TraceTable& t, const ProofOptions& o = kDefault) {
  auto r = prove(air, t, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : describe(r.error()));
  return std::move(r).value();
}

TEST(Stark, FibonacciProvesAndVerifiesAtSeveralLengths) {
  for (size_t n : {8u, 64u, 512u}) {
    auto t = FibAir::build(n);
    // at() takes the row first, then the column, so this is b in the last row. Reading the result
    // from the trace makes the claimed statement true.
    FibAir air(n, t.at(n - 1, 1));
    ASSERT_TRUE(check_trace(air, t).empty());
    auto proof = must_prove(air, t);
    auto bytes = serialize_proof(proof);
    auto r = verify_bytes(air, bytes);
    EXPECT_TRUE(r.ok()) << n << ": " << (r.ok() ? "" : describe(r.error()));
    // A wrong public input is refused.
    FibAir wrong(n, t.at(n - 1, 1) + Felt::one());
    EXPECT_FALSE(verify_bytes(wrong, bytes).ok());
  }
}

TEST(Stark, ProofsAreDeterministic) {
  auto t = SboxAir::build(3, 16, 5, {Felt(4)});
  SboxAir air(3, 16, 5, {Felt(4)});
  // Two separate runs must agree byte for byte, so the prover may not draw on outside randomness
  // or let thread timing reach its output.
  EXPECT_EQ(serialize_proof(must_prove(air, t)), serialize_proof(must_prove(air, t)));
}

TEST(Stark, HeaderOfTheDefaultOptions) {
  auto t = FibAir::build(256);
  FibAir air(256, t.at(255, 1));
  auto bytes = serialize_proof(must_prove(air, t));
  // The expected prefix is written out by hand. A changed field order or width is caught even if
  // parser and serializer still agree with each other.
  const std::vector<uint8_t> head = {2, 0, 0, 8, 0, 0, 8, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 84, 8, 16, 2, 8, 31};
  ASSERT_GT(bytes.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  auto parsed = parse_proof(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->declared_width(), 2u);
  EXPECT_EQ(parsed->declared_length(), 256u);
  EXPECT_EQ(serialize_proof(*parsed), bytes);
  // Extra bytes after the trailing flag do not change the parse.
  auto longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  auto p2 = parse_proof(longer);
  ASSERT_TRUE(p2.ok());
  // Compares the parsed structures, since the serialized form of the longer input would not show
  // whether the extra bytes had been kept.
  EXPECT_EQ(*p2, *parsed);
  EXPECT_TRUE(verify(air, *p2).ok());
}

TEST(Stark, AllExtensionsProve) {
  auto t = LaneAir::build(64, Felt(3), Felt(5));
  LaneAir air(64, Felt(3), Felt(5), t.at(63, 0));
  ASSERT_TRUE(check_trace(air, t).empty());
  // With 64 rows and blowup 8 the domain has 2^9 points. Without an extension the estimate is 64 -
  // 9 - 1 = 54 bits, below the default floor; the quadratic field gives 128 - 9 - 1 = 118.
  for (auto ext : {FieldExtension::None, FieldExtension::Quadratic, FieldExtension::Cubic}) {
    ProofOptions o = kDefault;
    o.extension = ext;
    auto proof = must_prove(air, t, o);
    // Below the security floor without an extension; accepted when the floor is waived.
    EXPECT_EQ(verify(air, proof).ok(), ext != FieldExtension::None);
    if (ext == FieldExtension::None) {
      EXPECT_EQ(verify(air, proof).error(), VerifyError::InsufficientSecurity);
      EXPECT_TRUE(verify(air, proof, 0).ok());
    }
  }
}

TEST(Stark, MaskedSboxWithExemptionsAndFreeRows) {
  const size_t n = 64, w = 6;
  // One exemption leaves no free row, because the last row has no successor anyway. With 9, the
  // steps from row 55 on are free, so rows 56 to 63 hold filler. The last case, 33 of 64, is one
  // below the count refused further down.
  for (size_t ex : {size_t(1), size_t(9), n / 2 + 1}) {
    // Three inputs for six columns: the other three start from values that build() chooses and no
    // assertion fixes.
    std::vector<Felt> in = {Felt(11), Felt(12), Felt(13)};
    auto t = SboxAir::build(w, n, ex, in);
    SboxAir air(w, n, ex, in);
    ASSERT_TRUE(check_trace(air, t).empty()) << ex;
    auto proof = must_prove(air, t);
    EXPECT_TRUE(verify(air, proof).ok()) << ex;
  }
  // Too many exemptions is a constraint-system error on both sides.
  auto t = SboxAir::build(w, n, n / 2 + 2, {});
  SboxAir bad(w, n, n / 2 + 2, {});
  EXPECT_EQ(prove(bad, t, kDefault).error(), ProveError::BadConstraintSystem);
}

TEST(Stark, ProverRefusesBrokenTraces) {
  auto t = LaneAir::build(64, Felt(3), Felt(5));
  LaneAir air(64, Felt(3), Felt(5), t.at(63, 0));
  // Column 1 must repeat column 0 of the row before, so the step from row 19 into row 20 breaks on
  // constraint 1. The fault names the row where the step starts, not the altered cell's row.
  t.at(20, 1) += Felt::one();
  auto faults = check_trace(air, t);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, TraceFault::Kind::Transition);
  EXPECT_EQ(faults[0].row, 19u);
  EXPECT_EQ(faults[0].index, 1u);
  EXPECT_EQ(prove(air, t, kDefault).error(), ProveError::ConstraintsNotSatisfied);
  // An unmet assertion.
  auto t2 = LaneAir::build(64, Felt(3), Felt(5));
  // The trace starts with y = 5 while the claim says 6. The output still matches, so just the
  // second assertion, index 1, fails.
  LaneAir air2(64, Felt(3), Felt(6), t2.at(63, 0));
  auto f2 = check_trace(air2, t2);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_EQ(f2[0].kind, TraceFault::Kind::Assertion);
  EXPECT_EQ(f2[0].index, 1u);
  EXPECT_FALSE(prove(air2, t2, kDefault).ok());
  // Shape mismatch.
  EXPECT_EQ(prove(air, FibAir::build(32), kDefault).error(), ProveError::BadTraceShape);
  // Degree 7 without cycles needs 6 segments: blowup 4 is too small.
  ProofOptions o = kDefault;
  o.blowup = 4;
  auto t3 = LaneAir::build(64, Felt(3), Felt(5));
  EXPECT_EQ(prove(air, t3, o).error(), ProveError::DegreeTooHigh);
}

TEST(Security, ConjecturedBitsAndAcceptanceFloor) {
  ProofOptions o;
  EXPECT_EQ(conjectured_security_bits(o, 256), 116u);  // min(128 - 11, 252 + 16) - 1
  o.extension = FieldExtension::None;
  // min(64 - 11, 252 + 16) - 1 = 52: the small field is the limit here, not the queries.
  EXPECT_EQ(conjectured_security_bits(o, 256), 52u);
  o = ProofOptions{};
  o.num_queries = 29;  // 3 * 29 = 87 query bits + 16 grinding
  // min(117, 87 + 16) - 1 = 102: the query side is now the smaller one.
  EXPECT_EQ(conjectured_security_bits(o, 256), 102u);
  o.num_queries = 26;  // 78 bits: below 80, no grinding credit
  EXPECT_EQ(conjectured_security_bits(o, 256), 77u);
  o = ProofOptions{};
  o.extension = FieldExtension::Cubic;
  // Before the cap the estimate is min(192 - 11, 252 + 16) - 1 = 180.
  EXPECT_EQ(conjectured_security_bits(o, 256), 128u);  // capped by the hash

  // A proof that verifies but lacks 90 bits is refused.
  auto t = FibAir::build(64);
  FibAir air(64, t.at(63, 1));
  ProofOptions weak = kDefault;
  // 20 queries at 3 bits make 60, too few for grinding credit, and minus 1 leaves 59. That lies
  // between the default floor and the explicit floor of 50 used below.
  weak.num_queries = 20;
  auto proof = must_prove(air, t, weak);
  EXPECT_EQ(verify(air, proof).error(), VerifyError::InsufficientSecurity);
  EXPECT_TRUE(verify(air, proof, 50).ok());
}

TEST(ProofBytes, ParserRefusals) {
  auto t = FibAir::build(64);
  FibAir air(64, t.at(63, 1));
  const auto good = serialize_proof(must_prove(air, t));
  // Changes one byte in a fresh copy, so the cases do not build on one another. The offsets from
  // 15 on assume empty metadata and the 8-byte modulus; a change to the header layout has to move
  // them.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  EXPECT_FALSE(parse_proof(vesk_core::Bytes{2, 0, 0}).ok());
  EXPECT_FALSE(parse_proof(with(0, 0)).ok());                    // width 0
  EXPECT_FALSE(parse_proof(with(1, 253)).ok());                  // 2 + 253 > 254
  EXPECT_FALSE(parse_proof(with(2, 1)).ok());                    // random elements without aux
  EXPECT_FALSE(parse_proof(with(3, 2)).ok());                    // 4 rows
  EXPECT_FALSE(parse_proof(with(6, 0)).ok());                    // empty modulus
  EXPECT_FALSE(parse_proof(with(15, 0)).ok());                   // 0 queries
  EXPECT_FALSE(parse_proof(with(16, 3)).ok());                   // blowup 3
  EXPECT_FALSE(parse_proof(with(16, 1)).ok());                   // blowup 1
  EXPECT_FALSE(parse_proof(with(17, 33)).ok());                  // grinding 33
  EXPECT_FALSE(parse_proof(with(18, 4)).ok());                   // extension 4
  EXPECT_FALSE(parse_proof(with(19, 32)).ok());                  // folding 32
  EXPECT_FALSE(parse_proof(with(20, 30)).ok());                  // remainder 30
  EXPECT_FALSE(parse_proof(with(good.size() - 1, 2)).ok());      // trailing flag 2
  EXPECT_FALSE(parse_proof(with(good.size() - 1, 1)).ok());      // flag 1 without its section
  // Cuts at every 97th length, starting with empty input. Each cut is shorter than the proof, so
  // none may parse.
  for (size_t cut = 0; cut < good.size(); cut += 97) EXPECT_FALSE(parse_proof(vesk_core::ByteSpan(good.data(), cut)).ok());
  // Flag 1 followed by a length and that many bytes parses, and is refused by the verifier.
  auto trailing = good;
  // A serialized proof ends with the trailing flag, so back() is that flag and the appended bytes
  // form its section.
  trailing.back() = 1;
  trailing.insert(trailing.end(), {2, 0xAA, 0xBB});
  auto p = parse_proof(trailing);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->trailing.size(), 2u);
  // The parser accepts the section and verify() refuses it by its nonzero flag, before any
  // hashing.
  EXPECT_EQ(verify(air, *p).error(), VerifyError::UnsupportedProof);
  // The length must be in its shortest form.
  auto padded = good;
  padded.back() = 1;
  // Spells the length 2 in two bytes where one would do. Accepting it would give the same proof
  // two encodings.
  padded.insert(padded.end(), {0x82, 0x00, 0xAA, 0xBB});
  EXPECT_FALSE(parse_proof(padded).ok());
  // Aux width 1 with one random element (and its second trace query set) parses; the
  // declared width counts both segments and the verifier refuses the segment.
  Proof aux = parse_proof(good).value();
  aux.aux_width = 1;
  aux.aux_rands = 1;
  // The parser expects a second set of trace openings once an auxiliary segment is declared. A
  // copy of the first set is enough, because verification stops before reading it.
  aux.trace_queries.push_back(aux.trace_queries[0]);
  auto pa = parse_proof(serialize_proof(aux));
  ASSERT_TRUE(pa.ok());
  EXPECT_EQ(pa->declared_width(), 3u);
  EXPECT_EQ(pa->trace_queries.size(), 2u);
  EXPECT_EQ(verify(air, *pa).error(), VerifyError::UnsupportedProof);
  // Trace query values come first, 8 bytes per base-field value.
  const Proof gp = parse_proof(good).value();
  // The width is 2 and an element takes 8 bytes, so an opened row takes 16 bytes.
  EXPECT_EQ(gp.trace_queries[0].values.size(), size_t(gp.num_unique_queries) * 2 * 8);
  EXPECT_EQ(gp.trace_queries[0].paths.size() % 32, 0u);
}

// Flips bytes across every section of a valid proof; each change must be refused.
void expect_every_change_refused(const Air& air, const vesk_core::Bytes& good, size_t stride) {
  size_t tried = 0;
  // Steps byte by byte through the first and last 64 bytes, where small header and trailer fields
  // sit, and by stride in between.
  for (size_t i = 0; i < good.size(); i += (i < 64 || i + 64 > good.size()) ? 1 : stride) {
    auto b = good;
    // The flipped bit follows the offset. An odd stride such as 61 or 151 changes i % 8 at every
    // step and so reaches all eight bit positions.
    b[i] ^= uint8_t(1u << (i % 8));
    ASSERT_FALSE(verify_bytes(air, b).ok()) << "byte " << i << " of " << good.size();
    ++tried;
  }
  // Catches an empty input, for which the loop would pass without testing anything.
  EXPECT_GT(tried, 0u);
}

TEST(Soundness, TamperedProofsAreRefusedInEverySection) {
  auto t = LaneAir::build(64, Felt(9), Felt(10));
  LaneAir air(64, Felt(9), Felt(10), t.at(63, 0));
  const auto good = serialize_proof(must_prove(air, t));
  ASSERT_TRUE(verify_bytes(air, good).ok());
  expect_every_change_refused(air, good, 61);
  // The cubic extension's sections too.
  ProofOptions cubic = kDefault;
  cubic.extension = FieldExtension::Cubic;
  const auto good3 = serialize_proof(must_prove(air, t, cubic));
  ASSERT_TRUE(verify_bytes(air, good3).ok());
  expect_every_change_refused(air, good3, 151);
}

// Every single-byte change of a whole proof (slow: set VESK_STARK_EXHAUSTIVE=1).
TEST(Soundness, EverySingleByteChangeIsRefused) {
  if (!std::getenv("VESK_STARK_EXHAUSTIVE")) GTEST_SKIP() << "set VESK_STARK_EXHAUSTIVE=1";
  auto t = FibAir::build(64);
  FibAir air(64, t.at(63, 1));
  const auto good = serialize_proof(must_prove(air, t));
  // Tries the low bit, the high bit and all bits of every byte. None of the masks is zero, so b
  // always differs from the valid proof.
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t delta : {uint8_t(1), uint8_t(0x80), uint8_t(0xFF)}) {
      auto b = good;
      b[i] ^= delta;
      ASSERT_FALSE(verify_bytes(air, b).ok()) << "byte " << i;
    }
}

TEST(Soundness, SectionSwapsAndPublicInputs) {
  auto t = SboxAir::build(4, 32, 9, {Felt(1), Felt(2)});
  SboxAir air(4, 32, 9, {Felt(1), Felt(2)});
  auto proof = must_prove(air, t);
  ASSERT_TRUE(verify(air, proof).ok());
  SboxAir other(4, 32, 9, {Felt(1), Felt(3)});
  EXPECT_FALSE(verify(other, proof).ok());
  // This system asks for less than the one proved, since one input assertion is gone. The proof
  // must still fail, because it is bound to its own list of public inputs.
  SboxAir fewer(4, 32, 9, {Felt(1)});
  EXPECT_FALSE(verify(fewer, proof).ok());
  // Works on a copy and calls verify() directly, so it can reach states that the parser would not
  // produce.
  auto mutate = [&](auto&& f) {
    Proof p = proof;
    f(p);
    return verify(air, p);
  };
  EXPECT_FALSE(mutate([](Proof& p) { p.ood_trace.swap(p.ood_constraints); }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.fri_partitions = 2; }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.ood_aux_trace.push_back(0); }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.num_unique_queries--; }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.options.num_queries = 90; }).ok());
  // verify() has no check on metadata itself. The refusal comes from the transcript: different
  // metadata there leads to different challenges.
  EXPECT_FALSE(mutate([](Proof& p) { p.metadata.push_back(1); }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.modulus.push_back(0); }).ok());
  EXPECT_FALSE(mutate([](Proof& p) { p.pow_nonce ^= 1; }).ok());
  // An additional layer breaks the rule that there is exactly one opened layer per fold.
  EXPECT_FALSE(mutate([](Proof& p) { p.fri_layers.push_back({}); }).ok());
  EXPECT_FALSE(mutate([](Proof& p) {
    auto& b = p.trace_queries[0].paths;
    // Drops the last 32-byte node; min() keeps the iterator in range if fewer bytes are present.
    b.erase(b.end() - std::min<std::ptrdiff_t>(32, std::ssize(b)), b.end());
  }).ok());
  // A trace value replaced by a non-canonical form of the same residue is refused.
  EXPECT_EQ(mutate([](Proof& p) {
              auto& v = p.trace_queries[0].values;
              uint64_t x = vesk_core::load_le64(v.data());
              // The sum must fit in 64 bits: the largest x taken here, 0xFFFFFFFD, gives 2^64 - 2.
              // For larger values the modulus itself is written, a non-canonical zero. Either way
              // the element check runs before the Merkle check, hence this error and not
              // TraceCommitment.
              if (x < 0xFFFFFFFEULL) vesk_core::store_le64(v.data(), x + kModulus);
              else vesk_core::store_le64(v.data(), kModulus);
            }).error(),
            VerifyError::NonCanonicalElement);
}

}  // namespace
}  // namespace vesk_stark
