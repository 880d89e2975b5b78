/*
 * Checks how BraidConfig::from_env() reads the ORMEK_DAG_* variables: a malformed plain integer
 * falls back to its default, a malformed optional one becomes empty, and a flag reacts to one
 * exact string. The environment is shared by the whole process, so the fixture clears the listed
 * variables around each test, and from_env() is called again after each change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ormek_deruvarav/config.hpp"

namespace ormek_deruvarav {
namespace {

// A variable that from_env() reads but this list lacks would let a value from the shell or an
// earlier test leak into the defaults check.
const char* kVars[] = {
    "ORMEK_DAG_FINAL_DEPTH",       "ORMEK_DAG_MAX_WINDOW",          "ORMEK_DAG_MAX_PENDING",
    "ORMEK_DAG_MAX_MERGE_PARENTS", "ORMEK_DAG_GHOSTDAG_K",          "ORMEK_DAG_FINAL_BLUE_DEPTH",
    "ORMEK_DAG_FINAL_QUORUM",      "ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW", "ORMEK_DAG_PENDING_MAX_TIP_LAG",
    "ORMEK_DAG_CERT_PENDING_GRACE", "ORMEK_DAG_CERT_FORK_CHOICE",   "ORMEK_DAG_DEPTH_FINALITY",
};

class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
};

TEST_F(ConfigEnv, DefaultsWhenNothingIsSet) {
  BraidConfig c = BraidConfig::from_env();
  EXPECT_EQ(c.final_depth, 512u);
  EXPECT_EQ(c.max_window, 16384u);
  EXPECT_EQ(c.max_pending, 4096u);
  EXPECT_EQ(c.max_merge_parents, 4u);
  EXPECT_FALSE(c.ghostdag_k);
  EXPECT_FALSE(c.final_blue_depth);
  EXPECT_FALSE(c.final_quorum);
  EXPECT_EQ(c.saturated_self_heal_window, 2048u);
  EXPECT_EQ(c.pending_max_tip_lag, 512u);
  EXPECT_EQ(c.cert_pending_grace, 0u);
  EXPECT_FALSE(c.cert_fork_choice);
  EXPECT_TRUE(c.depth_finality);
  // Ties the result for an empty environment to the member defaults, so the two cannot drift
  // apart.
  EXPECT_EQ(c, BraidConfig{});
}

TEST_F(ConfigEnv, IntegerSettings) {
  // Surrounding white space and a single plus sign are accepted, and 0 is a real value. Anything
  // else that is not a 64-bit unsigned number, including 2^64 itself, yields the default 16384.
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {
      {"600", 600},
      {"  600\t", 600},
      {"+600", 600},
      {"\xC2\xA0" "600\xE3\x80\x80", 600},  // no-break space and ideographic space trim too
      {"", 16384},
      {"-1", 16384},
      {"0", 0},
      {"++5", 16384},
      {"+", 16384},
      {"6 00", 16384},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 16384},
      {"\xFF" "600", 16384},  // not UTF-8
      {"\xE2\x80\x8B" "600", 16384},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    setenv("ORMEK_DAG_MAX_WINDOW", c.value, 1);
    EXPECT_EQ(BraidConfig::from_env().max_window, c.want) << "value [" << c.value << "]";
  }
}

TEST_F(ConfigEnv, OptionalSettings) {
  // Bad input gives nullopt, while "0" counts as set. 4294967295 is the largest uint32_t; one more
  // is refused rather than wrapped to 0.
  struct Case {
    const char* value;
    std::optional<uint32_t> want;
  } cases[] = {
      {"4", 4u},           {" 4 ", 4u},     {"0", 0u},        {"+", std::nullopt},
      {"-4", std::nullopt}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("ORMEK_DAG_GHOSTDAG_K", c.value, 1);
    EXPECT_EQ(BraidConfig::from_env().ghostdag_k, c.want) << "value [" << c.value << "]";
  }
  setenv("ORMEK_DAG_FINAL_QUORUM", "18446744073709551615", 1);
  setenv("ORMEK_DAG_FINAL_BLUE_DEPTH", "0", 1);
  BraidConfig c = BraidConfig::from_env();
  EXPECT_EQ(c.final_quorum, 18446744073709551615ull);
  EXPECT_EQ(c.final_blue_depth, 0u);
}

TEST_F(ConfigEnv, Flags) {
  // Flags are compared without trimming: just "1" turns fork choice on and just "0" turns depth
  // finality off, so " 1" and "0 " leave the defaults, off and on.
  struct Case {
    const char* fork;
    bool fork_on;
    const char* depth;
    bool depth_on;
  } cases[] = {
      {"1", true, "0", false},     {" 1", false, " 0", true},   {"true", false, "false", true},
      {"1 ", false, "00", true},   {"01", false, "", true},     {"", false, "0 ", true},
  };
  for (const auto& c : cases) {
    setenv("ORMEK_DAG_CERT_FORK_CHOICE", c.fork, 1);
    setenv("ORMEK_DAG_DEPTH_FINALITY", c.depth, 1);
    BraidConfig cfg = BraidConfig::from_env();
    EXPECT_EQ(cfg.cert_fork_choice, c.fork_on) << "[" << c.fork << "]";
    EXPECT_EQ(cfg.depth_finality, c.depth_on) << "[" << c.depth << "]";
  }
}

// Each value differs from its default and the numbers differ from one another, so an unread or
// swapped variable shows up in the comparison.
TEST_F(ConfigEnv, EveryVariableIsRead) {
  setenv("ORMEK_DAG_FINAL_DEPTH", "1", 1);
  setenv("ORMEK_DAG_MAX_WINDOW", "2", 1);
  setenv("ORMEK_DAG_MAX_PENDING", "3", 1);
  setenv("ORMEK_DAG_MAX_MERGE_PARENTS", "5", 1);
  setenv("ORMEK_DAG_GHOSTDAG_K", "6", 1);
  setenv("ORMEK_DAG_FINAL_BLUE_DEPTH", "7", 1);
  setenv("ORMEK_DAG_FINAL_QUORUM", "8", 1);
  setenv("ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW", "9", 1);
  setenv("ORMEK_DAG_PENDING_MAX_TIP_LAG", "10", 1);
  setenv("ORMEK_DAG_CERT_PENDING_GRACE", "11", 1);
  setenv("ORMEK_DAG_CERT_FORK_CHOICE", "1", 1);
  setenv("ORMEK_DAG_DEPTH_FINALITY", "0", 1);
  BraidConfig c = BraidConfig::from_env();
  // These values are positional, so reordering the fields of BraidConfig means reordering them
  // here too.
  BraidConfig want{1, 2, 3, 5, 6u, 7u, 8u, 9, 10, 11, true, false};
  EXPECT_EQ(c, want);
}

}  // namespace
}  // namespace ormek_deruvarav
