/*
 * Checks the Rescue permutation, its hash and the v7 parameter tables against fixed expectations.
 * The constants and known answers are parsed from a text file at run time, so the embedded tables
 * are compared with a second reading of the same data. Later tests rebuild the hash from single
 * rounds, then run the round constraints over the base field and both extensions, on valid row
 * pairs and on pairs with one altered cell. The last two tests pin the periodic columns and the
 * limits on the proof options.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "ormek_shield/rescue.hpp"
#include "ormek_shield/v7_params.hpp"

namespace ormek_shield {
namespace {

// Reads the constants file independently of the build-time embedding.
struct DataFile {
  std::vector<std::vector<uint64_t>> mds, inv, ark1, ark2;
  std::vector<uint64_t> kat_perm, kat_digest;
};

// A header line picks the target for the number rows below it, and setting one pointer clears the
// other, so a row goes either to a table or to a flat answer list. Answer rows are appended to one
// vector, which lets an answer span several lines. If the file can't be opened, the EXPECT doesn't
// stop the function: it returns empty tables, and the callers' size ASSERTs fail before anything
// is indexed.
DataFile load_data() {
  std::ifstream in(std::string(ORMEK_SOURCE_DIR) + "/ormek/ormek-shield/data/rescue-prime-goldilocks-12.txt");
  EXPECT_TRUE(in.good());
  DataFile d;
  std::vector<std::vector<uint64_t>>* cur = nullptr;
  std::vector<uint64_t>* kat = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "MDS") { cur = &d.mds; kat = nullptr; continue; }
    if (line == "INV_MDS") { cur = &d.inv; kat = nullptr; continue; }
    if (line == "ARK1") { cur = &d.ark1; kat = nullptr; continue; }
    if (line == "ARK2") { cur = &d.ark2; kat = nullptr; continue; }
    if (line.rfind("KAT permutation", 0) == 0) { kat = &d.kat_perm; cur = nullptr; continue; }
    if (line.rfind("KAT hash_elements", 0) == 0) { kat = &d.kat_digest; cur = nullptr; continue; }
    std::istringstream ss(line);
    std::vector<uint64_t> row;
    uint64_t v;
    while (ss >> v) row.push_back(v);
    if (cur) cur->push_back(row);
    if (kat) kat->insert(kat->end(), row.begin(), row.end());
  }
  return d;
}

TEST(Rescue, EmbeddedTablesMatchTheDataFile) {
  const auto d = load_data();
  ASSERT_EQ(d.mds.size(), 12u);
  ASSERT_EQ(d.inv.size(), 12u);
  ASSERT_EQ(d.ark1.size(), 7u);
  ASSERT_EQ(d.ark2.size(), 7u);
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = 0; j < 12; ++j) {
      ASSERT_EQ(rescue::mds()[i][j].value(), d.mds[i][j]);
      ASSERT_EQ(rescue::inv_mds()[i][j].value(), d.inv[i][j]);
    }
  for (size_t r = 0; r < 7; ++r)
    for (size_t i = 0; i < 12; ++i) {
      ASSERT_EQ(rescue::ark1()[r][i].value(), d.ark1[r][i]);
      ASSERT_EQ(rescue::ark2()[r][i].value(), d.ark2[r][i]);
    }
  // M * M^-1 = I.
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = 0; j < 12; ++j) {
      Felt s;
      // The running sum starts from a default-constructed Felt, so the identity check also relies
      // on that being zero.
      for (size_t k = 0; k < 12; ++k) s += rescue::mds()[i][k] * rescue::inv_mds()[k][j];
      ASSERT_EQ(s.value(), i == j ? 1u : 0u);
    }
}

TEST(Rescue, KnownAnswersOfTheDataFile) {
  const auto d = load_data();
  ASSERT_EQ(d.kat_perm.size(), 12u);
  ASSERT_EQ(d.kat_digest.size(), 4u);
  rescue::State s;
  for (size_t i = 0; i < 12; ++i) s[i] = Felt(i);
  rescue::permute(s);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s[i].value(), d.kat_perm[i]) << i;
  std::array<Felt, 8> e;
  for (size_t i = 0; i < 8; ++i) e[i] = Felt(i + 1);
  const auto digest = rescue::hash_elements(e);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(digest[i].value(), d.kat_digest[i]) << i;
  // merge is the hash of the eight elements.
  EXPECT_EQ(rescue::merge({Felt(1), Felt(2), Felt(3), Felt(4)}, {Felt(5), Felt(6), Felt(7), Felt(8)}), digest);
}

TEST(Rescue, InverseSboxAndLoadedStateGiveTheHash) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) {
    const Felt x(rng());
    EXPECT_EQ(vesk_stark::pow7(rescue::inv_sbox(x)), x);
  }
  const std::array<Felt, 5> in{Felt(9), Felt(8), Felt(7), Felt(6), Felt(5)};
  rescue::State s{};
  // Cell 0 carries the element count, here 5, and the input starts at cell 4. The five values fill
  // cells 4 to 8 and the rest stay zero. After seven rounds the digest is read from cells 4 to 7.
  s[0] = Felt(5);
  for (size_t i = 0; i < 5; ++i) s[4 + i] = in[i];
  for (size_t r = 0; r < 7; ++r) rescue::apply_round(s, r);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the commas inside the braces.
  EXPECT_EQ((rescue::Digest{s[4], s[5], s[6], s[7]}), rescue::hash_elements(in));
}

template <class E>
std::vector<E> lift_all(std::span<const Felt> xs) {
  std::vector<E> out;
  for (auto x : xs) out.push_back(E::from_base(x));
  return out;
}

template <class E>
bool all_zero(std::span<const E> xs) {
  for (const auto& x : xs)
    if (!x.is_zero()) return false;
  return true;
}

template <class E>
void check_round_constraints() {
  const auto periodic = v7_params::periodic_columns();
  // A start column other than 0 and a row wider than the 12 state cells show that the constraints
  // honour the offset.
  const size_t a = 3, width = 20;
  std::vector<Felt> cur(width), nxt(width);
  std::mt19937_64 rng(7);
  for (size_t t = 0; t < 8; ++t) {
    for (auto& c : cur) c = Felt(rng());
    nxt = cur;
    std::vector<Felt> per(periodic.size());
    // Columns have periods of 8 or 256, so the row is reduced by each column's own length.
    for (size_t k = 0; k < per.size(); ++k) per[k] = periodic[k][t % periodic[k].size()];
    // Rows 0 to 6 of the eight-row cycle each hold one of the seven rounds. On row 7 nothing is
    // applied and nxt stays a copy of cur, which must still pass.
    if (t % 8 <= 6) rescue::apply_round(std::span<Felt, 12>(nxt.data() + a, 12), t % 8);
    auto pe = lift_all<E>(per);
    std::vector<E> out(12);
    auto check = [&](const std::vector<Felt>& n) {
      auto ce = lift_all<E>(cur), ne = lift_all<E>(n);
      rescue::round_constraints<E>(ce, ne, a, pe, pe[v7_params::kMaskColumn], out);
      return all_zero<E>(out);
    };
    // Round rows: valid pair gives zeros; the mask row frees the next row entirely.
    EXPECT_TRUE(check(nxt)) << t;
    for (size_t c = a; c < a + 12; ++c) {
      auto bad = nxt;
      bad[c] += Felt::one();
      // Adding one to a single next-row cell must be noticed on rows 0 to 6 and ignored on row 7,
      // so the expected result is true only there.
      EXPECT_EQ(check(bad), t % 8 == 7) << "row " << t << " column " << c;
    }
  }
}

TEST(Rescue, RoundConstraintsOverAllFields) {
  check_round_constraints<Felt>();
  check_round_constraints<vesk_stark::Ext2>();
  check_round_constraints<vesk_stark::Ext3>();
}

TEST(V7Params, PeriodicColumnsAndSizes) {
  const auto p = v7_params::periodic_columns();
  ASSERT_EQ(p.size(), 33u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(p[i].size(), 8u);
  for (size_t i = 25; i < 33; ++i) EXPECT_EQ(p[i].size(), 256u);
  EXPECT_EQ(p[0][0].value(), 13917550007135091859ULL);
  EXPECT_EQ(p[12 + 11][6].value(), 7706153020203677238ULL);
  // Seven rounds use rows 0 to 6, so this constant column has nothing to supply on row 7.
  EXPECT_TRUE(p[0][7].is_zero());
  EXPECT_EQ(p[24][7], Felt::one());
  // 16384 is 2^14, the highest power of two needed to write a 15-bit position such as 32767.
  EXPECT_EQ(p[30][135].value(), 16384u);
  EXPECT_TRUE(p[30][143].is_zero());
  size_t ones = 0;
  for (auto v : p[28]) ones += v == Felt::one();
  EXPECT_EQ(ones, 15u);
  size_t range = 0;
  for (auto v : p[32]) range += v == Felt::one();
  EXPECT_EQ(range, 58u);
  EXPECT_EQ(p[32][57], Felt::one());
  EXPECT_EQ(p[29][143], Felt::one());
  EXPECT_EQ(p[31][23], Felt::one());
}

TEST(V7Params, OptionsAndTraceLengthCheck) {
  auto o = v7_params::proof_options();
  EXPECT_EQ(o, (vesk_stark::ProofOptions{84, 8, 16, vesk_stark::FieldExtension::Quadratic, 8, 31}));
  EXPECT_FALSE(v7_params::trace_length_problem(o).has_value());
  EXPECT_GE(vesk_stark::conjectured_security_bits(o, 256), v7_params::kMinSecurityBits);
  // 95 and 96 queries sit on either side of the limit: with 96 the 152 rows no longer fit a
  // 256-row trace.
  o.num_queries = 95;
  EXPECT_FALSE(v7_params::trace_length_problem(o).has_value());
  o.num_queries = 96;
  EXPECT_EQ(v7_params::trace_length_problem(o).value(), "these options pad 152 rows to 512, not 256");
  EXPECT_FALSE(v7_params::depth_problem(15).has_value());
  EXPECT_EQ(v7_params::depth_problem(14).value(), "v7 is fixed at depth 15");
}

}  // namespace
}  // namespace ormek_shield
