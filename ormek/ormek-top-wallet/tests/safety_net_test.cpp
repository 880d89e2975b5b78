#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_base/log.hpp"
#include "stand_in.hpp"

namespace {

namespace api = ormek_top::mine_local_api;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

struct SafetyNet : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ormek-top-net-" + std::to_string(::getpid()));
  std::optional<ScopedEnv> home;
  void SetUp() override {
    std::filesystem::create_directories(dir);
    home.emplace("HOME", dir.c_str());
    ormek_top_base::IN_TUI = true;
  }
  void TearDown() override {
    // A job logs its line, then closes its HTTP session: the process may not end under it
    // (the leak check would find the session's TLS state of a thread still closing).
    for (int i = 0; i < 200 && jobs_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(jobs_running());
    ormek_top_base::IN_TUI = false;
    std::filesystem::remove_all(dir);
  }
  // Whether a "money-safety-net" thread (its name cut to 15 bytes) is still alive.
  static bool jobs_running() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("money-safety", 0) == 0) return true;
    }
    return false;
  }
  std::string log() {
    std::ifstream in(dir / ".ormek-top.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Waits (bounded) for the job's one line: the thread is detached by design.
  std::string wait_for_line() {
    for (int i = 0; i < 400; ++i) {
      if (auto l = log(); !l.empty()) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
  }
};

TEST_F(SafetyNet, NothingStartsForAnEmptyTxidOrTheReferenceNodeItself) {
  StandIn reference([](const Seen&) { return Scripted{200, "application/json", R"({"data":{"status":"applied"}})"}; });
  ScopedEnv node("ORMEK_MINE_NODE", (reference.base() + "/").c_str());
  api::spawn_network_safety_net("http://127.0.0.1:1", "", "/v1/shield", boost::json::object{});
  api::spawn_network_safety_net(reference.base() + "//", "abc", "/v1/shield", boost::json::object{});
  // A job that did start would ask the reference at once; a third, real one shows the wait.
  api::spawn_network_safety_net("http://127.0.0.1:1", "0123456789abcdef", "/v1/shield", boost::json::object{});
  const std::string line = wait_for_line();
  EXPECT_EQ(line.rfind("[money] /v1/shield 0123456789ab… reached the network over P2P in ", 0), 0u) << line;
  EXPECT_NE(line.find(" s (applied)\n"), std::string::npos) << line;
  const auto seen = reference.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/transactions/0123456789abcdef");
}

}  // namespace

namespace {

TEST_F(SafetyNet, UnknownForTenSecondsIsSentThereOnce) {
  std::atomic<int> posts{0};
  StandIn reference([&](const Seen& s) {
    if (s.method == "POST") {
      ++posts;
      return Scripted{202, "application/json", "{}"};
    }
    return Scripted{200, "application/json", R"({"ok":true,"data":{"status":"unknown"}})"};
  });
  ScopedEnv node("ORMEK_MINE_NODE", reference.base().c_str());
  boost::json::object request;
  request["a"] = 1;
  api::spawn_network_safety_net("http://127.0.0.1:1", "abcdef0123456789", "/v1/shielded_send", request);
  std::string line;
  for (int i = 0; i < 600 && line.empty(); ++i) {  // the job waits 10 s by design
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    line = log();
  }
  EXPECT_EQ(line,
            "[money] /v1/shielded_send abcdef012345… was still unknown to the network after 10 s — sent it there "
            "directly too (HTTP 202)\n");
  EXPECT_EQ(posts.load(), 1);
  const auto seen = reference.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/v1/shielded_send");
  EXPECT_EQ(seen.back().body, "{\"a\":1}");
  EXPECT_EQ(seen.back().content_type, "application/json");
}

}  // namespace
