// The walk programs' command lines: a port or a count that is not a whole number in range
// gets the usage line and status 2, never an uncaught exception, a memory blow-up or a
// value cut to another port; ports where no devnet answers are said at once, with status 2,
// before any check waits for a chain that is not there.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"

namespace ormek_devnet {
namespace {

namespace fs = std::filesystem;

TEST(WalkArguments, BadPortsAndCountsAreRefusedWithTheUsage) {
  const std::vector<const char*> walks = {ORMEK_ASSETS_WALK_EXE, ORMEK_NATION_WALK_EXE, ORMEK_COURT_WALK_EXE,
                                          ORMEK_DEZURO_WALK_EXE, ORMEK_SEARCH_WALK_EXE};
  // The private money walk reads the same two numbers (and the nodes without an API).
  const std::vector<std::string> shielded_bad = {"--api-base abc", "--api-base 70000", "--nodes -1", "--nodes x",
                                                 "--api-base 65535", "--no-api 1,x", "--no-api -1"};
  const std::vector<std::string> bad = {
      "--api-base abc",           // not a number
      "--api-base 18710x",        // a number with a tail
      "--api-base 70000",         // past the last port
      "--api-base 0",             // no port
      "--api-base -1",            // a sign
      "--api-base 65535 --nodes 3",  // node 1 and 2 past the last port
      "--api-base 18710 --nodes -1",  // a sign: would read as 2^64 - 1 nodes
      "--api-base 18710 --nodes 0",
      "--api-base 18710 --nodes 99999999999999999999",
      "--api-base 18710 --nodes many",
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("ormek-walk-args-{}", ::getpid());
  fs::create_directories(dir);
  for (const char* walk : walks)
    for (const auto& args : bad) {
      SCOPED_TRACE(fmt::format("{} {}", fs::path(walk).filename().string(), args));
      const fs::path out = dir / "out.txt";
      const std::string cmd =
          fmt::format("'{}' --devnet '{}' {} > '{}' 2>&1", walk, (dir / "devnet").string(), args, out.string());
      const int status = std::system(cmd.c_str());
      const std::string text = test::slurp(out);
      ASSERT_TRUE(WIFEXITED(status)) << text;
      EXPECT_EQ(WEXITSTATUS(status), 2) << text;
      EXPECT_NE(text.find("usage: "), std::string::npos) << text;
      EXPECT_EQ(text.find("terminate"), std::string::npos) << text;
    }
  for (const auto& args : shielded_bad) {
    SCOPED_TRACE(fmt::format("ormek-api-shielded-walk {}", args));
    const fs::path out = dir / "out.txt";
    const std::string cmd = fmt::format("'{}' --devnet '{}' {} > '{}' 2>&1", ORMEK_SHIELDED_WALK_EXE,
                                        (dir / "devnet").string(), args, out.string());
    const int status = std::system(cmd.c_str());
    const std::string text = test::slurp(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 2) << text;
    EXPECT_NE(text.find("usage: "), std::string::npos) << text;
  }
  // Three claimed ports nothing listens on: the walk asks and stops (within its few
  // seconds' grace for a devnet still starting, not the minutes of its checks).
  std::mt19937 rng(std::random_device{}());
  const uint16_t none = test::free_base(3, rng);
  ASSERT_NE(none, 0);
  for (const char* walk : walks) {
    SCOPED_TRACE(fs::path(walk).filename().string());
    const fs::path out = dir / "out.txt";
    const std::string cmd = fmt::format("timeout 60 '{}' --devnet '{}' --api-base {} > '{}' 2>&1", walk,
                                        (dir / "devnet").string(), none, out.string());
    const int status = std::system(cmd.c_str());
    const std::string text = test::slurp(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 2) << text;
    EXPECT_NE(text.find(fmt::format("the devnet's API at http://127.0.0.1:{} does not answer: start the devnet first",
                                    none)),
              std::string::npos)
        << text;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
