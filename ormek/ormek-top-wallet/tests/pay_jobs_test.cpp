// The payment endpoints' checks, the job table, duplicate requests and the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "pay_env.hpp"
#include "pay/pay_detail.hpp"
#include "stand_in.hpp"
#include "vesk_core/full_disk_testing.hpp"
#include "vesk_core/hex.hpp"
#include "pay/whole_balance_pay.hpp"

namespace {

namespace pay = ormek_top::serve::pay;
namespace json = boost::json;
using ormek_top::testing::own_address;
using ormek_top::testing::PayEnv;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::settle;
using ormek_top::testing::StandIn;

const std::string kTo(64, 'b');

json::object body_of(const pay::Answer& a) { return json::parse(a.second).as_object(); }

TEST(PayLadder, SmallestDenomination) {
  const unsigned __int128 top = (unsigned __int128)200'000'000'000'000'000ULL;
  const struct {
    unsigned __int128 in;
    std::optional<unsigned __int128> out;
  } cases[] = {{0, 1},        {1, 1},           {3, 5},           {11, 20},   {5000, 5000},
               {5001, 10000}, {100000, 100000}, {100001, 200000}, {top, top}, {top + 1, std::nullopt},
               {(unsigned __int128)1 << 64, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(pay::smallest_denomination_at_least(c.in), c.out) << pay::u128_text(c.in);
}

TEST(PayAmounts, ReadAndCoinText) {
  const struct {
    const char* text;
    std::optional<unsigned __int128> value;
  } reads[] = {{" +42 ", 42},
               {"0", 0},
               {"-1", std::nullopt},
               {"+", std::nullopt},
               {"", std::nullopt},
               {"1e5", std::nullopt},
               {"++1", std::nullopt},
               {"340282366920938463463374607431768211455", ~(unsigned __int128)0},
               {"340282366920938463463374607431768211456", std::nullopt}};
  for (const auto& c : reads) EXPECT_EQ(pay::read_u128(c.text), c.value) << c.text;
  const struct {
    unsigned __int128 amount;
    const char* text;
  } coins[] = {{0, "0"},           {10'000'000'000ULL, "1"}, {1, "0.0000000001"},
               {100000, "0.00001"}, {25'000'000'000ULL, "2.5"}, {30'000'000'000ULL, "3"}};
  for (const auto& c : coins) EXPECT_EQ(ormek_top::w_pay::ormek(c.amount), c.text);
}

TEST(PayStatus, Answers) {
  PayEnv env;
  EXPECT_EQ(pay::handle("/api/v1/pay/status", R"({"job":"0123456789abcdef"})"),
            (pay::Answer{"200 OK", R"({"error":"no such payment","ok":false,"stage":"status"})"}));
  auto by_id = body_of(pay::handle("/api/v1/pay/status", R"({"id":"x"})"));
  EXPECT_EQ(by_id["stage"], "status");
  const std::string err(by_id["error"].as_string());
  EXPECT_EQ(err.rfind("bad request body: ", 0), 0u) << err;
  EXPECT_NE(err.find("job"), std::string::npos) << err;
  EXPECT_EQ(pay::handle("/api/v1/other", "{}"),
            (pay::Answer{"404 Not Found", R"({"error":"unknown local endpoint","ok":false})"}));

  for (auto [stage, ok] : {std::pair{"unconfirmed", true}, {"failed", false}, {"paid", true}}) {
    pay::Job j;
    j.stage = stage;
    pay::put_job("00000000000000aa", j);
    auto a = pay::handle("/api/v1/pay/status", R"({"job":"00000000000000aa"})");
    auto o = body_of(a);
    EXPECT_EQ(o["ok"].as_bool(), ok) << stage;
    EXPECT_EQ(o.size(), 13u);
    EXPECT_EQ(o["job"], "00000000000000aa");
    EXPECT_EQ(a.second.rfind("{\"attempts\":", 0), 0u) << a.second;  // members in ascending name order
  }
}

TEST(PayStart, RefusalsBeforeAnyJob) {
  // The node refuses the recipient: every request that passes the local checks ends there.
  StandIn node([](const Seen& s) -> Scripted {
    if (s.target.rfind("/v1/shielded/address", 0) == 0)
      return {200, "application/json", R"({"ok":false,"error":"not registered"})"};
    return {404, "application/json", R"({"ok":false})"};
  });
  PayEnv env(node.base());
  const std::string own = own_address();
  std::string own_upper = own;
  for (char& c : own_upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string to = "\"to\":\"" + kTo + "\"";
  const struct {
    std::string body;
    std::string status, stage, error;
  } cases[] = {
      {"not json", "200 OK", "request", "bad request body: "},
      {R"({"amount":"5"})", "200 OK", "request", "bad request body: "},
      {"{" + to + R"(,"amount":"5","from":")" + std::string(64, 'c') + "\"}", "404 Not Found", "",
       "this page's wallet is not the wallet this ormek-top holds the seed for"},
      {R"({"to":"abc","amount":"5"})", "200 OK", "recipient", "the recipient must be a 64-character hex ORMEK address"},
      {R"({"to":")" + own_upper + R"(","amount":"5"})", "200 OK", "recipient", "that is this wallet's own address"},
      {"{" + to + R"(,"amount":"0"})", "200 OK", "amount", "amount must be a positive"},
      {"{" + to + R"(,"amount":"-3"})", "200 OK", "amount", "amount must be a positive"},
      {"{" + to + R"(,"amount":"+"})", "200 OK", "amount", "amount must be a positive"},
      {"{" + to + R"(,"amount":""})", "200 OK", "amount", "amount must be a positive"},
      {"{" + to + R"(,"amount":"1e3"})", "200 OK", "amount", "amount must be a positive"},
      {"{" + to + R"(,"amount":"340282366920938463463374607431768211456"})", "200 OK", "amount",
       "amount must be a positive"},
      // Accepted forms reach the node's refusal of the recipient.
      {R"({"to":" )" + std::string(64, 'B') + R"( ","amount":" +42 ","from":"  "})", "200 OK", "recipient",
       "not registered"},
      {"{" + to + R"(,"amount":"7","from":")" + own_upper + "\"}", "200 OK", "recipient", "not registered"},
      {"[\"" + kTo + "\",\"9\"]", "200 OK", "recipient", "not registered"},
  };
  for (const auto& c : cases) {
    auto a = pay::handle("/api/v1/pay", c.body);
    EXPECT_EQ(a.first, c.status) << c.body;
    auto o = body_of(a);
    EXPECT_FALSE(o["ok"].as_bool()) << c.body;
    if (!c.stage.empty()) {
      EXPECT_EQ(o["stage"], c.stage.c_str()) << c.body;
    }
    EXPECT_EQ(std::string(o["error"].as_string()).rfind(c.error, 0), 0u) << c.body << " -> " << a.second;
  }
  EXPECT_EQ(pay::job_count(), 0u);
  // A refusal leaves no claim behind: the same request again is not taken for a repeat.
  EXPECT_EQ(body_of(pay::handle("/api/v1/pay", cases[12].body))["error"], "not registered");
}

TEST(PayStart, NoSeedIsNotAvailable) {
  PayEnv env;
  ScopedEnv seed("ORMEK_MINE_SEED", "not a seed");
  EXPECT_EQ(pay::handle("/api/v1/pay", "{}"),
            (pay::Answer{"404 Not Found",
                         R"x({"error":"no local mining seed configured (ORMEK_MINE_SEED unset)","ok":false})x"}));
}

TEST(PayTable, CapacityTakesTheOldestFinishedJobFirst) {
  PayEnv env;
  pay::Job open;  // "waiting"
  pay::put_job("oldest-open", open);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pay::Job done;
  done.stage = "paid";
  pay::put_job("older-done", done);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 511; ++i) pay::put_job("job-" + std::to_string(i), open);
  EXPECT_EQ(pay::job_count(), 513u);
  pay::put_job("the-514th", open);
  EXPECT_EQ(pay::job_count(), 513u);
  EXPECT_FALSE(pay::get_job("older-done"));
  EXPECT_TRUE(pay::get_job("oldest-open"));
  // With no finished job left, the least recently stored one goes.
  pay::put_job("the-515th", open);
  EXPECT_EQ(pay::job_count(), 513u);
  EXPECT_FALSE(pay::get_job("oldest-open"));
  EXPECT_TRUE(pay::get_job("the-515th"));
}

TEST(PayTable, JobIdsAreSixteenHexAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = pay::new_job_id(std::string(64, 'a'), kTo, 5);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);  // the process counter separates ids made within one millisecond
}

// Payment workers are detached and may store their job while the process exits. A child
// stores a job, runs its exit handlers and static destructors (__cxa_finalize, which exit
// runs, then returns), then stores its next stage and reads it back, as a worker still
// running would: the table is whole.
extern "C" void __cxa_finalize(void*);
TEST(PayTable, AWorkerStillRunningAtExitFindsTheTableWhole) {
  // A fresh process: no thread or set-once state of an earlier test in the same binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    pay::Job job;
    job.txid = std::string(64, 'c');
    pay::put_job("exit-job", job);
    __cxa_finalize(nullptr);
    job.stage = "paid";
    pay::put_job("exit-job", job);
    const auto read = pay::get_job("exit-job");
    std::_Exit(read && read->stage == "paid" && read->txid == job.txid ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(PayClaims, DuplicateWhileUnderWay) {
  PayEnv env;
  const pay::PayRequest r{std::string(64, 'a'), kTo, 5, "m"};
  auto first = pay::claim_request(r);
  EXPECT_FALSE(first.duplicate);
  // Not stored yet (the leg's first store is still to come) counts as under way.
  auto twin = pay::claim_request(r);
  EXPECT_TRUE(twin.duplicate);
  EXPECT_EQ(twin.id, first.id);
  EXPECT_FALSE(pay::claim_request({r.own, r.to, 5, "other memo"}).duplicate);
  EXPECT_FALSE(pay::claim_request({r.own, r.to, 6, "m"}).duplicate);
  auto a = body_of(pay::duplicate_answer(first.id));
  EXPECT_EQ(a["note"], std::string(pay::kDuplicateNote).c_str());
  EXPECT_EQ(a["job"], first.id.c_str());
  pay::Job j;
  j.stage = "paid";
  pay::put_job(first.id, j);
  EXPECT_FALSE(pay::claim_request(r).duplicate);  // a finished payment does not block a new one
}

TEST(PayJournal, ReaderKeepsTheLastLinePerIdAndTheNewest513) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    pay::JournalEntry e{id, pay::Job{}, {std::string(64, 'a'), kTo, uint64_t(i + 1), ""}, i == 599 ? "ab" : ""};
    text += pay::journal_text(e) + "\n";
  }
  text += "garbage line\n{\"id\":\"short\"}\n\n";
  pay::JournalEntry last{"0000000000000057", pay::Job{}, {std::string(64, 'a'), kTo, 1, ""}, ""};
  last.job.stage = "paid";
  text += pay::journal_text(last);  // no line end at the end of the file
  auto entries = pay::read_journal(text, 513);
  ASSERT_EQ(entries.size(), 513u);
  EXPECT_EQ(entries.back().id, "0000000000000057");
  EXPECT_EQ(entries.back().job.stage, "paid");
  EXPECT_EQ(entries[entries.size() - 2].nullifier, "ab");
  EXPECT_EQ(entries.front().id, "0000000000000058");  // 600 ids, 0x57 moved to the end, the oldest 87 dropped
}

TEST(PayJournal, RestartWatchesOrEndsUnfinishedJobs) {
  const std::string nullifier(64, 'e');
  StandIn node([&](const Seen& s) -> Scripted {
    if (s.target == "/v1/shielded/nullifiers")
      return {200, "application/json", R"({"nullifiers":[")" + std::string(64, 'E') + "\"]}"};
    return {404, "application/json", "{}"};
  });
  PayEnv env(node.base());
  const std::string own = own_address();
  std::filesystem::create_directories(env.dir() / ".vesk");
  {
    pay::Job paid;
    paid.stage = "paid";
    pay::Job settling;
    settling.stage = "settling";
    settling.txid = "t1";
    settling.progress = "Building the private proof (spending 1 coin)\u2026";
    std::ofstream f(env.dir() / ".vesk" / "ormek-pay-jobs.jsonl");
    for (const auto& e : std::vector<pay::JournalEntry>{{"00000000000000a1", paid, {own, kTo, 10, ""}, ""},
                                                        {"00000000000000a2", settling, {own, kTo, 20, ""}, nullifier},
                                                        {"00000000000000a3", pay::Job{}, {own, kTo, 30, "memo"}, ""}})
      f << pay::journal_text(e) << "\n";
  }
  pay::restore_journal();
  EXPECT_EQ(pay::get_job("00000000000000a1")->stage, "paid");
  auto ended = pay::get_job("00000000000000a3");
  EXPECT_EQ(ended->stage, "unconfirmed");
  EXPECT_EQ(ended->error, std::string(pay::kStoppedText));
  auto watched = settle("00000000000000a2");
  EXPECT_EQ(watched->stage, "paid");
  EXPECT_EQ(watched->txid, "t1");
  EXPECT_TRUE(watched->final_);
  EXPECT_EQ(watched->progress, "");

  // A repeat within ten minutes of the restart answers the restored job, finished or not.
  auto dup = pay::claim_request({own, kTo, 30, "memo"});
  EXPECT_TRUE(dup.duplicate);
  EXPECT_EQ(dup.id, "00000000000000a3");
  EXPECT_TRUE(pay::claim_request({own, kTo, 10, ""}).duplicate);

  struct stat st{};
  ASSERT_EQ(::stat((env.dir() / ".vesk" / "ormek-pay-jobs.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The terminal stores were journalled: a second restart finds nothing left to do.
  pay::reset_for_tests();
  pay::restore_journal();
  EXPECT_EQ(pay::get_job("00000000000000a2")->stage, "paid");
  EXPECT_EQ(pay::get_job("00000000000000a3")->stage, "unconfirmed");
}

// A payment that was sent but never seen in a block may land later: it stays in the journal
// and an identical request is answered with it, not paid again, until it is seen paid or a
// day has passed since it was asked for, across restarts and well past the first ten minutes.
TEST(PayJournal, APaymentThatMayStillLandIsHeldForADay) {
  const std::string spent(64, 'e');
  StandIn node([&](const Seen& s) -> Scripted {
    if (s.target == "/v1/shielded/nullifiers") return {200, "application/json", R"({"nullifiers":[")" + spent + "\"]}"};
    return {404, "application/json", "{}"};
  });
  PayEnv env(node.base());
  const std::string own = own_address();
  const std::filesystem::path journal = env.dir() / ".vesk" / "ormek-pay-jobs.jsonl";
  std::filesystem::create_directories(journal.parent_path());
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  constexpr uint64_t kMinute = 60'000, kHour = 60 * kMinute;
  pay::Job unseen;
  unseen.stage = "unconfirmed";
  unseen.txid = "t-unseen";
  const pay::JournalEntry too_old{"00000000000000b0", unseen, {own, kTo, 40, ""}, "", now - 25 * kHour};
  const pay::JournalEntry lands{"00000000000000b1", unseen, {own, kTo, 41, ""}, spent, now - kHour};
  const pay::JournalEntry stopped{"00000000000000b2", pay::Job{}, {own, kTo, 42, ""}, "", now - 2 * kMinute};
  {
    std::ofstream f(journal);
    for (const auto* e : {&too_old, &lands, &stopped}) f << pay::journal_text(*e) << "\n";
    // 600 newer payments, all paid: the three above are past the newest 513.
    for (int i = 0; i < 600; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "%016x", 0x1000 + i);
      pay::Job paid;
      paid.stage = "paid";
      f << pay::journal_text({id, paid, {own, kTo, uint64_t(1000 + i), ""}, "", now - 3 * kHour}) << "\n";
    }
  }
  pay::restore_journal();
  EXPECT_FALSE(pay::get_job(too_old.id)) << "a day old: no longer held, and past the newest 513";
  EXPECT_EQ(pay::get_job(stopped.id)->stage, "unconfirmed");
  EXPECT_EQ(pay::get_job(stopped.id)->error, std::string(pay::kStoppedText));
  // The one whose nullifier the node now lists is watched again and seen paid.
  std::optional<pay::Job> seen;
  for (int i = 0; i < 12000 && !(seen && seen->stage == "paid"); ++i) {
    seen = pay::get_job(lands.id);
    if (!(seen && seen->stage == "paid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stage, "paid");
  EXPECT_EQ(seen->txid, "t-unseen");
  const std::string kept = [&] {
    std::ifstream in(journal);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(kept.find(stopped.id), std::string::npos);
  EXPECT_NE(kept.find(lands.id), std::string::npos);
  EXPECT_EQ(kept.find(too_old.id), std::string::npos);

  auto merged = [&](unsigned __int128 amount) { return pay::claim_request({own, kTo, amount, ""}); };
  // Eleven minutes on, and again after a second restart: the stopped payment is still held.
  for (int restart = 0; restart < 2; ++restart) {
    if (restart == 1) {
      pay::reset_for_tests();
      pay::restore_journal();
    }
    pay::move_clock_for_tests(11 * kMinute);
    const auto again = merged(42);
    EXPECT_TRUE(again.duplicate) << restart;
    EXPECT_EQ(again.id, stopped.id) << restart;
    auto a = body_of(pay::duplicate_answer(again.id));
    EXPECT_EQ(a["note"], std::string(pay::kHeldNote).c_str()) << restart;
    EXPECT_EQ(a["stage"], "unconfirmed") << restart;
    EXPECT_TRUE(a["ok"].as_bool()) << restart;
    // Seen paid, or paid long ago: an identical request is a new payment.
    for (const unsigned __int128 amount : {41, 1599}) {
      const auto fresh = merged(amount);
      EXPECT_FALSE(fresh.duplicate) << restart << " " << pay::u128_text(amount);
      pay::release_claim(fresh.id);
    }
  }
  // A day after it was asked for, the hold ends.
  pay::move_clock_for_tests(24 * kHour);
  const auto later = merged(42);
  EXPECT_FALSE(later.duplicate);
  EXPECT_NE(later.id, stopped.id);
}

// A disk that fills in the middle of a line leaves it cut; the next line, written once there is
// room again, must still read back on its own (else a restart forgets that payment).
TEST(PayJournal, ALineCutByAFullDiskDoesNotSwallowTheNext) {
  PayEnv env;
  const std::filesystem::path journal = env.dir() / ".vesk" / "ormek-pay-jobs.jsonl";
  pay::restore_journal();  // none yet: the appends below are this process's own
  const std::string own(64, 'a');
  const auto cut = pay::claim_request({own, kTo, 7, "cut"});
  const auto next = pay::claim_request({own, kTo, 8, "next"});
  pay::Job waiting;
  waiting.stage = "waiting";
  ASSERT_TRUE(pay::journal_line(next.id, waiting, {}));
  const auto whole_size = std::filesystem::file_size(journal);
  // The cut write in a child: the file may grow by 20 bytes, writes past that fail (EFBIG).
  EXPECT_EQ(vesk_core::testing::exit_status_under_file_size_limit(
                whole_size + 20, [&] { return pay::journal_line(cut.id, waiting, {}) ? 1 : 0; }),
            0)
      << "a cut line is reported as not recorded";
  ASSERT_EQ(std::filesystem::file_size(journal), whole_size + 20);

  waiting.shield_txid = "s-after";
  ASSERT_TRUE(pay::journal_line(next.id, waiting, {}));
  pay::reset_for_tests();
  pay::restore_journal();
  const auto back = pay::get_job(next.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shield_txid, "s-after");
  EXPECT_FALSE(pay::get_job(cut.id));
  // The start rewrote the journal whole: every line reads.
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(pay::read_journal(line, 1).size(), 1u) << line;
}

TEST(PayJournal, AJournalThatIsNoFileIsIgnored) {
  PayEnv env;
  std::filesystem::create_directories(env.dir() / ".vesk" / "ormek-pay-jobs.jsonl");
  pay::restore_journal();
  EXPECT_EQ(pay::job_count(), 0u);
}

}  // namespace
