#include "ormek_top_wallet/mining_start.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ormek_top_host/mining_thread.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_host/share_miner.hpp"
#include "ormek_top_wallet/shield_setup.hpp"

namespace ormek_top::top_core {

lines::Receiver start_mining(std::shared_ptr<std::atomic<bool>> stop) {
  auto [tx, rx] = lines::channel();
  std::optional<vesk_sqisign::ed25519::KeyPair> key = miner_keypair();
  share_miner::Hooks hooks;
  // The keeper and the scanner outlive the miner: their threads are left to run.
  hooks.start_shielded = [](const std::string& money_node, const std::string& seed_hex, share_miner::LineSink send) {
    // The keeper's messages go to the mining's channel; a send after its reader is gone
    // is dropped by the channel.
    if (auto t = shield_setup::spawn_registration_keeper(
            money_node, seed_hex, [send](const std::string& m) { if (send) send(m); }))
      t->detach();
    if (auto t = shield_setup::spawn_shielded_scanner(money_node, seed_hex)) t->detach();
  };
  try {
    std::thread(mining_thread::share_miner, tx, mine_url(), std::move(key), std::move(stop), std::move(hooks)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return rx;
}

}  // namespace ormek_top::top_core
