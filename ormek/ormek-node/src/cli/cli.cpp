#include "ormek_node/cli/cli.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "ormek_finality/producer_signing.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_header/header.hpp"
#include "ormek_net/net_config.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_relays/broadcast.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_node/lock/lock.hpp"
#include "ormek_pipeline/produce_block.hpp"
#include "ormek_node/runtime/start.hpp"
#include "ormek_node/settings/settings.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "ormek_pipeline/snapshot_cli.hpp"
#include "ormek_node/cli/wg_verbs.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_p2p/network/logging.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/log_filter.hpp"
#include "vesk_core/text.hpp"

namespace ormek_node::cli {
namespace {

using Words = std::vector<std::string>;  // the words after the verb

constexpr std::string_view kUsage =
    "ormek-node — ORMEK block producer / verifier (Phase 0)\n"
    "\n"
    "Usage:\n"
    "  ormek-node <subcommand>\n"
    "\n"
    "Subcommands:\n"
    "  start            Run the node (Phase 0: no-op, exits after init)\n"
    "  show-tip         Print current chain height + tip hash\n"
    "  mint-genesis     Mint block 0 locally and print the header\n"
    "  produce-block <txs.json> [--broadcast [--dry-run]]\n"
    "                   Mint genesis + apply it, load the JSON list of signed txs, apply\n"
    "                   each into one batched block 1, print resulting tip.\n"
    "                   With --broadcast, also publishes block 1 on the\n"
    "                   /ormek/g0/blocks gossipsub topic before exiting.\n"
    "                   Add --dry-run after --broadcast to serialize + roundtrip\n"
    "                   without starting the network (wire-format pre-flight).\n"
    "                   Phase 0 demo of the tx → state → block (→ network) pipeline.\n"
    "  wg-up <iface>    Bring up the ORMEK WireGuard interface via wg-quick(8).\n"
    "                   Loads or generates the node's WG keypair at\n"
    "                   $ORMEK_DB_PATH/wg-keys/<iface>.key (chmod 0600). Tunable\n"
    "                   via ORMEK_WG_LISTEN_PORT (default 51820) and\n"
    "                   ORMEK_WG_ADDRESS (default 10.42.0.1/16 — REQUIRES\n"
    "                   per-node override on a real mesh).\n"
    "  wg-down <iface>  Tear down a WireGuard interface (wg-quick down).\n"
    "  wg-add-peer <iface> <pubkey-b64> <endpoint> <allowed_ips>\n"
    "                   Append a peer to the persisted peer manifest at\n"
    "                   $ORMEK_DB_PATH/wg-peers/<iface>.json AND `wg set` it live\n"
    "                   if the interface is up. `allowed_ips` is comma-separated\n"
    "                   (e.g. 10.42.0.5/32 or 10.42.0.5/32,10.43.0.0/24).\n"
    "  wg-list-peers <iface>\n"
    "                   Print the persisted peer manifest in tabular form.\n"
    "  version          Print header schema version + package version\n"
    "\n"
    "Run `ormek-node version` to confirm the binary's package version and header schema version.\n";

std::string header_network_id() {
  return std::string(ormek_header::kNetworkG3.begin(), ormek_header::kNetworkG3.end());
}
std::string net_network_id() { return ormek_net::kDefaultNetworkId; }

// A verb's outcome: the exit status, or an error text printed as "ormek-node: {}".
using Outcome = vesk_core::Result<int, std::string>;

int fail_line(const Io& io, const std::string& text) {
  fmt::print(io.err, "ormek-node: {}\n", text);
  return 1;
}

Outcome verb_version(const Words&, const Io& io) {
  fmt::print(io.out, "ormek-node {} (header schema v{})\n", kPackageVersion, kHeaderSchemaVersion);
  return 0;
}

// The tip of the empty starting state; reads no files.
Outcome verb_show_tip(const Words&, const Io& io) {
  ormek_pipeline::block::ChainTip tip;
  auto roots = tip.state.roots();
  fmt::print(io.out, "height:      {}\n", 0);
  fmt::print(io.out, "parent_hash: {}\n", ormek_pipeline::hex_fmt::hex_full(tip.expected_parent()));
  fmt::print(io.out, "wallet_root: {}\n", ormek_pipeline::hex_fmt::hex_full(roots.wallet_state_root));
  fmt::print(io.out, "dex_root:    {}\n", ormek_pipeline::hex_fmt::hex_full(roots.dex_state_root));
  fmt::print(io.out, "event_root:  {}\n", ormek_pipeline::hex_fmt::hex_full(roots.event_log_root));
  fmt::print(io.out, "contract_root: {}\n", ormek_pipeline::hex_fmt::hex_full(roots.contract_state_root));
  return 0;
}

Outcome verb_mint_genesis(const Words&, const Io& io) {
  ormek_pipeline::block::ChainTip tip;
  auto genesis = ormek_pipeline::genesis::build_genesis();
  if (!genesis.ok()) return vesk_core::Err(genesis.error());
  const auto hash = genesis->header.hash();
  auto gate = producers::gate({}, hash);
  if (auto a = tip.apply_with_schedule(std::move(*genesis), ormek_state::MASTER_WALLET_ROTATIONS, gate); !a.ok())
    return vesk_core::Err(a.error().to_string());
  fmt::print(io.out, "✓ minted + applied genesis block\n");
  fmt::print(io.out, "  height: 0\n");
  fmt::print(io.out, "  hash:   {}\n", ormek_pipeline::hex_fmt::hex_full(hash));
  fmt::print(io.out, "  tip:    height={}, parent={}\n", tip.next_height(), ormek_pipeline::hex_fmt::hex_full(tip.expected_parent()));
  return 0;
}

// A held lock refuses the verb with the exact line; an I/O failure is a plain error.
std::optional<int> take_lock(const std::vector<std::filesystem::path>& dirs, bool create_missing, const Io& io,
                             lock::DataDirLock& held) {
  auto l = lock::lock_data_dirs(dirs, create_missing);
  if (!l.ok()) return fail_line(io, l.error().message);
  held = std::move(*l);
  return std::nullopt;
}

Outcome verb_start(const Words& words, const Io& io) {
  // Every refused setting is listed before anything is touched.
  if (!settings::check_start_settings(vesk_core::settings::Env::from_process(), io.err)) return 1;
  // Held until the node has stopped: this scope outlives run_start.
  lock::DataDirLock held;
  if (auto refused = take_lock(lock::node_data_dirs(), true, io, held)) return *refused;
  auto r = run_start(words, StartIo{io.out, io.err});
  if (r.ok()) return *r;
  if (!r.error().message.empty()) fmt::print(io.err, "ormek-node: {}\n", r.error().message);
  return r.error().status;
}

Outcome verb_snapshot_info(const Words&, const Io& io) {
  return ormek_pipeline::snapshot_cli::run_snapshot_info(ormek_pipeline::snapshot::snapshot_dir(), io.out);
}

Outcome verb_snapshot_create(const Words&, const Io& io) {
  lock::DataDirLock held;
  if (auto refused = take_lock(lock::node_data_dirs(), true, io, held)) return *refused;
  // The replay takes blocks through the door, under the node's pins and built-in genesis.
  auto pins = ormek_finality::producer_signing::ProducerPins::from_env();
  if (!pins.ok()) {
    fmt::print(io.err, "ormek-node: {}\n", pins.error());
    return 1;
  }
  auto genesis = ormek_pipeline::genesis::build_genesis();
  if (!genesis.ok()) {
    fmt::print(io.err, "ormek-node: {}\n", genesis.error());
    return 1;
  }
  auto gate = producers::gate(std::move(*pins), genesis->hash());
  const auto door = ormek_pipeline::intake::replay_road(std::move(gate), ormek_pipeline::intake::Road::SnapshotCreate);
  return ormek_pipeline::snapshot_cli::run_snapshot_create(ormek_pipeline::snapshot::snapshot_dir(), door.apply, io.out, io.err, door.prepare);
}

Outcome verb_chainlog_recompress(const Words& words, const Io& io) {
  // Only the final pass swaps the log: it must not run beside a node.
  bool live = false;
  std::optional<std::string> dir;
  for (const auto& w : words) {
    if (w == "--live") live = true;
    if (!dir && (w.size() <= 1 || w.rfind("--", 0) != 0)) dir = w;
  }
  lock::DataDirLock held;
  if (!live && dir) {
    auto dirs = lock::node_data_dirs();
    dirs.push_back(*dir);
    if (auto refused = take_lock(dirs, false, io, held)) return *refused;
  }
  return ormek_pipeline::snapshot_cli::run_chainlog_recompress(words, io.out, io.err);
}

Outcome verb_produce_block(const Words& words, const Io& io) {
  auto options = ormek_pipeline::produce_block::parse_args(words);
  if (!options) return 64;  // checked by the table already; kept for direct callers
  uint64_t now_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
  const auto broadcast = [](const ormek_chain_log::block::Block& b, bool dry_run) {
    return ormek_relays::broadcast::broadcast_block(b, dry_run, producers::tip_proofs());
  };
  auto r = ormek_pipeline::produce_block::run(*options, producers::for_produce_block(), broadcast, io.out, io.err,
                                              now_ms);
  if (!r.ok()) return vesk_core::Err(r.error());
  return 0;
}

Outcome verb_wg(const Words& words, const Io& io, wg_verbs::Verb verb) {
  auto r = wg_verbs::run(verb, words, wg_verbs::Deps::real(), io.out, io.err);
  if (!r.ok()) return vesk_core::Err(r.error());
  return 0;
}
Outcome verb_wg_up(const Words& w, const Io& io) { return verb_wg(w, io, wg_verbs::Verb::Up); }
Outcome verb_wg_down(const Words& w, const Io& io) { return verb_wg(w, io, wg_verbs::Verb::Down); }
Outcome verb_wg_add_peer(const Words& w, const Io& io) { return verb_wg(w, io, wg_verbs::Verb::AddPeer); }
Outcome verb_wg_list_peers(const Words& w, const Io& io) { return verb_wg(w, io, wg_verbs::Verb::ListPeers); }

struct VerbEntry {
  const char* name;
  size_t required;  // words that must be present and non-empty
  Outcome (*run)(const Words&, const Io&);
};

constexpr VerbEntry kVerbs[] = {
    {"start", 0, verb_start},
    {"version", 0, verb_version},
    {"--version", 0, verb_version},
    {"-V", 0, verb_version},
    {"show-tip", 0, verb_show_tip},
    {"mint-genesis", 0, verb_mint_genesis},
    {"snapshot-info", 0, verb_snapshot_info},
    {"snapshot-create", 0, verb_snapshot_create},
    {"chainlog-recompress", 0, verb_chainlog_recompress},
    {"produce-block", 1, verb_produce_block},
    {"wg-up", 1, verb_wg_up},
    {"wg-down", 1, verb_wg_down},
    {"wg-add-peer", 4, verb_wg_add_peer},
    {"wg-list-peers", 1, verb_wg_list_peers},
};

int usage(const Io& io) {
  fmt::print(io.out, "{}", kUsage);
  std::fflush(io.out);
  return 64;
}

}  // namespace

std::string_view usage_text() { return kUsage; }

void install_log_subscriber() {
  // The first subscriber stays: a host that installed its own (or an earlier call) keeps it.
  if (vesk_core::install_log_filter(vesk_core::log_filter_from_env())) vesk_p2p::network::use_installed_log_filter();
}

int node_main(const std::vector<std::string>& args, Io io) {
  install_log_subscriber();
  if (args.size() >= 2 && args[1] == "network-id") {
    fmt::print(io.out, "header={} net={} g3_rules={}\n", header_network_id(), net_network_id(), kG3Rules);
    return header_network_id() == net_network_id() ? 0 : 1;
  }
  if (auto expect = vesk_core::env_get("ORMEK_EXPECT_NETWORK"); expect && vesk_core::is_valid_utf8(*expect)) {
    if (*expect != header_network_id() || *expect != net_network_id()) {
      fmt::print(io.err,
                 "🛑 ormek-node: refusing to start — ORMEK_EXPECT_NETWORK={} but this binary was built as header={} "
                 "net={}. Rebuild for the network you mean.\n",
                 *expect, header_network_id(), net_network_id());
      return 2;
    }
  }
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h" || args[1] == "help")) {
    fmt::print(io.out, "{}", kUsage);
    return 0;
  }
  if (args.size() < 2) return usage(io);
  for (const VerbEntry& v : kVerbs) {
    if (args[1] != v.name) continue;
    Words words(args.begin() + 2, args.end());
    for (size_t i = 0; i < v.required; ++i)
      if (i >= words.size() || words[i].empty()) return usage(io);
    Outcome r = v.run(words, io);
    std::fflush(io.out);
    if (!r.ok()) return fail_line(io, r.error());
    return *r;
  }
  return usage(io);
}

}  // namespace ormek_node::cli
