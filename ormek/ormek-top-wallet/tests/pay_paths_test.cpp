// The payment paths against stand-in nodes: the single-note path on a pool without v7
// (the local endpoints scripted), the settlement watch's outcomes, the planner, the proof
// upload with its fallbacks, the nullifier wait and the whole-balance worker's refusals.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "fake_node.hpp"
#include "pay_env.hpp"
#include "pay/pay_detail.hpp"
#include "stand_in.hpp"
#include "pay/whole_balance_pay.hpp"

namespace {

namespace pay = ormek_top::serve::pay;
namespace wp = ormek_top::w_pay;
namespace json = boost::json;
using ormek_top::testing::own_address;
using ormek_top::testing::PayEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::settle;
using ormek_top::testing::StandIn;

// The scripted node publishes recipient keys for exactly this address, so payments in the
// single-note tests must go to it; a key lookup for another wallet falls through to the 404 at the
// end of V1Node.
const std::string kTo(64, 'b');
const std::string kNullifier(64, 'c');

// A node without a v7 pool: the recipient's keys, the balance and a nullifier list the
// test scripts.
struct V1Node {
  // The mutex makes V1Node non-copyable, so tests hand it over with std::ref. That also lets a
  // test change the balance or the nullifier list between cases and have the next request see it;
  // such changes take this lock.
  std::mutex mu;
  std::string balance = "10000000";
  std::vector<std::string> spent;
  int nullifier_failures = 0;  // the next N nullifier reads answer without a list
  Scripted operator()(const Seen& s) {
    std::lock_guard l(mu);
    // The data has an epoch but no "v7" object, unlike the anchor reply in the WholeBalance test.
    // That difference is what sends a payment down the single-note path here.
    if (s.target == "/v1/shielded/anchor") return {200, "application/json", R"({"ok":true,"data":{"epoch":0}})"};
    if (s.target == "/v1/shielded/address?wallet=" + kTo)
      return {200, "application/json", R"({"ok":true,"pk_shield":"ks","pk_encrypt":"ke"})"};
    if (s.target.rfind("/v1/balance?wallet=", 0) == 0)
      return {200, "application/json", R"({"ok":true,"data":{"balance":")" + balance + "\"}}"};
    if (s.target == "/v1/shielded/nullifiers") {
      // The countdown is used up by reads, not by time: with 2 set, the first two reads get the
      // 500 and the third gets the list. A test can so place the first good read at an exact
      // position in a polling window.
      if (nullifier_failures > 0) {
        --nullifier_failures;
        return {500, "text/plain", "busy"};
      }
      json::array a;
      for (const auto& n : spent) a.emplace_back(n);
      return {200, "application/json", json::serialize(json::object{{"nullifiers", a}})};
    }
    return {404, "application/json", R"({"ok":false,"error":"no route"})"};
  }
};

// The local endpoints: each private send takes the next scripted reply.
struct LocalScript {
  std::mutex mu;
  // Replies for private sends, taken from the front. The last one is never removed, so it answers
  // every later send too; an empty list means every send gets the retryable "not in the pool yet"
  // refusal.
  std::vector<std::string> sends;
  // The default shield lands one note of 200000 at index 7, which covers any payment of up to
  // 100000 plus the fee of 100000. ShieldRefusals replaces it to make the shield step fail.
  std::string shield_reply = R"({"ok":true,"landed":[{"txid":"s1","index":7,"value":200000,"generation":"v7"}]})";
  std::vector<std::pair<std::string, std::string>> calls;
  pay::Answer operator()(std::string_view path, std::string_view body) {
    std::lock_guard l(mu);
    // Recorded before a reply is chosen, so refused calls count as well and the list keeps the
    // order in which shield and sends were made.
    calls.emplace_back(std::string(path), std::string(body));
    if (path == "/api/v1/mine-shield") return {"200 OK", shield_reply};
    if (sends.empty()) return {"200 OK", R"({"ok":false,"error":"note not in the pool yet"})"};
    std::string r = sends.front();
    if (sends.size() > 1) sends.erase(sends.begin());
    return {"200 OK", r};
  }
  // Counts private sends only. A shield is a separate call, so a test can assert that no payment
  // was handed over even when funds were first moved into the private balance.
  size_t sends_made() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.first == "/api/v1/mine-send-private";
    return n;
  }
};

json::object body_of(const pay::Answer& a) { return json::parse(a.second).as_object(); }
// The amount is placed as a JSON string but the notes are pasted as raw JSON, so the caller must
// pass a valid array. With the default empty list no offered note can cover the payment and a
// shield is needed.
std::string pay_body(const std::string& amount, const std::string& notes = "[]") {
  return R"({"to":")" + kTo + R"(","amount":")" + amount + R"(","memo":"hi","notes":)" + notes + "}";
}

TEST(PaySendReply, Outcomes) {
  using Kind = size_t;  // index into SendOutcome
  // The index decides what happens next: 0 is settled, 1 is submitted and can be watched by its
  // nullifier, 2 is an error that ends the payment, 3 is an error after which the send may be
  // tried again. The rows show that "submitted" separates 2 from 3 when there is no nullifier: the
  // same uncertain reply gives 2 with it and 3 without it.
  const struct {
    const char* reply;
    Kind kind;
    std::string text;
  } cases[] = {
      {R"({"ok":true,"settled":true,"txid":"t"})", 0, "t"},
      {R"({"ok":true,"settled":false,"txid":"t","nullifier":"n"})", 1, "n"},
      {R"({"ok":false,"outcome_unknown":true,"nullifier":"n","error":"x"})", 1, "n"},
      // An uncertain submission without a nullifier cannot be watched.
      {R"({"ok":false,"outcome_unknown":true,"nullifier":"","submitted":true,"error":"x"})", 2, "x"},
      {R"({"ok":false,"outcome_unknown":true,"nullifier":"","error":"x"})", 3, "x"},
      {R"({"ok":false,"submitted":true})", 2, "unknown error"},
      {R"({"ok":false,"error":"not yet"})", 3, "not yet"},
      {"<html>", 3, "bad local response: "},
  };
  for (const auto& c : cases) {
    auto out = pay::read_send_reply(c.reply);
    // Stops the test on a wrong alternative, since the text compared below comes from a different
    // field in each one.
    ASSERT_EQ(out.index(), c.kind) << c.reply;
    std::string text = std::visit(
        [](const auto& o) -> std::string {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, pay::Settled>) return o.txid;
          else if constexpr (std::is_same_v<T, pay::Submitted>) return o.nullifier;
          else return o.error;
        },
        out);
    // A prefix match, because the "bad local response: " text is followed by details that the
    // table does not pin down.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.reply << " -> " << text;
  }
}

TEST(PaySingleNote, OfferedNoteOfExactlyAmountPlusFeePaysAtOnce) {
  V1Node n;
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  LocalScript local;
  // 500 plus the fee of 100000 is 100500, exactly the value of the offered note. The test fixes
  // the boundary: equality covers the payment, with no change left over and no shield.
  local.sends = {R"({"ok":true,"settled":true,"txid":"tx-1"})"};
  pay::set_local_handler(std::ref(local));
  auto a = body_of(pay::handle("/api/v1/pay", pay_body("500", R"([{"index":3,"value":"100500","gen":"v7"}])")));
  EXPECT_EQ(a["stage"], "paid");
  EXPECT_EQ(a["txid"], "tx-1");
  EXPECT_EQ(a["note"], "paid from a note that was already in your private balance");
  EXPECT_EQ(a["finality_basis"], "single-producer block inclusion");
  auto job = pay::get_job(std::string(a["job"].as_string()));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stage, "paid");
  EXPECT_EQ(job->attempts, 1u);
  // The private send got the request's fields, the offered note and no shield came first.
  ASSERT_EQ(local.calls.size(), 1u);
  // The recipient keys come from the node's address answer, not from the request, so this also
  // proves that the lookup ran before the send. The note keeps its value as text, and its keys
  // come out in sorted order.
  auto sent = json::parse(local.calls[0].second).as_object();
  EXPECT_EQ(sent["amount"], "500");
  EXPECT_EQ(sent["recipient_pk_shield"], "ks");
  EXPECT_EQ(sent["recipient_pk_encrypt"], "ke");
  EXPECT_EQ(sent["memo"], "hi");
  EXPECT_EQ(json::serialize(sent["notes"]), R"([{"gen":"v7","index":3,"value":"100500"}])");
}

TEST(PaySingleNote, ANoteOneUnitShortShieldsThenTheLegAndTheWatchPay) {
  V1Node n;
  // The nullifier is listed from the start, so once the second send reports it as submitted the
  // settlement watch finds it and can mark the job paid.
  n.spent = {kNullifier};
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  LocalScript local;
  // The payment needs 100001 and the note holds 100000. The request therefore shields and returns,
  // and both replies go to the background leg: "not landed" is retried, then the submission is
  // accepted but not yet settled. That gives the two attempts asserted below.
  local.sends = {R"({"ok":false,"error":"not landed"})",
                 R"({"ok":true,"settled":false,"txid":"tx-2","nullifier":")" + kNullifier + "\"}"};
  pay::set_local_handler(std::ref(local));
  auto a = body_of(pay::handle("/api/v1/pay", pay_body("1", R"([{"index":3,"value":"100000"}])")));
  EXPECT_EQ(a["stage"], "shielding");
  EXPECT_EQ(a["shield_txid"], "s1");
  EXPECT_EQ(a["shield_index"], 7);
  EXPECT_EQ(a["shield_value"], "200000");
  const std::string id(a["job"].as_string());
  // The answer above is only the state at the time of the request. The send and the watch run
  // afterwards, so the final stage has to be read from the job once it has come to rest.
  auto job = settle(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stage, "paid");
  EXPECT_EQ(job->txid, "tx-2");
  EXPECT_EQ(job->attempts, 2u);
  EXPECT_TRUE(job->final_);
  // 1 + 100000 needs the ladder's 200000; the shielded note joined the offered ones.
  EXPECT_EQ(local.calls[0], (std::pair<std::string, std::string>{"/api/v1/mine-shield", R"({"amount":"200000"})"}));
  // The last call is the successful send. It must offer the old note of 100000 and the new one of
  // 200000, since only the new one covers 100001.
  auto last = json::parse(local.calls.back().second).as_object();
  EXPECT_EQ(last["notes"].as_array().size(), 2u);
}

TEST(PaySingleNote, ShieldRefusals) {
  V1Node n;
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  LocalScript local;
  pay::set_local_handler(std::ref(local));
  const unsigned __int128 top = (unsigned __int128)200'000'000'000'000'000ULL;
  // The rows follow the order of the checks. The first needs 200000000000000001, one above the
  // largest step, and is refused for its size although a balance of 1 would not pay for it either.
  // The second needs exactly 200000 and the wallet is one unit short. The third has a balance that
  // is not a number. The last three pass these checks and fail on the shield's own answer.
  const struct {
    std::string amount, balance, shield_reply, error;
  } cases[] = {
      {pay::u128_text(top - 100000 + 1), "1", "", pay::u128_text(top + 1) + " is larger than the largest shield denomination"},
      {"100000", "199999", "",
       "this payment needs a single private note of 200000 base units (the next step up the ramp ladder from 200000); "
       "this wallet holds 199999"},
      {"5", "oops", "", "could not read this wallet's balance"},
      {"5", "10000000", R"({"ok":false})", "could not move funds into your private balance"},
      {"5", "10000000", R"({"ok":true,"landed":[]})", "the node accepted no part of the shield"},
      {"5", "10000000", "nope", "bad local response: "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(n.mu);
      n.balance = c.balance;
    }
    local.shield_reply = c.shield_reply;
    auto a = body_of(pay::handle("/api/v1/pay", pay_body(c.amount)));
    // The stage is the same for each of these refusals, so only the error text tells a caller
    // which check stopped the payment.
    EXPECT_EQ(a["stage"], "shield") << c.error;
    EXPECT_EQ(std::string(a["error"].as_string()).rfind(c.error, 0), 0u) << a["error"];
  }
  // Only the ladder value of 2 x 10^17 itself is still shielded.
  {
    std::lock_guard l(n.mu);
    n.balance = pay::u128_text(top);
  }
  // The amount plus fee is exactly the largest step and the balance equals it, so both limits are
  // inclusive. The scripted error coming back word for word proves that the shield was really
  // called.
  local.shield_reply = R"({"ok":false,"error":"stop here"})";
  EXPECT_EQ(body_of(pay::handle("/api/v1/pay", pay_body(pay::u128_text(top - 100000))))["error"], "stop here");
  // No refusal in this test may leave a job behind, as nothing was started that could be followed.
  EXPECT_EQ(pay::job_count(), 0u);
}

TEST(PaySingleNote, RepeatedRequestIsAnsweredOnceAndSentOnce) {
  V1Node n;
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  LocalScript local;  // every send: "not in the pool yet", so the leg keeps the job open
  pay::set_local_handler(std::ref(local));
  // The note covers 100005, so the request makes a send itself instead of shielding. The body is
  // kept in one variable because the repeat has to be identical to be recognised.
  const std::string body = pay_body("5", R"([{"index":1,"value":"900000"}])");
  auto first = body_of(pay::handle("/api/v1/pay", body));
  EXPECT_EQ(first["stage"], "waiting");
  auto second = body_of(pay::handle("/api/v1/pay", body));
  // The repeat gets the first job's id and a note saying so, which lets a client that lost the
  // first answer pick up the same payment.
  EXPECT_EQ(second["job"], first["job"]);
  EXPECT_EQ(second["note"], std::string(pay::kDuplicateNote).c_str());
  auto job = settle(std::string(first["job"].as_string()));
  EXPECT_EQ(job->stage, "failed");  // 60 attempts, nothing sent
  // The job counts only the leg's own tries; the send made while answering the request is not
  // included, which is why one more send is counted below.
  EXPECT_EQ(job->attempts, 60u);
  EXPECT_EQ(job->error, "note not in the pool yet");
  EXPECT_EQ(local.sends_made(), 61u);  // the request's own attempt and the leg's 60, none for the repeat
}

TEST(PaySingleNote, RejectedAtOnceFails) {
  V1Node n;
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  LocalScript local;
  // "submitted" with a refusal means that the payment was handed over and turned down. Unlike "not
  // in the pool yet", which leaves a job waiting, this must end the payment at once.
  local.sends = {R"({"ok":false,"submitted":true,"error":"invalid proof"})"};
  pay::set_local_handler(std::ref(local));
  auto a = body_of(pay::handle("/api/v1/pay", pay_body("5", R"([{"index":1,"value":"900000"}])")));
  EXPECT_EQ(a["stage"], "failed");
  EXPECT_FALSE(a["ok"].as_bool());
  EXPECT_EQ(a["error"], "invalid proof");
}

// The journal line before a hand-over is what lets a restarted dashboard answer a repeat with
// the payment it already made: when it cannot be written, nothing is handed over.
TEST(PaySingleNote, NothingIsSentWhenTheJournalCannotRecordIt) {
  // There are two places where a send can start: while answering the request and later in the leg.
  // Each needs the journal line first, so each gets a row: 900000 covers the required 100001,
  // while 100000 is one unit short and goes through a shield.
  const struct {
    const char* name;
    const char* notes;  // an offered note that covers the payment, or one that needs a shield first
  } cases[] = {{"covered at once", R"([{"index":1,"value":"900000"}])"},
               {"after a shield, in the leg", R"([{"index":3,"value":"100000"}])"}};
  for (const auto& c : cases) {
    V1Node n;
    StandIn node(std::ref(n));
    PayEnv env(node.base());
    // A directory where the journal file belongs: every append fails.
    std::filesystem::create_directories(env.dir() / ".vesk" / "ormek-pay-jobs.jsonl");
    LocalScript local;
    // The script would pay if it were asked, so a missing journal check would show up as a paid
    // job and a counted send instead of passing unnoticed.
    local.sends = {R"({"ok":true,"settled":true,"txid":"tx-1"})"};
    pay::set_local_handler(std::ref(local));
    auto a = body_of(pay::handle("/api/v1/pay", pay_body("1", c.notes)));
    // In the leg the job already exists, so the refusal ends it as failed. In the request there is
    // no job yet, so the refusal is the answer itself and none is stored.
    if (a["stage"] == "shielding") {
      auto job = settle(std::string(a["job"].as_string()));
      ASSERT_TRUE(job) << c.name;
      EXPECT_EQ(job->stage, "failed") << c.name;
      EXPECT_EQ(job->error, std::string(pay::kUnrecordedText)) << c.name;
    } else {
      EXPECT_EQ(a["stage"], "journal") << c.name;
      EXPECT_FALSE(a["ok"].as_bool()) << c.name;
      EXPECT_EQ(a["error"], std::string(pay::kUnrecordedText).c_str()) << c.name;
      EXPECT_EQ(pay::job_count(), 0u) << c.name;
    }
    EXPECT_EQ(local.sends_made(), 0u) << c.name;
  }
}

TEST(PayWatch, OutcomesAfterTheWindow) {
  V1Node n;
  StandIn node(std::ref(n));
  PayEnv env(node.base());
  // The window is 120 reads. With 119 failures the last read returns an empty list, so the result
  // is "not carried"; with 120 no read ever succeeds and the text reports the node instead. The
  // first row lists the nullifier in upper case, so the comparison must ignore case.
  const struct {
    std::string name, nullifier;
    int failures;  // failing reads at the start of the window
    std::vector<std::string> spent;
    std::string stage, error_start;
  } cases[] = {
      {"seen", kNullifier, 0, {std::string(64, 'C')}, "paid", ""},
      {"never listed", kNullifier, 0, {}, "unconfirmed", std::string(pay::kNotCarriedText)},
      {"every read fails but the last", kNullifier, 119, {}, "unconfirmed", std::string(pay::kNotCarriedText)},
      {"the last read fails", kNullifier, 120, {}, "unconfirmed",
       "could not reach the node to confirm (unreadable reply from node: "},
      {"no nullifier at all", "", 0, {kNullifier}, "unconfirmed", std::string(pay::kNotCarriedText)},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(n.mu);
      n.spent = c.spent;
      n.nullifier_failures = c.failures;
    }
    // Taken before each run because the node's request count keeps growing over the cases.
    const size_t before = node.count();
    // Called directly, so the watch has finished when it returns and the job can be read without
    // waiting. The cases share one id, and each run overwrites the state left by the one before.
    pay::run_settlement_watch("00000000000000ff", c.nullifier, "tx", pay::Job{});
    auto j = pay::get_job("00000000000000ff");
    EXPECT_EQ(j->stage, c.stage) << c.name;
    EXPECT_EQ(j->error.value_or("").rfind(c.error_start, 0), 0u) << c.name << ": " << j->error.value_or("");
    if (c.nullifier.empty()) {
      EXPECT_EQ(node.count(), before) << "no request without a nullifier";
    }
  }
}

TEST(WPayPlan, Vectors) {
  // The target already includes the payment's own fee, and "fee" is the cost of each combining
  // step. A spend takes one, two or four notes of one generation. For {3, 3, 3} and target 7,
  // merging two gives 3 + 3 - 1 = 5, and 5 + 3 = 8 pays. With a fee of 3 only 9 - 3 = 6 is left,
  // hence Short with 6 reachable and 9 in total.
  const struct {
    std::string name;
    wp::PlanInput coins;
    uint64_t target, fee;
    wp::SpendPlan plan;
  } cases[] = {
      {"smallest covering note, larger position among equals", {{0, {5, 9, 9}}}, 8, 1, wp::Direct{0, {2}}},
      {"three never spent together", {{0, {3, 3, 3}}}, 7, 1, wp::Combine{0, {0, 1}}},
      {"combine cost leaves too little", {{0, {3, 3, 3}}}, 7, 3, wp::Short{6, 9}},
      {"pairs in two generations: the greater wins", {{4, {5, 5}}, {9, {6, 4}}, {2, {5, 5}}}, 10, 1,
       wp::Direct{9, {0, 1}}},
      {"fewer notes beat a later generation", {{1, {20}}, {5, {10, 10}}}, 15, 1, wp::Direct{1, {0}}},
      {"four largest", {{0, {1, 10, 10, 10, 10}}}, 35, 1, wp::Direct{0, {1, 2, 3, 4}}},
      {"six of ten, target fifty", {{0, {10, 10, 10, 10, 10, 10}}}, 50, 1, wp::Combine{0, {0, 1, 2, 3}}},
      {"nine of 10^9 for 5 x 10^9",
       {{0, std::vector<uint64_t>(9, 1'000'000'000)}},
       5'000'000'000ULL + 100000,
       100000,
       wp::Combine{0, {0, 1, 2, 3}}},
      {"one-note generations count for the shortfall", {{0, {7}}, {1, {2, 2}}}, 10, 1, wp::Short{7, 11}},
      {"empty", {}, 1, 1, wp::Short{0, 0}},
  };
  // For six notes of 10 and target 50, the four largest give only 40. Merging them leaves 39, 10
  // and 10, where a pair makes 49, still short. Merging the two tens gives 19, and 39 + 19 = 58
  // pays. The plan names only the next step, so the result is the first merge and not the whole
  // chain.
  for (const auto& c : cases) EXPECT_EQ(wp::plan(c.coins, c.target, c.fee), c.plan) << c.name;

  // One, two or four notes go into a single spend and cost no merge. The other counts from 3 up
  // follow (n - 1) / 3 rounded up: 5 notes give 2, 8 give 3, 11 give 4. With a fee of 1, five
  // notes of 100 can therefore send 498.
  const struct {
    size_t n;
    uint64_t combines;
  } steps[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 2}, {7, 2}, {8, 3}, {10, 3}, {11, 4}};
  for (const auto& s : steps)
    EXPECT_EQ(wp::reachable(std::vector<uint64_t>(s.n, 100), 1), (unsigned __int128)(100 * s.n - std::min<uint64_t>(100 * s.n, s.combines)))
        << s.n;
  // Three notes need one merge costing 5 while they hold 3. The result has to stop at zero, as an
  // unsigned subtraction would wrap to a huge amount.
  EXPECT_EQ(wp::reachable({1, 1, 1}, 5), 0u);  // the fee exceeds the sum
}

TEST(WPayLeaves, AnswerChecks) {
  const std::string leaf(64, 'a');
  // An empty error marks a row that must be accepted. The epoch is compared only when it is a
  // number, so a missing one passes too. A leaf has to be a string of exactly 64 characters:
  // shorter, longer and numeric ones are refused alike.
  const struct {
    std::string body, error;
  } cases[] = {
      {R"({"epoch":"3","capacity":8,"leaves":[")" + leaf + "\"]}", ""},  // a text epoch is not compared
      {R"({"capacity":8,"leaves":[]})", ""},
      {R"({"epoch":4,"capacity":8,"leaves":[]})", "the node answered for a different pool generation than 3"},
      {R"({"epoch":3,"capacity":8})", "the pool answer has no leaves"},
      {R"({"epoch":3,"capacity":8,"leaves":["abc"]})", "bad leaf in the pool answer"},
      {R"({"epoch":3,"capacity":8,"leaves":[7]})", "bad leaf in the pool answer"},
      {R"({"epoch":3,"capacity":8,"leaves":[")" + leaf + "00\"]}", "bad leaf in the pool answer"},
      {R"({"epoch":3,"leaves":[]})", "the pool answer has no capacity"},
      {R"({"epoch":3,"capacity":-1,"leaves":[]})", "the pool answer has no capacity"},
      {"[", "could not read the coin pool (generation 3): "},
  };
  for (const auto& c : cases) {
    // The 3 is the generation that was asked for. An answer for another one must be refused,
    // because its leaves belong to a different pool.
    auto r = wp::read_leaves_answer(c.body, 3);
    if (c.error.empty()) {
      EXPECT_EQ(r.index(), 0u) << c.body;
    } else {
      ASSERT_EQ(r.index(), 1u) << c.body;
      EXPECT_EQ(std::get<1>(r).rfind(c.error, 0), 0u) << std::get<1>(r);
    }
  }
}

// A hand-made spend: what submit sends does not depend on the proof being valid.
wp::Built sample_built() {
  json::object meta{{"anchor", std::string(64, '1')}, {"nullifier", std::string(64, '2')}, {"fee", "100000"}};
  wp::Built b;
  // The zero byte in the middle is deliberate: code that treats the proof as a C string would cut
  // it after two bytes, and the length check on the frame would fail.
  b.proof = {0xde, 0xad, 0x00, 0xbe, 0xef};
  b.frame = ormek_top::mine_local_api::proof_upload_frame(meta, b.proof);
  // Works on a copy, so the proof is added as hex only to the JSON request while the binary frame
  // carries it as raw bytes after metadata that does not mention it.
  json::object full = meta;
  full["proof"] = "dead00beef";
  b.request = pay::sorted_json(full);
  b.scoped_nullifier = std::string(64, '3');
  return b;
}

TEST(WPaySubmit, Orp1FrameAndFallbacks) {
  // The binary route is tried first. A 404, a 405 or one of the 400 answers below leads to a
  // second upload as plain JSON, whose answer then decides the outcome. A 200 is final even when
  // it refuses or cannot be read, so no second copy is sent. An acceptance without a txid still
  // counts, with an empty id.
  const struct {
    std::string name;
    int bin_status;
    std::string bin_body, json_body;
    size_t outcome;  // 0 Accepted, 1 Refused, 2 NetworkError
    std::string text;
    bool json_used;
  } cases[] = {
      {"binary accepted", 200, R"({"ok":true,"txid":"t1"})", "", 0, "t1", false},
      {"no binary route (404)", 404, "", R"({"ok":true,"txid":"t2"})", 0, "t2", true},
      {"no binary route (405)", 405, "", R"({"ok":true})", 0, "", true},
      {"binary upload refused", 400, R"({"ok":false,"error":"binary upload disabled"})", R"({"ok":true,"txid":"t3"})", 0,
       "t3", true},
      {"metadata refused", 400, R"({"ok":false,"error":"bad metadata"})", R"({"ok":false,"error":"no"})", 1, "no", true},
      {"fallback answer not JSON", 400, R"({"ok":false,"error":"binary upload x"})", "<", 2,
       "network error while sending: ", true},
      {"refused", 200, R"({"ok":false,"error":"invalid proof"})", "", 1, "invalid proof", false},
      {"refused without a reason", 200, R"({"ok":false})", "", 1, "refused without a reason", false},
      {"not JSON", 200, "<html>", "", 2, "unreadable answer from the node: ", false},
  };
  const wp::Built built = sample_built();
  for (const auto& c : cases) {
    // A new node for each case, so its list of requests starts empty and positions 0 and 1 are
    // this case's binary and JSON uploads.
    StandIn node([&](const Seen& s) -> Scripted {
      if (s.target == "/v1/shielded_send/bin") return {c.bin_status, "application/json", c.bin_body};
      if (s.target == "/v1/shielded_send") return {200, "application/json", c.json_body};
      return {404, "application/json", "{}"};
    });
    PayEnv env(node.base());  // the money node itself: no safety-net copy
    // The added slash checks that the base is joined without doubling it: the node matches whole
    // paths, so "//v1/shielded_send/bin" would miss both routes.
    auto out = wp::submit(wp::client(), node.base() + "/", built);
    ASSERT_EQ(out.index(), c.outcome) << c.name;
    std::string text = std::visit([](const auto& o) -> std::string {
      using T = std::decay_t<decltype(o)>;
      if constexpr (std::is_same_v<T, wp::Accepted>) return o.txid;
      else if constexpr (std::is_same_v<T, wp::Refused>) return o.reason;
      else return o.error;
    }, out);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
    auto seen = node.seen();
    ASSERT_GE(seen.size(), 1u);
    // The frame, read independently: magic, LE length, the JSON without "proof", the raw proof.
    const std::string& f = seen[0].body;
    EXPECT_EQ(seen[0].content_type, "application/octet-stream");
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(f.substr(0, 4), "ORP1");
    // Each byte is read as unsigned first, since a plain char of 0x80 or more could be negative
    // and spoil the higher bits. The top byte is widened to uint32_t because shifting it by 24 as
    // an int could reach the sign bit.
    const uint32_t len = uint8_t(f[4]) | uint8_t(f[5]) << 8 | uint8_t(f[6]) << 16 | uint32_t(uint8_t(f[7])) << 24;
    // The 5 is the length of the sample proof. This check must stop the test before the substr
    // calls below cut the frame by a wrong length.
    ASSERT_EQ(f.size(), 8 + len + 5);
    auto meta = json::parse(f.substr(8, len)).as_object();
    EXPECT_FALSE(meta.contains("proof"));
    EXPECT_EQ(meta["fee"], "100000");
    // The explicit length is needed because the literal contains a zero byte, at which the
    // constructor without a length would stop.
    EXPECT_EQ(f.substr(8 + len), std::string("\xde\xad\x00\xbe\xef", 5));
    EXPECT_EQ(seen.size() == 2, c.json_used) << c.name;
    if (c.json_used) {
      EXPECT_EQ(json::parse(seen[1].body).as_object()["proof"], "dead00beef");
    }
  }
}

TEST(WPayWait, Outcomes) {
  const std::string txid(64, 'f');
  // NotSeen means that a list was read and the nullifier was not in it; NoAnswer means that no
  // list could be read, so nothing is known about the spend. The caller has to be able to tell
  // them apart. The last row still checks the list and only leaves out the long poll on the txid.
  const struct {
    std::string name, txid, list;
    wp::SpentCheck check;
    bool long_poll;
  } cases[] = {
      {"listed in upper case", txid, R"({"nullifiers":[")" + std::string(64, 'A') + "\"]}", wp::SpentCheck::Spent, true},
      {"never listed", txid, R"({"nullifiers":[]})", wp::SpentCheck::NotSeen, true},
      {"no list", "", R"({"ok":false})", wp::SpentCheck::NoAnswer, false},
      {"a txid that is no node id is not put in a path", "../../x?y", R"({"nullifiers":[]})", wp::SpentCheck::NotSeen,
       false},
  };
  for (const auto& c : cases) {
    StandIn node([&](const Seen& s) -> Scripted {
      if (s.target == "/v1/shielded/nullifiers") return {200, "application/json", c.list};
      return {200, "application/json", "{}"};
    });
    PayEnv env(node.base());
    EXPECT_EQ(wp::wait_spent(wp::client(), node.base(), c.txid, std::string(64, 'a'), std::chrono::seconds(20)),
              c.check)
        << c.name;
    bool polled = false;
    // Looks through all requests because the long poll and the nullifier reads go to the same node
    // and their order is not part of what is tested.
    for (const auto& s : node.seen()) polled = polled || s.target.find("/wait?timeout_ms=15000") != std::string::npos;
    EXPECT_EQ(polled, c.long_poll) << c.name;
  }
}

// The worker's scanner, with the notes the test hands it.
class FixedScanner final : public wp::CoinScanner {
 public:
  // The coins are fixed at construction and cycle reports success without fetching, so the planner
  // sees exactly these notes. Everything after the plan, such as reading the pool's leaves, still
  // goes to the node.
  explicit FixedScanner(wp::Coins coins) : coins_(std::move(coins)) {}
  void set_base(std::string_view) override {}
  bool cycle(const wp::Fetcher&) override { return true; }
  wp::Coins spendable_v7() const override { return coins_; }

 private:
  wp::Coins coins_;
};

// Sets only the value and the position; the other fields keep their defaults. That is enough for
// cases that end before anything is sent.
wp::OwnedNoteV7 owned(uint64_t value, uint64_t position) {
  wp::OwnedNoteV7 n;
  n.value = value;
  n.position = position;
  return n;
}

TEST(WholeBalance, StartAndWorkerRefusals) {
  // The "v7" object with an epoch is what makes the handler choose the whole-balance path;
  // generation 3 matches the coins handed out further down.
  const std::string v7_anchor = R"({"ok":true,"data":{"v7":{"epoch":3}}})";
  StandIn node([&](const Seen& s) -> Scripted {
    if (s.target == "/v1/shielded/anchor") return {200, "application/json", v7_anchor};
    if (s.target.rfind("/v1/shielded/address?wallet=", 0) == 0) {
      // The recipient's key is chosen by its address's first digit.
      const char k = s.target.back();
      // k is the last character of the address, the one that to() varies. '1' gives a key one
      // character short, '2' gives one of the right length that is still refused as not current,
      // and other endings give a key that gets past both checks.
      std::string shield = k == '1' ? std::string(63, 'a') : k == '2' ? std::string(64, 'f') : std::string(64, '0');
      return {200, "application/json", R"({"ok":true,"pk_shield":")" + shield + R"(","pk_encrypt":"ke"})"};
    }
    if (s.target.rfind("/v1/balance", 0) == 0) return {200, "application/json", R"({"data":{"balance":5}})"};
    if (s.target.rfind("/v1/shielded/leaves", 0) == 0) return {404, "application/json", "{}"};
    return {404, "application/json", "{}"};
  });
  PayEnv env(node.base());
  auto to = [](char last) { return std::string(63, 'b') + last; };
  // No notes are sent here: on this path the worker finds the coins itself through the scanner.
  auto start = [&](char last, const std::string& amount) {
    return body_of(pay::handle("/api/v1/pay", R"({"to":")" + to(last) + R"(","amount":")" + amount + "\"}"));
  };
  // This is 2^64, one more than a 64-bit amount can hold, so it must be refused and not wrap to 0.
  auto a = start('0', "18446744073709551616");
  EXPECT_EQ(a["stage"], "amount");
  EXPECT_EQ(a["error"], "that amount is larger than one payment can carry");
  EXPECT_EQ(start('1', "5")["error"], "the recipient's published key is not 64 hex characters");
  EXPECT_EQ(std::string(start('2', "5")["error"].as_string()).rfind("the recipient's published key is not a current", 0), 0u);

  // A node whose pool cannot be scanned: the coins cannot be read.
  auto none = start('0', "5");
  EXPECT_EQ(none["stage"], "preparing");
  EXPECT_EQ(none["note"], "paying from your whole private balance — this window updates itself");
  // The request is answered as "preparing" before the coins are read, so this failure and the ones
  // below can only be seen in the job.
  auto j = settle(std::string(none["job"].as_string()));
  EXPECT_EQ(j->stage, "failed");
  EXPECT_EQ(j->error, "could not read your coins from the network — nothing was sent; try again in a minute");

  // Short everywhere, and a public balance the node gives as a number (read as 0).
  wp::set_scanner_factory([](std::string_view, const wp::Seed&) {
    return std::make_unique<FixedScanner>(wp::Coins{{3, {owned(50000, 0), owned(60000, 1)}}});
  });
  // The amount of 10^10 units is 1 ORMEK, and with the fee of 100000 it becomes 1.00001. The notes
  // hold 50000 + 60000 = 110000 units, or 0.000011 ORMEK. Two notes fit into one spend without a
  // merge, so the most one payment can send equals the total.
  auto short_job = settle(std::string(start('0', "10000000000")["job"].as_string()));
  EXPECT_EQ(short_job->stage, "failed");
  EXPECT_EQ(short_job->error,
            "this payment needs 1.00001 ORMEK (amount + 0.00001 fee) from ONE pool generation. The most one payment "
            "can send right now is 0.000011 ORMEK; your private coins total 0.000011 ORMEK (coins in different pool "
            "generations cannot be spent together) and your public balance is 0 ORMEK. Nothing was sent.");

  // A note that pays, on a pool whose leaves cannot be read: nothing was sent.
  wp::set_scanner_factory([](std::string_view, const wp::Seed&) {
    return std::make_unique<FixedScanner>(wp::Coins{{3, {owned(900000, 0)}}});
  });
  // 900000 covers the required 100005, so the plan succeeds and the worker goes on to the leaves,
  // where the node's 404 stops it. The message has to say that nothing was sent, so the user knows
  // that trying again cannot pay twice.
  auto direct = settle(std::string(start('0', "5")["job"].as_string()));
  EXPECT_EQ(direct->stage, "failed");
  EXPECT_EQ(direct->error, "could not read the coin pool (generation 3): HTTP status 404 — nothing was sent");
}

TEST(WholeBalance, NoV7PoolDeclines) {
  PayEnv env;  // a node that does not answer: no live generation
  // False means that this path did not take the payment, not that the payment failed.
  EXPECT_FALSE(pay::whole_balance_start("0000000000000001", own_address(), kTo, 5, "", std::string(64, '0'), "ke"));
}

// The single-note path against the fake node's real answers.
TEST(PayFakeNode, SingleNotePathOnAPoolWithoutV7) {
  ormek_top::testing::FakeNode fake({"0", "500"});
  // Stops here when the fake node did not start, so that the later checks do not fail for a
  // misleading reason.
  ASSERT_FALSE(fake.base().empty()) << "ormek-api-fakenode did not start";
  PayEnv env(fake.base());
  // No v7 generation: the whole-balance path declines; the node's own answers are read.
  EXPECT_FALSE(pay::whole_balance_start("0000000000000001", own_address(), kTo, 5, "", std::string(64, '0'), "ke"));
  auto balance = pay::transparent_balance(std::string(64, '2'));
  // An unreadable answer is an error and not a balance of zero, so ok() has to hold before the
  // value is used.
  ASSERT_TRUE(balance.ok()) << balance.error();
  EXPECT_GE(*balance, (unsigned __int128)250'000'000'000ULL);
  auto listed = pay::nullifier_check(kNullifier);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // A readable list without the nullifier gives false. That is a real answer, distinct from the
  // error case ruled out just above.
  EXPECT_FALSE(*listed);
  // A wallet that never published its keys cannot be paid privately; nothing is stored.
  auto a = body_of(pay::handle("/api/v1/pay", pay_body("5")));
  EXPECT_EQ(a["stage"], "recipient") << json::serialize(a);
  EXPECT_FALSE(a["ok"].as_bool());
  EXPECT_EQ(pay::job_count(), 0u);
}

}  // namespace
