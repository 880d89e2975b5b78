#include "ormek_top_host/release_anchor_webhook.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "stand_in.hpp"

namespace rl = ormek_top::release;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

namespace {
const std::string kRecord =
    "v=ormek1; t=tip; h=42; d=" + std::string(64, 'a') + "; s=" + std::string(240, 'A') + "; k=0123456789abcdef";
}

TEST(DnsAnchor, Lines) {
  EXPECT_EQ(rl::dns_anchor_line(R"({"Status":3})", std::nullopt),
            "✗ DNS anchor: _ormek-tip TXT record not published yet");
  EXPECT_EQ(rl::dns_anchor_line(R"({"Answer":[]})", std::nullopt),
            "✗ DNS anchor: _ormek-tip TXT record not published yet");
  EXPECT_EQ(rl::dns_anchor_line("{\"Answer\":[{\"data\":\"\\\"\\\"\"}]}", std::nullopt),
            "✗ DNS anchor: _ormek-tip TXT record not published yet");
  EXPECT_EQ(rl::dns_anchor_line("nope", std::nullopt).rfind("✗ DNS anchor: JSON parse: ", 0), 0u);
  // Several quoted strings are not joined: the inner quotes stay and the record fails.
  EXPECT_EQ(rl::dns_anchor_line("{\"Answer\":[{\"data\":\"\\\"v=ormek1; t=tip\\\" \\\"h=1\\\"\"}]}", std::nullopt)
                .rfind("✗ DNS anchor: parse failed: ", 0),
            0u);
  const std::string ok = "{\"Answer\":[{\"data\":\"\\\"" + kRecord + "\\\"\"}]}";
  // A well-formed record whose signature is not checked is never shown as verified.
  EXPECT_EQ(rl::dns_anchor_line(ok, std::nullopt),
            "⚠ DNS anchor: tip @ height 42 · key 01234567… (signature NOT verified: no anchor key in this build)");
  const auto with_key = rl::dns_anchor_line(ok, vesk_core::Bytes(129, 1));
  EXPECT_EQ(with_key.rfind("⚠ DNS anchor: tip @ height 42 · key 01234567… (signature NOT verified", 0), 0u) << with_key;
}

TEST(DnsAnchor, AsksTheResolverForJson) {
  const std::string ok = "{\"Answer\":[{\"data\":\"" + kRecord + "\"}]}";
  StandIn doh([&](const Seen&) { return Scripted{503, "application/dns-json", ok}; });
  const auto line = rl::fetch_dns_anchor_from(doh.base(), std::nullopt, true);
  EXPECT_EQ(line.rfind("⚠ DNS anchor: tip @ height 42", 0), 0u) << line;  // an error status is parsed all the same
  ASSERT_EQ(doh.count(), 1u);
  EXPECT_EQ(doh.seen()[0].target, "/dns-query?name=_ormek-tip.ormek.network&type=TXT");
  EXPECT_EQ(rl::fetch_dns_anchor_from("http://127.0.0.1:1", std::nullopt, true).rfind("✗ DNS anchor: DoH request failed: ", 0),
            0u);
}

TEST(Webhook, BodyEscapes) {
  // The build's own stamps, whatever settings a test before this one in the process left.
  ormek_top::build::set_release_settings_for_tests(ormek_top::build::settings_of_build());
  EXPECT_EQ(rl::webhook_body("boot", "say \"hi\"\nnow\\"),
            R"({"source":"ormek-top","version":"10.8.4","vesk_rev":")" + std::string(ormek_top::build_info::vesk_rev()) +
                R"(","event":"boot","detail":"say \"hi\"\nnow\\"})");
  EXPECT_NE(rl::webhook_body("e", std::string("\x01", 1)).find(R"("detail":"\u0001")"), std::string::npos);
}

TEST(Webhook, PostsOnlyWhenSet) {
  StandIn hook([](const Seen&) { return Scripted{204, "", ""}; });
  ::setenv("ORMEK_TOP_WEBHOOK", "   ", 1);
  rl::vesk_webhook("boot", "ormek-top v10.8.4 starting");
  ::setenv("ORMEK_TOP_WEBHOOK", (hook.base() + "/events").c_str(), 1);
  rl::vesk_webhook("mining_stop", "engine stopped");
  for (int i = 0; i < 200 && hook.count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::unsetenv("ORMEK_TOP_WEBHOOK");
  ASSERT_EQ(hook.count(), 1u);
  const auto s = hook.seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/events");
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body, rl::webhook_body("mining_stop", "engine stopped"));
}
