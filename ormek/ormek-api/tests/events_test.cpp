#include <gtest/gtest.h>

#include "ormek_api/app_state.hpp"
#include "ormek_api/events.hpp"
#include "ormek_state/ledger.hpp"

namespace ormek_api::events {
namespace {

using Kind = Receiver::Item::Kind;

TEST(EventBus, SequenceNumbersCountEvenWithoutReceivers) {
  EventBus bus;
  EXPECT_EQ(bus.publish(Event::tip(1, 5)), 1u);
  EXPECT_EQ(bus.published(), 1u);
  Receiver rx = bus.subscribe();
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);  // the first event found nobody
  EXPECT_EQ(bus.publish(Event::tip(2, 5)), 2u);
  auto item = rx.try_recv();
  ASSERT_EQ(item.kind, Kind::Event);
  EXPECT_EQ(item.event->seq, 2u);
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(EventBus, SlowReceiverIsToldItsLagThenGoesOn) {
  EventBus bus;
  Receiver rx = bus.subscribe();
  for (uint64_t i = 1; i <= EventBus::CAPACITY + 1; ++i) bus.publish(Event::tip(i, 0));
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.kind, Kind::Lagged);
  EXPECT_EQ(lag.missed, 1u);
  auto next = rx.try_recv();
  ASSERT_EQ(next.kind, Kind::Event);
  EXPECT_EQ(next.event->seq, 2u);
  bus.close();
  for (size_t i = 2; i <= EventBus::CAPACITY; ++i) ASSERT_EQ(rx.try_recv().kind, Kind::Event);
  EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

TEST(EventBus, ArmedWakerIsCalledOnceByTheNextPublish) {
  struct Count : Waker {
    int n = 0;
    void wake() override { ++n; }
  };
  EventBus bus;
  Receiver rx = bus.subscribe();
  auto w = std::make_shared<Count>();
  EXPECT_EQ(rx.try_recv_or_arm(w).kind, Kind::Empty);
  bus.publish(Event::tip(1, 0));
  bus.publish(Event::tip(2, 0));
  EXPECT_EQ(w->n, 1);
}

TEST(EventJson, KeyOrderAndAbsentOptionals) {
  EXPECT_EQ(sequenced_json({7, Event::tip(9, 11)}), R"({"seq":7,"kind":"tip","height":9,"ts_ms":11})");
  Hash32 id{};
  id[0] = 0xab;
  EXPECT_EQ(sequenced_json({1, Event::tx(id, "rejected", "bad \"proof\"", 3)}),
            R"({"seq":1,"kind":"tx","tx_hash":"ab)" + std::string(62, '0') +
                R"(","status":"rejected","reason":"bad \"proof\"","ts_ms":3})");
  EXPECT_EQ(sequenced_json({2, Event::certificate(5, "h", 3, 4, 3, 6)}),
            R"({"seq":2,"kind":"certificate","height":5,"spine_block_hash":"h","votes":3,"committee_size":4,"quorum":3,"ts_ms":6})");
  Event note = Event::tip(8, 1);
  note.kind = Event::Kind::Note;
  note.epoch = 2;
  note.index = 40;
  note.vt = 255;
  note.eph_pk = "ee";
  note.height = 8;
  note.ts_ms = 1;
  EXPECT_EQ(sequenced_json({3, note}),
            R"({"seq":3,"kind":"note","epoch":2,"index":40,"vt":255,"eph_pk":"ee","height":8,"ts_ms":1})");
}

TEST(StreamWants, FilterTable) {
  using Kinds = std::optional<std::vector<std::string>>;
  const std::string w = std::string(64, 'a'), other = std::string(64, 'b'), tx = std::string(64, 'c');
  Event txe = Event::tx(Hash32{}, "applied", std::nullopt, 0);
  txe.tx_hash = tx;
  Event bal;
  bal.kind = Event::Kind::Balance;
  bal.wallet = w;
  Event note;
  note.kind = Event::Kind::Note;
  Event tip = Event::tip(1, 0);
  Event cert = Event::certificate(1, "", 0, 0, 0, 0);
  struct Case {
    Kinds kinds;
    std::optional<std::string> tx, wallet;
    const Event* ev;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, &txe, true},
      {std::nullopt, std::nullopt, std::nullopt, &cert, true},
      {std::nullopt, std::nullopt, std::nullopt, &tip, true},
      {std::nullopt, std::nullopt, std::nullopt, &bal, false},
      {std::nullopt, std::nullopt, std::nullopt, &note, false},
      {std::nullopt, std::nullopt, w, &bal, true},
      {std::nullopt, std::nullopt, other, &bal, false},
      {std::nullopt, std::nullopt, w, &note, false},
      {Kinds{{"balance"}}, std::nullopt, std::nullopt, &bal, false},
      {Kinds{{"balance"}}, std::nullopt, w, &bal, true},
      {Kinds{{"note"}}, std::nullopt, other, &note, true},
      {Kinds{{"tx", "tip"}}, std::nullopt, std::nullopt, &cert, false},
      {Kinds{{"tx", "tip"}}, other, std::nullopt, &txe, false},
      {Kinds{{"tx", "tip"}}, tx, std::nullopt, &txe, true},
      {Kinds{std::vector<std::string>{}}, std::nullopt, std::nullopt, &tip, false},
      {Kinds{{"TIP"}}, std::nullopt, std::nullopt, &tip, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(stream_wants(c.kinds, c.tx, c.wallet, *c.ev), c.want) << "case " << i;
  }
}

Hash32 wallet_no(uint32_t i) {
  Hash32 w{};
  w[0] = 1;
  w[28] = uint8_t(i >> 24);
  w[29] = uint8_t(i >> 16);
  w[30] = uint8_t(i >> 8);
  w[31] = uint8_t(i);
  return w;
}

TEST(StateEvents, CapsBalancesAndReportsVanishedKeysAsZero) {
  ormek_state::OrmekState before;
  before.set_balance(wallet_no(0), Hash32{}, 5);
  ormek_state::OrmekState after = before;
  ormek_state::OrmekState empty;
  auto gone = state_events(before, empty, 3, 4);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].balance, "0");
  EXPECT_EQ(gone[0].wallet, hex_lower(wallet_no(0)));
  for (uint32_t i = 1; i <= 1500; ++i) after.set_balance(wallet_no(i), Hash32{}, i);
  auto evs = state_events(before, after, 3, 4);
  ASSERT_EQ(evs.size(), MAX_BALANCE_EVENTS);
  EXPECT_EQ(evs.front().wallet, hex_lower(wallet_no(1)));  // ascending key order
  EXPECT_EQ(evs.back().balance, "1024");
  EXPECT_EQ(evs.back().height, 3u);
}

TEST(PublishStateChange, HeightStepsAndInterestDecideTheDiffTheCopyAlwaysMoves) {
  struct Case {
    uint64_t first, second;
    uint64_t streams;
    size_t events;
  } cases[] = {{100, 164, 1, 1}, {100, 165, 1, 0}, {100, 100, 1, 0}, {100, 99, 1, 0}, {100, 101, 0, 0}};
  for (const auto& c : cases) {
    auto state = AppState::with_defaults(nullptr);
    Receiver rx = state.events->subscribe();
    state.events->state_streams = c.streams;
    auto a = std::make_shared<ormek_state::OrmekState>();
    a->set_balance(wallet_no(1), Hash32{}, 1);
    publish_state_change(*state.events, *state.state, a, c.first);  // first call: never events
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
    auto b = std::make_shared<ormek_state::OrmekState>(*a);
    b->set_balance(wallet_no(1), Hash32{}, 2);
    publish_state_change(*state.events, *state.state, b, c.second);
    size_t n = 0;
    while (rx.try_recv().kind == Kind::Event) ++n;
    EXPECT_EQ(n, c.events) << c.first << "->" << c.second;
    EXPECT_EQ(state.state->load(), b);
  }
}

}  // namespace
}  // namespace ormek_api::events
