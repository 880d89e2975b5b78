#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk_core/hex.hpp"
#include "log.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_core/atomic_file.hpp"

namespace vesk_p2p::network {
namespace {
namespace fs = std::filesystem;

std::string trim_ws(std::string_view s) {
  // Identities and peer ids are ASCII; trim the white space a hand edit may leave.
  auto ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

fs::path identity_dir() {
  if (auto v = vesk_core::env_get("ORMEK_TOP_HOME")) return fs::path(*v);
  if (auto h = vesk_core::env_get("HOME")) return fs::path(*h) / ".ormek-top";
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// A TCP connect to 127.0.0.1:port within 300 ms.
bool local_port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Fixed at build time; every real deployment sets its own list.
std::vector<std::string> builtin_bootstrap() {
  std::vector<std::string> out;
  for (int i = 1; i <= 7; ++i)
    out.push_back("/ip4/198.51.100." + std::to_string(10 + i) + "/tcp/9003/p2p/" +
                  peer_id_string(vesk_core::as_bytes("ormek-bootstrap-" + std::to_string(i))));
  return out;
}

}  // namespace

vesk_core::Result<NetworkManager, std::string> NetworkManager::for_ormek(const std::string& role) {
  NetworkConfig cfg;
  auto dir = identity_dir();
  auto file = dir / "identity";
  std::string identity, source = "persisted";
  if (auto v = vesk_core::env_get("ORMEK_TOP_IDENTITY"); v && !trim_ws(*v).empty()) {
    identity = trim_ws(*v);
  } else if (auto r = vesk_core::read_file(file); r && !trim_ws(vesk_core::as_chars(*r)).empty() &&
                                                  is_valid_utf8(vesk_core::as_chars(*r))) {
    identity = trim_ws(vesk_core::as_chars(*r));
  } else {
    // Minted from the operating system's randomness alone.
    auto bytes = vesk_core::os_random_array<8>();
    identity += vesk_core::hex_encode(bytes);
    source = "minted-first-launch";
    (void)vesk_core::create_private_dir(dir);
    (void)vesk_core::write_file_atomic(file, std::string_view(identity));
  }
  cfg.node_id = "ormek-top-" + role + "-" + identity;
  // The key is keyed by a secret beside the identity: the node name travels in
  // heartbeats, so it alone must never yield the key.
  auto secret = load_or_create_node_secret(dir / "node-secret");
  if (!secret) return vesk_core::Err("dashboard node secret: " + secret.error());
  cfg.node_secret = *secret;
  auto peer_id = PeerId::from_ed25519(vesk_sqisign::ed25519::keypair_from_seed(host_identity_seed(cfg)).public_key)
                     .to_base58();
  log::get("ormek::identity")
      ->info("ORMEK identity resolved (stable across restarts) node_id={} peer_id={} source={} path={}", cfg.node_id,
             peer_id, source, file.string());
  cfg.listen_addr = "/ip4/" + listen_host_env() + "/tcp/0";
  cfg.topics = {"/ormek/g2/blocks", "/ormek/g2/peer-heights", "/ormek/g2/tip-proofs",
                "/ormek/g2/txs",    "/ormek/g2/release",      "/ormek/g2/finality-votes"};
  std::vector<std::string> boot;
  if (auto over = bootstrap_env("ORMEK_BOOTSTRAP_PEERS")) {
    log::p2p()->info("using ORMEK_BOOTSTRAP_PEERS full override count={}", over->size());
    boot = dedupe_bootstrap_peers(std::move(*over));
  } else {
    if (auto r = vesk_core::read_file(ormek_peerid_path())) {
      auto id = trim_ws(vesk_core::as_chars(*r));
      if (id.size() >= 46 && id.starts_with("12D3Koo") && local_port_open(9501)) {
        auto addr = "/ip4/127.0.0.1/tcp/9501/p2p/" + id;
        log::get("ormek::identity")->info("co-located producer detected — dialing it FIRST addr={}", addr);
        boot.push_back(addr);
      }
    }
    if (auto legacy = bootstrap_env("ORMEK_BOOTSTRAP")) {
      log::p2p()->info("using legacy ORMEK_BOOTSTRAP additive peers count={}", legacy->size());
      boot.insert(boot.end(), legacy->begin(), legacy->end());
    }
    auto builtin = builtin_bootstrap();
    boot.insert(boot.end(), builtin.begin(), builtin.end());
    boot = dedupe_bootstrap_peers(std::move(boot));
  }
  for (size_t i = 0; i < boot.size(); ++i)
    log::get("ormek::identity")
        ->debug("bootstrap peer idx={} addr={} has_peer_id={}", i, boot[i], boot[i].find("/p2p/") != std::string::npos);
  cfg.bootstrap_peers = std::move(boot);
  cfg.gossip = cfg.peer_scoring = cfg.kademlia = cfg.entanglement = false;
  return NetworkManager(std::move(cfg));
}

}  // namespace vesk_p2p::network
