// Gossipsub settings checks, strict signing and the router's handling of peers'
// messages, including a flood of junk.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "gossip_router.hpp"
#include "kad.hpp"
#include "vesk_core/random.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {
namespace {

using namespace std::chrono_literals;

namespace ed = vesk_sqisign::ed25519;

TEST(GossipsubConfig, BoundsAndTheirErrorTexts) {
  const char* first = "The ineauality doesn't hold mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high";
  const char* second = "The inequality doesn't hold mesh_outbound_min <= self.config.mesh_n / 2";
  struct Case { const char* low; const char* high; const char* out; const char* error; };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr}, {"7", nullptr, nullptr, first}, {nullptr, "5", nullptr, first},
      {nullptr, nullptr, "2", first},       {"5", nullptr, "4", second},    {"+3", nullptr, nullptr, nullptr},
      {"-3", nullptr, nullptr, nullptr},    {" 3", nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("VESK_GOSSIPSUB_MESH_N_LOW", c.low);
    set("VESK_GOSSIPSUB_MESH_N_HIGH", c.high);
    set("VESK_GOSSIPSUB_MESH_OUTBOUND_MIN", c.out);
    auto cfg = GossipsubConfig::from_env();
    auto v = cfg.validate();
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.error);
    } else {
      EXPECT_TRUE(v);
    }
  }
  unsetenv("VESK_GOSSIPSUB_MESH_N_LOW");
  unsetenv("VESK_GOSSIPSUB_MESH_N_HIGH");
  unsetenv("VESK_GOSSIPSUB_MESH_OUTBOUND_MIN");
  setenv("VESK_GOSSIPSUB_MESH_N_LOW", "+3", 1);
  EXPECT_EQ(GossipsubConfig::from_env().mesh_n_low, 3u);
  setenv("VESK_GOSSIPSUB_MESH_N_LOW", "-3", 1);
  EXPECT_EQ(GossipsubConfig::from_env().mesh_n_low, 1u);
  unsetenv("VESK_GOSSIPSUB_MESH_N_LOW");
  auto d = GossipsubConfig::from_env();
  EXPECT_EQ(std::tuple(d.mesh_n_low, d.mesh_n, d.mesh_n_high, d.mesh_outbound_min), std::tuple(1u, 6u, 8u, 0u));
}

struct Author {
  ed::KeyPair key = ed::keypair_from_seed(vesk_core::os_random_array<32>());
  PeerId id = PeerId::from_ed25519(key.public_key);
  uint64_t seq = 1;
  PubsubMessage make(const std::string& topic, const std::string& data) {
    PubsubMessage m;
    m.from = id.to_bytes();
    m.data = vesk_core::to_bytes(data);
    m.seqno = Bytes(8);
    vesk_core::store_be64(m.seqno->data(), seq++);
    m.topic = topic;
    Bytes to_sign = vesk_core::to_bytes(kPubsubSignPrefix);
    vesk_core::append(to_sign, encode_message(m, false));
    auto sig = ed::sign(key, to_sign);
    m.signature = Bytes(sig.begin(), sig.end());
    return m;
  }
};

PubsubRpc rpc_of(std::vector<PubsubMessage> messages) {
  PubsubRpc r;
  r.messages = std::move(messages);
  return r;
}

struct RouterFixture : ::testing::Test {
  void SetUp() override { build(GossipsubConfig{}); }
  // A fresh router with `config`, its two peers in the mesh, nothing recorded.
  void build(GossipsubConfig config) {
    sent.clear();
    delivered.clear();
    frames.clear();
    breaches.clear();
    GossipRouter::Output out;
    out.send = [this](const PeerId& p, const PubsubRpc& rpc) { sent.emplace_back(p, rpc); };
    out.send_frame = [this](const PeerId& p, const SharedFrame& f) {
      frames.emplace_back(p, f);
      auto len = read_uvarint(*f);
      auto rpc = decode_rpc(ByteSpan(*f).subspan(len.length));
      ASSERT_TRUE(rpc);
      sent.emplace_back(p, *rpc);
    };
    if (!config.bulk_topics.empty())
      out.send_bulk_frame = [this, record = out.send_frame](const PeerId& p, const SharedFrame& f) {
        ++bulk_frames;
        record(p, f);
      };
    out.over_budget = [this](const PeerId& p, Resource r) { breaches.emplace_back(p, r); };
    out.validate = [this](const PeerId& p, const PubsubMessage& m) { return !validator || validator(p, m); };
    out.emit = [this](Event e) {
      if (auto* m = std::get_if<event::GossipMessage>(&e)) delivered.push_back(*m);
    };
    out.sign = [this](ByteSpan msg) {
      auto s = ed::sign(self.key, msg);
      return Bytes(s.begin(), s.end());
    };
    router = std::make_unique<GossipRouter>(config, budget, self.id, encode_ed25519_public_key(self.key.public_key), out);
    ASSERT_TRUE(router->subscribe(topic));
    router->peer_added(neighbour, true, true);
    router->peer_added(other, false, true);
    PubsubRpc subs;
    subs.subscriptions.push_back({true, topic});
    router->handle_rpc(neighbour, subs);
    router->handle_rpc(other, subs);
    router->heartbeat();  // both join the mesh
    sent.clear();
  }
  std::string topic = "/ormek/g3/blocks";
  Author self, author;
  PeerId neighbour = PeerId::random(), other = PeerId::random();
  std::unique_ptr<GossipRouter> router;
  std::vector<std::pair<PeerId, PubsubRpc>> sent;
  std::vector<event::GossipMessage> delivered;
  std::vector<std::pair<PeerId, SharedFrame>> frames;
  std::vector<std::pair<PeerId, Resource>> breaches;
  size_t bulk_frames = 0;
  PeerBudget budget;
  std::function<bool(const PeerId&, const PubsubMessage&)> validator;
};

TEST_F(RouterFixture, DeliversOnceForwardsAndDropsBadSignatures) {
  PubsubRpc rpc;
  rpc.messages.push_back(author.make(topic, "block-1"));
  router->handle_rpc(neighbour, rpc);
  router->handle_rpc(other, rpc);  // duplicate through another peer
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].author, author.id);
  EXPECT_EQ(delivered[0].propagation_source, neighbour);
  EXPECT_EQ(delivered[0].message_id, author.id.to_base58() + "1");
  EXPECT_EQ(delivered[0].data, vesk_core::to_bytes("block-1"));
  EXPECT_EQ(delivered[0].topic, topic);
  // Forwarded to the other mesh member only.
  size_t forwards = 0;
  for (auto& [p, r] : sent)
    if (!r.messages.empty()) {
      EXPECT_EQ(p, other);
      ++forwards;
    }
  EXPECT_EQ(forwards, 1u);

  auto bad = author.make(topic, "block-2");
  (*bad.signature)[5] ^= 1;
  auto unsigned_msg = author.make(topic, "block-3");
  unsigned_msg.signature.reset();
  auto wrong_key = author.make(topic, "block-4");
  wrong_key.key = encode_ed25519_public_key(self.key.public_key);
  PubsubRpc junk;
  junk.messages = {bad, unsigned_msg, wrong_key, author.make("/not/ours", "x")};
  router->handle_rpc(neighbour, junk);
  EXPECT_EQ(delivered.size(), 1u);
  // The real block-2, after its forgery, still gets through.
  auto real = author.make(topic, "block-2");
  real.seqno = bad.seqno;
  real.signature = author.make(topic, "unused").signature;  // wrong: signed other data
  PubsubRpc again;
  again.messages.push_back(real);
  router->handle_rpc(neighbour, again);
  EXPECT_EQ(delivered.size(), 1u);
}

// A heartbeat tells subscribers outside the mesh (only them) of the recent messages of
// each topic, in the order they arrived, and tells no one of a topic no outsider
// subscribes to.

// Without ids in the events, the same message is delivered once and forwarded as the
// same bytes; only the unread id text is left out.
TEST_F(RouterFixture, MessageIdsLeftOutOfEventsChangeNothingElse) {
  auto m = author.make(topic, "block-1");
  std::vector<std::vector<uint8_t>> forwarded;
  for (bool ids : {true, false}) {
    GossipsubConfig c;
    c.deliver_message_ids = ids;
    build(c);
    PubsubRpc rpc;
    rpc.messages.push_back(m);
    router->handle_rpc(neighbour, rpc);
    router->handle_rpc(other, rpc);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message_id, ids ? author.id.to_base58() + "1" : std::string());
    EXPECT_EQ(delivered[0].author, author.id);
    EXPECT_EQ(delivered[0].data, vesk_core::to_bytes("block-1"));
    EXPECT_EQ(*delivered[0].seqno.rbegin(), 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, other);
    forwarded.emplace_back(frames[0].second->begin(), frames[0].second->end());
  }
  EXPECT_EQ(forwarded[0], forwarded[1]);
}
TEST_F(RouterFixture, HeartbeatTellsOnlyOutsidersOfRecentIdsInOrder) {
  PeerId outsider = PeerId::random();
  router->peer_added(outsider, false, true);
  PubsubRpc subs;
  subs.subscriptions.push_back({true, topic});
  router->handle_rpc(outsider, subs);  // a mesh of two needs no graft: it stays outside
  const std::string side = "/ormek/g3/side";
  ASSERT_TRUE(router->subscribe(side));
  std::vector<std::string> ids;
  for (const char* data : {"b1", "b2", "b3"}) {
    PubsubRpc rpc;
    rpc.messages.push_back(author.make(topic, data));
    rpc.messages.push_back(author.make(side, data));  // no outsider subscribes to it
    router->handle_rpc(neighbour, rpc);
  }
  ASSERT_EQ(delivered.size(), 6u);
  for (auto& d : delivered)
    if (d.topic == topic) ids.push_back(d.message_id);
  sent.clear();
  router->heartbeat();
  std::vector<std::pair<PeerId, PubsubRpc::IHave>> told;
  for (auto& [p, r] : sent)
    for (auto& ih : r.ihave) told.emplace_back(p, ih);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, outsider);
  EXPECT_EQ(told[0].second.topic, topic);
  std::vector<std::string> got;
  for (auto& id : told[0].second.ids) got.emplace_back(id.begin(), id.end());
  EXPECT_EQ(got, ids);
}

// An author busy enough to have its key checked with precomputed tables keeps the
// strict verdicts: altered messages, a non-canonical S and a signature whose R is the
// identity point (valid under the cofactorless equation, which the author's own secret
// makes easy to build, refused by the strict rules) are all dropped, and its next
// genuine message still gets through.
TEST_F(RouterFixture, BusyAuthorKeepsStrictSignatureVerdicts) {
  for (int i = 0; i < 100; ++i) {
    PubsubRpc rpc;
    rpc.messages.push_back(author.make(topic, "warm " + std::to_string(i)));
    router->handle_rpc(i % 2 ? neighbour : other, rpc);
  }
  ASSERT_EQ(delivered.size(), 100u);
  auto resign = [&](PubsubMessage& m, const std::array<uint8_t, 64>& sig) { m.signature = Bytes(sig.begin(), sig.end()); };
  auto signed_bytes = [](const PubsubMessage& m) {
    Bytes b = vesk_core::to_bytes(kPubsubSignPrefix);
    vesk_core::append(b, encode_message(m, false));
    return b;
  };
  // S = h * a with R the identity: [S]B - [h]A is the identity, R's encoding.
  auto identity_r = [&](PubsubMessage& m) {
    std::array<uint8_t, 64> sig{};
    sig[0] = 1;
    uint8_t expanded[64], h_wide[64], h[32];
    crypto_hash_sha512(expanded, author.key.seed.data(), 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    Bytes msg = signed_bytes(m);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, author.key.public_key.data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, h_wide);
    crypto_core_ed25519_scalar_reduce(h, h_wide);
    uint8_t a[64] = {}, a_red[32];
    std::copy(expanded, expanded + 32, a);
    crypto_core_ed25519_scalar_reduce(a_red, a);
    crypto_core_ed25519_scalar_mul(sig.data() + 32, h, a_red);
    // The equation holds, so only the strict rules refuse it.
    ASSERT_TRUE(ed::verify_plain(author.key.public_key, msg, sig));
    ASSERT_FALSE(ed::verify_strict(author.key.public_key, msg, sig));
    resign(m, sig);
  };
  auto s_plus_order = [&](PubsubMessage& m) {
    static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::array<uint8_t, 64> sig;
    std::copy(m.signature->begin(), m.signature->end(), sig.begin());
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = unsigned(sig[32 + i]) + L[i] + carry;
      sig[32 + i] = uint8_t(v);
      carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);
    resign(m, sig);
  };
  const std::vector<std::pair<std::string, std::function<void(PubsubMessage&)>>> forgeries = {
      {"R bit", [](PubsubMessage& m) { (*m.signature)[3] ^= 4; }},
      {"S bit", [](PubsubMessage& m) { (*m.signature)[40] ^= 1; }},
      {"data", [](PubsubMessage& m) { m.data.push_back('!'); }},
      {"S + L", s_plus_order},
      {"identity R", identity_r},
  };
  for (auto& [name, forge] : forgeries) {
    SCOPED_TRACE(name);
    auto m = author.make(topic, "forged");
    forge(m);
    PubsubRpc rpc;
    rpc.messages.push_back(m);
    router->handle_rpc(neighbour, rpc);
    EXPECT_EQ(delivered.size(), 100u);
  }
  PubsubRpc good;
  good.messages.push_back(author.make(topic, "genuine"));
  router->handle_rpc(neighbour, good);
  ASSERT_EQ(delivered.size(), 101u);
  EXPECT_EQ(delivered.back().data, vesk_core::to_bytes("genuine"));
}

// Copies of a message from further mesh peers are left undecoded: exactly the messages
// handle_rpc passes over without a trace, never one it would deliver or count as bad.
TEST_F(RouterFixture, OnlyMessagesPassedOverSilentlyAreLeftUndecoded) {
  auto fresh = author.make(topic, "block-1");
  PubsubRpc first;
  first.messages.push_back(fresh);
  router->handle_rpc(neighbour, first);
  ASSERT_EQ(delivered.size(), 1u);
  auto no_author = author.make(topic, "x");
  no_author.from.reset();
  auto long_author = author.make(topic, "x");
  long_author.from = Bytes(kMaxPeerIdBytes + 1, 0);
  auto short_seqno = fresh;
  short_seqno.seqno->pop_back();
  auto junk_author = fresh;
  junk_author.from = Bytes(10, 0x55);
  const struct {
    const char* name;
    PubsubMessage m;
    bool ignorable;
  } cases[] = {
      {"seen", fresh, true},
      {"seen, altered data", [&] { auto m = fresh; m.data.push_back(1); return m; }(), true},
      {"other topic", author.make("/not/ours", "x"), true},
      {"new", author.make(topic, "block-2"), false},
      {"no author", no_author, false},
      {"author longer than a peer id", long_author, false},
      {"seqno of 7 bytes", short_seqno, false},
      {"author not a peer id", junk_author, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PubsubRpc rpc;
    rpc.messages.push_back(c.m);
    Bytes wire = encode_rpc(rpc);
    MessageHead head;
    auto all = decode_rpc(wire, [&](const MessageHead& h) {
      head = h;
      return false;
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(router->ignorable(head), c.ignorable);
    auto some = decode_rpc(wire, [&](const MessageHead& h) { return router->ignorable(h); });
    ASSERT_TRUE(some);
    EXPECT_EQ(some->messages.size(), c.ignorable ? 0u : 1u);
  }
  // What is kept decodes whole, and a malformed message after a skipped one still
  // makes the whole RPC junk.
  PubsubRpc mixed;
  mixed.messages = {fresh, author.make(topic, "block-3")};
  mixed.subscriptions.push_back({true, "/extra"});
  Bytes wire = encode_rpc(mixed);
  auto kept = decode_rpc(wire, [&](const MessageHead& h) { return router->ignorable(h); });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->messages.size(), 1u);
  EXPECT_EQ(kept->messages[0].data, vesk_core::to_bytes("block-3"));
  EXPECT_EQ(kept->messages[0].signature, mixed.messages[1].signature);
  EXPECT_EQ(kept->subscriptions.size(), 1u);
  PubsubRpc only_fresh;
  only_fresh.messages.push_back(fresh);
  Bytes broken = encode_rpc(only_fresh);
  for (uint8_t b : {0x12, 0x05, 0x0a}) broken.push_back(b);
  EXPECT_FALSE(decode_rpc(broken, [&](const MessageHead& h) { return router->ignorable(h); }));
}

TEST_F(RouterFixture, JunkFloodKeepsMemoryBoundedAndDeliveryGoing) {
  for (int i = 0; i < 2000; ++i) {
    PubsubRpc rpc;
    auto m = author.make(i % 2 ? topic : "/junk/" + std::to_string(i), "junk");
    (*m.signature)[0] ^= 1;
    rpc.messages.push_back(m);
    rpc.subscriptions.push_back({true, "/junk/topic/" + std::to_string(i)});
    rpc.iwant.push_back(vesk_core::to_bytes("nope" + std::to_string(i)));
    PubsubRpc::IHave ih{topic, {}};
    for (int k = 0; k < 50; ++k) ih.ids.push_back(vesk_core::to_bytes(std::to_string(i * 100 + k)));
    rpc.ihave.push_back(ih);
    router->handle_rpc(neighbour, rpc);
    if (i % 100 == 0) router->heartbeat();
  }
  EXPECT_EQ(router->seen_size(), 0u);
  EXPECT_EQ(router->cache_size(), 0u);
  // IWANTs we sent are capped per heartbeat window.
  size_t asked = 0;
  for (auto& [p, r] : sent) asked += r.iwant.size();
  EXPECT_LE(asked, 21u * GossipsubConfig{}.max_ihave_length);
  PubsubRpc good;
  good.messages.push_back(author.make(topic, "real block"));
  router->handle_rpc(other, good);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, vesk_core::to_bytes("real block"));
  for (int i = 0; i < 10; ++i) router->heartbeat();
  EXPECT_EQ(router->cache_size(), 0u);  // aged out of the 5-heartbeat history
  // The flooding peer was reported once, for its bad messages, and then ignored.
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0], std::pair(neighbour, Resource::BadMessages));
}

// One cached 200 KiB message asked for 5,000 times in one IWANT: sent once, as the
// very buffer that was forwarded; asked again, at most the retransmission cap.
TEST_F(RouterFixture, WantRequestsAreDeduplicatedBudgetedAndShared) {
  PubsubRpc rpc;
  rpc.messages.push_back(author.make(topic, std::string(200 << 10, 'b')));
  router->handle_rpc(other, rpc);
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(frames.size(), 1u);  // forwarded to the neighbour
  const Bytes* cached = frames[0].second.get();
  frames.clear();
  Bytes id = vesk_core::to_bytes(delivered[0].message_id);
  PubsubRpc want;
  want.iwant.assign(5000, id);
  router->handle_rpc(neighbour, want);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].second.get(), cached) << "the cached frame must be sent by reference";
  for (int i = 0; i < 5; ++i) {
    router->heartbeat();
    router->handle_rpc(neighbour, want);
  }
  EXPECT_EQ(frames.size(), budget.max_retransmissions);
  EXPECT_TRUE(breaches.empty());
  // More distinct ids in one heartbeat than the budget allows: the peer is reported.
  PubsubRpc storm;
  for (size_t i = 0; i <= budget.max_want_ids_per_heartbeat; ++i) storm.iwant.push_back(vesk_core::to_bytes("id" + std::to_string(i)));
  router->handle_rpc(neighbour, storm);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0], std::pair(neighbour, Resource::WantIds));
}

// Ids are kept inline up to a fixed length. Every id the router can make fits (the
// longest author text, 44 bytes of 0xff, with the longest sequence number), and an id
// from a peer's IHAVE or IWANT is judged by its whole text: one that only starts with
// a known id, or is longer than any kept, is unknown (asked for, never answered).
TEST_F(RouterFixture, MessageIdsAreJudgedByTheirWholeText) {
  EXPECT_LE(base58_encode(Bytes(kMaxPeerIdBytes, 0xff)).size() + std::to_string(UINT64_MAX).size(),
            MessageIdKey::kCapacity);
  PubsubRpc rpc;
  rpc.messages.push_back(author.make(topic, "block"));
  router->handle_rpc(other, rpc);
  ASSERT_EQ(delivered.size(), 1u);
  const std::string known = delivered[0].message_id;
  ASSERT_LT(known.size(), MessageIdKey::kCapacity);
  struct Case {
    const char* what;
    std::string id;
    bool seen;
  };
  const Case cases[] = {
      {"the delivered id", known, true},
      {"one character longer", known + "7", false},
      {"one character shorter", known.substr(0, known.size() - 1), false},
      {"at the capacity", known + std::string(MessageIdKey::kCapacity - known.size(), '1'), false},
      {"past the capacity, starting with the id", known + std::string(MessageIdKey::kCapacity + 1 - known.size(), '1'), false},
      {"far past it", known + std::string(5000, '1'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    sent.clear();
    frames.clear();
    PubsubRpc have;
    have.ihave.push_back({topic, {vesk_core::to_bytes(c.id)}});
    router->handle_rpc(neighbour, have);
    bool asked = false;
    for (auto& [p, r] : sent)
      for (auto& w : r.iwant) asked |= p == neighbour && w == vesk_core::to_bytes(c.id);
    EXPECT_EQ(asked, !c.seen) << c.what;
    PubsubRpc want;
    want.iwant.push_back(vesk_core::to_bytes(c.id));
    router->handle_rpc(neighbour, want);
    EXPECT_EQ(frames.size(), c.seen ? 1u : 0u) << c.what;
  }
  EXPECT_TRUE(breaches.empty());
}

// An id spells the sequence number in decimal, whatever its length (so the id's tail
// past the author text takes every length), and the id the router makes for a copy is
// the one it finds again: from the next copy, and from the same text in an IHAVE.
TEST_F(RouterFixture, MessageIdsSpellEverySequenceNumber) {
  const uint64_t seqnos[] = {0,
                             1,
                             9,
                             10,
                             99,
                             100,
                             12345678,
                             99999999,
                             100000000,
                             1000000000000000ull,
                             9999999999999999ull,
                             10000000000000000ull,
                             10000000000000001ull,
                             10000000099999999ull,
                             1234567890123456789ull,
                             1800000000000000000ull,
                             9999999999999999999ull,
                             10000000000000000000ull,
                             UINT64_MAX};
  for (uint64_t seq : seqnos) {
    delivered.clear();
    author.seq = seq;
    PubsubRpc rpc;
    rpc.messages.push_back(author.make(topic, "m" + std::to_string(seq)));
    router->handle_rpc(neighbour, rpc);
    router->handle_rpc(other, rpc);  // a second copy: the same id, seen
    ASSERT_EQ(delivered.size(), 1u) << seq;
    const std::string id = author.id.to_base58() + std::to_string(seq);
    EXPECT_EQ(delivered[0].message_id, id);
    sent.clear();
    PubsubRpc have;
    have.ihave.push_back({topic, {vesk_core::to_bytes(id)}});
    router->handle_rpc(other, have);
    for (auto& [p, r] : sent) EXPECT_TRUE(r.iwant.empty()) << seq;
  }
}

// The author is parsed (at most 44 bytes) before anything is computed from a
// message: a 250 KB `from` is refused as a bad message, and its id is never encoded.
TEST_F(RouterFixture, OverlongAuthorIsRefusedBeforeAnyWork) {
  auto m = author.make(topic, "x");
  m.from = Bytes(250000, 0x41);
  EXPECT_EQ(default_message_id(m), std::to_string(author.seq - 1));
  EXPECT_FALSE(verify_signed_message(m));
  PubsubRpc rpc;
  for (size_t i = 0; i <= budget.max_bad_messages; ++i) rpc.messages.push_back(m);
  router->handle_rpc(neighbour, rpc);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(router->seen_size(), 0u);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0], std::pair(neighbour, Resource::BadMessages));
}

// The application sees a message before it is forwarded; a refused one is neither
// delivered nor forwarded, and its copies from other peers stay refused.
TEST_F(RouterFixture, ValidationHookRunsBeforeForwarding) {
  std::vector<std::string> asked;
  validator = [&](const PeerId& p, const PubsubMessage& m) {
    EXPECT_EQ(p, neighbour);
    asked.emplace_back(m.data.begin(), m.data.end());
    return m.data != vesk_core::to_bytes("refused");
  };
  PubsubRpc rpc;
  rpc.messages = {author.make(topic, "refused"), author.make(topic, "accepted")};
  router->handle_rpc(neighbour, rpc);
  router->handle_rpc(other, rpc);
  EXPECT_EQ(asked, (std::vector<std::string>{"refused", "accepted"}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, vesk_core::to_bytes("accepted"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, other);
}

TEST_F(RouterFixture, TopicsAndBackoffsStayWithinTheBudget) {
  // PRUNEs for topics we do not subscribe to leave nothing behind; one for ours does,
  // until the peer goes.
  PubsubRpc prunes;
  for (int i = 0; i < 2000; ++i) prunes.prune.push_back({"/other/" + std::to_string(i), 3600});
  prunes.prune.push_back({topic, 3600});
  router->handle_rpc(neighbour, prunes);
  EXPECT_EQ(router->backoff_size(), 1u);
  router->peer_removed(neighbour);
  EXPECT_EQ(router->backoff_size(), 0u);
  EXPECT_TRUE(breaches.empty());

  struct Case { size_t topics; size_t length; std::optional<Resource> breach; };
  const Case cases[] = {
      {budget.max_topics, 10, std::nullopt},
      {budget.max_topics + 1, 10, Resource::Topics},
      {1, budget.max_topic_length, std::nullopt},
      {1, budget.max_topic_length + 1, Resource::TopicLength},
  };
  for (auto& c : cases) {
    PeerId p = PeerId::random();
    router->peer_added(p, false, true);
    PubsubRpc subs;
    for (size_t i = 0; i < c.topics; ++i) {
      std::string t = std::to_string(i);
      subs.subscriptions.push_back({true, t + std::string(c.length - t.size(), '/')});
    }
    breaches.clear();
    router->handle_rpc(p, subs);
    if (c.breach) {
      ASSERT_EQ(breaches.size(), 1u) << c.topics << " " << c.length;
      EXPECT_EQ(breaches[0], std::pair(p, *c.breach));
    } else {
      EXPECT_TRUE(breaches.empty()) << c.topics << " " << c.length;
    }
    router->peer_removed(p);
  }
}

TEST_F(RouterFixture, PublishRefusesOversizeAndNeedsPeers) {
  auto ok = router->publish(topic, vesk_core::to_bytes("mine"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->substr(0, 8), "12D3KooW");
  size_t copies = 0;
  for (auto& [p, r] : sent)
    for (auto& m : r.messages) {
      ++copies;
      EXPECT_TRUE(verify_signed_message(m));
      EXPECT_EQ(*ok, default_message_id(m));  // the id the receivers compute
    }
  EXPECT_EQ(copies, 2u);  // flood publishing: every subscribed peer
  auto big = router->publish(topic, Bytes(1 << 20, 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "MessageTooLarge");
  auto none = router->publish("/nobody/listens", vesk_core::to_bytes("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "InsufficientPeers");
}

// On a content-id topic the same data is one message whoever wrote it: delivered and
// forwarded once, published again on request; other topics keep author-and-number ids.
TEST_F(RouterFixture, ContentIdTopicsMakeOneMessageOfTheSameData) {
  const std::string blocks = topic;
  topic = "/ormek/g3/finality-votes";
  GossipsubConfig config;
  config.content_id_topics = {topic};
  build(config);
  ASSERT_TRUE(router->subscribe(blocks));
  Author second;
  const std::string vote = "{\"grandpa\":\"vote\"}";
  const std::string id = content_message_id(topic, vesk_core::as_bytes(vote));
  EXPECT_EQ(id.size(), 41u);
  EXPECT_NE(id, content_message_id(blocks, vesk_core::as_bytes(vote)));

  auto messages_sent = [this] {
    size_t n = 0;
    for (auto& [p, r] : sent) n += r.messages.size();
    sent.clear();
    return n;
  };
  const auto first = author.make(topic, vote);
  router->handle_rpc(neighbour, rpc_of({first}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message_id, id);
  EXPECT_EQ(messages_sent(), 1u);  // forwarded to the other mesh peer
  // The same bytes from another author, or the same author again: nothing more.
  router->handle_rpc(other, rpc_of({second.make(topic, vote), author.make(topic, vote)}));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(messages_sent(), 0u);
  // A repeat is decoded (its id needs the data), then passed over.
  EXPECT_FALSE(router->ignorable({ByteSpan(*first.from), ByteSpan(*first.seqno), topic}));
  // This node's publish of the same bytes has the same id and is sent, not refused.
  auto mine = router->publish(topic, vesk_core::to_bytes(vote));
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, id);
  EXPECT_EQ(messages_sent(), 2u);
  EXPECT_EQ(router->cache_size(), 1u);
  // Other data is another message.
  router->handle_rpc(neighbour, rpc_of({second.make(topic, vote + " ")}));
  EXPECT_EQ(delivered.size(), 2u);

  // Another topic: two authors' equal data are two messages.
  router->handle_rpc(neighbour, rpc_of({author.make(blocks, vote), second.make(blocks, vote)}));
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_TRUE(delivered[2].message_id.starts_with(author.id.to_base58()));
  EXPECT_TRUE(delivered[3].message_id.starts_with(second.id.to_base58()));
}

// An own publish the unless_seen test picks is refused when the same bytes were seen
// already (from any author, or published here before), and goes out when they were not;
// other content-id messages are sent again as before.
TEST_F(RouterFixture, UnlessSeenPublishesAreNotRepeated) {
  topic = "/ormek/g3/finality-votes";
  GossipsubConfig config;
  config.content_id_topics = {topic};
  config.unless_seen = [this](std::string_view t, ByteSpan data) {
    return t == topic && vesk_core::as_chars(data).starts_with("commit");
  };
  build(config);
  auto messages_sent = [this] {
    size_t n = 0;
    for (auto& [p, r] : sent) n += r.messages.size();
    sent.clear();
    return n;
  };
  router->handle_rpc(neighbour, rpc_of({author.make(topic, "commit 7"), author.make(topic, "vote 7")}));
  ASSERT_EQ(delivered.size(), 2u);
  sent.clear();
  auto again = router->publish(topic, vesk_core::to_bytes("commit 7"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Duplicate");
  EXPECT_EQ(messages_sent(), 0u);
  EXPECT_TRUE(router->publish(topic, vesk_core::to_bytes("vote 7")));  // sent again: a peer may lack it
  EXPECT_EQ(messages_sent(), 2u);
  ASSERT_TRUE(router->publish(topic, vesk_core::to_bytes("commit 8")));  // new bytes: out to both
  EXPECT_EQ(messages_sent(), 2u);
  EXPECT_FALSE(router->publish(topic, vesk_core::to_bytes("commit 8")));  // our own, once
  EXPECT_EQ(messages_sent(), 0u);
}

// Messages of a bulk topic leave through the bulk queue (forwards, publishes and IWANT
// answers alike); every other topic's through the priority one.
// A bulk topic keeps a mesh of its own degree beside the others' D: joined with D peers,
// grafted up to D below D_low, cut back to D above D_high. Its bounds are checked too.
TEST_F(RouterFixture, BulkTopicsKeepAMeshOfTheirOwnDegree) {
  const std::string blocks = topic;
  topic = "/ormek/g3/finality-votes";
  GossipsubConfig config;
  config.bulk_topics = {topic};
  build(config);
  std::vector<PeerId> peers{neighbour, other};
  PubsubRpc subs;
  subs.subscriptions.push_back({true, topic});
  subs.subscriptions.push_back({true, blocks});
  for (int i = 0; i < 10; ++i) {
    peers.push_back(PeerId::random());
    router->peer_added(peers.back(), false, true);
  }
  for (auto& p : peers) router->handle_rpc(p, subs);
  ASSERT_TRUE(router->subscribe(blocks));
  EXPECT_EQ(router->mesh_peers(blocks).size(), config.mesh_n);
  EXPECT_EQ(router->mesh_peers(topic).size(), 2u);  // joined when only two peers were there
  // Two peers leave the mesh (pruned by them): below D_low, grafted back up to D.
  for (auto& p : router->mesh_peers(topic)) {
    PubsubRpc pr;
    pr.prune.push_back({topic, 1});
    router->handle_rpc(p, pr);
  }
  EXPECT_TRUE(router->mesh_peers(topic).empty());
  router->heartbeat();
  EXPECT_EQ(router->mesh_peers(topic).size(), config.bulk_mesh_n);
  // Every peer grafts itself: above D_high, cut back to D at the next heartbeat.
  PubsubRpc g;
  g.graft.push_back(topic);
  for (auto& p : peers) router->handle_rpc(p, g);
  EXPECT_GT(router->mesh_peers(topic).size(), config.bulk_mesh_n_high);
  router->heartbeat();
  EXPECT_EQ(router->mesh_peers(topic).size(), config.bulk_mesh_n);
  EXPECT_EQ(router->mesh_peers(blocks).size(), config.mesh_n);

  const char* bulk_error = "The inequality doesn't hold 1 <= bulk_mesh_n_low <= bulk_mesh_n <= bulk_mesh_n_high";
  struct Case {
    size_t low, n, high;
    bool ok;
  };
  for (const Case c : {Case{2, 3, 4, true}, Case{1, 1, 1, true}, Case{0, 3, 4, false}, Case{4, 3, 4, false},
                       Case{2, 5, 4, false}}) {
    GossipsubConfig b;
    b.bulk_mesh_n_low = c.low;
    b.bulk_mesh_n = c.n;
    b.bulk_mesh_n_high = c.high;
    auto v = b.validate();
    EXPECT_EQ(bool(v), c.ok) << c.low << " " << c.n << " " << c.high;
    if (!v) {
      EXPECT_EQ(v.error(), bulk_error);
    }
  }
}

// A bulk topic's ids are told to gossip_lazy outsiders, in the heartbeat after they came
// only; another topic's to a quarter of the outsiders (at least gossip_lazy), for
// history_gossip heartbeats.
TEST_F(RouterFixture, BulkTopicIdsAreToldOnceToFewOutsiders) {
  struct Case {
    bool bulk;
    size_t told_peers, ids_second_heartbeat;
  };
  const GossipsubConfig defaults;
  for (const Case c : {Case{false, 10, 3}, Case{true, defaults.gossip_lazy, 1}}) {
    SCOPED_TRACE(c.bulk);
    GossipsubConfig config;
    if (c.bulk) config.bulk_topics = {topic};
    build(config);
    PubsubRpc subs;
    subs.subscriptions.push_back({true, topic});
    for (int i = 0; i < 40; ++i) {  // a mesh of two needs no graft: they stay outside
      PeerId p = PeerId::random();
      router->peer_added(p, false, true);
      router->handle_rpc(p, subs);
    }
    auto told = [&] {
      sent.clear();
      router->heartbeat();
      std::set<PeerId> peers;
      size_t ids = 0;
      for (auto& [p, r] : sent)
        for (auto& ih : r.ihave) {
          peers.insert(p);
          ids = std::max(ids, ih.ids.size());
        }
      return std::pair(peers.size(), ids);
    };
    router->handle_rpc(neighbour, rpc_of({author.make(topic, "v1"), author.make(topic, "v2")}));
    EXPECT_EQ(told(), std::pair(c.told_peers, size_t(2)));
    router->handle_rpc(neighbour, rpc_of({author.make(topic, "v3")}));
    EXPECT_EQ(told(), std::pair(c.told_peers, c.ids_second_heartbeat));
  }
}

// A bulk topic's message that comes straight from its author is not forwarded: the author
// flooded it to its peers, so the mesh is told its id in the next heartbeat and fetches it
// only if it lacks it; peers outside the mesh are not told (the author reached them). A
// relayed copy, and any other topic's message, is forwarded at once and told to outsiders.
TEST_F(RouterFixture, BulkMessagesFromTheirAuthorReachTheMeshByIhave) {
  struct Case {
    const char* name;
    bool bulk;
    bool from_author;
    size_t forwards;     // message frames sent on receipt
    size_t mesh_ihaves;  // mesh peers told the id in the next heartbeat
    bool outsider_told;  // the one peer outside the mesh (the author)
  };
  const std::vector<Case> cases = {
      {"bulk, straight from its author", true, true, 0, 2, false},
      {"bulk, relayed by a mesh peer", true, false, 1, 0, true},
      {"other topic, straight from its author", false, true, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig config;
    if (c.bulk) config.bulk_topics = {topic};
    build(config);
    router->peer_added(author.id, false, true);
    PubsubRpc subs;
    subs.subscriptions.push_back({true, topic});
    router->handle_rpc(author.id, subs);
    sent.clear();
    const auto m = author.make(topic, "vote");
    const std::string id = default_message_id(m);
    router->handle_rpc(c.from_author ? author.id : neighbour, rpc_of({m}));
    ASSERT_EQ(delivered.size(), 1u);
    size_t forwards = 0;
    for (auto& [p, r] : sent) forwards += r.messages.size();
    EXPECT_EQ(forwards, c.forwards);
    sent.clear();
    router->heartbeat();
    size_t told = 0;
    bool outsider = false;
    for (auto& [p, r] : sent) {
      if (p == author.id) outsider = outsider || !r.ihave.empty();
      if (p != neighbour && p != other) continue;
      for (auto& ih : r.ihave) {
        EXPECT_EQ(ih.topic, topic);
        EXPECT_EQ(ih.ids, std::vector<Bytes>{vesk_core::to_bytes(id)});
        ++told;
      }
    }
    EXPECT_EQ(told, c.mesh_ihaves);
    EXPECT_EQ(outsider, c.outsider_told);
    // A mesh peer that lacks it asks and gets it.
    sent.clear();
    PubsubRpc want;
    want.iwant.push_back(vesk_core::to_bytes(id));
    router->handle_rpc(other, want);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].second.messages.size(), 1u);
    EXPECT_EQ(sent[0].second.messages[0].data, vesk_core::to_bytes("vote"));
    // Nothing is told twice.
    sent.clear();
    router->heartbeat();
    for (auto& [p, r] : sent)
      if (p == neighbour || p == other) {
        EXPECT_TRUE(r.ihave.empty());
      }
  }
}

// A message for the author's own peers only (a heartbeat of its state) is delivered, and
// dropped as seen when it comes again, but never forwarded, told in an IHAVE or given to
// an IWANT, however it came and on any topic; this node's own goes to its peers alone.
TEST_F(RouterFixture, NeighboursOnlyMessagesStopAtTheAuthorsPeers) {
  for (const bool bulk : {true, false}) {
    for (const bool from_author : {true, false}) {
      SCOPED_TRACE(std::string(bulk ? "bulk" : "other topic") + (from_author ? ", from its author" : ", relayed"));
      GossipsubConfig config;
      if (bulk) config.bulk_topics = {topic};
      config.neighbours_only = [this](std::string_view t, ByteSpan data) {
        return t == topic && vesk_core::as_chars(data).starts_with("hello");
      };
      build(config);
      router->peer_added(author.id, false, true);
      PubsubRpc subs;
      subs.subscriptions.push_back({true, topic});
      router->handle_rpc(author.id, subs);
      sent.clear();
      const auto hello = author.make(topic, "hello, round 7"), vote = author.make(topic, "vote");
      const PeerId via = from_author ? author.id : neighbour;
      router->handle_rpc(via, rpc_of({hello, vote}));
      router->handle_rpc(other, rpc_of({hello}));  // a copy: seen, not delivered again
      ASSERT_EQ(delivered.size(), 2u);
      EXPECT_EQ(delivered[0].data, vesk_core::to_bytes("hello, round 7"));
      for (auto& [p, r] : sent)
        for (auto& m : r.messages) EXPECT_EQ(m.data, vesk_core::to_bytes("vote"));  // forwards of the vote only
      // Every IHAVE of this heartbeat and of the next one or two leaves it out.
      const Bytes hello_id = vesk_core::to_bytes(default_message_id(hello));
      for (int beat = 0; beat < 3; ++beat) router->heartbeat();
      for (auto& [p, r] : sent)
        for (auto& ih : r.ihave)
          for (auto& i : ih.ids) EXPECT_NE(i, hello_id);
      sent.clear();
      PubsubRpc want;
      want.iwant.push_back(hello_id);
      router->handle_rpc(other, want);
      EXPECT_TRUE(sent.empty());
      // Our own goes to every peer at once, and is kept for no one after.
      sent.clear();
      auto own = router->publish(topic, vesk_core::to_bytes("hello, round 8"));
      ASSERT_TRUE(own);
      EXPECT_EQ(sent.size(), 3u);
      sent.clear();
      for (int beat = 0; beat < 3; ++beat) router->heartbeat();
      for (auto& [p, r] : sent)
        for (auto& ih : r.ihave)
          for (auto& i : ih.ids) EXPECT_NE(i, vesk_core::to_bytes(*own));
      sent.clear();
      PubsubRpc want_own;
      want_own.iwant.push_back(vesk_core::to_bytes(*own));
      router->handle_rpc(neighbour, want_own);
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The heartbeat's IHAVE of an author's bulk message skips a mesh peer known to hold it: it
// sent us a copy, told us the id itself, or asked for it and got it. The other mesh peer
// is still told, and each id goes once in the IHAVE however it was learnt.
TEST_F(RouterFixture, BulkIhaveSkipsMeshPeersKnownToHoldTheMessage) {
  enum class Learnt { Nothing, Copy, Ihave, Iwant };
  for (Learnt how : {Learnt::Nothing, Learnt::Copy, Learnt::Ihave, Learnt::Iwant}) {
    SCOPED_TRACE(int(how));
    GossipsubConfig config;
    config.bulk_topics = {topic};
    build(config);
    router->peer_added(author.id, false, true);
    PubsubRpc subs;
    subs.subscriptions.push_back({true, topic});
    router->handle_rpc(author.id, subs);
    const auto m = author.make(topic, "vote");
    const Bytes id = vesk_core::to_bytes(default_message_id(m));
    router->handle_rpc(author.id, rpc_of({m}));
    router->handle_rpc(author.id, rpc_of({m}));  // a second copy from the author changes nothing
    if (how == Learnt::Copy) router->handle_rpc(neighbour, rpc_of({m}));
    if (how == Learnt::Ihave) {
      PubsubRpc ih;
      ih.ihave.push_back({topic, {id}});
      router->handle_rpc(neighbour, ih);
    }
    if (how == Learnt::Iwant) {
      PubsubRpc want;
      want.iwant.push_back(id);
      router->handle_rpc(neighbour, want);
    }
    sent.clear();
    router->heartbeat();
    std::map<PeerId, std::vector<Bytes>> told;
    for (auto& [p, r] : sent)
      for (auto& ih : r.ihave) told[p].insert(told[p].end(), ih.ids.begin(), ih.ids.end());
    EXPECT_EQ(told[other], std::vector<Bytes>{id});
    EXPECT_EQ(told[neighbour], how == Learnt::Nothing ? std::vector<Bytes>{id} : std::vector<Bytes>{});
    EXPECT_TRUE(told[author.id].empty());
  }
}

TEST_F(RouterFixture, BulkTopicsGoThroughTheBulkQueue) {
  const std::string blocks = topic;
  topic = "/ormek/g3/finality-votes";
  GossipsubConfig config;
  config.bulk_topics = {topic};
  build(config);
  ASSERT_TRUE(router->subscribe(blocks));
  PubsubRpc subs;
  subs.subscriptions.push_back({true, blocks});
  router->handle_rpc(neighbour, subs);
  router->handle_rpc(other, subs);
  router->heartbeat();
  sent.clear();
  auto vote = author.make(topic, "vote");
  router->handle_rpc(neighbour, rpc_of({vote}));
  EXPECT_EQ(bulk_frames, 1u);  // forwarded to the other peer
  ASSERT_TRUE(router->publish(topic, vesk_core::to_bytes("my vote")));
  EXPECT_EQ(bulk_frames, 3u);
  PubsubRpc want;
  want.iwant.push_back(vesk_core::to_bytes(default_message_id(vote)));
  router->handle_rpc(other, want);
  EXPECT_EQ(bulk_frames, 4u);
  sent.clear();
  router->handle_rpc(neighbour, rpc_of({author.make(blocks, "block")}));
  ASSERT_TRUE(router->publish(blocks, vesk_core::to_bytes("my block")));
  EXPECT_EQ(bulk_frames, 4u);
  EXPECT_EQ(sent.size(), 3u);  // one forward, two publishes: all priority
}

TEST(GossipWire, RpcRoundTripAndMalformedInput) {
  PubsubRpc rpc;
  rpc.subscriptions.push_back({true, "a"});
  rpc.ihave.push_back({"a", {vesk_core::to_bytes("id1")}});
  rpc.iwant.push_back(vesk_core::to_bytes("id2"));
  rpc.graft.push_back("a");
  rpc.prune.push_back({"b", 60});
  auto back = decode_rpc(encode_rpc(rpc));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subscriptions[0].topic, "a");
  EXPECT_EQ(back->ihave[0].ids[0], vesk_core::to_bytes("id1"));
  EXPECT_EQ(back->iwant[0], vesk_core::to_bytes("id2"));
  EXPECT_EQ(back->prune[0].backoff, 60u);
  EXPECT_FALSE(decode_rpc(Bytes{0x12, 0x05, 0x0a}));
}

// The one-pass writers used on the hot path against a hand-written vector and against
// the general RPC encoder, across the varint length boundaries.
TEST(GossipWire, MessageFrameAndSignedPartMatchTheGeneralEncoder) {
  PubsubMessage tiny;
  tiny.from = Bytes{0x01};
  tiny.data = vesk_core::to_bytes("hi");
  tiny.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 1};
  tiny.topic = "t";
  const Bytes expected = {0x16, 0x12, 0x14, 0x0a, 0x01, 0x01, 0x12, 0x02, 0x68, 0x69, 0x1a, 0x08, 0, 0,
                          0,    0,    0,    0,    0,    0x01, 0x22, 0x01, 0x74};
  EXPECT_EQ(encode_message_frame(tiny), expected);

  Author a;
  struct Case { size_t data; bool from, seqno, signature, key; };
  const Case cases[] = {{0, true, true, true, false},      {127, true, true, true, true},
                        {128, false, true, false, false},   {16383, true, false, true, false},
                        {16384, true, true, false, true},   {200000, true, true, true, true},
                        {127, true, true, true, false},     {16300, true, true, true, false},
                        {(1 << 20) + 1, true, true, true, false}};
  Bytes reused(300, 0xee);  // stale bytes must not leak into the signed part
  for (auto& c : cases) {
    PubsubMessage m = a.make("/ormek/g3/blocks", std::string(c.data, 'x'));
    if (!c.from) m.from.reset();
    if (!c.seqno) m.seqno.reset();
    if (!c.signature) m.signature.reset();
    if (c.key) m.key = encode_ed25519_public_key(a.key.public_key);
    PubsubRpc one;
    one.messages.push_back(m);
    EXPECT_EQ(encode_message_frame(m), encode_rpc_frame(one)) << c.data;
    if (c.from && c.seqno && c.signature && !c.key) {  // as this node signs: the size from the lengths
      const size_t body = signed_message_frame_body_size(m.from->size(), m.topic.size(), c.data);
      EXPECT_EQ(encode_message_frame(m).size(), uvarint_size(body) + body) << c.data;
    }
    signed_part(m, reused);
    Bytes want = vesk_core::to_bytes(kPubsubSignPrefix);
    vesk_core::append(want, encode_message(m, false));
    EXPECT_EQ(reused, want) << c.data;
  }
}

TEST(Kad, RoutingTableBucketsAndClosest) {
  PeerId local = PeerId::random();
  kad::RoutingTable t(local);
  size_t inserted = 0;
  for (int i = 0; i < 200; ++i) inserted += t.insert(PeerId::random(), {}) ? 1 : 0;
  EXPECT_EQ(t.size(), inserted);
  EXPECT_LT(inserted, 200u);  // the far buckets fill at 20
  EXPECT_FALSE(t.insert(local, {}));
  auto all = t.all();
  auto target = kad::key_of(vesk_core::as_bytes("key"));
  auto best = t.closest(target, 20);
  ASSERT_EQ(best.size(), 20u);
  for (auto& p : all) {
    bool in = std::any_of(best.begin(), best.end(), [&](auto& r) { return r.id == p; });
    if (!in) {
      EXPECT_FALSE(kad::closer(target, kad::key_of(p.bytes()), kad::key_of(best.back().id.bytes())));
    }
  }
  kad::Key zero{}, one{};
  one[31] = 1;
  EXPECT_EQ(kad::bucket_index(zero, one), 0);
  one[0] = 0x80;
  EXPECT_EQ(kad::bucket_index(zero, one), 255);
}

TEST(Kad, StoreLimitsAndHandler) {
  kad::Store store(2, 8, 4);
  PeerId owner = PeerId::random(), stranger = PeerId::random();
  auto rec = [](const char* k, Bytes v) { return kad::Record{vesk_core::to_bytes(k), std::move(v), ""}; };
  auto t0 = kad::Store::Clock::now();
  EXPECT_TRUE(store.put(rec("a", vesk_core::to_bytes("1")), owner, t0));
  EXPECT_FALSE(store.put(rec("big", Bytes(9, 0)), owner, t0));
  EXPECT_TRUE(store.put(rec("b", vesk_core::to_bytes("2")), owner, t0));
  EXPECT_FALSE(store.put(rec("c", vesk_core::to_bytes("3")), owner, t0));  // full
  EXPECT_TRUE(store.put(rec("a", vesk_core::to_bytes("9")), owner, t0));   // its publisher replaces it
  EXPECT_FALSE(store.put(rec("a", vesk_core::to_bytes("x")), stranger, t0));  // nobody else may
  // Records expire: then the key is free again, and a full store makes room.
  auto later = t0 + kad::kRecordTtl;
  EXPECT_FALSE(store.get(vesk_core::to_bytes("b"), later));
  EXPECT_TRUE(store.put(rec("c", vesk_core::to_bytes("3")), stranger, later));
  EXPECT_TRUE(store.put(rec("a", vesk_core::to_bytes("s")), stranger, later));
  EXPECT_EQ(store.get(vesk_core::to_bytes("a"), later)->value, vesk_core::to_bytes("s"));
  EXPECT_TRUE(store.put(rec("a", vesk_core::to_bytes("9")), stranger, t0));
  PeerId local = PeerId::random(), from = PeerId::random();
  kad::RoutingTable t(local);
  kad::Message get;
  get.type = kad::MessageType::GetValue;
  get.key = vesk_core::to_bytes("a");
  auto r = kad::handle_request(*kad::decode(kad::encode(get)), from, t, store, local);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->record->value, vesk_core::to_bytes("9"));
  kad::Message put;
  put.type = kad::MessageType::PutValue;
  put.key = vesk_core::to_bytes("x");
  put.record = kad::Record{vesk_core::to_bytes("y"), vesk_core::to_bytes("v"), ""};
  EXPECT_FALSE(kad::handle_request(put, from, t, store, local));  // record key differs
  kad::Message add;
  add.type = kad::MessageType::AddProvider;
  add.key = vesk_core::to_bytes("k");
  add.provider_peers = {{PeerId::random(), {}}, {from, {}}};
  auto ar = kad::handle_request(add, from, t, store, local);
  ASSERT_TRUE(ar);
  EXPECT_FALSE(*ar);  // no answer is due
  auto provs = store.providers(vesk_core::to_bytes("k"));
  ASSERT_EQ(provs.size(), 1u);  // only the sender may announce itself
  EXPECT_EQ(provs[0].id, from);
  EXPECT_FALSE(kad::decode(Bytes{0x08, 0x09}));  // unknown type
}

TEST(Kad, ProvidersExpireAndRenew) {
  kad::Store store(16, 1024, 2);
  auto t0 = kad::Store::Clock::now();
  auto k = vesk_core::to_bytes("k");
  PeerId p1 = PeerId::random(), p2 = PeerId::random(), p3 = PeerId::random();
  EXPECT_TRUE(store.add_provider(k, {p1, {}}, t0));
  EXPECT_TRUE(store.add_provider(k, {p2, {}}, t0 + 1h));
  EXPECT_FALSE(store.add_provider(k, {p3, {}}, t0 + 2h));  // store full, nothing expired
  EXPECT_EQ(store.providers(k, t0 + kad::kProviderTtl - 1s).size(), 2u);
  EXPECT_TRUE(store.add_provider(k, {p1, {}}, t0 + kad::kProviderTtl - 1s));  // renewed
  auto later = t0 + kad::kProviderTtl + 2h;  // p2 expired, p1 renewed
  auto live = store.providers(k, later);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, p1);
  EXPECT_TRUE(store.add_provider(k, {p3, {}}, later));  // the freed slot is taken
  EXPECT_TRUE(store.providers(k, later + 2 * kad::kProviderTtl).empty());
  EXPECT_TRUE(store.add_provider(vesk_core::to_bytes("j"), {p2, {}}, later + 2 * kad::kProviderTtl));
}

}  // namespace
}  // namespace vesk_p2p
