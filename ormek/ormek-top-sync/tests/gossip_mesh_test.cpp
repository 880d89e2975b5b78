// The gossip block drain (payload kinds, per-pass bounds, the target raise) and the
// "[mesh]" event log.
#include <deque>

#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_top_sync/block_sync/gossip.hpp"

namespace g = ormek_top_sync::block_sync::gossip;
namespace v = ormek_top_sync::block_sync::verify;
using namespace sv_test;
using vesk_core::Bytes;
using vesk_core::ByteSpan;

namespace {

Bytes record_frame(uint64_t height, uint8_t version = 1, size_t payload = 4) {
  Bytes b{0xB5, version};
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(height >> (8 * i)));
  b.insert(b.end(), payload, 0x00);
  return b;
}

struct Queue {
  std::deque<Bytes> q;
  std::function<std::optional<std::pair<std::string, Bytes>>()> next() {
    return [this]() -> std::optional<std::pair<std::string, Bytes>> {
      if (q.empty()) return std::nullopt;
      auto b = std::move(q.front());
      q.pop_front();
      return std::pair{std::string("/ormek/g3/blocks"), std::move(b)};
    };
  }
};

struct Counting {
  size_t records = 0, values = 0;
  g::GossipSink sink() {
    return {[this](ByteSpan) { return ++records, true; }, [this](const vesk_codec::JsonValue&) {
              return ++values, true;
            }};
  }
};

}  // namespace

TEST(GossipIntake, PayloadKinds) {
  const auto h = gated_header(12, {});
  const std::string hj = header_json(h);
  std::string escaped;
  for (char c : hj) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  struct Case {
    const char* name;
    Bytes payload;
    g::Intake::Kind kind;
    std::optional<uint64_t> height;
  };
  const std::vector<Case> cases = {
      {"empty", {}, g::Intake::Kind::Drop, std::nullopt},
      {"'Z' then not zstd", as_bytes_of("Znot zstd"), g::Intake::Kind::Drop, std::nullopt},
      {"'Z' then JSON", tagged('Z', zstd_of(as_bytes_of("{\"header\":" + hj + "}"))), g::Intake::Kind::Value, 12},
      {"record v1", record_frame(77), g::Intake::Kind::Record, 77},
      {"record v2", record_frame(78, 2), g::Intake::Kind::Record, 78},
      {"record v3", record_frame(79, 3), g::Intake::Kind::Drop, std::nullopt},
      {"record of 9 bytes", record_frame(80, 1, 0), g::Intake::Kind::Drop, std::nullopt},
      {"sync_from with a header", as_bytes_of("{\"sync_from\":1,\"header\":" + hj + "}"), g::Intake::Kind::Drop,
       std::nullopt},
      {"height as text falls back to header_json",
       as_bytes_of("{\"header\":{\"height\":\"12\"},\"header_json\":\"" + escaped + "\"}"), g::Intake::Kind::Value, 12},
      {"no height", as_bytes_of("{\"x\":1}"), g::Intake::Kind::Value, std::nullopt},
      {"not an object", as_bytes_of("[1]"), g::Intake::Kind::Drop, std::nullopt},
  };
  for (auto c : cases) {
    if (std::string_view(c.name) == "record of 9 bytes") c.payload.resize(9);
    const auto in = g::read_gossip_payload(c.payload);
    EXPECT_EQ(in.kind, c.kind) << c.name;
    EXPECT_EQ(in.height, c.height) << c.name;
  }
}

TEST(GossipIntake, BoundsPerPass) {
  Queue q;
  for (int i = 0; i < 600; ++i) q.q.push_back(as_bytes_of("{\"x\":1}"));
  Counting c;
  auto pass = g::drain_gossip(q.next(), c.sink());
  EXPECT_EQ(pass.taken, 512u);
  EXPECT_EQ(q.q.size(), 88u);
  EXPECT_EQ(pass.ingests, 48u);
  EXPECT_EQ(g::drain_gossip(q.next(), c.sink()).taken, 88u);

  Queue r;
  for (uint64_t i = 1; i <= 60; ++i) r.q.push_back(record_frame(i * 10));
  Counting d;
  pass = g::drain_gossip(r.next(), d.sink());
  EXPECT_EQ(pass.announced, 600u);  // every frame counts for the height
  EXPECT_EQ(d.records, 48u);        // only the first 48 are stored
  EXPECT_EQ(pass.ingests, 48u);
}

TEST(GossipIntake, AnnouncedHeightRaisesTheTargetByTheRule) {
  std::mutex mu;
  FakeState s;
  s.network_tip = 1'000;
  EXPECT_FALSE(g::raise_from_gossip(mu, s, 5'000'000));
  EXPECT_EQ(s.network_tip, 1'000u);
  EXPECT_EQ(s.oracle_at, std::chrono::steady_clock::time_point{});
  s.network_tip = 0;
  EXPECT_TRUE(g::raise_from_gossip(mu, s, 5'000'000));
  EXPECT_EQ(s.network_tip, 5'000'000u);
  EXPECT_NE(s.oracle_at, std::chrono::steady_clock::time_point{});
  EXPECT_FALSE(g::raise_from_gossip(mu, s, 0));
}

TEST(GossipIntake, DrainStoresThroughTheGate) {
  StoreDir dir;
  auto store = dir.open();
  std::mutex mu;
  FakeState s;
  FakeNet net;
  v::NewBlocks fresh;
  const auto gate = test_gate();
  const auto good = gated_header(0, {});
  const auto forged = gated_header(0, {}, false, 1);
  Queue q;
  q.q.push_back(as_bytes_of("{\"header\":" + header_json(forged) + "}"));
  q.q.push_back(as_bytes_of("{\"header\":" + header_json(good) + "}"));
  g::GossipSink sink{
      [&](ByteSpan rec) { return v::ingest_record(rec, store, mu, s, net, fresh, gate); },
      [&](const vesk_codec::JsonValue& val) { return v::ingest_block_value(val, store, mu, s, net, fresh, gate); }};
  auto pass = g::drain_gossip(q.next(), sink);
  EXPECT_EQ(pass.ingests, 2u);
  auto row = store.get_stored_at_height(0);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->header, good);
  EXPECT_EQ(s.headers_ingested, 1u);
}

TEST(MeshLog, EventsAndLines) {
  namespace app = vesk_p2p::network::app;
  std::mutex mu;
  FakeState s;
  uint32_t count = 0;
  std::vector<std::string> lines;
  g::BootstrapHosts hosts;
  hosts.address = {"10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2"};
  auto run = [&](std::vector<vesk_p2p::network::SwarmAppEvent> evs) {
    g::log_mesh_events(
        std::move(evs), mu, s, [&] { return count; }, [](std::string_view e) { return "hint:" + std::string(e); },
        hosts, [&](std::string l) { lines.push_back(std::move(l)); });
  };
  const auto a = vesk_p2p::PeerId::random();
  const auto b = vesk_p2p::PeerId::random();
  count = 1;
  run({app::PeerConnected{"/ip4/10.0.0.4/tcp/9000", a}});
  count = 2;
  run({app::PeerConnected{"/ip4/127.0.0.1/tcp/9001", b}});
  EXPECT_TRUE(s.bootstrap_seen_first);
  EXPECT_FALSE(s.bootstrap_seen_second);
  EXPECT_EQ(s.peers, 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[mesh] ＋CONNECT delta    " + a.to_base58() + " @ /ip4/10.0.0.4/tcp/9000   peers 0→1");
  EXPECT_EQ(lines[1], "[mesh] ＋CONNECT peer     " + b.to_base58() + " @ /ip4/127.0.0.1/tcp/9001   peers 1→2");

  count = 1;
  run({app::PeerDisconnected{b}, app::DialFailed{std::nullopt, "connection refused"},
       app::IncomingConnectionFailed{"/ip4/1.2.3.4/tcp/5", "handshake"}, app::BackfillRequest{}});
  EXPECT_EQ(s.dial_failures, 1u);
  EXPECT_EQ(s.dial_hint, "hint:connection refused");
  EXPECT_EQ(s.status_text, "");  // one peer still connected
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "[mesh] －DROP    " + b.to_base58() + "   peers 2→1");
  EXPECT_EQ(lines[3], "[mesh] ✗DIAL-FAIL ? — connection refused");
  EXPECT_EQ(lines[4], "[mesh] ✗INBOUND-FAIL /ip4/1.2.3.4/tcp/5 — handshake");

  count = 0;
  run({app::PeerDisconnected{a}, app::DialFailed{a, "timeout"}});
  EXPECT_EQ(lines[5], "[mesh] －DROP    " + a.to_base58() + "   peers 1→0   ⚠ MESH EMPTY — no peers");
  EXPECT_FALSE(s.bootstrap_seen_first);
  EXPECT_EQ(s.status_text, "✗ dial failed: timeout");
  EXPECT_EQ(lines[6], "[mesh] ✗DIAL-FAIL " + a.to_base58() + " — timeout");

  s.dial_failures = UINT64_MAX;
  run({app::DialFailed{a, "x"}, app::SyncProgress{"abcd", 10, 5'000'000, 9, 0}});
  EXPECT_EQ(s.dial_failures, UINT64_MAX);
  EXPECT_EQ(s.last_hash, "abcd");
  EXPECT_EQ(s.stored_to, 9u);
  EXPECT_EQ(s.network_tip, 5'000'000u);  // from 0, anything goes
  EXPECT_EQ(lines.size(), 8u);
}
