// Range backfill tasks and the window top-up on a scripted network: answers are made per
// request, busy waits go to a fake clock, lines are read back from a captured console.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "fmt/format.h"

#include "ormek_relays/range_tasks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "swarm_support.hpp"

namespace ormek_node::runtime_testing {
namespace {

namespace rt = ormek_relays::range_tasks;
using namespace std::chrono_literals;
using vesk_p2p::network::RequestResult;
using Clock = std::chrono::steady_clock;

// A block with the given height (a real block re-labelled: the tasks only read heights).
ormek_chain_log::block::Block block_at(uint64_t h) {
  ormek_chain_log::block::Block b = SwarmHarness::blocks()[0];
  b.header.height = h;
  return b;
}

vesk_core::Bytes raw_answer(uint64_t from, uint64_t to, bool cut) {
  std::vector<vesk_core::Bytes> recs;
  for (uint64_t h = from; h <= to; ++h) recs.push_back(*ormek_chain_log::chain_log::encode_record(block_at(h)));
  return ormek_relays::serve_read::encode_raw_records_resp_cut(recs, cut);
}

vesk_core::Bytes named_answer(uint64_t from, uint64_t to) {
  std::vector<ormek_chain_log::block::Block> bs;
  for (uint64_t h = from; h <= to; ++h) bs.push_back(block_at(h));
  return ormek_relays::serve_read::encode_backfill_resp(bs);
}

struct Rig {
  Console err;
  std::shared_ptr<rt::Shared> shared = std::make_shared<rt::Shared>();
  std::shared_ptr<rt::TaskPorts> ports = std::make_shared<rt::TaskPorts>();
  std::shared_ptr<rt::ResultChannel> results = std::make_shared<rt::ResultChannel>();
  Clock::time_point t = Clock::time_point{} + 1h;
  std::vector<Clock::duration> waits;
  std::mutex mu;
  std::vector<rt::Request> asked;
  std::function<RequestResult(const rt::Request&, size_t nth)> answer;
  uint64_t busy_calls = 0;
  std::vector<uint64_t> finished;  // received per finished slot

  Rig() {
    ports->err = err.f;
    ports->now = [this] { return t; };
    ports->fake_sleep = [this](Clock::duration d) {
      waits.push_back(d);
      t += d;
    };
    ports->send = [this](const vesk_p2p::PeerId&, vesk_core::Bytes b) {
      auto q = ormek_relays::serve_read::parse_backfill_req(b);
      std::promise<RequestResult> p;
      size_t nth;
      {
        std::lock_guard lk(mu);
        asked.push_back(*q);
        nth = asked.size();
      }
      p.set_value(answer(*q, nth));
      return p.get_future();
    };
    ports->sync.busy = [this](uint64_t, uint64_t) { ++busy_calls; };
    ports->sync.finished = [this](uint64_t, uint64_t, uint64_t n) { finished.push_back(n); };
    ports->answer_limit = 50ms;
  }
  rt::Handles h() { return {shared, ports, results}; }
  rt::Slot slot(uint64_t from, uint64_t to, bool budget = true) {
    return {rt::make_request(from, to, std::nullopt, true, budget ? std::optional<uint64_t>(16u << 20) : std::nullopt),
            test_peer(7), "peerA", from, to};
  }
  // Runs one window task to its end, with its slot reserved as the top-up does.
  void window(rt::Slot s) {
    shared->inflight_count.fetch_add(1);
    shared->inflight_ranges.ranges.insert({s.from, s.to});
    boost::asio::io_context io;
    rt::windowed_range_task(io, std::move(s), h());
    io.run();
  }
  template <class Start>
  void run(Start start, rt::Slot s) {
    boost::asio::io_context io;
    start(io, std::move(s), h());
    io.run();
  }
  std::vector<rt::RangeBatch> batches() {
    std::vector<rt::RangeBatch> out;
    while (auto b = results->try_recv()) out.push_back(std::move(*b));
    return out;
  }
};

TEST(RangeTasks, WidthAndWaitArithmetic) {
  struct Case {
    uint64_t in, grown, shrunk;
  } cases[] = {{256, 320, 256}, {600, 750, 300}, {820, 1024, 410}, {1024, 1024, 512}, {300, 375, 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt::grown_chunk(c.in), c.grown) << c.in;
    EXPECT_EQ(rt::shrunk_chunk(c.in), c.shrunk) << c.in;
  }
  EXPECT_EQ(rt::initial_chunk(100), 256u);
  EXPECT_EQ(rt::initial_chunk(5000), 1024u);
  EXPECT_EQ(rt::initial_chunk(std::nullopt), 1024u);
  EXPECT_EQ(rt::usable_chunk(100), 256u);

  Clock::duration total{};
  for (uint32_t n = 1; n <= 20; ++n) total += rt::busy_wait(n);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(total).count(), 7150);
  const int64_t backoff_ms[] = {250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
  for (uint32_t f = 0; f < 8; ++f)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rt::backoff_delay(f)).count(), backoff_ms[f]);

  EXPECT_EQ(rt::first_bytes_hex({}), "(none)");
  const uint8_t three[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(rt::first_bytes_hex(three), "0aff00");
  const uint8_t ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(rt::first_bytes_hex(ten), "0102030405060708");
}

TEST(RangeTasks, FailureBookkeepingSaturates) {
  Rig r;
  const auto s = r.slot(100, 356);
  auto h = r.h();
  r.shared->fetch_chunk = 600;
  rt::note_window_failure(s, h, "send failed", 120);
  EXPECT_EQ(r.shared->fetch_chunk.load(), 300u);
  EXPECT_EQ(r.shared->rewind_to.load(), 120u);
  rt::note_window_failure(s, h, "send failed", 150);  // the lowest rewind height stays
  EXPECT_EQ(r.shared->rewind_to.load(), 120u);
  EXPECT_EQ(r.shared->fetch_chunk.load(), 256u);
  rt::note_window_failure(s, h, "send failed", 150);  // 256 stays 256, no line
  EXPECT_EQ(r.err.text(),
            "\u21e9 rr-backfill: send failed for [120..=356) \u2014 fetch chunk 600 \u2192 300\n"
            "\u21e9 rr-backfill: send failed for [150..=356) \u2014 fetch chunk 300 \u2192 256\n");
  EXPECT_EQ(r.shared->backoff({100, 356})->failures, 3u);
  EXPECT_EQ(r.shared->peer_score("peerA"), 3u);

  for (int i = 0; i < 70; ++i) r.shared->peer_failed("peerA");
  EXPECT_EQ(r.shared->peer_score("peerA"), 64u);
  r.shared->peer_delivered("fresh");
  EXPECT_EQ(r.shared->peer_score("fresh"), 0u);
  EXPECT_EQ(r.shared->scores().at("fresh"), 0);
}

TEST(RangeTasks, WindowBusyTwentyTimesThenBlocks) {
  Rig r;
  r.answer = [](const rt::Request& q, size_t nth) -> RequestResult {
    if (nth <= 20) return ormek_relays::serve_read::busy_reply();
    return named_answer(q.from, q.to);
  };
  r.shared->fetch_chunk = 820;
  r.window(r.slot(10, 20));
  EXPECT_EQ(r.waits.size(), 20u);
  EXPECT_EQ(r.t - (Clock::time_point{} + 1h), 7150ms);
  EXPECT_EQ(r.busy_calls, 20u);
  auto b = r.batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].blocks.size(), 11u);
  EXPECT_EQ(b[0].peer, "peerA");
  EXPECT_EQ(r.shared->fetch_chunk.load(), 1024u);  // 820 grew to the cap
  EXPECT_EQ(r.finished, std::vector<uint64_t>{11});
  EXPECT_EQ(r.shared->inflight_count.load(), 0u);
  EXPECT_TRUE(r.shared->inflight_ranges.ranges.empty());
  EXPECT_EQ(r.err.text(), "");
}

// A peer's busy slots wait in height order; an answer of that peer hands the turn to the
// lowest one only, and a slot that leaves (handed the turn or at the end of its wait)
// is gone from the queue.
TEST(RangeTasks, BusyTurnsGoToThePeersLowestWaitingSlot) {
  rt::BusyTurns turns;
  const auto a30 = turns.wait("peerA", 30), a10 = turns.wait("peerA", 10), a20 = turns.wait("peerA", 20);
  const auto b5 = turns.wait("peerB", 5);
  EXPECT_EQ(turns.waiting("peerA"), 3u);
  ASSERT_TRUE(turns.hand("peerA"));
  EXPECT_TRUE(a10->load());
  EXPECT_FALSE(a20->load() || a30->load() || b5->load());
  turns.leave("peerA", 10, a10);  // leaving after the turn changes nothing
  turns.leave("peerA", 30, a30);  // its wait ran out first
  EXPECT_EQ(turns.waiting("peerA"), 1u);
  ASSERT_TRUE(turns.hand("peerA"));
  EXPECT_TRUE(a20->load());
  EXPECT_FALSE(a30->load());
  EXPECT_FALSE(turns.hand("peerA"));
  EXPECT_FALSE(turns.hand("peerC"));
  EXPECT_EQ(turns.waiting("peerB"), 1u);
  EXPECT_FALSE(b5->load());
}

// A window slot turned away busy waits in its peer's queue until it is handed the turn,
// then asks again; it has left the queue when it ends.
TEST(RangeTasks, ABusySlotHandedTheTurnAsksAgain) {
  Rig r;
  r.ports->fake_sleep = nullptr;  // real waits: the task waits in the queue
  std::promise<void> second_asked;
  r.answer = [&](const rt::Request& q, size_t nth) -> RequestResult {
    if (nth == 1) return ormek_relays::serve_read::busy_reply();
    second_asked.set_value();
    return named_answer(q.from, q.to);
  };
  r.shared->inflight_count.fetch_add(1);
  r.shared->inflight_ranges.ranges.insert({10, 20});
  boost::asio::io_context io;
  rt::windowed_range_task(io, r.slot(10, 20), r.h());
  std::thread runner([&] { io.run(); });
  // Handed the turn once it waits (or its own short wait ends first: it asks again either way).
  auto asked = second_asked.get_future();
  while (asked.wait_for(1ms) != std::future_status::ready) r.shared->busy_turns.hand("peerA");
  runner.join();
  EXPECT_EQ(r.asked.size(), 2u);
  EXPECT_EQ(r.shared->busy_turns.waiting("peerA"), 0u);
  auto b = r.batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].blocks.size(), 11u);
  EXPECT_EQ(r.shared->inflight_count.load(), 0u);
}

TEST(RangeTasks, WindowGivesUpAtTheTwentyFirstBusy) {
  Rig r;
  r.answer = [](const rt::Request&, size_t) -> RequestResult { return ormek_relays::serve_read::busy_reply(); };
  r.window(r.slot(10, 20));
  EXPECT_EQ(r.asked.size(), 21u);
  EXPECT_EQ(r.t - (Clock::time_point{} + 1h), 7150ms);
  EXPECT_EQ(r.err.count("\u26a0 rr-backfill(windowed): peerA still busy after 21 asks for [10..=20)\n"), 1u);
  EXPECT_EQ(r.err.count("still busy for [10..=20) \u2014 fetch chunk 1024 \u2192 512"), 1u);
  auto b = r.batches();  // a failed window request still delivers its (empty) batch
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].blocks.empty());
  EXPECT_EQ(r.shared->rewind_to.load(), 10u);
  EXPECT_EQ(r.finished, std::vector<uint64_t>{0});
}

TEST(RangeTasks, WindowFailureLines) {
  struct Case {
    const char* name;
    RequestResult answer;
    std::string line;
  } cases[] = {
      {"empty answer", vesk_core::Bytes{},
       "\u26a0 rr-backfill(windowed): decode failed for [5..=9) from peerA: {} \u00b7 received 0 B, first bytes (none)\n"},
      {"three bytes", vesk_core::Bytes{0xde, 0xad, 0x01},
       "\u26a0 rr-backfill(windowed): decode failed for [5..=9) from peerA: {} \u00b7 received 3 B, first bytes dead01\n"},
      {"no blocks", ormek_relays::serve_read::encode_backfill_resp({}),
       "\u26a0 rr-backfill(windowed): peer peerA returned an EMPTY response for [5..=9) \u2014 request-ahead slot "
       "stuck\n"},
      {"send error", vesk_core::Err(std::string("Timeout")),
       "\u26a0 rr-backfill(windowed): send_request failed for [5..=9) to peerA: Timeout\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.answer = [&](const rt::Request&, size_t) { return c.answer; };
    r.window(r.slot(5, 9));
    std::string want = c.line;
    if (auto p = want.find("{}"); p != std::string::npos)
      want.replace(p, 2, ormek_relays::serve_read::decode_backfill_resp(*c.answer).error());
    EXPECT_EQ(r.err.count(want), 1u) << r.err.text();
    EXPECT_EQ(r.batches().size(), 1u);
    EXPECT_EQ(r.shared->backoff({5, 9})->failures, 1u);
    EXPECT_EQ(r.shared->peer_score("peerA"), 1u);
  }
}

TEST(RangeTasks, BudgetCutContinuations) {
  struct Case {
    const char* name;
    bool budget;  // the request carried max_bytes
    int64_t top_offset;  // highest block of each cut answer, relative to the request's from
    size_t asks;
  } cases[] = {
      {"continues until the slot is done", true, 1, 5},  // [0..10]: 0-1, 2-3, 4-5, 6-7, 8-9... then 10
      {"top below cur_from", true, -1, 1},
      {"no max_bytes", false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.answer = [&](const rt::Request& q, size_t) -> RequestResult {
      const uint64_t top = uint64_t(int64_t(q.from) + c.top_offset);
      if (top >= q.to) return raw_answer(q.from, q.to, false);
      return raw_answer(std::min(q.from, top), top, true);
    };
    r.window(r.slot(0, 9, c.budget));
    EXPECT_EQ(r.asked.size(), c.asks);
    if (c.asks > 1) {
      for (size_t i = 0; i < r.asked.size(); ++i) EXPECT_EQ(r.asked[i].from, 2 * i);
      EXPECT_EQ(r.finished, std::vector<uint64_t>{10});
    }
  }
  {
    SCOPED_TRACE("a cut answer reaching `to` ends the slot");
    Rig r;
    r.answer = [](const rt::Request& q, size_t) -> RequestResult { return raw_answer(q.from, q.to, true); };
    r.window(r.slot(0, 9));
    EXPECT_EQ(r.asked.size(), 1u);
  }
}

TEST(RangeTasks, The512thBudgetCutGoesBackToTheWindow) {
  Rig r;
  r.results = std::make_shared<rt::ResultChannel>(1024);  // nobody drains it during the run
  r.answer = [](const rt::Request& q, size_t) -> RequestResult { return raw_answer(q.from, q.from, true); };
  r.window(r.slot(1000, 5000));
  EXPECT_EQ(r.asked.size(), 512u);
  EXPECT_EQ(r.err.text(),
            "\u26a0 rr-backfill(windowed): [1000..=5000] from peerA still short after 512 budget-cut replies \u2014 "
            "the rest, from 1512, goes back to the window\n");
  EXPECT_EQ(r.shared->rewind_to.load(), 1512u);
  EXPECT_EQ(r.batches().size(), 512u);
  EXPECT_EQ(r.finished, std::vector<uint64_t>{512});
}

TEST(RangeTasks, OtherKindsOnBusyEmptyAndSilence) {
  using StartFn = void (*)(boost::asio::io_context&, rt::Slot, rt::Handles);
  struct Case {
    const char* name;
    StartFn start;
    RequestResult answer;
    std::string line;  // "" : no output
    size_t batches;
    uint32_t score;
  } cases[] = {
      {"peer-heights busy", rt::peer_heights_task, ormek_relays::serve_read::busy_reply(), "", 0, 0},
      {"braid gap busy", rt::braid_gap_fill_task, ormek_relays::serve_read::busy_reply(), "", 0, 0},
      {"gap busy", rt::gap_request_task, ormek_relays::serve_read::busy_reply(), "", 0, 0},
      {"peer-heights empty", rt::peer_heights_task, ormek_relays::serve_read::encode_backfill_resp({}),
       "\u26a0 rr-backfill(peer-heights): peer peerA returned an EMPTY response for [5..=9) \u2014 the "
       "repeating-request-no-progress symptom\n\u21e9 rr-backfill(peer-heights): empty response for [5..=9) \u2014 "
       "fetch chunk 1024 \u2192 512\n",
       1, 1},
      {"braid gap empty", rt::braid_gap_fill_task, ormek_relays::serve_read::encode_backfill_resp({}),
       "\u26a0 rr-backfill(braid): gap fill [5..=9] from peerA failed: empty response (12 B) (1 failures so far)\n", 0, 0},
      {"gap empty", rt::gap_request_task, ormek_relays::serve_read::encode_backfill_resp({}), "", 1, 0},
      {"gap error", rt::gap_request_task, vesk_core::Err(std::string("Timeout")), "", 0, 0},
      {"peer-heights blocks", rt::peer_heights_task, named_answer(5, 9), "", 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.answer = [&](const rt::Request&, size_t) { return c.answer; };
    r.shared->ph_inflight = 1;
    r.shared->gap_fill_permits = 2;
    r.run(c.start, r.slot(5, 9));
    if (c.line.find("(12 B)") != std::string::npos)
      c.line.replace(c.line.find("(12 B)"), 6, fmt::format("({} B)", c.answer->size()));
    EXPECT_EQ(r.err.text(), c.line);
    EXPECT_EQ(r.batches().size(), c.batches);
    EXPECT_EQ(r.shared->peer_score("peerA"), c.score);
    if (c.start == rt::peer_heights_task) {
      EXPECT_EQ(r.shared->ph_inflight.load(), 0u);
    }
    if (c.start == rt::braid_gap_fill_task) {
      EXPECT_EQ(r.shared->gap_fill_permits.load(), 3);
    }
  }
}

TEST(RangeTasks, PeerHeightsAndGapFillTimeOut) {
  Rig r;
  std::promise<RequestResult> never;
  auto pending = never.get_future().share();
  r.ports->send = [&](const vesk_p2p::PeerId&, vesk_core::Bytes) {
    std::promise<RequestResult> p;
    auto f = p.get_future();
    std::thread([p = std::move(p), pending]() mutable {
      pending.wait();
      p.set_value(vesk_core::Bytes{});
    }).detach();
    return f;
  };
  r.shared->ph_inflight = 1;
  r.shared->gap_fill_permits = 2;
  r.run(rt::peer_heights_task, r.slot(5, 9));
  r.run(rt::braid_gap_fill_task, r.slot(5, 9));
  never.set_value(vesk_core::Bytes{});
  EXPECT_EQ(r.err.text(),
            "\u26a0 rr-backfill(peer-heights): no answer in 12s for [5..=9) from peerA (vesk-p2p never resolved the "
            "request)\n\u21e9 rr-backfill(peer-heights): no answer in 12s for [5..=9) \u2014 fetch chunk 1024 \u2192 "
            "512\n\u26a0 rr-backfill(braid): gap fill [5..=9] from peerA failed: no answer in 12s (vesk-p2p never "
            "resolved the request) (1 failures so far)\n");
  EXPECT_EQ(r.shared->ph_inflight.load(), 0u);
  EXPECT_EQ(r.shared->gap_fill_permits.load(), 3);
}

TEST(RangeTasks, GapFillFailureLineEvery32nd) {
  Rig r;
  auto h = r.h();
  const auto s = r.slot(1, 2);
  for (int i = 0; i < 65; ++i) rt::report_gap_fill_failure(s, h, "x");
  EXPECT_EQ(r.err.count("failed: x"), 3u);  // 1st, 33rd, 65th
  EXPECT_EQ(r.err.count("(33 failures so far)"), 1u);
}

TEST(RangeTasks, ResultChannelIsBoundedAndWakes) {
  rt::ResultChannel ch(2);
  int wakes = 0;
  ch.set_waker([&] { ++wakes; });
  rt::RangeBatch b{"p", {}};
  EXPECT_EQ(ch.try_send(b), rt::ResultChannel::Send::Ok);
  EXPECT_EQ(ch.try_send(b), rt::ResultChannel::Send::Ok);
  EXPECT_EQ(ch.try_send(b), rt::ResultChannel::Send::Full);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(ch.try_recv());
  ch.close();
  EXPECT_EQ(ch.try_send(b), rt::ResultChannel::Send::Closed);
  EXPECT_FALSE(ch.try_recv());
}

// ---- the window top-up

struct TopUpRig {
  std::shared_ptr<rt::Shared> shared = std::make_shared<rt::Shared>();
  rt::WindowTopUp w;
  std::vector<rt::Slot> started;
  std::vector<std::string> reported;
  rt::WindowTopUp::Inputs in;
  explicit TopUpRig(uint64_t inflight = 16) : w(shared, inflight) {
    for (uint8_t i = 1; i <= 4; ++i) in.peers.push_back({test_peer(i), test_peer(i).to_base58()});
    in.now = Clock::time_point{} + 1h;
  }
  size_t run() {
    rt::SyncReport sync;
    sync.started = [&](uint64_t f, uint64_t t, const std::string& p, uint64_t width) {
      reported.push_back(fmt::format("{}-{} {} {}", f, t, p.substr(0, 4), width));
    };
    return w.top_up(in, [&](rt::Slot s) { started.push_back(std::move(s)); }, sync);
  }
  // A window task finishing its slot.
  void finish(size_t i) {
    shared->inflight_count.fetch_sub(1);
    shared->inflight_ranges.ranges.erase({started[i].from, started[i].to});
  }
};

TEST(RangeTopUp, WindowAndInflightCap) {
  struct Case {
    uint64_t inflight;
    size_t started;
  } cases[] = {{16, 16}, {100, 31}};
  for (const auto& c : cases) {
    TopUpRig r(c.inflight);
    r.in.next = 5000;
    r.in.target = 105'000;
    EXPECT_EQ(r.run(), c.started);
    ASSERT_EQ(r.started.size(), c.started);
    for (size_t i = 0; i < r.started.size(); ++i) {
      const auto& s = r.started[i];
      EXPECT_EQ(s.from, 5000 + 1024 * i);
      EXPECT_EQ(s.to, s.from + 1024);
      EXPECT_LE(s.to, 5000u + rt::kWindow);
      EXPECT_EQ(s.request.from, s.from);
      EXPECT_TRUE(s.request.raw && s.request.zstd && !s.request.headers_only && s.request.codec == 0);
      EXPECT_FALSE(s.request.by_hash);
    }
    EXPECT_EQ(r.reported.size(), c.started);
    EXPECT_EQ(r.shared->inflight_count.load(), c.started);
    EXPECT_EQ(r.run(), 0u);  // full: nothing more until a task ends
  }
}

TEST(RangeTopUp, StopsAtTheNetworkHeightAndRewinds) {
  TopUpRig r;
  r.in.next = 700;
  r.in.target = 700;
  EXPECT_EQ(r.run(), 0u);
  r.in.target = 1000;
  EXPECT_EQ(r.run(), 1u);
  EXPECT_EQ(r.started[0].to, 1000u);  // capped by the target
  EXPECT_EQ(r.w.cursor(), 1000u);      // and the cursor stops there
  EXPECT_EQ(r.run(), 0u);
  r.in.target = 1100;  // the network moved on: the next slot starts where the last ended
  EXPECT_EQ(r.run(), 1u);
  EXPECT_EQ(r.started[1].from, 1000u);
  EXPECT_EQ(r.started[1].to, 1100u);
  r.finish(0);
  r.finish(1);
  r.shared->lower_rewind(900);  // a task came back short from 900
  r.in.next = 800;
  EXPECT_EQ(r.run(), 1u);
  EXPECT_EQ(r.started[2].from, 900u);
  EXPECT_EQ(r.shared->rewind_to.load(), UINT64_MAX);
}

TEST(RangeTopUp, BackoffHoldsAFailedRange) {
  TopUpRig r;
  r.shared->fetch_chunk = 256;
  r.in.next = 0;
  r.in.target = 200;
  ASSERT_EQ(r.run(), 1u);
  const auto slot = r.started[0];
  Console err;
  auto ports = std::make_shared<rt::TaskPorts>();
  ports->err = err.f;
  Clock::time_point stamp = r.in.now;
  ports->now = [&] { return stamp; };
  rt::Handles h{r.shared, ports, nullptr};
  for (int i = 0; i < 3; ++i) rt::note_window_failure(slot, h, "send failed", 0);
  r.finish(0);
  struct Case {
    std::chrono::milliseconds after;
    size_t started;
  } cases[] = {{0ms, 0}, {1999ms, 0}, {2000ms, 1}};
  for (const auto& c : cases) {
    r.in.now = stamp + c.after;
    EXPECT_EQ(r.run(), c.started) << c.after.count();
  }
  EXPECT_EQ(r.started.back().from, 0u);
  EXPECT_EQ(r.started.back().to, 200u);
}

// Gossip can carry heights above every peer's chain (a DAG producer's frontier runs a
// final depth ahead of the settled tip it announces). The window's last slot must still
// ask for the heights the peers have, not wait for an announcement past the target.
TEST(RangeTopUp, SlotsEndAtTheHighestAnnouncedHeight) {
  TopUpRig r;
  r.in.next = 99'330;
  r.in.target = 100'137;  // the frontier, from gossip headers
  const std::string serving = r.in.peers[2].text;
  r.in.heights[serving] = 100'000;  // its settled chain
  r.in.heights[r.in.peers[0].text] = 50'000;
  ASSERT_EQ(r.run(), 1u);
  EXPECT_EQ(r.started[0].from, 99'330u);
  EXPECT_EQ(r.started[0].to, 100'000u);
  EXPECT_EQ(r.started[0].peer_text, serving);
  EXPECT_EQ(r.w.cursor(), 100'000u);
  EXPECT_EQ(r.run(), 0u);  // nobody has more yet
  r.in.heights[serving] = 100'100;  // its tip moved on
  ASSERT_EQ(r.run(), 1u);
  EXPECT_EQ(r.started[1].from, 100'000u);
  EXPECT_EQ(r.started[1].to, 100'100u);
}

// A peer claiming a chain it does not serve (every answer fails to decode) must stop
// getting slots once its failures stand above an honest peer's, whatever it announces.
TEST(RangeTopUp, AFailingPeerLeavesTheRotation) {
  TopUpRig r;
  r.in.peers.resize(2);
  const std::string liar = r.in.peers[0].text, honest = r.in.peers[1].text;
  r.in.heights[liar] = UINT64_MAX;
  r.in.heights[honest] = 100'000;
  r.in.next = 0;
  r.in.target = 100'000;
  for (int i = 0; i < 3; ++i) r.shared->peer_failed(liar);
  ASSERT_EQ(r.run(), 16u);
  for (const auto& s : r.started) EXPECT_EQ(s.peer_text, honest) << s.from;
}

TEST(RangeTopUp, PeerChoiceByAnnouncedViews) {
  TopUpRig r;
  r.in.next = 0;
  r.in.target = 2000;
  for (auto& p : r.in.peers) r.in.heights[p.text] = 900;  // every view ends below `to`
  EXPECT_EQ(r.run(), 1u);                                 // so the slot ends where they do
  EXPECT_EQ(r.started[0].to, 900u);
  EXPECT_EQ(r.run(), 0u);  // and nothing past them is asked of anyone
  r.in.heights.clear();    // no views at all: any connected peer
  EXPECT_EQ(r.run(), 2u);
  EXPECT_EQ(r.started[1].from, 900u);
  r.in.peers.clear();
  TopUpRig none;
  none.in.peers.clear();
  none.in.target = 10;
  EXPECT_EQ(none.run(), 0u);
}

}  // namespace
}  // namespace ormek_node::runtime_testing
