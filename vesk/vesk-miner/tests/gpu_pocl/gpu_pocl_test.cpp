// The GPU search on a real OpenCL device (pocl's CPU device): the device's words equal
// the CPU's, and a batch finds exactly what the CPU finds in the nonces it covers.
// Built only outside the sanitizer trees: pocl compiles kernels with its own LLVM.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "gpu_support.hpp"
#include "vesk_miner/gpu.hpp"
#include "vesk_miner/pow.hpp"

namespace {

using vesk_core::Bytes;
using vesk_miner::gpu::GpuBlake4;
using vesk_miner::pow::lane_a_word;
using vesk_miner_gpu_test::read_text;
using vesk_miner_gpu_test::TempCwd;

// pocl keeps compiled kernels in POCL_CACHE_DIR: a directory of this run, not the user's.
class PoclEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    cache_ = std::filesystem::temp_directory_path() / ("vesk-miner-pocl-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(cache_);
    ::setenv("POCL_CACHE_DIR", cache_.c_str(), 1);
    cwd_ = std::make_unique<TempCwd>("gpu-pocl");
    auto g = GpuBlake4::open();
    ASSERT_TRUE(g) << g.error();
    init_log_ = read_text(vesk_miner::gpu::kInitLogFile);
    gpu_ = std::make_unique<GpuBlake4>(std::move(g).value());
  }
  void TearDown() override {
    gpu_.reset();
    cwd_.reset();
    std::error_code ec;
    std::filesystem::remove_all(cache_, ec);
  }
  static GpuBlake4& gpu() { return *gpu_; }
  static const std::string& init_log() { return init_log_; }

 private:
  std::filesystem::path cache_;
  std::unique_ptr<TempCwd> cwd_;
  static inline std::unique_ptr<GpuBlake4> gpu_;
  static inline std::string init_log_;
};
const auto* const kEnv = testing::AddGlobalTestEnvironment(new PoclEnvironment);

Bytes random_header(std::mt19937_64& rng, size_t n) {
  Bytes h(n);
  for (auto& b : h) b = uint8_t(rng());
  return h;
}

TEST(GpuPocl, InitLogNamesTheOpenedDevice) {
  const std::string& log = PoclEnvironment::init_log();
  const std::string& name = PoclEnvironment::gpu().device_name();
  EXPECT_FALSE(name.empty());
  // pocl's device is a CPU: its program hashes a vector of nonces at once, the form the
  // cases below check against the CPU words.
  EXPECT_GT(PoclEnvironment::gpu().lanes(), 1u);
  EXPECT_EQ(log.rfind("[ormek-gpu init]\nplatforms: ", 0), 0u) << log;
  EXPECT_NE(log.find("\n  - "), std::string::npos) << log;
  EXPECT_NE(log.find("trying: " + name + "\n  \u2713 INIT OK on " + name + "\n"), std::string::npos) << log;
}

TEST(GpuPocl, DeviceWordsEqualCpuWords) {
  std::mt19937_64 rng(20261227);
  auto& gpu = PoclEnvironment::gpu();
  // 32 bytes: the mining header; 56: the longest that fits; 60 and 0: cut and empty; 1, 31,
  // 33, 55: the nonce straddling three message words.
  for (size_t len : {32, 56, 32, 56, 60, 0, 1, 31, 33, 55}) {
    const Bytes header = random_header(rng, len);
    // The low half of a nonce wrapping inside a vector of lanes (the high half carries),
    // and the whole nonce wrapping past 2^64 in the first and in a later work-item.
    const uint64_t low_wrap = (rng() << 32) | 0xFFFFFFFDu;
    for (uint64_t base : {rng(), uint64_t(0), UINT64_MAX - 2, low_wrap, UINT64_MAX - 100}) {
      for (uint64_t count : {256u, 200u}) {  // 200 covers 256
        auto words = gpu.words(header, 7, base, count);
        ASSERT_TRUE(words) << words.error();
        ASSERT_EQ(words->size(), 256u);
        for (uint64_t i = 0; i < 256; ++i)
          ASSERT_EQ((*words)[i], lane_a_word(header, base + i)) << "len " << len << " nonce " << base + i;
      }
    }
  }
}

uint64_t cpu_min(const Bytes& header, uint64_t from, uint64_t n, uint64_t* at) {
  uint64_t best = UINT64_MAX;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t w = lane_a_word(header, from + i);
    if (w < best) best = w, *at = from + i;
  }
  return best;
}

TEST(GpuPocl, SearchFindsTheCpuMinimumAndNothingBelowIt) {
  std::mt19937_64 rng(7);
  auto& gpu = PoclEnvironment::gpu();
  for (int round = 0; round < 4; ++round) {
    const Bytes header = random_header(rng, 32);
    const uint64_t base = round == 3 ? UINT64_MAX - 500 : rng();  // the last range wraps past 2^64
    uint64_t at = 0;
    const uint64_t min = cpu_min(header, base, 1024, &at);
    ASSERT_GT(min, 0u);
    auto found = gpu.search(header, min, 7, base, 1024);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, at);
    auto below = gpu.search(header, min - 1, 7, base, 1024);
    ASSERT_TRUE(below) << below.error();
    EXPECT_FALSE(below->has_value()) << **below;
  }
}

// A count of 1000 covers 1024 nonces; a count of 1024 covers exactly 1024.
TEST(GpuPocl, CountRoundsUpToWholeWorkGroups) {
  std::mt19937_64 rng(11);
  auto& gpu = PoclEnvironment::gpu();
  const Bytes header = random_header(rng, 32);
  bool tail_seen = false, beyond_seen = false;
  for (int tries = 0; tries < 2000 && !(tail_seen && beyond_seen); ++tries) {
    const uint64_t base = rng();
    uint64_t at = 0, at_beyond = 0;
    const uint64_t min = cpu_min(header, base, 1024, &at);
    const uint64_t beyond = cpu_min(header, base + 1024, 64, &at_beyond);
    if (!tail_seen && at - base >= 1000) {  // the minimum of the 1024 lies past the count
      tail_seen = true;
      auto found = gpu.search(header, min, 7, base, 1000);
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(**found, at);
    }
    if (!beyond_seen && beyond < min) {  // a better word just past the 1024
      beyond_seen = true;
      auto none = gpu.search(header, beyond, 7, base, 1024);
      ASSERT_TRUE(none) << none.error();
      EXPECT_FALSE(none->has_value()) << **none;
    }
  }
  EXPECT_TRUE(tail_seen && beyond_seen);
}

// A base for which nonce base + at is the one lowest word among base .. base + n - 1, and
// that word: start from the lowest word of a random range and move to any lower one the
// new range holds until none does.
std::pair<uint64_t, uint64_t> lone_minimum_at(const Bytes& header, uint64_t n, uint64_t at, std::mt19937_64& rng) {
  uint64_t m = 0;
  uint64_t best = cpu_min(header, rng(), n, &m);
  for (;;) {
    const uint64_t base = m - at;
    uint64_t lower_at = 0, lowest = UINT64_MAX;
    for (uint64_t i = 0; i < n; ++i) {
      if (base + i == m) continue;
      const uint64_t w = lane_a_word(header, base + i);
      if (w < lowest) lowest = w, lower_at = base + i;
    }
    if (lowest > best) return {base, best};
    best = lowest, m = lower_at;
  }
}

// The one meeting nonce is found wherever it lies: first and last lane of a vector, of a
// work-item, of a work-group and of the batch, and past the count in the rounded-up tail;
// over the mining header's length and over one that takes the general placement.
TEST(GpuPocl, LoneHitIsFoundAtEveryEdgeOfTheBatch) {
  std::mt19937_64 rng(109);
  auto& gpu = PoclEnvironment::gpu();
  const uint64_t lanes = gpu.lanes();
  struct Case {
    uint64_t count;  // nonces asked for
    std::vector<uint64_t> at;
  };
  const Case cases[] = {
      {1000, {0, lanes - 1, lanes, 63, 64, 999, 1000, 1023}},         // 16 work-items, one group
      {32768, {0, 63, 64, 16383, 16384, 32767 - lanes, 32767}},        // 512 work-items, two groups
      {300 * 64, {0, 4 * 64 - 1, 4 * 64, 300 * 64 - 1}},               // groups of 4 work-items
  };
  for (size_t len : {32, 35}) {
    const Bytes header = random_header(rng, len);
    for (const Case& c : cases) {
      const uint64_t covered = vesk_miner::gpu::global_size(c.count);
      for (uint64_t at : c.at) {
        const auto [base, word] = lone_minimum_at(header, covered, at, rng);
        auto found = gpu.search(header, word, 7, base, c.count);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value()) << "len " << len << " count " << c.count << " at " << at;
        EXPECT_EQ(**found - base, at) << "len " << len << " count " << c.count;
      }
    }
  }
}

// The program at every other width it can be built for, as another device would get it
// (1: a GPU's, one nonce at a time; 16: an AVX-512 processor's): the same words, and a
// lone hit found in the last lane of a work-item.
TEST(GpuPocl, EveryLaneWidthGivesTheSameWordsAndFinds) {
  std::mt19937_64 rng(16);
  for (uint32_t lanes : {1u, 2u, 4u, 16u}) {
    vesk_miner::gpu::testing::set_lanes(lanes);
    auto opened = GpuBlake4::open();
    vesk_miner::gpu::testing::set_lanes(0);
    ASSERT_TRUE(opened) << opened.error();
    GpuBlake4 gpu = std::move(opened).value();
    ASSERT_EQ(gpu.lanes(), lanes);
    for (size_t len : {32, 35}) {
      const Bytes header = random_header(rng, len);
      for (uint64_t base : {rng(), UINT64_MAX - 100, (rng() << 32) | 0xFFFFFFF5u}) {
        auto words = gpu.words(header, 7, base, 256);
        ASSERT_TRUE(words) << words.error();
        for (uint64_t i = 0; i < 256; ++i)
          ASSERT_EQ((*words)[i], lane_a_word(header, base + i)) << "lanes " << lanes << " len " << len;
      }
      const auto [base, word] = lone_minimum_at(header, 1024, 127, rng);
      auto found = gpu.search(header, word, 7, base, 1024);
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(found->has_value()) << "lanes " << lanes << " len " << len;
      EXPECT_EQ(**found - base, 127u) << "lanes " << lanes << " len " << len;
    }
  }
}

TEST(GpuPocl, TargetMaxMeetsAtOnceAndRoundsChangeTheWord) {
  std::mt19937_64 rng(3);
  auto& gpu = PoclEnvironment::gpu();
  const Bytes header = random_header(rng, 32);
  auto any = gpu.search(header, UINT64_MAX, 7, 5000, 4096);
  ASSERT_TRUE(any) << any.error();
  ASSERT_TRUE(any->has_value());
  EXPECT_GE(**any, 5000u);
  EXPECT_LT(**any, 5000u + 4096);
  // Counts outside what a batch or a word list may cover are errors, not device calls.
  for (uint64_t bad : {uint64_t(0), UINT64_MAX, UINT64_MAX - 62}) {
    auto r = gpu.search(header, 0, 7, 0, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "count out of range: " + std::to_string(bad));
    EXPECT_EQ(read_text(vesk_miner::gpu::kSearchLogFile), "GPU search failed at: " + r.error() + "\n");
  }
  EXPECT_FALSE(gpu.words(header, 7, 0, 0));
  EXPECT_FALSE(gpu.words(header, 7, 0, vesk_miner::gpu::kMaxWordsCount + 1));
  auto six = gpu.words(header, 6, 0, 64);
  ASSERT_TRUE(six) << six.error();
  EXPECT_NE((*six)[0], lane_a_word(header, 0));
}

}  // namespace
