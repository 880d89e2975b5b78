// Devnet transaction rate of two ormek-node executables, side by side in one run:
//   journal_tx_bench NODE_A NODE_B
// Each pair starts a two-node devnet (producer and follower, real processes) on each
// executable in turn, A then B, and posts the same number of pre-signed transactions to
// the producer's POST /v1/transactions from several clients at once (one connection per
// request, as a wallet does). Per pass: the rate at which the answers came ("accepted":
// true, every one) and the rate at which they were all applied on the follower, both from
// the first post. Printed: each pair's figures, the medians and the A/B ratios.
// Environment: ORMEK_TXB_COUNT (transactions a pass, 2000), ORMEK_TXB_CLIENTS (8),
// ORMEK_TXB_PAIRS (3).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ormek_devnet;

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end && *end == '\0' && n > 0 ? uint64_t(n) : fallback;
}

struct Tx {
  std::string json, id_hex;
};

// Fee-less token deployments from one fresh wallet (no balance needed), signed before the
// clock starts; each pass gets its own wallet, so both devnets see new transactions.
std::vector<Tx> signed_txs(size_t n) {
  const auto w = ormek_tx::ed25519_keygen();
  std::vector<Tx> out(n);
  for (size_t k = 0; k < n; ++k) {
    ormek_tx::TokenDeploy d;
    d.creator = w.wallet_id;
    d.ticker = fmt::format("TXB{}", k);
    d.initial_supply = 1000 + k;
    const auto stx = ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), w.seed, w.public_key);
    out[k] = Tx{vesk_codec::to_json_string(stx),
                vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::OrmekTx::hash(stx.tx)))};
  }
  return out;
}

struct Pass {
  double accepted_per_s = 0, applied_per_s = 0;
  std::string error;
};

Pass run_pass(const fs::path& node_exe, size_t n, size_t clients, std::mt19937& rng) {
  Pass p;
  Options o = test::devnet_options("ormek-journal-tx-bench", 2, rng);
  if (!test::usable(o)) return Pass{0, 0, "no directory or ports"};
  o.node_exe = node_exe;
  const fs::path dir = o.dir;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto net = Devnet::start(o);
  if (!net.ok()) return Pass{0, 0, net.error()};
  if (auto up = net->wait_for_apis(std::chrono::seconds(60)); !up.ok()) return Pass{0, 0, up.error()};
  const uint16_t producer = net->nodes()[0].api_port, follower = net->nodes()[1].api_port;
  if (!test::poll_until(std::chrono::seconds(60), [&] {
        auto i = test::integrity(follower);
        return i && i->height >= 3;
      }))
    return Pass{0, 0, "the follower applied no blocks"};
  const auto txs = signed_txs(n);

  std::atomic<size_t> next{0}, refused{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> posters;
  for (size_t c = 0; c < clients; ++c)
    posters.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(1)) < n;) {
        auto a = test::http(producer, "POST", "/v1/transactions", txs[k].json);
        if (!a || test::member(*a, "accepted") != std::optional<std::string>("true")) refused.fetch_add(1);
      }
    });
  for (auto& t : posters) t.join();
  const double accept_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (refused.load()) p.error = fmt::format("{} of {} not accepted", refused.load(), n);
  // Every one applied on the follower: the first one not yet applied, asked again until
  // none is left (they apply in about the order they were posted).
  size_t first = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (first < n && Clock::now() < deadline) {
    while (first < n && test::tx_status(follower, txs[first].id_hex) == "\"applied\"") ++first;
    if (first < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double apply_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (first < n && p.error.empty()) p.error = fmt::format("{} of {} applied within 120 s", first, n);
  net->signal_all(SIGTERM);
  net->wait_all();
  p.accepted_per_s = double(n) / accept_s;
  p.applied_per_s = double(n) / apply_s;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: journal_tx_bench NODE_EXE_A NODE_EXE_B\n");
    return 64;
  }
  const fs::path a = argv[1], b = argv[2];
  const size_t n = env_u64("ORMEK_TXB_COUNT", 2000), clients = env_u64("ORMEK_TXB_CLIENTS", 8);
  const size_t pairs = env_u64("ORMEK_TXB_PAIRS", 3);
  std::mt19937 rng(std::random_device{}());
  fmt::print("{} transactions a pass, {} clients, {} pairs\nA {}\nB {}\n", n, clients, pairs, a.string(), b.string());
  std::vector<double> acc_a, acc_b, app_a, app_b, acc_r, app_r;
  for (size_t i = 0; i < pairs; ++i) {
    const Pass pa = run_pass(a, n, clients, rng);
    const Pass pb = run_pass(b, n, clients, rng);
    for (const auto* q : {&pa, &pb})
      if (!q->error.empty()) {
        fmt::print(stderr, "pair {}: {}\n", i + 1, q->error);
        return 1;
      }
    fmt::print("pair {}: accepted A {:.0f} B {:.0f} tx/s ({:.2f}x) · applied on the follower A {:.0f} B {:.0f} tx/s ({:.2f}x)\n",
               i + 1, pa.accepted_per_s, pb.accepted_per_s, pa.accepted_per_s / pb.accepted_per_s, pa.applied_per_s,
               pb.applied_per_s, pa.applied_per_s / pb.applied_per_s);
    std::fflush(stdout);
    acc_a.push_back(pa.accepted_per_s), acc_b.push_back(pb.accepted_per_s);
    app_a.push_back(pa.applied_per_s), app_b.push_back(pb.applied_per_s);
    acc_r.push_back(pa.accepted_per_s / pb.accepted_per_s), app_r.push_back(pa.applied_per_s / pb.applied_per_s);
  }
  fmt::print("medians: accepted A {:.0f} B {:.0f} tx/s, ratio of medians {:.2f}x, median pair ratio {:.2f}x\n",
             median(acc_a), median(acc_b), median(acc_a) / median(acc_b), median(acc_r));
  fmt::print("         applied A {:.0f} B {:.0f} tx/s, ratio of medians {:.2f}x, median pair ratio {:.2f}x\n",
             median(app_a), median(app_b), median(app_a) / median(app_b), median(app_r));
  return 0;
}
