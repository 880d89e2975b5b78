// The read-only views: recent DAG (snapshot holder and answer), recent applied blocks,
// network topology,
// finality certificate and tip proof, by value and over real sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ormek_api/dag_snapshot.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_api/recent_blocks.hpp"
#include "ormek_api/views.hpp"
#include "support.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_api {
namespace {

using test::http;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// "[n,n,...,n]" (32 times).
std::string bytes_json(uint8_t n) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(n);
  return s + "]";
}

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

// The envelope's data member of an answer whose ts is not known in advance.
std::string data_of(const std::string& body) {
  const std::string head = R"({"ok":true,"data":)";
  if (body.rfind(head, 0) != 0) return "<no data: " + body + ">";
  size_t ts = body.rfind(R"(,"ts":)");
  return body.substr(head.size(), ts - head.size());
}

// ---------------------------------------------------------------- DAG snapshot holder

TEST(DagSnapshotBridge, StartsEmptyAndWritesByteArraysAsNumbers) {
  deruvarav::DagSnapshotBridge bridge;
  EXPECT_EQ(shapes::to_json_text(bridge.get()), R"({"blocks":[],"k":null,"updated_at_ms":0})");

  std::vector<deruvarav::BlockSummary> blocks(2);
  blocks[0] = {filled(1), filled(2), {}, 5, filled(3), 7, true};
  blocks[1] = {filled(4), filled(1), {filled(9), filled(8)}, 6, filled(3), 0, false};
  bridge.update_at(std::move(blocks), 18, 1'700'000'000'123);
  EXPECT_EQ(shapes::to_json_text(bridge.get()),
            R"({"blocks":[{"hash":)" + bytes_json(1) + R"(,"parent":)" + bytes_json(2) +
                R"(,"merge_parents":[],"height":5,"producer":)" + bytes_json(3) +
                R"(,"blue_score":7,"is_blue":true},{"hash":)" + bytes_json(4) + R"(,"parent":)" + bytes_json(1) +
                R"(,"merge_parents":[)" + bytes_json(9) + "," + bytes_json(8) + R"(],"height":6,"producer":)" +
                bytes_json(3) + R"(,"blue_score":0,"is_blue":false}],"k":18,"updated_at_ms":1700000000123})");
}

TEST(DagSnapshotBridge, CopiesAreWholeAndIndependent) {
  deruvarav::DagSnapshotBridge bridge;
  bridge.update_at({{filled(1), filled(0), {filled(5)}, 1, filled(2), 1, true}}, 3, 1000);
  auto before = bridge.get();
  before.blocks[0].merge_parents.push_back(filled(6));  // a reader's copy is its own
  bridge.update_at({{filled(7), filled(1), {}, 2, filled(2), 2, true}, {filled(8), filled(7), {}, 3, filled(2), 3, false}},
                   std::nullopt, 2000);
  auto after = bridge.get();

  ASSERT_EQ(before.blocks.size(), 1u);
  EXPECT_EQ(before.k, 3u);
  EXPECT_EQ(before.updated_at_ms, 1000u);
  ASSERT_EQ(after.blocks.size(), 2u);
  EXPECT_EQ(after.k, std::nullopt);
  EXPECT_EQ(after.updated_at_ms, 2000u);
  EXPECT_EQ(after.blocks[0].hash, filled(7));

  // update() stamps the wall clock.
  uint64_t t0 = now_ms();
  bridge.update({}, 1);
  EXPECT_GE(bridge.get().updated_at_ms, t0);
}

// Concurrent replacements and reads: every read sees one replacement whole (its k and
// stamp belong to its blocks).
TEST(DagSnapshotBridge, ReadersNeverSeeTwoReplacementsMixed) {
  deruvarav::DagSnapshotBridge bridge;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 2000; ++i) {
      std::vector<deruvarav::BlockSummary> b(i % 7, deruvarav::BlockSummary{});
      for (auto& x : b) x.height = i;
      bridge.update_at(std::move(b), i, i);
    }
    stop = true;
  });
  size_t reads = 0;
  while (!stop.load() || reads == 0) {
    auto s = bridge.get();
    ++reads;
    if (s.updated_at_ms == 0) continue;
    ASSERT_EQ(s.k, uint32_t(s.updated_at_ms));
    ASSERT_EQ(s.blocks.size(), s.updated_at_ms % 7);
    for (const auto& b : s.blocks) ASSERT_EQ(b.height, s.updated_at_ms);
  }
  writer.join();
}

// ---------------------------------------------------------------- recent applied blocks

RecentBlock recent_at(uint64_t h, uint8_t mark = 0) { return {h, filled(uint8_t(h + mark)), filled(9), uint32_t(h % 3), 1000 * h}; }

std::vector<uint64_t> heights(const std::vector<RecentBlock>& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.height);
  return out;
}

TEST(RecentBlocks, KeepsTheNewestAndReplacesWhatAReplacedChainUndoes) {
  RecentBlocks list;
  EXPECT_TRUE(list.newest(10).empty());
  std::vector<RecentBlock> first;
  for (uint64_t h = 1; h <= 70; ++h) first.push_back(recent_at(h));
  list.add(first);
  const auto all = list.newest(1000);
  ASSERT_EQ(all.size(), RecentBlocks::kMax);
  EXPECT_EQ(all.front().height, 70u);
  EXPECT_EQ(all.back().height, 7u);
  EXPECT_EQ(heights(list.newest(3)), (std::vector<uint64_t>{70, 69, 68}));
  // A chain replaced from height 68 on: 68..70 of the old one go, the new 68 and 69 stay.
  list.add({recent_at(68, 100), recent_at(69, 100)});
  const auto now = list.newest(4);
  EXPECT_EQ(heights(now), (std::vector<uint64_t>{69, 68, 67, 66}));
  EXPECT_EQ(now[0], recent_at(69, 100));
  EXPECT_EQ(now[2], recent_at(67));
}

TEST(RecentBlocks, AnswerNewestFirstWithTheLimit) {
  RecentBlocks list;
  for (uint64_t h = 1; h <= 70; ++h) list.add({recent_at(h)});
  std::string hash, proposer;
  for (int i = 0; i < 32; ++i) hash += "46", proposer += "09";  // bytes 70 and 9
  const std::string one = R"([{"height":70,"hash":")" + hash + R"(","proposer":")" + proposer +
                          R"(","tx_count":1,"timestamp_ms":70000}])";
  EXPECT_EQ(recent_blocks_json(list.newest(1)), one);
  struct Case {
    const char* query;
    unsigned status;
    size_t rows;
  } cases[] = {{"", 200, 64}, {"limit=14", 200, 14}, {"limit=1", 200, 1}, {"limit=0", 200, 0},
               {"limit=65", 200, 64}, {"limit=99999999999999999999", 400, 0}, {"limit=ten", 400, 0}};
  for (const auto& c : cases) {
    vesk_http::Request req;
    req.query = c.query;
    const auto r = blocks_recent(&list, req);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) continue;
    const std::string data = data_of(r.body);
    EXPECT_EQ(data, recent_blocks_json(list.newest(c.rows))) << c.query;
  }
  vesk_http::Request req;
  EXPECT_EQ(data_of(blocks_recent(nullptr, req).body), "[]");
}

// ---------------------------------------------------------------- network view

// A fixed swarm summary and peer list.
class FixedNetwork : public NetworkView {
 public:
  NetworkSummary summary() const override { return s; }
  std::vector<shapes::PeerInfo> connected_peer_infos() const override { return peers; }
  NetworkSummary s;
  std::vector<shapes::PeerInfo> peers;
};

TEST(Topology, RecordCopiesTheSummaryMemberByMember) {
  NetworkSummary s;
  s.node_id = "node-a";
  s.listen_addr = "/ip4/0.0.0.0/tcp/9003";
  s.started = true;
  s.peer_count = 3;
  s.deruvarav_round = 44;
  s.mesh_quality = "warming";
  s.estimated_drop_rate = 0.25;
  s.avg_block_latency_ms = 12.0;
  s.blocks_received = 9;
  s.messages_processed = 10;
  s.fan_out = 2;
  s.topics = {"/ormek/g3/blocks"};
  s.bootstrap_peers = {"/ip4/10.0.0.1/tcp/9003"};
  s.peer_heights = {{"p1", 12}};
  // A peer that announced no state root: null root and null comparison.
  s.peer_views["p1"] = {"p1", 12, "ab", std::nullopt, 10, 111, 222, true, std::nullopt};
  std::vector<shapes::PeerInfo> peers = {{"p1", "/ip4/10.0.0.2/tcp/9003", 5, 6, {"/ipfs/ping/1.0.0"}, "ormek/1"}};
  EXPECT_EQ(
      shapes::to_json_text(topology_of(s, peers)),
      R"({"self_node_id":"node-a","listen_addr":"/ip4/0.0.0.0/tcp/9003","started":true,"peer_count":3,)"
      R"("deruvarav_round":44,"mesh_quality":"warming","estimated_drop_rate":0.25,"avg_block_latency_ms":12.0,)"
      R"("blocks_received":9,"messages_processed":10,"fan_out":2,"topics":["/ormek/g3/blocks"],)"
      R"("bootstrap_peers":["/ip4/10.0.0.1/tcp/9003"],"peers":[{"peer_id":"p1","multiaddr":"/ip4/10.0.0.2/tcp/9003",)"
      R"("connected_since_ms":5,"last_seen_ms":6,"protocols":["/ipfs/ping/1.0.0"],"agent_version":"ormek/1"}],)"
      R"("peer_heights":{"p1":12},"peer_views":{"p1":{"node":"p1","height":12,"tip_hash":"ab","state_root":null,)"
      R"("finalized":10,"ts_ms":111,"seen_ms":222,"tip_matches_local":true,"state_root_matches_local":null}},)"
      R"("local_view":null})");
}

TEST(Topology, NonFiniteFiguresAreNullAndEmptyMapsAreObjects) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double x : cases) {
    NetworkSummary s;
    s.mesh_quality = "empty";
    s.estimated_drop_rate = x;
    s.avg_block_latency_ms = x;
    std::string j = shapes::to_json_text(topology_of(s, {}));
    EXPECT_TRUE(contains(j, R"("estimated_drop_rate":null,"avg_block_latency_ms":null,)")) << j;
    EXPECT_TRUE(contains(j, R"("peers":[],"peer_heights":{},"peer_views":{},"local_view":null})")) << j;
  }
}

// The seam over the node's own swarm handle (not started: no sockets).
TEST(Topology, SeamReadsTheSwarmHandle) {
  vesk_p2p::network::NetworkConfig cfg;
  cfg.node_id = "seam-node";
  cfg.listen_addr = "/ip4/127.0.0.1/tcp/0";
  cfg.bootstrap_peers = {};
  cfg.topics = {"/ormek/g3/blocks", "/ormek/g3/txs"};
  auto manager = std::make_shared<vesk_p2p::network::NetworkManager>(cfg);
  vesk_p2p::network::PeerChainView local;
  local.node = "seam-node";
  local.height = 40;
  local.tip_hash = "cd";
  manager->set_local_view(local);
  vesk_p2p::network::PeerChainView peer;
  peer.node = "peer-b";
  peer.height = 41;
  peer.seen_ms = 5000;
  peer.tip_matches_local = false;
  manager->record_peer_view("peer-b", peer);

  auto view = network_view(manager);
  NetworkSummary s = view->summary();
  EXPECT_EQ(s.node_id, "seam-node");
  EXPECT_EQ(s.listen_addr, "/ip4/127.0.0.1/tcp/0");
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.peer_count, 0u);
  EXPECT_EQ(s.mesh_quality, "empty");
  EXPECT_EQ(s.fan_out, 0u);
  EXPECT_EQ(s.topics, cfg.topics);
  ASSERT_TRUE(s.local_view);
  EXPECT_EQ(s.local_view->height, 40u);
  EXPECT_EQ(s.local_view->tip_hash, "cd");
  ASSERT_EQ(s.peer_views.count("peer-b"), 1u);
  EXPECT_EQ(s.peer_views["peer-b"].tip_matches_local, false);
  EXPECT_EQ(s.peer_views["peer-b"].state_root_matches_local, std::nullopt);
  EXPECT_EQ(s.peer_heights["peer-b"], 41u);
  EXPECT_TRUE(view->connected_peer_infos().empty());
}

// ---------------------------------------------------------------- finality slots

TEST(FinalityViews, BareObjectsInNameOrder) {
  const std::string sig =
      R"("vote_signing_bytes":"ORMEK_FINALITY_VOTE_V0 || height u64 LE || spine_block_hash[32] || order_hash[32]"})";
  struct Case {
    std::optional<std::string> slot;
    std::string certificate, tip_proof;
  } cases[] = {
      {std::nullopt, R"({"certificate":null,"ok":true,"ts_ms":7,)" + sig, R"({"ok":false,"tip_proof":null,"ts_ms":7})"},
      {std::string(""), R"({"certificate":null,"ok":true,"ts_ms":7,)" + sig, R"({"ok":false,"tip_proof":null,"ts_ms":7})"},
      {std::string(R"({"height":100,"votes":[]})"), R"({"certificate":{"height":100,"votes":[]},"ok":true,"ts_ms":7,)" + sig,
       R"({"ok":true,"tip_proof":{"height":100,"votes":[]},"ts_ms":7})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_answer_json(c.slot, 7), c.certificate);
    EXPECT_EQ(tip_proof_answer_json(c.slot, 7), c.tip_proof);
  }
}

// ---------------------------------------------------------------- over sockets

struct ViewsServer : ::testing::Test {
  AppState state = AppState::with_defaults(nullptr);
  std::unique_ptr<test::TestServer> server;
  uint16_t port = 0;
  void start() {
    server = std::make_unique<test::TestServer>(state);
    port = server->port();
  }
};

TEST_F(ViewsServer, RecentDagBeforeAndAfterTheFirstUpdate) {
  start();
  for (const char* target : {"/v1/deruvarav/recent", "/api/v1/deruvarav/recent", "/v1/deruvarav/recent?x=1"}) {
    auto r = http(port, "GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(r.has_header("application/json")) << r.head;
    EXPECT_EQ(data_of(r.body), R"({"blocks":[],"k":null,"updated_at_ms":0})") << r.body;
  }
  state.dag_snapshot->update_at({{filled(1), filled(2), {}, 5, filled(3), 7, true}}, 18, 99);
  auto r = http(port, "GET", "/v1/deruvarav/recent");
  EXPECT_EQ(data_of(r.body), R"({"blocks":[{"hash":)" + bytes_json(1) + R"(,"parent":)" + bytes_json(2) +
                                 R"(,"merge_parents":[],"height":5,"producer":)" + bytes_json(3) +
                                 R"(,"blue_score":7,"is_blue":true}],"k":18,"updated_at_ms":99})");
  EXPECT_FALSE(contains(r.body, R"("error")"));
}

TEST_F(ViewsServer, RecentBlocksRoute) {
  start();
  EXPECT_EQ(data_of(http(port, "GET", "/v1/blocks/recent?limit=14").body), "[]");
  state.recent_blocks->add({recent_at(5), recent_at(6)});
  auto r = http(port, "GET", "/v1/blocks/recent?limit=14");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.has_header("application/json")) << r.head;
  EXPECT_EQ(data_of(r.body), recent_blocks_json({recent_at(6), recent_at(5)}));
  EXPECT_EQ(http(port, "GET", "/api/v1/blocks/recent").status, 404u);
}

TEST_F(ViewsServer, TopologyWithoutAndWithANetwork) {
  start();
  auto none = http(port, "GET", "/v1/network/topology");
  EXPECT_EQ(none.status, 200u);
  EXPECT_TRUE(none.has_header("application/json"));
  EXPECT_EQ(none.body.rfind(R"({"ok":false,"error":"network manager not available on this node","ts":)", 0), 0u)
      << none.body;
  EXPECT_EQ(http(port, "GET", "/api/v1/network/topology").status, 404u);

  auto net = std::make_shared<FixedNetwork>();
  net->s.node_id = "n1";
  net->s.mesh_quality = "healthy";
  net->s.peer_count = 9;
  net->s.fan_out = 3;
  net->peers = {{"p9", "/ip4/1.2.3.4/tcp/1", 1, 2, {}, "a"}};
  state.network = net;
  server.reset();
  start();
  auto r = http(port, "GET", "/v1/network/topology");
  EXPECT_EQ(data_of(r.body), shapes::to_json_text(topology_of(net->s, net->peers))) << r.body;
  EXPECT_TRUE(contains(r.body, R"("self_node_id":"n1")"));
}

TEST_F(ViewsServer, CertificateAndTipProofSlots) {
  start();
  auto cert = http(port, "GET", "/v1/finality/certificate");
  EXPECT_EQ(cert.status, 200u);
  EXPECT_TRUE(cert.has_header("application/json"));
  EXPECT_EQ(cert.body.rfind(R"({"certificate":null,"ok":true,"ts_ms":)", 0), 0u) << cert.body;
  auto proof = http(port, "GET", "/v1/finality/tip-proof");
  EXPECT_EQ(proof.body.rfind(R"({"ok":false,"tip_proof":null,"ts_ms":)", 0), 0u) << proof.body;
  EXPECT_EQ(http(port, "GET", "/api/v1/finality/certificate").status, 404u);
  EXPECT_EQ(http(port, "GET", "/api/v1/finality/tip-proof").status, 404u);

  state.finality_certificate->store(R"({"height":12,"spine_block_hash":"aa"})");
  state.tip_proof->store(R"({"height":13})");
  cert = http(port, "GET", "/v1/finality/certificate");
  EXPECT_EQ(cert.body.rfind(R"({"certificate":{"height":12,"spine_block_hash":"aa"},"ok":true,"ts_ms":)", 0), 0u)
      << cert.body;
  proof = http(port, "GET", "/v1/finality/tip-proof");
  EXPECT_EQ(proof.body.rfind(R"({"ok":true,"tip_proof":{"height":13},"ts_ms":)", 0), 0u) << proof.body;
}

}  // namespace
}  // namespace ormek_api
