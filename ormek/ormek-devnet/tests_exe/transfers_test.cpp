// Real processes: four nodes started by the devnet library take signed transactions at
// random nodes' APIs; each reaches the producer (a follower's API relays it), is carried
// by exactly one block and shows as applied on every node; the nodes agree on the state
// roots and the native supply (against the reward model) at equal heights; a follower
// killed with SIGKILL and restarted catches up without losing anything; SIGTERM stops
// every node with status 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fmt/format.h"
#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_node/chain_log.hpp"
#include "ormek_node/coinbase/body.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {
namespace {

using Clock = std::chrono::steady_clock;

using test::free_base;
using test::port_free;
using test::slurp;

// One HTTP/1.1 exchange on 127.0.0.1 (Connection: close): the body of a 200 answer, or
// nothing (no server, another status, a time-out of 5 s).
std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    off += size_t(n);
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  if (raw.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  std::string out = raw.substr(head + 4);
  if (raw.substr(0, head).find("chunked") != std::string::npos) {
    // De-chunk: size line, data, CRLF, until the zero chunk.
    std::string plain;
    for (size_t p = 0;;) {
      const size_t eol = out.find("\r\n", p);
      if (eol == std::string::npos) break;
      const size_t len = std::stoul(out.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      plain += out.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    out = plain;
  }
  return out;
}

// The text of a JSON member's value up to the next ',' or '}' at its own level (numbers,
// strings, flat objects are enough here).
std::optional<std::string> member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t p = json.find(key);
  if (p == std::string::npos) return std::nullopt;
  size_t i = p + key.size(), depth = 0;
  const size_t start = i;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  return json.substr(start, i - start);
}

struct Integrity {
  uint64_t height = 0;
  std::string roots, supply;
  bool operator==(const Integrity&) const = default;
};

std::optional<Integrity> integrity(uint16_t api) {
  auto body = http(api, "GET", "/v1/integrity");
  if (!body) return std::nullopt;
  auto h = member(*body, "applied_height"), r = member(*body, "roots"), s = member(*body, "native_supply");
  if (!h || !r || !s || *h == "null") return std::nullopt;
  return Integrity{std::stoull(*h), *r, *s};
}

template <class Pred>
bool poll_until(std::chrono::seconds limit, Pred pred) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string tx_status(uint16_t api, const std::string& id_hex) {
  auto body = http(api, "GET", "/v1/transactions/" + id_hex);
  if (!body) return "";
  auto s = member(*body, "status");
  return s ? *s : "";
}

TEST(DevnetTransfers, TransactionsAtRandomNodesApplyOnceEverywhereAcrossAFollowerKill) {
  char tmpl[] = "/tmp/ormek-devnet-transfers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o;
  o.nodes = 4;
  o.dir = dir;
  o.node_exe = ORMEK_NODE_EXE;
  o.p2p_base = free_base(4, rng);
  o.api_base = free_base(4, rng);
  ASSERT_NE(o.p2p_base, 0);
  ASSERT_NE(o.api_base, 0);
  o.extra_env = {{"ORMEK_PRODUCE_GRACE_MS", "1000"}};
  const auto t0 = Clock::now();
  auto phase = [&](const char* what) {
    fmt::print(stderr, "[{:6.1f}s] {}\n", std::chrono::duration<double>(Clock::now() - t0).count(), what);
  };
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  auto up = net->wait_for_apis(std::chrono::seconds(60));
  ASSERT_TRUE(up.ok()) << up.error();
  const auto nodes = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : nodes) s += fmt::format("---- node {}\n{}\n", n.index, slurp(n.log));
    return s;
  };
  // Every follower is applying the producer's blocks.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    for (const auto& n : nodes) {
      auto i = integrity(n.api_port);
      if (!i || i->height < 3) return false;
    }
    return true;
  })) << logs();

  phase("every node applies blocks");
  // Signed transactions from a fresh wallet (no fee, so no balance is needed).
  const auto wallet = ormek_tx::ed25519_keygen();
  auto make = [&](size_t k) {
    ormek_tx::TokenDeploy d;
    d.creator = wallet.wallet_id;
    d.ticker = fmt::format("DEV{}", k);
    d.initial_supply = 1000 + k;
    return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), wallet.seed, wallet.public_key);
  };
  std::vector<std::string> ids;
  auto submit = [&](size_t k, const std::vector<size_t>& targets) {
    const auto stx = make(k);
    const size_t at = targets[std::uniform_int_distribution<size_t>(0, targets.size() - 1)(rng)];
    auto answer = http(nodes[at].api_port, "POST", "/v1/transactions", vesk_codec::to_json_string(stx));
    ASSERT_TRUE(answer.has_value()) << "node " << at;
    EXPECT_EQ(member(*answer, "accepted"), std::optional<std::string>("true")) << *answer;
    ids.push_back(vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::OrmekTx::hash(stx.tx))));
  };
  auto applied_on = [&](const std::vector<size_t>& on, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i)
      for (size_t n : on)
        if (tx_status(nodes[n].api_port, ids[i]) != "\"applied\"") return false;
    return true;
  };
  const std::vector<size_t> all{0, 1, 2, 3};
  for (size_t k = 0; k < 12; ++k) submit(k, all);
  // Stems stalled at a peer are fluffed by the relay's 30 s fail-safe at the latest.
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return applied_on(all, 0, ids.size()); })) << logs();

  phase("first 12 applied everywhere");
  // A follower dies while transactions keep coming in at the others; restarted, it
  // replays its log and catches up, and sees every transaction applied.
  const size_t victim = std::uniform_int_distribution<size_t>(1, 3)(rng);
  net->signal(victim, SIGKILL);
  EXPECT_EQ(net->wait(victim), 128 + SIGKILL);
  std::vector<size_t> alive;
  for (size_t n : all)
    if (n != victim) alive.push_back(n);
  for (size_t k = 12; k < 18; ++k) submit(k, alive);
  ASSERT_TRUE(net->restart(victim).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
  for (size_t k = 18; k < 24; ++k) submit(k, all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return applied_on(all, 0, ids.size()); })) << logs();

  phase("all 24 applied everywhere");
  // Equal heights, equal roots, and the native supply the reward schedule gives. The
  // producer mints 10 blocks/s, faster than the API is read, so it stops first (cleanly)
  // and the followers settle on its last block.
  auto model_supply = [](uint64_t height) {
    ormek_node::coinbase::u128 supply = 0;
    for (uint64_t h = 1; h <= height; ++h) supply += ormek_node::coinbase::scheduled_reward(h);
    std::string digits;
    for (auto v = supply; v != 0 || digits.empty(); v /= 10) digits.insert(digits.begin(), char('0' + int(v % 10)));
    return "\"" + digits + "\"";
  };
  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  phase("producer stopped");
  std::optional<ormek_node::block::Block> last;
  ASSERT_TRUE(ormek_node::chain_log::ChainLog::replay(nodes[0].data_dir, [&](ormek_node::block::Block&& b) {
                last = std::move(b);
              }).ok());
  ASSERT_TRUE(last.has_value());
  const uint64_t final_height = last->height();
  std::vector<Integrity> at_final(nodes.size());
  ASSERT_TRUE(poll_until(std::chrono::seconds(30), [&] {
    for (size_t n = 1; n < nodes.size(); ++n) {
      auto i = integrity(nodes[n].api_port);
      if (!i || i->height != final_height) return false;
      at_final[n] = *i;
    }
    return true;
  })) << "producer's last height " << final_height << "\n" << logs();
  for (size_t n = 2; n < nodes.size(); ++n) EXPECT_EQ(at_final[n], at_final[1]) << "node " << n;
  EXPECT_EQ(at_final[1].supply, model_supply(final_height));
  const auto hex = [](const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h)); };
  const auto& hd = last->header;
  for (const auto& [name, root] : {std::pair{"wallet_state_root", hd.wallet_state_root},
                                   std::pair{"dex_state_root", hd.dex_state_root},
                                   std::pair{"event_log_root", hd.event_log_root},
                                   std::pair{"contract_state_root", hd.contract_state_root}})
    EXPECT_NE(at_final[1].roots.find(fmt::format("\"{}\":\"{}\"", name, hex(root))), std::string::npos)
        << name << " " << at_final[1].roots;
  phase("followers agree with the producer's last block");

  net->signal_all(SIGTERM);
  for (int status : net->wait_all()) EXPECT_EQ(status, 0) << logs();
  phase("all stopped");
  const auto all_logs = logs();
  EXPECT_EQ(all_logs.find("STATE DIVERGENCE"), std::string::npos);

  // The chain logs agree up to the common height, and the blocks carry each submitted
  // transaction exactly once (all of them were seen applied above).
  std::vector<std::vector<vesk_core::Hash32>> chains;
  uint64_t carried = 0;
  for (const auto& n : nodes) {
    std::vector<vesk_core::Hash32> hashes;
    uint64_t txs = 0;
    auto r = ormek_node::chain_log::ChainLog::replay(n.data_dir, [&](ormek_node::block::Block&& b) {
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
    ASSERT_GE(common, final_height + 1);
    for (size_t h = 0; h < common; ++h) ASSERT_EQ(chains[0][h], chains[n][h]) << "node " << n << " height " << h;
  }
  EXPECT_EQ(carried, ids.size());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
