// A scratch database directory and a hand-driven wall clock for the bookkeeping tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ormek_sync/sync_store.hpp"
#include "vesk_db/db.hpp"

namespace sync_test {

class ScratchDir {
 public:
  ScratchDir() {
    // The process id keeps test processes running side by side apart, and the counter keeps
    // directories within one process apart. The path is cleared first because an earlier process
    // may have had the same id.
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ormek-sync-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
  }
  ~ScratchDir() {
    // With `ec`, a failed removal is reported there instead of thrown; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> ms = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  // The closure holds its own shared pointer, so a store built with it follows later advance() and
  // set() calls and may outlive this object.
  ormek_sync::WallClock fn() const {
    return [m = ms] { return m->load(); };
  }
  void advance(uint64_t d) { ms->fetch_add(d); }
  void set(uint64_t v) { ms->store(v); }
};

inline vesk_db::Database open_db(const std::filesystem::path& p) {
  auto db = vesk_db::Database::open(p);
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

inline vesk_core::Bytes key_bytes(std::string_view s) { return vesk_core::Bytes(s.begin(), s.end()); }

}  // namespace sync_test
