// Parent fetch: the in-flight table, the settings, the range set, the request bytes, the
// failure log rule and the fetch task's outcomes over a scripted request sender.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_relays/peer_view.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_relays/serve_read.hpp"

namespace ormek_relays {
namespace {

using namespace parent_fetch;
using namespace std::chrono_literals;

Hash32 hx(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[i] = uint8_t(n >> (8 * i));
  h[31] = 0xAB;
  return h;
}
const Clock::time_point T0 = Clock::time_point(1000s);

TEST(InFlight, CapsOrderRetryAndDuplicates) {
  InFlight f;
  EXPECT_TRUE(f.take_new({}, T0).empty());
  EXPECT_EQ(f.size(), 0u);

  std::vector<Hash32> hundred;
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back(hx(i));
  auto first = f.take_new(hundred, T0);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first, std::vector<Hash32>(hundred.begin(), hundred.begin() + 64));
  EXPECT_EQ(f.size(), 64u);
  auto second = f.take_new(hundred, T0);
  EXPECT_EQ(second, std::vector<Hash32>(hundred.begin() + 64, hundred.end()));

  // Retry only after two whole seconds; a stamp in the future counts as fresh.
  InFlight g;
  g.stamp(hx(1), T0 - 1900ms);
  g.stamp(hx(2), T0 - 2000ms);
  g.stamp(hx(3), T0 + 5s);
  EXPECT_EQ(g.take_new({hx(1), hx(2), hx(3)}, T0), std::vector<Hash32>{hx(2)});
  EXPECT_EQ(g.take_new({hx(2)}, T0 + 1999ms), std::vector<Hash32>{});  // re-stamped at T0
  EXPECT_EQ(g.take_new({hx(7), hx(7), hx(7)}, T0), std::vector<Hash32>{hx(7)});
}

TEST(InFlight, PrunesOnlyAboveFiveHundredTwelve) {
  InFlight f;
  for (uint32_t i = 0; i < 513; ++i) f.stamp(hx(i), i < 10 ? T0 - 8s : T0 - 7999ms);
  EXPECT_TRUE(f.take_new({}, T0).empty());
  EXPECT_EQ(f.size(), 503u);

  InFlight g;
  for (uint32_t i = 0; i < 512; ++i) g.stamp(hx(i), T0 - 60s);
  EXPECT_TRUE(g.take_new({hx(3)}, T0 - 60s).empty());
  EXPECT_EQ(g.size(), 512u);
}

TEST(FetchSettings, BudgetAndRawSwitch) {
  const std::pair<std::optional<std::string>, std::optional<uint64_t>> budget[] = {
      {std::nullopt, 16'777'216}, {" 2000000 ", 2'000'000}, {"+2000000", 2'000'000}, {"100", 16'384},
      {"99999999999", 50'331'648}, {"-5", 16'777'216},     {"abc", 16'777'216},    {"0", std::nullopt},
      {"", 16'777'216},
  };
  for (const auto& [in, want] : budget) EXPECT_EQ(max_bytes_from(in), want) << in.value_or("<unset>");
  const std::pair<std::optional<std::string>, bool> raw[] = {
      {std::nullopt, true}, {"0", false}, {" 0\n", false}, {"00", true}, {"1", true}, {"", true}};
  for (const auto& [in, want] : raw) EXPECT_EQ(raw_from(in), want) << in.value_or("<unset>");
}

TEST(FetchSettings, RangeInFlight) {
  RangeSet s;
  EXPECT_FALSE(range_in_flight(s, 10));
  s.ranges.insert({10, 20});
  for (auto [h, want] : {std::pair{9, false}, {10, true}, {15, true}, {20, true}, {21, false}})
    EXPECT_EQ(range_in_flight(s, uint64_t(h)), want) << h;
}

TEST(ParentFetch, RequestBytesAndFailureLogRule) {
  Hash32 a{}, b{};
  b.fill(0xFF);
  const std::string want = "{\"from\":1,\"to\":0,\"headers_only\":false,\"codec\":0,\"zstd\":true,\"by_hash\":[\"" +
                           std::string(64, '0') + "\",\"" + std::string(64, 'f') + "\"]}";
  const Bytes req = parent_fetch_request({a, b}, std::nullopt);
  EXPECT_EQ(std::string(req.begin(), req.end()), want);
  // The serving side reads it back.
  auto parsed = serve_read::parse_backfill_req(req);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->zstd);
  EXPECT_EQ(parsed->by_hash->size(), 2u);

  EXPECT_EQ(failure_line(0, 3, "12D3KooWpeer", "peer holds none of them"),
            "\xE2\x9A\xA0 by-hash: 3 DAG parents from 12D3KooWpeer failed: peer holds none of them (1 failures so far)");
  for (uint64_t before = 1; before < 32; ++before) EXPECT_EQ(failure_line(before, 1, "p", "r"), std::nullopt);
  EXPECT_EQ(failure_line(32, 1, "p", "r"), "\xE2\x9A\xA0 by-hash: 1 DAG parents from p failed: r (33 failures so far)");
  EXPECT_EQ(failure_line(33, 1, "p", "r"), std::nullopt);
}

TEST(ParentFetch, BlockListAnswerForms) {
  auto m1 = [](std::initializer_list<uint8_t> body) {
    Bytes b(serve_read::kMsgpack, serve_read::kMsgpack + 8);
    b.insert(b.end(), body);
    return b;
  };
  const uint8_t B[] = {0xA6, 'b', 'l', 'o', 'c', 'k', 's'};
  auto with = [&](std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail) {
    Bytes b = m1(head);
    b.insert(b.end(), std::begin(B), std::end(B));
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    Bytes answer;
    bool ok;
  };
  Bytes dup = with({0x82}, {0x90});
  dup.insert(dup.end(), std::begin(B), std::end(B));
  dup.push_back(0x90);
  const Case cases[] = {
      {"map with an unknown key skipped", with({0x82, 0xA1, 'x', 0x01}, {0x90}), true},
      {"array whose first element is the list", m1({0x91, 0x90}), true},
      {"empty array", m1({0x90}), false},
      {"map without blocks", m1({0x81, 0xA1, 'x', 0x01}), false},
      {"blocks twice", dup, false},
  };
  for (const auto& k : cases) {
    auto r = serve_read::decode_backfill_resp(k.answer);
    EXPECT_EQ(r.ok(), k.ok) << k.name;
    if (r.ok()) {
      EXPECT_TRUE(r->empty()) << k.name;
    }
  }
}

std::vector<Block> some_blocks(size_t n) {
  std::vector<Block> v(n);
  for (size_t i = 0; i < n; ++i) v[i].header.height = 40 + i;
  return v;
}

struct FetchRun {
  std::vector<std::string> reasons;
  std::shared_ptr<ResultsChannel> results = std::make_shared<ResultsChannel>(4);
  std::optional<Bytes> sent;

  void run(std::function<std::future<vesk_p2p::network::RequestResult>()> answer, std::chrono::milliseconds wait = 1s) {
    boost::asio::io_context io;
    SendFn send = [&](const vesk_p2p::PeerId&, Bytes data) {
      sent = std::move(data);
      return answer();
    };
    ::testing::internal::CaptureStderr();
    spawn_parent_fetch_with(io, send, vesk_p2p::PeerId::random(), {hx(1), hx(2)}, std::nullopt, results, wait,
                            [&](const std::string& r) { reasons.push_back(r); });
    io.run();
    ::testing::internal::GetCapturedStderr();
  }
};

std::future<vesk_p2p::network::RequestResult> ready(vesk_p2p::network::RequestResult r) {
  std::promise<vesk_p2p::network::RequestResult> p;
  p.set_value(std::move(r));
  return p.get_future();
}

TEST(ParentFetch, TaskOutcomes) {
  struct Case {
    const char* name;
    vesk_p2p::network::RequestResult answer;
    std::vector<std::string> reasons;
    size_t delivered;
  };
  const Bytes busy = serve_read::busy_reply();
  const Case cases[] = {
      {"blocks", serve_read::encode_backfill_resp(some_blocks(3)), {}, 3},
      {"zstd blocks", serve_read::encode_backfill_resp_opts(some_blocks(2), true), {}, 2},
      {"empty list", serve_read::encode_backfill_resp({}), {"peer holds none of them"}, 0},
      {"send error", vesk_core::Err(std::string("Request timed out")), {"send_request: Request timed out"}, 0},
      {"busy", busy, {"decode (8 B): peer busy (throttled) \xE2\x80\x94 retry later, same size"}, 0},
  };
  for (const auto& k : cases) {
    const uint64_t before = fetch_failures();
    FetchRun r;
    r.run([&] { return ready(k.answer); });
    EXPECT_EQ(r.reasons, k.reasons) << k.name;
    EXPECT_EQ(fetch_failures() - before, k.reasons.size()) << k.name;
    ASSERT_TRUE(r.sent.has_value());
    EXPECT_EQ(*r.sent, parent_fetch_request({hx(1), hx(2)}, std::nullopt));
    auto got = r.results->try_recv();
    EXPECT_EQ(got.has_value(), k.delivered > 0) << k.name;
    if (got) {
      ASSERT_EQ(got->size(), k.delivered) << k.name;
      EXPECT_EQ((*got)[0].header.height, 40u);
    }
  }
}

// An answer whose sender's decoding turn is taken (another of its answers decodes, here held
// inside the account's over-share report) waits for the turn without holding its thread:
// on a runtime of one thread, other work runs meanwhile, and the answer is decoded and
// delivered once the turn is free.
TEST(ParentFetch, AnAnswerWaitsForItsSendersTurnWithoutHoldingTheThread) {
  const auto peer = vesk_p2p::PeerId::random();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto account = std::make_shared<vesk_p2p::HeldBytes>(vesk_p2p::HeldBytes::Limits{1, size_t{1} << 30},
                                                       [&](const vesk_p2p::PeerId&) {
                                                         entered.set_value();
                                                         released.wait();
                                                       });
  std::thread first([&] { (void)range_tasks::decode_answer(serve_read::encode_backfill_resp(some_blocks(2)), account, peer); });
  // The first answer holds the peer's turn.
  if (entered.get_future().wait_for(10s) != std::future_status::ready) {
    first.join();
    FAIL() << "the first answer never drew on the account";
  }

  boost::asio::io_context io;
  auto results = std::make_shared<ResultsChannel>(4);
  SendFn send = [](const vesk_p2p::PeerId&, Bytes) { return ready(serve_read::encode_backfill_resp(some_blocks(3))); };
  spawn_parent_fetch_with(io, send, peer, {hx(5)}, std::nullopt, results);
  std::atomic<bool> other_work{false};
  // Queued behind the fetch's first step, which meets the taken turn.
  boost::asio::post(io, [&] { other_work = true; });
  std::thread runtime([&] { io.run(); });
  for (int i = 0; i < 300 && !other_work; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(other_work) << "the runtime's one thread was held by the wait for the turn";
  EXPECT_FALSE(results->try_recv().has_value());
  release.set_value();
  first.join();
  runtime.join();
  auto got = results->try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
}

// An answer past the decode budget (two records of the most event leaves a block may hold:
// 84 MiB of values each) counts among its sender's bad messages, as on the range road; an
// answer that only fails to help does not.
TEST(ParentFetch, AnAnswerPastTheDecodeBudgetIsABadMessage) {
  ormek_chain_log::block::Block leaves;
  leaves.transition.mutations.assign(ormek_chain_log::chain_log::kMaxBlockElements,
                                     ormek_state::PushEventHash{vesk_core::Hash32{}});
  auto rec = ormek_chain_log::chain_log::encode_record(leaves);
  ASSERT_TRUE(rec.ok());
  leaves = {};
  Bytes past(serve_read::kRaw, serve_read::kRaw + serve_read::kMagicSize);
  for (int i = 0; i < 2; ++i) {
    const uint32_t len = uint32_t(rec->size());
    for (int b = 0; b < 4; ++b) past.push_back(uint8_t(len >> (8 * b)));
    past.insert(past.end(), rec->begin(), rec->end());
  }
  struct Case {
    const char* name;
    Bytes answer;
    size_t bad;
  };
  const Case cases[] = {
      {"past the budget", past, 1},
      {"blocks", serve_read::encode_backfill_resp(some_blocks(2)), 0},
      {"empty list", serve_read::encode_backfill_resp({}), 0},
      {"busy", serve_read::busy_reply(), 0},
  };
  for (const auto& k : cases) {
    const auto peer = vesk_p2p::PeerId::random();
    std::vector<vesk_p2p::PeerId> bad;
    boost::asio::io_context io;
    SendFn send = [&](const vesk_p2p::PeerId&, Bytes) { return ready(k.answer); };
    ::testing::internal::CaptureStderr();
    spawn_parent_fetch_with(io, send, peer, {hx(7)}, std::nullopt, std::make_shared<ResultsChannel>(4), 1s, {}, {},
                            [&](const vesk_p2p::PeerId& p) { bad.push_back(p); });
    io.run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, std::vector<vesk_p2p::PeerId>(k.bad, peer)) << k.name;
  }
}

TEST(ParentFetch, NoAnswerFullAndClosedChannel) {
  // A peer that never answers: the task gives up after its wait.
  std::promise<vesk_p2p::network::RequestResult> never;
  FetchRun silent;
  silent.run([&] { return never.get_future(); }, 20ms);
  EXPECT_EQ(silent.reasons, std::vector<std::string>{"no answer in 0s"});

  // A full channel holds the task (and its blocks) until there is room.
  boost::asio::io_context io;
  auto results = std::make_shared<ResultsChannel>(1);
  auto filler = some_blocks(1);
  ASSERT_EQ(results->try_send(filler), ResultsChannel::Send::Ok);
  SendFn send = [](const vesk_p2p::PeerId&, Bytes) { return ready(serve_read::encode_backfill_resp(some_blocks(2))); };
  spawn_parent_fetch_with(io, send, vesk_p2p::PeerId::random(), {hx(9)}, std::nullopt, results);
  io.run_for(30ms);
  EXPECT_EQ(results->try_recv()->size(), 1u);  // the filler; the task still waits
  io.run();
  EXPECT_EQ(results->try_recv()->size(), 2u);

  // A closed channel drops the blocks silently.
  FetchRun closed;
  closed.results->close();
  closed.run([] { return ready(serve_read::encode_backfill_resp(some_blocks(1))); });
  EXPECT_TRUE(closed.reasons.empty());
  EXPECT_FALSE(closed.results->try_recv().has_value());
}

// A peer can mint identities and, through the heights it announces, steer which ranges
// fail: the failure tables keep what tells most and stay within their caps.
TEST(RangeBookkeeping, PeerScoresAndFailedRangesStayBounded) {
  namespace rt = range_tasks;
  rt::Shared s;
  for (int i = 0; i < 5; ++i) s.peer_failed("liar");
  for (size_t i = 0; i < rt::kMaxPeerRecords + 100; ++i) {
    s.peer_failed("minted-" + std::to_string(i));
    s.peer_delivered("fresh-" + std::to_string(i));
  }
  EXPECT_LE(s.peer_failures.size(), rt::kMaxPeerRecords);
  EXPECT_EQ(s.peer_score("liar"), 5u);  // the highest score is the last to go

  s.range_failed({1000, 1000}, T0);
  for (uint64_t i = 1; i < rt::kMaxBackoffRanges + 100; ++i) {
    s.range_failed({1000, 1000 + i}, T0 + i * 1ms);
    if (i == 10) s.range_failed({1000, 1000}, T0 + 1h);  // failed again: now the most recent
  }
  EXPECT_EQ(s.range_backoff.size(), rt::kMaxBackoffRanges);
  EXPECT_EQ(s.backoff({1000, 1000})->failures, 2u);
  EXPECT_FALSE(s.backoff({1000, 1001}));  // failed longest ago
  EXPECT_TRUE(s.backoff({1000, 1000 + rt::kMaxBackoffRanges + 99}));

  // Ranges below the chain's next height are never asked again: the top-up forgets them.
  auto shared = std::make_shared<rt::Shared>();
  shared->range_failed({100, 356}, T0);
  shared->range_failed({500, 756}, T0);
  rt::WindowTopUp w(shared, 16);
  rt::WindowTopUp::Inputs in;
  in.next = 400;
  in.target = 0;
  in.now = T0;
  EXPECT_EQ(w.top_up(in, [](rt::Slot) {}), 0u);
  EXPECT_FALSE(shared->backoff({100, 356}));
  EXPECT_TRUE(shared->backoff({500, 756}));
}

TEST(PeerView, HeartbeatToView) {
  ormek_net::Heartbeat hb;
  hb.node = "ormek-g3-a";
  hb.network = "ormek-g3";
  hb.peers = 7;
  hb.started = true;
  hb.height = 120;
  hb.ts = 1'700'000'000'123;
  hb.finalized = 100;
  auto v = peer_view::to_view(hb, 1'700'000'000'456, true, std::nullopt);
  EXPECT_EQ(v.node, "ormek-g3-a");
  EXPECT_EQ(v.height, 120u);
  EXPECT_EQ(v.tip_hash, std::nullopt);
  EXPECT_EQ(v.state_root, std::nullopt);
  EXPECT_EQ(v.finalized, 100u);
  EXPECT_EQ(v.ts_ms, 1'700'000'000'123u);
  EXPECT_EQ(v.seen_ms, 1'700'000'000'456u);
  EXPECT_EQ(v.tip_matches_local, true);
  // Not compared stays not compared (the API shows null), never a disagreement.
  EXPECT_EQ(v.state_root_matches_local, std::nullopt);

  std::array<uint8_t, 32> tip{}, root{};
  tip[0] = 0xAB, root[31] = 0x0C;
  hb.tip_hash = tip;
  hb.wallet_state_root = root;
  v = peer_view::to_view(hb, 0, false, true);
  EXPECT_EQ(v.tip_hash, "ab" + std::string(62, '0'));
  EXPECT_EQ(v.state_root, std::string(62, '0') + "0c");
  EXPECT_EQ(v.tip_matches_local, false);
  EXPECT_EQ(v.state_root_matches_local, true);
}

}  // namespace
}  // namespace ormek_relays
