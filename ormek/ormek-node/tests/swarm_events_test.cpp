// The heartbeat's swarm-event intake: the per-heartbeat cap, dispatch by kind and topic,
// the halted flag, and the operator lines of connections and other topics.
#include <gtest/gtest.h>

#include "ormek_state/commit.hpp"
#include "ormek_tx/relay.hpp"
#include "swarm_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using vesk_core::Bytes;

Bytes tx_payload(size_t i) {
  const std::string json = "{\"n\":" + std::to_string(i) + "}";
  return ormek_tx::RelayedTx::encode(ormek_tx::RelayedSignedJson{Bytes(json.begin(), json.end())});
}

// The payloads the relay received, in order.
std::vector<Bytes> relayed(SwarmHarness& h) {
  std::vector<Bytes> out;
  for (auto& c : h.relay->take_all()) out.push_back(std::get<ormek_dandelion::FluffIn>(c).bytes);
  return out;
}

TEST(SwarmEvents, AtMost200PerHeartbeatInQueueOrderTheRestDiscarded) {
  struct Row {
    size_t queued, handled;
  };
  for (const Row r : {Row{0, 0}, Row{1, 1}, Row{199, 199}, Row{200, 200}, Row{201, 200}, Row{250, 200}}) {
    SCOPED_TRACE(r.queued);
    SwarmHarness h;
    for (size_t i = 0; i < r.queued; ++i) ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(i)));
    h.heartbeat();
    EXPECT_EQ(h.queued(), 0u);  // the whole list was taken
    const auto got = relayed(h);
    ASSERT_EQ(got.size(), r.handled);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], tx_payload(i)) << i;
    EXPECT_EQ(h.arms->router().counters().handled, r.handled);
    EXPECT_EQ(h.arms->router().counters().discarded, r.queued - r.handled);
    // What was discarded is gone for good; the next heartbeat has nothing to do.
    h.heartbeat();
    EXPECT_TRUE(relayed(h).empty());
    EXPECT_EQ(h.err.text(), "");  // discarding is silent
  }
}

TEST(SwarmEvents, EventsArrivingDuringHandlingWaitForTheNextHeartbeat) {
  SwarmHarness h;
  int pushed = 0;
  // The release handler runs mid-heartbeat; what the swarm appends meanwhile is not taken.
  h.during_release = [&] {
    if (pushed++ == 0) {
      ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(7)));
    }
  };
  ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(0)));
  ASSERT_TRUE(h.gossip("/ormek/g3/release", Bytes{1, 2, 3}));
  ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(1)));
  h.heartbeat();
  EXPECT_EQ(relayed(h), (std::vector<Bytes>{tx_payload(0), tx_payload(1)}));
  EXPECT_EQ(h.queued(), 1u);
  h.heartbeat();
  EXPECT_EQ(relayed(h), std::vector<Bytes>{tx_payload(7)});
  EXPECT_EQ(h.arms->router().counters().handled, 4u);
  EXPECT_EQ(h.arms->router().counters().discarded, 0u);
}

TEST(SwarmEvents, EachKindAndTopicGoesWhereItBelongs) {
  namespace app = net::app;
  const std::string p = test_peer(1).to_base58();
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xBC";  // 300 characters, 600 bytes
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "\xC3\xBC";
  const std::string ctl = "a\nb\x1b[31m\xC2\x85z";
  auto msg = [](std::string topic, const std::string& text) {
    return net::SwarmAppEvent(app::GossipMessage{std::move(topic), Bytes(text.begin(), text.end()), {}, test_peer(1)});
  };
  struct Row {
    const char* name;
    net::SwarmAppEvent ev;
    std::string line;
    size_t relayed = 0;
  };
  const Row rows[] = {
      {"connected", app::PeerConnected{"/ip4/10.0.0.5/tcp/4001", test_peer(1)},
       "\U0001f517 peer connected  " + p + "  /ip4/10.0.0.5/tcp/4001\n"},
      {"connected, no port", app::PeerConnected{"/dns4", test_peer(1)}, "\U0001f517 peer connected  " + p + "  /dns4\n"},
      {"disconnected", app::PeerDisconnected{test_peer(1)}, "\U0001f50c peer disconnected  " + p + "\n"},
      {"other topic, 300 characters", msg("/ormek/g3/tip-proofs", umlauts),
       "\U0001f4e8 /ormek/g3/tip-proofs from " + p + " \u2014 " + first120 + "\n"},
      {"other topic, 37 bytes not UTF-8", msg("/x", std::string(37, '\xff')),
       "\U0001f4e8 /x from " + p + " \u2014 <37 bytes>\n"},
      {"other topic, empty", msg("/x", ""), "\U0001f4e8 /x from " + p + " \u2014 \n"},
      {"other topic, control characters escaped", msg("/x\n", ctl),
       "\U0001f4e8 /x\\u{a} from " + p + " \u2014 a\\u{a}b\\u{1b}[31m\\u{85}z\n"},
      {"peer heights: its own handler", msg("/ormek/g3/peer-heights", "{}"), ""},
      {"finality votes: its own handler", msg("/ormek/g3/finality-votes", "x"), ""},
      {"release without pinned keys", msg("/ormek/g3/release", "x"),
       "\U0001f512 RELEASE from " + p +
           ": auto-update is OFF (no pinned release keys); set TRUSTED_RELEASE_KEYS_HEX or ORMEK_TRUSTED_RELEASE_KEYS "
           "to enable. Ignoring.\n"},
      {"transaction", net::SwarmAppEvent(app::GossipMessage{"/ormek/g3/txs", tx_payload(3), {}, test_peer(1)}), "", 1},
      {"transaction that does not decode", msg("/ormek/g3/txs", "junk"), ""},
      {"block that does not decode", msg("/ormek/g3/blocks", "junk"), ""},
      {"topic differing in length only", msg("/ormek/g3/txs/", "x"), "\U0001f4e8 /ormek/g3/txs/ from " + p + " \u2014 x\n"},
      {"dial failure", app::DialFailed{test_peer(1), "refused"}, ""},
      {"sync progress", app::SyncProgress{"h", 1, 2, 3, 4}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SwarmHarness h;
    ASSERT_TRUE(h.push(r.ev));
    h.heartbeat();
    EXPECT_EQ(h.err.text(), r.line);
    EXPECT_EQ(relayed(h).size(), r.relayed);
    EXPECT_EQ(h.tip.next_height(), 1u);
  }
}

TEST(SwarmEvents, HaltedIgnoresBlocksAndTransactionsOnly) {
  const auto rec = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[0]);
  ASSERT_TRUE(rec.ok());
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted);
    SwarmHarness h(/*with_log=*/true);
    h.st.halted = halted;
    ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec));
    ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(1)));
    ASSERT_TRUE(h.gossip("/ormek/g3/release", Bytes{1}));
    ASSERT_TRUE(h.gossip("/elsewhere", Bytes{'h', 'i'}));
    h.heartbeat();
    EXPECT_EQ(h.tip.next_height(), halted ? 1u : 2u);
    EXPECT_EQ(h.log->record_count(), halted ? 1u : 2u);
    EXPECT_EQ(relayed(h).size(), halted ? 0u : 1u);
    EXPECT_EQ(h.err.count("RELEASE from"), 1u);
    EXPECT_EQ(h.err.count("\U0001f4e8 /elsewhere"), 1u);
    EXPECT_EQ(h.arms->router().counters().handled, 4u);
  }
}

// A gossiped block does not wait for the heartbeat: once the swarm signals, the events
// held with it are handled at once, in queue order (the announcement first when due), and
// what comes later without a block waits for the heartbeat as before.
TEST(SwarmEvents, ABlockIsHandledOnArrivalWithTheEventsHeldBeforeAndWithIt) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(2);
  SwarmHarness h(/*with_log=*/true, nullptr, [&](arms::NodeArmsInputs& in) {
    in.wake = [] {};
    in.now = [&] { return now; };
  });
  const auto rec = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[0]);
  ASSERT_TRUE(rec.ok());
  auto signal = [&] {
    h.swarm->notifier()->notify();
    h.serve_pending();
  };
  ASSERT_TRUE(h.gossip("/other/a", Bytes{'a'}));
  signal();  // no block yet: held for the heartbeat
  EXPECT_EQ(h.err.count("📨"), 0u);
  now += std::chrono::seconds(5);  // the announcement is due
  ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(0)));
  ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec));
  ASSERT_TRUE(h.gossip("/other/b", Bytes{'b'}));
  signal();
  EXPECT_EQ(h.tip.next_height(), 2u);
  EXPECT_EQ(h.log->record_count(), 2u);
  EXPECT_EQ(relayed(h), std::vector<Bytes>{tx_payload(0)});
  EXPECT_EQ(h.arms->router().counters().handled, 4u);
  EXPECT_EQ(h.arms->router().counters().announced, 1u);
  auto out = h.err.text();
  const auto beat = out.find("⚡ heartbeat"), a = out.find("📨 /other/a"), b = out.find("📨 /other/b");
  ASSERT_NE(beat, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(beat, a);
  EXPECT_LT(a, b);
  // Later events without a block wait for the heartbeat, which announces no second time.
  ASSERT_TRUE(h.gossip("/other/c", Bytes{'c'}));
  signal();
  EXPECT_EQ(h.err.count("📨 /other/c"), 0u);
  h.heartbeat();
  EXPECT_EQ(h.err.count("📨 /other/c"), 1u);
  EXPECT_EQ(h.arms->router().counters().handled, 5u);
  EXPECT_EQ(h.arms->router().counters().announced, 1u);
  EXPECT_EQ(h.queued(), 0u);
}

// A GRANDPA commit does not wait for the heartbeat (the sooner a voter holds one, the
// fewer voters send their own): it is handled alone; votes and neighbor messages on the
// same topic, and what was held before it, still wait.
TEST(SwarmEvents, ACommitIsHandledOnArrivalVotesWaitForTheHeartbeat) {
  SwarmHarness h(/*with_log=*/true, nullptr, [](arms::NodeArmsInputs& in) { in.wake = [] {}; });
  auto signal = [&] {
    h.swarm->notifier()->notify();
    h.serve_pending();
  };
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  ASSERT_TRUE(h.gossip("/other/a", Bytes{'a'}));
  ASSERT_TRUE(h.gossip("/ormek/g3/finality-votes", text(R"({"grandpa":"neighbor","set":1,"round":3,"at":0})")));
  ASSERT_TRUE(h.gossip("/ormek/g3/finality-votes", text(R"({"grandpa":"vote","set":1,"round":3,"phase":0,"v":{}})")));
  signal();
  EXPECT_EQ(h.arms->router().counters().handled, 0u);
  ASSERT_TRUE(h.gossip("/ormek/g3/finality-votes",
                       text(R"({"grandpa":"commit","set":1,"round":3,"hash":"00","number":1,"pc":[]})")));
  signal();
  EXPECT_EQ(h.arms->router().counters().handled, 1u);
  EXPECT_EQ(h.err.count("📨 /other/a"), 0u);
  h.heartbeat();
  EXPECT_EQ(h.err.count("📨 /other/a"), 1u);
  EXPECT_EQ(h.arms->router().counters().handled, 4u);
  EXPECT_EQ(h.queued(), 0u);
  // A commit spelt otherwise (members reordered) is read all the same, at the heartbeat.
  ASSERT_TRUE(h.gossip("/other/b", Bytes{'b'}));
  ASSERT_TRUE(h.gossip("/ormek/g3/finality-votes",
                       text(R"({"set":1,"grandpa":"commit","round":3,"hash":"00","number":1,"pc":[]})")));
  signal();
  EXPECT_EQ(h.err.count("📨 /other/b"), 0u);
  h.heartbeat();
  EXPECT_EQ(h.err.count("📨 /other/b"), 1u);
  EXPECT_EQ(h.arms->router().counters().handled, 6u);
}

// Events handled ahead for a block are the head of the next heartbeat's batch: together
// they keep the first 200 of what the swarm queued since the last heartbeat, in order, as
// one heartbeat taking them all would; a block past the cap is discarded unhandled.
TEST(SwarmEvents, EventsHandledAheadForABlockCountAgainstTheHeartbeatsCap) {
  const auto rec = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[0]);
  ASSERT_TRUE(rec.ok());
  struct Row {
    size_t before_block, after;  // transactions queued before the block, then after it
    size_t handled_ahead;        // events handled on the swarm's signal
    bool applied;
  };
  for (const Row r : {Row{0, 0, 1, true}, Row{150, 100, 151, true}, Row{199, 10, 200, true}, Row{200, 10, 0, false},
                      Row{250, 0, 0, false}}) {
    SCOPED_TRACE(r.before_block);
    SwarmHarness h(/*with_log=*/true, nullptr, [](arms::NodeArmsInputs& in) { in.wake = [] {}; });
    size_t i = 0;
    for (; i < r.before_block; ++i) ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(i)));
    ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec));
    h.swarm->notifier()->notify();
    h.serve_pending();
    EXPECT_EQ(h.arms->router().counters().handled, r.handled_ahead);
    for (size_t k = 0; k < r.after; ++k) ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(r.before_block + k)));
    h.heartbeat();
    const size_t queued = r.before_block + 1 + r.after, handled = std::min<size_t>(queued, 200);
    EXPECT_EQ(h.arms->router().counters().handled, handled);
    EXPECT_EQ(h.arms->router().counters().discarded, queued - handled);
    EXPECT_EQ(h.tip.next_height(), r.applied ? 2u : 1u);
    // The transactions handled are the first ones queued, in order, whichever pass took them.
    const auto got = relayed(h);
    ASSERT_EQ(got.size(), handled - (r.applied ? 1 : 0));
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], tx_payload(k)) << k;
    // The next heartbeat's window starts afresh: 199 transactions and a block all pass.
    const auto rec2 = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[r.applied ? 1 : 0]);
    ASSERT_TRUE(rec2.ok());
    for (size_t k = 0; k < 199; ++k) ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(k)));
    ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec2));
    h.swarm->notifier()->notify();
    h.serve_pending();
    EXPECT_EQ(h.arms->router().counters().handled, handled + 200);
    EXPECT_EQ(h.tip.next_height(), r.applied ? 3u : 2u);
  }
}

// The cap is shared per sender: a peer flooding the swarm's list with junk takes at
// most what the others leave, so another peer's block still reaches the chain, on the
// heartbeat and when handled ahead of it.
TEST(SwarmEvents, OneFloodingPeerCannotPushOutAnothersBlock) {
  const auto rec = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[0]);
  ASSERT_TRUE(rec.ok());
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "handled ahead" : "on the heartbeat");
    SwarmHarness h(/*with_log=*/true, nullptr, [](arms::NodeArmsInputs& in) { in.wake = [] {}; });
    for (size_t i = 0; i < 500; ++i) ASSERT_TRUE(h.gossip("/ormek/g3/txs", tx_payload(i), 7));
    ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec, 2));
    if (ahead) {
      h.swarm->notifier()->notify();
      h.serve_pending();
    }
    h.heartbeat();
    EXPECT_EQ(h.tip.next_height(), 2u);
    EXPECT_EQ(h.arms->router().counters().handled, 200u);
    EXPECT_EQ(h.arms->router().counters().discarded, 301u);
    // The flooder's share is its first events, in order.
    const auto got = relayed(h);
    ASSERT_EQ(got.size(), 199u);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], tx_payload(k)) << k;
  }
}

// The shares are kept per connected peer, not per author: a flooder that signs every
// message with a fresh key is still one peer, and cannot crowd out the block another
// peer forwards (its author, the producer, may be anyone's).
TEST(SwarmEvents, FreshAuthorsThroughOnePeerShareOnePeersRoom) {
  const auto rec = ormek_chain_log::chain_log::encode_record(SwarmHarness::blocks()[0]);
  ASSERT_TRUE(rec.ok());
  SwarmHarness h(/*with_log=*/true);
  for (size_t i = 0; i < 500; ++i)
    ASSERT_TRUE(h.push(net::app::GossipMessage{"/ormek/g3/txs", tx_payload(i), {}, vesk_p2p::PeerId::random(),
                                               test_peer(7)}));
  ASSERT_TRUE(h.push(net::app::GossipMessage{"/ormek/g3/blocks", *rec, {}, test_peer(1), test_peer(2)}));
  h.heartbeat();
  EXPECT_EQ(h.tip.next_height(), 2u);
  EXPECT_EQ(h.arms->router().counters().handled, 200u);
  EXPECT_EQ(relayed(h).size(), 199u);
}

}  // namespace
}  // namespace ormek_node

namespace ormek_node {
namespace {

// Every node keeps what waits in its lane until it is applied (it re-announces what a
// restarted producer may have lost): the heartbeat's sweep lets the applied go, so the
// lane does not fill up with settled transactions, and their ids stay known.
TEST(SwarmEvents, LaneKeepsWhatWaitsAndLetsTheAppliedGo) {
  for (const bool producer : {false, true}) {
    runtime_testing::SwarmHarness h;
    h.st.producer = producer;
    auto w = ormek_tx::ed25519_keygen();
    std::vector<ormek_tx::SignedTx> txs;
    for (const char* ticker : {"LANE", "WAIT"}) {
      ormek_tx::TokenDeploy d;
      d.creator = w.wallet_id;
      d.ticker = ticker;
      d.initial_supply = 1;
      txs.push_back(ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), w.seed, w.public_key));
    }
    const auto applied = ormek_tx::OrmekTx::hash(txs[0].tx), waiting = ormek_tx::OrmekTx::hash(txs[1].tx);
    ASSERT_EQ(h.mempool->ingest(txs).accepted, 2u);
    h.tip.state.set_contract_slot(ormek_state::APPLIED_REGISTRY, applied, ormek_state::applied_registry_value(3));
    h.heartbeat();
    EXPECT_EQ(h.mempool->len(), 1u) << "producer " << producer;
    EXPECT_EQ(h.mempool->pending_copy(), std::vector<ormek_tx::SignedTx>{txs[1]}) << "producer " << producer;
    EXPECT_TRUE(h.mempool->contains(applied));
    EXPECT_TRUE(h.mempool->contains(waiting));
    EXPECT_EQ(h.mempool->ingest(txs).accepted, 0u);  // still duplicates
  }
}

}  // namespace
}  // namespace ormek_node
