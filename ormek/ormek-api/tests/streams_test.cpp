// The event stream and the bus wait, driven on a local io_context (no sockets).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ormek_api/height.hpp"
#include "ormek_api/streams.hpp"
#include "ormek_state/ledger.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_api {
namespace {

namespace net = boost::asio;

// Runs one coroutine to its end on the calling thread and returns its result. io.run() comes back
// only when the work is done, so a coroutine that waits for an event nobody publishes hangs the
// test.
template <class T>
T run(net::io_context& io, net::awaitable<T> aw) {
  auto fut = net::co_spawn(io, std::move(aw), net::use_future);
  // An io_context that ran out of work stays stopped. Without restart() the second call on the
  // same io would return from run() at once and leave fut.get() blocked.
  io.restart();
  io.run();
  // get() also rethrows an exception that left the coroutine, so it fails the calling test.
  return fut.get();
}

vesk_http::Response open_stream(net::io_context& io, const AppState& s, std::string query) {
  vesk_http::Request req;
  req.method = "GET";
  req.path = "/v1/events";
  req.query = std::move(query);
  // The lambda captures nothing and takes state and request by value. Both then live in the
  // coroutine frame, and the references st and r stay valid across each suspension.
  return run(io, [](AppState st, vesk_http::Request r) -> net::awaitable<vesk_http::Response> {
    co_return co_await events_stream(st, r);
  }(s, req));
}

// A stream that has ended yields no frame. The marker "<end>" lets a test compare that case as
// text too.
std::string next(net::io_context& io, const vesk_http::Response& r) {
  auto f = run(io, r.stream->next_frame());
  return f ? *f : "<end>";
}

TEST(StreamFilterTest, KindsAreTrimmedLoweredAndEmptyPiecesDropped) {
  auto f = stream_filter(std::nullopt, std::string(" TX ,, Tip\t"), std::string("0x" + std::string(64, 'A')));
  ASSERT_TRUE(f.kinds);
  EXPECT_EQ(*f.kinds, (std::vector<std::string>{"tx", "tip"}));
  EXPECT_EQ(f.tx, std::string(64, 'a'));
  EXPECT_FALSE(f.wants_state());
  // An empty kinds text gives a list that is present but empty, which is not the same as no list.
  EXPECT_TRUE(stream_filter(std::nullopt, std::string(""), std::nullopt).kinds->empty());
  // A wallet that is not hex is dropped, not reported as an error.
  EXPECT_FALSE(stream_filter(std::string("nothex"), std::nullopt, std::nullopt).wallet);
  EXPECT_TRUE(stream_filter(std::string(64, '1'), std::nullopt, std::nullopt).wants_state());
  // Balance events need a wallet before they count as wanting state, while "note" wants it with no
  // wallet given.
  EXPECT_FALSE(stream_filter(std::nullopt, std::string("balance"), std::nullopt).wants_state());
  EXPECT_TRUE(stream_filter(std::nullopt, std::string("note"), std::nullopt).wants_state());
}

TEST(EventStream, SnapshotThenFilteredEventsAndTheStateCountIsGivenBack) {
  net::io_context io;
  auto s = AppState::with_defaults(nullptr);
  Hash32 w{};
  w.fill(0x42);
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->set_balance(w, Hash32{}, 900);
  s.state->store(ledger);
  // The height is not part of s; the snapshot below picks it up as 12.
  height::set(12);
  {
    auto r = open_stream(io, s, "wallet=" + hex_lower(w));
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    // The stream is counted as soon as the response exists, before a frame is read.
    EXPECT_EQ(s.events->state_streams.load(), 1u);
    std::string snap = next(io, r);
    // rfind(text, 0) == 0 tests for a prefix. The comparison stops at ts_ms, whose value differs
    // from run to run.
    EXPECT_EQ(snap.rfind("event: balance\ndata: {\"seq\":0,\"kind\":\"balance\",\"wallet\":\"" + hex_lower(w) +
                             "\",\"token\":\"" + std::string(64, '0') + "\",\"balance\":\"900\",\"height\":12,\"ts_ms\":",
                         0),
              0u)
        << snap;
    events::Event other;
    other.kind = events::Event::Kind::Balance;
    other.wallet = std::string(64, '9');
    s.events->publish(other);                              // another wallet: skipped
    s.events->publish(events::Event::tip(13, 1));          // wanted
    // The skipped balance event took seq 1, so the tip carries 2. The snapshot is seq 0 and has no
    // id line.
    EXPECT_EQ(next(io, r), "event: tip\nid: 2\ndata: {\"seq\":2,\"kind\":\"tip\",\"height\":13,\"ts_ms\":1}\n\n");
  }
  // Leaving the block destroyed r, and that alone must release both the count and the
  // subscription.
  EXPECT_EQ(s.events->state_streams.load(), 0u);
  EXPECT_EQ(s.events->receiver_count(), 0u);
}

TEST(EventStream, KindsBalanceWithoutWalletHasNoSnapshotAndEmptyKindsWantNothing) {
  net::io_context io;
  auto s = AppState::with_defaults(nullptr);
  auto bal = open_stream(io, s, "kinds=balance&wallet=bad");
  auto none = open_stream(io, s, "kinds=");
  EXPECT_EQ(s.events->state_streams.load(), 0u);
  s.events->publish(events::Event::tip(1, 1));
  // Neither stream wants the tip, so without close() next() would wait forever.
  s.events->close();
  EXPECT_EQ(next(io, bal), "<end>");
  EXPECT_EQ(next(io, none), "<end>");
}

TEST(EventStream, LagFrameCarriesTheMissedCount) {
  net::io_context io;
  auto s = AppState::with_defaults(nullptr);
  auto r = open_stream(io, s, "kinds=tip");
  // The ring keeps the newest CAPACITY events. With three more published, 1 to 3 are lost, and
  // reading resumes at id 4 after the notice.
  for (uint64_t i = 1; i <= events::EventBus::CAPACITY + 3; ++i) s.events->publish(events::Event::tip(i, 0));
  EXPECT_EQ(next(io, r), "event: lagged\ndata: {\"missed\":3}\n\n");
  EXPECT_EQ(next(io, r).rfind("event: tip\nid: 4\n", 0), 0u);
}

TEST(EventStream, DuplicateKeyIsRefusedBeforeTheStreamOpens) {
  net::io_context io;
  auto s = AppState::with_defaults(nullptr);
  auto r = open_stream(io, s, "kinds=tx&kinds=tip");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `kinds`");
  EXPECT_EQ(s.events->receiver_count(), 0u);
}

// Counts wake-ups. The tests read raised right after publish() without running io, so raise() has
// to happen inside publish().
struct CountingSignal : vesk_http::FrameSignal {
  void raise() override { ++raised; }
  int raised = 0;
};

using Frames = std::vector<std::shared_ptr<const std::string>>;
using Poll = vesk_http::EventStream::Poll;

TEST(EventStream, PollingTakesTheSnapshotAndReadyEventsSharedAndArmsTheSignalOnce) {
  net::io_context io;
  auto s = AppState::with_defaults(nullptr);
  Hash32 w{};
  w.fill(0x42);
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->set_balance(w, Hash32{}, 900);
  s.state->store(ledger);
  auto tips = open_stream(io, s, "kinds=tip");
  auto wallet = open_stream(io, s, "wallet=" + hex_lower(w));
  auto sig_tips = std::make_shared<CountingSignal>(), sig_wallet = std::make_shared<CountingSignal>();
  ASSERT_TRUE(tips.stream->watch(sig_tips));
  ASSERT_TRUE(wallet.stream->watch(sig_wallet));

  Frames a, b;
  EXPECT_EQ(wallet.stream->poll(b, 8), Poll::ready);  // the snapshot comes first
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->rfind("event: balance\ndata: {\"seq\":0,", 0), 0u) << *b[0];
  // Nothing on the bus: waiting, and asking again while still armed arms nothing more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tips.stream->poll(a, 8), Poll::waiting);
  EXPECT_TRUE(a.empty());

  // The empty polls above armed the signal. The first publish raises and disarms it, so the other
  // four raise nothing.
  for (uint64_t h = 1; h <= 5; ++h) s.events->publish(events::Event::tip(h, 7));
  EXPECT_EQ(sig_tips->raised, 1);  // once, however often it polled
  // poll() appends to the vector: three frames here, the remaining two on the next call, five in
  // all.
  EXPECT_EQ(tips.stream->poll(a, 3), Poll::ready);  // bounded by max, in order
  EXPECT_EQ(tips.stream->poll(a, 8), Poll::ready);
  ASSERT_EQ(a.size(), 5u);
  for (uint64_t h = 1; h <= 5; ++h)
    EXPECT_EQ(*a[h - 1], "event: tip\nid: " + std::to_string(h) + "\ndata: {\"seq\":" + std::to_string(h) +
                             ",\"kind\":\"tip\",\"height\":" + std::to_string(h) + ",\"ts_ms\":7}\n\n");
  b.clear();
  EXPECT_EQ(wallet.stream->poll(b, 8), Poll::ready);  // the same events, the same bytes
  ASSERT_EQ(b.size(), 5u);
  // Comparing pointers, not text, shows that both streams hold one shared frame for the same
  // event.
  EXPECT_EQ(a[2].get(), b[2].get());
  EXPECT_EQ(tips.stream->poll(a, 8), Poll::waiting);

  // Filtered out: nothing appended, still waiting; then a lag notice past the ring.
  events::Event other;
  other.kind = events::Event::Kind::Balance;
  other.wallet = std::string(64, '9');
  s.events->publish(other);
  a.clear();
  EXPECT_EQ(tips.stream->poll(a, 8), Poll::waiting);
  EXPECT_TRUE(a.empty());
  // The poll above already consumed the filtered event, so only these count against the ring:
  // CAPACITY + 3 published, 3 missed.
  for (uint64_t i = 0; i < events::EventBus::CAPACITY + 3; ++i) s.events->publish(events::Event::tip(9, 0));
  EXPECT_EQ(tips.stream->poll(a, 1), Poll::ready);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(*a[0], "event: lagged\ndata: {\"missed\":3}\n\n");

  s.events->close();
  // Events still buffered at close() are delivered first, so the stream has to be drained before
  // it reports ended.
  a.clear();
  while (tips.stream->poll(a, 4096) == Poll::ready) a.clear();
  EXPECT_EQ(tips.stream->poll(a, 8), Poll::ended);
}

TEST(BusWait, DeadlinePassesWithNothingAndAPublishWakesTheWaiter) {
  net::io_context io;
  events::EventBus bus;
  auto rx = bus.subscribe();
  // With nothing published, the wait ends at its deadline and gives an Empty item.
  auto item = run(io, next_item(rx, std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
  EXPECT_EQ(item.kind, events::Receiver::Item::Kind::Empty);
  std::thread pub([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.publish(events::Event::tip(1, 0));
  });
  // No deadline this time: only the publish from the other thread can end this wait.
  item = run(io, next_item(rx, std::nullopt));
  // Join before the ASSERT, which returns early on failure; destroying a thread that is still
  // joinable terminates the program.
  pub.join();
  ASSERT_EQ(item.kind, events::Receiver::Item::Kind::Event);
  EXPECT_EQ(item.event->seq, 1u);
}

// One leading plus is accepted. The largest 64-bit value passes and one more is too large; a lone
// "+" is an invalid digit, not an empty string.
TEST(ParseU64Field, QueryDecoderTexts) {
  struct Case {
    const char* text;
    const char* error;
    uint64_t value;
  } cases[] = {{"+25", nullptr, 25},
               {"18446744073709551615", nullptr, UINT64_MAX},
               {"18446744073709551616", "number too large to fit in target type", 0},
               {"", "cannot parse integer from empty string", 0},
               {"+", "invalid digit found in string", 0},
               {"-1", "invalid digit found in string", 0},
               {"1e3", "invalid digit found in string", 0}};
  for (const auto& c : cases) {
    auto r = parse_u64_field(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value);
    }
  }
}

}  // namespace
}  // namespace ormek_api
