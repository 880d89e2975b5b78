// The dashboard's settings, URLs and home paths, and the mining key read from the seed:
// what the node host, the wallet and everything above them read. Every function reads
// the environment (and the seed file) afresh on each call and is thread-safe as long as
// nobody calls setenv concurrently. The rest of top_core (the engine URL, the fleet, the
// wallet made once per process, mining, login) lives with the executable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::top_core {

// The operators' public node: the reference for balances and money transactions when
// neither ORMEK_MINE_NODE nor ORMEK_NODE_URL names another.
inline constexpr std::string_view kPublicNodeBase = "https://ormek.network";

// The operators' public site (an HTTPS origin without a path).
inline constexpr std::string_view kPublicSiteBase = kPublicNodeBase;
// The operators' mining endpoint of the legacy share miner.
inline constexpr std::string_view kPublicMineUrl = "https://mine.ormek.network:8447/v1/mine";

// The local mining relay's port when ORMEK_MINING_RELAY_PORT names none (or a bad one).
inline constexpr uint16_t kRelayDefaultPort = 18186;

// The environment variable's value when it is set and valid UTF-8; else nothing (a
// setting counts as set only when its value is valid text).
std::optional<std::string> env_text(const char* name);

// HOME when set and not empty, else "/root".
std::string vesk_home();

// Trimmed; one "0x"/"0X" dropped; then exactly 64 ASCII bytes read as 32 hex pairs (a
// pair of "+" and one digit reads as that digit). Anything else: nothing.
std::optional<std::array<uint8_t, 32>> hex_to_32(std::string_view text);

// ORMEK_MINE_NODE when set, else ORMEK_NODE_URL when set, else kPublicNodeBase.
std::string money_node_url();

// money_node_url() when either variable is set; else the hosted node's caught-up API base
// (own_node::caught_up_api: live, within 64 blocks of a known network tip); else
// money_node_url().
std::string money_submit_url();

// ORMEK_NODE_URL when set; else the hosted node's caught-up API base; else `fallback`.
std::string wallet_read_url(std::string_view fallback);

// ORMEK_MINE_URL when set, else kPublicMineUrl.
std::string mine_url();

// ORMEK_MINE_NODE when set; "http://127.0.0.1:{relay port}" while the local mining relay
// is up and its node verified; else kPublicSiteBase.
std::string engine_node_url();

// ORMEK_MINING_RELAY_PORT read as 0..65535; kRelayDefaultPort when unset or not such a
// number. The relay listens there; the node host keeps its money API off it.
uint16_t relay_port();

// The own-node switch (own_node::enabled), unchanged.
bool own_node_on();

// Dotted versions compared piece by piece as unsigned numbers (a piece that is empty, not
// digits with an optional "+", or too large counts as 0; missing pieces count as 0).
// True when `a` is newer than `b`.
bool version_gt(std::string_view a, std::string_view b);

// The last panic line the terminal dashboard's hook saw; "[PANIC] <panic hook did not
// run>" before any. Thread-safe.
void remember_panic(std::string line);
std::string last_panic_line();

// The running executable's path, recorded once by the entry (none when /proc/self/exe
// could not be read then). install_exe_cell is the entry's one writer.
const std::optional<std::filesystem::path>& INSTALL_EXE();
std::optional<std::filesystem::path>& install_exe_cell();

// ORMEK_MINE_SEED when set (trimmed, hex_to_32; a bad value gives nothing and the file is
// not read), else the seed file home + "/.vesk/ormek-wallet-seed". The caller wipes it.
std::optional<std::array<uint8_t, 32>> miner_seed();

// The Ed25519 key pair of miner_seed() (its seed is wiped when the pair is destroyed).
std::optional<vesk_sqisign::ed25519::KeyPair> miner_keypair();

}  // namespace ormek_top::top_core
