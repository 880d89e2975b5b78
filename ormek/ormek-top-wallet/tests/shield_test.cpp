/*
 * Drives the mine-shield request handler and its helpers in-process against a scripted HTTP node,
 * and checks both the reply and what reached the node. ShieldHome gives each test a private home
 * and the mining seed, and use_node points the handler at a StandIn that serves a ShieldNode. A
 * request goes from the amount text to its split into parts, the note-index counter in the home,
 * the search for a free index, the deposits and the wait for their outcome. The environment and
 * the counter file must be set before the handler is called, and the StandIn must still be alive
 * then.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_wallet/shield_ops.hpp"
#include "shield/shield_node.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace ops = ormek_top::mine_local_api::shield_ops;
namespace api = ormek_top::mine_local_api;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key of kSeedHex in hex: the signature test verifies deposits against it and the
// counter file carries it in its name. The two constants have to change together.
constexpr const char* kWallet = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::array<uint8_t, 32> seed() { return vesk_core::hex_decode_array<32>(kSeedHex).value(); }

Scripted json_answer(std::string body, int status = 200) { return {status, "application/json", std::move(body)}; }

// Gives an empty text when the reply has no "error", so comparing a successful reply with an
// expected message fails.
std::string error_of(const api::LocalReply& r) {
  const auto v = boost::json::parse(r.body);
  const auto* e = v.as_object().if_contains("error");
  return e ? std::string(e->as_string()) : std::string();
}

// A home of its own, the mining seed and a money node.
struct ShieldHome : ::testing::Test {
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the path, which is why SetUp clears it before use.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ormek-top-shield-" + std::to_string(::getpid()));
  ScopedEnv seed_env{"ORMEK_MINE_SEED", kSeedHex};
  std::optional<ScopedEnv> home;
  // Empty until use_node, because the address is known only once a test has started its StandIn. A
  // test that runs several nodes in turn replaces the value for each.
  std::optional<ScopedEnv> node;
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    home.emplace("HOME", dir.c_str());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The added slash makes the handler cope with a base address that ends in one: ShieldNode
  // compares targets such as /v1/shield exactly and would answer //v1/shield with 404.
  void use_node(const StandIn& s) { node.emplace("ORMEK_MINE_NODE", (s.base() + "/").c_str()); }
  // Returns the raw bytes, so a stray newline or padding in a saved counter shows up. A missing
  // file also reads as an empty text here.
  std::string index_file() {
    std::ifstream in(ops::note_index_path(kWallet), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_index(const std::string& text) {
    std::filesystem::create_directories(dir / ".vesk");
    std::ofstream(ops::note_index_path(kWallet), std::ios::binary) << text;
  }
};

TEST(NoteIndex, ParseTable) {
  // Blanks are dropped at the ends only, so " 42\n" is 42 and "4 2" is refused.
  // 18446744073709551615 is the largest 64-bit value; one more is refused and does not wrap to 0.
  const struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {{" 42\n", 42},  {"+7", 7},  {"0", 0}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
               {"-1", std::nullopt}, {"4 2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ops::parse_note_index(c.text), c.value) << c.text;
}

TEST_F(ShieldHome, IndexFileMissingReadsZeroAndSavesWithoutNewline) {
  EXPECT_EQ(ops::note_index_path(kWallet), dir.string() + "/.vesk/ormek-shield-noteidx-" + kWallet);
  EXPECT_EQ(ops::load_note_index(kWallet).value, 0u);
  EXPECT_EQ(ops::save_note_index(kWallet, 43), "");
  EXPECT_EQ(index_file(), "43");
  EXPECT_FALSE(std::filesystem::exists(ops::note_index_path(kWallet) + ".tmp"));
  write_index(" 42\n");
  EXPECT_EQ(ops::load_note_index(kWallet).value, 42u);
  // An empty file is as unreadable as one with letters. Only a file that does not exist counts as
  // 0.
  for (const char* bad : {"letters", ""}) {
    write_index(bad);
    const auto r = ops::load_note_index(kWallet);
    EXPECT_FALSE(r.value) << bad;
    EXPECT_NE(r.error.find("is unreadable ("), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("Repair or remove the file deliberately."), std::string::npos);
  }
  // Any other read failure is not "missing": it never restarts the counter at 0.
  std::filesystem::remove(ops::note_index_path(kWallet));
  // A directory at the counter's path makes the read fail for a reason other than a missing file.
  // Taking away permissions would not do that for a test run as root.
  std::filesystem::create_directories(ops::note_index_path(kWallet));
  const auto r = ops::load_note_index(kWallet);
  EXPECT_FALSE(r.value);
  // rfind with position 0 is a starts-with test: the text up to the colon is fixed and the
  // system's own reason after it is left open.
  EXPECT_EQ(r.error.rfind("could not read the note-index counter at " + ops::note_index_path(kWallet) + ": ", 0), 0u)
      << r.error;
}

TEST_F(ShieldHome, AmountTextsBeforeAnyRequest) {
  StandIn node([](const Seen&) { return json_answer("{}"); });
  use_node(node);
  // The last entry is 2^128, one more than an unsigned 128-bit integer holds, so it is refused as
  // a number. 2^64 further down is still a valid amount and fails only when it is split into
  // denominations.
  for (const char* amount : {"", "+", "-", "-5", "1.5", "1e3", "0", " ", "abc", "0x10",
                             "340282366920938463463374607431768211456"}) {
    const auto r = api::handle("/api/v1/mine-shield", boost::json::serialize(boost::json::object{{"amount", amount}}));
    // Failures travel in the body: the status line stays 200 OK even for a refused amount.
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(error_of(r), "amount must be a positive base-10 integer string (raw units)") << amount;
  }
  // An amount given as a JSON number, or left out, is a fault of the body's shape and gets another
  // message than a bad amount text.
  EXPECT_EQ(error_of(api::handle("/api/v1/mine-shield", R"({"amount":5})")).rfind("bad request body: ", 0), 0u);
  EXPECT_EQ(error_of(api::handle("/api/v1/mine-shield", "{}")).rfind("bad request body: ", 0), 0u);
  // 2^64 and more has no standard split.
  EXPECT_EQ(error_of(api::handle("/api/v1/mine-shield", R"({"amount":"18446744073709551616"})")),
            "18446744073709551616 does not decompose into standard shielded denominations");
  // Covers all the calls above, the 2^64 amount included: each was refused before the node was
  // contacted.
  EXPECT_EQ(node.count(), 0u);
}

// A v1 pool that holds the commitment of the first index asked about, accepts the first
// `accept` deposits and refuses the next with "pool is full"; a queued deposit's status is
// its entry in `fates` (the `data` of the node's wait answer), else applied.
struct ShieldNode {
  int accept = 100;
  std::map<std::string, std::string> fates;
  std::atomic<int> waits{0};
  std::string anchor = R"({"ok":true,"data":{"root":"00"}})";
  std::atomic<int> deposits{0};
  std::atomic<int> has_queries{0};
  bool all_present = false;
  std::vector<std::string> bodies;
  // Guards bodies, while the counters are atomic, so that requests may be answered on a thread
  // other than the test's. The tests read bodies without the lock, after the handler has returned.
  std::mutex mu;
  Scripted operator()(const Seen& s) {
    if (s.target == "/v1/shielded/anchor") return json_answer(anchor);
    if (s.target.rfind("/v1/transactions/", 0) == 0) {
      ++waits;
      const size_t end = s.target.find("/wait?timeout_ms=");
      if (end == std::string::npos) return Scripted{404, "text/plain", "no"};
      // 17 is the length of "/v1/transactions/". For "/v1/transactions/tx1/wait?timeout_ms=500"
      // the wait part starts at 20, so three characters remain: "tx1".
      const std::string txid = s.target.substr(17, end - 17);
      const auto it = fates.find(txid);
      const std::string data =
          it != fates.end() ? it->second : "{\"tx_hash\":\"" + txid + "\",\"status\":\"applied\",\"terminal\":true}";
      return json_answer("{\"ok\":true,\"data\":" + data + "}");
    }
    if (s.target.rfind("/v1/shielded/has?cm=", 0) == 0) {
      // The increment stands left of ||, so a query is counted even when all_present decides the
      // answer; the test of the full window relies on that count. A test that sets has_queries to
      // 1 beforehand gets no "present" at all.
      const bool present = has_queries++ == 0 || all_present;
      return json_answer(std::string("{\"ok\":true,\"present\":") + (present ? "true" : "false") + "}");
    }
    if (s.method == "POST" && s.target == "/v1/shield") {
      {
        std::lock_guard l(mu);
        // Recorded before the deposit is accepted or refused, so bodies also holds the refused
        // ones.
        bodies.push_back(s.body);
      }
      // The old value is compared: with accept = 2 the calls see 0, 1 and 2, and the third is
      // refused. The txid uses the value after the increment, so the first accepted deposit is
      // tx1.
      if (deposits++ >= accept) return json_answer(R"({"ok":false,"error":"pool is full"})");
      // The status code is not read: a 500 whose body says ok still lands.
      return json_answer("{\"ok\":true,\"txid\":\"tx" + std::to_string(deposits.load()) + "\"}", 500);
    }
    return Scripted{404, "text/plain", "no"};
  }
};

TEST_F(ShieldHome, ThreePartsSkipAUsedIndexSaveTheCounterAndWarnWhenTheThirdIsRefused) {
  write_index("10");
  ShieldNode pool;
  pool.accept = 2;
  // ShieldNode holds a mutex and atomics and cannot be copied, so the lambda refers to it. The
  // pool must be declared before the node, so that it is destroyed after it.
  StandIn node([&](const Seen& s) { return pool(s); });
  use_node(node);
  const auto r = api::handle("/api/v1/mine-shield", R"({"amount":"8"})");
  ASSERT_EQ(r.status, "200 OK");
  const auto v = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(v.at("ok").as_bool()) << r.body;
  const auto& landed = v.at("landed").as_array();
  ASSERT_EQ(landed.size(), 2u);
  // Index 10 was in the pool already: the parts 5, 2, 1 take 11, 12, 13.
  EXPECT_EQ(boost::json::serialize(landed[0]), R"({"generation":"v1","index":11,"txid":"tx1","value":5})");
  EXPECT_EQ(boost::json::serialize(landed[1]), R"({"generation":"v1","index":12,"txid":"tx2","value":2})");
  EXPECT_EQ(std::string(v.at("warning").as_string()), "partial — 2/3 parts landed, then: pool is full");
  // The refused third part had taken index 13, and the counter still moves past it to 14, so the
  // next request does not start at an index that was already sent out.
  EXPECT_EQ(index_file(), "14");

  // Every deposit is signed over its canonical message by the mining wallet.
  ASSERT_EQ(sodium_init() >= 0, true);
  // Two accepted deposits and the refused one. The check is an ASSERT because bodies[0] is read
  // further down.
  ASSERT_EQ(pool.bodies.size(), 3u);
  const auto pk = vesk_core::hex_decode(kWallet).value();
  for (const auto& body : pool.bodies) {
    const auto d = boost::json::parse(body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : d) keys.emplace_back(kv.key());
    // A parsed boost::json object keeps its members in the order of the text, so this fixes the
    // order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"amount", "blinding", "cm", "fee", "from", "note_ciphertext",
                                              "pk_shield", "req_nonce", "sig"}));
    // Rebuilt from the fields of the body itself, so a field that differs from what was signed
    // breaks the signature. The fee is the literal 0 here, and the check below shows that the body
    // says the same.
    const std::string message = "ormek-rpc/v1|shield|" + std::string(d.at("from").as_string()) + "|" +
                                std::string(d.at("amount").as_string()) + "|" + std::string(d.at("cm").as_string()) +
                                "|0|nonce=" + std::to_string(d.at("req_nonce").to_number<uint64_t>());
    const auto sig = vesk_core::hex_decode(std::string(d.at("sig").as_string())).value();
    // Returns 0 for a valid signature. The key comes from kWallet and not from the body's "from",
    // so a deposit signed by another wallet fails even if it is consistent in itself.
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), pk.data()),
              0);
    EXPECT_EQ(std::string(d.at("fee").as_string()), "0");
    EXPECT_TRUE(d.at("note_ciphertext").is_string());
  }
  // The commitment is the v1 note of (seed, index, value).
  ormek_shield::wallet::ShieldedAccount account(seed());
  // The first part has index 11 and value 5. Computing the commitment again from the seed shows
  // that seed, index and value are enough to find the note.
  const auto first = boost::json::parse(pool.bodies[0]).as_object();
  EXPECT_EQ(std::string(first.at("cm").as_string()),
            vesk_core::hex_encode(ormek_shield::note_v1::to_wire(account.note(11, 5).value().commitment())));
}

// A deposit is done only once the node applied it: the answer waits for each queued part's
// outcome and a rejection is the error (alone) or the warning (after parts that landed).
TEST_F(ShieldHome, ADepositCountsOnlyOnceAppliedAndARejectionIsAFailure) {
  const std::string broke =
      R"({"status":"rejected","reason":"apply_tx: insufficient balance: wallet has 0, needs 5","terminal":true})";
  // An amount of 7 splits into 5 and 2, so tx2 is the part of 2. Rejecting tx1 of a single part
  // leaves nothing landed and gives an error; rejecting tx2 leaves one landed part and gives a
  // warning.
  struct Case {
    const char* amount;
    std::map<std::string, std::string> fates;
    bool ok;
    size_t landed;
    std::string message;  // the error when not ok, else the warning ("" for none)
  } cases[] = {
      {"5", {{"tx1", broke}}, false, 0,
       "the node rejected the deposit of 5 (tx1): apply_tx: insufficient balance: wallet has 0, needs 5"},
      {"7", {{"tx2", broke}}, true, 1,
       "partial — 1/2 parts landed, then: the node rejected the deposit of 2 (tx2): apply_tx: insufficient balance: "
       "wallet has 0, needs 5"},
      {"7", {}, true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    // Removes the counter that the case before saved, so each case starts from a missing file.
    std::filesystem::remove_all(dir / ".vesk");
    ShieldNode pool;
    pool.fates = c.fates;
    StandIn node([&](const Seen& s) { return pool(s); });
    use_node(node);
    const auto r = api::handle("/api/v1/mine-shield", boost::json::serialize(boost::json::object{{"amount", c.amount}}));
    const auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("ok").as_bool(), c.ok) << r.body;
    EXPECT_GE(pool.waits.load(), 1) << "no part was watched";
    if (!c.ok) {
      EXPECT_EQ(error_of(r), c.message);
      // An error reply carries no "landed" member at all, not an empty list.
      EXPECT_FALSE(v.contains("landed")) << r.body;
      continue;
    }
    EXPECT_EQ(v.at("landed").as_array().size(), c.landed) << r.body;
    const auto* warning = v.if_contains("warning");
    EXPECT_EQ(warning ? std::string(warning->as_string()) : std::string(), c.message);
  }
}

TEST_F(ShieldHome, NoPartLandedIsAnError) {
  ShieldNode pool;
  pool.accept = 0;
  StandIn node([&](const Seen& s) { return pool(s); });
  use_node(node);
  const auto r = api::handle("/api/v1/mine-shield", R"({"amount":"5"})");
  // The whole body is compared: the node's own refusal is passed on unwrapped, with neither
  // "landed" nor "warning" beside it.
  EXPECT_EQ(r.body, R"({"error":"pool is full","ok":false})");
}

TEST_F(ShieldHome, AFullWindowSendsNothing) {
  write_index("7");
  ShieldNode pool;
  pool.all_present = true;
  StandIn node([&](const Seen& s) { return pool(s); });
  use_node(node);
  const auto r = api::handle("/api/v1/mine-shield", R"({"amount":"2"})");
  EXPECT_EQ(error_of(r),
            "no free note index for a 2-unit part within 4096 of 7 — this wallet has shielded that denomination a "
            "great many times; try a different amount");
  // The search covers the 4096 indexes from 7 to 4102, one query each, and then gives up. The
  // counter file stays at 7, so the same search can be made again.
  EXPECT_EQ(pool.has_queries.load(), 4096);
  EXPECT_EQ(pool.deposits.load(), 0);
  EXPECT_EQ(index_file(), "7");
}

TEST_F(ShieldHome, AnUnreadableCounterSendsNothing) {
  write_index("letters");
  ShieldNode pool;
  StandIn node([&](const Seen& s) { return pool(s); });
  use_node(node);
  const auto r = api::handle("/api/v1/mine-shield", R"({"amount":"5"})");
  EXPECT_NE(error_of(r).find("is unreadable"), std::string::npos);
  // The request stops at the counter, before the pool is asked about any index. Going on from 0
  // instead would offer indexes that may have been used.
  EXPECT_EQ(pool.has_queries.load(), 0);
  EXPECT_EQ(pool.deposits.load(), 0);
}

TEST(PoolGeneration, AnchorEpochTable) {
  // The epoch is found under "data" or at the top level. A text, a negative number or a fraction
  // means "not v7" and is no error. 4294967301 is 2^32 + 5 and comes out as 5, its low 32 bits.
  const struct {
    const char* anchor;
    bool v7;
    uint32_t epoch;
  } cases[] = {
      {R"({"data":{"v7":{"epoch":3}}})", true, 3},   {R"({"v7":{"epoch":0}})", true, 0},
      {R"({"data":{"v7":{"epoch":"3"}}})", false, 0}, {R"({"data":{"v7":{"epoch":-3}}})", false, 0},
      {R"({"data":{"v7":{"epoch":3.5}}})", false, 0}, {R"({"data":{}})", false, 0},
      {R"({"data":{"v7":{"epoch":4294967301}}})", true, 5},
  };
  for (const auto& c : cases) {
    StandIn node([&](const Seen&) { return json_answer(c.anchor); });
    ormek_top::HttpSession http(std::chrono::seconds(5), "t");
    auto r = ops::pool_v7_epoch(http, node.base());
    ASSERT_TRUE(std::holds_alternative<ops::PoolGen>(r)) << c.anchor;
    EXPECT_EQ(std::get<ops::PoolGen>(r).v7, c.v7) << c.anchor;
    EXPECT_EQ(std::get<ops::PoolGen>(r).epoch, c.epoch) << c.anchor;
  }
  // A body that is not JSON gives the error text, not a PoolGen with v7 false, so a broken answer
  // is not mistaken for a v1 pool.
  StandIn broken([](const Seen&) { return Scripted{200, "application/json", "nope"}; });
  ormek_top::HttpSession http(std::chrono::seconds(5), "t");
  auto r = ops::pool_v7_epoch(http, broken.base());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).rfind("bad /v1/shielded/anchor response: ", 0), 0u);
}

TEST(HexDecode32, Table) {
  const std::string h(64, 'a');
  // Blanks around the text and repeated lower-case "0x" are dropped, and digits may be of either
  // case. An upper-case "0X" is refused, as are 63 or 66 digits and a letter that is no hex digit.
  EXPECT_TRUE(ops::hex_decode32(" 0x0x" + h + "\n"));
  EXPECT_TRUE(ops::hex_decode32(std::string(64, 'F')));
  EXPECT_FALSE(ops::hex_decode32("0X" + h));
  EXPECT_FALSE(ops::hex_decode32(h.substr(1)));
  EXPECT_FALSE(ops::hex_decode32(h + "00"));
  EXPECT_FALSE(ops::hex_decode32(std::string(63, 'a') + "g"));
  std::array<uint8_t, 32> k{};
  // The limit lies between bytes 7 and 8: a value in byte 7 still has the v1 shape, while one in
  // byte 8 ends it.
  k[7] = 1;
  EXPECT_TRUE(ops::is_v1_shaped(k));
  k[8] = 1;
  EXPECT_FALSE(ops::is_v1_shaped(k));
}

}  // namespace

namespace {

TEST_F(ShieldHome, AV7PoolGetsV7NotesAndOpenings) {
  ShieldNode pool;
  pool.anchor = R"({"ok":true,"data":{"v7":{"epoch":3}}})";
  pool.has_queries = 1;  // nothing in the pool yet
  StandIn node([&](const Seen& s) { return pool(s); });
  use_node(node);
  // A leading plus before digits is accepted, though a plus alone is refused as an amount.
  const auto r = api::handle("/api/v1/mine-shield", R"({"amount":"+1"})");
  EXPECT_EQ(r.body, R"({"landed":[{"generation":"v7","index":0,"txid":"tx1","value":1}],"ok":true})");
  ASSERT_EQ(pool.bodies.size(), 1u);
  const auto d = boost::json::parse(pool.bodies[0]).as_object();
  ormek_shield::wallet_v7::AccountV7 account(seed());
  // With an epoch in the anchor, the commitment, the blinding and the owner key must all be those
  // of the v7 account made from the same seed, at index 0 and value 1.
  EXPECT_EQ(std::string(d.at("cm").as_string()),
            vesk_core::hex_encode(account.note(0, 1).value().commitment().to_wire()));
  EXPECT_EQ(std::string(d.at("blinding").as_string()), vesk_core::hex_encode(account.blinding(0).to_wire()));
  EXPECT_EQ(std::string(d.at("pk_shield").as_string()), vesk_core::hex_encode(account.owner_pk().to_wire()));
  // Index 0 was free, so the counter moves to 1. It is the same file that the v1 deposits use.
  EXPECT_EQ(index_file(), "1");
}

}  // namespace
