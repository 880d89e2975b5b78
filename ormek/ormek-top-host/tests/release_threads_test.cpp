#include "ormek_top_host/release_threads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/own_node.hpp"
#include "release_fixture.hpp"

namespace {

using namespace ormek_top;
using ormek_top::testing::ReleaseHost;
using ormek_top::testing::StandIn;
using ormek_top::testing::TestKey;

TEST(Webhook, BodyIsExactAndEscaped) {
  auto s = ormek_top::testing::test_settings("a", "b", "c", "");
  s.vesk_rev = "full:" + std::string(64, 'e');
  build::set_release_settings_for_tests(s);
  EXPECT_EQ(release_threads::webhook_body("healthy", "boot survived HEAL_SECS"),
            "{\"source\":\"ormek-top\",\"version\":\"10.8.4\",\"vesk_rev\":\"full:" + std::string(64, 'e') +
                "\",\"event\":\"healthy\",\"detail\":\"boot survived HEAL_SECS\"}");
  EXPECT_EQ(release_threads::webhook_body("a\"b", "x\\y\n\x01"),
            "{\"source\":\"ormek-top\",\"version\":\"10.8.4\",\"vesk_rev\":\"full:" + std::string(64, 'e') +
                "\",\"event\":\"a\\\"b\",\"detail\":\"x\\\\y\\n\\u0001\"}");
}

TEST(Webhook, UrlSettingAndDelivery) {
  ::setenv("ORMEK_TOP_WEBHOOK", "   ", 1);
  EXPECT_FALSE(release_threads::webhook_url().has_value());
  ::setenv("ORMEK_TOP_WEBHOOK", "http://h/\xff", 1);
  EXPECT_FALSE(release_threads::webhook_url().has_value());
  ::unsetenv("ORMEK_TOP_WEBHOOK");
  EXPECT_FALSE(release_threads::webhook_url().has_value());
  StandIn hook([](const ormek_top::testing::Seen&) { return ormek_top::testing::Scripted{500, "", "no"}; });
  ::setenv("ORMEK_TOP_WEBHOOK", (hook.base() + "/hook").c_str(), 1);
  ASSERT_EQ(release_threads::webhook_url().value(), hook.base() + "/hook");
  release_threads::deliver_webhook(*release_threads::webhook_url(), "{\"x\":1}");
  ::unsetenv("ORMEK_TOP_WEBHOOK");
  const auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, "{\"x\":1}");
}

TEST(HeadlessUpdate, PeriodAndWaits) {
  struct Case {
    const char* value;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{"0", std::nullopt},   {"abc", std::nullopt}, {"", std::nullopt}, {"+60", 60},
                        {"60", 60},            {"-5", std::nullopt},  {" 5", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv("ORMEK_TOP_UPDATE_EVERY_SECS", c.value, 1);
    EXPECT_EQ(release_threads::update_period(), c.want) << c.value;
  }
  ::unsetenv("ORMEK_TOP_UPDATE_EVERY_SECS");
  EXPECT_EQ(release_threads::update_period(), std::nullopt);
  using std::chrono::seconds;
  EXPECT_EQ(release_threads::first_wait(60, 123), seconds(60));
  EXPECT_EQ(release_threads::next_wait(60, 123), seconds(60));
  EXPECT_EQ(release_threads::first_wait(std::nullopt, std::nullopt), seconds(600));
  EXPECT_EQ(release_threads::first_wait(std::nullopt, 299), seconds(899));
  EXPECT_EQ(release_threads::first_wait(std::nullopt, 300), seconds(600));
  EXPECT_EQ(release_threads::next_wait(std::nullopt, std::nullopt), seconds(21'600));
  EXPECT_EQ(release_threads::next_wait(std::nullopt, 1'799), seconds(23'399));
}

struct Channel : ::testing::Test {
  ReleaseHost h;
  void SetUp() override {
    build::set_release_settings_for_tests(
        ormek_top::testing::test_settings(h.base(), h.base() + "/m1", h.base() + "/m2", TestKey(7).pk_hex()));
  }
  void publish(const std::string& m, const TestKey& k) {
    for (const char* b : {"", "m1/", "m2/"}) {
      h.put(std::string(b) + "ormek-top-latest.json", m);
      h.put(std::string(b) + "ormek-top-latest.json.sig2", k.sign_hex(m));
    }
  }
  static std::string one_line(void (*body)(release_threads::LineSink)) {
    std::vector<std::string> got;
    body([&](std::string l) { got.push_back(std::move(l)); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? "" : got[0];
  }
};

TEST_F(Channel, PeriodicCheckAndUpdateKeyLines) {
  publish(R"({"version":"10.8.4"})", TestKey(7));
  EXPECT_EQ(one_line(release_threads::periodic_release_check), "AUTO-CHECK:10.8.4");
  EXPECT_EQ(one_line(release_threads::update_check), "✓ up to date (v10.8.4; channel v10.8.4) — checked");
  publish(R"({"version":"10.9.0"})", TestKey(9));
  const std::string err = one_line(release_threads::periodic_release_check);
  EXPECT_EQ(err.rfind("AUTO-CHECK-ERR:MANIFEST SIGNATURE INVALID (ormek-top-latest.json)", 0), 0u) << err;
  EXPECT_EQ(one_line(release_threads::update_check).rfind("⚠ update check: MANIFEST SIGNATURE INVALID", 0), 0u);
  publish(R"({"version":"10.9.0"})", TestKey(7));
  EXPECT_EQ(one_line(release_threads::update_check),
            "update v10.9.0 failed: manifest has no linux-x64 build — fallback: wget "
            "https://dl.example/downloads/ormek-top-v10.9.0-linux-x64");
  build::set_release_settings_for_tests(ormek_top::testing::test_settings(
      "http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1", TestKey(7).pk_hex()));
  EXPECT_EQ(one_line(release_threads::periodic_release_check), "AUTO-CHECK:");
}

TEST(HeadlessUpdate, StopsEarlyOnItsFlag) {
  ::setenv("ORMEK_TOP_UPDATE_EVERY_SECS", "3600", 1);
  std::atomic<bool> stop{false};
  std::thread t([&] { release_threads::headless_update_loop(&stop); });
  stop = true;
  t.join();  // within one 200 ms slice
  ::unsetenv("ORMEK_TOP_UPDATE_EVERY_SECS");
  EXPECT_FALSE(own_node::update_pending().has_value());
}

}  // namespace

namespace {

// The release code reads the executable's build stamps; the manual fallback names the
// primary base's site.
TEST(ReleaseSettings, TheBuildStampsFillThem) {
  const auto s = ormek_top::build::settings_of_build();
  const auto& bases = ormek_top::build_info::release_bases();
  for (size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(s.bases[i], bases[i]);
  EXPECT_EQ(s.pinned_key_hex, ormek_top::build_info::release_pubkey_hex());
  EXPECT_EQ(s.platform, "linux-x64");
  EXPECT_EQ(s.version, "10.8.4");
  EXPECT_EQ(s.vesk_rev, ormek_top::build_info::vesk_rev());
  // The default bases are on https://dl.ormek.network; a build may name others.
  const std::string primary(bases[0]);
  const std::string site = primary.substr(0, primary.find('/', std::string("https://").size()));
  EXPECT_EQ(s.download_host, site);
  EXPECT_EQ(s.ca_file, "");
  ormek_top::build::set_release_settings_for_tests(s);
  EXPECT_EQ(ormek_top::release_threads::update_failed_text("10.9.0", "bad hash"),
            "update v10.9.0 failed: bad hash \u2014 fallback: wget " + site + "/downloads/ormek-top-v10.9.0-linux-x64");
}

// ORMEK_TOP_RELEASE_BASE stands for all three bases (a devnet names itself); blank is unset.
TEST(ReleaseSettings, ABaseInTheSettingsStandsForAllThree) {
  ::setenv("ORMEK_TOP_RELEASE_BASE", " http://127.0.0.1:18710/ ", 1);
  const auto named = ormek_top::build::settings_of_build();
  for (const auto& b : named.bases) EXPECT_EQ(b, "http://127.0.0.1:18710");
  EXPECT_EQ(named.download_host, "http://127.0.0.1:18710");
  EXPECT_EQ(named.pinned_key_hex, ormek_top::build_info::release_pubkey_hex());  // still checked against it
  ::setenv("ORMEK_TOP_RELEASE_BASE", " / ", 1);
  EXPECT_EQ(ormek_top::build::settings_of_build().bases[0], ormek_top::build_info::release_bases()[0]);
  ::unsetenv("ORMEK_TOP_RELEASE_BASE");
}

}  // namespace
