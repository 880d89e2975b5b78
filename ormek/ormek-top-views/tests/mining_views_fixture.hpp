// Fixed inputs of the mining views for the tests, goldens and bench: a rig that mines
// against a node on this computer, with a hub reading, a relay and a shielded scan.
#pragma once

#include <chrono>
#include <string>

#include "ormek_top_views/mining_ui.hpp"

namespace ormek_top::testing {

inline mining_ui::TabInputs sample_tab() {
  using namespace std::chrono_literals;
  mining_ui::TabInputs in;
  in.now = mining_ui::Instant{} + 10'000s;
  auto& s = in.stats;
  s.mode = "CPU";
  s.connected = true;
  s.hashrate = 42.5e6;
  s.vdf_rate = 2.5e6;
  s.shares_ok = 1234;
  s.shares_bad = 5;
  s.last_height = 4320;
  s.balance = 123'456'789'012'345ULL;
  for (uint64_t i = 0; i < 30; ++i) s.solve_ms.push_back(400 + (i * 37) % 500);
  s.log = {"✓ h=4320     812ms  SHARE banked", "✗ h=4319     rejected: stale", "! h=4318     submit error: timeout",
           "✓ h=4317     640ms  SHARE banked"};
  s.last_solve_ms = 812.4;
  s.last_vdf_t = 1'048'576;
  s.net_hps = 90e6;
  s.block_interval_ms = 2150;
  s.difficulty_bits = 22;
  in.mining = true;
  in.accept_history = {100, 100, 97, 95, 80, 100, 99, 100};
  in.recent_solves = {{4320, 812.4, in.now - 5s}, {4317, 640.0, in.now - 125s}, {4301, 701.0, in.now - 7300s}};
  in.tip_height = 4321;
  in.engine_url = "http://127.0.0.1:18180";
  in.miner_wallet = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  in.rig = "rig-kitchen";
  in.relay_enabled = true;
  in.relay_port = 18186;
  in.relay_ready = true;
  in.relay.accepted = 7;
  in.relay.rejected = 1;
  in.relay.failovers = 2;
  interfaces::RelayUpstream a, b;
  a.base = "https://node-a.example";
  a.ewma_ms = 48.6;
  b.base = "http://127.0.0.1:18180";
  b.ewma_ms = 12.2;
  b.cool_until = in.now + 10s;
  in.relay.upstreams = {a, b};
  shield_setup::ShieldedSnapshot z;
  z.shielded = 5'500'000'000ULL;
  z.pool_locked = 987'654'321'000ULL;
  z.own_notes = 3;
  z.own_spent = 1;
  z.notes = 750;
  z.capacity = 1000;
  z.sealed_epochs = 2;
  z.registered = 41;
  z.scan_bytes = 3'500'000;
  z.epoch = 7;
  z.view_tags = true;
  in.shielded = z;
  in.hub_asked = true;
  in.hub = {{120e6, 12}};
  return in;
}

inline mining_ui::HeroInputs sample_hero() {
  mining_ui::HeroInputs in;
  in.mining = true;
  in.hashrate_mhs = 42.5;
  in.shares_seen = 1234;
  in.tip_streak = 3;
  in.tips_mined = 17;
  in.solve_figure = 2'500'000'000ULL;
  in.balance = 123'456'789'012'345ULL;
  in.reward_ormek = 50;
  in.shielded = 5'500'000'000ULL;
  in.node_phase = 2;
  in.node_height = 1000;
  in.net_tip = 1010;
  in.polled_api = "http://127.0.0.1:18180";
  in.miner_wallet = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  in.rig = "rig-kitchen";
  return in;
}

}  // namespace ormek_top::testing
