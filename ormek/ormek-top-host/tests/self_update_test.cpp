#include "ormek_top_host/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "ormek_top_host/boot_health.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/updater.hpp"
#include "release_fixture.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormek_top;
using ormek_top::testing::ReleaseHost;
using ormek_top::testing::TestKey;

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }
std::string build_of(const std::string& version) { return script("echo " + version); }

std::string blake3_hex(const std::string& bytes) {
  return vesk_core::hex_encode(vesk_blake3::hash(vesk_core::as_bytes(std::string_view(bytes))));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0755)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

struct InstallDir : ::testing::Test {
  ReleaseHost host;
  fs::path dir;
  fs::path exe;
  const std::string old_build = build_of("10.8.4");

  void SetUp() override {
    dir = fs::temp_directory_path() / ("ormek-top-update-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = dir / "ormek-top";
    put_file(exe, old_build);
    self_update::set_install_path_for_tests(exe.string());
    build::set_release_settings_for_tests(
        ormek_top::testing::test_settings(host.base(), host.base() + "/m1", host.base() + "/m2", TestKey(7).pk_hex()));
    top_core::ACTIVE_BASE = 0;
  }
  void TearDown() override {
    self_update::set_install_path_for_tests("");
    ::umount2((dir / "ro").c_str(), MNT_DETACH);  // left mounted when a check stopped the test
    fs::remove_all(dir);
  }
  Release release_for(const std::string& version, const std::string& bytes, std::string hash = "",
                      uint64_t size = 0) {
    const std::string name = "ormek-top-v" + version + "-linux-x64";
    for (const char* b : {"", "m1/", "m2/"}) host.put(b + name, bytes);
    Release r;
    r.version = version;
    r.vesk_rev = "full:1234567890" + std::string(54, 'f');
    r.targets["linux-x64"] = Target{host.base() + "/" + name, hash.empty() ? blake3_hex(bytes) : hash, size};
    return r;
  }
  // Nothing but the install path (and what was there before) in the directory.
  void expect_untouched() {
    EXPECT_EQ(slurp(exe), old_build);
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "ormek-top" || n == "ormek-top-prev") << "left behind: " << n;
    }
  }
};

TEST_F(InstallDir, SwapsAVerifiedBuildAndKeepsTheOldOneAsTheRollbackImage) {
  const std::string fresh = build_of("10.9.0");
  auto r = self_update::self_update(release_for("10.9.0", fresh));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "swapped v10.8.4 -> v10.9.0 (0.0 MB) · prov abcdef0123→1234567890 — restart to run");
  EXPECT_EQ(slurp(exe), fresh);
  EXPECT_EQ(slurp(dir / "ormek-top-prev"), old_build);
  EXPECT_FALSE(fs::exists(dir / "ormek-top-v10.9.0"));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(updater::preflight_binary(exe.string()).value(), "10.9.0");
}

TEST_F(InstallDir, RefusalsReplaceNothing) {
  const std::string fresh = build_of("10.9.0");
  struct Case {
    std::string name;
    std::function<Release()> release;
    std::string error;
  };
  const std::string wrong_hash = blake3_hex("other bytes");
  std::vector<Case> cases = {
      {"no build", [] { Release r; r.version = "10.9.0"; return r; }, "manifest has no linux-x64 build"},
      {"63 digits", [&] { return release_for("10.9.0", fresh, blake3_hex(fresh).substr(1)); },
       "manifest carries no valid BLAKE3 for this build — refusing to install unverified bytes"},
      {"other hash", [&] { return release_for("10.9.0", fresh, wrong_hash); },
       "BLAKE3 mismatch — refusing swap (got " + blake3_hex(fresh).substr(0, 12) + "…)"},
      {"size", [&] { return release_for("10.9.0", fresh, "", 3); },
       "size mismatch — got " + std::to_string(fresh.size()) + " expected 3 bytes"},
      {"wrong version", [&] { return release_for("10.9.0", build_of("10.8.3")); },
       "the downloaded build reports v10.8.3, not v10.9.0 — nothing replaced"},
      {"does not start", [&] { return release_for("10.9.0", script("exit 3")); },
       "the downloaded v10.9.0 does not start (--selfcheck exited Some(3)) — nothing replaced"},
      {"version text",
       [&] {
         Release r = release_for("10.9.0", fresh);
         r.version = "10.9.0/../../x";
         return r;
       },
       "release version \"10.9.0/../../x\" is not digits and dots — refusing"},
  };
  for (auto& c : cases) {
    auto r = self_update::self_update(c.release());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    expect_untouched();
  }
}

TEST_F(InstallDir, AnUpperCaseHashMatches) {
  const std::string fresh = build_of("10.9.0");
  std::string upper = blake3_hex(fresh);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = self_update::self_update(release_for("10.9.0", fresh, upper, fresh.size()));
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(InstallDir, NoRollbackImageNoSwap) {
  fs::create_directories(dir / "ormek-top-prev" / "in-the-way");
  auto r = self_update::self_update(release_for("10.9.0", build_of("10.9.0")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no rollback image — not swapping");
  EXPECT_EQ(slurp(exe), old_build);
  EXPECT_FALSE(fs::exists(dir / "ormek-top-v10.9.0"));
}

TEST_F(InstallDir, AReadOnlyDirectoryIsLeftAlone) {
  // A read-only mount refuses writes even to root, unlike a mode bit.
  fs::path ro = dir / "ro";
  fs::create_directories(ro);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  put_file(ro / "ormek-top", old_build);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  self_update::set_install_path_for_tests((ro / "ormek-top").string());
  auto r = self_update::self_update(release_for("10.9.0", build_of("10.9.0")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot write the install directory " + ro.string() +
                           ": Read-only file system — nothing replaced");
  EXPECT_EQ(slurp(ro / "ormek-top"), old_build);
  // The start-up update does not even ask the channel for a directory it cannot write.
  const size_t asked = host.asked("ormek-top-latest.json");
  EXPECT_FALSE(self_update::maybe_auto_update({}).has_value());
  EXPECT_EQ(host.asked("ormek-top-latest.json"), asked);
  ::umount(ro.c_str());
}

TEST_F(InstallDir, ARelaunchIntoTheWrongVersionRevertsToTheRollbackImage) {
  put_file(dir / "ormek-top-prev", old_build);
  put_file(exe, build_of("10.8.3"));
  std::string why;
  EXPECT_FALSE(self_update::relaunch_new_binary("10.9.0", &why));
  EXPECT_EQ(why, "the new binary reports v10.8.3, expected v10.9.0");
  EXPECT_EQ(slurp(exe), old_build);
  put_file(exe, script("exit 4"));
  EXPECT_FALSE(self_update::relaunch_new_binary("10.9.0", &why));
  EXPECT_EQ(why, "the new binary failed pre-flight (--selfcheck exited Some(4))");
  EXPECT_EQ(slurp(exe), old_build);
}

TEST_F(InstallDir, StartUpUpdateNotices) {
  auto publish = [&](const std::string& m, const TestKey& k) {
    for (const char* b : {"", "m1/", "m2/"}) {
      host.put(std::string(b) + "ormek-top-latest.json", m);
      host.put(std::string(b) + "ormek-top-latest.json.sig2", k.sign_hex(m));
    }
  };
  EXPECT_FALSE(self_update::maybe_auto_update({"--lite", "--no-update"}).has_value());
  EXPECT_EQ(host.asked("ormek-top-latest.json"), 0u);
  publish(R"({"version":"10.9.0"})", TestKey(9));
  auto bad = self_update::maybe_auto_update({});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->rfind("⚠ update channel signature invalid — MANIFEST SIGNATURE INVALID (ormek-top-latest.json)", 0),
            0u)
      << *bad;
  publish(R"({"version":"10.7.9"})", TestKey(7));
  EXPECT_EQ(self_update::maybe_auto_update({}).value_or(""),
            "⚠ release channel is stale: channel v10.7.9 < this binary v10.8.4 — publish/re-sign "
            "ormek-top-latest.json");
  publish(R"({"version":"10.8.4"})", TestKey(7));
  EXPECT_FALSE(self_update::maybe_auto_update({}).has_value());
  publish(R"({"version":"10.9.0"})", TestKey(7));
  EXPECT_EQ(self_update::maybe_auto_update({}).value_or(""), "auto-update skipped: manifest has no linux-x64 build");
  ::setenv("ORMEK_TOP_NO_AUTOUPDATE", "true", 1);
  EXPECT_TRUE(self_update::maybe_auto_update({}).has_value());
  ::setenv("ORMEK_TOP_NO_AUTOUPDATE", "1", 1);
  EXPECT_FALSE(self_update::maybe_auto_update({}).has_value());
  ::unsetenv("ORMEK_TOP_NO_AUTOUPDATE");
}

// The headless node's update step: nothing below a newer signed release, a refusal that
// replaces nothing, and a verified build put in place that reports its version.
TEST_F(InstallDir, HeadlessUpdateStep) {
  auto publish = [&](const std::string& version, const std::string& bytes, const std::string& hash) {
    const std::string name = "ormek-top-v" + version + "-linux-x64";
    const std::string m = R"({"version":")" + version + R"(","vesk_rev":"unstamped","targets":{"linux-x64":{"url":")" +
                          host.base() + "/" + name + R"(","blake3_hex":")" + hash + R"(","size_bytes":0}}})";
    for (const char* b : {"", "m1/", "m2/"}) {
      host.put(std::string(b) + name, bytes);
      host.put(std::string(b) + "ormek-top-latest.json", m);
      host.put(std::string(b) + "ormek-top-latest.json.sig2", TestKey(7).sign_hex(m));
    }
  };
  const std::string fresh = build_of("10.9.0");
  publish("10.8.4", fresh, blake3_hex(fresh));
  auto none = own_node::headless_update_once();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  expect_untouched();

  publish("10.9.0", fresh, std::string(64, '0'));
  auto bad = own_node::headless_update_once();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("BLAKE3 mismatch — refusing swap (got ", 0), 0u) << bad.error();
  expect_untouched();

  const std::string liar = build_of("10.8.3");
  publish("10.9.0", liar, blake3_hex(liar));
  EXPECT_FALSE(own_node::headless_update_once().ok());
  expect_untouched();

  publish("10.9.0", fresh, blake3_hex(fresh));
  auto done = own_node::headless_update_once();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->value_or(""), "10.9.0");
  EXPECT_EQ(slurp(exe), fresh);
  EXPECT_EQ(slurp(dir / "ormek-top-prev"), old_build);
}

TEST(SelfUpdateCandidates, OrderWithoutRepeats) {
  build::set_release_settings_for_tests(ormek_top::testing::test_settings("https://p", "https://m1", "https://m2", ""));
  top_core::ACTIVE_BASE = 1;
  EXPECT_EQ(self_update::candidate_urls(Target{"https://m2/ormek-top-v10.9.0-linux-x64", "", 0}),
            (std::vector<std::string>{"https://m1/ormek-top-v10.9.0-linux-x64", "https://p/ormek-top-v10.9.0-linux-x64",
                                      "https://m2/ormek-top-v10.9.0-linux-x64"}));
  EXPECT_EQ(self_update::candidate_urls(Target{"https://elsewhere/b", "", 0}),
            (std::vector<std::string>{"https://m1/b", "https://p/b", "https://m2/b", "https://elsewhere/b"}));
  EXPECT_EQ(self_update::candidate_urls(Target{"https://elsewhere/dir/", "", 0}),
            (std::vector<std::string>{"https://elsewhere/dir/"}));
  top_core::ACTIVE_BASE = 7;  // clamped to the last base
  EXPECT_EQ(self_update::candidate_urls(Target{"x/f", "", 0}).front(), "https://m2/f");
  top_core::ACTIVE_BASE = 0;
}

TEST(SelfUpdateProvenance, Table) {
  auto s = ormek_top::testing::test_settings("a", "b", "c", "");
  build::set_release_settings_for_tests(s);  // own stamp abcdef0123…
  EXPECT_EQ(self_update::provenance_suffix(""), " · prov: manifest unstamped");
  EXPECT_EQ(self_update::provenance_suffix("full:"), " · prov: manifest unstamped");
  EXPECT_EQ(self_update::provenance_suffix("unstamped"), " · prov: manifest unstamped");
  EXPECT_EQ(self_update::provenance_suffix("full:unstamped"), " · prov: manifest unstamped");
  EXPECT_EQ(self_update::provenance_suffix("full:1234567890ff"), " · prov abcdef0123→1234567890");
  EXPECT_EQ(self_update::provenance_suffix("abc"), " · prov abcdef0123→abc");
  EXPECT_EQ(self_update::provenance_suffix("full:abcdef0123ee"), " · ⚠ prov UNCHANGED abcdef0123");
}

struct Scripts : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ormek-top-preflight-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string make(const std::string& name, const std::string& body) {
    put_file(dir / name, script(body));
    return (dir / name).string();
  }
};

TEST_F(Scripts, PreflightTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"printf '\\n\\n 10.9.0 \\n\\n'", true, "10.9.0"},
      {"true", false, "empty --selfcheck output"},
      {"echo 10.9.0; exit 3", false, "--selfcheck exited Some(3)"},
      {"[ \"$1\" = --selfcheck ] && [ -z \"$ORMEK_MINE_SEED\" ] && echo clean", true, "clean"},
      {"echo \"$ORMEK_TOP_SECRET_PROBE\"x", true, "x"},
  };
  ::setenv("ORMEK_MINE_SEED", std::string(64, 'a').c_str(), 1);
  ::setenv("ORMEK_TOP_SECRET_PROBE", "leak", 1);
  int i = 0;
  for (const auto& c : cases) {
    auto r = updater::preflight_binary(make("s" + std::to_string(i++), c.body));
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.body;
  }
  ::unsetenv("ORMEK_MINE_SEED");
  ::unsetenv("ORMEK_TOP_SECRET_PROBE");
  auto missing = updater::preflight_binary((dir / "nothing-here").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("spawn failed: ", 0), 0u) << missing.error();
}

TEST_F(Scripts, PreflightKillsABuildThatHangs) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = updater::preflight_binary(make("hang", "exec sleep 60"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "--selfcheck timed out (binary hangs on start)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(UpdaterDownload, StatusAndTransportFailures) {
  ReleaseHost host;
  host.put("b", "bytes");
  EXPECT_EQ(updater::fetch_binary(host.base() + "/b").value(), "bytes");
  auto missing = updater::fetch_binary(host.base() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "HTTP status: 404");
  auto refused = updater::fetch_binary("http://127.0.0.1:1/b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("request failed: ", 0), 0u);
}

}  // namespace
