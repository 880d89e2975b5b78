// The command-line verbs and the entry's modes, through the real executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "exe_run.hpp"
#include "stand_in.hpp"
#include "ormek_oauth/oauth.hpp"
#include "ormek_top/cli.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/login.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

using ormek_top::testing::run_exe;
namespace fs = std::filesystem;

// RFC 8032 test 1.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class Verbs : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ormek-top-verbs-" + std::to_string(::getpid()));
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "ORMEK_TOP_NODE=0"};
  void SetUp() override { fs::create_directories(home); }
  void TearDown() override { fs::remove_all(home); }
  std::string session() {
    std::ifstream in(home / ".vesk" / "ormek-session.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(Dispatch, NonVerbsFallThroughSilently) {
  using V = std::vector<std::string>;
  for (const V& args : {V{}, V{"--lite"}, V{"-h"}, V{"Version"}, V{"serve2"}, V{"hash-at2"}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ormek_top::cli::dispatch(args)) << ::testing::PrintToString(args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(Verbs, VersionLines) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-V"}, "ormek-top v10.8.4\n"},
      {{"version", "extra", "--json"}, "ormek-top v10.8.4\n"},
      {{"--version"}, "ormek-top v10.8.4\n"},
      {{"--selfcheck"}, "10.8.4\n"},
      {{"network-id", "x"}, "header=ormek-g3 net=ormek-g3 g3_rules=true\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_exe(c.args, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
}

// A revert that did not happen is no success: the help's exit code 1, "the requested state
// was not reached" (here: no earlier build beside this one to go back to).
TEST_F(Verbs, RevertWithNothingToRevertToExitsOne) {
  ASSERT_FALSE(fs::exists(fs::path(ORMEK_TOP_EXE).parent_path() / "ormek-top-prev"));
  const auto r = run_exe({"revert"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n  \x1b[38;5;245mno previous binary to revert to (no update has run yet)\x1b[0m\n\n");
}

TEST_F(Verbs, ProvenanceNamesThisBinary) {
  const auto r = run_exe({"provenance"}, env);
  ASSERT_EQ(r.code, 0);
  std::ifstream in(ORMEK_TOP_EXE, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string digest = vesk_core::hex_encode(vesk_blake3::hash(bytes));
  const std::string rev_prefix = "vesk-rev:      full:";
  EXPECT_EQ(r.out.rfind("ormek-top v10.8.4\n" + rev_prefix, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nbinary blake3: " + digest + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nchannel:       https://"), std::string::npos);
  EXPECT_NE(r.out.find("/ormek-top-latest.json\ntarget:        linux-x64\n"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
}

TEST_F(Verbs, LoginWithSeedStoresTheSameIdentifierEveryRun) {
  const std::string id = ormek_oauth::wallet_id(vesk_core::hex_decode_array<32>(kPub).value());
  for (int i = 0; i < 2; ++i) {
    const auto r = run_exe({"login", "--seed", kSeed}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\n  \x1b[38;5;114m\u2713 logged in\x1b[0m as \x1b[38;5;177m" + id +
                         "\x1b[0m\n  \x1b[38;5;245mOAuth2 PKCE wallet-assertion (no password) \u00b7 ormek-oauth "
                         "\u00b7 session at " +
                         home.string() + "/.vesk/ormek-session.json\x1b[0m\n\n");
    EXPECT_NE(r.err.find("--seed -"), std::string::npos);  // a seed in the arguments is warned about
    EXPECT_EQ(session().rfind("{\"wallet_id\":\"" + id + "\",\"ts\":", 0), 0u);
  }
  // The seed never reaches the session file or the output.
  EXPECT_EQ(session().find(kSeed), std::string::npos);
}

TEST_F(Verbs, LoginReadsTheSeedFromStandardInput) {
  const std::string id = ormek_oauth::wallet_id(vesk_core::hex_decode_array<32>(kPub).value());
  const auto r = run_exe({"login", "--seed", "-"}, env, std::string(kSeed) + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(id), std::string::npos);
}

TEST_F(Verbs, LoginFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"login", "--seed", "abc"}, ""},
      {{"login", "--seed", std::string(63, 'a') + "g"}, ""},
      {{"login", "--seed", "-"}, "short\n"},
      {{"login", "--seed", "-"}, ""},
      {{"login", "--seed", "-"}, std::string(8 << 20, 'a')},  // no line end, 8 MiB: read 4 KiB, refused
  };
  for (const auto& c : cases) {
    const auto r = run_exe(c.args, env, c.input);
    EXPECT_EQ(r.code, 2) << c.args[2];
    EXPECT_NE(r.err.find("\x1b[38;5;203m\u2717 --seed must be 64 hex chars (your wallet seed)\x1b[0m\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-session.json"));
  }
}

TEST_F(Verbs, LoginWithoutSeedIsEphemeralAndNew) {
  const auto a = run_exe({"login"}, env);
  const std::string first = session();
  const auto b = run_exe({"login", "x", "--seed"}, env);  // "--seed" last: no seed
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  EXPECT_EQ(a.err,
            "\x1b[38;5;220mno --seed given \u2014 generating an ephemeral wallet (demo only).\x1b[0m\n"
            "\x1b[38;5;245m  log in with YOUR wallet: ormek-top login --seed -  (reads your 64-hex seed from standard "
            "input)\x1b[0m\n");
  EXPECT_EQ(b.err, a.err);
  EXPECT_NE(first.substr(0, 80), session().substr(0, 80));
}

TEST(LoginRequest, StateAndNonceAreFreshRandomHex) {
  std::set<std::string> seen;
  constexpr int kRequests = 64;
  for (int i = 0; i < kRequests; ++i) {
    const ormek_oauth::AuthRequest r = ormek_top::top_core::login_request("challenge");
    EXPECT_EQ(r.code_challenge, "challenge");
    EXPECT_EQ(r.code_challenge_method, "S256");
    for (const std::string* v : {&r.state, &r.nonce}) {
      EXPECT_EQ(v->size(), 64u) << *v;  // 32 bytes of rand32, not a clock reading
      EXPECT_EQ(v->find_first_not_of("0123456789abcdef"), std::string::npos) << *v;
      seen.insert(*v);
    }
  }
  // No state or nonce repeats, nor does one follow from another.
  EXPECT_EQ(seen.size(), 2u * kRequests);
}

TEST_F(Verbs, LogoutClearsAndIsSilentWithoutSession) {
  ASSERT_EQ(run_exe({"login", "--seed", kSeed}, env).code, 0);
  for (int i = 0; i < 2; ++i) {
    const auto r = run_exe({"logout"}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "\n  \x1b[38;5;245mlogged out \u2014 session cleared\x1b[0m\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-session.json"));
  }
}

TEST_F(Verbs, MineIsRetired) {
  const auto r = run_exe({"mine", "--any", "thing"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\n  \x1b[38;5;203m\u2717 `ormek-top mine` is retired \u2014 its backend no longer exists.\x1b[0m\n"
            "  \x1b[38;5;245mIt submits to the old ormek-rpcd /v1/mine route, which has been off since\n"
            "  2026-08-17. Measured: HTTP 000, nothing listening. It would hash at full speed\n"
            "  and earn nothing.\x1b[0m\n"
            "\n  Use the dual-lane miner, which mines the live braid:\n"
            "    \x1b[38;5;114mormek-top mine-rig\x1b[0m [wallet-64hex] [node-url]\n"
            "\n  \x1b[38;5;245mRewards mint as PRIVATE notes when you pass a seed instead of an address:\n"
            "    ORMEK_MINE_SEED=<64-hex> ormek-top mine-rig\x1b[0m\n\n");
}

TEST_F(Verbs, LegacyMinerWithZeroShares) {
  auto e = env;
  e.push_back("ORMEK_MINE_SEED=" + std::string(kSeed));
  e.push_back("ORMEK_MINE_URL=http://127.0.0.1:9/v1/mine");
  const auto r = run_exe({"__mine_legacy", "0"}, e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n  \x1b[38;5;220m\u25b2 ormek-top miner\x1b[0m \u2192 http://127.0.0.1:9/v1/mine \u00b7 wallet d75a9801\u2026\n"
                   "  \x1b[38;5;114mdone \u2014 0 shares accepted\x1b[0m\n\n");
}

TEST_F(Verbs, LegacyMinerWithoutKeyEndsAtOnce) {
  // Without a seed the share miner sends its one line and ends; the channel closes and the
  // verb reports the shares so far at once (no 30 s wait). A configured mining address keeps
  // the dashboard from making a wallet of its own, so there is still no seed.
  env.push_back("ORMEK_MINE_WALLET=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto r = run_exe({"__mine_legacy"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("  \u2717 mining disabled: set ORMEK_MINE_SEED=<64-hex wallet seed>."), std::string::npos);
  EXPECT_NE(r.out.find("  \x1b[38;5;203mtimeout\x1b[0m\n"), std::string::npos);
  EXPECT_NE(r.out.find("done \u2014 0 shares accepted"), std::string::npos);
}

TEST_F(Verbs, HelpAndOnceModes) {
  const auto h = run_exe({"--lite", "-h", "--once"}, env);
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.rfind("ormek-top 10.8.4 \u2014 ORMEK full node", 0), 0u);
  EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 144);
  // No console and the own node off: one full status print, exit 0.
  const auto once = run_exe({}, env);
  EXPECT_EQ(once.code, 0);
  EXPECT_NE(once.out.find("feed + local node both unreachable ("), std::string::npos) << once.out;
  // Offline, the release channel is not read either: no "up to date" verdict.
  EXPECT_EQ(once.out.find("up to date"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("? release channel not reached"), std::string::npos) << once.out;
  // --lite without a console prints once, in the lite form.
  const auto lite = run_exe({"--lite"}, env);
  EXPECT_EQ(lite.code, 0);
  EXPECT_EQ(lite.out.find("unreachable"), std::string::npos);
  EXPECT_NE(lite.out.find("offline \u2014 no reading"), std::string::npos) << lite.out;
}

TEST_F(Verbs, InteractiveChoice) {
  // ORMEK_TUI forces the terminal dashboard even without a console; standard input is a
  // file here, so the screen cannot be driven: the error is printed and the exit is 0.
  auto e = env;
  e.push_back("ORMEK_TUI=Yes");
  e.push_back("ORMEK_TOP_NO_AUTOUPDATE=1");  // the start-up update would ask the release hosts
  const auto tui = run_exe({}, e);
  EXPECT_EQ(tui.code, 0);
  EXPECT_NE(tui.err.find("ormek-top: TUI error: "), std::string::npos) << tui.err;
  EXPECT_EQ(tui.out.find("unreachable"), std::string::npos);
  // ORMEK_HEADLESS wins over ORMEK_TUI; with the own node off that is the one-shot print.
  e.push_back("ORMEK_HEADLESS= on ");
  const auto headless = run_exe({}, e);
  EXPECT_EQ(headless.code, 0);
  EXPECT_NE(headless.out.find("both unreachable"), std::string::npos);
  // --once wins over ORMEK_TUI as well.
  auto o = env;
  o.push_back("ORMEK_TUI=1");
  EXPECT_NE(run_exe({"--once"}, o).out.find("both unreachable"), std::string::npos);
}

TEST_F(Verbs, SelfcheckKeepsTheOldCopyAndOtherStartsRemoveIt) {
  // A copy of the executable in a scratch directory with its .exe.old sibling.
  const fs::path dir = home / "bin";
  fs::create_directories(dir);
  const fs::path exe = dir / "ormek-top";
  fs::copy_file(ORMEK_TOP_EXE, exe);
  const fs::path old = dir / "ormek-top.old";
  std::ofstream(old) << "old";
  EXPECT_EQ(run_exe({"--selfcheck"}, env, "", exe.c_str()).out, "10.8.4\n");
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(run_exe({"version"}, env, "", exe.c_str()).code, 0);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(Verbs, EveryRefusalExitsNonZero) {
  auto e = env;
  e.push_back("ORMEK_TOP_DB=" + (home / "blocks.db").string());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // texts the output holds
  } cases[] = {
      {{"help"}, 0, "ormek-top 10.8.4 \u2014 ORMEK full node", ""},
      {{"frobnicate"}, 2, "", "ormek-top: unknown command `frobnicate`\nusage: ormek-top [FLAGS]"},
      {{"--once", "--frob"}, 2, "", "ormek-top: unknown option `--frob`\nusage: ormek-top [FLAGS]"},
      {{"-n", "soon"}, 2, "", "ormek-top: -n takes a number of seconds, not `soon`"},
      {{"login", "--help"}, 0, "usage: ormek-top login [--seed -]", ""},
      {{"wallet", "frob"}, 2, "", "unknown `wallet frob`"},
      {{"wallet", "new"}, 0, "YOUR RECOVERY PHRASE", ""},
      {{"wallet", "new"}, 1, "", "this install already has a wallet"},
      {{"wallet", "mine-to", "not-an-address"}, 1, "", "\u2717 "},
      {{"verify-chain"}, 1, "", "nothing to verify: "},
      {{"mine-rig", "not-a-wallet"}, 2, "", "the wallet to mine to must be 64 hex digits, not `not-a-wallet`"},
      {{"mine-rig", kPub, "http://127.0.0.1:9"}, 1, "", "the node at http://127.0.0.1:9 does not answer ("},
  };
  for (const auto& c : cases) {
    const auto r = run_exe(c.args, e);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << label << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
  }
  EXPECT_EQ(session(), "") << "asking login for its usage logged in";
}

// How each long-running verb ends on each way it is stopped while it runs: Ctrl-C, a service
// stop, or the terminal closed (SIGHUP). A rig's stop is its normal end (0); a scorecard or a
// sync that was still going is interrupted (130, as an unhandled Ctrl-C). None may go on
// running unseen after its terminal went away. The node is a stand-in answering 404, and the
// sync's only peer address has nothing listening, so no run ends by itself.
TEST_F(Verbs, StopSignalsEndLongRunningVerbs) {
  using ormek_top::testing::Scripted;
  using ormek_top::testing::Seen;
  ormek_top::testing::StandIn node([](const Seen&) { return Scripted{404, "application/json", "{}"}; });
  const std::string closed = "http://127.0.0.1:9";
  auto e = env;
  e.insert(e.end(), {"ORMEK_MINE_CPU=1", "ORMEK_MINE_THREADS=1", "ORMEK_AI_AUTOSETUP=0", "ORMEK_TOP_NO_AUTOUPDATE=1",
                     "ORMEK_MIN_FREE_GB=0", "ORMEK_BOOTSTRAP_PEERS=/ip4/127.0.0.1/tcp/9", "ORMEK_FEED_URL=" + closed,
                     "ORMEK_STATUS_API=" + closed + "/api/v1/status", "ORMEK_NODE_URL=" + closed,
                     "ORMEK_LEDGER_URL=" + closed, "ORMEK_LEDGER_TIP_URL=" + closed, "ORMEK_LIVE_TIP_URL=" + closed});
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::string running;  // printed once the verb runs
    int signo;
    int code;
  };
  const std::vector<std::string> rig = {"mine-rig", kPub, node.base()};
  const std::vector<std::string> sync = {"full-sync", "--timeout", "3600"};
  const std::vector<std::string> lite = {"--lite", "--interval", "3600"};
  const Case cases[] = {
      {rig, {}, "  wallet: d75a9801", SIGINT, 0},
      {rig, {}, "  wallet: d75a9801", SIGTERM, 0},
      {rig, {}, "  wallet: d75a9801", SIGHUP, 0},
      {sync, {}, "Ctrl-C to stop", SIGINT, 130},
      {sync, {}, "Ctrl-C to stop", SIGHUP, 130},
      {lite, {"ORMEK_TUI=1"}, "no reading", SIGINT, 130},
      {lite, {"ORMEK_TUI=1"}, "no reading", SIGHUP, 130},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.args[0] + " " + strsignal(c.signo);
    SCOPED_TRACE(label);
    const fs::path out = home / ("stop-" + std::to_string(n++) + ".out");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    vesk_platform::SpawnOptions opt;
    opt.output_fd = fd;
    opt.environment = e;
    opt.environment->insert(opt.environment->end(), c.extra_env.begin(), c.extra_env.end());
    std::vector<std::string> argv = {ORMEK_TOP_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto pid = vesk_platform::spawn_program(argv, opt);
    ::close(fd);
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto text = [&] {
      std::ifstream f(out, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (int i = 0; i < 1200 && text().find(c.running) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (text().find(c.running) == std::string::npos) {
      (void)vesk_platform::stop_program(*pid, std::chrono::milliseconds(0));
      ADD_FAILURE() << "never started:\n" << text();
      continue;
    }
    ASSERT_EQ(::kill(*pid, c.signo), 0);
    // A bound on a hang, not a speed goal: every case would otherwise wait an hour.
    std::optional<vesk_platform::ProgramEnd> end;
    for (int i = 0; i < 1200 && !(end = vesk_platform::poll_program(*pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!end) {
      (void)vesk_platform::stop_program(*pid, std::chrono::milliseconds(0));
      ADD_FAILURE() << "still running after the signal";
      continue;
    }
    EXPECT_EQ(end->signal, std::nullopt);
    EXPECT_EQ(end->exit_code, c.code) << text();
  }
}

TEST_F(Verbs, UpdateCheckFailureExitsOne) {
  const auto r = run_exe({"update"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("checking vesk release channel"), std::string::npos);
  EXPECT_EQ(r.err.rfind("  \x1b[38;5;203m\u2717 update check: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 6), "\x1b[0m\n\n");
}

}  // namespace

namespace {

// The test builds of the executable carry another version and the test release bases.
TEST(TestVariant, ReportsItsVersionAndTestChannel) {
  const std::vector<std::string> env = {"HOME=/nonexistent", "ORMEK_TOP_NODE=0"};
  auto r = ormek_top::testing::run_exe({"--selfcheck"}, env, "", ORMEK_TOP_TEST_NEXT_EXE);
  EXPECT_EQ(r.out, "10.9.0\n");
  r = ormek_top::testing::run_exe({"provenance"}, env, "", ORMEK_TOP_TEST_NEXT_EXE);
  EXPECT_NE(r.out.find("channel:       https://127.0.0.1:18480/rel/ormek-top-latest.json\n"), std::string::npos) << r.out;
}

}  // namespace
