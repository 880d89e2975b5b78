// The command line's options over the settings: a feed base in the settings (a devnet's
// join.env names one) is the only feed the views' refresh asks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ormek_top/entry.hpp"
#include "ormek_top_views/feed.hpp"

namespace feed = ormek_top::feed;

namespace {

// Every source refuses; the order they were asked in is kept.
struct FakeNet {
  std::vector<std::string> asked;
  feed::Sources sources() {
    feed::Sources s;
    s.get = [this](const std::string& url, std::chrono::milliseconds) {
      asked.push_back(url);
      return vesk_core::Result<ormek_top::top_core::SharedAnswer, std::string>(vesk_core::Err(std::string("refused")));
    };
    s.api_status = [this](const std::string& url) -> std::optional<ormek_top::NodeStatus> {
      asked.push_back("api " + url);
      return std::nullopt;
    };
    s.eclipse = [](uint64_t, bool v) { return feed::Eclipse{v ? 1u : 0u, {{"node (verified)", v}}}; };
    s.now_unix = [] { return uint64_t{1'000'000}; };
    return s;
  }
};

// The options' feed and the only feed asked, the status setting the options' node; the
// command line still wins.
TEST(StatusFeed, NamedSourcesReplaceTheBuiltInOnes) {
  feed::reset_last_feed_height_for_tests();
  ::setenv("ORMEK_FEED_URL", " http://127.0.0.1:18710/ ", 1);
  ::setenv("ORMEK_STATUS_API", "http://127.0.0.1:18710/api/v1/status", 1);
  const std::vector<std::string> none;
  const ormek_top::Config cfg = ormek_top::top_core::parse_args(none);
  EXPECT_EQ(cfg.feed, "http://127.0.0.1:18710/ormek-status.json");
  EXPECT_EQ(cfg.api, "http://127.0.0.1:18710/api/v1/status");
  FakeNet net;
  EXPECT_EQ(feed::fetch_best(cfg, net.sources()).source, "offline");
  const std::vector<std::string> order = {cfg.feed, "api " + cfg.api};
  EXPECT_EQ(net.asked, order);
  const std::vector<std::string> given = {"--feed", "http://x/f.json", "--api", "http://x/s"};
  const ormek_top::Config named = ormek_top::top_core::parse_args(given);
  EXPECT_EQ(named.feed, "http://x/f.json");
  EXPECT_EQ(named.api, "http://x/s");
  for (const char* blank : {"", "  "}) {
    ::setenv("ORMEK_FEED_URL", blank, 1);
    ::setenv("ORMEK_STATUS_API", blank, 1);
    const ormek_top::Config unset = ormek_top::top_core::parse_args(none);
    EXPECT_EQ(unset.feed, ormek_top::kDefaultFeed) << '"' << blank << '"';
    EXPECT_EQ(unset.api, ormek_top::kDefaultApi) << '"' << blank << '"';
  }
  ::setenv("ORMEK_FEED_URL", " / ", 1);
  EXPECT_FALSE(feed::named_feed_base());
  ::unsetenv("ORMEK_FEED_URL");
  ::unsetenv("ORMEK_STATUS_API");
}

}  // namespace
