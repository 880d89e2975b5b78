// The mining routes through the router (mounted under /v1 and /api/v1) over a real
// bridge: challenge, submit and the miners listing, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_api/mining.hpp"
#include "ormek_api/mining_routes.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace ormek_api {
namespace {

// Sets the mining settings for one test; the others unset; all restored after.
class MiningEnv {
 public:
  explicit MiningEnv(std::initializer_list<std::pair<const char*, const char*>> values) {

    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    for (const auto& [n, v] : values) ::setenv(n, v, 1);
  }
  ~MiningEnv() {
    for (auto& [n, v] : saved_) v ? (void)::setenv(n, v->c_str(), 1) : (void)::unsetenv(n);
  }

 private:
  static constexpr const char* kNames[] = {
      "ORMEK_MINING_BLAKE4_BITS", "ORMEK_MINING_VDF_T",          "ORMEK_SHARE_VDF_T",
      "ORMEK_MINING_CREDIT_WINDOW", "ORMEK_SHARE_EASE_BITS",     "ORMEK_MINING_TARGET_WIN_SECS",
      "ORMEK_VARDIFF_RATE",       "ORMEK_SHARE_POOL_RETAIN_PCT", "ORMEK_MINING_RETARGET_INTERVAL_SECS",
      "ORMEK_MIN_BLAKE4_BITS",    "ORMEK_MAX_BLAKE4_BITS"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

constexpr const char* kWallet = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOther = "2222222222222222222222222222222222222222222222222222222222222222";

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

struct Api {
  AppState state = AppState::with_defaults(nullptr);
  vesk_http::Router router;
  Api() {
    state.mining = std::make_shared<mining::MiningBridge>();
    router = build_router(state);
  }
  vesk_http::Response call(std::string method, std::string target, std::string body = {},
                           bool json_type = true) const {
    vesk_http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    if (json_type) r.headers.emplace_back("Content-Type", "application/json");
    auto m = router.match(method, r.path);
    EXPECT_EQ(m.kind, vesk_http::RouteMatch::Kind::found) << target;
    EXPECT_NE(m.sync, nullptr) << target;
    if (!m.sync) return {};
    return (*m.sync)(r);
  }
  vesk_http::Response get(std::string target) const { return call("GET", std::move(target)); }
  vesk_http::Response submit(const shapes::Submission& s, std::string path = "/api/v1/mining/submit") const {
    return call("POST", std::move(path), shapes::to_json_text(s));
  }
};

// The challenge's input as the node derives it, computed here from its definition.
Hash32 seed_of(const Hash32& frontier, uint64_t height) {
  std::string in = "ormek-g0/mining-challenge/v1";
  in.append(reinterpret_cast<const char*>(frontier.data()), 32);
  for (int i = 0; i < 8; ++i) in.push_back(char(height >> (8 * i)));
  return vesk_blake3::hash(std::string_view(in));
}

std::string byte_array(const Hash32& h) {
  std::string s = "[";
  for (size_t i = 0; i < h.size(); ++i) s += (i ? "," : "") + std::to_string(h[i]);
  return s + "]";
}

// A solution for `challenge` and `wallet` whose lane-A word meets `target`, its delay
// `t` squarings.
shapes::Submission solve(const vesk_miner::client::Challenge& challenge, const std::string& wallet, uint64_t target,
                         uint64_t t, uint64_t first_nonce = 0) {
  auto header = vesk_miner::client::build_header(challenge, wallet);
  uint64_t nonce = first_nonce;
  while (!(vesk_miner::pow::lane_a_word(header, nonce) <= target)) ++nonce;
  shapes::Submission s;
  s.height = challenge.height;
  s.wallet = wallet;
  s.block = vesk_miner::block_for_nonce(header, nonce, vesk_vdf::ModSquaring::bench_2048(), t);
  return s;
}

// A solution's JSON with every object written as the array of its member values (it
// holds no strings, so dropping the keys and turning the braces is enough).
std::string as_arrays(const shapes::DualLaneBlock& block) {
  std::string in = shapes::to_json_text(block), out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '"') {
      i = in.find(':', in.find('"', i + 1));  // skip "key":
      continue;
    }
    out.push_back(in[i] == '{' ? '[' : in[i] == '}' ? ']' : in[i]);
  }
  return out;
}

vesk_miner::client::Challenge challenge_of(const Api& api, std::string query = "") {
  auto r = api.get("/api/v1/mining/challenge" + query);
  EXPECT_EQ(r.status, 200u);
  auto c = vesk_codec::from_json<vesk_miner::client::Challenge>(r.body);
  EXPECT_TRUE(c.ok()) << r.body;
  return c.ok() ? *c : vesk_miner::client::Challenge{};
}

TEST(MiningChallengeRoute, BeforeTheFirstTipAnswers503AndStillRecordsTheRate) {
  MiningEnv env({});
  Api api;
  auto r = api.get(std::string("/v1/mining/challenge?wallet=") + kWallet + "&hps=1000&rig=a&kind=cpu");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "");
  auto only_v = api.get("/api/v1/mining/challenge?v=0.3.1");
  EXPECT_EQ(only_v.status, 503u);
  auto stats = api.state.mining->stats(now_ms());
  EXPECT_EQ(stats.live_miners, 1u);
  EXPECT_EQ(stats.net_hps, 1000.0);
}

TEST(MiningChallengeRoute, AnswerIsCompactExactAndU64AboveTwoToTheFiftyThreeExact) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "600"}, {"ORMEK_SHARE_EASE_BITS", "0"}});
  Api api;
  const Hash32 frontier = filled(0xab);
  api.state.mining->publish_tip(77, frontier);
  auto r = api.get("/api/v1/mining/challenge");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, "{\"height\":77,\"vdf_input\":" + byte_array(seed_of(frontier, 77)) +
                        ",\"blake4_target\":18446744073709551615,\"vdf_t\":600,\"net_hps\":0.0,\"share_target\":0,"
                        "\"share_vdf_t\":8}");

  MiningEnv hard({{"ORMEK_MINING_BLAKE4_BITS", "10"}, {"ORMEK_SHARE_EASE_BITS", "1"}});
  api.state.mining->publish_tip(78, frontier);
  auto c = challenge_of(api);
  EXPECT_EQ(c.blake4_target, 18014398509481983ULL);  // 2^54 - 1
  EXPECT_EQ(c.share_target, 36028797018963967ULL);   // 2^55 - 1
  EXPECT_NE(api.get("/v1/mining/challenge").body.find("\"blake4_target\":18014398509481983,"), std::string::npos);
}

TEST(MiningChallengeRoute, QueryRefusalsAndWhatIsRecorded) {
  MiningEnv env({});
  Api api;
  api.state.mining->publish_tip(5, filled(1));
  struct Bad {
    std::string query;
    std::string body;
  } bad[] = {
      {"hps=abc", "Failed to deserialize query string: invalid float literal"},
      {"hps=", "Failed to deserialize query string: cannot parse float from empty string"},
      {"wallet=a&wallet=b", "Failed to deserialize query string: duplicate field `wallet`"},
      {"kind=gpu&kind=cpu", "Failed to deserialize query string: duplicate field `kind`"},
  };
  for (const auto& b : bad) {
    auto r = api.get("/v1/mining/challenge?" + b.query);
    EXPECT_EQ(r.status, 400u) << b.query;
    EXPECT_EQ(r.body, b.body) << b.query;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  // A wallet without a rate records nothing; a bad wallet counts as anonymous.
  EXPECT_EQ(api.get(std::string("/v1/mining/challenge?wallet=") + kWallet).status, 200u);
  EXPECT_EQ(api.get("/v1/mining/challenge?wallet=xyz&hps=5").status, 200u);
  EXPECT_EQ(api.state.mining->stats(now_ms()).live_miners, 0u);
  // 1e6 is a rate; an upper-case 0x wallet is the same wallet.
  std::string upper = std::string("0x") + std::string(64, 'A');
  EXPECT_EQ(api.get("/v1/mining/challenge?wallet=" + upper + "&hps=1e6&rig=big+rig!&kind=GPU").status, 200u);
  auto rows = api.state.mining->miners_snapshot(now_ms());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].wallet, std::string(64, 'a'));
  EXPECT_EQ(rows[0].rig, "bigrig");
  EXPECT_EQ(rows[0].hash_rate, 1e6);
  EXPECT_EQ(rows[0].kind, shapes::MinerKind::Gpu);
}

TEST(MiningSubmitRoute, StaleTextsWithTheTipAtOneHundredAndAWindowOfTwenty) {
  MiningEnv env({{"ORMEK_MINING_CREDIT_WINDOW", "20"}});
  Api api;
  for (uint64_t h = 60; h <= 100; ++h) api.state.mining->publish_tip(h, filled(uint8_t(h)));
  shapes::Submission s;
  s.wallet = kWallet;
  struct Case {
    uint64_t height;
    std::string reason;
  } cases[] = {
      {101, "stale_height: stale height: submitted 101 but the mineable frontier is 100 (outside the 20-block credit "
            "window)"},
      {79, "stale_height: stale height: submitted 79 but the mineable frontier is 100 (outside the 20-block credit "
           "window)"},
      {80, "verify_mismatch: dual-lane verify failed (wrong frontier, target, VDF, or a blake4_hash that is not what "
           "this header+nonce hash to)"},
  };
  for (const auto& c : cases) {
    s.height = c.height;
    auto r = api.submit(s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"accepted\":false,\"reason\":\"" + c.reason + "\",\"share\":false}") << c.height;
  }
  // The history holds 36 tips (65..100): 64 is within no window; 80 with its tip gone
  // from a history cut shorter.
  MiningEnv narrow({{"ORMEK_MINING_CREDIT_WINDOW", "40"}});
  s.height = 62;
  EXPECT_EQ(api.submit(s).body,
            "{\"accepted\":false,\"reason\":\"stale_height: height 62 is within the credit window but its challenge "
            "already aged out of history — genuinely too stale\",\"share\":false}");
  s.wallet = std::string("0x") + kWallet;
  EXPECT_NE(api.submit(s).body.find("\"reason\":\"non_canonical_wallet: wallet must be canonical lowercase"),
            std::string::npos);
  s.wallet = std::string(kWallet).substr(1);
  EXPECT_NE(api.submit(s).body.find("\"reason\":\"non_canonical_wallet: wallet must be 64-hex\""), std::string::npos);
}

TEST(MiningSubmitRoute, AcceptedBlockThenShareThenDuplicate) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "40"}, {"ORMEK_MINING_VDF_T", "16"}, {"ORMEK_SHARE_VDF_T", "8"},
                 {"ORMEK_SHARE_EASE_BITS", "39"}});
  Api api;
  api.state.mining->publish_tip(9, filled(3));
  auto c = challenge_of(api);
  ASSERT_EQ(c.share_target, (~uint64_t(0)) >> 1);

  // A share: the word meets the share target only (a block target of 40 bits is far).
  auto share = solve(c, kWallet, c.share_target, 8);
  ASSERT_GT(share.block.blake4_hash, c.blake4_target);
  auto r = api.submit(share, "/v1/mining/submit");
  EXPECT_EQ(r.body, "{\"accepted\":true,\"reason\":null,\"share\":true}");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(api.submit(share).body,
            "{\"accepted\":false,\"reason\":\"duplicate: this (wallet, nonce) already credited at this height\","
            "\"share\":false}");

  // A block: the relay looks for "accepted":true exactly.
  MiningEnv easy({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "16"}});
  api.state.mining->publish_tip(10, filled(4));
  auto c2 = challenge_of(api);
  auto block = solve(c2, kOther, c2.blake4_target, 16);
  r = api.submit(block);
  EXPECT_EQ(r.body, "{\"accepted\":true,\"reason\":null,\"share\":false}");
  EXPECT_NE(r.body.find("\"accepted\":true"), std::string::npos);
  EXPECT_EQ(api.state.mining->queued_solves(), 1u);

  // The array form reads as the object form (a fresh nonce).
  auto again = solve(c2, kOther, c2.blake4_target, 16, block.block.nonce + 1);
  std::string arr = "[" + std::to_string(again.height) + ",\"" + again.wallet + "\"," + as_arrays(again.block) + "]";
  EXPECT_EQ(api.call("POST", "/api/v1/mining/submit", arr).body, "{\"accepted\":true,\"reason\":null,\"share\":false}");
}

TEST(MiningSubmitRoute, BodyRefusalsComeFromTheDecoder) {
  MiningEnv env({});
  Api api;
  std::string good = "{\"height\":1,\"wallet\":\"w\",\"block\":{\"header\":[1],\"nonce\":1,\"blake4_hash\":1,"
                     "\"vdf\":{\"y\":[1],\"pi\":[1],\"t\":1}}}";
  auto no_type = api.call("POST", "/v1/mining/submit", good, false);
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  auto bad_json = api.call("POST", "/v1/mining/submit", "{\"height\":");
  EXPECT_EQ(bad_json.status, 400u);
  EXPECT_EQ(bad_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
  std::string big_byte = good;
  big_byte.replace(big_byte.find("[1]"), 3, "[256]");
  auto shape = api.call("POST", "/v1/mining/submit", big_byte);
  EXPECT_EQ(shape.status, 422u);
  EXPECT_EQ(shape.body.rfind("Failed to deserialize the JSON body into the target type: block.header", 0), 0u)
      << shape.body;
  // Decoded but no tip: the bridge's refusal, status 200.
  auto no_tip = api.call("POST", "/v1/mining/submit", good);
  EXPECT_EQ(no_tip.status, 200u);
  EXPECT_EQ(no_tip.body,
            "{\"accepted\":false,\"reason\":\"no_tip: this node is not producing — no frontier to mine on\","
            "\"share\":false}");
}

TEST(MiningMinersRoute, EmptyBeforeTheFirstTip) {
  MiningEnv env({});
  Api api;
  auto r = api.get("/api/v1/mining/miners");
  ASSERT_EQ(r.status, 200u);
  const std::string tail = r.body.substr(r.body.rfind(",\"ts\":"));
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"data\":{\"height\":null,\"net_hps\":0.0,\"live_miners\":0,\"blocks_accepted\":0,"
            "\"shares_accepted\":0,\"queued_solves\":0,\"rejects\":[],\"my_hps\":0.0,\"miners\":[],\"shielded_hps\":"
            "0.0,\"shielded_hps_pct\":0.0,\"registered_shield_keys\":0}" +
                tail);
}

TEST(MiningMinersRoute, RigKindsLiveMinersShieldedMarkingAndMyRate) {
  MiningEnv env({{"ORMEK_MINING_CREDIT_WINDOW", "20"}});
  Api api;
  // Wallet 11.. registered for shielded rewards.
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->shielded.addresses.insert(filled(0x11), filled(0x99));
  api.state.state->store(ledger);
  auto& bridge = *api.state.mining;
  const uint64_t now = now_ms();
  bridge.publish_tip(100, filled(7));
  bridge.report_hps_kind(filled(0x11), "gpu0", 300.0, shapes::MinerKind::Gpu, now);
  bridge.report_hps_kind(filled(0x11), "cpu0", 100.0, shapes::MinerKind::Cpu, now);
  bridge.report_hps_kind(filled(0x22), std::nullopt, 600.0, shapes::MinerKind::Unknown, now);
  // One stale submission, two duplicates' worth of refusals.
  bridge.count_reject(mining::RejectKind::Duplicate);
  bridge.count_reject(mining::RejectKind::Duplicate);
  bridge.count_reject(mining::RejectKind::StaleHeight);

  auto r = api.get(std::string("/v1/mining/miners?wallet=0x") + std::string(64, '1'));
  ASSERT_EQ(r.status, 200u);
  std::string data = r.body.substr(0, r.body.rfind(",\"ts\":"));
  EXPECT_EQ(data,
            std::string("{\"ok\":true,\"data\":{\"height\":100,\"net_hps\":1000.0,\"live_miners\":3,\"blocks_accepted\":0,"
                        "\"shares_accepted\":0,\"queued_solves\":0,\"rejects\":[[\"duplicate\",2],[\"stale_height\",1]],"
                        "\"my_hps\":400.0,\"miners\":[") +
                "{\"wallet\":\"" + kOther + "\",\"rig\":\"\",\"hash_rate\":600.0,\"last_seen_secs_ago\":0,\"kind\":"
                "\"unknown\",\"shielded\":false}," +
                "{\"wallet\":\"" + kWallet + "\",\"rig\":\"gpu0\",\"hash_rate\":300.0,\"last_seen_secs_ago\":0,\"kind\":"
                "\"gpu\",\"shielded\":true}," +
                "{\"wallet\":\"" + kWallet + "\",\"rig\":\"cpu0\",\"hash_rate\":100.0,\"last_seen_secs_ago\":0,\"kind\":"
                "\"cpu\",\"shielded\":true}" +
                "],\"shielded_hps\":400.0,\"shielded_hps_pct\":40.0,\"registered_shield_keys\":1}");
  // The wallet selects my_hps only; 63 digits select nothing.
  auto short_wallet = api.get("/api/v1/mining/miners?wallet=" + std::string(63, '1'));
  EXPECT_NE(short_wallet.body.find("\"my_hps\":0.0,\"miners\":[{"), std::string::npos);
  auto dup = api.get("/v1/mining/miners?wallet=a&wallet=b");
  EXPECT_EQ(dup.status, 400u);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `wallet`");
}

TEST(MiningMinersRoute, RigsAgeOutAfterThirtySeconds) {
  MiningEnv env({});
  Api api;
  auto& bridge = *api.state.mining;
  const uint64_t now = now_ms();
  bridge.report_hps_kind(filled(0x11), "fresh", 5.0, shapes::MinerKind::Cpu, now - 25'000);
  bridge.report_hps_kind(filled(0x22), "old", 7.0, shapes::MinerKind::Cpu, now - 30'001 - 1000);
  auto body = api.get("/v1/mining/miners").body;
  EXPECT_NE(body.find("\"live_miners\":1,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"rig\":\"fresh\",\"hash_rate\":5.0,\"last_seen_secs_ago\":"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"old\""), std::string::npos) << body;
}

TEST(MiningRoutes, UnmountedWithoutABridge) {
  AppState state = AppState::with_defaults(nullptr);
  auto router = build_router(state);
  for (const char* path : {"/v1/mining/challenge", "/api/v1/mining/miners"})
    EXPECT_EQ(router.match("GET", path).kind, vesk_http::RouteMatch::Kind::not_found) << path;
  EXPECT_EQ(router.match("POST", "/api/v1/mining/submit").kind, vesk_http::RouteMatch::Kind::not_found);
  // Attribution reads the process-wide record and needs no bridge.
  EXPECT_EQ(router.match("GET", "/api/v1/mining/attribution").kind, vesk_http::RouteMatch::Kind::found);
}

}  // namespace
}  // namespace ormek_api
