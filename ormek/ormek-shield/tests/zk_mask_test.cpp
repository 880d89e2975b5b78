/*
 * Tests the random rows that hide a trace and the scan that looks for witness values in a finished
 * proof, first alone and then together on a small twelve-column permutation circuit.
 * build_perm_trace computes the real rows and masks the rest with fill_random_row,
 * perm_public_inputs reads the asserted cells back from that trace, and PermProver supplies the
 * secrets and the proof that prove_hiding works with. The padding mode is an environment variable
 * shared by the whole process, so each test that fills rows sets or clears it through PadEnv
 * first. Whether that setting has an effect depends on a build flag, and the expected values
 * follow it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "ormek_shield/rescue.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield/zk_mask.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_stark/verifier.hpp"

namespace ormek_shield {
namespace {

using vesk_stark::TraceTable;
using zk_mask::Leak;
using zk_mask::SecretCell;

// Sets ORMEK_ZK_PAD for one scope.
struct PadEnv {
  // A null pointer removes the variable, so the test does not depend on the environment it was
  // started in.
  explicit PadEnv(const char* v) {
    if (v) setenv("ORMEK_ZK_PAD", v, 1);
    else unsetenv("ORMEK_ZK_PAD");
  }
  // Removes the variable and does not bring back an earlier value, so two of these must not be
  // nested.
  ~PadEnv() { unsetenv("ORMEK_ZK_PAD"); }
};

#if defined(ORMEK_ZK_PAD_OVERRIDES)
// With the flag, "zero" and "hold" change how rows are filled; without it both are ignored and the
// rows stay random.
constexpr bool kOverrides = true;
#else
constexpr bool kOverrides = false;
#endif

std::array<uint8_t, 32> seed_of(uint8_t base) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(base + i);
  return s;
}

TEST(FillRandomRow, DerivationAndDeterminism) {
  PadEnv env(nullptr);
  std::vector<Felt> a(5), b(5), c(9);
  zk_mask::fill_random_row(seed_of(0), 5, a);
  // Independent vector: b3sum over seed 00..1f || row 5 || column 3, then (L mod p) + (H mod p) * 2^32.
  EXPECT_EQ(a[3].value(), 18422929657577037121ULL);
  zk_mask::fill_random_row(seed_of(0), 5, b);
  EXPECT_EQ(a, b);
  // The rows of five and nine cells share their first five values.
  zk_mask::fill_random_row(seed_of(0), 5, c);  // cell i does not depend on the row width
  EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin()));
  // A new row number or a new seed changes the row; if either were left out of the derivation,
  // masking rows would repeat.
  zk_mask::fill_random_row(seed_of(0), 6, b);
  EXPECT_NE(a, b);
  zk_mask::fill_random_row(seed_of(1), 5, b);
  EXPECT_NE(a, b);
}

TEST(FillRandomRow, PadSetting) {
  std::vector<Felt> random(4);
  {
    PadEnv env(nullptr);
    zk_mask::fill_random_row(seed_of(3), 200, random);
  }
  // Case and spaces count: near misses of the two modes must fall back to random rows and not
  // weaken the masking.
  for (const char* v : {"Zero", " zero", "random", "hold ", ""}) {
    PadEnv env(v);
    // The 77s show whether the call wrote the row: random filling replaces them, and "hold" leaves
    // them.
    std::vector<Felt> row(4, Felt(77));
    zk_mask::fill_random_row(seed_of(3), 200, row);
    EXPECT_EQ(row, random) << v;
  }
  {
    PadEnv env("zero");
    std::vector<Felt> row(4, Felt(77));
    zk_mask::fill_random_row(seed_of(3), 200, row);
    EXPECT_EQ(row, kOverrides ? std::vector<Felt>(4) : random);
  }
  {
    PadEnv env("hold");
    std::vector<Felt> row(4, Felt(77));
    zk_mask::fill_random_row(seed_of(3), 200, row);
    // "hold" does not fetch the previous row itself. The caller has to copy it in first, as
    // build_perm_trace does.
    EXPECT_EQ(row, kOverrides ? std::vector<Felt>(4, Felt(77)) : random);
  }
}

TEST(LeakScan, ThresholdsAndWindows) {
  using zk_mask::scan_proof_for_secrets_with_threshold;
  const std::vector<SecretCell> none;
  vesk_core::Bytes bytes(32, 0);
  // Seven bytes are shorter than one eight-byte window, so nothing can match.
  EXPECT_TRUE(scan_proof_for_secrets_with_threshold(vesk_core::Bytes(7, 0), std::vector<SecretCell>{{"v", Felt(0)}}, 3).empty());
  EXPECT_TRUE(scan_proof_for_secrets_with_threshold(bytes, none, 3).empty());
  // Nine zero bytes hold two windows of the value 0, ten hold three.
  vesk_core::Bytes nine(9, 0), ten(10, 0);
  const std::vector<SecretCell> zero{{"value", Felt(0)}};
  // Windows overlap and start at every byte: 9 - 8 + 1 = 2 stays below the threshold, 10 - 8 + 1 =
  // 3 reaches it.
  EXPECT_TRUE(scan_proof_for_secrets_with_threshold(nine, zero, 3).empty());
  EXPECT_EQ(scan_proof_for_secrets_with_threshold(ten, zero, 3), (std::vector<Leak>{{"value", 0, 3}}));
  // A value with at most four zero bytes is reported on its first occurrence.
  vesk_core::Bytes b(40, 0x11);
  const uint64_t dense = 0x1122334455000000ULL;  // three zero bytes
  // Offset 13 is not a multiple of eight, so a scan in aligned steps would miss the value.
  vesk_core::store_le64(b.data() + 13, dense);
  EXPECT_EQ(scan_proof_for_secrets_with_threshold(b, std::vector<SecretCell>{{"k", Felt(dense)}}, 3),
            (std::vector<Leak>{{"k", dense, 1}}));
  // 1000 has six zero bytes: two occurrences are not a finding, three are.
  vesk_core::Bytes c(64, 0xEE);
  vesk_core::store_le64(c.data() + 1, 1000);
  vesk_core::store_le64(c.data() + 20, 1000);
  const std::vector<SecretCell> thousand{{"output value", Felt(1000)}, {"output value", Felt(1000)}};
  EXPECT_TRUE(scan_proof_for_secrets_with_threshold(c, thousand, 3).empty());
  // The third copy reaches the threshold; the offsets 1, 20 and 40 keep the copies from
  // overlapping.
  vesk_core::store_le64(c.data() + 40, 1000);
  // Two secrets with the same label and value give two findings.
  EXPECT_EQ(scan_proof_for_secrets_with_threshold(c, thousand, 3),
            (std::vector<Leak>{{"output value", 1000, 3}, {"output value", 1000, 3}}));
}

TEST(SecretLists, SizesAndOrder) {
  TraceTable v7(67, 256), x2(92, 256);
  // Writes 1000 plus the column number into row 0, so a listed value names its column: 1083 came
  // from column 83.
  for (size_t c = 0; c < 92; ++c) x2.at(0, c) = Felt(1000 + c);
  const auto a = zk_mask::secret_cells_v7(v7);
  EXPECT_EQ(a.size(), 47u);
  EXPECT_EQ(a.front().label, "value");
  EXPECT_EQ(a[1].label, "spend key");
  EXPECT_EQ(a[12].label, "spend key");
  EXPECT_EQ(a.back().label, "output value");
  const auto b = zk_mask::secret_cells_v7x2(x2);
  EXPECT_EQ(b.size(), 61u);
  EXPECT_EQ(b[1].label, "value 2");
  EXPECT_EQ(b[1].value, Felt(1083));
  EXPECT_EQ(b[2].label, "position gap inverse");
  EXPECT_EQ(b[2].value, Felt(1091));
  for (size_t k = 2; k <= 7; ++k) {
    // The width follows from k: 1 + 48 + 43 = 92 for k = 2, and 6 + 96 + 43 = 145 for k = 4.
    TraceTable t(k * (k - 1) / 2 + 24 * k + 43, 256);
    // For k = 2 this is 47 + 13 + 1 = 61, the size of the merge list; the last term counts the
    // pairs of inputs.
    EXPECT_EQ(zk_mask::secret_cells_v7k(t).size(), 47 + 13 * (k - 1) + k * (k - 1) / 2) << k;
  }
  // For k = 2 the wide list names the same cells as the merge list.
  const auto w = zk_mask::secret_cells_v7k(x2);
  // Compares values without regard to order or labels, while a multiset still notices a value
  // listed twice.
  std::multiset<uint64_t> sb, sw;
  for (const auto& s : b) sb.insert(s.value.value());
  for (const auto& s : w) sw.insert(s.value.value());
  EXPECT_EQ(sb, sw);
  // 93 lies between the widths for k = 2 and k = 3, which are 92 and 118.
  EXPECT_DEATH(zk_mask::secret_cells_v7k(TraceTable(93, 256)), "not a wide-merge trace width");
}

// One hasher (columns 0..11) on the v7 row schedule: 19 independent permutations in
// rows 0..151, masking rows after. Asserts the first load and the first digest.
class PermAir : public vesk_stark::AirBase<PermAir> {
 public:
  PermAir(size_t n, std::vector<Felt> pub) : AirBase(vesk_stark::TraceInfo{12, n, {}}), pub_(std::move(pub)) {}
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override {
    // Each of the 12 constraints has degree 7 in the trace and is multiplied by periodic values
    // with a cycle of 8 rows.
    return std::vector<vesk_stark::TransitionDegree>(12, {7, {8}});
  }
  // Leaves 151 enforced steps, from row 0 -> 1 to row 150 -> 151, the last one between real rows.
  // With 256 rows 105 steps are exempt; one exemption fewer would tie random row 152 to row 151.
  size_t num_exemptions() const override { return trace_info().length - 151; }
  std::vector<std::vector<Felt>> periodic_columns() const override { return v7_params::periodic_columns(); }
  std::vector<vesk_stark::Assertion> assertions() const override {
    std::vector<vesk_stark::Assertion> a;
    // pub_ must hold 16 values: the 12 cells of row 0, then the 4 digest cells, which are columns
    // 4 to 7 of row 7.
    for (size_t i = 0; i < 12; ++i) a.push_back({i, 0, pub_[i]});
    for (size_t i = 0; i < 4; ++i) a.push_back({4 + i, 7, pub_[12 + i]});
    return a;
  }
  std::vector<Felt> public_inputs() const override { return pub_; }
  template <class E>
  void eval(std::span<const E> c, std::span<const E> n, std::span<const E> p, std::span<E> out) const {
    // The step from row 8c + 7 to 8c + 8 goes from a finished state to a fresh load, which is no
    // round, so the constraints have to vanish there as well.
    rescue::round_constraints<E>(c, n, 0, p, p[v7_params::kMaskColumn], out);
  }

 private:
  std::vector<Felt> pub_;
};

TraceTable build_perm_trace(size_t n, Felt secret, const std::array<uint8_t, 32>& seed) {
  TraceTable t(12, n);
  for (size_t c = 0; c < v7_params::kCycles; ++c) {
    // Every permutation takes eight rows: the load, then the states after rounds 0 to 6. 19 of
    // them fill rows 0 to 151. The cycle number in cell 4 makes the loads differ while the secret
    // stays the same.
    auto row = t.row(8 * c);
    row[0] = Felt(6);
    row[4] = Felt(c);
    row[5] = secret;
    for (size_t r = 0; r < 7; ++r) {
      auto next = t.row(8 * c + r + 1);
      // The round works in place, so the previous state is copied first and the earlier row stays
      // intact.
      std::copy(t.row(8 * c + r).begin(), t.row(8 * c + r).end(), next.begin());
      rescue::apply_round(std::span<Felt, 12>(next.data(), 12), r);
    }
  }
  for (size_t r = v7_params::kRealRows; r < n; ++r) {
    auto row = t.row(r);
    std::copy(t.row(r - 1).begin(), t.row(r - 1).end(), row.begin());  // the running row, for "hold"
    // Has to follow the copy, and rows have to be filled in ascending order: under "hold" row 152
    // takes row 151, row 153 takes row 152, and so on.
    zk_mask::fill_random_row(seed, r, row);
  }
  return t;
}

// Reads the values from the finished trace, so they agree with it; the order is the one PermAir's
// assertions index.
std::vector<Felt> perm_public_inputs(const TraceTable& t) {
  std::vector<Felt> pub(t.row(0).begin(), t.row(0).end());
  for (size_t i = 0; i < 4; ++i) pub.push_back(t.at(7, 4 + i));
  return pub;
}

class PermProver : public zk_mask::HidingProver {
 public:
  explicit PermProver(vesk_stark::ProofOptions o, std::optional<Felt> planted = std::nullopt)
      : options_(o), planted_(planted) {}
  const vesk_stark::ProofOptions& options() const override { return options_; }
  std::vector<SecretCell> secrets(const TraceTable& t) const override {
    // Row 8 is the load of the second permutation, whose cell 5 holds the secret.
    std::vector<SecretCell> s{{"secret", t.at(8, 5)}};
    if (planted_) s.push_back({"planted", *planted_});
    return s;
  }
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(const TraceTable& t) const override {
    // Builds the circuit from the trace being proved, so the prover needs no separate public
    // inputs.
    return vesk_stark::prove(PermAir(t.length(), perm_public_inputs(t)), t, options_);
  }

 private:
  vesk_stark::ProofOptions options_;
  std::optional<Felt> planted_;
};

TEST(HidingProver, PermutationTraceProvesAndVerifies) {
  PadEnv env(nullptr);
  const Felt secret(0x0123456789ABCDEFULL);
  auto trace = build_perm_trace(256, secret, seed_of(9));
  // Taken here because the trace is moved into the prover below.
  const auto pub = perm_public_inputs(trace);
  PermAir air(256, pub);
  // Checks the constraints on the plain trace first, so that a wrong trace is not mistaken for a
  // failure of the prover.
  ASSERT_TRUE(vesk_stark::check_trace(air, trace).empty());
  PermProver prover(v7_params::proof_options());
  auto proof = prover.prove_hiding(std::move(trace));
  ASSERT_TRUE(proof.ok()) << proof.error().debug_string();
  const auto bytes = vesk_stark::serialize_proof(*proof);
  EXPECT_TRUE(vesk_stark::verify_bytes(air, bytes).ok());
  // The secret appears nowhere in the proof bytes.
  EXPECT_TRUE(zk_mask::scan_proof_for_secrets_with_threshold(bytes, std::vector<SecretCell>{{"s", secret}}, 3).empty());
  // Another digest is refused.
  auto wrong = pub;
  // Index 13 is the second digest cell, since the first 12 values are the load.
  wrong[13] += Felt::one();
  EXPECT_FALSE(vesk_stark::verify_bytes(PermAir(256, wrong), bytes).ok());
}

TEST(HidingProver, LeakScanRefusesAProofThatShowsASecret) {
  PadEnv env(nullptr);
  // The header bytes 12, 0, 0, 8, 0, 0, 8, 1 open every proof of this shape: a secret with
  // that value stands in the proof bytes once.
  const Felt planted(vesk_core::load_le64(std::array<uint8_t, 8>{12, 0, 0, 8, 0, 0, 8, 1}.data()));
  // The planted value has four zero bytes, few enough for a single occurrence to count as a
  // finding.
  PermProver prover(v7_params::proof_options(), planted);
  auto r = prover.prove_hiding(build_perm_trace(256, Felt(5), seed_of(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, zk_mask::HidingError::Kind::WitnessLeaked);
  // Just the planted value is reported. The real secret, 5, has seven zero bytes and would need
  // three occurrences.
  ASSERT_EQ(r.error().findings.size(), 1u);
  EXPECT_EQ(r.error().findings[0].name, "planted");
  EXPECT_EQ(r.error().findings[0].occurrences, 1u);
  EXPECT_EQ(r.error().debug_string(),
            "WitnessLeaked([Leak { name: \"planted\", value: " + std::to_string(planted.value()) + ", occurrences: 1 }])");
}

TEST(HidingProver, MaskingCheck) {
  PadEnv env(nullptr);
  auto o = v7_params::proof_options();
  {
    // 256 rows under the standard options: reserved 104 >= required 92.
    PermProver p(o);
    EXPECT_TRUE(p.prove_hiding(build_perm_trace(256, Felt(3), seed_of(2))).ok());
  }
  {
    // Exactly 152 + queries + 8 rows pass the check; one query more fails it.
    o.num_queries = 96;
    // 96 + 8 = 104 equals the 256 - 152 = 104 rows reserved, so equality is enough. The prover
    // copies its options, and changing o afterwards leaves it alone.
    PermProver ok(o);
    EXPECT_TRUE(ok.prove_hiding(build_perm_trace(256, Felt(3), seed_of(2))).ok());
    o.num_queries = 97;
    PermProver short_of_one(o);
    auto r = short_of_one.prove_hiding(build_perm_trace(256, Felt(3), seed_of(2)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, zk_mask::HidingError::Kind::InsufficientMasking);
    EXPECT_EQ(r.error().reserved, 104u);
    EXPECT_EQ(r.error().required, 105u);
    EXPECT_EQ(r.error().debug_string(), "InsufficientMasking { reserved: 104, required: 105 }");
  }
  {
    PermProver p(v7_params::proof_options());
    // 128 rows are fewer than the 152 real ones; the reserve is reported as 0 and does not wrap
    // below zero. The trace is blank, and the refusal comes from the masking check before any
    // proving.
    auto r = p.prove_hiding(TraceTable(12, 128));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reserved, 0u);
    EXPECT_EQ(r.error().required, 92u);
  }
  {
    // A broken trace is the prover's error.
    auto t = build_perm_trace(256, Felt(3), seed_of(2));
    // Cell 2 of row 3 lies inside the first permutation, so the rounds into and out of that row no
    // longer hold. The row count is still sufficient, and the masking check passes.
    t.at(3, 2) += Felt::one();
    PermProver p(v7_params::proof_options());
    auto r = p.prove_hiding(std::move(t));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, zk_mask::HidingError::Kind::Prove);
  }
}

TEST(HidingProver, HoldRepeatsTheLastComputationRow) {
  PadEnv env("hold");
  // The variable is already set here, so the masking rows are filled in "hold" mode where the
  // build allows it.
  auto t = build_perm_trace(256, Felt(3), seed_of(2));
  for (size_t r = 152; r < 256; ++r) {
    if (kOverrides) {
      EXPECT_TRUE(std::equal(t.row(r).begin(), t.row(r).end(), t.row(151).begin())) << r;
    } else {
      // Without the build flag the setting is ignored and every masking row is random, so none of
      // them equals row 151.
      EXPECT_FALSE(std::equal(t.row(r).begin(), t.row(r).end(), t.row(151).begin())) << r;
    }
  }
}

}  // namespace
}  // namespace ormek_shield
