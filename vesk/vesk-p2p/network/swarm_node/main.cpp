// swarm-node: one NetworkManager per process, for multi-process tests.
//
//   swarm-node [--ping=<interval-ms>,<timeout-ms>] <name> <listen> <data-dir> [bootstrap-multiaddr...]
//
// <listen> is a port on 127.0.0.1 or a whole listen multiaddress. --ping shortens the
// liveness pings so that a test sees a stopped peer dropped within seconds.
// The node key is keyed by a node secret created once in <data-dir>, so a restarted
// node keeps its peer id. Commands on stdin, one per line: "PUB <text>" publishes on
// "/swarm/test", "PEERS" prints the peer count, "QUIT" stops. Events on stdout, one per
// line: "READY <peer-id>", "PEERS <n>", "MSG <text>", "UP <peer-id>", "DOWN <peer-id>".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "vesk_core/env.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace net = vesk_p2p::network;

namespace {
std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
constexpr char kTopic[] = "/swarm/test";
}  // namespace

// "<interval-ms>,<timeout-ms>", both positive.
bool parse_ping(std::string_view text, net::NetworkConfig& cfg) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto i = vesk_core::parse_unsigned(text.substr(0, comma));
  auto t = vesk_core::parse_unsigned(text.substr(comma + 1));
  if (!i || !t || *i == 0 || *t == 0 || *i > 3600000 || *t > 3600000) return false;
  cfg.ping_interval = std::chrono::milliseconds(*i);
  cfg.ping_timeout = std::chrono::milliseconds(*t);
  return true;
}

int main(int argc, char** argv) {
  net::NetworkConfig cfg;
  int first = 1;
  for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
    std::string_view opt = argv[first];
    if (!opt.starts_with("--ping=") || !parse_ping(opt.substr(7), cfg)) {
      std::fprintf(stderr, "swarm-node: bad option %s\n", argv[first]);
      return 2;
    }
  }
  if (argc - first < 3) {
    std::fprintf(stderr, "usage: swarm-node [--ping=<interval-ms>,<timeout-ms>] <name> <listen> <data-dir> [bootstrap...]\n");
    return 2;
  }
  argv += first - 1;
  argc -= first - 1;
  cfg.node_id = argv[1];
  std::string listen = argv[2];
  cfg.listen_addr = listen.starts_with("/") ? listen : "/ip4/127.0.0.1/tcp/" + listen;
  cfg.bootstrap_peers.assign(argv + 4, argv + argc);
  cfg.topics = {kTopic};
  auto secret = net::load_or_create_node_secret(std::filesystem::path(argv[3]) / "node-secret");
  if (!secret) {
    std::fprintf(stderr, "swarm-node: %s\n", secret.error().c_str());
    return 1;
  }
  cfg.node_secret = *secret;
  auto peer_id = vesk_p2p::PeerId::from_ed25519(
                     vesk_sqisign::ed25519::keypair_from_seed(net::host_identity_seed(cfg)).public_key)
                     .to_base58();

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  net::NetworkManager m(cfg);
  if (auto r = m.start(io); !r) {
    std::fprintf(stderr, "swarm-node: %s\n", r.error().c_str());
    guard.reset();
    io.stop();
    runner.join();
    return 1;
  }
  while (!m.summary().started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  say("READY " + peer_id);

  std::atomic<bool> done{false};
  std::thread events([&] {
    uint32_t last = 0;
    while (!done) {
      m.notifier()->wait_for(std::chrono::milliseconds(50));
      for (auto& ev : m.drain_events()) {
        if (auto* g = std::get_if<net::app::GossipMessage>(&ev)) say("MSG " + std::string(vesk_core::as_chars(g->data)));
        else if (auto* c = std::get_if<net::app::PeerConnected>(&ev)) say("UP " + c->peer.to_base58());
        else if (auto* d = std::get_if<net::app::PeerDisconnected>(&ev)) say("DOWN " + d->peer.to_base58());
      }
      if (auto n = m.peer_count(); n != last) {
        last = n;
        say("PEERS " + std::to_string(n));
      }
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("PUB ", 0) == 0) {
      if (auto r = m.publish(kTopic, vesk_core::to_bytes(line.substr(4))); !r) say("ERR " + r.error());
    } else if (line == "PEERS") {
      say("PEERS " + std::to_string(m.peer_count()));
    } else if (line == "QUIT") {
      break;
    }
  }
  done = true;
  events.join();
  (void)m.stop();
  guard.reset();
  io.stop();
  runner.join();
  return 0;
}
