// Real processes: `ormek-top full-sync` tried as a new user would, against a three-node
// devnet past 2,000 blocks, joined with the devnet's join.env. It exits 0 with a store whose
// hashes are the nodes' and that verifies clean; killed with SIGKILL at random points
// (seeded, printed) over many rounds, each rerun resumes from the store's watermarks and
// durable ranges and finally completes; forged and withholding test peers beside the
// devnet leave the store clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = ormek_devnet::test;
using namespace std::chrono_literals;
using Env = dt::ChildEnv;

constexpr uint64_t kBlocks = 2'100;

using dt::read_join_env;
using dt::spawn_logged;
using dt::wait_for;
using ExeRun = dt::LoggedRun;

// Height -> hash text of the blocks GET /v1/deruvarav/recent shows (each hash a JSON array
// of its 32 bytes).
std::map<uint64_t, std::string> api_recent(uint16_t api) {
  std::map<uint64_t, std::string> out;
  auto body = dt::http(api, "GET", "/v1/deruvarav/recent");
  if (!body) return out;
  const std::string& j = *body;
  const std::string open = "{\"hash\":[";
  for (size_t p = 0; (p = j.find(open, p)) != std::string::npos;) {
    p += open.size();
    const size_t end = j.find(']', p);
    if (end == std::string::npos) break;
    vesk_core::Bytes hash;
    for (size_t q = p; q < end;) {
      size_t used = 0;
      hash.push_back(uint8_t(std::stoul(j.substr(q, end - q), &used)));
      q += used + 1;
    }
    const size_t hk = j.find("\"height\":", end);
    if (hk == std::string::npos || hash.size() != 32) break;
    out[std::stoull(j.substr(hk + 9))] = vesk_core::hex_encode(hash);
    p = end;
  }
  return out;
}

// "synced_to S" then "H HASH" rows.
std::map<uint64_t, std::string> parse_rows(const std::string& text, uint64_t& synced) {
  std::map<uint64_t, std::string> out;
  std::istringstream in(text);
  std::string word;
  in >> word >> synced;
  uint64_t h = 0;
  std::string hash;
  while (in >> h >> hash) out[h] = hash;
  return out;
}

std::optional<uint64_t> json_u64(const std::string& json, const std::string& name) {
  auto m = dt::member(json, name);
  if (!m || m->empty() || !std::isdigit(static_cast<unsigned char>((*m)[0]))) return std::nullopt;
  return std::stoull(*m);
}

class FullSyncDevnet : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = std::random_device{}();
    std::printf("seed %u\n", seed_);
    rng_.seed(seed_);
    opts_ = dt::devnet_options("ormek-top-full-sync", 3, rng_);
    ASSERT_TRUE(dt::usable(opts_));
    opts_.extra_env.push_back({"ORMEK_PRODUCE_MS", "25"});
    auto net = ormek_devnet::Devnet::start(opts_);
    ASSERT_TRUE(net.ok()) << net.error();
    net_.emplace(std::move(*net));
    ASSERT_TRUE(net_->wait_for_apis(60s).ok());
    join_ = read_join_env(opts_.dir / "join.env");
    ASSERT_FALSE(join_.empty());
  }
  void TearDown() override {
    if (net_ && paused_) net_->signal(0, SIGCONT);
    if (net_) {
      net_->signal_all(SIGTERM);
      net_->wait_all();
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(opts_.dir, ec);
  }
  // A new user's settings: the devnet's join.env, an own home and store, chunk 1,024.
  Env user(const std::string& name, const std::string& extra_peer = "") const {
    const fs::path home = opts_.dir / name;
    fs::create_directories(home);
    Env env = join_;
    env["HOME"] = home.string();
    env["ORMEK_TOP_DB"] = (home / "ormek-top-blocks.db").string();
    env["ORMEK_SYNC_CHUNK"] = "1024";
    env["ORMEK_MIN_FREE_GB"] = "0";
    if (!extra_peer.empty()) env["ORMEK_BOOTSTRAP_PEERS"] = extra_peer + "," + env["ORMEK_BOOTSTRAP_PEERS"];
    return env;
  }
  ExeRun top(const std::vector<std::string>& args, const Env& env, const std::string& log,
          std::chrono::seconds limit = 60s) const {
    std::vector<std::string> a = {ORMEK_TOP_EXE};
    a.insert(a.end(), args.begin(), args.end());
    return dt::run_logged(a, env, opts_.dir / log, limit);
  }
  // The verified spine is the nodes' chain: hash-at of every height below synced agrees with
  // node 0's chain log and with each node's /v1 recent blocks; verify-chain --json clean.
  // Returns the verified watermark.
  uint64_t expect_the_nodes_chain(const Env& env, const std::string& tag) {
    const auto v = top({"verify-chain", "--json"}, env, tag + "-verify.log");
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find("\"clean\":true,\"break\":null"), std::string::npos) << v.out;
    const auto verified = json_u64(v.out, "verified_to").value_or(0);
    const auto hashes = dt::chain_hashes(net_->nodes()[0].data_dir);
    std::vector<std::string> args = {"hash-at"};
    for (uint64_t h = 1; h < verified && h < hashes.size(); ++h) args.push_back(std::to_string(h));
    const auto r = top(args, env, tag + "-hash-at.log");
    EXPECT_EQ(r.code, 0) << r.out.substr(0, 2000);
    uint64_t synced = 0;
    const auto rows = parse_rows(r.out, synced);
    EXPECT_EQ(rows.size(), args.size() - 1);
    size_t differ = 0;
    for (const auto& [h, hash] : rows) differ += hash != vesk_core::hex_encode(hashes[h]);
    EXPECT_EQ(differ, 0u) << tag;
    // The /v1 window holds the last blocks the nodes applied; a run that stopped a chunk
    // short of them (no gossip, the producer paused) shares none of its heights, and then
    // there is nothing to compare. Every shown block the run asked about must agree.
    size_t compared = 0, askable = 0;
    std::vector<std::map<uint64_t, std::string>> shown = {node0_recent_};
    for (size_t i = 1; i < net_->nodes().size(); ++i) shown.push_back(api_recent(net_->nodes()[i].api_port));
    for (const auto& recent : shown)
      for (const auto& [h, hash] : recent) {
        askable += h >= 1 && h < verified && h < hashes.size();
        if (auto it = rows.find(h); it != rows.end()) {
          EXPECT_EQ(it->second, hash) << tag << " height " << h;
          ++compared;
        }
      }
    EXPECT_EQ(compared, askable) << tag << ": /v1 blocks below the verified height " << verified << " not asked";
    std::printf("%s: %zu /v1 blocks compared below %llu\n", tag.c_str(), compared,
                static_cast<unsigned long long>(verified));
    return verified;
  }
  uint64_t tip() const {
    auto i = dt::integrity(net_->nodes()[0].api_port);
    return i ? i->height : 0;
  }

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  ormek_devnet::Options opts_;
  std::optional<ormek_devnet::Devnet> net_;
  Env join_;
  bool paused_ = false;
  // Node 0's /v1 recent blocks, read before it paused (its API pauses with it).
  std::map<uint64_t, std::string> node0_recent_;
};

TEST_F(FullSyncDevnet, SyncsKilledRoundsResumeAndFaultyPeersStoreNothing) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  ASSERT_TRUE(dt::poll_until(240s, [&] { return tip() >= kBlocks; })) << dt::slurp(net_->nodes()[0].log);

  // Killed at random points, many rounds: every store state left behind opens, verifies
  // clean, and never goes back.
  const Env env = user("killed");
  uint64_t last_synced = 0, resumed = 0;
  std::uniform_int_distribution<int> delay(500, 9'000);
  for (int round = 0; round < 12; ++round) {
    const fs::path log = opts_.dir / ("killed-" + std::to_string(round) + ".log");
    std::vector<std::string> a = {ORMEK_TOP_EXE, "full-sync", "--timeout", "300"};
    const pid_t pid = spawn_logged(a, env, log);
    ASSERT_GT(pid, 0);
    const int ms = delay(rng_);
    const auto ended = wait_for(pid, std::chrono::milliseconds(ms));
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ASSERT_TRUE(wait_for(pid, 10s));
    }
    const std::string out = dt::slurp(log);
    if (out.find("[SYNC] durable resume: ") != std::string::npos) ++resumed;
    // The driver's first figures line: it took up the store where the last round left it.
    if (const size_t dbg = out.find("[DBG] up="); dbg != std::string::npos) {
      const size_t at = out.find(" synced=", dbg);
      ASSERT_NE(at, std::string::npos);
      EXPECT_GE(std::stoull(out.substr(at + 8)), last_synced) << "round " << round << " started over";
    }
    const auto v = top({"verify-chain", "--json"}, env, "killed-verify.log");
    const uint64_t synced = json_u64(v.out, "synced_to").value_or(0);
    // A round killed before its first block leaves nothing to verify, which says so (1).
    ASSERT_EQ(v.code, synced == 0 && json_u64(v.out, "verified_to") == 0 ? 1 : 0)
        << "round " << round << " after " << ms << " ms: " << v.out;
    EXPECT_NE(v.out.find("\"clean\":true,\"break\":null"), std::string::npos) << v.out;
    EXPECT_GE(synced, last_synced) << "round " << round;
    std::printf("round %d: killed after %d ms, synced_to %llu\n", round, ms, static_cast<unsigned long long>(synced));
    last_synced = synced;
  }
  EXPECT_GT(last_synced, 1u);

  // The producer pauses (its blocks come every 25 ms, faster than a tip can be caught), so
  // the tip holds still; the followers keep serving.
  node0_recent_ = api_recent(net_->nodes()[0].api_port);
  net_->signal(0, SIGSTOP);
  paused_ = true;
  // The blocks already sent reach the followers: both at one height, twice in a row.
  uint64_t want = 0;
  ASSERT_TRUE(dt::poll_until(30s, [&, last = uint64_t{0}]() mutable {
    const auto a = dt::integrity(net_->nodes()[1].api_port), b = dt::integrity(net_->nodes()[2].api_port);
    const uint64_t now = a && b && a->height == b->height ? a->height : 0;
    const bool settled = now != 0 && now == last;
    last = now;
    want = now;
    return settled;
  }));
  ASSERT_GE(want, kBlocks);
  // What the followers serve is their chain log, which may stop short of the height they
  // applied while no newer block orders the last ones: runs that must reach a height are
  // pinned to the lower of the two logs' tops.
  uint64_t served = UINT64_MAX;
  for (size_t i = 1; i < net_->nodes().size(); ++i) {
    const size_t n = dt::chain_hashes(net_->nodes()[i].data_dir).size();
    served = std::min<uint64_t>(served, n == 0 ? 0 : n - 1);
  }
  ASSERT_GE(served, kBlocks);
  // Without gossip the best known height is what the crawl has seen, a chunk ahead of the
  // frontier at most: the rerun completes there, and its store is the nodes' chain. One
  // exception: a tip the killed rounds heard from the producer before it paused, above all
  // the followers serve, cannot be reached; the run then times out naming that target.
  const auto done = top({"full-sync", "--timeout", "120"}, env, "killed-final.log", 140s);
  const auto unreachable_target = [&]() -> std::optional<uint64_t> {
    const size_t at = done.out.find(" / target ");
    if (done.code != 3 || at == std::string::npos) return std::nullopt;
    uint64_t t = 0;
    for (size_t i = at + 10; i < done.out.size() && (std::isdigit(static_cast<unsigned char>(done.out[i])) ||
                                                     done.out[i] == ',');
         ++i)
      if (done.out[i] != ',') t = t * 10 + uint64_t(done.out[i] - '0');
    return t > served ? std::optional<uint64_t>(t) : std::nullopt;
  }();
  if (unreachable_target) {
    std::printf("unpinned rerun: target %llu heard from the paused producer, above the followers' %llu\n",
                static_cast<unsigned long long>(*unreachable_target), static_cast<unsigned long long>(served));
  } else {
    ASSERT_EQ(done.code, 0) << done.out.substr(done.out.size() > 4000 ? done.out.size() - 4000 : 0);
    EXPECT_NE(done.out.find("\u2713 full verifying sync complete \u2014 "), std::string::npos);
    EXPECT_NE(done.out.find("blocks verified as one connected spine to genesis"), std::string::npos);
    const uint64_t crawled = expect_the_nodes_chain(env, "killed");
    std::printf("unpinned rerun verified to %llu; followers applied %llu, serve %llu\n",
                static_cast<unsigned long long>(crawled), static_cast<unsigned long long>(want),
                static_cast<unsigned long long>(served));
  }
  // Pinned to what the followers serve, it goes on from there and reaches it.
  const auto pinned = top({"full-sync", "--target", std::to_string(served), "--timeout", "240"}, env,
                          "killed-pinned.log", 260s);
  ASSERT_EQ(pinned.code, 0) << pinned.out.substr(pinned.out.size() > 4000 ? pinned.out.size() - 4000 : 0);
  EXPECT_NE(pinned.out.find("  target height pinned to " + std::to_string(served)), std::string::npos);
  EXPECT_GE(expect_the_nodes_chain(env, "pinned"), served);
  // Fetched ranges usually commit within the pass that fetched them; a kill in between
  // leaves durable ranges the next round restores.
  std::printf("rounds restoring durable ranges: %llu\n", static_cast<unsigned long long>(resumed));

  // A forged and a withholding test peer beside the devnet, serving node 0's chain log.
  for (const std::string fault : {"forged", "withheld"}) {
    SCOPED_TRACE(fault);
    const uint16_t port = dt::free_base(1, rng_);
    const std::string name = "full-sync-devnet-" + fault;
    vesk_p2p::network::NetworkConfig c;
    c.node_id = name;
    const std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" +
                             vesk_p2p::peer_id_string(vesk_p2p::network::node_identity_seed(c));
    const pid_t peer = spawn_logged({ORMEK_TOP_SYNC_PEER, "--log", net_->nodes()[0].data_dir.string(), "--listen",
                              "/ip4/127.0.0.1/tcp/" + std::to_string(port), "--name", name, "--fault", fault},
                             {}, opts_.dir / (fault + "-peer.log"));
    ASSERT_GT(peer, 0);
    const Env with = user(fault, addr);
    // A fresh store learns the height only chunk by chunk while no block is minted: pinned.
    const auto r = top({"full-sync", "--target", std::to_string(served), "--timeout", "240"}, with,
                       fault + "-sync.log", 260s);
    ::kill(-peer, SIGTERM);
    wait_for(peer, 10s);
    EXPECT_EQ(r.code, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_GE(expect_the_nodes_chain(with, fault), served);
  }
}

}  // namespace
