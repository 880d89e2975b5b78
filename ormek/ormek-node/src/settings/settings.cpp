#include "ormek_node/settings/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_node::settings {
namespace vs = vesk_core::settings;
namespace {

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// A raw value that is not UTF-8 counts as unset for every reader.
std::optional<std::string> text_only(const std::optional<std::string>& v) {
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Settings that other components own and judge where they read them; registered as known
// text so the start check does not call them unknown.
constexpr const char* kReadElsewhere[] = {
    "ORMEK_API_ALLOWED_HOSTS", "ORMEK_API_ALLOWED_ORIGINS", "ORMEK_BACKFILL_MAX_BYTES", "ORMEK_BACKFILL_RAW", "ORMEK_BOOTSTRAP",
    "ORMEK_BOOTSTRAP_PEERS", "ORMEK_BRAIDPOOL", "ORMEK_BRAIDPOOL_WORKERS", "ORMEK_BRAID_GAP_CHUNK",
    "ORMEK_CHAINLOG_JSON", "ORMEK_CHAINLOG_V1", "ORMEK_COINBASE", "ORMEK_DAG_ANCHOR_SEED", "ORMEK_DAG_BODY_RETAIN",
    "ORMEK_DAG_CERT_FORK_CHOICE", "ORMEK_DAG_CERT_PENDING_GRACE", "ORMEK_DAG_DEPTH_FINALITY",
    "ORMEK_DAG_FINAL_BLUE_DEPTH", "ORMEK_DAG_FINAL_DEPTH", "ORMEK_DAG_FINAL_QUORUM", "ORMEK_DAG_GHOSTDAG_K",
    "ORMEK_DAG_MAX_MERGE_PARENTS", "ORMEK_DAG_MAX_PENDING", "ORMEK_DAG_MAX_WINDOW", "ORMEK_DAG_ORDER_LOG",
    "ORMEK_DAG_PENDING_MAX_TIP_LAG", "ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW", "ORMEK_DB_SST_INGEST",
    "ORMEK_EMISSION_ADAPTIVE", "ORMEK_FINALITY_CHECKPOINT_INTERVAL", "ORMEK_FINALITY_COMMITTEE",
    "ORMEK_FINALITY_GATE", "ORMEK_FINALITY_PROTOCOL", "ORMEK_FINALITY_SIGN_SEED", "ORMEK_FINALITY_VOTE_DEPTH",
    "ORMEK_FINALITY_VOTE_V0", "ORMEK_FOLLOWER_REORG", "ORMEK_GRANDPA_GOSSIP_MS", "ORMEK_GRANDPA_V0",
    "ORMEK_HYBRID_CHECKPOINT_INTERVAL", "ORMEK_MINING_CREDIT_WINDOW", "ORMEK_PAY_SHARE_POOL", "ORMEK_PEERID_FILE",
    "ORMEK_PRODUCER_NEW_KEYS", "ORMEK_PRODUCER_SIGNING_SEED_FILE", "ORMEK_PRODUCER_SIGNING_SEED_HEX",
    "ORMEK_PRODUCER_SQISIGN_PK_HEX", "ORMEK_PRODUCER_SQISIGN_SK_HEX", "ORMEK_PRODUCER_WALLET", "ORMEK_RATE_ATTACK",
    "ORMEK_RECEIPT_BLOCK_RATE_MHZ", "ORMEK_RECEIPT_FINAL_DEPTH", "ORMEK_RECEIPT_SIGNING_SEED_HEX",
    "ORMEK_SHIELD_DEPOSITS", "ORMEK_SOLO_MINT", "ORMEK_UNSHIELD_CAP_FILE", "ORMEK_UNSHIELD_DAILY_CAP",
    "ORMEK_RATE_DECAY", "ORMEK_RATE_MAX", "ORMEK_RATE_MIN", "ORMEK_RATE_TARGET_LATENCY_MS", "ORMEK_RATE_TX_CAPACITY",
    "ORMEK_REORG_CADENCE", "ORMEK_REORG_DEPTH", "ORMEK_SEARCH_BATCH", "ORMEK_SEARCH_RSS_MAX_MB",
    "ORMEK_SERVE_EXPENSIVE_THROTTLE_MS", "ORMEK_SERVE_FULL_CAP",
    "ORMEK_SERVE_HEADERS_CAP", "ORMEK_TIP_PROOF_INTERVAL_MS", "ORMEK_TIP_PROOF_KEY", "ORMEK_TOP_HOME",
    "ORMEK_TOP_IDENTITY", "ORMEK_TRUSTED_PRODUCER_ID_HEX", "ORMEK_TRUSTED_RELEASE_KEYS", "ORMEK_VOTE_HOLD_MAX_SECS",
    "ORMEK_WEBHOOK_ALLOW_PRIVATE", "ORMEK_WEBHOOK_URL", "ORMEK_ZK_PAD", "ORMEK_HEADLESS", "ORMEK_TUI",
    // The mining bridge reads its settings afresh at every use.
    "ORMEK_MINING_BLAKE4_BITS", "ORMEK_MINING_VDF_T", "ORMEK_SHARE_VDF_T", "ORMEK_SHARE_EASE_BITS",
    "ORMEK_MINING_TARGET_WIN_SECS", "ORMEK_VARDIFF_RATE", "ORMEK_SHARE_POOL_RETAIN_PCT",
    "ORMEK_MINING_RETARGET_INTERVAL_SECS", "ORMEK_MIN_BLAKE4_BITS", "ORMEK_MAX_BLAKE4_BITS", "ORMEK_STRICT_LANE_A",
    // The court bridge reads its own at start-up (its lines say what it made of them).
    "ORMEK_COURT_ADMIN_TOKEN", "ORMEK_COURT_ARCHIVE_BLOCKS", "ORMEK_COURT_BENCH", "ORMEK_COURT_HONOURS",
    "ORMEK_COURT_PUBLIC_BASE", "ORMEK_COURT_SEAL_SEED", "ORMEK_COURT_SEAL_SEED_FILE",
    // The artifact store, opened at the API's launch.
    "ORMEK_DEZURO_READONLY", "ORMEK_DEZURO_USER_BASE",
};

void add(const char* name, vs::Rule rule, const char* default_text) {
  vs::global_registry().add({name, std::move(rule), default_text});
}

}  // namespace

void register_node_settings() {
  // The boot's settings, in the order it reads them.
  add("ORMEK_GENESIS_TS", vs::u64(), "(the current time)");
  add("ORMEK_EMISSION_CHAINWIDE", vs::flag_1_true(), "off");
  add("ORMEK_SNAPSHOT_MIN_GAP_SECS", vs::u64(), "60");
  add("ORMEK_PRODUCER", vs::flag_1_true(), "off");
  add("ORMEK_PRODUCE_MS", vs::u64(), "100");
  add("ORMEK_PRODUCE_US", vs::u64(), "(none)");
  add("ORMEK_FEED_EVERY", vs::u64(), "1");
  add("ORMEK_PRODUCE_GRACE_MS", vs::u64(), "4000");
  add("ORMEK_PRODUCE_SYNC_MARGIN", vs::u64(), "8");
  add("ORMEK_PRODUCE_SYNC_WAIT_S", vs::u64(), "20");
  add("ORMEK_SNAPSHOT_EVERY", vs::u64(), "100000");
  add("ORMEK_SNAPSHOT_EVERY_SECS", vs::u64(), "600");
  add("ORMEK_TXGEN", vs::u64(), "0");
  add("ORMEK_SEARCH_INDEX", vs::not_0_false(), "on");
  add("ORMEK_API_PORT", vs::u16(), "0 (off)");
  add("ORMEK_BRIDGE_ADMIN_WALLET", vs::hex32(true), "(none)");
  add("ORMEK_BRIDGE_RELAYER_WALLET", vs::hex32(true), "(none)");
  add("ORMEK_BRIDGE_VAULT_SEED", vs::text(), "/root/.config/ormek/bridge-vault.seed");
  add("ORMEK_BRIDGE_VAULT_LEDGER", vs::text(), "/root/.config/ormek/bridge-vault-notes.jsonl");
  add("ORMEK_USDS_BRIDGE_ADMIN_WALLET", vs::hex32(true), "(none)");
  add("ORMEK_USDS_BRIDGE_RELAYER_WALLET", vs::hex32(true), "(none)");
  add("ORMEK_DEVNET_MASTER_WALLET", vs::hex32(true), "(the main network's genesis master)");
  add("ORMEK_MONEY_API", vs::text(), "(off)");
  add("ORMEK_MINING_GATED", vs::flag_1_true(), "off");
  add("ORMEK_RATE_ADAPTIVE", vs::flag_1_true(), "off");
  add("ORMEK_RATE_TARGET_FINALITY_MS", vs::finite_float(0.0), "(none)");
  // The generator divides its work by this count: 0 is refused rather than guessed at.
  add("ORMEK_TXGEN_THREADS", vs::unsigned_in(1, UINT64_MAX), "(logical processors)");
  add("ORMEK_DAG", vs::flag_1_true(), "off");
  add("ORMEK_TOPOLOGY_ENFORCE", vs::flag_1_true(), "off");
  add("ORMEK_DAG_MAX_BODIES", vs::u64(true), "32768");
  add("ORMEK_MINT_ON_BROKEN_SPINE", vs::flag_1(), "off");
  add("ORMEK_TICK_MISSED", vs::one_of({"burst", "skip"}, true), "burst");
  add("ORMEK_SHUTDOWN_GRACE_MS", vs::u64(), "15000");
  add("ORMEK_NODE_MEMORY_BYTES", vs::unsigned_in(1, UINT64_MAX), "(the control group's limit, else the machine's memory)");
  add("ORMEK_SERVE_CACHE_BYTES", vs::u64(true), "(from the memory ceiling)");
  add("ORMEK_SERVE_HOT_TTL_MS", vs::u64(), "750");
  add("ORMEK_MINT_PROFILE", vs::flag_1(), "off");
  add("ORMEK_FRONTIER_FAST", vs::not_0(), "on");
  add("ORMEK_FRONTIER_VERIFY_EVERY", vs::u64(), "256");
  add("ORMEK_SERVE_FULL_INFLIGHT", vs::u64(), "3");
  add("ORMEK_SERVE_FULL_PER_PEER", vs::u64(), "1");
  add("ORMEK_FETCH_CHUNK", vs::u64(), "1024");
  add("ORMEK_FETCH_INFLIGHT", vs::u64(), "16");
  add("ORMEK_HELD_MAX_BYTES", vs::unsigned_in(1, UINT64_MAX, true), "1073741824");
  // Start-up, transport and command line.
  add("ORMEK_EXPECT_NETWORK", vs::text(), "(no check)");
  add("ORMEK_DB_PATH", vs::text(), "$HOME/ormek-data");
  add("ORMEK_SNAPSHOT_DIR", vs::text(), "$HOME/ormek-data");
  add("ORMEK_TRANSPORT", vs::text(), "direct");
  add("ORMEK_P2P_PORT", vs::u16(true, 1), "9501");
  add("ORMEK_LISTEN_HOST", vs::ipv4(), "0.0.0.0 (every interface)");
  add("ORMEK_WG_LISTEN_ADDR", vs::text(), "/ip4/127.0.0.1/tcp/<p2p port>");
  add("ORMEK_NODE_ID", vs::text(), "ormek-ormek-g3-<host>");
  add("ORMEK_HANDSHAKE_REQUIRE", vs::flag_1_true(), "off");
  vs::Rule wg_port = vs::u16();
  wg_port.allow_empty = true;  // the WireGuard verbs read empty as the default
  wg_port.expected += " or empty";
  add("ORMEK_WG_LISTEN_PORT", std::move(wg_port), "51820");
  add("ORMEK_WG_ADDRESS", vs::text(), "10.42.0.1/16");
  for (const char* name : kReadElsewhere) add(name, vs::text(), "(read by its component)");
  // Hybrid checkpoints are always verified now; the dashboard and the devnet runner still
  // write the old switch into their nodes' settings, which must not read as a misspelling.
  add("ORMEK_HYBRID_ENFORCE", vs::text(), "(no effect: hybrid checkpoints are always verified)");
}

bool check_start_settings(const vs::Env& env, std::FILE* err) {
  register_node_settings();
  vs::Report report = vs::global_registry().check(env, "ORMEK_");
  for (const std::string& name : report.unknown)
    fmt::print(err, "⚠ ormek-node: unknown setting {} is ignored (check its spelling)\n", name);
  for (const vs::Failure& f : report.failures) fmt::print(err, "{}\n", vs::failure_line("ormek-node", f));
  std::fflush(err);
  return report.ok();
}

bool flag_1_true(const std::optional<std::string>& v) {
  auto t = text_only(v);
  return t && (*t == "1" || ascii_equal_fold(*t, "true"));
}
bool flag_1(const std::optional<std::string>& v) {
  auto t = text_only(v);
  return t && *t == "1";
}
bool not_0(const std::optional<std::string>& v) {
  auto t = text_only(v);
  return !(t && *t == "0");
}
bool not_0_false(const std::optional<std::string>& v) {
  auto t = text_only(v);
  return !(t && (*t == "0" || ascii_equal_fold(*t, "false")));
}
std::optional<uint64_t> parse_u64(const std::optional<std::string>& v) {
  auto t = text_only(v);
  if (!t) return std::nullopt;
  return vesk_core::parse_unsigned(*t);
}
std::optional<uint64_t> parse_u64_trim(const std::optional<std::string>& v) {
  auto t = text_only(v);
  if (!t) return std::nullopt;
  return vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(*t));
}
std::optional<uint16_t> parse_u16(const std::optional<std::string>& v) {
  auto n = parse_u64(v);
  if (!n || *n > 65535) return std::nullopt;
  return uint16_t(*n);
}
std::optional<std::array<uint8_t, 32>> parse_hex32(const std::optional<std::string>& v, bool allow_0x) {
  auto t = text_only(v);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (allow_0x && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::array<uint8_t, 32> out{};
  if (!vesk_core::hex_decode_into(s, out).ok()) return std::nullopt;
  return out;
}

uint64_t NodeSettings::produce_tick_us() const {
  if (produce_us) return *produce_us;
  uint64_t us = produce_ms > UINT64_MAX / 1000 ? UINT64_MAX : produce_ms * 1000;
  return std::max<uint64_t>(us, 200);
}

NodeSettings read_node_settings(const vs::Env& env, uint64_t logical_processors) {
  auto g = [&](const char* name) { return env.get(name); };
  NodeSettings s;
  s.genesis_ts = parse_u64(g("ORMEK_GENESIS_TS"));
  s.emission_chainwide = flag_1_true(g("ORMEK_EMISSION_CHAINWIDE"));
  if (auto t = text_only(g("ORMEK_EMISSION_ADAPTIVE"))) s.emission_adaptive = *t != "0";
  s.snapshot_min_gap_secs = parse_u64(g("ORMEK_SNAPSHOT_MIN_GAP_SECS")).value_or(60);
  s.producer = flag_1_true(g("ORMEK_PRODUCER"));
  s.produce_ms = parse_u64(g("ORMEK_PRODUCE_MS")).value_or(100);
  s.produce_us = parse_u64(g("ORMEK_PRODUCE_US"));
  s.feed_every = std::max<uint64_t>(parse_u64(g("ORMEK_FEED_EVERY")).value_or(1), 1);
  s.produce_grace_ms = parse_u64(g("ORMEK_PRODUCE_GRACE_MS")).value_or(4000);
  s.produce_sync_margin = parse_u64(g("ORMEK_PRODUCE_SYNC_MARGIN")).value_or(8);
  s.produce_sync_wait_s = parse_u64(g("ORMEK_PRODUCE_SYNC_WAIT_S")).value_or(20);
  s.snapshot_every = parse_u64(g("ORMEK_SNAPSHOT_EVERY")).value_or(100'000);
  s.snapshot_every_secs = parse_u64(g("ORMEK_SNAPSHOT_EVERY_SECS")).value_or(600);
  s.txgen = parse_u64(g("ORMEK_TXGEN")).value_or(0);
  s.search_index = not_0_false(g("ORMEK_SEARCH_INDEX"));
  s.api_port = parse_u16(g("ORMEK_API_PORT")).value_or(0);
  s.listen_host = vesk_p2p::network::listen_host(g(vesk_p2p::network::kListenHostSetting));
  s.bridge_admin_wallet = parse_hex32(g("ORMEK_BRIDGE_ADMIN_WALLET"), true);
  s.bridge_relayer_wallet = parse_hex32(g("ORMEK_BRIDGE_RELAYER_WALLET"), true);
  if (auto t = text_only(g("ORMEK_BRIDGE_VAULT_SEED"))) s.bridge_vault_seed = *t;
  if (auto t = text_only(g("ORMEK_BRIDGE_VAULT_LEDGER"))) s.bridge_vault_ledger = *t;
  s.usds_bridge_admin_wallet = parse_hex32(g("ORMEK_USDS_BRIDGE_ADMIN_WALLET"), true);
  s.usds_bridge_relayer_wallet = parse_hex32(g("ORMEK_USDS_BRIDGE_RELAYER_WALLET"), true);
  s.money_api = text_only(g("ORMEK_MONEY_API")).value_or("");
  s.mining_gated = flag_1_true(g("ORMEK_MINING_GATED"));
  s.rate_adaptive = flag_1_true(g("ORMEK_RATE_ADAPTIVE"));
  if (auto t = text_only(g("ORMEK_RATE_TARGET_FINALITY_MS")); t && !vs::judge(vs::finite_float(0.0), *t))
    s.rate_target_finality_ms = std::strtod(t->c_str(), nullptr);
  // An explicit 0 would leave the generator without signers: treated as unset.
  uint64_t threads = parse_u64(g("ORMEK_TXGEN_THREADS")).value_or(0);
  s.txgen_threads = threads != 0 ? threads : std::max<uint64_t>(logical_processors, 1);
  s.dag = flag_1_true(g("ORMEK_DAG"));
  s.topology_enforce = flag_1_true(g("ORMEK_TOPOLOGY_ENFORCE"));
  s.dag_max_bodies = parse_u64_trim(g("ORMEK_DAG_MAX_BODIES")).value_or(32'768);
  s.mint_on_broken_spine = flag_1(g("ORMEK_MINT_ON_BROKEN_SPINE"));
  auto tick = text_only(g("ORMEK_TICK_MISSED"));
  s.tick_missed_skip = tick && ascii_equal_fold(*tick, "skip");
  s.shutdown_grace_ms = parse_u64(g("ORMEK_SHUTDOWN_GRACE_MS")).value_or(15'000);
  s.memory_bytes = parse_u64_trim(g("ORMEK_NODE_MEMORY_BYTES"));
  if (s.memory_bytes == uint64_t{0}) s.memory_bytes.reset();
  s.serve_cache_bytes = parse_u64_trim(g("ORMEK_SERVE_CACHE_BYTES"));
  s.serve_hot_ttl_ms = parse_u64(g("ORMEK_SERVE_HOT_TTL_MS")).value_or(750);
  s.mint_profile = flag_1(g("ORMEK_MINT_PROFILE"));
  s.frontier_fast = not_0(g("ORMEK_FRONTIER_FAST"));
  uint64_t verify = parse_u64(g("ORMEK_FRONTIER_VERIFY_EVERY")).value_or(256);
  s.frontier_verify_every = verify == 0 ? 256 : verify;
  s.serve_full_inflight = parse_u64(g("ORMEK_SERVE_FULL_INFLIGHT")).value_or(3);
  s.serve_full_per_peer = parse_u64(g("ORMEK_SERVE_FULL_PER_PEER")).value_or(1);
  s.fetch_chunk = std::clamp<uint64_t>(parse_u64(g("ORMEK_FETCH_CHUNK")).value_or(1024), 256, 1024);
  s.fetch_inflight = parse_u64(g("ORMEK_FETCH_INFLIGHT")).value_or(16);
  s.held_max_bytes = std::max<uint64_t>(parse_u64_trim(g("ORMEK_HELD_MAX_BYTES")).value_or(uint64_t{1} << 30), 1);
  return s;
}

ormek_deruvarav::BraidConfig read_braid_config(const vs::Env& env) {
  auto u64 = [&](const char* name) { return parse_u64_trim(env.get(name)); };
  ormek_deruvarav::BraidConfig c;
  c.final_depth = u64("ORMEK_DAG_FINAL_DEPTH").value_or(c.final_depth);
  c.max_window = u64("ORMEK_DAG_MAX_WINDOW").value_or(c.max_window);
  c.max_pending = u64("ORMEK_DAG_MAX_PENDING").value_or(c.max_pending);
  c.max_merge_parents = u64("ORMEK_DAG_MAX_MERGE_PARENTS").value_or(c.max_merge_parents);
  if (auto k = u64("ORMEK_DAG_GHOSTDAG_K"); k && *k <= UINT32_MAX) c.ghostdag_k = uint32_t(*k);
  c.final_blue_depth = u64("ORMEK_DAG_FINAL_BLUE_DEPTH");
  c.final_quorum = u64("ORMEK_DAG_FINAL_QUORUM");
  c.saturated_self_heal_window = u64("ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW").value_or(c.saturated_self_heal_window);
  c.pending_max_tip_lag = u64("ORMEK_DAG_PENDING_MAX_TIP_LAG").value_or(c.pending_max_tip_lag);
  c.cert_pending_grace = u64("ORMEK_DAG_CERT_PENDING_GRACE").value_or(c.cert_pending_grace);
  c.cert_fork_choice = flag_1(env.get("ORMEK_DAG_CERT_FORK_CHOICE"));
  c.depth_finality = not_0(env.get("ORMEK_DAG_DEPTH_FINALITY"));
  return c;
}

ormek_deruvarav::BraidConfig read_braid_config() { return read_braid_config(vs::Env::from_process()); }

NodeSettings read_node_settings() {
  return read_node_settings(vs::Env::from_process(), std::thread::hardware_concurrency());
}

}  // namespace ormek_node::settings
