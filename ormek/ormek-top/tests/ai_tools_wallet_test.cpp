// The wallet tool in a temporary home, the balance event rule, and the balance stream's
// back-off and reopening on a scaled clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tools/detail.hpp"
#include "model_server_stub.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "runtime/detail.hpp"

// Exercises wallet creation, balance parsing and the balance stream against files in a temporary
// home and a local stub server. The wallet tests read and write process-wide state (environment
// variables, the environment overlay, the record of a created wallet), so their fixture clears it
// on both sides of a test. The balance tests share one stored balance and reset it themselves. The
// stream runs on injected callbacks for base URL, wallet, sleep, time and stopping, which lets
// back-off of minutes finish quickly and be compared as a list of seconds.
extern char** environ;

namespace {

namespace at = ormek_top::ai_tools;
namespace vm = ormek_top::vesk_moe;
using ormek_top::testing::EnvGuard;
using ormek_top::testing::ModelServerStub;
using ormek_top::testing::StubReply;
using vesk_codec::JsonValue;

class AiWallet : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ai-wallet-XXXXXX";
    home = ::mkdtemp(tmpl);
    env.set("HOME", home);
    // A seed already set in the developer's shell would count as an existing wallet and make
    // create_wallet refuse.
    for (const char* n : {"ORMEK_MINE_SEED", "ORMEK_MINE_WALLET", "ORMEK_NODE_URL"}) env.unset(n);
    ormek_top::env_overlay::clear_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
  }
  void TearDown() override {
    ormek_top::env_overlay::clear_for_tests();
    ormek_top::top_core::reset_wallet_created_for_tests();
    std::filesystem::remove_all(home);
  }
  EnvGuard env;
  std::string home;
};

// Returns only the permission bits. If stat fails, the expectation is recorded and the zeroed
// struct gives 0, so a comparison with 0600 fails as well.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The steps build on each other: the first creation leaves the key pair that makes the second
// fail, and the seed file it wrote is then spoiled for the third.
TEST_F(AiWallet, CreatesOnceAndKeepsTheSeedOutOfTheEnvironment) {
  auto made = at::create_wallet();
  ASSERT_TRUE(made.ok()) << made.error();
  const auto& [address, path] = *made;
  EXPECT_EQ(path, home + "/.vesk/ormek-wallet-seed");
  EXPECT_TRUE(at::is_wallet(address));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home + "/.vesk/ormek-wallet-phrase"), 0600u);
  EXPECT_EQ(ormek_top::top_core::miner_wallet(), address);
  // ormek_my_wallet reports it.
  auto mine = at::run_read("ormek_my_wallet", JsonValue::object(), "http://127.0.0.1:1");
  EXPECT_EQ(mine.value.members.at("wallet").text, address);

  // The seed is in no environment: not this process's, not a child's.
  std::string seed;
  std::getline(std::ifstream(path), seed);
  // An empty seed would be found at position 0 of every string, so the searches below mean
  // something only once this holds.
  ASSERT_FALSE(seed.empty());
  EXPECT_EQ(std::getenv("ORMEK_MINE_SEED"), nullptr);
  for (char** e = environ; *e; ++e) EXPECT_EQ(std::string_view(*e).find(seed), std::string_view::npos);
  // On a failure only the variable's name is printed, cut at the equals sign, so the seed does not
  // land in the test log.
  for (const auto& kv : ormek_top::env_overlay::child_environment({}, {}))
    EXPECT_EQ(kv.find(seed), std::string::npos) << kv.substr(0, kv.find('='));

  // A second one is refused: the key pair now exists.
  auto again = at::create_wallet();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "this node already has a wallet (" + at::short_text(address) +
                               ") — not creating a second one");

  // A seed file alone (no usable key) also stops it, and nothing is written.
  ormek_top::env_overlay::clear_for_tests();
  {
    std::ofstream(path, std::ios::trunc) << "not a seed";
  }
  auto third = at::create_wallet();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), path + " already exists — not overwriting it");
  std::string kept;
  std::getline(std::ifstream(path), kept);
  // The error text alone would not prove the file was left alone; its unchanged content does.
  EXPECT_EQ(kept, "not a seed");
}

TEST_F(AiWallet, ASeedInTheEnvironmentIsAWallet) {
  env.set("ORMEK_MINE_SEED", std::string(64, '1'));
  auto made = at::create_wallet();
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("already has a wallet"), std::string::npos);
  // The missing directory shows that the refusal comes before anything is written to the home.
  EXPECT_FALSE(std::filesystem::exists(home + "/.vesk"));
}

// A balance counts only as a JSON string of digits with an optional plus, within 64 bits:
// 18446744073709551615 is accepted and one more gives nullopt, not a wrapped value. The bare
// number 5 is refused too.
TEST(AiBalance, PushedBalanceRule) {
  struct Case {
    std::string event;
    std::optional<uint64_t> want;
  } cases[] = {
      {R"({"balance":"5"})", 5},
      {R"({"balance":"+5"})", 5},
      {R"({"balance":"18446744073709551615"})", UINT64_MAX},
      {R"({"balance":"18446744073709551616"})", std::nullopt},
      {R"({"balance":"-5"})", std::nullopt},
      {R"({"balance":""})", std::nullopt},
      {R"({"balance":" 5"})", std::nullopt},
      {R"({"balance":"+"})", std::nullopt},
      {R"({"balance":5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = vm::detail::parse_json(c.event);
    // Each event must be valid JSON, so that a nullopt comes from the balance rule and not from
    // the parser.
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(at::pushed_balance(*v), c.want) << c.event;
  }
  at::detail::reset_balance_for_tests();
  EXPECT_EQ(at::polled_balance(), std::nullopt);
  at::store_balance(7);
  at::store_balance(9);
  // The later value replaces the earlier one: 7 then 9 reads as 9, not 16.
  EXPECT_EQ(at::polled_balance(), std::optional<unsigned __int128>(9));
  at::detail::reset_balance_for_tests();
}

// The stream on a clock that runs 1,000 times fast: sleeps are recorded, not slept.
struct ScaledStream {
  // Guards the fields that the callbacks share with the test, which may run the stream on another
  // thread.
  std::mutex mu;
  std::vector<long> sleeps_s;
  std::string base;
  std::string wallet = std::string(64, 'a');
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The stream is told to stop once this many sleeps are recorded; this is what ends a run.
  size_t max_sleeps = 8;

  // The callbacks capture this object by pointer, so it must stay in place and outlive the stream
  // call.
  at::detail::BalanceStreamDeps deps() {
    at::detail::BalanceStreamDeps d;
    d.base = [this] {
      std::lock_guard l(mu);
      return base;
    };
    d.wallet = [this] {
      std::lock_guard l(mu);
      return wallet;
    };
    d.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard l(mu);
      sleeps_s.push_back(static_cast<long>(ms.count() / 1000));
    };
    // Real elapsed time is multiplied by 1,000, so 30 ms of waiting reads as 30 s to the stream.
    d.now = [this] { return start + (std::chrono::steady_clock::now() - start) * 1000; };
    d.keep_going = [this] {
      std::lock_guard l(mu);
      return sleeps_s.size() < max_sleeps;
    };
    return d;
  }
};

TEST(AiBalance, StreamBacksOffAndReopens) {
  // Nothing listens: 2, 4, 8, 16, 32, then 60 s.
  ScaledStream s;
  {
    ModelServerStub gone;
    s.base = gone.base();
  }
  at::detail::balance_stream_with(s.deps());
  // The wait doubles from 2 s; after 32 the next would be 64, which the 60 s ceiling cuts.
  EXPECT_EQ(s.sleeps_s, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));

  // A stream that counts one event, then ends: reopened after 2 s each time.
  at::detail::reset_balance_for_tests();
  ModelServerStub node;
  ScaledStream t;
  t.base = node.base();
  t.max_sleeps = 2;
  // The event names the wallet in capitals while the stream asks for it in small letters; it must
  // still count.
  const std::string ev = R"(data: {"kind":"balance","wallet":")" + std::string(64, 'A') +
                         R"(","token":")" + std::string(64, '0') + R"(","balance":"123"})";
  // The comment line and the broken JSON come first, so the balance is reached only if neither
  // ends the stream.
  node.push(StubReply::stream({": hello", "data: {broken", ev}));
  node.push(StubReply::stream({R"(data: {"kind":"balance","wallet":"x","token":"0","balance":"9"})"}));
  at::detail::balance_stream_with(t.deps());
  EXPECT_EQ(t.sleeps_s, (std::vector<long>{2, 2}));
  // The second stream's 9 belongs to another wallet, so 123 must survive it.
  EXPECT_EQ(at::polled_balance(), std::optional<unsigned __int128>(123));
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find(" HTTP/")),
            "GET /v1/events?kinds=balance&wallet=" + std::string(64, 'a'));
  EXPECT_NE(reqs[0].head.find("Accept: text/event-stream"), std::string::npos);
  at::detail::reset_balance_for_tests();
}

TEST(AiBalance, StreamClosesWhenTheWalletChanges) {
  // Lines keep coming while the wallet changes: the next line after 14 scaled seconds closes
  // the stream, and it is reopened 2 s later with the new wallet.
  ModelServerStub node;
  ScaledStream s;
  s.base = node.base();
  s.max_sleeps = 2;
  auto gate = std::make_shared<ormek_top::testing::Gate>();
  StubReply first = StubReply::stream({": one", ": two", ": three"}, StubReply::End::hold);
  first.gate = gate;
  first.gate_before = 1;
  node.push(first);
  node.push(StubReply::stream({": again"}));
  std::thread runner([&] { at::detail::balance_stream_with(s.deps()); });
  // Waits up to 4 s for the first request, so that the stream is opened with the old wallet before
  // it is changed.
  for (int i = 0; i < 400 && node.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard l(s.mu);
    s.wallet = std::string(64, 'b');
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 30 scaled seconds
  gate->open();
  // Joining first makes it sound to read the recorded sleeps below without the lock.
  runner.join();
  EXPECT_EQ(s.sleeps_s, (std::vector<long>{2, 2}));
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].head.find("wallet=" + std::string(64, 'b')), std::string::npos) << reqs[1].head;
}

}  // namespace
