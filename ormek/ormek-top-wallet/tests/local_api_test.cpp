/*
 * Tests the local mining API without a server: cases hand a path and a body straight to handle and
 * compare the status and JSON text that come back. The fixtures fix the seed variable and point
 * HOME at a directory that is not meant to exist, so a seed file on the machine cannot decide the
 * outcome. Later cases test the pieces beneath: reply builders, the proof upload frame, the
 * nullifier lookup, hex reading, and where node addresses and the seed come from.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace api = ormek_top::mine_local_api;
using ormek_top::testing::ScopedEnv;

// The seed behind the address that expect_signed compares with, so the two constants have to
// change together.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

struct WithSeed : ::testing::Test {
  ScopedEnv seed{"ORMEK_MINE_SEED", kSeedHex};
  ScopedEnv home{"HOME", "/nonexistent-ormek-top-home"};
};

// Null means the variable is unset, which is not the same as empty: NodeUrlsAndHome gets different
// answers for the two.
struct NoSeed : ::testing::Test {
  ScopedEnv seed{"ORMEK_MINE_SEED", nullptr};
  ScopedEnv home{"HOME", "/nonexistent-ormek-top-home"};
};

// A trailing slash, another letter case, a query string and a shortened prefix all miss, so the
// path has to match whole. A missing seed answers 404 as well; only the body tells the two apart.
TEST_F(WithSeed, OnlyTheExactPathsAreRoutes) {
  for (const char* path : {"/api/v1/mine-sign/", "/api/v1/Mine-sign", "/api/v1/mine-sign?x=1", "", "/v1/mine-sign"}) {
    const auto r = api::handle(path, "{}");
    EXPECT_EQ(r.status, "404 Not Found") << path;
    EXPECT_EQ(r.body, "{\"error\":\"unknown local endpoint\",\"ok\":false}") << path;
  }
}

// An empty body is itself a bad signing request, so getting the seed error here shows that the
// seed is checked before the body is parsed.
TEST_F(NoSeed, EveryEndpointAnswersTheMissingSeedFirst) {
  for (const char* path : {"/api/v1/mine-sign", "/api/v1/mine-shield", "/api/v1/mine-send-private"}) {
    const auto r = api::handle(path, "");
    EXPECT_EQ(r.status, "404 Not Found") << path;
    EXPECT_EQ(r.body, "{\"error\":\"no local mining seed configured (ORMEK_MINE_SEED unset)\",\"ok\":false}");
  }
}

// Signs, then checks the signature with libsodium over the message we expect.
void expect_signed(std::string_view body, std::string_view message) {
  // A failed ASSERT leaves only this helper; the calling test goes on to its next message.
  const auto r = api::handle("/api/v1/mine-sign", body);
  ASSERT_EQ(r.status, "200 OK");
  const auto v = boost::json::parse(r.body).as_object();
  ASSERT_EQ(v.size(), 3u);
  // Boost.JSON objects keep insertion order, so walking the parsed reply checks the order in which
  // the members were written.
  auto it = v.begin();
  EXPECT_EQ(it++->key(), "address");
  EXPECT_EQ(it++->key(), "ok");
  EXPECT_EQ(it->key(), "signature");
  EXPECT_TRUE(v.at("ok").as_bool());
  const std::string address(v.at("address").as_string());
  const std::string signature(v.at("signature").as_string());
  EXPECT_EQ(signature.size(), 128u);
  // RFC 8032 test 1's key pair.
  EXPECT_EQ(address, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto pk = vesk_core::hex_decode(address).value();
  const auto sig = vesk_core::hex_decode(signature).value();
  // sodium_init returns 1 when it has already run, as on the second call of this helper, and a
  // negative number on failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), pk.data()),
            0)
      << message;
}

TEST_F(WithSeed, SignsTheCanonicalMessage) {
  // The unknown member is ignored, and the fields are joined by bars between the action and the
  // nonce.
  expect_signed(R"({"action":"swap","fields":["a","b"],"nonce":7,"extra":1})", "ormek-rpc/v1|swap|a|b|nonce=7");
  // An empty list still keeps its place, which leaves two bars side by side.
  expect_signed(R"({"action":"swap","fields":[],"nonce":7})", "ormek-rpc/v1|swap||nonce=7");
  // The largest 64-bit nonce must survive without rounding, and the order of members in the
  // request does not matter.
  expect_signed(R"({"nonce":18446744073709551615,"fields":["x"],"action":""})",
                "ormek-rpc/v1||x|nonce=18446744073709551615");
}

// A caller cannot go by the status here: a refused body still answers 200 and says so in "ok". The
// nonces cover a string, a negative number and 2^64, one past the largest that fits.
TEST_F(WithSeed, BadSigningBodiesAnswerInsideTheBody) {
  for (const char* body : {R"({"action":"swap","fields":["a"],"nonce":"7"})",
                           R"({"action":"swap","fields":["a"],"nonce":-1})",
                           R"({"action":"swap","nonce":7})",
                           R"({"action":"swap","fields":["a"],"nonce":18446744073709551616})",
                           R"({"action":"swap","fields":[1],"nonce":7})", "", "[]", "{"}) {
    const auto r = api::handle("/api/v1/mine-sign", body);
    EXPECT_EQ(r.status, "200 OK") << body;
    const auto v = boost::json::parse(r.body).as_object();
    EXPECT_FALSE(v.at("ok").as_bool()) << body;
    // Only the start of the message is compared; the reason after it differs from body to body.
    EXPECT_EQ(std::string(v.at("error").as_string()).rfind("bad request body: ", 0), 0u) << body;
    EXPECT_EQ(v.begin()->key(), "error");
  }
}

TEST(LocalReplies, BuildersWriteSortedCompactObjects) {
  EXPECT_EQ(api::bad_request("x").body, "{\"error\":\"x\",\"ok\":false}");
  EXPECT_EQ(api::bad_request("x").status, "200 OK");
  EXPECT_EQ(api::not_available("y").status, "404 Not Found");
  // A lost answer is no plain failure: the extra flag and the nullifier let the caller check the
  // chain before paying again.
  const auto u = api::outcome_unknown("lost", "ab");
  EXPECT_EQ(u.status, "200 OK");
  EXPECT_EQ(u.body,
            "{\"error\":\"lost — the payment MAY have been submitted; do not send it again until the chain has been "
            "checked\",\"nullifier\":\"ab\",\"ok\":false,\"outcome_unknown\":true}");
}

// Four tag bytes, a four-byte length, the JSON and then the proof: {"a":1} is 7 bytes, so 8 + 7 +
// 2 = 17. The proof has no length of its own and runs to the end.
TEST(ProofUploadFrame, SeventeenByteVector) {
  boost::json::object o;
  o["a"] = 1;
  const auto frame = api::proof_upload_frame(o, {0xAA, 0xBB});
  const std::vector<uint8_t> expected = {'O', 'R', 'P', '1', 7, 0, 0, 0, '{', '"', 'a', '"', ':', '1', '}', 0xAA, 0xBB};
  EXPECT_EQ(frame, expected);
}

// The JSON adds 8 characters around the 300, giving 308 = 0x134, so the length bytes start 0x34,
// 0x01. A length below 256 would leave the second byte untested.
TEST(ProofUploadFrame, LengthIsLittleEndianOverLongMetadata) {
  boost::json::object o;
  o["k"] = std::string(300, 'z');
  const auto frame = api::proof_upload_frame(o, {1});
  ASSERT_EQ(frame.size(), 8u + 308u + 1u);
  EXPECT_EQ(frame[4], 308 & 0xFF);
  EXPECT_EQ(frame[5], 308 >> 8);
  EXPECT_EQ(frame.back(), 1);
}

// True and false both need a list at the top level of the reply; without one the answer is
// nullopt, which must not be read as "not there". Letter case is ignored and an entry that is no
// string is passed over.
TEST(NullifierInReply, CaseAndShapeTable) {
  const struct {
    const char* reply;
    const char* nullifier;
    std::optional<bool> found;
  } cases[] = {
      {R"({"nullifiers":["abcdef"]})", "ABCDEF", true},
      {R"({"nullifiers":["abcdef",3]})", "abcdee", false},
      {R"({"nullifiers":[]})", "ab", false},
      {R"({"nullifiers":"abcdef"})", "abcdef", std::nullopt},
      {R"({"data":{"nullifiers":["ab"]}})", "ab", std::nullopt},
      {R"([1])", "ab", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::nullifier_in_reply(boost::json::parse(c.reply), c.nullifier), c.found) << c.reply;
}

// The 62 letters plus a two-byte character make 64 bytes, so that row is refused for its digits
// and not its length. Only one prefix is removed: in the row with two, the second x is left as a
// bad digit.
TEST(TopCore, HexTo32Table) {
  const std::string upper(64, 'A');
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{"0X" + upper + "\n", true}, {"  0x" + std::string(64, 'f'), true}, {std::string(63, 'a'), false},
               {std::string(65, 'a'), false}, {std::string(62, 'a') + "\xc3\xa9", false},
               {"+a" + std::string(62, '0'), true}, {"0x0x" + std::string(62, '0'), false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ormek_top::top_core::hex_to_32(c.text).has_value(), c.ok) << c.text;
  // The plus sign is read as part of the pair, so "+a" gives the byte 0x0a.
  EXPECT_EQ((*ormek_top::top_core::hex_to_32("+a" + std::string(62, '0')))[0], 0x0a);
}

TEST(TopCore, NodeUrlsAndHome) {
  {
    ScopedEnv a("ORMEK_MINE_NODE", "http://m:1");
    ScopedEnv b("ORMEK_NODE_URL", "http://n:2");
    EXPECT_EQ(ormek_top::top_core::money_node_url(), "http://m:1");
    EXPECT_EQ(ormek_top::top_core::money_submit_url(), "http://m:1");
  }
  {
    ScopedEnv a("ORMEK_MINE_NODE", nullptr);
    ScopedEnv b("ORMEK_NODE_URL", "http://n:2");
    EXPECT_EQ(ormek_top::top_core::money_node_url(), "http://n:2");
  }
  {
    // An empty mining node counts as set and is returned as it is, with no fallback to the public
    // node.
    ScopedEnv a("ORMEK_MINE_NODE", "");
    EXPECT_EQ(ormek_top::top_core::money_submit_url(), "");
  }
  {
    ScopedEnv a("ORMEK_MINE_NODE", nullptr);
    ScopedEnv b("ORMEK_NODE_URL", nullptr);
    EXPECT_EQ(ormek_top::top_core::money_node_url(), ormek_top::top_core::kPublicNodeBase);
    EXPECT_EQ(ormek_top::top_core::money_submit_url(), ormek_top::top_core::kPublicNodeBase);
  }
  {
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(ormek_top::top_core::vesk_home(), "/root");
  }
  // An empty HOME counts as unset (per-user files never land at the file-system root).
  ScopedEnv h("HOME", "");
  EXPECT_EQ(ormek_top::top_core::vesk_home(), "/root");
}

TEST(TopCore, SeedFromTheVariableThenTheFile) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ormek-top-seed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".vesk");
  {
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // seed is read.
    std::ofstream(dir / ".vesk" / "ormek-wallet-seed") << "  0x" << kSeedHex << "\n";
  }
  ScopedEnv h("HOME", dir.c_str());
  {
    ScopedEnv s("ORMEK_MINE_SEED", nullptr);
    ASSERT_TRUE(ormek_top::top_core::miner_seed());
    EXPECT_EQ(vesk_core::hex_encode(*ormek_top::top_core::miner_seed()), kSeedHex);
  }
  {
    ScopedEnv s("ORMEK_MINE_SEED", "not hex");  // a bad variable does not fall back to the file
    EXPECT_FALSE(ormek_top::top_core::miner_seed());
    EXPECT_FALSE(ormek_top::top_core::miner_keypair());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// One bad number deep inside drops the whole JSON part, not just its member: the length is 0 and
// the proof byte follows at once.
TEST(ProofUploadFrame, ANumberThatIsNotFiniteGivesAnEmptyJsonPart) {
  // The JSON reader takes 0e11111 as NaN; its writer would print the non-JSON "NaN".
  const auto v = boost::json::parse(R"({"a":[1,{"b":0e11111}]})");
  const auto frame = api::proof_upload_frame(v, {9});
  const std::vector<uint8_t> expected = {'O', 'R', 'P', '1', 0, 0, 0, 0, 9};
  EXPECT_EQ(frame, expected);
}

}  // namespace
