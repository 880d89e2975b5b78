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
  EXPECT_EQ(log.rfind("[ormek-gpu init]\nplatforms: ", 0), 0u) << log;
  EXPECT_NE(log.find("\n  - "), std::string::npos) << log;
  EXPECT_NE(log.find("trying: " + name + "\n  \u2713 INIT OK on " + name + "\n"), std::string::npos) << log;
}

TEST(GpuPocl, DeviceWordsEqualCpuWords) {
  std::mt19937_64 rng(20261227);
  auto& gpu = PoclEnvironment::gpu();
  // 32 bytes: the mining header; 56: the longest that fits; 60 and 0: cut and empty.
  for (size_t len : {32, 56, 32, 56, 60, 0}) {
    const Bytes header = random_header(rng, len);
    for (uint64_t base : {rng(), uint64_t(0), UINT64_MAX - 2}) {
      auto words = gpu.words(header, 7, base, 256);
      ASSERT_TRUE(words) << words.error();
      ASSERT_EQ(words->size(), 256u);
      for (uint64_t i = 0; i < 256; ++i)
        ASSERT_EQ((*words)[i], lane_a_word(header, base + i)) << "len " << len << " nonce " << base + i;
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
