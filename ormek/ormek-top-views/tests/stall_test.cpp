#include "ormek_top_views/stall.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace st = ormek_top::stall;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path dir;
  TempDir() {
    char tmpl[] = "/tmp/ormek-top-stall-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

TEST(Stall, ParseTable) {
  constexpr uint64_t now = 5000;
  struct Case {
    const char* text;
    std::optional<uint64_t> height;
    uint64_t since;
  } cases[] = {
      {"  100:1700000000 \n", 100, 1700000000},
      {"+7:+9", 7, 9},
      {"100", std::nullopt, now},
      {"ab:12", std::nullopt, 12},
      {":12", std::nullopt, 12},
      {"+:12", std::nullopt, 12},
      {"18446744073709551616:1", std::nullopt, 1},
      {"5:x", 5, now},
      {"5:6:7", 5, 6},
      {"", std::nullopt, now},
  };
  for (const auto& c : cases) {
    const auto s = st::parse_state(c.text, now);
    EXPECT_EQ(s.height, c.height) << c.text;
    EXPECT_EQ(s.since, c.since) << c.text;
  }
}

TEST(Stall, CountsSecondsAtTheSameHeight) {
  TempDir t;
  const auto file = t.dir / "stall";
  EXPECT_EQ(st::stall_check_at(file, 100, true, 1000), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(read(file), "100:1000");
  EXPECT_EQ(st::stall_check_at(file, 100, true, 1044), std::make_pair(uint64_t{44}, false));
  EXPECT_EQ(st::stall_check_at(file, 100, true, 1045), std::make_pair(uint64_t{45}, true));
  EXPECT_EQ(st::stall_check_at(file, 101, true, 1046), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(read(file), "101:1046");
  write(file, "101:9999");  // a moment in the future
  EXPECT_EQ(st::stall_check_at(file, 101, true, 1050), std::make_pair(uint64_t{0}, false));
}

TEST(Stall, DisabledOrZeroLeavesTheFile) {
  TempDir t;
  const auto file = t.dir / "stall";
  write(file, "7:1");
  EXPECT_EQ(st::stall_check_at(file, 7, false, 100), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(st::stall_check_at(file, 0, true, 100), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(read(file), "7:1");
}

TEST(Stall, NeverWritesThroughALink) {
  TempDir t;
  const auto victim = t.dir / "victim";
  write(victim, "keep");
  const auto file = t.dir / "stall";
  fs::create_symlink(victim, file);
  fs::create_symlink(victim, t.dir / "stall.tmp");
  EXPECT_EQ(st::stall_check_at(file, 9, true, 50), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read(file), "9:50");
}

TEST(Stall, OversizedFileIsANewHeight) {
  TempDir t;
  const auto file = t.dir / "stall";
  write(file, "9:1" + std::string(st::kMaxStateBytes, ' '));
  EXPECT_EQ(st::stall_check_at(file, 9, true, 100), std::make_pair(uint64_t{0}, false));
}

TEST(Stall, PathFromTheEnvironment) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = xdg ? xdg : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1", 1);
  EXPECT_EQ(st::state_path(), fs::path("/run/user/1/ormek-top-stall"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(st::state_path(), fs::path("/home/u/.ormek-top/stall"));
  if (xdg) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  if (home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}
