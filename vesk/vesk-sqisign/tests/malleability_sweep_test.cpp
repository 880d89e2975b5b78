// Sweep (manual): which alterations of real signatures (known answers and the signer's
// own) still verify under the published verdict. Prints every verifying variant and
// checks that each has the original's canonical form, so that is_canonical refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "../../vesk-isogeny/tests/kat.hpp"
#include "vesk_isogeny/verify.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using vesk_core::Bytes;

// The function-local static loads the known-answer file once, on first use; C++ makes that
// initialisation thread-safe, so workers may call this too.
const std::vector<vesk_isogeny::testing::KatEntry>& kat() {
  static const auto e =
      vesk_isogeny::testing::load_kat(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  return e;
}

// An error result and a plain false verdict both count as not verifying, so a variant that cannot
// be decoded needs no separate handling.
bool verifies(const Bytes& msg, const Bytes& sig, const Bytes& pk) {
  auto r = vesk_sqisign::verify(msg, sig, pk);
  return r.ok() && *r;
}

// Each next++ hands an index to exactly one worker, so callbacks that write only their own slot
// need no lock. The joins come before the return, which keeps the captured f and next alive.
template <class F>
void parallel_for(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t w = 0; w < 4; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

// Flips bit k (0 to 255, little-endian) of matrix entry m; the four 32-byte entries start at byte
// 130, after the backtracking byte 128 and r at 129.
void flip(Bytes& sig, int m, int k) { sig[130 + 32 * m + k / 8] ^= (uint8_t)(1u << (k % 8)); }

// Replaces each entry x by -x mod 2^f. The loop negates over all 256 bits with a borrow, then
// clears bits f and up: 1 becomes 32 bytes of 0xff and ends as 2^f - 1, while 0 stays 0.
void negate(Bytes& sig) {
  const int f = 255 - sig[128];
  for (int m = 0; m < 4; ++m) {
    uint8_t* entry = sig.data() + 130 + 32 * m;
    int borrow = 0;
    for (int b = 0; b < 32; ++b) {
      int v = -entry[b] - borrow;
      borrow = v < 0;
      entry[b] = (uint8_t)(v + (borrow ? 256 : 0));
    }
    for (int bit = f; bit < 256; ++bit) entry[bit / 8] &= (uint8_t)~(1u << (bit % 8));
  }
}

const char* kName[] = {"a00", "a01", "a10", "a11"};

// The ASSERTs here leave only this function, so after a failed one the caller goes on to its next
// signature.
void sweep(const std::string& label, const Bytes& msg, const Bytes& sig0, const Bytes& pk) {
  ASSERT_TRUE(verifies(msg, sig0, pk)) << label;
  const int f = 255 - sig0[128], r = sig0[129];
  // Flips start five bits below f - r, clamped at bit 0. For f = 200 and r = 10 the window is bits
  // 185 to 199.
  const int lo = std::max(0, f - r - 5);
  struct Job {
    bool neg;
    int m1, k1, m2, k2;  // m2 < 0: single
  };
  std::vector<Job> jobs;
  for (bool neg : {false, true}) {
    if (neg) jobs.push_back({true, -1, 0, -1, 0});
    // Single flips run past f to bit 255, so they also cover the bits that lie above the modulus
    // 2^f.
    for (int m = 0; m < 4; ++m)
      for (int k = lo; k < 256; ++k) jobs.push_back({neg, m, k, -1, 0});
    // Pairs are tried on the unnegated matrix only, as their number grows with the square of the
    // window. Starting k2 after k1 within one entry lists each pair once: 8 window bits give 32
    // positions and 496 pairs.
    if (neg) continue;
    for (int m1 = 0; m1 < 4; ++m1)
      for (int k1 = lo; k1 < f; ++k1)
        for (int m2 = m1; m2 < 4; ++m2)
          for (int k2 = (m2 == m1 ? k1 + 1 : lo); k2 < f; ++k2) jobs.push_back({false, m1, k1, m2, k2});
  }
  // One char per job, because vector<bool> packs neighbours into shared words and concurrent
  // writes would race.
  std::vector<char> ok(jobs.size());
  parallel_for(jobs.size(), [&](size_t i) {
    Bytes s = sig0;
    const Job& j = jobs[i];
    if (j.neg) negate(s);
    if (j.m1 >= 0) flip(s, j.m1, j.k1);
    if (j.m2 >= 0) flip(s, j.m2, j.k2);
    ok[i] = verifies(msg, s, pk);
  });
  std::printf("%s: backtracking %d, r %d, f %d\n", label.c_str(), sig0[128], r, f);
  const auto canon = vesk_isogeny::canonical_form(*vesk_isogeny::decode_signature(sig0));
  ASSERT_TRUE(canon);
  auto same_class = [&](const Bytes& s) {
    auto c = vesk_isogeny::canonical_form(*vesk_isogeny::decode_signature(s));
    if (!c) return false;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        if (c->mat[i][j] != canon->mat[i][j]) return false;
    return true;
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!ok[i]) continue;
    const Job& j = jobs[i];
    std::string d = j.neg ? "-M" : "M";
    // Positions print relative to the modulus: k = f - 1 shows as 1, and a bit at or above f as 0
    // or less.
    if (j.m1 >= 0) d += std::string(" ^") + kName[j.m1] + ":" + std::to_string(f - j.k1);
    if (j.m2 >= 0) d += std::string(" ^") + kName[j.m2] + ":" + std::to_string(f - j.k2);
    // Jobs store positions, not bytes, so the variant is rebuilt here in the worker's order.
    // Negating first matters: entry 1 negated then flipped at bit 0 gives 2^f - 2, the other way
    // round 0.
    Bytes s = sig0;
    if (j.neg) negate(s);
    if (j.m1 >= 0) flip(s, j.m1, j.k1);
    if (j.m2 >= 0) flip(s, j.m2, j.k2);
    EXPECT_TRUE(same_class(s)) << label << ": " << d;
    std::printf("  verifies: %s   (bit shown as f - k)\n", d.c_str());
  }
}

TEST(MalleabilitySweep, DISABLED_KnownAnswersAndSigner) {
  for (size_t i : {0u, 2u, 4u, 9u, 18u}) sweep("kat " + std::to_string(i), kat()[i].msg, kat()[i].sig, kat()[i].pk);
  // The fixed seed repeats the key on each run, but signing draws fresh commitments, so these
  // signatures differ between runs.
  vesk_sqisign::Seed seed{};
  seed[0] = 7;
  auto kp = vesk_sqisign::keygen_from_seed(seed);
  for (int n = 0; n < 2; ++n) {
    Bytes msg{1, 2, 3, (uint8_t)n};
    auto s = vesk_sqisign::sign(msg, kp.secret_key.span(), kp.public_key);
    ASSERT_TRUE(s.ok()) << s.error();
    sweep("signer " + std::to_string(n), msg, *s, kp.public_key);
  }
}

}  // namespace

namespace {

// Entries as 256-bit little-endian integers on 32 bytes: read, write, x * y + z mod 2^f.
using U = std::array<uint64_t, 4>;
U get(const Bytes& s, int m) {
  U u{};
  for (int b = 0; b < 32; ++b) u[b / 8] |= (uint64_t)s[130 + 32 * m + b] << (8 * (b % 8));
  return u;
}
void put(Bytes& s, int m, U u, int f) {
  // Clearing bits f and up is the reduction mod 2^f; add and shl only wrap at 2^256, which is
  // enough because f is at most 255.
  for (int bit = f; bit < 256; ++bit) u[bit / 64] &= ~(1ull << (bit % 64));
  for (int b = 0; b < 32; ++b) s[130 + 32 * m + b] = (uint8_t)(u[b / 8] >> (8 * (b % 8)));
}
U add(U a, U b) {
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += (unsigned __int128)a[i] + b[i];
    a[i] = (uint64_t)c;
    c >>= 64;
  }
  return a;
}
// Moves one bit at a time, so k may be 64 or more: with k = 70, bit 0 lands in word 1, bit 6.
U shl(U a, int k) {
  U r{};
  for (int bit = 0; bit + k < 256; ++bit)
    if (a[bit / 64] >> (bit % 64) & 1) r[(bit + k) / 64] |= 1ull << ((bit + k) % 64);
  return r;
}

// Column c (0: R = (a00, a10), 1: S = (a01, a11)); entry index m of row i, column c.
int idx(int row, int col) { return row == 0 ? (col == 0 ? 0 : 1) : (col == 0 ? 2 : 3); }

}  // namespace

// Adds a multiple of one matrix column to a column and prints which results still verify; nothing
// is asserted about them.
TEST(MalleabilitySweep, DISABLED_Generators) {
  std::vector<std::pair<std::string, std::array<Bytes, 3>>> sigs;
  for (size_t i : {0u, 1u, 2u, 4u, 9u, 18u, 34u})
    sigs.push_back({"kat " + std::to_string(i), {kat()[i].msg, kat()[i].sig, kat()[i].pk}});
  for (auto& [label, t] : sigs) {
    const Bytes& sig = t[1];
    const int f = 255 - sig[128], r = sig[129];
    // Bytes 130 and 194 hold the low bits of a00 and a10, so K is column R when either is odd and
    // S otherwise.
    const bool p_side = (sig[130] & 1) || (sig[194] & 1);
    const int K = p_side ? 0 : 1, L = 1 - K;
    struct Job {
      const char* what;
      int t;
      Bytes s;
    };
    std::vector<Job> jobs;
    for (int tt = std::max(0, f - r - 6); tt < f; ++tt) {
      // col_dst += 2^tt * col_src
      auto op = [&](const char* what, int dst, int src) {
        Bytes s = sig;
        // Operands are read from sig, not s. With dst equal to src the column is multiplied by 1 +
        // 2^tt.
        for (int row = 0; row < 2; ++row)
          put(s, idx(row, dst), add(get(sig, idx(row, dst)), shl(get(sig, idx(row, src)), tt)), f);
        jobs.push_back({what, f - tt, s});
      };
      op("K += 2^t K", K, K);
      op("L += 2^t K", L, K);
      op("L += 2^t L", L, L);
      op("K += 2^t L", K, L);
    }
    std::vector<char> ok(jobs.size());
    parallel_for(jobs.size(), [&, &t = t](size_t i) { ok[i] = verifies(t[0], jobs[i].s, t[2]); });
    std::printf("%s: r %d, f %d, K = %s\n", label.c_str(), r, f, K == 0 ? "R" : "S");
    for (size_t i = 0; i < jobs.size(); ++i)
      if (ok[i]) std::printf("  verifies: %s with t = f - %d\n", jobs[i].what, jobs[i].t);
  }
}

TEST(MalleabilitySweep, DISABLED_CanonicalFormOfEveryKnownAnswerVerifies) {
  std::vector<int> bad(kat().size());
  parallel_for(kat().size(), [&](size_t i) {
    auto d = vesk_isogeny::decode_signature(kat()[i].sig);
    auto pk = vesk_isogeny::decode_public_key(kat()[i].pk);
    auto c = vesk_isogeny::canonical_form(*d);
    // 0 means the canonical form verifies, 1 that it does not, 2 that there is none.
    bad[i] = !c ? 2 : vesk_isogeny::verify(*pk, *c, kat()[i].msg).ok() ? 0 : 1;
  });
  int n = 0;
  for (size_t i = 0; i < bad.size(); ++i)
    if (bad[i]) std::printf("kat %zu: canonical form %s\n", i, bad[i] == 2 ? "missing" : "does not verify"), ++n;
  std::printf("%d of %zu canonical forms fail\n", n, bad.size());
}
