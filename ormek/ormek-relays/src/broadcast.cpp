#include "ormek_relays/broadcast.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "ormek_net/net_config.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "vesk_core/env.hpp"
#include "vesk_p2p/network/config.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_relays::broadcast {

namespace {

constexpr char kBlocksTopic[] = "/ormek/g3/blocks";
constexpr char kTipTopic[] = "/ormek/g3/tip-proofs";
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kPeerWait = std::chrono::seconds(5);
constexpr auto kLinger = std::chrono::seconds(3);

void to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

struct Prepared {
  vesk_core::Bytes block_bytes;
  std::string hash;
  ormek_pipeline::MadeTipProof proof;
};

Prepared prepare(const ormek_chain_log::block::Block& b, const ormek_pipeline::TipProofMaker& proofs) {
  Prepared p;
  p.block_bytes = ormek_chain_log::block::to_json(b);
  p.hash = ormek_pipeline::hex_fmt::hex_full(b.hash());
  p.proof = proofs.make(b.header);
  return p;
}

std::string block_line(const ormek_chain_log::block::Block& b, const Prepared& p) {
  return fmt::format("   block:      height={}, hash={}, size={} bytes", b.header.height, p.hash, p.block_bytes.size());
}

BroadcastResult dry_run(const ormek_chain_log::block::Block& b, const Prepared& p,
                        const ormek_pipeline::TipProofMaker& proofs) {
  to_stderr("\xF0\x9F\x93\xA1 broadcast --dry-run \xE2\x80\x94 wire-format pre-flight, no network");
  to_stderr(block_line(b, p));
  to_stderr(fmt::format("   tip-proof:  flavor={}, height={}, size={} bytes",
                        ormek_header::aux::tip_proof_flavor_name(p.proof.flavor), p.proof.height, p.proof.bytes.size()));
  auto back = ormek_chain_log::chain_log::decode_record(p.block_bytes);
  if (!back) return vesk_core::Err(std::string("dry-run: parsing serialized block back off the wire"));
  const std::string rt = ormek_pipeline::hex_fmt::hex_full(back->hash());
  if (rt != p.hash)
    return vesk_core::Err(fmt::format(
        "dry-run wire-format check FAILED \xE2\x80\x94 local hash {} \xE2\x89\xA0 roundtrip hash {} (the JSON encoding is "
        "lossy)",
        p.hash, rt));
  auto proof = proofs.read_back(p.proof.bytes);
  if (!proof.ok()) return vesk_core::Err("dry-run: parsing serialized tip-proof back from JSON: " + proof.error());
  if (proof->fingerprint != p.proof.fingerprint)
    return vesk_core::Err(std::string(
        "dry-run tip-proof wire-format check FAILED \xE2\x80\x94 local fingerprint \xE2\x89\xA0 roundtrip fingerprint"));
  if (proof->refusal)
    return vesk_core::Err("dry-run: producer-side verify of own tip-proof: " +
                          ormek_header::aux::display_string(*proof->refusal));
  to_stderr("\xE2\x9C\x93 wire roundtrip OK \xE2\x80\x94 block hash + tip-proof both match (verify clean)");
  to_stderr("\xE2\x9C\x93 exiting (no vesk-p2p, no publish)");
  return {};
}

BroadcastResult publish_checked(BroadcastNet& net, const char* topic, vesk_core::Bytes data) {
  // The handle only queues a message; gossip with no subscribed peer goes nowhere, so
  // an empty mesh counts as a failed publish rather than a published message.
  if (net.peer_count() == 0) return vesk_core::Err(fmt::format("publish on {}: no subscribed peer", topic));
  auto r = net.publish(topic, std::move(data));
  if (!r.ok()) return vesk_core::Err(fmt::format("publish on {}: {}", topic, r.error()));
  return {};
}

class ManagerNet : public BroadcastNet {
 public:
  explicit ManagerNet(vesk_p2p::network::NetworkConfig cfg) : mgr_(std::move(cfg)) {}
  ~ManagerNet() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  vesk_core::Result<void, std::string> start() override {
    auto r = mgr_.start(io_);
    if (!r.ok()) return r;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    return {};
  }
  uint32_t peer_count() override { return mgr_.summary().peer_count; }
  vesk_core::Result<void, std::string> publish(const std::string& topic, vesk_core::Bytes data) override {
    return mgr_.publish(topic, std::move(data));
  }
  void stop() override { (void)mgr_.stop(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  boost::asio::io_context io_;
  vesk_p2p::network::NetworkManager mgr_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string broadcast_node_name() {
  auto host = vesk_core::env_get("HOSTNAME");
  const std::string h = host && vesk_p2p::network::is_valid_utf8(*host) ? *host : "node";
  return fmt::format("ormek-{}-{}-broadcast", ormek_net::kDefaultNetworkId, h);
}

BroadcastResult broadcast_over(const ormek_chain_log::block::Block& b, const ormek_pipeline::TipProofMaker& proofs,
                               BroadcastNet& net, const std::function<void(const std::string&)>& log) {
  const Prepared p = prepare(b, proofs);
  if (auto r = net.start(); !r.ok()) return vesk_core::Err("vesk-p2p start: " + r.error());
  log("\xE2\x9C\x93 vesk-p2p started (ephemeral port)");
  const auto t0 = net.now();
  for (;;) {
    if (const uint32_t n = net.peer_count(); n != 0) {
      log(fmt::format("\xE2\x9C\x93 peer mesh up \xE2\x80\x94 peers={}", n));
      break;
    }
    if (net.now() - t0 > kPeerWait) {
      log(fmt::format("\xE2\x9A\xA0 no peers after {}s \xE2\x80\x94 publishing anyway (will reach the mesh once peers dial in)",
                      kPeerWait.count()));
      break;
    }
    net.sleep(kPoll);
  }
  if (auto r = publish_checked(net, kBlocksTopic, p.block_bytes); !r.ok()) return r;
  log(fmt::format("\xF0\x9F\x93\xA4 published on {} \xE2\x80\x94 block hash {}", kBlocksTopic, p.hash));
  if (auto r = publish_checked(net, kTipTopic, p.proof.bytes); !r.ok()) return r;
  log(fmt::format("\xF0\x9F\x93\xA4 published on {} \xE2\x80\x94 flavor={}, height={}", kTipTopic,
                  ormek_header::aux::tip_proof_flavor_name(p.proof.flavor), p.proof.height));
  net.sleep(kLinger);
  net.stop();
  log("\xE2\x8F\xB9 vesk-p2p stopped \xE2\x80\x94 broadcast cycle complete");
  return {};
}

BroadcastResult broadcast_block(const ormek_chain_log::block::Block& b, bool is_dry_run,
                                const ormek_pipeline::TipProofMaker& proofs) {
  const Prepared p = prepare(b, proofs);
  if (is_dry_run) return dry_run(b, p, proofs);

  const auto net_cfg = ormek_net::OrmekNetConfig::defaults();
  if (auto v = net_cfg.validate(); !v.ok()) return vesk_core::Err(v.error().to_string());
  vesk_p2p::network::NetworkConfig cfg;
  cfg.node_id = broadcast_node_name();
  cfg.listen_addr = "/ip4/" + vesk_p2p::network::listen_host_env() + "/tcp/0";
  cfg.bootstrap_peers = net_cfg.bootstrap_peers;
  cfg.topics = {"/ormek/g3/tip-proofs", "/ormek/g3/peer-heights", "/ormek/g3/release",
                "/ormek/g3/blocks",     "/ormek/g3/txs",          "/ormek/g3/finality-votes"};
  cfg.gossip = false;
  cfg.peer_scoring = true;
  cfg.kademlia = true;
  cfg.entanglement = false;

  to_stderr("\xF0\x9F\x93\xA1 broadcast \xE2\x80\x94 starting vesk-p2p");
  to_stderr(fmt::format("   node_id:    {}", cfg.node_id));
  to_stderr("   p2p_port:   0 (ephemeral \xE2\x80\x94 outbound only)");
  to_stderr(fmt::format("   peers_seed: {}", cfg.bootstrap_peers.size()));
  to_stderr(block_line(b, p));
  ManagerNet net(std::move(cfg));
  return broadcast_over(b, proofs, net, to_stderr);
}

}  // namespace ormek_relays::broadcast
