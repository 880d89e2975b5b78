// The shared definitions against vectors made with the reference `b3sum` tool (Debian's
// b3sum package): lane-A word, VDF seed and mining header; the solution builder against
// vesk_vdf::verify; and the dual-lane check's table of failed steps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk_core/hex.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace {

using vesk_core::Bytes;

// Bytes (7i + 3) mod 256.
Bytes header_of(size_t n) {
  Bytes h(n);
  // Each byte depends only on its index, so a shorter header is a prefix of a longer one.
  // header_of(3) is 3, 10, 17, and index 37 wraps: 262 mod 256 is 6.
  for (size_t i = 0; i < n; ++i) h[i] = uint8_t((i * 7 + 3) % 256);
  return h;
}

std::string hex(std::span<const uint8_t> b) { return vesk_core::hex_encode(b); }

// First 8 bytes, little-endian, of `b3sum` over header_of(len) | nonce LE.
struct WordVector {
  size_t len;
  uint64_t nonce, word;
};
// A header of 56 bytes plus the 8 nonce bytes fills one 64-byte BLAKE3 block exactly, so 56 is the
// longest length here that lane_a_word can take whole, and 55 is one short of it.
constexpr WordVector kWords[] = {
    {0, 0x0000000000000000ull, 0x3149567391a9e071ull},  {0, 0x0000000000000001ull, 0x76e4996901120d1aull},
    {0, 0x0123456789abcdefull, 0x56e446078535eb02ull},  {0, 0xffffffffffffffffull, 0x9fee1f0ef99a9173ull},
    {1, 0x0000000000000000ull, 0xb35c0e7b8f12e050ull},  {1, 0x0000000000000001ull, 0xf5678577435c242full},
    {1, 0x0123456789abcdefull, 0x12358cadebc562faull},  {1, 0xffffffffffffffffull, 0x1e7ed47a0548a726ull},
    {32, 0x0000000000000000ull, 0x4f217cd7e6c02034ull}, {32, 0x0000000000000001ull, 0xb383ac971a6d6750ull},
    {32, 0x0123456789abcdefull, 0x2bd2703ba0b8251eull}, {32, 0xffffffffffffffffull, 0xa76e3b0ec3eb3c1aull},
    {55, 0x0000000000000000ull, 0xc1c72589abdb9912ull}, {55, 0x0000000000000001ull, 0x9707fe733c0cd1abull},
    {55, 0x0123456789abcdefull, 0xd0e9631888ee7319ull}, {55, 0xffffffffffffffffull, 0xd2a91544e7b5675aull},
    {56, 0x0000000000000000ull, 0xe113d24ad9ad7f60ull}, {56, 0x0000000000000001ull, 0xe3393097e105da65ull},
    {56, 0x0123456789abcdefull, 0x2d241598b019e99full}, {56, 0xffffffffffffffffull, 0x9feb98215482de34ull},
};

TEST(LaneAWord, IsTheFirstEightBytesOfTheReferenceHash) {
  for (const auto& v : kWords) {
    const Bytes h = header_of(v.len);
    EXPECT_EQ(vesk_miner::pow::lane_a_word(h, v.nonce), v.word) << "len " << v.len << " nonce " << v.nonce;
    EXPECT_TRUE(vesk_miner::client::lane_a_word_is_honest(h, v.nonce, v.word));
    // Flipping the lowest bit gives the nearest wrong word, so a check that compared only part of
    // the word or allowed a tolerance would fail here.
    EXPECT_FALSE(vesk_miner::client::lane_a_word_is_honest(h, v.nonce, v.word ^ 1));
  }
}

TEST(LaneAWord, CompressionCutsALongHeaderTo56BytesTheHasherDoesNot) {
  const Bytes h70 = header_of(70);  // its first 56 bytes are header_of(56)
  // The expected word is the kWords entry for length 56 and nonce 1: lane_a_word ignores the last
  // 14 bytes of h70. The honesty check hashes the 70 bytes in full, gets another word and refuses
  // this one.
  EXPECT_EQ(vesk_miner::pow::lane_a_word(h70, 1), 0xe3393097e105da65ull);
  EXPECT_FALSE(vesk_miner::client::lane_a_word_is_honest(h70, 1, 0xe3393097e105da65ull));
}

TEST(LaneAWord, TargetsAndMeeting) {
  // For 1 to 63 bits the target is 2^(64 - bits) - 1, so 16 bits give 2^48 - 1. Zero bits would
  // need 2^64, which does not fit, and gives the largest word instead. Counts past 63 stay at 1,
  // so the target never reaches 0 through an oversized shift.
  EXPECT_EQ(vesk_miner::pow::target_for_bits(0), UINT64_MAX);
  EXPECT_EQ(vesk_miner::pow::target_for_bits(16), (uint64_t(1) << 48) - 1);
  EXPECT_EQ(vesk_miner::pow::target_for_bits(63), 1u);
  EXPECT_EQ(vesk_miner::pow::target_for_bits(200), 1u);
  // The bound is inclusive: a word equal to its target counts.
  EXPECT_TRUE(vesk_miner::pow::meets(10, 10));
  EXPECT_FALSE(vesk_miner::pow::meets(11, 10));
}

TEST(VdfSeed, MatchesTheReferenceHashOverTheWholeHeader) {
  EXPECT_EQ(hex(vesk_miner::vdf_seed(header_of(32), 0x0123456789abcdefull)),
            "d426ca33367bb10b7b1451ae05fdc2d6501f2a11e3a3cf341ebbd078927099e0");
  // Unlike lane_a_word, the seed covers the bytes past the 56th, so two headers that share a
  // lane-A word can still need different proofs.
  EXPECT_EQ(hex(vesk_miner::vdf_seed(header_of(70), 5)),
            "65b6f7f78b098ade79a5e2536dc028f90c892aa6f6e57501ac7ab9ca4d6b5e80");
}

// Sets only the height and vdf_input (bytes 100 to 131). The target and delay keep their defaults,
// since these tests pass both to check_submission_at as arguments.
vesk_miner::client::Challenge challenge_at(uint64_t height) {
  vesk_miner::client::Challenge c;
  c.height = height;
  for (int i = 0; i < 32; ++i) c.vdf_input[i] = uint8_t(100 + i);
  return c;
}

// Repeats a two-character pair 32 times, giving the 64 characters of a wallet.
std::string wallet_text(std::string_view pair) {
  std::string w;
  for (int i = 0; i < 32; ++i) w += pair;
  return w;
}

TEST(BuildHeader, BindsHeightInputAndTheWalletTextAsGiven) {
  const auto c = challenge_at(123456789);
  EXPECT_EQ(hex(vesk_miner::client::build_header(c, wallet_text("ab"))),
            "8322339efb52b77e8f69e4016e1f2ebe6937e5d702b617722347b2a86d918cfd");
  // As hex digits both wallets name the same bytes. The different digests show that the text is
  // hashed without decoding or case folding, so a miner must submit the wallet in the same case it
  // mined with.
  EXPECT_EQ(hex(vesk_miner::client::build_header(c, wallet_text("AB"))),
            "57606c380978a9ed553fd481ec69e4a6cab58f8fe27b726f1199ec30b853d782");
}

TEST(BlockForNonce, ProofsPassTheVdfVerifier) {
  const auto group = vesk_vdf::ModSquaring::bench_2048();
  const Bytes header = vesk_miner::client::build_header(challenge_at(7), wallet_text("ab"));
  for (uint64_t t : {0u, 1u, 8u, 127u, 128u, 600u}) {
    const auto b = vesk_miner::block_for_nonce(header, 42 + t, group, t);
    EXPECT_EQ(b.header, header);
    EXPECT_EQ(b.nonce, 42 + t);
    EXPECT_EQ(b.vdf.t, t);
    EXPECT_EQ(b.blake4_hash, vesk_miner::pow::lane_a_word(header, 42 + t));
    // x is derived again from the header and nonce rather than taken from the block, so a proof
    // built on another seed would fail even if it were consistent in itself.
    const auto x = group.from_seed(vesk_miner::vdf_seed(header, 42 + t));
    EXPECT_TRUE(vesk_vdf::verify(group, x, b.vdf)) << "t " << t;
  }
}

// One valid solution at target 2^64 - 1 (every word meets it) and t = 16, then each
// failed step of the check on a copy.
TEST(CheckSubmissionAt, EachStepRefuses) {
  const auto group = vesk_vdf::ModSquaring::bench_2048();
  const auto c = challenge_at(9);
  vesk_miner::client::Submission good{9, wallet_text("cd"), {}};
  good.block = vesk_miner::block_for_nonce(vesk_miner::client::build_header(c, good.wallet), 3, group, 16);
  // The unspoiled solution has to pass first; otherwise the refusals below could come from a fault
  // common to them all.
  ASSERT_TRUE(vesk_miner::client::check_submission_at(group, c, good, UINT64_MAX, 16));

  // N is congruent to 0 but lies just outside the residues 0 to N - 1, so it tests the range check
  // separately from the plain zero cases.
  Bytes n_bytes = group.encode(group.modulus());
  struct Case {
    const char* name;
    // A plain function pointer can hold only lambdas without captures, which is why the encoded
    // modulus is handed in as an argument.
    void (*spoil)(vesk_miner::client::Submission&, const Bytes&);
    uint64_t target, t;
  };
  // Each row leaves the other steps satisfied. With the nonce raised from 3 to 4, the new word
  // still meets 2^64 - 1, so the refusal comes from the proof, whose seed has changed. The delay
  // row leaves the submission alone and expects 17 squarings where the proof has 16.
  const Case cases[] = {
      {"height", [](auto& s, const Bytes&) { s.height = 10; }, UINT64_MAX, 16},
      {"wallet in upper case", [](auto& s, const Bytes&) { s.wallet = wallet_text("CD"); }, UINT64_MAX, 16},
      {"header one byte longer", [](auto& s, const Bytes&) { s.block.header.push_back(0); }, UINT64_MAX, 16},
      {"delay", [](auto&, const Bytes&) {}, UINT64_MAX, 17},
      {"word above target", [](auto&, const Bytes&) {}, 0, 16},
      {"claimed word above target", [](auto& s, const Bytes&) { s.block.blake4_hash = UINT64_MAX; },
       UINT64_MAX - 1, 16},
      {"nonce", [](auto& s, const Bytes&) { ++s.block.nonce; }, UINT64_MAX, 16},
      {"y = 0", [](auto& s, const Bytes&) { s.block.vdf.y = {0}; }, UINT64_MAX, 16},
      {"pi = 0", [](auto& s, const Bytes&) { s.block.vdf.pi = {0}; }, UINT64_MAX, 16},
      {"y = N", [](auto& s, const Bytes& n) { s.block.vdf.y = n; }, UINT64_MAX, 16},
      {"pi = N", [](auto& s, const Bytes& n) { s.block.vdf.pi = n; }, UINT64_MAX, 16},
      {"y empty", [](auto& s, const Bytes&) { s.block.vdf.y.clear(); }, UINT64_MAX, 16},
      {"y off by one", [](auto& s, const Bytes&) { s.block.vdf.y[0] ^= 1; }, UINT64_MAX, 16},
  };
  for (const auto& k : cases) {
    // A fresh copy for each row keeps one change from carrying over into the next.
    auto s = good;
    k.spoil(s, n_bytes);
    EXPECT_FALSE(vesk_miner::client::check_submission_at(group, c, s, k.target, k.t)) << k.name;
  }
}

// The claimed word need only meet the target unless ORMEK_STRICT_LANE_A is "1"; the switch
// is fixed at its first use, so the strict half runs in a fresh process.
TEST(CheckSubmissionAt, ClaimedWordMeetingTheTargetPassesUnlessStrict) {
  const auto group = vesk_vdf::ModSquaring::bench_2048();
  const auto c = challenge_at(9);
  vesk_miner::client::Submission s{9, wallet_text("cd"), {}};
  s.block = vesk_miner::block_for_nonce(vesk_miner::client::build_header(c, s.wallet), 3, group, 16);
  s.block.blake4_hash = 0;
  // Zero meets every target, but it is a false claim only if the real word differs, so that is
  // settled first.
  ASSERT_NE(vesk_miner::pow::lane_a_word(s.block.header, 3), 0u);
  // Holds only if the test binary was started without ORMEK_STRICT_LANE_A=1 in its environment.
  EXPECT_EQ(vesk_miner::STRICT_LANE_A(), false);
  EXPECT_TRUE(vesk_miner::client::check_submission_at(group, c, s, UINT64_MAX, 16));
}

// Exit code 0 when, under ORMEK_STRICT_LANE_A=1, the honest word passes and a lie fails.
[[noreturn]] void strict_child() {
  // Must come before anything that reads the switch, including check_submission_at, or the setting
  // has no effect in this process.
  setenv("ORMEK_STRICT_LANE_A", "1", 1);
  const auto group = vesk_vdf::ModSquaring::bench_2048();
  const auto c = challenge_at(9);
  vesk_miner::client::Submission s{9, wallet_text("cd"), {}};
  s.block = vesk_miner::block_for_nonce(vesk_miner::client::build_header(c, s.wallet), 3, group, 16);
  const bool honest = vesk_miner::client::check_submission_at(group, c, s, UINT64_MAX, 16);
  s.block.blake4_hash = 0;
  const bool lying = vesk_miner::client::check_submission_at(group, c, s, UINT64_MAX, 16);
  // The three conditions share one exit code, so 0 also proves that the switch was on and that
  // strict mode does not simply refuse everything.
  std::exit(vesk_miner::STRICT_LANE_A() && honest && !lying ? 0 : 1);
}

// Here exit code 0 means the switch stayed off for the given text.
[[noreturn]] void strict_value_child(const char* v) {
  setenv("ORMEK_STRICT_LANE_A", v, 1);
  std::exit(vesk_miner::STRICT_LANE_A() ? 1 : 0);
}

TEST(CheckSubmissionAtDeathTest, StrictLaneARefusesADifferentClaimedWord) {
  // In this style the child runs the test binary anew. A plain fork would inherit a switch value
  // already fixed by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(strict_child(), testing::ExitedWithCode(0), "");
}

TEST(StrictLaneADeathTest, OnlyTheExactTextOne) {
  // Judged in fresh processes: the value is fixed at the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "01", " 1" and "1 " would read as 1 in a lenient number parser, so they show that the text
  // itself is compared, without trimming.
  for (const char* v : {"true", "yes", "01", " 1", "1 ", ""})
    EXPECT_EXIT(strict_value_child(v), testing::ExitedWithCode(0), "") << "'" << v << "'";
}

}  // namespace
