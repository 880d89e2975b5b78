// The heartbeat's event intake on fakes: NodeArms over an unstarted swarm handle (events
// are pushed straight into its list; publishes fail, answers are dropped), a Dandelion
// queue nobody drains, release ports that never reach a network, and a straight-line
// chain of pinned producers. With `with_log` a real chain log in `dir` holds what the
// tip holds, so inbound backfill requests reach the real server.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/arms/node_arms.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "runtime_support.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node::runtime_testing {

namespace net = vesk_p2p::network;

// A fixed peer id per number (an Ed25519-shaped key of that byte).
inline vesk_p2p::PeerId test_peer(uint8_t i) {
  std::array<uint8_t, 32> key{};
  key.fill(i);
  return vesk_p2p::PeerId::from_ed25519(key);
}

inline std::shared_ptr<net::NetworkManager> unstarted_swarm() {
  net::NetworkConfig c;
  c.node_id = "swarm-events-test";
  c.listen_addr = "/ip4/127.0.0.1/tcp/0";
  c.bootstrap_peers = {};
  return std::make_shared<net::NetworkManager>(c);
}

// Release ports that stop at the key check (no keys pinned) unless a test pins some; the
// fetcher always fails.
struct FailingFetcher final : ormek_updater::transport::BinaryFetcher {
  uint64_t calls = 0;
  vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view, uint64_t) override {
    ++calls;
    return vesk_core::Err(std::string("curl exit 22: offline"));
  }
};

struct SwarmHarness {
  // The chain and the blocks above genesis are minted once per process (minting signs).
  static const pipeline_testing::TestChain& chain() {
    static const pipeline_testing::TestChain c;
    return c;
  }
  static const std::vector<ormek_chain_log::block::Block>& blocks() {
    static const std::vector<ormek_chain_log::block::Block> b = chain().extend(chain().tip, 4);  // heights 1..4
    return b;
  }

  Console err, out;
  ormek_pipeline::block::ChainTip tip = chain().tip;
  std::shared_ptr<net::NetworkManager> swarm;
  std::shared_ptr<ormek_relays::dandelion_relay::CmdQueue> relay = std::make_shared<ormek_relays::dandelion_relay::CmdQueue>();
  std::shared_ptr<FailingFetcher> fetcher = std::make_shared<FailingFetcher>();
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool{ormek_narwhal_mempool::MempoolBackend::plain()};
  std::optional<std::string> release_keys;
  std::function<void()> during_release;  // runs inside the release handler (mid-heartbeat)
  std::filesystem::path dir;
  std::optional<ormek_chain_log::chain_log::ChainLog> log;
  early_stop::SnapshotGate gate;
  runtime::LoopState st;
  std::unique_ptr<arms::NodeArms> arms;
  std::unique_ptr<runtime::MainLoop> loop;

  // `tweak` adjusts the arms' inputs before they are built.
  explicit SwarmHarness(bool with_log = false, std::shared_ptr<net::NetworkManager> shared_swarm = nullptr,
                        const std::function<void(arms::NodeArmsInputs&)>& tweak = {})
      : swarm(shared_swarm ? std::move(shared_swarm) : unstarted_swarm()) {
    static std::atomic<uint64_t> seq{0};
    if (with_log) {
      dir = std::filesystem::temp_directory_path() /
            ("ormek-swarm-events-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      auto l = ormek_chain_log::chain_log::ChainLog::open(dir);
      if (!l.ok()) std::abort();
      log.emplace(std::move(*l));
      auto rec = ormek_chain_log::chain_log::encode_record(chain().genesis);
      if (!rec.ok() || !log->append_bytes(*rec).ok()) std::abort();
    }
    st.tip = &tip;
    st.log = log ? &*log : nullptr;
    st.dir = dir;
    st.gate = &gate;
    st.err = err.f;
    arms::NodeArmsInputs in;
    in.swarm = swarm;
    in.gate = chain().gate;
    in.mempool = mempool;
    in.relay = ormek_relays::dandelion_relay::CmdSender(relay, nullptr);
    in.out = out.f;
    arms::ReleasePorts rp;
    rp.current_exe = [] {
      return vesk_core::Result<std::filesystem::path, std::string>(std::filesystem::path("/nonexistent/ormek-node"));
    };
    rp.trusted_keys = [this] {
      if (during_release) during_release();
      return release_keys;
    };
    rp.fetcher = fetcher;
    rp.err = err.f;
    in.releases = std::move(rp);
    if (tweak) tweak(in);
    arms = std::make_unique<arms::NodeArms>(std::move(in), st);
    loop = std::make_unique<runtime::MainLoop>(st, *arms, runtime::LoopTiming{}, std::chrono::steady_clock::now(),
                                               [] {}, [] {});
  }
  ~SwarmHarness() {
    arms.reset();  // joins the server's jobs before the log closes
    log.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  bool push(net::SwarmAppEvent ev) { return swarm->app_events()->push(std::move(ev)); }
  bool gossip(std::string topic, vesk_core::Bytes data, uint8_t from = 1) {
    return push(net::app::GossipMessage{std::move(topic), std::move(data), {}, test_peer(from)});
  }
  // A heartbeat, then whatever it posted to the release worker handled (off the loop)
  // and the gossip bodies it handed to the workers taken back.
  void heartbeat() {
    arms->on_heartbeat(*loop);
    arms->release_worker().wait_idle();
    arms->settle_body_checks(*loop);
  }
  // The loop's look between turns, then the gossip bodies it handed to the workers taken
  // back (as the loop takes them once a worker wakes it).
  void serve_pending() {
    arms->serve_pending(*loop);
    arms->settle_body_checks(*loop);
  }
  size_t queued() const { return swarm->app_events()->size(); }
};

}  // namespace ormek_node::runtime_testing
