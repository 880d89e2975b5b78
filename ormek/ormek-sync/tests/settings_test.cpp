/*
 * Checks the numeric settings from two sides. A table feeds raw texts straight to the `*_from`
 * parsers, without the environment, and covers defaults, limits and texts that do not parse. A
 * second test sets and unsets real variables between calls, to show that no earlier value is
 * remembered.
 */
#include "ormek_sync/settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace ormek_sync::settings;

namespace {

using From = uint64_t (*)(std::optional<std::string_view>);

// `from` is a plain function pointer, so one table holds rows for all five parsers. In `raw`,
// nullopt means an unset variable, which is a different case from an empty text.
struct Case {
  const char* name;
  From from;
  std::optional<std::string_view> raw;
  uint64_t want;
};

TEST(Settings, DefaultsAndClamps) {
  const Case cases[] = {
      {"chunk", chunk_from, "500", 1024},
      {"chunk", chunk_from, "100000", 65536},
      {"chunk", chunk_from, std::nullopt, 10000},
      {"chunk", chunk_from, "x", 10000},
      {"chunk", chunk_from, "+2048", 2048},
      {"chunk", chunk_from, "", 10000},
      {"chunk", chunk_from, " 2048", 10000},
      {"chunk", chunk_from, "-2048", 10000},
      {"chunk", chunk_from, "99999999999999999999999", 10000},
      {"inflight", inflight_base_from, "0", 1},
      {"inflight", inflight_base_from, "40", 16},
      {"inflight", inflight_base_from, "100", 16},
      {"inflight", inflight_base_from, "7", 7},
      {"inflight", inflight_base_from, std::nullopt, 16},
      {"watchdog", watchdog_secs_from, "1", 5},
      {"watchdog", watchdog_secs_from, "9999", 600},
      {"watchdog", watchdog_secs_from, std::nullopt, 45},
      {"lookahead", lookahead_chunks_from, "0", 4},
      {"lookahead", lookahead_chunks_from, "2", 4},
      {"lookahead", lookahead_chunks_from, "4", 4},
      {"lookahead", lookahead_chunks_from, "5", 5},
      {"lookahead", lookahead_chunks_from, "5000", 4096},
      {"lookahead", lookahead_chunks_from, "10000", 4096},
      {"lookahead", lookahead_chunks_from, "abc", 64},
      {"lookahead", lookahead_chunks_from, std::nullopt, 64},
      {"workers", worker_threads_from, "1", 2},
      {"workers", worker_threads_from, "64", 32},
      {"workers", worker_threads_from, std::nullopt, 3},
      {"workers", worker_threads_from, "\xff", 3},
  };
  // The rows share one assertion, so the name and raw text are printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.from(c.raw), c.want) << c.name << " " << c.raw.value_or("(unset)");
}

// Environment variables belong to the whole process, so each is unset again, which gives the
// default to check and leaves nothing behind for other tests.
TEST(Settings, ReadFromTheEnvironmentWhenCalled) {
  ::setenv(kLookaheadVar, "2", 1);
  EXPECT_EQ(lookahead_chunks(), 4u);
  ::setenv(kLookaheadVar, "100", 1);
  EXPECT_EQ(lookahead_chunks(), 100u);
  ::unsetenv(kLookaheadVar);
  EXPECT_EQ(lookahead_chunks(), 64u);
  ::setenv(kChunkVar, "+2048", 1);
  EXPECT_EQ(chunk(), 2048u);
  ::unsetenv(kChunkVar);
  EXPECT_EQ(chunk(), 10000u);
}

}  // namespace
