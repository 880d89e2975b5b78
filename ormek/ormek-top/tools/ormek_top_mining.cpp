// Try-it program for the dashboard's mining services:
//   ormek-top-mining mine [--gpu] [--relay] NODE WALLET
//       mines to WALLET against the node's API base NODE (through the local mining relay
//       with --relay, once the node answers /v1/integrity) and prints the engine's log
//       lines and a status line every few seconds; Ctrl-C stops it
//   ormek-top-mining shield AMOUNT        mine-shield of AMOUNT raw units
//   ormek-top-mining send-private BODY    mine-send-private with the JSON BODY
// shield and send-private call the local mining endpoints in-process with the mining
// wallet of ORMEK_MINE_SEED (or ~/.vesk/ormek-wallet-seed) against the money node
// (ORMEK_MINE_NODE, ORMEK_NODE_URL); the reply goes to standard output, exit status 0 when
// `ok` is true without a `warning` (shield answers once the node applied or rejected each
// deposit: a rejection, or a part that landed only partly, exits 1).
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "vesk_miner/engine.hpp"
#include "vesk_miner/gpu_loop.hpp"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: ormek-top-mining mine [--gpu] [--relay] NODE WALLET\n"
               "       ormek-top-mining shield AMOUNT\n"
               "       ormek-top-mining send-private BODY\n");
  return 2;
}

int show(const ormek_top::mine_local_api::LocalReply& reply) {
  std::printf("%s\n%s\n", reply.status.c_str(), reply.body.c_str());
  const bool ok = reply.body.find("\"ok\":true") != std::string::npos;
  return ok && reply.body.find("\"warning\":") == std::string::npos ? 0 : 1;
}

std::string u128_text(vesk_miner::engine::u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

std::string strip(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int mine(const std::vector<std::string_view>& args) {
  bool gpu = false, relay = false;
  std::vector<std::string> rest;
  for (auto a : args) {
    if (a == "--gpu") gpu = true;
    else if (a == "--relay") relay = true;
    else rest.emplace_back(a);
  }
  if (rest.size() != 2) return usage();
  const std::string node = strip(rest[0]);
  const std::string wallet = rest[1];
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  std::string engine_url = node;
  if (relay) {
    namespace mr = ormek_top::mining_relay;
    mr::start(node);
    ormek_top::HttpSession http(std::chrono::seconds(5), ormek_top::top_user_agent());
    std::printf("waiting for %s/v1/integrity before the relay forwards mining traffic\n", node.c_str());
    while (!g_interrupted) {
      auto r = http.get(node + "/v1/integrity");
      if (r.ok() && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (g_interrupted) return 130;
    mr::set_node_verified(true, 0);
    if (mr::relay_is_up()) {
      engine_url = mr::url();
      std::printf("mining through the relay at %s\n", engine_url.c_str());
    } else {
      std::printf("the relay is not up (switched off or port %u taken): mining straight to the node\n", mr::port());
    }
  }
  if (g_interrupted) return 130;

  namespace eng = vesk_miner::engine;
  auto stats = eng::make_stats();
  auto stop = eng::make_flag(false);
  auto use_gpu = eng::make_flag(gpu);
  auto gpu_failed = eng::make_flag(false);
  std::thread supervisor([=] { eng::supervisor(engine_url, wallet, stats, stop, use_gpu, gpu_failed); });

  std::string newest;  // the newest log line already printed
  auto print_new = [&] {
    std::vector<std::string> fresh;
    eng::MinerStats s;
    {
      std::lock_guard lock(stats->mu);
      for (const auto& line : stats->s.log) {  // newest first
        if (line == newest) break;
        fresh.push_back(line);
      }
      if (!stats->s.log.empty()) newest = stats->s.log.front();
      s.mode = stats->s.mode;
      s.hashrate = stats->s.hashrate;
      s.shares_ok = stats->s.shares_ok;
      s.shares_bad = stats->s.shares_bad;
      s.last_height = stats->s.last_height;
      s.balance = stats->s.balance;
      s.connected = stats->s.connected;
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) std::printf("%s\n", it->c_str());
    std::printf("[%s] %.0f H/s  accepted %llu  rejected %llu  height %llu  balance %s  %s\n",
                s.mode.empty() ? "-" : s.mode.c_str(), s.hashrate, static_cast<unsigned long long>(s.shares_ok),
                static_cast<unsigned long long>(s.shares_bad), static_cast<unsigned long long>(s.last_height),
                u128_text(s.balance).c_str(), s.connected ? "connected" : "not connected");
    std::fflush(stdout);
  };
  while (!g_interrupted) {
    for (int i = 0; i < 30 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    print_new();
  }
  stop->store(true);
  supervisor.join();
  print_new();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view verb = argv[1];
  if (verb == "mine") {
    // The OpenCL engine behind --gpu; without it a GPU start falls back to the CPU.
    vesk_miner::engine::install_gpu_engine();
    return mine(std::vector<std::string_view>(argv + 2, argv + argc));
  }
  if (argc != 3) return usage();
  if (verb == "shield") {
    boost::json::object body;
    body["amount"] = argv[2];
    return show(ormek_top::mine_local_api::handle("/api/v1/mine-shield", boost::json::serialize(body)));
  }
  if (verb == "send-private") return show(ormek_top::mine_local_api::handle("/api/v1/mine-send-private", argv[2]));
  return usage();
}
