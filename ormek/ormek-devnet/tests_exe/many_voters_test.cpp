// Sixteen nodes on 127.0.0.1, every one a GRANDPA committee member (the devnet's own
// committee), with a listening peer on the finality-votes topic dialled to all of them.
// Over a window of finality:
// - the topic's traffic stays near each message crossing one link once: the bytes the
//   kernel took in on the peer's connections are at most 2.5 x (every distinct message
//   delivered, with its gossip envelope). A message comes once from its author's flood
//   publish; the mesh peers that also had it from its author tell its id instead of sending
//   a copy (1.64 copies measured, IHAVEs included). When each mesh peer forwarded its first
//   copy: 3.6 to 3.9 copies; when every node published again on its next tick each vote it
//   had been given: 10.1 to 12.5 copies; when every node re-published every vote it held
//   on each tick, each under an id of its own: 124 copies;
// - every node finalises further, and no follower logs a topology mismatch over the run;
// - the chains agree at every common height.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exe_support.hpp"
#include "finality_peer.hpp"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::slurp;

constexpr size_t kNodes = 16;
// A delivered message's gossip envelope and framing on the wire, above its payload: the
// author (38 bytes) and its key (36), a sequence number (8), the topic (24), a signature
// (64), the protobuf tags and the Yamux and Noise framing of the frame it travels in.
constexpr uint64_t kEnvelope = 256;
constexpr auto kWindow = std::chrono::seconds(30);

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

std::optional<uint64_t> finalized(uint16_t api) {
  auto body = test::http(api, "GET", "/v1/integrity");
  if (!body) return std::nullopt;
  auto f = test::member(*body, "finalized_height");
  if (!f || f->empty() || *f == "null") return std::nullopt;
  return std::stoull(*f);
}

// CPU seconds a process has used (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

TEST(DevnetManyVoters, SixteenVotersBoundedTopicTrafficAndNoTopologyMismatch) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-voters", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  o.grandpa = true;
  const fs::path dir = o.dir;
  const auto t0 = std::chrono::steady_clock::now();
  const auto phase = [&](const std::string& what) {
    fmt::print(stderr, "[{:6.1f}s] {}\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               what);
  };
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto nodes = net->nodes();
  const auto logs = [&] {
    std::string all;
    for (size_t i = 0; i < nodes.size(); ++i) all += fmt::format("\n---- node {}\n{}", i, slurp(nodes[i].log).substr(0, 6000));
    return all;
  };
  auto up = net->wait_for_apis(std::chrono::seconds(90));
  ASSERT_TRUE(up.ok()) << up.error() << logs();
  phase("16 APIs answer");

  std::vector<uint16_t> ports;
  for (const auto& n : nodes) ports.push_back(n.p2p_port);
  test::FinalityPeer peer(rng, ports);
  ASSERT_TRUE(peer.ok());
  // Every member votes: each node finalises something before the window opens.
  const auto all_finalised = [&] {
    for (const auto& n : nodes) {
      auto f = finalized(n.api_port);
      if (!f || *f == 0) return false;
    }
    return true;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < limit) {
    peer.pump(std::chrono::milliseconds(500));
    started = all_finalised();
  }
  ASSERT_TRUE(started) << logs();
  phase("every node finalised a block");

  // The window.
  peer.sample();
  peer.reset_mesh();
  const test::TopicCounts c0 = peer.counts();
  const test::SocketBytes w0 = peer.wire();
  std::vector<uint64_t> f0(kNodes), h0(kNodes);
  std::vector<double> cpu0(kNodes);
  std::vector<test::ProcessWireBytes> node_wire;
  for (size_t i = 0; i < kNodes; ++i) node_wire.emplace_back(net->pid(i));
  for (auto& w : node_wire) w.sample();
  std::vector<test::SocketBytes> nw0(kNodes);
  for (size_t i = 0; i < kNodes; ++i) nw0[i] = node_wire[i].total();
  for (size_t i = 0; i < kNodes; ++i) {
    f0[i] = finalized(nodes[i].api_port).value_or(0);
    auto g = test::integrity(nodes[i].api_port);
    h0[i] = g ? g->height : 0;
    cpu0[i] = cpu_seconds(net->pid(i));
  }
  const auto w_start = std::chrono::steady_clock::now();
  // The nodes' own sockets are read every few seconds: a link a node drops keeps its count.
  for (auto end = w_start + kWindow; std::chrono::steady_clock::now() < end;) {
    peer.pump(std::chrono::seconds(3));
    for (auto& w : node_wire) w.sample();
  }
  peer.sample();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w_start).count();
  const test::TopicCounts c1 = peer.counts();
  const test::SocketBytes w1 = peer.wire();
  std::vector<uint64_t> f1(kNodes), h1(kNodes);
  double cpu = 0;
  for (size_t i = 0; i < kNodes; ++i) {
    f1[i] = finalized(nodes[i].api_port).value_or(0);
    auto g = test::integrity(nodes[i].api_port);
    h1[i] = g ? g->height : 0;
    cpu += cpu_seconds(net->pid(i)) - cpu0[i];
  }
  phase("window closed");

  // The topic's traffic over the window.
  const uint64_t rounds = c1.top_round - c0.top_round;
  const uint64_t votes = c1.votes - c0.votes, messages = c1.messages() - c0.messages();
  const uint64_t distinct_bytes = c1.payload_bytes - c0.payload_bytes + messages * kEnvelope;
  const uint64_t wire = w1.received - w0.received;
  const uint64_t links = peer.connected();
  std::printf("window %.1f s: %llu rounds; delivered %llu votes (%.1f a round), %llu neighbors, %llu commits, %llu "
              "catch-ups; distinct %.1f kB with envelopes; on the wire %.1f kB (%.1f kB/s, %.1f kB a round); %.2f "
              "copies a distinct message over %llu links (%zu in the mesh); nodes' CPU %.2f cores\n",
              secs, (unsigned long long)rounds, (unsigned long long)votes, rounds ? double(votes) / double(rounds) : 0.0,
              (unsigned long long)(c1.neighbors - c0.neighbors), (unsigned long long)(c1.commits - c0.commits),
              (unsigned long long)(c1.catch_ups - c0.catch_ups), double(distinct_bytes) / 1e3, double(wire) / 1e3,
              double(wire) / 1e3 / secs, rounds ? double(wire) / 1e3 / double(rounds) : 0.0,
              distinct_bytes ? double(wire) / double(distinct_bytes) : 0.0, (unsigned long long)links, peer.mesh_high(),
              cpu / secs);
  // Each node's whole traffic (blocks, requests, every topic), for comparison.
  std::vector<double> in_rate, out_rate;
  for (size_t i = 0; i < kNodes; ++i) {
    const auto t = node_wire[i].total();
    in_rate.push_back(double(t.received - nw0[i].received) / 1e3 / secs);
    out_rate.push_back(double(t.acked - nw0[i].acked) / 1e3 / secs);
  }
  std::sort(in_rate.begin(), in_rate.end());
  std::sort(out_rate.begin(), out_rate.end());
  std::printf("per node, all TCP: in %.1f kB/s median, %.1f max; out %.1f kB/s median, %.1f max\n",
              in_rate[kNodes / 2], in_rate.back(), out_rate[kNodes / 2], out_rate.back());
  // Rounds went on and the peer saw the committee's votes: at least one per voter a round.
  ASSERT_GE(rounds, 5u) << logs();
  EXPECT_GE(votes, kNodes * rounds);
  EXPECT_EQ(links, kNodes);
  EXPECT_LE(wire, distinct_bytes * 5 / 2);

  // Every node finalised further within the window.
  for (size_t i = 0; i < kNodes; ++i) EXPECT_GT(f1[i], f0[i]) << "node " << i;
  std::printf("finalized %llu -> %llu on node 0, applied %llu -> %llu\n", (unsigned long long)f0[0],
              (unsigned long long)f1[0], (unsigned long long)h0[0], (unsigned long long)h1[0]);

  net->signal_all(SIGINT);
  std::vector<std::optional<int>> codes(kNodes);
  (void)test::poll_until(std::chrono::seconds(45), [&] {
    bool all = true;
    for (size_t i = 0; i < kNodes; ++i) {
      if (!codes[i]) codes[i] = net->poll(i);
      all = all && codes[i].has_value();
    }
    return all;
  });
  phase("stopped");
  for (size_t i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(codes[i].has_value()) << "node " << i << " did not stop within 45 s of SIGINT";
    EXPECT_EQ(*codes[i], 0) << "node " << i;
  }

  // No follower found an honest block's committed window differing from its own; each
  // compared every block it took by gossip past its warm-up (about its applied height).
  uint64_t checked = 0;
  for (size_t i = 1; i < kNodes; ++i) {
    const std::string l = slurp(nodes[i].log);
    EXPECT_NE(l.find("QTFT topology verification: observe-only"), std::string::npos) << "node " << i;
    EXPECT_EQ(count_of(l, "QTFT topology MISMATCH"), 0u) << "node " << i;
    EXPECT_EQ(l.find("STATE DIVERGENCE"), std::string::npos) << "node " << i;
    EXPECT_EQ(l.find("CONFLICTS with this node's finalized prefix"), std::string::npos) << "node " << i;
    checked += h1[i];
  }
  std::printf("followers: %llu blocks applied in all, no topology mismatch\n", (unsigned long long)checked);

  // The chains agree at every common height.
  const auto reference = test::chain_hashes(nodes[0].data_dir);
  for (size_t i = 1; i < kNodes; ++i) {
    const auto other = test::chain_hashes(nodes[i].data_dir);
    const size_t common = std::min(reference.size(), other.size());
    EXPECT_GT(common, h0[0]) << "node " << i;
    for (size_t h = 0; h < common; ++h) ASSERT_EQ(reference[h], other[h]) << "node " << i << " height " << h;
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
