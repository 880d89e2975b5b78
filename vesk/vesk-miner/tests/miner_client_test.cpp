// The miner client: its URLs and query values, the answer readers, the rig identity, and
// a round trip against a node stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "fake_node.hpp"
#include "vesk_miner/client.hpp"

namespace {

using namespace vesk_miner::client;

const std::string kWallet(64, 'a');

struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> old;
};

TEST(MinerClient, EndpointsKeepTheBaseAsGiven) {
  const Endpoints e = Endpoints::standard("http://node:8645/");
  EXPECT_EQ(e.base, "http://node:8645/");
  EXPECT_EQ(e.base + e.challenge, "http://node:8645//api/v1/mining/challenge");
  EXPECT_EQ(e.base + e.submit, "http://node:8645//api/v1/mining/submit");
}

TEST(MinerClient, ChallengeUrlValuesAreWrittenAndEncoded) {
  EnvGuard g("ORMEK_RIG_ID");
  ::setenv("ORMEK_RIG_ID", "rig+1", 1);
  auto c = MinerClient::create(Endpoints::standard("http://127.0.0.1:1"), kWallet).value();
  const std::string prefix = "http://127.0.0.1:1/api/v1/mining/challenge?wallet=" + kWallet + "&hps=";
  struct Case {
    double hps;
    std::string sent;
  } cases[] = {{1234.4, "1234"}, {-5, "0"}, {std::nan(""), "0"}, {0, "0"}, {1e6, "1000000"}};
  for (const auto& k : cases) {
    // "+" would read as a space on the node: it goes as %2B.
    EXPECT_EQ(c.challenge_url(k.hps, "cpu"), prefix + k.sent + "&v=0.2.1&rig=rig%2B1&kind=cpu") << k.hps;
  }
  EXPECT_EQ(percent_encode("a b+c&d=e/é~_.-"), "a%20b%2Bc%26d%3De%2F%C3%A9~_.-");
}

TEST(MinerClient, ChallengeAnswersAreReadStrictly) {
  const std::string input = "[" + std::string("1") + [] {
    std::string s;
    for (int i = 1; i < 32; ++i) s += "," + std::to_string(i);
    return s;
  }() + "]";
  const std::string base = R"({"height":7,"vdf_input":)" + input + R"(,"blake4_target":18446744073709551615,"vdf_t":600)";
  auto full = decode_challenge(base + R"(,"net_hps":2.5,"share_target":9,"share_vdf_t":8,"extra":[1]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full.value().blake4_target, UINT64_MAX);  // exact, past 2^53
  EXPECT_EQ(full.value().net_hps, 2.5);
  EXPECT_EQ(full.value().share_target, 9u);
  auto bare = decode_challenge(base + "}");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare.value().share_target, 0u);
  EXPECT_EQ(bare.value().share_vdf_t, 0u);
  EXPECT_EQ(bare.value().net_hps, 0);
  EXPECT_EQ(bare.value().vdf_input[31], 31);
  struct Bad {
    std::string body, error_part;
  } bad[] = {
      {R"({"height":7,"vdf_input":)" + input + R"(,"blake4_target":1})", "missing field `vdf_t`"},
      {base + R"(,"height":8})", "duplicate field `height`"},
      {base + R"(,"net_hps":null})", "null"},
      {R"({"height":7,"vdf_input":[1,2],"blake4_target":1,"vdf_t":1})", "length"},
      {"not json", ""},
      {"", ""},
      {R"({"ok":true,"data":{}})", "missing field"},
  };
  for (const auto& b : bad) {
    auto r = decode_challenge(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_NE(r.error().find(b.error_part), std::string::npos) << r.error();
  }
}

TEST(MinerClient, SubmitAnswersAreReadStrictly) {
  struct Case {
    std::string body;
    std::optional<SubmitResult> want;
  } cases[] = {
      {R"({"accepted":true,"reason":null,"share":true})", SubmitResult{true, std::nullopt, true}},
      {R"({"accepted":false,"reason":"stale: height moved"})", SubmitResult{false, "stale: height moved", false}},
      {R"({"accepted":true})", SubmitResult{true, std::nullopt, false}},
      {R"({"reason":"x"})", std::nullopt},
      {R"({"accepted":"yes"})", std::nullopt},
      {R"({"accepted":true,"accepted":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_submit_result(c.body);
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.body;
    if (r.ok() && c.want) {
      EXPECT_EQ(r.value(), *c.want) << c.body;
    }
  }
  EXPECT_NE(decode_submit_result(R"({"share":true})").error().find("missing field `accepted`"), std::string::npos);
}

TEST(RigId, Sanitising) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"  My Rig #1  ", "My-Rig--1"},
      {"---", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xC3\xA4" "bc", "bc"},                                   // a-umlaut, then bc
      {std::string(30, 'x'), std::string(24, 'x')},
      {"\xE2\x80\x83rig.a+b\xE3\x80\x80", "rig.a+b"},            // Unicode spaces trimmed
      {"a\xFF" "b", "a-b"},                                      // an invalid byte is one character
      {"rig/../../etc", "rig-..-..-etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_rig_id(c.raw), c.want) << c.raw;
}

TEST(RigId, AutomaticIdFromItsSources) {
  using O = std::optional<std::string>;
  struct Case {
    O hostname, computername, etc;
    uint64_t pid;
    std::string want;
  } cases[] = {
      {std::nullopt, O("DESKTOP-ABC123"), std::nullopt, 4242, "DESKTOP-ABC123-4242"},
      {O(std::string(30, 'h')), std::nullopt, std::nullopt, 123456, std::string(17, 'h') + "-123456"},
      {std::nullopt, std::nullopt, std::nullopt, 77, "rig-77"},
      {O("   "), O("!!!"), O("box\n"), 9, "box-9"},
      {O("a-----------------------"), std::nullopt, std::nullopt, 123456, "a-123456"},
  };
  for (const auto& c : cases) {
    const std::string id = automatic_rig_id(c.hostname, c.computername, c.etc, c.pid);
    EXPECT_EQ(id, c.want);
    EXPECT_LE(id.size(), kMaxRigId);
  }
}

TEST(RigId, EnvironmentThenSavedNameThenAutomatic) {
  EnvGuard g("ORMEK_RIG_ID");
  ::unsetenv("ORMEK_RIG_ID");
  const std::string automatic = rig_id();
  EXPECT_FALSE(automatic.empty());
  EXPECT_LE(automatic.size(), kMaxRigId);
  EXPECT_EQ(set_rig_name("Shed PC"), "Shed-PC");
  EXPECT_EQ(rig_id(), "Shed-PC");
  ::setenv("ORMEK_RIG_ID", "   ", 1);  // spaces only: ignored
  EXPECT_EQ(rig_id(), "Shed-PC");
  ::setenv("ORMEK_RIG_ID", "lab-7", 1);
  EXPECT_EQ(rig_id(), "lab-7");
  ::unsetenv("ORMEK_RIG_ID");
  EXPECT_EQ(set_rig_name(""), std::nullopt);
  EXPECT_EQ(rig_id(), automatic);
  EXPECT_EQ(set_rig_name("x"), "x");
  EXPECT_EQ(set_rig_name(std::nullopt), std::nullopt);
  EXPECT_EQ(rig_id(), automatic);
}

TEST(MinerClient, RoundTripWithANode) {
  miner_test::FakeNode node;
  Challenge ch;
  ch.height = 3;
  ch.blake4_target = UINT64_MAX;  // every word is a block
  ch.vdf_t = 4;
  ch.net_hps = 10;
  node.set_challenge(ch);
  auto c = MinerClient::create(Endpoints::standard(node.url()), kWallet).value();
  auto got = c.fetch_challenge(99.6, "gpu");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), ch);
  const auto seen = node.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
  EXPECT_NE(seen[0].query.find("&hps=100&"), std::string::npos) << seen[0].query;
  EXPECT_NE(seen[0].query.find("&kind=gpu"), std::string::npos);

  const auto header = build_header(ch, kWallet);
  const auto group = vesk_vdf::ModSquaring::bench_2048();
  auto r = c.submit(Submission{3, kWallet, vesk_miner::block_for_nonce(header, 5, group, 4)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (SubmitResult{true, std::nullopt, false}));
  EXPECT_EQ(node.seen().back().header("Content-Type"), "application/json");
  // A refusal is an answer; a 503 and a dead port are errors.
  auto refused = c.submit(Submission{3, kWallet, vesk_miner::block_for_nonce(header, 5, group, 3)});
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().accepted);
  EXPECT_EQ(refused.value().reason, "invalid: verify failed");
  node.set_challenge_body(std::nullopt, 503);
  auto down = c.fetch_challenge(1, "cpu");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "HTTP status 503");
  auto dead = MinerClient::create(Endpoints::standard("http://127.0.0.1:1"), kWallet).value().fetch_challenge(1, "cpu");
  EXPECT_FALSE(dead.ok());
}

}  // namespace
