// The mining thread bodies the entry and the mining verbs start: the share miner (with the
// shielded keeper and scanner its caller hands in), the engine supervisor and the mine-rig
// notice.
#include "ormek_top_host/mining_thread.hpp"

#include <utility>

#include "ormek_top_host/share_miner.hpp"

namespace ormek_top::mining_thread {

void share_miner(lines::Sender tx, std::string mine_url, std::optional<vesk_sqisign::ed25519::KeyPair> key,
                 std::shared_ptr<std::atomic<bool>> stop, share_miner::Hooks hooks) {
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
