// A devnet scenario's bookkeeping: signed transactions posted to chosen nodes' APIs and
// their ids, the nodes' heights, and the closing check every scenario ends with (the
// followers settle on the producer's last block with equal roots and the supply the
// reward schedule gives; every node stops with status 0; the chain logs agree and carry
// each transaction exactly once).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/coinbase/body.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet::test {

class Scenario {
 public:
  Scenario(Devnet& net, std::mt19937& rng) : net_(net), rng_(rng), wallet_(ormek_tx::ed25519_keygen()) {}

  const std::vector<NodePlan>& nodes() const { return net_.nodes(); }
  const std::vector<std::string>& ids() const { return ids_; }

  // A progress line on standard error with the seconds since the scenario began.
  void phase(const std::string& what) const {
    fmt::print(stderr, "[{:6.1f}s] {}\n", std::chrono::duration<double>(Clock::now() - t0_).count(), what);
  }

  // Every node's log, for a failure message.
  std::string logs() const {
    std::string s;
    for (const auto& n : nodes()) s += fmt::format("---- node {}\n{}\n", n.index, slurp(n.log));
    return s;
  }

  std::optional<uint64_t> height(size_t node) const {
    auto i = integrity(nodes()[node].api_port);
    if (!i) return std::nullopt;
    return i->height;
  }

  // Whether every node of `on` has applied at least height `h`.
  bool all_at_least(const std::vector<size_t>& on, uint64_t h) const {
    for (size_t n : on) {
      auto got = height(n);
      if (!got || *got < h) return false;
    }
    return true;
  }

  // Posts the next transaction (a token deployment without a fee from the scenario's
  // wallet: no balance needed) to a random node of `targets`; the API must accept it.
  void submit(const std::vector<size_t>& targets) {
    const size_t k = ids_.size();
    ormek_tx::TokenDeploy d;
    d.creator = wallet_.wallet_id;
    d.ticker = fmt::format("DEV{}", k);
    d.initial_supply = 1000 + k;
    const auto stx = ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), wallet_.seed, wallet_.public_key);
    const size_t at = targets[std::uniform_int_distribution<size_t>(0, targets.size() - 1)(rng_)];
    auto answer = http(nodes()[at].api_port, "POST", "/v1/transactions", vesk_codec::to_json_string(stx));
    ASSERT_TRUE(answer.has_value()) << "node " << at;
    EXPECT_EQ(member(*answer, "accepted"), std::optional<std::string>("true")) << *answer;
    ids_.push_back(vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::OrmekTx::hash(stx.tx))));
  }

  // Whether transactions [first, last) show "applied" on every node of `on`.
  bool applied_on(const std::vector<size_t>& on, size_t first, size_t last) const {
    for (size_t i = first; i < last; ++i)
      for (size_t n : on)
        if (tx_status(nodes()[n].api_port, ids_[i]) != "\"applied\"") return false;
    return true;
  }

  // The transactions not applied on every node of `on`, each with every node's status
  // ("id: node 0 pending, node 1 applied, ..."), one a line: what a failed wait names first.
  std::string not_applied(const std::vector<size_t>& on) const {
    std::string out;
    for (const auto& id : ids_) {
      std::string line;
      bool everywhere = true;
      for (size_t n : on) {
        const auto st = tx_status(nodes()[n].api_port, id);
        everywhere = everywhere && st == "\"applied\"";
        line += fmt::format(", node {} {}", n, st.empty() ? "(no answer)" : st);
      }
      if (!everywhere) out += id + ":" + line.substr(1) + "\n";
    }
    return out;
  }

  // Whether none of transactions [first, last) shows "applied" on any node of `on`.
  bool applied_nowhere(const std::vector<size_t>& on, size_t first, size_t last) const {
    for (size_t i = first; i < last; ++i)
      for (size_t n : on)
        if (tx_status(nodes()[n].api_port, ids_[i]) == "\"applied\"") return false;
    return true;
  }

  // The native supply after `height` blocks of the reward schedule, as the API writes it.
  static std::string model_supply(uint64_t height) {
    ormek_pipeline::coinbase::u128 supply = 0;
    for (uint64_t h = 1; h <= height; ++h) supply += ormek_pipeline::coinbase::scheduled_reward(h);
    std::string digits;
    for (auto v = supply; v != 0 || digits.empty(); v /= 10) digits.insert(digits.begin(), char('0' + int(v % 10)));
    return "\"" + digits + "\"";
  }

  // The closing check. The producer mints faster than the APIs are read, so it stops
  // first (SIGTERM, status 0) and the followers settle on its last block: equal heights,
  // equal roots (those of its last header), the modelled supply. Then every node stops
  // with status 0, no log shows a divergence, the chain logs agree up to the common
  // height, and the producer's blocks carry exactly the posted transactions.
  void stop_and_check_agreement() {
    const auto& ns = nodes();
    net_.signal(0, SIGTERM);
    EXPECT_EQ(net_.wait(0), 0) << logs();
    phase("producer stopped");
    std::optional<ormek_chain_log::block::Block> last;
    ASSERT_TRUE(ormek_chain_log::chain_log::ChainLog::replay(ns[0].data_dir, [&](ormek_chain_log::block::Block&& b) {
                  last = std::move(b);
                }).ok());
    ASSERT_TRUE(last.has_value());
    const uint64_t final_height = last->height();
    std::vector<Integrity> at_final(ns.size());
    ASSERT_TRUE(poll_until(std::chrono::seconds(30), [&] {
      for (size_t n = 1; n < ns.size(); ++n) {
        auto i = integrity(ns[n].api_port);
        if (!i || i->height != final_height) return false;
        at_final[n] = *i;
      }
      return true;
    })) << "producer's last height " << final_height << "\n" << logs();
    for (size_t n = 2; n < ns.size(); ++n) EXPECT_EQ(at_final[n], at_final[1]) << "node " << n;
    EXPECT_EQ(at_final[1].supply, model_supply(final_height));
    const auto hex = [](const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h)); };
    const auto& hd = last->header;
    // The header's event root commits to that block's own events; the ledger empties its
    // block event list once a block is committed, so a node's roots carry the empty list's
    // root whether or not the last block had events.
    for (const auto& [name, root] : {std::pair{"wallet_state_root", hd.wallet_state_root},
                                     std::pair{"dex_state_root", hd.dex_state_root},
                                     std::pair{"event_log_root", vesk_core::Hash32{}},
                                     std::pair{"contract_state_root", hd.contract_state_root}})
      EXPECT_NE(at_final[1].roots.find(fmt::format("\"{}\":\"{}\"", name, hex(root))), std::string::npos)
          << name << " " << at_final[1].roots;
    phase(fmt::format("followers agree with the producer's last block (height {})", final_height));

    net_.signal_all(SIGTERM);
    for (int status : net_.wait_all()) EXPECT_EQ(status, 0) << logs();
    phase("all stopped");
    EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);

    // Equal block hashes at every common height (so equal tip hashes at the producer's
    // last height), and each transaction carried by exactly one block of the chain.
    std::vector<std::vector<vesk_core::Hash32>> chains;
    uint64_t carried = 0;
    for (const auto& n : ns) {
      std::vector<vesk_core::Hash32> hashes;
      uint64_t txs = 0;
      auto r = ormek_chain_log::chain_log::ChainLog::replay(n.data_dir, [&](ormek_chain_log::block::Block&& b) {
        if (b.height() != hashes.size()) return;
        hashes.push_back(b.hash());
        txs += b.header.tx_count;
      });
      ASSERT_TRUE(r.ok());
      if (n.producer) carried = txs;
      chains.push_back(std::move(hashes));
    }
    for (size_t n = 1; n < chains.size(); ++n) {
      const size_t common = std::min(chains[0].size(), chains[n].size());
      ASSERT_GE(common, final_height + 1) << "node " << n;
      for (size_t h = 0; h < common; ++h) ASSERT_EQ(chains[0][h], chains[n][h]) << "node " << n << " height " << h;
    }
    EXPECT_EQ(carried, ids_.size());
  }

 private:
  using Clock = std::chrono::steady_clock;
  Devnet& net_;
  std::mt19937& rng_;
  ormek_tx::Ed25519Wallet wallet_;
  std::vector<std::string> ids_;
  Clock::time_point t0_ = Clock::now();
};

}  // namespace ormek_devnet::test
