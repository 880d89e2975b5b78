// Real processes: the dashboard sync's trust and store pieces against one running devnet
// (two nodes, one block a height) whose producer has stopped, shared by the cases. The
// header ledger mirrors the follower's headers through the header-service stand-in (every
// stored header the node's, the anchor verdict a match). The sync, joined with the
// devnet's join.env and ORMEK_SNAPSHOT_ANCHOR at the follower's tip, adopts the follower's
// authenticated skeleton, fills the bodies by PASS-2 and verifies to the tip; a wrong
// anchor is refused and the crawl completes. `ormek-top full-sync` killed at random points
// of the snapshot pull and of PASS-2 (seeded rounds) leaves a consistent skeleton and a
// clean store, and every rerun completes. A test peer whose answers never splice at one
// height draws three frontier self-heals, then the WEDGE break. A second `ormek-top`
// syncs into its fallback store (and skeleton) while the first holds the main one. Last,
// the devnet is replaced by one on a new genesis: the old chain's store is wiped by
// LANE-S and the new chain synced.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "child_process.hpp"
#include "exe_support.hpp"
#include "fmt/format.h"
#include "ledger_service_process.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_top_sync/block_sync/ledger.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/block_sync/skel_vesk.hpp"
#include "ormek_top_sync/chain_verify.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_db/db.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_devnet {
namespace {

namespace ledger = ormek_top_sync::block_sync::ledger;
namespace bs = ormek_top_sync::block_sync;
namespace life = ormek_top_sync::store_lifecycle;
using namespace std::chrono_literals;
using Hashes = std::vector<vesk_core::Hash32>;

// More than one page of the header service (512 headers).
constexpr uint64_t kBlocks = 700;

std::string hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }

// Waits until the node's chain log stops growing (its producer stopped); its hashes.
Hashes settled_hashes(const fs::path& data_dir) {
  Hashes last;
  for (int stable = 0, rounds = 0; stable < 3 && rounds < 150; ++rounds) {
    auto now = test::chain_hashes(data_dir);
    stable = now.size() == last.size() ? stable + 1 : 0;
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return last;
}

// A two-node devnet, one block a height, run until the follower holds `blocks`, then
// the producer stopped: the follower's settled chain log is the chain to sync.
struct Net {
  Options o;
  std::optional<Devnet> net;
  Hashes hashes;
  test::ChildEnv join;
  std::string error;  // why it did not come up

  uint64_t tip() const { return hashes.size() - 1; }
  const NodePlan& follower() const { return net->nodes()[1]; }
  std::string logs() const {
    return test::slurp(net->nodes()[0].log) + "\n---- follower\n" + test::slurp(net->nodes()[1].log);
  }
  // Never null; `error` says why the devnet is not usable.
  static std::unique_ptr<Net> start(const std::string& prefix, uint64_t blocks, std::mt19937& rng) {
    auto n = std::make_unique<Net>();
    n->error = n->come_up(prefix, blocks, rng);
    return n;
  }
  // The follower stopped too; its exit code.
  int stop() {
    net->signal(1, SIGTERM);
    return net->wait(1);
  }

 private:
  std::string come_up(const std::string& prefix, uint64_t blocks, std::mt19937& rng) {
    o = test::devnet_options(prefix, 2, rng);
    if (!test::usable(o)) return "no directory or ports for the devnet";
    o.dag = false;  // one block a height: the service serves a chain log's first record per height
    o.extra_env.push_back({"ORMEK_PRODUCE_MS", "25"});
    auto started = Devnet::start(o);
    if (!started.ok()) return started.error();
    net.emplace(std::move(*started));
    if (!net->wait_for_apis(60s).ok()) return "the nodes' APIs did not come up\n" + logs();
    const uint16_t api = follower().api_port;
    if (!test::poll_until(180s, [&] {
          auto i = test::integrity(api);
          return i && i->height >= blocks;
        }))
      return "the follower did not reach the height\n" + logs();
    net->signal(0, SIGTERM);
    if (net->wait(0) != 0) return "the producer did not stop cleanly\n" + logs();
    hashes = settled_hashes(follower().data_dir);
    if (hashes.size() <= blocks) return "the follower's chain log is short\n" + logs();
    join = test::read_join_env(o.dir / "join.env");
    if (join.empty()) return "no join.env";
    return {};
  }
};

// The test peer over a chain log as a process of its own (its own process group), with
// its address; ended with SIGTERM.
class PeerProc {
 public:
  PeerProc(const fs::path& chain_dir, const fs::path& dir, const std::string& name, std::vector<std::string> extra,
           std::mt19937& rng) {
    const uint16_t port = test::free_base(1, rng);
    vesk_p2p::network::NetworkConfig c;
    c.node_id = name;
    address_ = "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" +
               vesk_p2p::peer_id_string(vesk_p2p::network::node_identity_seed(c));
    std::vector<std::string> args = {ORMEK_TOP_SYNC_PEER, "--log", chain_dir.string(), "--listen",
                                     "/ip4/127.0.0.1/tcp/" + std::to_string(port), "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    log_ = dir / (name + ".log");
    pid_ = test::spawn_logged(args, {}, log_);
  }
  ~PeerProc() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!test::wait_for(pid_, 10s)) test::kill_group(pid_);
  }
  PeerProc(const PeerProc&) = delete;
  PeerProc& operator=(const PeerProc&) = delete;
  bool started() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  bool listening() const { return test::slurp(log_).find("listening ") != std::string::npos; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  fs::path log_;
};

class Sync2Devnet : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    seed_ = std::random_device{}();
    std::printf("seed %u\n", seed_);
    rng_.seed(seed_);
    net_ = Net::start("ormek-top-sync-devnet", kBlocks, rng_);
  }
  static void TearDownTestSuite() {
    if (!net_) return;
    if (net_->net) {
      net_->net->signal_all(SIGTERM);
      net_->net->wait_all();
    }
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->Failed() && !net_->o.dir.empty()) fs::remove_all(net_->o.dir, ec);
    net_.reset();
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(net_ && net_->error.empty()) << (net_ ? net_->error : std::string("no devnet"));
    ASSERT_TRUE(net_->net->poll(1) == std::nullopt) << "the follower is gone";
  }
  const Net& net() const { return *net_; }
  const fs::path& dir() const { return net_->o.dir; }
  uint64_t tip() const { return net_->tip(); }
  std::string tip_hex() const { return hex(net_->hashes[tip()]); }

  // A new user's settings: the devnet's join.env, an own home and store; `peers` (when
  // given) the only bootstrap peers.
  test::ChildEnv user(const std::string& name, const std::string& peers = "") const {
    const fs::path home = dir() / name;
    fs::create_directories(home);
    test::ChildEnv env = net_->join;
    env["HOME"] = home.string();
    env["ORMEK_TOP_DB"] = (home / "ormek-top-blocks.db").string();
    env["ORMEK_SYNC_CHUNK"] = "64";
    env["ORMEK_MIN_FREE_GB"] = "0";
    if (!peers.empty()) env["ORMEK_BOOTSTRAP_PEERS"] = peers;
    return env;
  }
  test::LoggedRun top(const std::vector<std::string>& args, const test::ChildEnv& env, const std::string& log,
                      std::chrono::seconds limit = 60s) const {
    std::vector<std::string> a = {ORMEK_TOP_EXE};
    a.insert(a.end(), args.begin(), args.end());
    return test::run_logged(a, env, dir() / log, limit);
  }
  std::vector<std::string> full_sync_to(uint64_t target, uint64_t timeout_s) const {
    return {"full-sync", "--target", std::to_string(target), "--timeout", std::to_string(timeout_s)};
  }
  // verify-chain --json clean, and hash-at of heights 1..`to` the given chain's. The
  // synced watermark verify-chain reports.
  uint64_t expect_clean_chain(const test::ChildEnv& env, const Hashes& hashes, uint64_t to, const std::string& tag) const {
    const auto v = top({"verify-chain", "--json"}, env, tag + "-verify.log");
    EXPECT_EQ(v.code, 0) << tag << ": " << v.out;
    EXPECT_NE(v.out.find("\"clean\":true,\"break\":null"), std::string::npos) << tag << ": " << v.out;
    const auto at = v.out.find("\"synced_to\":");
    const uint64_t synced = at == std::string::npos ? 0 : std::stoull(v.out.substr(at + 12));
    std::vector<std::string> args = {"hash-at"};
    for (uint64_t h = 1; h <= to; ++h) args.push_back(std::to_string(h));
    const auto r = top(args, env, tag + "-hash-at.log");
    EXPECT_EQ(r.code, 0) << tag << ": " << r.out.substr(0, 2000);
    // The rows follow the "synced_to" line (a notice of the open may come before it).
    const size_t rows_at = r.out.starts_with("synced_to ") ? 0 : r.out.find("\nsynced_to ");
    std::istringstream in(rows_at == std::string::npos ? std::string() : r.out.substr(rows_at));
    std::string word;
    uint64_t shown = 0, h = 0;
    in >> word >> shown;
    size_t differ = 0, rows = 0;
    for (std::string hash; in >> h >> hash; ++rows) differ += h >= hashes.size() || hash != hex(hashes[h]);
    EXPECT_EQ(rows, to) << tag;
    EXPECT_EQ(differ, 0u) << tag;
    return synced;
  }
  // The skeleton beside a store is absent, or whole: records 0..tip of the follower's
  // chain, each linked to the one below, its last the store's fold anchor.
  void expect_skeleton_consistent(const std::string& db, const std::string& tag) const {
    const std::string path = db + std::string(life::kSkeletonSuffix);
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    const std::string bytes = test::slurp(path);
    const size_t w = bs::SkelRec::WIDTH;
    ASSERT_EQ(bytes.size(), (tip() + 1) * w) << tag << ": a torn or short skeleton";
    for (uint64_t i = 0; i <= tip(); ++i) {
      const auto r = bs::SkelRec::decode_unchecked(reinterpret_cast<const uint8_t*>(bytes.data()) + i * w);
      ASSERT_EQ(r.height, i) << tag;
      ASSERT_EQ(r.hash, net_->hashes[i]) << tag << " record " << i;
      if (i > 0) {
        ASSERT_EQ(r.parent, net_->hashes[i - 1]) << tag << " record " << i;
      }
    }
    auto store = ormek_block_store::BlockStore::open_blocking(db);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store->fold_anchor) << tag << ": a skeleton without its fold anchor";
    EXPECT_EQ(store->fold_anchor->height, tip()) << tag;
    EXPECT_EQ(store->fold_anchor->hash, net_->hashes[tip()]) << tag;
  }

  static inline uint32_t seed_ = 0;
  static inline std::mt19937 rng_;
  static inline std::unique_ptr<Net> net_;
};

TEST_F(Sync2Devnet, LedgerMirrorsAFollowersHeadersAndTheAnchorMatches) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  const auto& follower = net().follower();
  const auto& hashes = net().hashes;
  const fs::path& dir = this->dir();
  ledger_test::Service svc({"--log", follower.data_dir.string(), "--listen", "127.0.0.1:0"});
  ASSERT_NE(svc.port(), 0);
  const fs::path ldir = dir / "ledger-headers.db";
  auto db = vesk_db::Database::open(ldir);
  ASSERT_TRUE(db.ok()) << db.error();

  const std::string tip_doc = svc.base() + "/ormek-ledger-tip.json";
  ledger::LedgerSyncInfo info;
  for (int pass = 0; pass < 4 && info.local_tip + 1 < hashes.size(); ++pass) {
    info = ledger::sync_cycle(*db, ledger::get_text, svc.base(), tip_doc, info);
    ASSERT_EQ(info.error, std::nullopt) << *info.error;
  }
  EXPECT_EQ(info.local_tip, hashes.size() - 1);
  EXPECT_EQ(info.tip, hashes.size() - 1);
  EXPECT_EQ(info.stored, hashes.size());
  EXPECT_EQ(info.anchor_match, 1);
  for (uint64_t h = 0; h < hashes.size(); ++h) {
    auto got = ledger::load_header(*db, h);
    ASSERT_TRUE(got) << h;
    ASSERT_EQ(got->hash(), hashes[h]) << h;
  }

  // Caught up: a further pass stores nothing, keeps the verdict and reports no error.
  const auto again = ledger::sync_cycle(*db, ledger::get_text, svc.base(), tip_doc, info);
  EXPECT_EQ(again.error, std::nullopt);
  EXPECT_EQ(again.stored, info.stored);
  EXPECT_EQ(again.anchor_match, 1);
}

// The sync's log lines, kept for the test.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool any(const std::string& start) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.starts_with(start)) return true;
    return false;
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

TEST_F(Sync2Devnet, AnchoredSnapshotThenPass2ToTheTipAndAWrongAnchorRefused) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  const auto& hashes = net().hashes;
  const uint64_t tip = this->tip();
  const std::string tip_hex = this->tip_hex();
  const fs::path& dir = this->dir();
  auto logs = [&] { return net().logs(); };
  std::deque<sv_test::EnvGuard> env;
  for (const auto& [k, v] : net().join) env.emplace_back(k.c_str(), v);

  struct Case {
    std::string name, anchor_hash, line;
    bool adopted;
  };
  std::string wrong = tip_hex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"right", tip_hex, "[sync] snapshot-pull OK + ANCHOR-AUTHENTICATED", true},
      {"wrong", wrong, "[sync] snapshot-pull anchor auth refused (anchor MISMATCH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / ("user-" + c.name);
    fs::create_directories(home);
    const std::string db = (home / "ormek-top-blocks.db").string();
    sv_test::EnvGuard e_home("HOME", home.string()), e_db("ORMEK_TOP_DB", db),
        e_anchor("ORMEK_SNAPSHOT_ANCHOR", fmt::format("{}:{}", tip, c.anchor_hash)),
        e_chunk("ORMEK_SYNC_CHUNK", std::string("256"));
    auto opened = life::open_store_with_fallbacks(db, true, ormek_block_store::OpenProgress::make());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->path, db);
    std::promise<bs::OpenedStore> promise;
    promise.set_value(bs::OpenedStore{std::move(opened->store), opened->notice.value_or(""), opened->path,
                                      opened->lock});
    opened->lock.reset();

    auto lines = std::make_shared<Lines>();
    auto seams = bs::SessionSeams::production();
    seams.start_ledger = nullptr;
    seams.driver.log = [lines](std::string l) {
      std::lock_guard lock(lines->mu);
      lines->lines.push_back(std::move(l));
    };
    {
      auto h = bs::P2PBlockSync::launch_src(bs::StoreSource(promise.get_future()), false, seams);
      uint64_t verified = 0;
      const bool done = test::poll_until(std::chrono::seconds(150), [&] {
        if (auto s = h.poll_state()) verified = s->verified_to;
        return verified > tip && lines->any(c.line);
      });
      ASSERT_TRUE(done) << "verified_to " << verified << " of " << tip << "\n" << lines->text() << logs();
      if (c.adopted) {
        EXPECT_TRUE(lines->any("[pass2]")) << lines->text();
      }
    }
    // The handle is gone: the driver releases the store and its lock soon after.
    std::optional<ormek_block_store::BlockStore> store;
    ASSERT_TRUE(test::poll_until(std::chrono::seconds(30), [&] {
      auto s = ormek_block_store::BlockStore::open_blocking(db);
      if (!s.ok()) return false;
      store.emplace(std::move(*s));
      return true;
    }));
    EXPECT_EQ(store->fold_anchor.has_value(), c.adopted);
    for (uint64_t hgt = 1; hgt <= tip; ++hgt) {
      auto b = store->get_stored_at_height(hgt);
      ASSERT_TRUE(b) << "height " << hgt << " missing";
      ASSERT_EQ(b->hash_hex, vesk_core::hex_encode(vesk_core::ByteSpan(hashes[hgt].data(), 32))) << hgt;
    }
    // The whole store verifies again from the sync's base (genesis is not fetched), clean
    // to the tip.
    store->set_base(1);
    store->set_verified_to(0);
    const auto report = ormek_top_sync::chain_verify::verify_to_parallel(*store, UINT64_MAX);
    EXPECT_EQ(report.verified_to, tip + 1);
    ASSERT_TRUE(report.first_break);
    EXPECT_EQ(report.first_break->second.kind, ormek_top_sync::chain_verify::BreakReason::Kind::Missing);
  }

}

// `full-sync` with the anchor at the tip, from a test peer whose snapshot replies each come
// after 400 ms (a pull of a few seconds), killed with SIGKILL at a random point of the
// pull or of the body fill after it. The store left behind verifies clean, its skeleton is
// absent or whole and anchored, and the rerun completes with the follower's chain.
TEST_F(Sync2Devnet, KilledInTheSnapshotPullAndInPass2EveryRerunCompletes) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  std::mt19937 rng(seed_ + 1);
  PeerProc peer(net().follower().data_dir, dir(), "sync2-slow-snapshot", {"--snap-fault", "slow", "--delay-ms", "400"},
                rng);
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(test::poll_until(20s, [&] { return peer.listening(); }));
  struct Phase {
    const char* name;
    const char* begins;  // the log line the phase begins with
    int spread_ms;       // the kill falls within this much after it
  };
  const Phase phases[] = {
      {"snapshot pull", "[snap-diag] pull_snapshot entered", 1'500},
      {"PASS-2", "[sync] snapshot-pull OK + ANCHOR-AUTHENTICATED", 2'500},
  };
  for (int round = 0; round < 6; ++round) {
    const Phase& phase = phases[round % 2];
    const int after = std::uniform_int_distribution<int>(0, phase.spread_ms)(rng);
    const std::string tag = fmt::format("killed-{}", round);
    SCOPED_TRACE(fmt::format("{}: {} + {} ms", tag, phase.name, after));
    auto env = user(tag, peer.address());
    env["ORMEK_SNAPSHOT_ANCHOR"] = fmt::format("{}:{}", tip(), tip_hex());
    const fs::path log = dir() / (tag + ".log");
    const pid_t pid = test::spawn_logged({ORMEK_TOP_EXE, "full-sync", "--target", std::to_string(tip()), "--timeout",
                                          "120"},
                                         env, log);
    ASSERT_GT(pid, 0);
    bool began = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !began && std::chrono::steady_clock::now() < end;) {
      began = test::slurp(log).find(phase.begins) != std::string::npos;
      if (!began) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    test::kill_group(pid);
    ASSERT_TRUE(began) << test::slurp(log);
    const std::string killed = test::slurp(log);
    std::printf("%s: killed %d ms into the %s (adopted: %s, pass2 lines: %s)\n", tag.c_str(), after, phase.name,
                killed.find("ANCHOR-AUTHENTICATED") != std::string::npos ? "yes" : "no",
                killed.find("[pass2]") != std::string::npos ? "yes" : "no");
    const std::string db = env["ORMEK_TOP_DB"];
    expect_skeleton_consistent(db, tag + " killed");
    const auto v = top({"verify-chain", "--json"}, env, tag + "-killed-verify.log");
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find("\"clean\":true"), std::string::npos) << v.out;

    const auto rerun = top(full_sync_to(tip(), 120), env, tag + "-rerun.log", 150s);
    ASSERT_EQ(rerun.code, 0) << rerun.out.substr(rerun.out.size() > 4000 ? rerun.out.size() - 4000 : 0);
    EXPECT_GE(expect_clean_chain(env, net().hashes, tip(), tag), tip() + 1);
    ASSERT_TRUE(fs::exists(db + std::string(life::kSkeletonSuffix))) << "no skeleton adopted";
    expect_skeleton_consistent(db, tag + " rerun");
  }
}

// A test peer that serves the follower's chain but leaves the header at one height out of
// every answer: the frontier stops below it while the peer keeps answering the frontier
// range. The watchdog (5 s) rolls the frontier back three times, the refetch re-verifies
// the heights below, and the fourth verdict is the WEDGE break that ends `full-sync` with 4.
TEST_F(Sync2Devnet, AWedgingPeerGetsThreeSelfHealsThenTheWedgeBreak) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  std::mt19937 rng(seed_ + 2);
  const uint64_t stuck = tip() / 2;
  PeerProc peer(net().follower().data_dir, dir(), "sync2-wedge", {"--fault", "wedge", "--fault-from",
                                                                   std::to_string(stuck)},
                rng);
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(test::poll_until(20s, [&] { return peer.listening(); }));
  auto env = user("wedged", peer.address());
  env["ORMEK_SYNC_WATCHDOG_SECS"] = "5";
  const auto r = top(full_sync_to(tip(), 120), env, "wedged.log", 150s);
  const auto tail = [&] { return r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0); };
  ASSERT_EQ(r.code, 4) << tail();
  size_t at = 0;
  for (int n = 1; n <= 3; ++n) {
    at = r.out.find(fmt::format("[sync] \U0001F527 frontier WEDGE self-heal #{} \u2014 honest headers refuse to splice "
                                "at h={} (no-progress watchdog: contiguous frontier WEDGED at height {} for ",
                                n, stuck, stuck),
                    at);
    ASSERT_NE(at, std::string::npos) << "self-heal #" << n << "\n" << tail();
  }
  EXPECT_EQ(r.out.find("self-heal #4"), std::string::npos) << tail();
  const size_t wedge = r.out.find(fmt::format(
      "[sync] \u2717 SPINE BREAK (WEDGE) \u2014 no-progress watchdog: contiguous frontier WEDGED at height {} for ", stuck));
  ASSERT_NE(wedge, std::string::npos) << tail();
  EXPECT_GT(wedge, at);
  EXPECT_NE(r.out.find(fmt::format("\u2717 SPINE BREAK \u2014 sync stuck at height {}", stuck)), std::string::npos)
      << tail();
  // What the store holds is the follower's chain up to the hole, and clean.
  EXPECT_EQ(expect_clean_chain(env, net().hashes, stuck - 1, "wedged"), stuck);
}

// While one `full-sync` holds the main store (its target out of reach, so it keeps it),
// a second process with the same settings syncs into the fallback store beside it, with
// that store's own skeleton; the main store and its skeleton are the first one's.
TEST_F(Sync2Devnet, ASecondProcessTakesItsFallbackStoreWhileTheFirstHoldsTheMainOne) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  auto env = user("two");
  env["ORMEK_SNAPSHOT_ANCHOR"] = fmt::format("{}:{}", tip(), tip_hex());
  const std::string db = env["ORMEK_TOP_DB"];
  const std::string fallback = life::fallback_store_path(db, "fallback");
  // One home would mean one mesh identity: each process keeps its own, so the nodes see two
  // peers.
  auto first_env = env;
  first_env["ORMEK_TOP_HOME"] = (dir() / "two" / "top-first").string();
  env["ORMEK_TOP_HOME"] = (dir() / "two" / "top-second").string();
  const fs::path first_log = dir() / "two-first.log";
  const pid_t first = test::spawn_logged({ORMEK_TOP_EXE, "full-sync", "--target", std::to_string(tip() + 1'000),
                                          "--timeout", "120"},
                                         first_env, first_log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test::poll_until(30s, [&] {
    return test::slurp(first_log).find("ANCHOR-AUTHENTICATED") != std::string::npos;
  })) << test::slurp(first_log);

  const auto second = top(full_sync_to(tip(), 120), env, "two-second.log", 150s);
  EXPECT_EQ(second.code, 0) << second.out.substr(second.out.size() > 4000 ? second.out.size() - 4000 : 0);
  EXPECT_NE(second.out.find("\u26a0 primary block store unavailable (store in use by another ormek-top (lock " + db +
                            ".lock: held by another process)); using temp store"),
            std::string::npos)
      << second.out.substr(0, 3000);
  EXPECT_NE(second.out.find("(store " + fallback + ")"), std::string::npos) << second.out.substr(0, 3000);
  EXPECT_NE(second.out.find("ANCHOR-AUTHENTICATED"), std::string::npos);
  // The verbs of a second process see the fallback store too, while the first runs.
  EXPECT_GE(expect_clean_chain(env, net().hashes, tip(), "two-second"), tip() + 1);
  EXPECT_EQ(test::wait_for(first, 0ms), std::nullopt) << "the first process ended early\n" << test::slurp(first_log);
  test::kill_group(first);
  EXPECT_TRUE(fs::exists(fallback + std::string(life::kSkeletonSuffix)));
  EXPECT_TRUE(fs::exists(db + std::string(life::kSkeletonSuffix)));
  auto fb = ormek_block_store::BlockStore::open_blocking(fallback);
  ASSERT_TRUE(fb.ok()) << fb.error();
  EXPECT_GE(fb->synced, tip() + 1);
  ASSERT_TRUE(fb->fold_anchor);
  EXPECT_EQ(fb->fold_anchor->height, tip());
}

// A store synced part of the way on the shared devnet's chain meets a devnet restarted on
// a new genesis (fresh nodes and producer, a longer chain). Nothing the new peers serve
// splices onto the old frontier; the watchdog rolls it back to the base, the new chain's
// height 1 comes in, and LANE-S wipes the old chain's watermarks; the new chain is then
// synced and verified whole. Last case: it stops the shared devnet.
TEST_F(Sync2Devnet, ADevnetOnANewGenesisGetsTheLaneSWipeAndTheNewChain) {
  SCOPED_TRACE(fmt::format("seed {}", seed_));
  std::mt19937 rng(seed_ + 3);
  // The old chain, held below 300 by a peer that never serves that height.
  constexpr uint64_t kOldTop = 300;
  uint64_t old_synced = 0;
  auto env = user("regenesis");
  {
    PeerProc peer(net().follower().data_dir, dir(), "sync2-old-chain",
                  {"--fault", "wedge", "--fault-from", std::to_string(kOldTop)}, rng);
    ASSERT_TRUE(test::poll_until(20s, [&] { return peer.listening(); }));
    auto old_env = env;
    old_env["ORMEK_BOOTSTRAP_PEERS"] = peer.address();
    const auto r = top(full_sync_to(kOldTop - 100, 90), old_env, "regenesis-old.log", 120s);
    ASSERT_EQ(r.code, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    old_synced = expect_clean_chain(old_env, net().hashes, kOldTop - 100, "regenesis-old");
    ASSERT_GT(old_synced, kOldTop - 100);
    ASSERT_LE(old_synced, kOldTop);
  }
  net_->net->signal_all(SIGTERM);
  for (int code : net_->net->wait_all()) EXPECT_EQ(code, 0);
  net_->net.reset();

  auto fresh = Net::start("ormek-top-sync-regenesis", old_synced + 150, rng);
  ASSERT_TRUE(fresh->error.empty()) << fresh->error;
  ASSERT_NE(fresh->hashes[1], net().hashes[1]) << "the new devnet's chain starts as the old one";
  const uint64_t new_tip = fresh->tip();
  test::ChildEnv renv = fresh->join;
  for (const char* k : {"HOME", "ORMEK_TOP_DB", "ORMEK_SYNC_CHUNK", "ORMEK_MIN_FREE_GB"}) renv[k] = env[k];
  renv["ORMEK_SYNC_WATCHDOG_SECS"] = "5";
  const auto r = top(full_sync_to(new_tip, 120), renv, "regenesis-new.log", 150s);
  const auto tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  EXPECT_EQ(r.code, 0) << tail;
  EXPECT_NE(r.out.find("[sync] LANE-S: genesis CHANGED (checked at height 1, local base was 1) \u2192 wiped stale "
                       "watermarks, self-healing to the fresh chain"),
            std::string::npos)
      << tail;
  EXPECT_GE(expect_clean_chain(renv, fresh->hashes, new_tip, "regenesis-new"), new_tip + 1);
  EXPECT_EQ(fresh->stop(), 0) << fresh->logs();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(fresh->o.dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
