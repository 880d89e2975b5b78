// The node's settings: the start check (what is refused, how it is listed), the record's
// resolved values, and the serve-cache budgets derived from the memory ceiling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ormek_node/memory/mem_ceiling.hpp"
#include "ormek_node/settings/settings.hpp"

namespace vs = vesk_core::settings;
using namespace ormek_node::settings;

namespace {

std::string check_output(const std::vector<vs::EnvEntry>& env, bool* ok) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  *ok = check_start_settings(vs::Env(env), f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

NodeSettings read(const std::vector<vs::EnvEntry>& env, uint64_t cpus = 4) {
  return read_node_settings(vs::Env(env), cpus);
}

}  // namespace

TEST(NodeSettingsCheck, AcceptedAndRefusedValues) {
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"ORMEK_PRODUCER", "1", true},
      {"ORMEK_PRODUCER", "TRUE", true},
      {"ORMEK_PRODUCER", "0", true},
      {"ORMEK_PRODUCER", "yes", false},
      {"ORMEK_PRODUCER", "", false},
      {"ORMEK_MINT_PROFILE", "1", true},
      {"ORMEK_MINT_PROFILE", "true", false},  // only "1" switches it on: "true" would silently be off
      {"ORMEK_FRONTIER_FAST", "0", true},
      {"ORMEK_FRONTIER_FAST", "false", false},
      {"ORMEK_SEARCH_INDEX", "False", true},
      {"ORMEK_SNAPSHOT_EVERY", "500", true},
      {"ORMEK_SNAPSHOT_EVERY", "+500", true},
      {"ORMEK_SNAPSHOT_EVERY", " 500 ", false},
      {"ORMEK_SNAPSHOT_EVERY", "5e2", false},
      {"ORMEK_DAG_MAX_BODIES", " 500 ", true},
      {"ORMEK_SERVE_CACHE_BYTES", " 1000 ", true},
      {"ORMEK_PRODUCE_MS", "0", true},
      {"ORMEK_PRODUCE_MS", "18446744073709551615", true},
      {"ORMEK_PRODUCE_MS", "18446744073709551616", false},
      {"ORMEK_FEED_EVERY", "0", true},
      {"ORMEK_FETCH_CHUNK", "10", true},  // clamped, not refused
      {"ORMEK_API_PORT", "0", true},
      {"ORMEK_API_PORT", "70000", false},
      {"ORMEK_API_PORT", "-1", false},
      {"ORMEK_P2P_PORT", " 9600 ", true},
      {"ORMEK_P2P_PORT", "+9600", true},
      {"ORMEK_P2P_PORT", "0", false},
      {"ORMEK_P2P_PORT", "65536", false},
      {"ORMEK_P2P_PORT", "96a0", false},
      {"ORMEK_LISTEN_HOST", "127.0.0.1", true},
      {"ORMEK_LISTEN_HOST", "0.0.0.0", true},
      {"ORMEK_LISTEN_HOST", "localhost", false},
      {"ORMEK_LISTEN_HOST", " 127.0.0.1", false},
      {"ORMEK_TXGEN_THREADS", "0", false},
      {"ORMEK_TXGEN_THREADS", "3", true},
      {"ORMEK_TICK_MISSED", "Skip", true},
      {"ORMEK_TICK_MISSED", "never", false},
      {"ORMEK_RATE_TARGET_FINALITY_MS", "1500.5", true},
      {"ORMEK_RATE_TARGET_FINALITY_MS", "fast", false},
      {"ORMEK_BRIDGE_ADMIN_WALLET", "0x" + std::string(64, 'a'), true},
      {"ORMEK_BRIDGE_ADMIN_WALLET", std::string(62, 'a'), false},
      {"ORMEK_DEVNET_MASTER_WALLET", std::string(64, 'a'), true},
      {"ORMEK_DEVNET_MASTER_WALLET", "0x" + std::string(64, 'F'), true},
      {"ORMEK_DEVNET_MASTER_WALLET", "", false},
      {"ORMEK_DEVNET_MASTER_WALLET", std::string(63, 'a'), false},
      {"ORMEK_DEVNET_MASTER_WALLET", std::string(64, 'g'), false},
      {"ORMEK_MONEY_API", "", true},
      {"ORMEK_MONEY_API", "127.0.0.1:8080", true},
      {"ORMEK_MONEY_API", "127.0.0.1:\xff", false},
      {"ORMEK_NODE_ID", "", true},
      {"ORMEK_WG_LISTEN_PORT", "", true},
      {"ORMEK_WG_LISTEN_PORT", " 51820", false},
      {"ORMEK_GENESIS_TS", "now", false},
      {"ORMEK_WEBHOOK_URL", "anything", true},  // judged by its own component
  };
  for (const Case& c : cases) {
    bool ok = false;
    std::string out = check_output({{c.name, c.value}}, &ok);
    EXPECT_EQ(ok, c.accepted) << c.name << "=" << c.value << "\n" << out;
    if (c.accepted) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_EQ(out.rfind(std::string("ormek-node: setting ") + c.name + "=" + vs::debug_quoted(c.value) + ": expected", 0),
                0u)
          << out;
    }
  }
}

TEST(NodeSettingsCheck, ListsEveryFailureAndWarnsUnknown) {
  bool ok = true;
  std::string out = check_output({{"ORMEK_SNAPSHOT_EVERY", " 500 "},
                                  {"ORMEK_PRODUCR", "1"},
                                  {"ORMEK_PRODUCER", "yes"},
                                  {"ORMEK_TXGEN_THREADS", "0"},
                                  {"HOME", "/root"}},
                                 &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out,
            "⚠ ormek-node: unknown setting ORMEK_PRODUCR is ignored (check its spelling)\n"
            "ormek-node: setting ORMEK_PRODUCER=\"yes\": expected 1, 0, true or false (any letter case)\n"
            "ormek-node: setting ORMEK_SNAPSHOT_EVERY=\" 500 \": expected an unsigned decimal integer (digits, an "
            "optional leading +, no blanks)\n"
            "ormek-node: setting ORMEK_TXGEN_THREADS=\"0\": expected a decimal integer from 1 to 18446744073709551615 "
            "(digits, an optional leading +, no blanks)\n");
  // Failures come in registration order (the boot's reading order), not environment order.
  // An unknown name alone only warns.
  out = check_output({{"ORMEK_PRODUCR", "1"}}, &ok);
  EXPECT_TRUE(ok);
}

// Settings the node's components read where they need them (receipts, the shielded
// door, solo minting) are known names: setting one draws no "unknown" warning. So is the
// hybrid switch the dashboard and the devnet runner still write, which has no effect.
TEST(NodeSettingsCheck, SettingsReadByComponentsAreKnown) {
  for (const char* name : {"ORMEK_RECEIPT_BLOCK_RATE_MHZ", "ORMEK_RECEIPT_FINAL_DEPTH", "ORMEK_RECEIPT_SIGNING_SEED_HEX",
                           "ORMEK_SHIELD_DEPOSITS", "ORMEK_SOLO_MINT", "ORMEK_UNSHIELD_CAP_FILE",
                           "ORMEK_UNSHIELD_DAILY_CAP", "ORMEK_DAG_FINAL_DEPTH", "ORMEK_EMISSION_ADAPTIVE",
                           "ORMEK_HYBRID_ENFORCE"}) {
    bool ok = false;
    EXPECT_EQ(check_output({{name, "1"}}, &ok), "") << name;
    EXPECT_TRUE(ok) << name;
  }
}

TEST(NodeSettingsRecord, DefaultsWithNoEnvironment) {
  NodeSettings s = read({}, 0);
  EXPECT_FALSE(s.genesis_ts.has_value());
  EXPECT_FALSE(s.producer);
  EXPECT_EQ(s.produce_tick_us(), 100'000u);
  EXPECT_EQ(s.feed_every, 1u);
  EXPECT_EQ(s.snapshot_min_gap_secs, 60u);
  EXPECT_EQ(s.snapshot_every, 100'000u);
  EXPECT_EQ(s.snapshot_every_secs, 600u);
  EXPECT_TRUE(s.search_index);
  EXPECT_EQ(s.api_port, 0);
  EXPECT_EQ(s.listen_host, "0.0.0.0");
  EXPECT_EQ(s.bridge_vault_seed, "/root/.config/ormek/bridge-vault.seed");
  EXPECT_EQ(s.txgen_threads, 1u);  // 0 processors reported: at least 1
  EXPECT_EQ(s.dag_max_bodies, 32'768u);
  EXPECT_EQ(s.shutdown_grace_ms, 15'000u);
  EXPECT_FALSE(s.serve_cache_bytes.has_value());
  EXPECT_TRUE(s.frontier_fast);
  EXPECT_EQ(s.frontier_verify_every, 256u);
  EXPECT_EQ(s.fetch_chunk, 1024u);
  EXPECT_EQ(s.fetch_inflight, 16u);
  EXPECT_FALSE(s.tick_missed_skip);
  EXPECT_EQ(read({}, 12).txgen_threads, 12u);
}

TEST(NodeSettingsRecord, ResolvedValues) {
  EXPECT_EQ(read({{"ORMEK_PRODUCE_MS", "0"}}).produce_tick_us(), 200u);
  EXPECT_EQ(read({{"ORMEK_PRODUCE_MS", "18446744073709551615"}}).produce_tick_us(), UINT64_MAX);
  EXPECT_EQ(read({{"ORMEK_PRODUCE_MS", "5"}, {"ORMEK_PRODUCE_US", "70"}}).produce_tick_us(), 70u);
  EXPECT_EQ(read({{"ORMEK_FEED_EVERY", "0"}}).feed_every, 1u);
  EXPECT_EQ(read({{"ORMEK_FETCH_CHUNK", "10"}}).fetch_chunk, 256u);
  EXPECT_EQ(read({{"ORMEK_FETCH_CHUNK", "5000"}}).fetch_chunk, 1024u);
  EXPECT_EQ(read({{"ORMEK_FRONTIER_VERIFY_EVERY", "0"}}).frontier_verify_every, 256u);
  EXPECT_EQ(read({{"ORMEK_DAG_MAX_BODIES", " 500 "}}).dag_max_bodies, 500u);
  // Unchecked callers keep the lenient meaning: what does not parse is unset.
  EXPECT_EQ(read({{"ORMEK_SNAPSHOT_EVERY", " 500 "}}).snapshot_every, 100'000u);
  EXPECT_TRUE(read({{"ORMEK_PRODUCER", "TRUE"}}).producer);
  EXPECT_FALSE(read({{"ORMEK_PRODUCER", "yes"}}).producer);
  EXPECT_FALSE(read({{"ORMEK_MINT_PROFILE", "true"}}).mint_profile);
  EXPECT_TRUE(read({{"ORMEK_FRONTIER_FAST", "false"}}).frontier_fast);
  EXPECT_FALSE(read({{"ORMEK_SEARCH_INDEX", "FALSE"}}).search_index);
  // Emission: adaptive on unless unset, exactly "0" or not UTF-8; chainwide "1"/"true" in
  // any case; the genesis time a decimal with an optional "+".
  for (const auto& [v, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"false", true}, {"", true}, {"0", false}, {"00", true}, {"\xFF", false}})
    EXPECT_EQ(read({{"ORMEK_EMISSION_ADAPTIVE", v}}).emission_adaptive, on) << v;
  EXPECT_FALSE(read({}).emission_adaptive);
  for (const auto& [v, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {" 1", false}, {"0", false}})
    EXPECT_EQ(read({{"ORMEK_EMISSION_CHAINWIDE", v}}).emission_chainwide, on) << v;
  for (const auto& [v, want] : std::vector<std::pair<std::string, std::optional<uint64_t>>>{
           {"1700000000", 1'700'000'000u}, {"+5", 5u}, {"-5", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}})
    EXPECT_EQ(read({{"ORMEK_GENESIS_TS", v}}).genesis_ts, want) << v;
  // The ingest port: a 16-bit decimal, no blanks; anything else is 0 (no server).
  for (const auto& [v, want] : std::vector<std::pair<std::string, uint16_t>>{
           {"0", 0}, {" 8080", 0}, {"70000", 0}, {"8080", 8080}, {"+8080", 8080}, {"abc", 0}, {"", 0}})
    EXPECT_EQ(read({{"ORMEK_API_PORT", v}}).api_port, want) << v;
  // The listen host: an IPv4 address as written; anything else is every interface.
  for (const auto& [v, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "127.0.0.1"}, {"10.1.2.3", "10.1.2.3"}, {"localhost", "0.0.0.0"}, {"", "0.0.0.0"},
           {"127.0.0.1 ", "0.0.0.0"}, {"\xff", "0.0.0.0"}})
    EXPECT_EQ(read({{"ORMEK_LISTEN_HOST", v}}).listen_host, want) << v;
  EXPECT_EQ(read({{"ORMEK_SERVE_CACHE_BYTES", " 1000 "}}).serve_cache_bytes, 1000u);
  EXPECT_EQ(read({{"ORMEK_NODE_MEMORY_BYTES", "1073741824"}}).memory_bytes, 1073741824u);
  EXPECT_EQ(read({{"ORMEK_NODE_MEMORY_BYTES", "0"}}).memory_bytes, std::nullopt);
  EXPECT_EQ(read({{"ORMEK_TXGEN_THREADS", "0"}}, 6).txgen_threads, 6u);
  EXPECT_TRUE(read({{"ORMEK_TICK_MISSED", "SKIP"}}).tick_missed_skip);
  EXPECT_EQ(read({{"ORMEK_GENESIS_TS", "\xff"}}).genesis_ts, std::nullopt);
  EXPECT_EQ(read({{"ORMEK_GENESIS_TS", "+17"}}).genesis_ts, 17u);
  auto w = read({{"ORMEK_BRIDGE_ADMIN_WALLET", "0x" + std::string(62, '0') + "Ff"}}).bridge_admin_wallet;
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[31], 0xff);
  EXPECT_EQ(read({{"ORMEK_RATE_TARGET_FINALITY_MS", "2.5"}}).rate_target_finality_ms, 2.5);
  EXPECT_EQ(read({{"ORMEK_MONEY_API", ""}}).money_api, "");
}

TEST(ServeBudgets, TableFromCeilings) {
  using namespace ormek_node::mem_ceiling;
  struct Case {
    uint64_t ceiling;
    std::optional<uint64_t> override_bytes;
    uint64_t finalized, hot;
    const char* line;
  };
  const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  const Case cases[] = {
      {512 * MiB, {}, 64 * MiB, 16 * MiB, "64 MiB finalized + 16 MiB hot (auto-sized from a 512 MiB"},
      {1 * GiB, {}, 85'899'344, 16 * MiB, "81 MiB finalized + 16 MiB hot (auto-sized from a 1024 MiB"},
      {2 * GiB, {}, 171'798'688, 21'474'836, "163 MiB finalized + 20 MiB hot (auto-sized from a 2048 MiB"},
      {16 * GiB, {}, 1'374'389'528, 171'798'691, "1310 MiB finalized + 163 MiB hot (auto-sized from a 16384 MiB"},
      {64 * GiB, {}, 2 * GiB, 256 * MiB, "2048 MiB finalized + 256 MiB hot (auto-sized from a 65536 MiB"},
      {64 * GiB, 1000, 1000, 16 * MiB, "0 MiB finalized + 16 MiB hot (auto-sized from a 65536 MiB"},
      {512 * MiB, 0, 0, 16 * MiB, "0 MiB finalized + 16 MiB hot"},
      {512 * MiB, 8 * GiB, 8 * GiB, 1 * GiB, "8192 MiB finalized + 1024 MiB hot"},
  };
  for (const Case& c : cases) {
    ServeBudgets b = serve_budgets(c.ceiling, c.override_bytes);
    EXPECT_EQ(b.finalized_bytes, c.finalized) << c.ceiling;
    EXPECT_EQ(b.hot_bytes, c.hot) << c.ceiling;
    std::string line = budget_line(b, c.ceiling);
    EXPECT_EQ(line.rfind(std::string("🧠 serve caches: ") + c.line, 0), 0u) << line;
  }
  // A node's own memory setting (a share of a machine) replaces the detected ceiling.
  EXPECT_EQ(node_memory_ceiling(700 * MiB), 700 * MiB);
  EXPECT_EQ(node_memory_ceiling(std::nullopt), detect_memory_ceiling_bytes());
  EXPECT_EQ(budget_line(serve_budgets(512 * MiB, {}), 512 * MiB),
            "🧠 serve caches: 64 MiB finalized + 16 MiB hot (auto-sized from a 512 MiB memory ceiling; override "
            "ORMEK_SERVE_CACHE_BYTES)");
}
