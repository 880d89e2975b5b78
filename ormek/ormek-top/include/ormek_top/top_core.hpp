// The dashboard's settings, URLs and mining wallet: what the mining services need of it.
// Every function reads the environment (and the seed file) afresh on each call and is
// thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::top_core {

// The operators' public node: the reference for balances and money transactions when
// neither ORMEK_MINE_NODE nor ORMEK_NODE_URL names another.
inline constexpr std::string_view kPublicNodeBase = "https://ormek.network";

// HOME when set (also when empty), else "/root".
std::string vesk_home();

// Trimmed; one "0x"/"0X" dropped; then exactly 64 ASCII bytes read as 32 hex pairs (a
// pair of "+" and one digit reads as that digit). Anything else: nothing.
std::optional<std::array<uint8_t, 32>> hex_to_32(std::string_view text);

// ORMEK_MINE_NODE when set, else ORMEK_NODE_URL when set, else kPublicNodeBase.
std::string money_node_url();

// money_node_url() when either variable is set; else the hosted node's caught-up API base,
// which this build has no node host to ask ("not caught up"), so money_node_url().
std::string money_submit_url();

// ORMEK_MINE_SEED when set (trimmed, hex_to_32; a bad value gives nothing and the file is
// not read), else the seed file home + "/.vesk/ormek-wallet-seed". The caller wipes it.
std::optional<std::array<uint8_t, 32>> miner_seed();

// The Ed25519 key pair of miner_seed() (its seed is wiped when the pair is destroyed).
std::optional<vesk_sqisign::ed25519::KeyPair> miner_keypair();

// True when version text `a` is newer than `b`: dotted pieces compared as unsigned
// numbers from the left (an empty or malformed piece, or a missing one, counts as 0).
bool version_gt(std::string_view a, std::string_view b);

// INSTALL_EXE: the executable's path recorded at start (when that file existed then).
std::optional<std::string> install_exe();

}  // namespace ormek_top::top_core
