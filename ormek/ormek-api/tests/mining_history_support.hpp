// Shared fixtures of the mining-history tests: a scratch directory and a store on it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ormek_api/mining_history.hpp"

namespace ormek_api::mining_history::test {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "mining-history-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

inline std::unique_ptr<MiningHistoryStore> open_store(const std::filesystem::path& dir) {
  auto s = MiningHistoryStore::open(dir);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return std::move(*s);
}

// A UTC midnight: 2023-11-14 00:00:00.
inline constexpr uint64_t kDay0 = 1'699'920'000;
static_assert(kDay0 % 86'400 == 0);

}  // namespace ormek_api::mining_history::test
