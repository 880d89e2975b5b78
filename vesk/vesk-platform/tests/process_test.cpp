#include <gtest/gtest.h>

#include <cstdlib>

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
  auto r = run_process({"sleep", "30"}, {200ms, 16, {}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, 9);
  EXPECT_FALSE(r->exit_code);
  auto big = run_process({"head", "-c", "100000", "/dev/zero"}, {5s, 1000, {}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_EQ(big->exit_code, 0);
}

TEST(Process, ChildSeesOnlyItsEnvironment) {
  ::setenv("ORMEK_PRODUCER_SQISIGN_SK_HEX", "00112233", 1);
  ::setenv("VESK_SOMETHING", "x", 1);
  auto r = run_process({"env"});
  ::unsetenv("ORMEK_PRODUCER_SQISIGN_SK_HEX");
  ::unsetenv("VESK_SOMETHING");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.find("ORMEK_"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("VESK_"), std::string::npos) << r->out;
  std::string expected;
  for (const auto& e : child_environment()) expected += e + "\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_NE(r->out.find("PATH="), std::string::npos);

  ProcessOptions explicit_env;
  explicit_env.environment = std::vector<std::string>{"A=1", "B=two words"};
  auto e = run_process({"env"}, explicit_env);  // still found through this process's PATH
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->out, "A=1\nB=two words\n");
}

}  // namespace
}  // namespace vesk_platform
