#include "ormek_top_views/tip_sources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "stand_in.hpp"

namespace {

using namespace ormek_top;

TEST(TipSources, AnswerConfirmsOnlyTheWholeHeightInATxtString) {
  // A height counts when it stands as a whole run of digits within a string `data` of an element
  // of the `Answer` array. Text that is not JSON, or not valid UTF-8, confirms nothing.
  struct Case {
    const char* body;
    uint64_t height;
    bool confirms;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"name":"t","type":16,"TTL":300,"data":"\"ormek-tip h=1234 r=ab\""}]})", 1234, true},
      {R"({"Answer":[{"data":"\"ormek-tip h=1234\""}]})", 123, false},  // a longer number
      {R"({"Answer":[{"data":"\"h=91234\""}]})", 1234, false},
      {R"({"Answer":[{"data":"\"h=1234\""}]})", 1234, true},
      {R"({"Answer":[{"TTL":123,"data":"\"no height\""}]})", 123, false},  // a TTL is no answer
      {R"({"Answer":[{"data":"\"x\""},{"data":"\"1234\""}]})", 1234, true},  // any element
      {R"({"Authority":[{"data":"\"1234\""}]})", 1234, false},
      {R"({"Answer":{"data":"\"1234\""}})", 1234, false},
      {R"({"Answer":[{"data":1234}]})", 1234, false},
      {R"({"Answer":[1234]})", 1234, false},
      {R"(1234)", 1234, false},
      {"\"1234\" not json", 1234, false},
      {"", 0, false},
      {"{\"Answer\":[{\"data\":\"1234\xff\"}]}", 1234, false},  // not text
  };
  for (const auto& c : cases) EXPECT_EQ(tip_sources::answer_confirms(c.body, c.height), c.confirms) << c.body;
}

TEST(TipSources, CountAsksEveryResolverInOrder) {
  const std::string confirm123 = R"({"Answer":[{"data":"\"tip 123\""}]})";
  struct Case {
    uint64_t height;
    // An unverified height gives 0 even where the three resolvers confirm it, as the third row
    // shows.
    bool verified;
    std::vector<std::optional<std::string>> answers;
    // The node itself is one of the sources: in the second row the node and google agree, which
    // makes 2.
    uint32_t k;
    std::vector<bool> agrees;
  } cases[] = {
      {123, true, {confirm123, confirm123, confirm123}, 4, {true, true, true, true}},
      {123, true, {std::nullopt, confirm123, "garbage"}, 2, {true, false, true, false}},  // a failure, then on
      {123, false, {confirm123, confirm123, confirm123}, 0, {false, false, false, false}},
      {0, true, {R"({"Answer":[{"data":"\"0\""}]})", confirm123, confirm123}, 1, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Answers are handed out by position, the first request getting answers[0]. A fourth request
    // would read past the three given.
    const auto got = tip_sources::count(c.height, c.verified, "_tip.example", [&](const std::string& url) {
      asked.push_back(url);
      return c.answers[asked.size() - 1];
    });
    // The three resolvers are asked in this order in each row, also after a failed ask and for an
    // unverified height.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://cloudflare-dns.com/dns-query?name=_tip.example&type=TXT",
                                               "https://dns.google/resolve?name=_tip.example&type=TXT",
                                               "https://dns.quad9.net/dns-query?name=_tip.example&type=TXT"}));
    EXPECT_EQ(got.k, c.k) << c.height;
    // This one is an ASSERT because the loop below indexes four entries.
    ASSERT_EQ(got.sources.size(), 4u);
    const char* labels[] = {"node (verified)", "cloudflare", "google", "quad9"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got.sources[i].first, labels[i]);
      EXPECT_EQ(got.sources[i].second, c.agrees[i]) << c.height << " " << i;
    }
  }
}

TEST(TipSources, ProductionAskGivesUpAfterItsTimeOut) {
  ormek_top::testing::StandIn quick([](const ormek_top::testing::Seen&) { return ormek_top::testing::Scripted{200, "application/dns-json", "{}"}; });
  const auto ask = tip_sources::production_ask();
  EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(quick.port()) + "/dns-query?name=x&type=TXT"), "{}");
  ormek_top::testing::StandIn stalled([](const ormek_top::testing::Seen&) {
    // The delay must outlast the ask's own time-out. The reply would be the same valid one as
    // above, so an empty result shows that the ask stopped waiting.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return ormek_top::testing::Scripted{200, "application/dns-json", "{}"};
  });
  EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(stalled.port()) + "/dns-query"), std::nullopt);
}

}  // namespace

TEST(TipSources, ResolverHostsComeFromTheirSettings) {
  // An accepted value replaces just the host and port, while https and the resolver's path stay.
  // Other values, the empty one included, fall back to the default host.
  struct Case {
    const char* value;  // of ORMEK_TOP_DOH_GOOGLE; null: unset
    const char* url;
  } cases[] = {
      {nullptr, "https://dns.google/resolve"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/resolve"},
      {"[::1]:8443", "https://[::1]:8443/resolve"},
      {"doh.example", "https://doh.example/resolve"},
      {"", "https://dns.google/resolve"},
      {"http://evil/x", "https://dns.google/resolve"},  // no scheme, path or user part
      {"a@b", "https://dns.google/resolve"},
      {"host/path", "https://dns.google/resolve"},
      {"host name", "https://dns.google/resolve"},
  };
  for (const auto& c : cases) {
    // The last argument makes setenv overwrite; with 0 the previous row's value would stay in
    // place.
    if (c.value) ::setenv("ORMEK_TOP_DOH_GOOGLE", c.value, 1);
    else ::unsetenv("ORMEK_TOP_DOH_GOOGLE");
    EXPECT_EQ(tip_sources::endpoint(tip_sources::kResolvers[1]), c.url) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ORMEK_TOP_DOH_GOOGLE");
  // The first resolver keeps a path of its own, /dns-query instead of /resolve.
  EXPECT_EQ(tip_sources::endpoint(tip_sources::kResolvers[0]), "https://cloudflare-dns.com/dns-query");
}
