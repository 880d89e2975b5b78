// The dashboard's settings, URLs and home paths, and the mining key read from the seed:
// what the node host, the wallet and everything above them read. The settings that need
// nothing of the host are plain_settings.hpp (header-only, the views' and the web
// surface's); the ones here ask the hosted node, the relay or the settings overlay. Every
// function reads the environment (and the seed file) afresh on each call and is thread-safe
// as long as nobody calls setenv concurrently. The rest of top_core (the fleet, the wallet
// made once per process, mining, login) lives with the executable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_host/plain_settings.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::top_core {

// money_node_url() when either variable is set; else the hosted node's caught-up API base
// (own_node::caught_up_api: live, within 64 blocks of a known network tip); else
// money_node_url().
std::string money_submit_url();

// ORMEK_NODE_URL when set; else the hosted node's caught-up API base; else `fallback`.
std::string wallet_read_url(std::string_view fallback);

// ORMEK_MINE_NODE when set; "http://127.0.0.1:{relay port}" while the local mining relay
// is up and its node verified; else kPublicSiteBase.
std::string engine_node_url();

// The own-node switch (own_node::enabled), unchanged.
bool own_node_on();

// ORMEK_MINE_SEED when set (trimmed, hex_to_32; a bad value gives nothing and the file is
// not read), else the seed file home + "/.vesk/ormek-wallet-seed". The caller wipes it.
std::optional<std::array<uint8_t, 32>> miner_seed();

// The Ed25519 key pair of miner_seed() (its seed is wiped when the pair is destroyed).
std::optional<vesk_sqisign::ed25519::KeyPair> miner_keypair();

}  // namespace ormek_top::top_core
