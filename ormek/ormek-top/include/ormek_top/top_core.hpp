// The dashboard's settings, URLs and mining wallet: what the mining services need of it.
// Every function reads the environment (and the seed file) afresh on each call and is
// thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>

#include "ormek_top/line_channel.hpp"
#include "ormek_top/status_feed.hpp"

#include "vesk_sqisign/ed25519.hpp"

namespace ormek_oauth {
struct AuthRequest;
}

namespace ormek_top::top_core {

// The operators' public node: the reference for balances and money transactions when
// neither ORMEK_MINE_NODE nor ORMEK_NODE_URL names another.
inline constexpr std::string_view kPublicNodeBase = "https://ormek.network";

// The operators' public site (an HTTPS origin without a path).
inline constexpr std::string_view kPublicSiteBase = kPublicNodeBase;
// The operators' mining endpoint of the legacy share miner.
inline constexpr std::string_view kPublicMineUrl = "https://mine.ormek.network:8447/v1/mine";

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

// ORMEK_MINE_NODE when set; "http://127.0.0.1:{relay port}" while the local mining relay
// is up and its node verified; else kPublicSiteBase.
std::string engine_node_url();

// ORMEK_NODE_URL when set; else the hosted node's caught-up API base; else `fallback`.
std::string wallet_read_url(std::string_view fallback);

// ORMEK_MINE_URL when set, else kPublicMineUrl.
std::string mine_url();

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

// Folds the light-verified ledger height into `status` when `use_ledger` and the check
// has a height other than 0: (true, that height), else (false, 0). An uptime of 0 becomes
// the whole seconds since the first call in this process, at least 1.
std::pair<bool, uint64_t> one_chain_view(NodeStatus& status, bool use_ledger);

// The running executable's path, recorded once by the entry (none when /proc/self/exe
// could not be read then).
const std::optional<std::filesystem::path>& INSTALL_EXE();

// For display: sorted by height, highest first (stable), entries whose height equals the
// one just before dropped, then at most `limit` kept.
void merge_block_stream(std::vector<FeedBlock>& blocks, size_t limit);

// One node of the dashboard's fleet list.
struct FleetNode {
  std::string name;
  std::string host;
  std::string version;
  uint64_t height = 0;
  uint64_t uptime = 0;
  uint16_t port = 9501;
  bool reachable = false;
};

// Refreshes each node in order: a TCP connect to host:port within 3 s marks it reachable
// and changes nothing else; otherwise GET https://{host}:8181/api/v1/status (3 s): no
// answer gives (unreachable, height 0, version ""), an answer marks it reachable and, when
// JSON, sets height (block_height, else tip_height), version and uptime.
void check_fleet_health(std::vector<FleetNode>& fleet);
// The dashboard's built-in fleet list: the operators' node, or the one ORMEK_TOP_FLEET_NODE
// names as "host:port" (port 1-65535; a blank value: no node, so nothing is checked; any
// other value: the operators' node).
std::vector<FleetNode> builtin_fleet();

// The `hash-at` report. Text: "synced_to N\n" then "H HASH\n" per row ("—" for none).
// JSON: {"synced_to":N,"blocks":[{"height":H,"hash":"..."|null},...]} and a line end;
// the hash is inserted as given (hashes are hex).
std::string format_hash_rows(uint64_t synced_to, const std::vector<std::pair<uint64_t, std::optional<std::string>>>& rows,
                             bool json);

// ORMEK_MINE_SEED when set (trimmed, hex_to_32; a bad value gives nothing and the file is
// not read), else the seed file home + "/.vesk/ormek-wallet-seed". The caller wipes it.
std::optional<std::array<uint8_t, 32>> miner_seed();

// The Ed25519 key pair of miner_seed() (its seed is wiped when the pair is destroyed).
std::optional<vesk_sqisign::ed25519::KeyPair> miner_keypair();

// The mining address, first that applies: the seed's public key (lower-case hex); a
// 64-hex ORMEK_MINE_WALLET (trimmed, case kept); a 64-hex mining-wallet file; the wallet
// created once per process (ai_tools::create_wallet, see miner_wallet_created); the
// last resort BLAKE3("ormek-top-miner:" + HOSTNAME|HOST|"ormek-top") in hex, which belongs
// to no key. Always 64 hex digits. Thread-safe.
std::string miner_wallet();
// Whether this node has a wallet of its own to mine to: a key pair or a configured mining
// address (not the last resort above). Creates nothing.
bool mining_wallet_set_up();

// The wallet created by this process, filled at most once (concurrent callers wait); none
// when the creation failed. Calls ai_tools::create_wallet on first use.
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

// Starts the legacy share miner on a background thread with mine_url(), miner_keypair()
// and `stop`, and returns the receiving end of its report lines. A thread that cannot be
// started ends the process ("failed to spawn thread").
lines::Receiver start_mining(std::shared_ptr<std::atomic<bool>> stop);

// The `login` verb: signs a fresh authorisation request with the seed's key (or a new
// random key when `seed_hex` is none) and stores the wallet identifier in the session file.
// A seed that is not 64 hex digits ends the process with 2, an assertion that does not
// verify with 1. Prints to standard output/error itself.
void do_login(std::optional<std::string> seed_hex);
// The request `login` signs: this client's id, redirect address and scope, the PKCE
// challenge given, and a state and a nonce of 64 lower-case hex digits each from
// ormek_oauth::rand32 (never from the clock, so no two logins can share or foretell them).
ormek_oauth::AuthRequest login_request(std::string code_challenge);

}  // namespace ormek_top::top_core
