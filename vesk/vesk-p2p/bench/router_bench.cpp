// The gossip router's own work per received message, free of sockets, threads and
// signature checks: a node with seven mesh peers gets each 1 KiB message once with its
// verdict computed ahead (as the check pool hands it over) and six more copies that the
// decoder passes over (`ignorable`), as a node of a full 8-node mesh does. What is left
// is the seen cache, the message cache, the author lookup, the frame and the forwards.
#include <benchmark/benchmark.h>

#include <chrono>

#include "gossip_router.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/random.hpp"

using namespace vesk_p2p;

namespace {

constexpr size_t kMessages = 6000;  // one pass, as the 8-node gossip bench sends
constexpr size_t kPeers = 7;
constexpr size_t kHeartbeatEvery = 2000;
const std::string kTopic = "/ormek/g3/blocks";

struct Input {
  std::vector<PeerId> peers;
  std::vector<PubsubRpc> rpcs;
  std::vector<GossipRouter::Verdict> verdicts;
};

Input make_input() {
  Input in;
  for (size_t i = 0; i < kPeers; ++i) in.peers.push_back(PeerId::random());
  // Sequence numbers as a publisher's clock starts them (19 digits in an id).
  uint64_t seq = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count());
  for (size_t i = 0; i < kMessages; ++i) {
    const PeerId& author = in.peers[i % kPeers];
    PubsubMessage m;
    m.from = author.to_bytes();
    m.data = Bytes(1024);
    vesk_core::os_random(m.data);
    m.seqno = Bytes(8);
    vesk_core::store_be64(m.seqno->data(), seq + i / kPeers);
    m.topic = kTopic;
    m.signature = Bytes(64, 0x5a);  // never checked: the verdict comes with it
    PubsubRpc rpc;
    rpc.messages.push_back(std::move(m));
    in.rpcs.push_back(std::move(rpc));
    in.verdicts.emplace_back(author);
  }
  return in;
}

// One pass over the messages (its own function, so that a profiler can take it alone:
// callgrind --toggle-collect='*receive_pass*').
[[gnu::noinline]] void receive_pass(GossipRouter& router, const Input& input, std::vector<PubsubRpc>& rpcs) {
  // The further copies of a message come in among other messages: with the first
  // copy of message i come the k-th further copies of message i - k.
  auto head = [&](size_t i) {
    const auto& m = input.rpcs[i].messages[0];  // the copy handed over is consumed
    return MessageHead{ByteSpan(*m.from), ByteSpan(*m.seqno), m.topic};
  };
  for (size_t i = 0; i < rpcs.size() + kPeers; ++i) {
    if (i < rpcs.size()) {
      const PeerId& from = input.peers[(i + 1) % kPeers];  // a forwarder, not the author
      const GossipRouter::Verdict* v = &input.verdicts[i];
      benchmark::DoNotOptimize(router.ignorable(head(i)));  // the first copy, decoded
      router.handle_rpc(from, std::move(rpcs[i]), std::span(&v, 1));
    }
    for (size_t k = 1; k < kPeers; ++k)
      if (i >= k && i - k < rpcs.size()) benchmark::DoNotOptimize(router.ignorable(head(i - k)));
    if ((i + 1) % kHeartbeatEvery == 0) router.heartbeat();
  }
}

void BM_RouterReceive(benchmark::State& state) {
  const Input input = make_input();
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GossipRouter::Output out;
    out.send = [](const PeerId&, const PubsubRpc&) {};
    out.send_frame = [&frames](const PeerId&, const SharedFrame&) { ++frames; };
    out.emit = [](Event e) { benchmark::DoNotOptimize(e); };
    out.sign = [](ByteSpan) { return Bytes(64); };
    auto self = PeerId::random();
    GossipsubConfig cfg;
    cfg.mesh_n_low = 6;  // every peer in the mesh after the first heartbeat
    GossipRouter router(cfg, PeerBudget{}, self, Bytes(36), out);
    (void)router.subscribe(kTopic);
    PubsubRpc subs;
    subs.subscriptions.push_back({true, kTopic});
    for (auto& p : input.peers) {
      router.peer_added(p, true, true);
      router.handle_rpc(p, subs);
    }
    router.heartbeat();
    std::vector<PubsubRpc> rpcs = input.rpcs;
    state.ResumeTiming();
    receive_pass(router, input, rpcs);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kMessages));
  state.counters["frames/msg"] = double(frames) / double(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK(BM_RouterReceive)->Unit(benchmark::kMillisecond);
