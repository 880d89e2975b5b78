/*
 * Checks the private-send path of the local wallet API, from two pure helpers up to a full
 * request. Two tables pin note selection and the sorting of refusal texts. The later tests call
 * api::handle in-process while ORMEK_MINE_NODE points at a scripted HTTP node, so the wallet's
 * reads of anchor, leaves and nullifiers get answers the test chose. Expected commitments and
 * nullifiers are derived from the same seed that the wallet reads from its environment, which is
 * why the two sides agree. The environment must therefore be in place before a request is handled.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_wallet/shield_ops.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace ops = ormek_top::mine_local_api::shield_ops;
namespace api = ormek_top::mine_local_api;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

// Feeds both ORMEK_MINE_SEED and the accounts the tests build themselves; if the two differed, the
// leaves served here would not match the wallet's notes.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr uint64_t kFee = 100000;

// An unplaced note gets no leaf position, which stands for a commitment that the pool's leaves do
// not hold. A placed one reuses its index as position.
ops::CandidateView note(uint64_t index, uint64_t value, bool placed = true, bool spent = false) {
  return {index, value, "cm", placed ? std::optional<uint64_t>(index) : std::nullopt, spent};
}

// The smallest unspent, placed note that covers the need wins, and the earlier one wins a tie.
// With a need of 1100000, a spent 2000000 and an unspent 3000000 give choice 1 and a spent count
// of 1.
TEST(NoteSelection, Table) {
  const uint64_t need = 1'000'000 + kFee;
  const struct {
    std::string name;
    std::vector<ops::CandidateView> notes;
    std::optional<size_t> chosen;
    // Counts spent notes that would have covered the need; a spent note of value 5 adds nothing.
    size_t spent;
  } cases[] = {
      {"the smaller covering note", {note(0, 5'000'000), note(1, 2'000'000)}, 1, 0},
      {"the first of equals", {note(0, 2'000'000), note(1, 2'000'000)}, 0, 0},
      {"exactly amount + fee", {note(0, need), note(1, need - 1)}, 0, 0},
      {"too small everywhere", {note(0, need - 1)}, std::nullopt, 0},
      {"not in the pool", {note(0, 9'000'000, false)}, std::nullopt, 0},
      {"the only covering note spent", {note(0, 9'000'000, true, true), note(1, 5)}, std::nullopt, 1},
      {"a spent small note is not counted", {note(0, 5, true, true)}, std::nullopt, 0},
      {"spent skipped, next chosen", {note(0, 2'000'000, true, true), note(1, 3'000'000)}, 1, 1},
      {"empty", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto s = ops::select_note(c.notes, need);
    EXPECT_EQ(s.chosen, c.chosen) << c.name;
    EXPECT_EQ(s.spent_count, c.spent) << c.name;
  }
}

// Reasons that mention a spent note or a nullifier are not final, whatever their letter case, and
// neither is an empty reason. The two other refusals in the table are final.
TEST(ReasonIsFinal, Table) {
  const struct {
    const char* reason;
    bool final;
  } cases[] = {{"", false}, {"Already Spent", false}, {"bad nullifier", false}, {"NULLIFIER reuse", false},
               {"invalid proof", true}, {"fee too low", true}};
  for (const auto& c : cases) EXPECT_EQ(ops::reason_is_final(c.reason), c.final) << c.reason;
}

// A v1 pool whose leaves and spent set the test sets.
struct Pool {
  // Without a "v7" object in data, the wallet treats the pool as v1.
  std::string anchor = R"({"ok":true,"data":{}})";
  std::vector<std::string> leaves;
  std::vector<std::string> nullifiers;
  std::atomic<int> leaves_reads{0};
  std::atomic<int> posts{0};
  Scripted operator()(const Seen& s) {
    if (s.target == "/v1/shielded/anchor") return {200, "application/json", anchor};
    // Matched by prefix because the wallet may append a query such as ?epoch=0.
    if (s.target.rfind("/v1/shielded/leaves", 0) == 0) {
      ++leaves_reads;
      boost::json::array l;
      for (const auto& x : leaves) l.emplace_back(x);
      return {200, "application/json",
              boost::json::serialize(boost::json::object{{"leaves", l}, {"capacity", 8}, {"epoch", 0}})};
    }
    if (s.target == "/v1/shielded/nullifiers") {
      boost::json::array l;
      for (const auto& x : nullifiers) l.emplace_back(x);
      return {200, "application/json", boost::json::serialize(boost::json::object{{"nullifiers", l}})};
    }
    // Counts a request for any target not handled above, whatever its method, so a zero count also
    // rules out an upload to an unexpected path.
    ++posts;
    return {404, "text/plain", "no"};
  }
};

struct PrivateSend : ::testing::Test {
  // Member order matters here: the handler uses pool, so pool is built before node, and money
  // needs node's address, so it comes last. Destruction runs the other way round.
  ScopedEnv seed_env{"ORMEK_MINE_SEED", kSeedHex};
  ScopedEnv home{"HOME", "/nonexistent-ormek-top-home"};
  Pool pool;
  StandIn node{[this](const Seen& s) { return pool(s); }};
  ScopedEnv money{"ORMEK_MINE_NODE", node.base().c_str()};

  // The notes text is pasted in as raw JSON, which lets a test send malformed candidates. The
  // default key is 64 hex digits in the v1 shape.
  std::string send(const std::string& notes, const std::string& key = std::string(16, '1') + std::string(48, '0')) {
    const auto r = api::handle("/api/v1/mine-send-private",
                               R"({"recipient_pk_shield":")" + key + R"(","recipient_pk_encrypt":"00","amount":"1000000","notes":)" +
                                   notes + "}");
    // Refusals also travel as 200 OK; the outcome is in "ok" and the text in "error".
    EXPECT_EQ(r.status, "200 OK");
    const auto v = boost::json::parse(r.body).as_object();
    EXPECT_FALSE(v.at("ok").as_bool()) << r.body;
    return std::string(v.at("error").as_string());
  }
};

TEST_F(PrivateSend, NoNotesCoverTheAmount) {
  EXPECT_EQ(send("[]"), "no locally-known landed note covers 1000000 + fee 100000");
  EXPECT_EQ(pool.posts.load(), 0);
}

TEST_F(PrivateSend, BadCandidateShapesInvalidateTheBody) {
  // An index must be a JSON number and a value a JSON string; these three bodies break the value,
  // the index type and the index's presence in turn.
  EXPECT_EQ(send(R"([{"index":0,"value":5000000}])").rfind("bad request body: ", 0), 0u);
  EXPECT_EQ(send(R"([{"index":"0","value":"5000000"}])").rfind("bad request body: ", 0), 0u);
  EXPECT_EQ(send(R"([{"value":"5000000"}])").rfind("bad request body: ", 0), 0u);
}

TEST_F(PrivateSend, ASpentNoteListedInUpperCaseIsFoundAndCounted) {
  const auto seed = vesk_core::hex_decode_array<32>(kSeedHex).value();
  ormek_shield::wallet::ShieldedAccount account(seed);
  std::string cm = vesk_core::hex_encode(ormek_shield::note_v1::to_wire(account.note(3, 2'000'000).value().commitment()));
  // toupper needs a value in unsigned char range, hence the inner cast.
  for (char& c : cm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pool.leaves = {std::string(64, '0'), cm};
  // The nullifier belongs to leaf position 1, where the commitment sits after the zero leaf, and
  // not to note index 3.
  pool.nullifiers = {vesk_core::hex_encode(ormek_shield::note_v1::to_wire(account.nullifier_at(1)))};
  // Index 3 is listed twice but counted once, since the second entry is marked v7 and this pool is
  // v1.
  EXPECT_EQ(send(R"([{"index":3,"value":"2000000"},{"index":3,"value":"2000000","gen":"v7"}])"),
            "the 1 note(s) large enough to cover 1000000 + fee 100000 have already been spent (their nullifiers are "
            "on chain) — likely by another copy of this seed. Shield fresh funds and try again.");
  EXPECT_EQ(pool.posts.load(), 0);
}

TEST_F(PrivateSend, KeysOfTheOtherGenerationAreRefusedBeforeTheLeaves) {
  // A v7-shaped key on a v1 pool.
  EXPECT_EQ(send("[]", std::string(64, '1')),
            "the recipient's receiving key is the NEW (256-bit) note format but this pool has not switched yet — it "
            "cannot be paid from here");
  // A v1-shaped key on a v7 pool.
  pool.anchor = R"({"data":{"v7":{"epoch":2}}})";
  EXPECT_EQ(send("[]").rfind("the recipient's published receiving key is the OLD note format", 0), 0u);
  // Covers both sends above: a key of the wrong generation is refused on the anchor's answer
  // alone.
  EXPECT_EQ(pool.leaves_reads.load(), 0);
  EXPECT_EQ(send("[]", "zz"), "recipient_pk_shield must be 64 hex chars");
}

}  // namespace

namespace {

// The whole road on a v7 pool: the note is found, the spend proven and uploaded as ORP1,
// and the watch settles once the pool lists the spend's nullifier.
TEST(PrivateSendV7, ProvesUploadsAndSettles) {
  ScopedEnv seed_env{"ORMEK_MINE_SEED", kSeedHex};
  ScopedEnv home{"HOME", "/nonexistent-ormek-top-home"};
  const auto seed = vesk_core::hex_decode_array<32>(kSeedHex).value();
  ormek_shield::wallet_v7::AccountV7 account(seed);
  // A second seed gives the recipient well-formed keys that differ from the sender's.
  std::array<uint8_t, 32> other{};
  other.fill(7);
  ormek_shield::wallet_v7::AccountV7 recipient(other);
  const std::string cm = vesk_core::hex_encode(account.note(3, 2'000'000).value().commitment().to_wire());

  std::mutex mu;
  std::vector<uint8_t> frame;
  std::string listed;  // the nullifier the pool lists once the spend arrived
  StandIn node([&](const Seen& s) -> Scripted {
    if (s.target == "/v1/shielded/anchor") return {200, "application/json", R"({"data":{"v7":{"epoch":0}}})"};
    if (s.target == "/v1/shielded/leaves?epoch=0")
      return {200, "application/json", R"({"leaves":["0000000000000000000000000000000000000000000000000000000000000000",")" +
                                           cm + R"("],"capacity":32768,"epoch":0})"};
    if (s.target == "/v1/shielded/nullifiers") {
      std::lock_guard l(mu);
      // The list must stay empty until the upload arrives. A nullifier listed earlier would mark
      // the note as spent and no send would follow.
      return {200, "application/json", listed.empty() ? R"({"nullifiers":[]})" : R"({"nullifiers":[")" + listed + R"("]})"};
    }
    if (s.method == "POST" && s.target == "/v1/shielded_send/bin") {
      std::lock_guard l(mu);
      frame.assign(s.body.begin(), s.body.end());
      // The metadata length is little-endian in bytes 4 to 7: 10 01 00 00 (hex) means 272. Going
      // through uint8_t keeps a negative char from sign-extending into the higher bytes.
      const uint32_t len = uint32_t(uint8_t(s.body[4])) | uint32_t(uint8_t(s.body[5])) << 8 |
                           uint32_t(uint8_t(s.body[6])) << 16 | uint32_t(uint8_t(s.body[7])) << 24;
      const auto meta = boost::json::parse(s.body.substr(8, len)).as_object();
      listed = std::string(meta.at("nullifier").as_string());
      return {200, "application/json", R"({"ok":true,"txid":"t1"})"};
    }
    return {404, "text/plain", "no"};
  });
  ScopedEnv money{"ORMEK_MINE_NODE", node.base().c_str()};
  const std::string body = R"({"recipient_pk_shield":")" + vesk_core::hex_encode(recipient.owner_pk().to_wire()) +
                           R"(","recipient_pk_encrypt":")" + recipient.pk_enc_hex() +
                           R"(","amount":"1000000","memo":"hi","notes":[{"index":3,"value":"2000000","gen":"v7"},)"
                           R"({"index":3,"value":"2000000"}]})";
  const auto r = api::handle("/api/v1/mine-send-private", body);
  ASSERT_EQ(r.status, "200 OK");
  const auto v = boost::json::parse(r.body).as_object();
  ASSERT_TRUE(v.at("ok").as_bool()) << r.body;
  EXPECT_TRUE(v.at("settled").as_bool()) << r.body;
  EXPECT_EQ(std::string(v.at("txid").as_string()), "t1");
  // 2000000 - 1000000 - 100000 = 900000.
  EXPECT_EQ(std::string(v.at("change_value").as_string()), "900000");
  EXPECT_EQ(std::string(v.at("generation").as_string()), "v7");
  // This is the candidate's index from the request, not its leaf position, which is 1.
  EXPECT_EQ(v.at("spent_index").to_number<uint64_t>(), 3u);
  EXPECT_EQ(std::string(v.at("nullifier").as_string()), listed);
  EXPECT_EQ(std::string(v.at("nullifier_raw").as_string()),
            vesk_core::hex_encode(account.nullifier_at(1).to_wire()));
  // Boost.JSON objects iterate in insertion order, so this pins both the set of reply fields and
  // their order.
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"change_index", "change_value", "generation", "nullifier", "nullifier_raw",
                                            "ok", "settled", "spent_index", "txid"}));
  // The upload: magic, then metadata without a proof, then proof bytes.
  ASSERT_GT(frame.size(), 8u);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "ORP1");
  const uint32_t len = uint32_t(frame[4]) | uint32_t(frame[5]) << 8 | uint32_t(frame[6]) << 16 | uint32_t(frame[7]) << 24;
  const auto meta = boost::json::parse(std::string(frame.begin() + 8, frame.begin() + 8 + len)).as_object();
  EXPECT_FALSE(meta.contains("proof"));
  // Bytes must remain after the metadata, as the proof travels there.
  EXPECT_GT(frame.size(), 8u + len);
  EXPECT_EQ(std::string(meta.at("fee").as_string()), "100000");
  EXPECT_EQ(meta.at("cm_outs").as_array().size(), 2u);
  // One note covers the payment, so there is no further nullifier to publish.
  EXPECT_TRUE(meta.at("extra_nullifiers").as_array().empty());
}

}  // namespace
