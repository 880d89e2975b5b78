#include "ormek_top/top_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ormek_top/mining_relay.hpp"
#include "ormek_top/mining_thread.hpp"

namespace ormek_top::top_core {

std::string engine_node_url() {
  if (auto v = env_text("ORMEK_MINE_NODE")) return *v;
  if (mining_relay::relay_is_up()) return "http://127.0.0.1:" + std::to_string(mining_relay::port());
  return std::string(kPublicSiteBase);
}

lines::Receiver start_mining(std::shared_ptr<std::atomic<bool>> stop) {
  auto [tx, rx] = lines::channel();
  std::optional<vesk_sqisign::ed25519::KeyPair> key = miner_keypair();
  try {
    std::thread(mining_thread::share_miner, tx, mine_url(), std::move(key), std::move(stop)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return rx;
}

}  // namespace ormek_top::top_core
