#include "ormek_node/runtime/txgen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_node::runtime::txgen {

namespace {

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  for (; v != 0; v /= 10) s.push_back(char('0' + int(v % 10)));
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

std::shared_ptr<const Keys> fresh_keys() {
  auto keys = std::make_shared<Keys>();
  keys->reserve(kKeys);
  for (size_t i = 0; i < kKeys; ++i) keys->push_back(ormek_tx::ed25519_keygen());
  return keys;
}

ormek_tx::SignedTx make_tx(const Keys& keys, unsigned __int128 h) {
  const ormek_tx::Ed25519Wallet& k = keys[size_t(h % keys.size())];
  ormek_tx::TokenDeploy d;
  d.creator = k.wallet_id;
  d.ticker = "TXGEN" + u128_text(h);
  d.initial_supply = h;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(std::move(d)), k.seed, k.public_key);
}

std::vector<ormek_tx::SignedTx> txgen_worker(const WorkerTask& task) {
  std::vector<ormek_tx::SignedTx> out;
  out.reserve(size_t(task.end - task.start));
  for (uint64_t i = task.start; i < task.end; ++i) out.push_back(make_tx(*task.keys, task.base + i));
  return out;
}

uint64_t top_up(Feeder& f) {
  const uint64_t target = f.pack > UINT64_MAX / 3 ? UINT64_MAX : 3 * f.pack;
  const uint64_t pending = f.mempool->len();
  if (pending >= target) return 0;
  const uint64_t d = std::min(target - pending, kMaxTopUp);
  const uint64_t t = std::max<uint64_t>(f.threads, 1);
  const uint64_t u = d / t + (d % t != 0 ? 1 : 0);
  // Slices past the deficit are empty and start no thread.
  const uint64_t slices = std::min(t, u == 0 ? 0 : d / u + (d % u != 0 ? 1 : 0));
  std::vector<std::vector<ormek_tx::SignedTx>> parts(static_cast<size_t>(slices));
  {
    std::vector<std::thread> signers;
    signers.reserve(size_t(slices));
    for (uint64_t j = 0; j < slices; ++j) {
      const WorkerTask task{f.next, u * j, std::min(d, u * j + u), f.keys};
      auto* slot = &parts[size_t(j)];
      try {
        signers.emplace_back([task, slot] { *slot = txgen_worker(task); });
      } catch (const std::system_error&) {
        *slot = txgen_worker(task);  // no thread to spare: sign this slice here
      }
    }
    for (auto& s : signers) s.join();
  }
  std::vector<ormek_tx::SignedTx> all;
  all.reserve(size_t(d));
  for (auto& p : parts)
    for (auto& tx : p) all.push_back(std::move(tx));
  (void)f.mempool->ingest(std::move(all));
  f.next += d;
  return d;
}

void start(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, uint64_t pack, uint64_t threads,
           std::FILE* err) {
  if (pack == 0) return;
  fmt::print(err, "\U0001f4b3 TXGEN \u2014 packing up to {} verify-once ed25519 txs/block\n", pack);
  threads = std::max<uint64_t>(threads, 1);
  fmt::print(err, "\U0001f4b3 TXGEN signer threads: {}\n", threads);
  Feeder f{std::move(mempool), pack, threads, fresh_keys(), 1};
  try {
    std::thread([f = std::move(f)]() mutable {
      vesk_core::set_current_thread_name("ormek-txgen");
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)top_up(f);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the node runs without the generator.
  }
}

}  // namespace ormek_node::runtime::txgen
