// Real processes: the miner end to end. Node 0 mints only on verified dual-lane solves (12
// bits, a short VDF); node 1 is a follower that answers 503 for a challenge. The miner's own
// supervisor runs in this process behind the mining relay, whose upstreams are node 1 then
// node 0: every challenge the follower refuses fails over to the producer. The CPU engine's
// solves become blocks paying the wallet (the same balance on every node), the rig is
// listed with its kind, and the relay's counters show the failover. Outside the sanitizer
// trees, on any machine with an OpenCL device (pocl gives one), the GPU engine then takes
// over and its solves are blocks too. While the
// engine mines on, the wallet shields part of its balance and pays a second seed privately.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>
#include <thread>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_miner/engine.hpp"
#include "vesk_miner/gpu.hpp"
#include "vesk_miner/gpu_loop.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

uint64_t count_of(const std::string& json, const std::string& name) {
  const auto v = test::member(json, name);
  if (!v) return 0;
  try {
    return std::stoull(*v);
  } catch (...) {
    return 0;
  }
}

// The (index, value) of each part in a mine-shield reply, in order.
std::vector<std::pair<uint64_t, uint64_t>> landed_parts(const std::string& body) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t p = body.find("\"index\":"); p != std::string::npos; p = body.find("\"index\":", p + 1)) {
    const size_t v = body.find("\"value\":", p);
    if (v == std::string::npos) break;
    out.emplace_back(count_of(body.substr(p), "index"), count_of(body.substr(v), "value"));
  }
  return out;
}

uint64_t solve_blocks(uint16_t api) {
  return count_of(test::http(api, "GET", "/v1/mining/attribution").value_or(""), "real_solve_blocks");
}

TEST(DevnetMiner, EngineThroughTheRelayMinesPaidBlocks) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-miner", 3, rng);
  ASSERT_TRUE(test::usable(o));
  o.node_env = {{{"ORMEK_MINING_GATED", "1"},
                 {"ORMEK_MINING_BLAKE4_BITS", "12"},
                 {"ORMEK_MINING_VDF_T", "64"},
                 {"ORMEK_SHARE_EASE_BITS", "4"},
                 {"ORMEK_SHARE_VDF_T", "8"}},
                {},
                {}};
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  const uint16_t api0 = ns[0].api_port;
  // The mining wallet is the seed's: the shielded operations spend what it mined.
  const std::array<uint8_t, 32> seed_bytes = [] {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x40 + i);
    return b;
  }();
  const std::string wallet = vesk_core::hex_encode(vesk_sqisign::ed25519::keypair_from_seed(seed_bytes).public_key);
  const std::string rig = "devnet-miner-rig";
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    return test::http(api0, "GET", "/api/v1/mining/challenge?wallet=" + wallet).has_value();
  })) << logs();

  // The relay: the follower first, the producer as the own node.
  namespace mr = ormek_top::mining_relay;
  const uint16_t relay_port = test::free_base(1, rng);
  ASSERT_NE(relay_port, 0);
  ::setenv("ORMEK_MINING_RELAY_PORT", std::to_string(relay_port).c_str(), 1);
  ::setenv("ORMEK_MINING_UPSTREAMS", fmt::format("http://127.0.0.1:{}", ns[1].api_port).c_str(), 1);
  ::setenv("ORMEK_RIG_ID", rig.c_str(), 1);
  ::setenv("ORMEK_MINE_THREADS", "2", 1);
  mr::start(fmt::format("http://127.0.0.1:{}", api0));
  mr::set_node_verified(true, 0);
  ASSERT_TRUE(mr::relay_is_up());

  namespace eng = vesk_miner::engine;
  eng::install_gpu_engine();
  auto stats = eng::make_stats();
  auto stop = eng::make_flag(false);
  auto use_gpu = eng::make_flag(false);
  auto gpu_failed = eng::make_flag(false);
  std::thread supervisor([=] { eng::supervisor(mr::url(), wallet, stats, stop, use_gpu, gpu_failed); });
  auto engine_log = [&] {
    std::lock_guard lock(stats->mu);
    std::string s = "---- engine (newest first)\n";
    for (const auto& line : stats->s.log) s += line + "\n";
    return s;
  };
  auto miners_list = [&] { return test::http(api0, "GET", "/v1/mining/miners").value_or(""); };

  // The CPU engine: enough blocks that the first ones are final (depth 16) everywhere.
  constexpr uint64_t kCpuBlocks = 20;
  EXPECT_TRUE(poll_until(std::chrono::seconds(150), [&] { return solve_blocks(api0) >= kCpuBlocks; }))
      << solve_blocks(api0) << " blocks\n" << engine_log() << logs();
  const std::string cpu_miners = miners_list();
  EXPECT_NE(cpu_miners.find(fmt::format(R"("rig":"{}")", rig)), std::string::npos) << cpu_miners;
  EXPECT_NE(cpu_miners.find(R"("kind":"cpu")"), std::string::npos) << cpu_miners;

  // Every challenge went to the follower first and failed over to the producer; the
  // solves went straight to the producer that issued their challenges.
  const std::string status = test::http(relay_port, "GET", "/relay/status").value_or("");
  EXPECT_GE(count_of(status, "failovers"), 1u) << status;
  EXPECT_GE(count_of(status, "accepted"), kCpuBlocks) << status;
  EXPECT_GE(count_of(status, "challenges"), kCpuBlocks) << status;
  EXPECT_EQ(count_of(status, "refused_unverified"), 0u) << status;
  EXPECT_NE(status.find(fmt::format(R"("base":"http://127.0.0.1:{}")", ns[1].api_port)), std::string::npos) << status;

#if defined(ORMEK_DEVNET_NO_POCL)
  const bool gpu_lane = false;
  std::printf("GPU half skipped: pocl does not run under the sanitizers\n");
#else
  // The OpenCL lane runs wherever the machine has a device (pocl, which scripts/setup
  // installs, makes one of any processor); only a machine without any skips it. A device
  // that is there but fails is the test's failure, below.
  const bool gpu_lane = [] {
    const auto probe = vesk_miner::gpu::GpuBlake4::open();  // closed again at once
    return probe.ok() || probe.error().find("no OpenCL device found") == std::string::npos;
  }();
  if (!gpu_lane) std::printf("GPU half skipped: no OpenCL device on this machine\n");
#endif
  if (gpu_lane) {
    // The GPU engine on pocl takes over from the CPU and mines blocks of its own.
    const uint64_t before_gpu = solve_blocks(api0);
    use_gpu->store(true);
    auto gpu_blocks = [&] {
      std::lock_guard lock(stats->mu);
      size_t n = 0;
      for (const auto& line : stats->s.log)
        n += line.find("GPU BLOCK") != std::string::npos || line.find("GPU ACCEPTED") != std::string::npos;
      return n;
    };
    EXPECT_TRUE(poll_until(std::chrono::seconds(150), [&] {
      return gpu_blocks() >= 3 && solve_blocks(api0) >= before_gpu + 3 &&
             miners_list().find(R"("kind":"gpu")") != std::string::npos;
    })) << solve_blocks(api0) << " blocks\n" << miners_list() << "\n" << engine_log();
    EXPECT_FALSE(gpu_failed->load()) << engine_log();
  }

  // mine-shield of a three-part amount while the engine keeps the chain growing: each
  // part's note commitment reaches every node's pool.
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("ORMEK_MINE_SEED", vesk_core::hex_encode(seed_bytes).c_str(), 1);
  ::setenv("ORMEK_MINE_NODE", fmt::format("http://127.0.0.1:{}", api0).c_str(), 1);
  const auto shielded = ormek_top::mine_local_api::handle("/api/v1/mine-shield", R"({"amount":"12500000000"})");
  EXPECT_NE(shielded.body.find(R"("ok":true)"), std::string::npos) << shielded.status << "\n" << shielded.body;
  EXPECT_EQ(shielded.body.find("warning"), std::string::npos) << shielded.body;
  const auto parts = landed_parts(shielded.body);
  const std::vector<uint64_t> values = [&] {
    std::vector<uint64_t> v;
    for (const auto& part : parts) v.push_back(part.second);
    return v;
  }();
  EXPECT_EQ(values, (std::vector<uint64_t>{10'000'000'000, 2'000'000'000, 500'000'000})) << shielded.body;
  const bool v7 = shielded.body.find(R"("generation":"v7")") != std::string::npos;
  for (const auto& [index, value] : parts) {
    std::string cm;
    if (v7) {
      auto note = ormek_shield::wallet_v7::AccountV7(seed_bytes).note(index, value);
      ASSERT_TRUE(note.ok());
      cm = vesk_core::hex_encode(note->commitment().to_wire());
    } else {
      auto note = ormek_shield::wallet::ShieldedAccount(seed_bytes).note(index, value);
      ASSERT_TRUE(note.ok());
      cm = vesk_core::hex_encode(ormek_shield::note_v1::to_wire(note->commitment()));
    }
    EXPECT_TRUE(poll_until(std::chrono::seconds(90), [&] {
      for (const auto& n : ns) {
        auto has = test::http(n.api_port, "GET", "/v1/shielded/has?cm=" + cm);
        if (!has || has->find(R"("present":true)") == std::string::npos) return false;
      }
      return true;
    })) << "part " << index << " of " << value << " (" << cm << ") not in every pool\n" << shielded.body << "\n"
        << engine_log();
  }

  // mine-send-private from those notes to a second seed's address: settled while mining.
  std::array<uint8_t, 32> other = seed_bytes;
  other[0] ^= 0xff;
  std::string pk_shield, pk_encrypt;
  if (v7) {
    const ormek_shield::wallet_v7::AccountV7 to(other);
    pk_shield = vesk_core::hex_encode(to.owner_pk().to_wire());
    pk_encrypt = to.pk_enc_hex();
  } else {
    const auto to = ormek_shield::wallet::ShieldedAccount(other).address(other);
    pk_shield = to.pk_shield_hex;
    pk_encrypt = to.pk_enc_hex;
  }
  std::string notes;
  for (const auto& [index, value] : parts)
    notes += fmt::format(R"({}{{"index":{},"value":"{}","gen":"{}"}})", notes.empty() ? "" : ",", index, value,
                         v7 ? "v7" : "v1");
  const auto sent = ormek_top::mine_local_api::handle(
      "/api/v1/mine-send-private",
      fmt::format(R"({{"recipient_pk_shield":"{}","recipient_pk_encrypt":"{}","amount":"1000000000","notes":[{}]}})",
                  pk_shield, pk_encrypt, notes));
  EXPECT_NE(sent.body.find(R"("ok":true)"), std::string::npos) << sent.status << "\n" << sent.body;
  EXPECT_NE(sent.body.find(R"("settled":true)"), std::string::npos) << sent.body << "\n" << engine_log();

  stop->store(true);
  supervisor.join();
  EXPECT_TRUE(poll_until(std::chrono::seconds(60), [] { return eng::running_engine_threads() == 0; }))
      << eng::running_engine_threads() << " engine threads still running";

  // The payouts of the final blocks: the same non-zero balance on every node.
  std::string balance0;
  EXPECT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    std::vector<std::string> seen;
    for (const auto& n : ns) {
      auto b = test::http(n.api_port, "GET", "/v1/balance?wallet=" + wallet);
      if (!b) return false;
      seen.push_back(test::member(*b, "balance").value_or(""));
    }
    balance0 = seen[0];
    return !seen[0].empty() && seen[0] != "\"0\"" && seen[0] == seen[1] && seen[1] == seen[2];
  })) << balance0 << "\n" << logs();

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
