// The mining address: the seed's key, a configured address, the wallet this process
// makes once, or the last resort; the saved mining-wallet file; and the making of this
// node's wallet (recovery phrase and seed files). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_core/result.hpp"

namespace ormek_top::top_core {

// The mining address, first that applies: the seed's public key (lower-case hex); a
// 64-hex ORMEK_MINE_WALLET (trimmed, case kept); a 64-hex mining-wallet file; the wallet
// created once per process (wallet_phrase::create_wallet, see miner_wallet_created); the
// last resort BLAKE3("ormek-top-miner:" + HOSTNAME|HOST|"ormek-top") in hex, which belongs
// to no key. Always 64 hex digits. Thread-safe.
std::string miner_wallet();
// Whether this node has a wallet of its own to mine to: a key pair or a configured mining
// address (not the last resort above). Creates nothing.
bool mining_wallet_set_up();

// The wallet created by this process, filled at most once (concurrent callers wait); none
// when the creation failed. Calls wallet_phrase::create_wallet on first use.
const std::optional<std::string>& miner_wallet_created();
// From now on this process makes no wallet: miner_wallet_created() keeps what it made
// before, else gives none (miner_wallet() then falls back to the last resort). For a
// `serve` without a terminal and without --yes.
void create_no_wallet();
// Tests: the next miner_wallet_created() tries again.
void reset_wallet_created_for_tests();

// home + "/.vesk/ormek-mine-wallet".
std::string mine_wallet_path();

// Saves a mining address: trimmed, exactly 64 hex digits (any case, kept), else false and
// nothing written. Creates home/.vesk; the file (mode 0600) holds the address without a
// line end. True when written.
bool set_mine_wallet(std::string_view address);

}  // namespace ormek_top::top_core

namespace ormek_top::wallet_phrase {

// home + "/.vesk/ormek-wallet-seed".
std::string wallet_seed_path();

// Creates a new wallet (recovery phrase and seed files, 0600), hands its seed to this
// process through the shell's overlay (never the process environment, which children and
// /proc/<pid>/environ would see) and saves it as the mining wallet: (address, seed file
// path), or the reason it failed. Nothing is written when the node already has a wallet.
vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet();

}  // namespace ormek_top::wallet_phrase
