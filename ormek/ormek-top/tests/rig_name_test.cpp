// The miner name: the name file, the source label and the `miner-name` command through the
// executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "exe_run.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "stand_in.hpp"
#include "vesk_miner/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig_name = ormek_top::rig_name;
using ormek_top::testing::run_exe;
using ormek_top::testing::ScopedEnv;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RigName : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ormek-top-rig-" + std::to_string(::getpid()));
  ScopedEnv h{"HOME", home.c_str()};
  ScopedEnv rig{"ORMEK_RIG_ID", nullptr};
  fs::path file() const { return home / ".vesk" / "ormek-mine-rig-name"; }
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override {
    (void)vesk_miner::client::set_rig_name(std::nullopt);
    fs::remove_all(home);
  }
};

TEST_F(RigName, SaveAndLoadTable) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> saved;  // none: no file afterwards
  } cases[] = {
      {"my rig #1", "my-rig--1"},
      {"(garage) box", "garage--box"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {"  rig.a+b-c  ", "rig.a+b-c"},
      {"\u00e9\u00e8\u00ea", std::nullopt},  // nothing usable: the saved name goes
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rig_name::save_in(home.string(), "previous").ok());
    const auto r = rig_name::save_in(home.string(), c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.saved) << c.name.value_or("(none)");
    EXPECT_EQ(rig_name::load_in(home.string()), c.saved);
    if (c.saved) EXPECT_EQ(slurp(file()), *c.saved + "\n");
    else EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  }
  // Removing when nothing is saved is no error.
  EXPECT_EQ(rig_name::save_in(home.string(), std::nullopt).value(), std::nullopt);
}

TEST_F(RigName, HandWrittenFiles) {
  fs::create_directories(home / ".vesk");
  struct Case {
    std::string content;
    std::optional<std::string> read;
  } cases[] = {
      {"  box-7!\r\n", "box-7"},
      {"\r\n", std::nullopt},
      {std::string(5000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file(), std::ios::binary) << c.content;
    EXPECT_EQ(rig_name::load_in(home.string()), c.read);
  }
}

TEST_F(RigName, SourceAndApply) {
  EXPECT_EQ(rig_name::source_text(), "automatic: computer name + process number");
  ASSERT_TRUE(rig_name::save_in(home.string(), "box 9").ok());
  EXPECT_EQ(rig_name::source_text(), "chosen on this computer");
  rig_name::apply_saved();
  EXPECT_EQ(rig_name::current(), "box-9");
  {
    ScopedEnv env("ORMEK_RIG_ID", "from env");
    EXPECT_EQ(rig_name::source_text(), "set by ORMEK_RIG_ID in the environment");
    EXPECT_EQ(rig_name::current(), "from-env");
  }
  {
    ScopedEnv env("ORMEK_RIG_ID", "###");
    EXPECT_EQ(rig_name::source_text(), "chosen on this computer");
  }
  ASSERT_TRUE(rig_name::save_in(home.string(), std::nullopt).ok());
  rig_name::apply_saved();
  EXPECT_NE(rig_name::current(), "box-9");
}

TEST_F(RigName, CommandThroughTheExecutable) {
  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "HOSTNAME=bench"};
  auto r = run_exe({"miner-name", "my", "rig", "#1"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 miner name saved: my-rig--1\n"
            "  (only letters, digits, . - + are kept, at most 24; you typed \"my rig #1\")\n"
            "  a running ormek-top uses it after [E] or its next start; each mining computer needs its own name\n");
  EXPECT_EQ(slurp(file()), "my-rig--1\n");
  r = run_exe({"miner-name"}, env);
  EXPECT_EQ(r.out, "miner name: my-rig--1  (chosen on this computer)\n");
  auto with_env = env;
  with_env.push_back("ORMEK_RIG_ID=lab");
  r = run_exe({"miner-name", "box"}, with_env);
  EXPECT_EQ(r.out,
            "\u2713 miner name saved: box\n"
            "  note: ORMEK_RIG_ID is set in your environment and still wins: lab\n"
            "  a running ormek-top uses it after [E] or its next start; each mining computer needs its own name\n");
  r = run_exe({"miner-name", "\u00e9\u00e9"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\u2717 \"\u00e9\u00e9\" has no usable characters (letters, digits, . - +)\n");
  EXPECT_FALSE(fs::exists(file()));
  r = run_exe({"miner-name", "--reset", "ignored"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("\u2713 miner name is automatic again: bench-", 0), 0u) << r.out;
  r = run_exe({"miner-name"}, env);
  EXPECT_EQ(r.out.rfind("miner name: bench-", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(automatic: computer name + process number)\n"), std::string::npos);
}

}  // namespace
