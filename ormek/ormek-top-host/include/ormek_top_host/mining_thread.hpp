// The dashboard's mining thread bodies: the legacy share miner behind start_mining, the
// engine thread and the shielded-registration notice of `mine-rig`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_host/share_miner.hpp"
#include "vesk_miner/engine.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::mining_thread {

// Runs until `stop`: without a key it sends the "mining disabled" line and returns.
// `hooks` start the wallet's shielded keeper and scanner (the wallet's start_mining).
void share_miner(lines::Sender tx, std::string mine_url, std::optional<vesk_sqisign::ed25519::KeyPair> key,
                 std::shared_ptr<std::atomic<bool>> stop, share_miner::Hooks hooks);

// Runs vesk_miner::engine::supervisor with these values.
void engine_thread(std::string node_url, std::string wallet, vesk_miner::engine::Stats stats,
                   vesk_miner::engine::Flag stop, vesk_miner::engine::Flag use_gpu,
                   vesk_miner::engine::Flag gpu_failed);

// Asks the node whether `wallet` is registered for shielded mining and prints what that
// means for the rewards.
void shielded_registration_notice(std::string wallet, std::string node_url);

}  // namespace ormek_top::mining_thread
