// The whole update as a user meets it: a stand-in dashboard of 10.8.4 in its own
// directory, a signed channel on an HTTPS host of ours on 127.0.0.1, and real processes
// that swap, exec and revert. Last, the real dashboard's test builds (10.8.4 and 10.9.0,
// which trust the test key and bases on 127.0.0.1:18480) do the same in tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "release_fixture.hpp"
#include "stand_in.hpp"
#include "tls_host.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::TlsReleaseHost;
using ormek_top::testing::TestKey;
using ormek_top::testing::test_build_key;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the file holds exactly `want`, read a chunk at a time: the builds are hundreds
// of MB in a sanitizer tree, and a whole copy per comparison adds up across the tests.
bool holds(const fs::path& p, const std::string& want) {
  std::ifstream in(p, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  size_t at = 0;
  while (in) {
    in.read(chunk.data(), std::streamsize(chunk.size()));
    const size_t got = size_t(in.gcount());
    if (got > want.size() - at || want.compare(at, got, chunk, 0, got) != 0) return false;
    at += got;
  }
  return at == want.size();
}

// Each build read once per process and shared, by the checks and by the release host.
std::shared_ptr<const std::string> fixture(const char* v) {
  static std::map<std::string, std::shared_ptr<const std::string>> read;
  auto& f = read[v];
  if (!f) f = std::make_shared<const std::string>(slurp(fs::path(ORMEK_TOP_FIXTURE_DIR) / (std::string("ormek-top-update-fixture-") + v)));
  return f;
}

// The children's sanitizer (in a sanitizer tree) keeps little freed memory; other builds
// ignore the setting.
std::string child_asan_options() { return "ASAN_OPTIONS=quarantine_size_mb=16"; }

struct UpdateExe : ::testing::Test {
  TlsReleaseHost host;
  TestKey key{11};
  fs::path dir, exe, report;
  const std::shared_ptr<const std::string> b1084 = fixture("10_8_4"), b1090 = fixture("10_9_0");
  const std::string& v1084 = *b1084;
  const std::string& v1090 = *b1090;

  void SetUp() override {
    ASSERT_FALSE(v1084.empty());
    dir = fs::temp_directory_path() / ("ormek-top-exe-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    report = dir / "report.txt";
    install(dir);
  }
  void TearDown() override {
    ::umount2((dir / "ro").c_str(), MNT_DETACH);  // left mounted when a check stopped the test
    fs::remove_all(dir);
  }
  void install(const fs::path& d) {
    exe = d / "ormek-top";
    std::ofstream(exe, std::ios::binary) << v1084;
    fs::permissions(exe, fs::perms(0755));
  }
  void publish(const std::string& version, const std::shared_ptr<const std::string>& bytes, std::string hash = "") {
    const std::string name = "ormek-top-v" + version + "-linux-x64";
    host.put(name, bytes);
    if (hash.empty()) hash = vesk_core::hex_encode(vesk_blake3::hash(vesk_core::as_bytes(std::string_view(*bytes))));
    const std::string m = "{\"version\":\"" + version + "\",\"vesk_rev\":\"full:" + std::string(64, '2') +
                          "\",\"targets\":{\"linux-x64\":{\"url\":\"" + host.base() + "/" + name +
                          "\",\"blake3_hex\":\"" + hash + "\",\"size_bytes\":" + std::to_string(bytes->size()) + "}}}";
    host.put("ormek-top-latest.json", m);
    host.put("ormek-top-latest.json.sig2", key.sign_hex(m));
  }
  // Runs the installed dashboard; the report's lines, one per start that got that far.
  std::vector<std::string> run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), exe.string());
    vesk_platform::ProcessOptions o;
    // A sanitizer build is some 350 MB to fetch, hash and pre-flight.
    o.timeout = std::chrono::seconds(180);
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.string(), child_asan_options(),
                                             "ORMEK_FIXTURE_BASE=" + host.base(),
                                             "ORMEK_FIXTURE_KEY=" + key.pk_hex(),
                                             "ORMEK_FIXTURE_CA=" + (trust_host ? host.ca_file() : ""),
                                             "ORMEK_FIXTURE_REPORT=" + report.string()};
    auto r = vesk_platform::run_process(args, o);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r->exit_code.value_or(-1), 0) << r->out << r->err;
      last_out = r->out;
    }
    std::vector<std::string> lines;
    std::ifstream in(report);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(report);
    return lines;
  }
  std::string last_out;
  bool trust_host = true;
};

TEST_F(UpdateExe, SwapsExecsAndRevertRestores) {
  publish("10.9.0", b1090);
  // The 10.8.4 process never reports: it became 10.9.0, which knows it was just updated.
  EXPECT_EQ(run(), (std::vector<std::string>{"10.9.0|1|↑ updated to v10.9.0"}));
  EXPECT_TRUE(holds(exe, v1090));
  EXPECT_TRUE(holds(dir / "ormek-top-prev", v1084));
  EXPECT_FALSE(fs::exists(dir / "ormek-top-v10.9.0"));

  host.remove("ormek-top-latest.json");  // the channel is quiet now
  // The relaunch marks every start it makes, the revert's too.
  EXPECT_EQ(run({"revert"}), (std::vector<std::string>{"10.8.4|1|↑ updated to v10.8.4"}));
  EXPECT_NE(last_out.find("✓ reverted → v10.8.4"), std::string::npos) << last_out;
  EXPECT_TRUE(holds(exe, v1084));
}

TEST_F(UpdateExe, RefusedBuildsReplaceNothing) {
  publish("10.9.0", fixture("10_8_3"));
  EXPECT_EQ(run(), (std::vector<std::string>{
                       "10.8.4||auto-update skipped: the downloaded build reports v10.8.3, not v10.9.0 — nothing replaced"}));
  EXPECT_TRUE(holds(exe, v1084));
  publish("10.9.0", b1090, std::string(64, 'a'));
  const auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("10.8.4||auto-update skipped: BLAKE3 mismatch — refusing swap (got ", 0), 0u) << lines[0];
  EXPECT_TRUE(holds(exe, v1084));
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "ormek-top" || n == "ormek-top-prev" || n == "report.txt") << "left behind: " << n;
  }
}

TEST_F(UpdateExe, AHostWhoseCertificateIsNotTrustedIsNotUpdatedFrom) {
  publish("10.9.0", b1090);
  trust_host = false;  // the system's authorities: the host's own certificate fails
  EXPECT_EQ(run(), (std::vector<std::string>{"10.8.4||"}));
  EXPECT_TRUE(holds(exe, v1084));
  EXPECT_EQ(host.asked("ormek-top-latest.json"), 0u);  // no request got through the handshake
}

TEST_F(UpdateExe, AReadOnlyInstallDirectoryIsNotUpdated) {
  const fs::path ro = dir / "ro";
  fs::create_directories(ro);
  // Room for the dashboard with its debug information (hundreds of MB in a sanitizer build).
  const std::string size = "size=" + std::to_string(v1084.size() / (1 << 20) + 64) + "m";
  if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, size.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  install(ro);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  publish("10.9.0", b1090);
  EXPECT_EQ(run(), (std::vector<std::string>{"10.8.4||"}));
  EXPECT_TRUE(holds(exe, v1084));
  EXPECT_EQ(host.asked("ormek-top-latest.json"), 0u);
  ::umount(ro.c_str());
}

std::string run_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

template <class F>
bool within(std::chrono::seconds limit, F probe) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The test builds' channel: the base they were built with, signed with the test key. A
// sanitizer build is some 400 MB to fetch, hash and pre-flight: the waits are generous.
TEST(UpdateRealDashboard, SwapsExecsAndRevertRestoresInTmux) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  TlsReleaseHost host(18480, "/rel");
  if (!host.listening()) GTEST_SKIP() << "127.0.0.1:18480 is taken";
  const TestKey& key = test_build_key();
  ASSERT_EQ(key.pk_hex(), "d8a0fb722c94c64a2d1decbde042a6dc4e32de7eac20b0dd25cb2c503b767959");
  const std::string v1084 = slurp(ORMEK_TOP_TEST_EXE);
  const auto b1090 = std::make_shared<const std::string>(slurp(ORMEK_TOP_TEST_NEXT_EXE));
  const std::string& v1090 = *b1090;
  ASSERT_FALSE(v1084.empty());
  ASSERT_FALSE(v1090.empty());
  const std::string name = "ormek-top-" + std::to_string(::getpid()) + "-real";
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path exe = dir / "ormek-top";
  std::ofstream(exe, std::ios::binary) << v1084;
  fs::permissions(exe, fs::perms(0755));
  const std::string file = "ormek-top-v10.9.0-linux-x64";
  host.put(file, b1090);
  const std::string m = "{\"version\":\"10.9.0\",\"vesk_rev\":\"unstamped\",\"targets\":{\"linux-x64\":{\"url\":\"" +
                        host.base() + "/" + file + "\",\"blake3_hex\":\"" +
                        vesk_core::hex_encode(vesk_blake3::hash(vesk_core::as_bytes(std::string_view(v1090)))) +
                        "\",\"size_bytes\":" + std::to_string(v1090.size()) + "}}}";
  host.put("ormek-top-latest.json", m);
  host.put("ormek-top-latest.json.sig2", key.sign_hex(m));

  // A node answering the status, so the dashboard is online and its footer shows the
  // update notice; the feed and everything else is not found.
  ormek_top::testing::StandIn node([](const ormek_top::testing::Seen& seen) {
    if (seen.target == "/api/v1/status") return ormek_top::testing::Scripted{200, "application/json", "{\"network\":\"ormek-g3\",\"height\":5}"};
    return ormek_top::testing::Scripted{404, "text/plain", "not found"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  const std::string sources = " --api " + base + "/api/v1/status --feed " + base + "/feed.json";

  // Each session runs on a tmux server of its own: a new session on the socket of a server
  // just told to exit can reach it while it goes ("server exited unexpectedly").
  std::string tmux;
  int sessions = 0;
  // Ends the current session's server and, a few seconds on, kills whatever of its pane is
  // still there (a dashboard stuck in its exit), so no run leaves a process behind.
  auto end_session = [&] {
    const std::string t = std::exchange(tmux, std::string());
    if (t.empty()) return;
    const pid_t pane = pid_t(std::atoi(run_out(t + "display -p -t top '#{pane_pid}' 2>/dev/null").c_str()));
    (void)std::system((t + "kill-server 2>/dev/null").c_str());
    if (pane <= 1) return;
    for (int i = 0; i < 50 && ::kill(pane, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::killpg(pane, SIGKILL);
  };
  struct EndAtExit {
    std::function<void()> f;
    ~EndAtExit() { f(); }
  } end_at_exit{end_session};
  auto session = [&](const std::string& verb) {
    // A mining wallet is set, so the first-run wallet question does not come up; the
    // assistant's setup stays off, so only the update asks the release host.
    const std::string cmd = "env -i HOME=" + dir.string() + " TERM=xterm PATH=/usr/bin:/bin ORMEK_TOP_NODE=0 " +
                            "ORMEK_AI_AUTOSETUP=0 " +
                            "ORMEK_MINE_WALLET=" + std::string(64, 'a') + " " + child_asan_options() + " " +
                            "ORMEK_TOP_TEST_CA_FILE=" + host.ca_file() + " " + exe.string() + verb + sources + "; sleep 600";
    end_session();
    tmux = "tmux -L " + name + "-" + std::to_string(++sessions) + " ";
    return std::system((tmux + "new-session -d -s top -x 200 -y 20 '" + cmd + "'").c_str()) == 0;
  };
  auto screen = [&] { return run_out(tmux + "capture-pane -p -t top"); };

  // 10.8.4 finds 10.9.0, swaps it in and becomes it; the new process knows it was updated.
  ASSERT_TRUE(session(""));
  EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
    const std::string s = screen();
    return s.find("LIVE") != std::string::npos && s.find("updated to v10.9.0") != std::string::npos;
  })) << screen();
  EXPECT_TRUE(holds(exe, v1090));
  EXPECT_TRUE(holds(dir / "ormek-top-prev", v1084));
  EXPECT_FALSE(fs::exists(dir / "ormek-top-v10.9.0"));

  // revert puts 10.8.4 back and starts it; with the channel quiet it stays there.
  host.remove("ormek-top-latest.json");
  ASSERT_TRUE(session(" revert"));
  EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
    const std::string s = screen();
    return s.find("LIVE") != std::string::npos && s.find("updated to v10.8.4") != std::string::npos;
  })) << screen();
  EXPECT_TRUE(holds(exe, v1084));
  end_session();
  fs::remove_all(dir);
}

}  // namespace
