// The relay's decisions under a fake clock and a scripted random source.
#include <gtest/gtest.h>

#include <deque>

#include "ormek_dandelion/router.hpp"
#include "ormek_tx/relay.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_dandelion {
namespace {

using namespace std::chrono_literals;

// Random values whose unit draws are 0.0 (stem/forward) and ~1.0 (fluff).
constexpr uint64_t kLow = 0, kHigh = UINT64_MAX;

// Records each effect instead of performing it, so tests can check what was applied, published,
// sent and logged. Setting publish_error makes every publish report that failure while still
// recording the bytes.
struct Fx : RelayEffects {
  std::vector<Bytes> applied, published;
  std::vector<std::pair<PeerKey, Bytes>> stems;
  std::vector<std::string> lines;
  std::optional<std::string> publish_error;
  void apply_locally(const Bytes& b) override { applied.push_back(b); }
  std::optional<std::string> publish(std::string_view topic, const Bytes& b) override {
    EXPECT_EQ(topic, "/ormek/g3/txs");
    published.push_back(b);
    return publish_error;
  }
  void send_stem(const PeerKey& p, Bytes m) override { stems.emplace_back(p, std::move(m)); }
  void log(const std::string& l) override { lines.push_back(l); }
};

// Builds a relay on a scripted random source and recorded effects. The random callback captures
// this and the relay is given fx, so the harness must stay in place, and relay is declared last so
// that it is destroyed before the members it uses.
struct Harness {
  Fx fx;
  // An unscripted relay therefore stems or forwards, and picks the first peer, as long as the
  // probabilities are above zero.
  std::deque<uint64_t> script;  // random values, consumed in order; empty → kLow
  Instant t0{std::chrono::seconds(1000)};
  Settings settings{};
  std::unique_ptr<Relay> relay;
  // With admit_all false, the real payload check replaces the one that accepts everything.
  explicit Harness(Settings s = {}, bool admit_all = true) : settings(s) {
    relay = std::make_unique<Relay>(
        settings, t0,
        [this] {
          if (script.empty()) return kLow;
          uint64_t v = script.front();
          script.pop_front();
          return v;
        },
        fx, admit_all ? Relay::Admissible([](const Bytes&) { return true; }) : Relay::Admissible(relayed_payload_admissible));
  }
};

// A relayed payload and its id.
std::pair<Hash32, Bytes> payload(uint8_t n, size_t size = 16) {
  // Filling the body with n gives different values of n different bytes and ids. The pair holds
  // the id first, the reverse of the field order in Local, StemIn and FluffIn.
  return ormek_tx::RelayedTx::wrap(ormek_tx::RelayedSignedJson{Bytes(size, n)});
}

// Order matters: with three peers, scripted picks 0, 1 and 2 select peerA, peerB and peerC.
const std::vector<PeerKey> kPeers = {"peerA", "peerB", "peerC"};

TEST(Relay, LocalTwiceWithinSeenTtlIsRelayedOnce) {
  Harness h;
  auto [id, b] = payload(1);
  EXPECT_TRUE(std::holds_alternative<Stem>(h.relay->handle(Local{b, id}, kPeers, h.t0)));
  // This repeat must not extend the entry's lifetime; otherwise the expiry checked at 300 s would
  // not happen.
  EXPECT_TRUE(std::holds_alternative<Drop>(h.relay->handle(Local{b, id}, kPeers, h.t0 + 299s)));
  EXPECT_EQ(h.fx.lines.back(), "🔁 dandelion: drop " + log_id(id) + "… (already seen)");
  EXPECT_EQ(h.fx.stems.size(), 1u);
  // The seen entry expires at the first tick 300 s or more after it was seen.
  h.relay->tick(h.t0 + 299s);
  // The tick at 299 s has already force-fluffed the stalled stem, but its id is still in the seen
  // set, so the repeat is dropped.
  EXPECT_TRUE(std::holds_alternative<Drop>(h.relay->handle(Local{b, id}, kPeers, h.t0 + 299s)));
  h.relay->tick(h.t0 + 300s);
  EXPECT_FALSE(std::holds_alternative<Drop>(h.relay->handle(Local{b, id}, kPeers, h.t0 + 300s)));
}

// Covers both ways a local transaction skips the stem: no peer to send to, and a draw at or above
// the stem probability. Neither may leave a stem peer or an embargo behind.
TEST(Relay, LocalWithoutPeersOrAboveStemProbabilityIsFluffed) {
  for (bool no_peers : {true, false}) {
    Harness h;
    auto [id, b] = payload(2);
    // Without peers the script stays empty, so the draw of 0.0 chooses a stem and the empty peer
    // list alone causes the fluff.
    if (!no_peers) h.script = {kHigh};
    auto a = h.relay->handle(Local{b, id}, no_peers ? std::vector<PeerKey>{} : kPeers, h.t0);
    EXPECT_TRUE(std::holds_alternative<Fluff>(a));
    EXPECT_EQ(h.fx.applied, std::vector<Bytes>{b});
    EXPECT_EQ(h.fx.published, std::vector<Bytes>{b});
    EXPECT_EQ(h.fx.lines, std::vector<std::string>{"🌸 dandelion: fluff " + log_id(id) + "…"});
    EXPECT_FALSE(h.relay->router().stem_peer());
    EXPECT_FALSE(h.relay->embargoed(id));
  }
}

TEST(Relay, StemHopsAndForwarding) {
  // next is read only in rows where stem is true.
  struct Row { uint8_t hop; uint64_t draw; bool stem; uint8_t next; };
  const Row rows[] = {
      {4, kLow, false, 0},   // 4 + 1 reaches max_hops: fluffed without a draw
      {255, kLow, false, 0}, // saturates at 255
      {3, kLow, true, 4},    // forwarded with hop 4 (draw below 0.75)
      {3, kHigh, false, 0},  // the other quarter fluffs
      {0, kLow, true, 1},
  };
  for (const Row& r : rows) {
    Harness h;
    auto [id, b] = payload(r.hop);
    // The order follows decide: the forwarding draw is consumed first, then the peer pick. Rows
    // that fluff leave the pick unused.
    h.script = {r.draw, 0 /* peer pick */};
    auto a = h.relay->handle(StemIn{b, id, r.hop}, kPeers, h.t0);
    if (r.stem) {
      auto* s = std::get_if<Stem>(&a);
      ASSERT_TRUE(s) << int(r.hop);
      EXPECT_EQ(s->hop, r.next);
      ASSERT_EQ(h.fx.stems.size(), 1u);
      // The outgoing message must carry the increased hop, not the one received, or the hop limit
      // would not be reached along the path.
      EXPECT_EQ(h.fx.stems[0].second, (ormek_tx::StemWireMsg{id, r.next, b}.encode()));
      EXPECT_EQ(h.fx.lines.back(), "🌿 dandelion: stem " + log_id(id) + "… → " + s->peer + " (hop " +
                                       std::to_string(r.next) + ")");
      EXPECT_TRUE(h.relay->embargoed(id));
      EXPECT_TRUE(h.relay->stashed(id));
    } else {
      EXPECT_TRUE(std::holds_alternative<Fluff>(a)) << int(r.hop);
      EXPECT_EQ(h.fx.published.size(), 1u);
      EXPECT_FALSE(h.relay->embargoed(id));
    }
  }
  // The hop-4 row took no draw: the scripted draw is still there for the peer pick.
  Harness h;
  auto [id, b] = payload(9);
  h.script = {kHigh};
  h.relay->handle(StemIn{b, id, 4}, kPeers, h.t0);
  // If decide drew before testing the hop limit, the script would be empty here.
  EXPECT_EQ(h.script.size(), 1u);
}

// Checks the embargo from both sides: one broadcast when no fluff arrives in time, and none when
// the fluff is seen first.
TEST(Relay, FailSafeFluffsAStalledStemOnlyOnce) {
  Harness h;
  auto [id, b] = payload(3);
  ASSERT_TRUE(std::holds_alternative<Stem>(h.relay->handle(Local{b, id}, kPeers, h.t0)));
  // The embargo ends at exactly 30 s: 29 s is too early, and the comparison in tick includes the
  // boundary.
  h.relay->tick(h.t0 + 29s);
  EXPECT_TRUE(h.fx.published.empty());
  h.relay->tick(h.t0 + 30s);
  ASSERT_EQ(h.fx.published, std::vector<Bytes>{b});
  EXPECT_EQ(h.fx.lines.back(), "⏱ dandelion: failsafe force-fluff " + log_id(id) + "… (stem stalled 30s+)");
  h.relay->tick(h.t0 + 60s);
  // The first firing erased the embargo and took the stashed bytes, so later ticks have nothing to
  // send.
  EXPECT_EQ(h.fx.published.size(), 1u);
  EXPECT_FALSE(h.relay->stashed(id));

  // Seen on the topic first: the drop line, and no fail-safe for it.
  Harness g;
  auto [id2, b2] = payload(4);
  g.relay->handle(Local{b2, id2}, kPeers, g.t0);
  // A locally submitted stem is embargoed with applied_here set, so its fluff is a plain repeat.
  // The embargo and stash are cleared before the Drop is returned.
  EXPECT_TRUE(std::holds_alternative<Drop>(g.relay->handle(FluffIn{b2, id2}, kPeers, g.t0 + 5s)));
  EXPECT_EQ(g.fx.lines.back(), "🔁 dandelion: drop " + log_id(id2) + "… (already seen)");
  g.relay->tick(g.t0 + 40s);
  EXPECT_TRUE(g.fx.published.empty());
  EXPECT_FALSE(g.relay->stashed(id2));
}

// A transaction first met on the topic is applied once, and it is not published because gossip
// already carries it.
TEST(Relay, FluffInAppliesOnceAndNeverRepublishes) {
  Harness h;
  auto [id, b] = payload(5);
  EXPECT_TRUE(std::holds_alternative<Applied>(h.relay->handle(FluffIn{b, id}, kPeers, h.t0)));
  EXPECT_TRUE(std::holds_alternative<Drop>(h.relay->handle(FluffIn{b, id}, kPeers, h.t0)));
  EXPECT_EQ(h.fx.applied.size(), 1u);
  EXPECT_TRUE(h.fx.published.empty());
}

TEST(Relay, AStemPassedOnIsAppliedWhenItsFluffArrives) {
  Harness h;
  auto [id, b] = payload(6);
  h.script = {kLow, 0};  // forward, first peer
  // Forwarded as hop 2 and embargoed with applied_here false, which is what later lets the fluff
  // through despite the seen entry.
  ASSERT_TRUE(std::holds_alternative<Stem>(h.relay->handle(StemIn{b, id, 1}, kPeers, h.t0)));
  EXPECT_TRUE(h.fx.applied.empty());
  // The stem comes back around: still seen, still not applied.
  EXPECT_TRUE(std::holds_alternative<Drop>(h.relay->handle(StemIn{b, id, 3}, kPeers, h.t0 + 1s)));
  EXPECT_TRUE(h.fx.applied.empty());
  // Fluffed elsewhere: applied here once, not published, no fail-safe left.
  EXPECT_TRUE(std::holds_alternative<Applied>(h.relay->handle(FluffIn{b, id}, kPeers, h.t0 + 2s)));
  EXPECT_EQ(h.fx.applied, std::vector<Bytes>{b});
  // The first fluff ended the embargo, so nothing exempts the second one from the seen check.
  EXPECT_TRUE(std::holds_alternative<Drop>(h.relay->handle(FluffIn{b, id}, kPeers, h.t0 + 3s)));
  EXPECT_EQ(h.fx.applied.size(), 1u);
  h.relay->tick(h.t0 + 60s);
  EXPECT_TRUE(h.fx.published.empty());
}

// Transactions 30 s apart must share one stem peer until 600 s have passed since the pick; the
// next one then picks afresh.
TEST(Relay, StemPeerServesOneEpoch) {
  Harness h;
  std::vector<PeerKey> chosen;
  // Peer picks scripted: index 1 first; later picks would take index 2.
  h.script = {kLow, 1};
  for (int i = 0; i < 20; ++i) {
    auto [id, b] = payload(uint8_t(10 + i));
    h.script.push_back(kLow);
    h.script.push_back(2);
    auto a = h.relay->handle(Local{b, id}, kPeers, h.t0 + std::chrono::seconds(i * 30));
    chosen.push_back(std::get<Stem>(a).peer);
  }
  for (const PeerKey& p : chosen) EXPECT_EQ(p, "peerB");  // 0..570 s: one epoch
  // Replaces the values left over from the loop, so the call at 600 s reads a draw and then pick
  // 2, which is peerC.
  h.script = {kLow, 2};
  auto [id, b] = payload(99);
  EXPECT_EQ(std::get<Stem>(h.relay->handle(Local{b, id}, kPeers, h.t0 + 600s)).peer, "peerC");
  // With no peer connected the stem peer is forgotten.
  auto [id2, b2] = payload(100);
  // The empty script gives a draw of 0.0, so the relay reaches the empty peer check that clears
  // the stem peer.
  h.relay->handle(Local{b2, id2}, {}, h.t0 + 601s);
  EXPECT_FALSE(h.relay->router().stem_peer());
}

// A stem whose bytes don't hash to its claimed id must be ignored before the id is marked seen;
// otherwise a mismatched message could make the node drop the real transaction.
TEST(Relay, ForgedStemIdLeavesNoTrace) {
  Harness h;
  auto [id, b] = payload(6);
  auto [other, ob] = payload(7);
  (void)ob;
  EXPECT_TRUE(std::holds_alternative<Ignore>(h.relay->handle(StemIn{Bytes{1, 2, 3}, id, 1}, kPeers, h.t0)));
  // Here the bytes are well formed but travel under another payload's id, so only the hash
  // comparison can reject them.
  EXPECT_TRUE(std::holds_alternative<Ignore>(h.relay->handle(StemIn{b, other, 1}, kPeers, h.t0)));
  EXPECT_TRUE(h.fx.lines.empty());
  // The genuine stem uses the same id as the first mismatched one and must still be accepted.
  EXPECT_FALSE(std::holds_alternative<Drop>(h.relay->handle(StemIn{b, id, 1}, kPeers, h.t0)));
}

// With no peers the transaction is fluffed at once; the failure line follows the ordinary fluff
// line, so it is the last one logged.
TEST(Relay, PublishFailureIsReported) {
  Harness h;
  h.fx.publish_error = "no peers subscribed";
  auto [id, b] = payload(8);
  h.relay->handle(Local{b, id}, {}, h.t0);
  EXPECT_EQ(h.fx.lines.back(), "⚠ dandelion: fluff publish on /ormek/g3/txs failed: no peers subscribed");
}

// Sends 50 distinct stems through a relay with small limits and checks every table after each
// insert, not just at the end.
TEST(Relay, TablesStayBounded) {
  Settings s;
  s.max_seen = 8;
  s.max_embargoed = 4;
  s.max_stash = 4;
  // At 100 bytes per payload this allows three entries, so the byte limit takes effect before the
  // count limit of 4. That is why the stash is checked against 3 below.
  s.max_stash_bytes = 3 * 100;
  Harness h(s);
  std::vector<Hash32> ids;
  for (int i = 0; i < 50; ++i) {
    auto [id, b] = payload(uint8_t(i), 88);  // 100 encoded bytes
    ids.push_back(id);
    // The steps are 1 ms and tick is not called, so only the size limits can remove entries, not
    // age.
    h.relay->handle(Local{b, id}, kPeers, h.t0 + std::chrono::milliseconds(i));
    EXPECT_LE(h.relay->router().seen_size(), 8u);
    EXPECT_LE(h.relay->embargoed_size(), 4u);
    EXPECT_LE(h.relay->stash_size(), 3u);
    EXPECT_LE(h.relay->stash_bytes(), 300u);
  }
  // The newest stay, the oldest went first.
  EXPECT_TRUE(h.relay->stashed(ids.back()));
  EXPECT_FALSE(h.relay->stashed(ids.front()));
  // An id pushed out of the seen set is accepted again.
  EXPECT_FALSE(std::holds_alternative<Drop>(
      h.relay->handle(Local{payload(0, 88).second, ids.front()}, kPeers, h.t0 + 1s)));
}

// Runs stems through the real payload check. Each row's id is the hash of its bytes, so an Ignore
// comes from the admissibility test rather than the id comparison.
TEST(Relay, OnlyAdmissiblePayloadsAreRelayed) {
  auto w = ormek_tx::ed25519_keygen();
  ormek_tx::SignedTx stx = ormek_tx::ed25519_sign_tx(ormek_tx::WelfareClaim{w.wallet_id, 5}, w.seed, w.public_key);
  // Writes bytes as a JSON array of numbers; the cast to int makes to_string print each byte's
  // value, so {1, 255} becomes [1,255].
  auto arr = [](const auto& bytes) {
    std::string s = "[";
    for (size_t i = 0; i < bytes.size(); ++i) s += (i ? "," : "") + std::to_string(int(bytes[i]));
    return s + "]";
  };
  // Builds the signed document by hand so that a transaction with an altered signature can be
  // wrapped as easily as a valid one. The encoded tx is inserted unquoted, as a nested JSON value.
  auto doc = [&](const ormek_tx::SignedTx& t) {
    Bytes tx = ormek_tx::OrmekTx::encode(t.tx);
    std::string j = "{\"tx\":" + std::string(tx.begin(), tx.end()) + ",\"from_pubkey\":" + arr(t.from_pubkey) +
                    ",\"nonce\":0,\"sig_scheme\":\"Ed25519Hot\",\"sig\":" + arr(t.sig) + ",\"pubkey\":" +
                    arr(t.pubkey) + "}";
    return ormek_tx::RelayedTx::wrap(ormek_tx::RelayedSignedJson{Bytes(j.begin(), j.end())});
  };
  ormek_tx::SignedTx bad = stx;
  // Flipping a single bit keeps the document well formed, so the signature check is what must
  // refuse it.
  bad.sig[0] ^= 1;
  auto good = doc(stx), forged = doc(bad);
  auto shielded = ormek_tx::RelayedTx::wrap(ormek_tx::RelayedShielded{ormek_tx::RegisterRequest{}});
  struct Row { std::pair<Hash32, Bytes> p; bool relayed; };
  // In order: valid signature, altered signature, a wrapper whose body is not JSON, a non-JSON
  // payload kind that needs only to decode, and a lone byte that does not decode although its id
  // matches.
  const Row rows[] = {{good, true}, {forged, false}, {payload(1), false}, {shielded, true},
                      {{vesk_blake3::hash(Bytes{9}), Bytes{9}}, false}};
  for (const Row& r : rows) {
    Harness h({}, false);
    auto a = h.relay->handle(StemIn{r.p.second, r.p.first, 1}, kPeers, h.t0);
    EXPECT_EQ(!std::holds_alternative<Ignore>(a), r.relayed);
  }
}

TEST(Relay, UnitDrawAndLogId) {
  EXPECT_EQ(unit_draw(0), 0.0);
  EXPECT_LT(unit_draw(UINT64_MAX), 1.0);
  // 2^63 shifted right by 11 is 2^52, and 2^52 times 2^-53 is exactly 0.5.
  EXPECT_EQ(unit_draw(uint64_t(1) << 63), 0.5);
  Hash32 id{};
  id[0] = 0xAB;
  id[3] = 0x01;
  // Bytes ab 00 00 01 show that leading zeros within each byte are kept and that the fourth byte
  // is the last one printed.
  EXPECT_EQ(log_id(id), "ab000001");
}

}  // namespace
}  // namespace ormek_dandelion
