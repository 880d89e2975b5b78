// The mining thread bodies the entry and the mining verbs start: the share miner with the
// shielded keeper and scanner of its seed, the engine supervisor and the mine-rig notice.
#include "ormek_top/mining_thread.hpp"

#include <utility>

#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top/share_miner.hpp"

namespace ormek_top::mining_thread {

void share_miner(lines::Sender tx, std::string mine_url, std::optional<vesk_sqisign::ed25519::KeyPair> key,
                 std::shared_ptr<std::atomic<bool>> stop) {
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
  share_miner::run(
      std::move(key), [tx](std::string line) { tx.send(std::move(line)); }, std::move(mine_url), std::move(stop),
      std::move(hooks));
}

void engine_thread(std::string node_url, std::string wallet, vesk_miner::engine::Stats stats,
                   vesk_miner::engine::Flag stop, vesk_miner::engine::Flag use_gpu,
                   vesk_miner::engine::Flag gpu_failed) {
  vesk_miner::engine::supervisor(node_url, wallet, std::move(stats), std::move(stop), std::move(use_gpu),
                                 std::move(gpu_failed));
}

void shielded_registration_notice(std::string wallet, std::string node_url) {
  share_miner::registration_notice(std::move(node_url), wallet);
}

}  // namespace ormek_top::mining_thread
