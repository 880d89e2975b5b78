#include <gtest/gtest.h>

#include "vesk_platform/process.hpp"

namespace vesk_platform {
namespace {
using namespace std::chrono_literals;

TEST(Process, ArgumentsAreNeverInterpreted) {
  auto r = run_process({"printf", "%s|%s", "$HOME; rm -rf /", "two words"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "$HOME; rm -rf /|two words");
}

TEST(Process, ExitCodesOutputAndErrors) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  auto missing = run_process({"/nonexistent/tool", "up"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn /nonexistent/tool: No such file or directory");
  EXPECT_EQ(run_process({}).error(), "empty argument vector");
}

TEST(Process, TimeOutKillsAndOutputIsCapped) {
  auto r = run_process({"sleep", "30"}, {200ms, 16});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, 9);
  EXPECT_FALSE(r->exit_code);
  auto big = run_process({"head", "-c", "100000", "/dev/zero"}, {5s, 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_EQ(big->exit_code, 0);
}

}  // namespace
}  // namespace vesk_platform
