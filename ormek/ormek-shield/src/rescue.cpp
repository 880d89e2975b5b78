#include "ormek_shield/rescue.hpp"

#include <string_view>

#include "vesk_core/bytes.hpp"

namespace ormek_shield::rescue {

namespace {

// The constants file, embedded by the build (one raw string literal).
constexpr std::string_view kConstantsText =
#include "rescue_constants_text.inc"
    ;

struct ParsedTables {
  uint64_t mds[144] = {};
  uint64_t inv[144] = {};
  uint64_t ark1[84] = {};
  uint64_t ark2[84] = {};
  bool ok = false;
};

// Reads `rows` lines of 12 canonical decimal values after the line `name`.
constexpr bool read_section(std::string_view t, std::string_view name, uint64_t* out, size_t rows) {
  size_t pos = 0;
  for (;;) {
    const size_t end = t.find('\n', pos);
    if (end == std::string_view::npos) return false;
    if (t.substr(pos, end - pos) == name) {
      pos = end + 1;
      break;
    }
    pos = end + 1;
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < 12; ++c) {
      unsigned __int128 v = 0;
      size_t digits = 0;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        v = v * 10 + static_cast<unsigned>(t[pos] - '0');
        if (v >= kModulus) return false;
        ++pos;
        ++digits;
      }
      if (digits == 0 || pos >= t.size()) return false;
      const char sep = c == 11 ? '\n' : ' ';
      if (t[pos] != sep) return false;
      ++pos;
      out[r * 12 + c] = static_cast<uint64_t>(v);
    }
  }
  return true;
}

constexpr ParsedTables parse_tables() {
  ParsedTables p;
  p.ok = read_section(kConstantsText, "MDS", p.mds, 12) && read_section(kConstantsText, "INV_MDS", p.inv, 12) &&
         read_section(kConstantsText, "ARK1", p.ark1, 7) && read_section(kConstantsText, "ARK2", p.ark2, 7);
  return p;
}

constexpr ParsedTables kParsed = parse_tables();
static_assert(kParsed.ok, "malformed Rescue-Prime constants file");
// The instance is pinned by its first matrix row, the first row of its inverse and
// corner entries of both constant tables.
constexpr uint64_t kFirstRow[12] = {7, 23, 8, 26, 13, 10, 9, 7, 6, 22, 21, 8};
constexpr bool circulant(const uint64_t (&m)[144], const uint64_t (&first)[12]) {
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = 0; j < 12; ++j)
      if (m[i * 12 + j] != first[(j + 12 - i) % 12]) return false;
  return true;
}
static_assert(circulant(kParsed.mds, kFirstRow));
constexpr uint64_t kInvFirstRow[12] = {14868391535953158196ULL, 13278298489594233127ULL, 389999932707070822ULL,
                                       9782021734907796003ULL,  4829905704463175582ULL,  7567822018949214430ULL,
                                       14205019324568680367ULL, 15489674211196160593ULL, 17636013826542227504ULL,
                                       16254215311946436093ULL, 3641486184877122796ULL,  11069068059762973582ULL};
static_assert(circulant(kParsed.inv, kInvFirstRow));
static_assert(kParsed.ark1[0] == 13917550007135091859ULL && kParsed.ark1[1] == 16002276252647722320ULL &&
              kParsed.ark1[2] == 4729924423368391595ULL && kParsed.ark1[83] == 7431110942091427450ULL);
static_assert(kParsed.ark2[0] == 7989257206380839449ULL && kParsed.ark2[1] == 8639509123020237648ULL &&
              kParsed.ark2[2] == 6488561830509603695ULL && kParsed.ark2[83] == 7706153020203677238ULL);

template <size_t R>
constexpr std::array<std::array<Felt, 12>, R> to_felts(const uint64_t (&m)[R * 12]) {
  std::array<std::array<Felt, 12>, R> out{};
  for (size_t i = 0; i < R; ++i)
    for (size_t j = 0; j < 12; ++j) out[i][j] = Felt::from_canonical(m[i * 12 + j]);
  return out;
}

constexpr Matrix kMds = to_felts<12>(kParsed.mds);
constexpr Matrix kInvMds = to_felts<12>(kParsed.inv);
constexpr RoundConstants kArk1 = to_felts<7>(kParsed.ark1);
constexpr RoundConstants kArk2 = to_felts<7>(kParsed.ark2);

// M s with small matrix entries: the twelve products fit a 128-bit sum, one reduction.
void apply_mds(std::span<Felt, kStateWidth> s) {
  State out;
  for (size_t i = 0; i < kStateWidth; ++i) {
    unsigned __int128 acc = 0;
    for (size_t j = 0; j < kStateWidth; ++j)
      acc += static_cast<unsigned __int128>(kParsed.mds[i * 12 + j]) * s[j].value();
    out[i] = Felt::reduce128(acc);
  }
  for (size_t i = 0; i < kStateWidth; ++i) s[i] = out[i];
}

// s^(1/7) for all twelve lanes at once by an addition chain of 63 squarings and 9
// multiplications. In binary the exponent is (100){10} 0 (110){10} 111, so:
//   t1 = x^b10, t2 = x^b100, t3 = x^(100)2, t4 = x^(100)4, t5 = x^(100)8, t6 = x^(100)10,
//   t7 = t6^(2^31) t6, result = ((t7^2 t6)^2)^2 * t2 * t1 * x.
// The lane loop is innermost so that twelve independent multiplications are in flight.
void inv_sbox_all(std::span<Felt, kStateWidth> s) {
  using Lanes = State;
  auto sq_mul = [](Lanes a, unsigned squarings, const Lanes& m) {
    for (unsigned q = 0; q < squarings; ++q)
      for (size_t l = 0; l < kStateWidth; ++l) a[l] = a[l] * a[l];
    for (size_t l = 0; l < kStateWidth; ++l) a[l] = a[l] * m[l];
    return a;
  };
  Lanes x, t1, t2;
  for (size_t l = 0; l < kStateWidth; ++l) {
    x[l] = s[l];
    t1[l] = x[l] * x[l];
    t2[l] = t1[l] * t1[l];
  }
  const Lanes t3 = sq_mul(t2, 3, t2);
  const Lanes t4 = sq_mul(t3, 6, t3);
  const Lanes t5 = sq_mul(t4, 12, t4);
  const Lanes t6 = sq_mul(t5, 6, t3);
  const Lanes t7 = sq_mul(t6, 31, t6);
  Lanes a = sq_mul(t7, 1, t6);
  for (size_t l = 0; l < kStateWidth; ++l) {
    a[l] = a[l] * a[l];
    a[l] = a[l] * a[l];
    s[l] = a[l] * (t2[l] * t1[l] * x[l]);
  }
}

}  // namespace

const Matrix& mds() { return kMds; }
const Matrix& inv_mds() { return kInvMds; }
const RoundConstants& ark1() { return kArk1; }
const RoundConstants& ark2() { return kArk2; }

Felt inv_sbox(Felt x) { return x.pow(kInvAlpha); }

void apply_round(std::span<Felt, kStateWidth> s, size_t r) {
  for (auto& x : s) x = vesk_stark::pow7(x);
  apply_mds(s);
  for (size_t i = 0; i < kStateWidth; ++i) s[i] += kArk1[r][i];
  inv_sbox_all(s);
  apply_mds(s);
  for (size_t i = 0; i < kStateWidth; ++i) s[i] += kArk2[r][i];
}

void permute(State& s) {
  for (size_t r = 0; r < kRounds; ++r) apply_round(s, r);
}

Digest hash_elements(std::span<const Felt> elements) {
  State s{};
  s[0] = Felt(elements.size());
  for (size_t i = 0; i < elements.size() && i < 8; ++i) s[4 + i] = elements[i];
  permute(s);
  Digest d{s[4], s[5], s[6], s[7]};
  vesk_core::secure_wipe(s.data(), sizeof(s));
  return d;
}

Digest merge(const Digest& a, const Digest& b) {
  const std::array<Felt, 8> e{a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
  return hash_elements(e);
}

}  // namespace ormek_shield::rescue
