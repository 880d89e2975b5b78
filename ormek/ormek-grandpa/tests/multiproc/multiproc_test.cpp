// GRANDPA across processes on 127.0.0.1: four voter processes (one a harness equivocator
// signing two votes of each kind per round) and an observer recording the topic, all on
// vesk_p2p::Host gossipsub, follow one seeded block script with forks. One honest voter is
// killed with SIGKILL and restarted from its files; finality resumes, every finalised block
// lies on one chain, and the observer saw no honest voter sign two different votes.
//
// One executable: without arguments it is the test, which starts copies of itself as
// "node <index> <dir> <epoch ms> <T ms> <role>" processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ormek_grandpa/runner.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/host.hpp"

namespace ormek_grandpa::multiproc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kVoters = 4;
constexpr size_t kObserver = 4;  // process index of the observer
constexpr size_t kEquivocator = 0;

// ---------------------------------------------------------------- the shared script

Hash main_block(uint64_t n) {
  Hash h{};
  h[0] = 0xB0;
  for (int i = 0; i < 8; ++i) h[31 - i] = uint8_t(n >> (8 * i));
  return h;
}
Hash side_block(uint64_t n) {
  Hash h = main_block(n);
  h[0] = 0x5D;
  return h;
}
// Main block n (n >= 1) has parent main n-1; every fifth height also has a side block on
// the same parent. Block n appears at epoch + n * T.
bool has_side(uint64_t n) { return n % 5 == 0; }

SigningKey key(size_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}
Hash context() {
  Hash c{};
  c.fill(0xC7);
  return c;
}
vesk_grandpa::VoterSet voter_set() {
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (size_t i = 0; i < kVoters; ++i) e.push_back({key(i).public_key, 1});
  return *vesk_grandpa::VoterSet::make(e);
}

uint64_t wall_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------- one node process

struct NodeArgs {
  size_t index = 0;
  fs::path dir;
  uint64_t epoch_ms = 0;
  uint64_t t_ms = 100;
  std::string role;  // "voter" | "equivocator" | "observer"
};

void append_line(const fs::path& file, const std::string& line) {
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::unique_ptr<vesk_p2p::Host> make_host(size_t index) {
  vesk_p2p::HostConfig cfg;
  cfg.identity_seed.fill(uint8_t(0x90 + index));
  vesk_p2p::GossipsubConfig g;
  g.heartbeat_initial_delay = 200ms;
  g.heartbeat_interval = 200ms;
  g.prune_backoff = 2s;
  cfg.gossipsub = g;
  auto h = vesk_p2p::Host::create(cfg);
  if (!h.ok()) return nullptr;
  return std::move(*h);
}

// Dials every other process whose address file exists and is not connected yet.
void dial_missing(vesk_p2p::Host& host, const fs::path& root, size_t self) {
  auto connected = host.connected_peers();
  for (size_t j = 0; j <= kObserver; ++j) {
    if (j == self) continue;
    auto text = vesk_core::read_file(root / ("addr-" + std::to_string(j)));
    if (!text.ok()) continue;
    auto addr = vesk_p2p::Multiaddr::parse(std::string(text->begin(), text->end()));
    if (!addr.ok() || !addr->peer_id()) continue;
    if (std::find(connected.begin(), connected.end(), *addr->peer_id()) != connected.end()) continue;
    host.dial(*addr);
  }
}

int run_node(const NodeArgs& a) {
  const fs::path root = a.dir.parent_path();
  auto host = make_host(a.index);
  if (!host) return 2;
  auto bound = host->listen(vesk_p2p::Multiaddr::tcp("127.0.0.1", 0));
  if (!bound.ok()) return 2;
  const std::string addr = bound->with_peer_id(host->local_peer_id()).to_string();
  if (!vesk_core::write_file_atomic(root / ("addr-" + std::to_string(a.index)), std::string_view(addr)).ok()) return 2;
  if (!host->subscribe(gossip::kTopic).ok()) return 2;
  const auto T = std::chrono::milliseconds(a.t_ms);
  const auto set = std::make_shared<const vesk_grandpa::VoterSet>(voter_set());
  auto publish = [&host](std::vector<uint8_t> bytes) { (void)host->publish(gossip::kTopic, std::move(bytes)); };

  // The voter (voters only), on its own thread's io_context.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto sched = make_asio_scheduler(&io);
  std::shared_ptr<gossip::GossipTransport> transport;
  std::shared_ptr<OrmekEnv> env;
  std::shared_ptr<Runner> runner;
  const fs::path finals = root / ("final-" + std::to_string(a.index));
  if (a.role == "voter") {
    transport = gossip::GossipTransport::create(1, publish, gossip::VoteChecks{set, context()});
    transport->use_round_file(a.dir / "grandpa-round.json");
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(a.dir / "grandpa-guard.json", 1, a.dir / "grandpa-round.json");
    if (guard->guard.blocked()) return 3;
    // The last block this voter finalised before a restart, else genesis.
    Block base{main_block(0), 0};
    {
      std::ifstream in(finals);
      std::string kind, hex;
      uint64_t n = 0;
      while (in >> kind >> n >> hex)
        if (auto h = vesk_core::hex_decode_array<32>(hex); kind == "final" && h.ok()) base = Block{*h, n};
    }
    auto tree = std::make_shared<SharedTree>();
    tree->tree = SpineTree::with_root(base.hash, base.number);
    OrmekEnv::Params p;
    p.key = key(a.index);
    p.context = context();
    p.set_id = 1;
    p.finalized = base;
    p.tree = tree;
    p.transport = transport;
    p.guard = guard;
    p.period = T;
    env = std::make_shared<OrmekEnv>(std::move(p));
    env->set_on_finalized([finals](const Hash& h, uint64_t n, uint64_t) {
      append_line(finals, "final " + std::to_string(n) + " " + vesk_core::hex_encode(h));
    });
    runner = Runner::create(env, *set, *sched);
    boost::asio::post(io, [runner] { runner->start(); });
  }
  std::thread voter([&io] { io.run(); });

  // The network loop: gossip in, the block script, ticks, dials.
  std::set<uint64_t> equivocated;
  uint64_t inserted = 0, reported = 0;
  auto next_tick = std::chrono::steady_clock::now();
  auto next_dial = next_tick;
  const auto give_up = std::chrono::steady_clock::now() + 120s;  // never outlive a lost test
  while (std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_dial) {
      dial_missing(*host, root, a.index);
      next_dial = now + 300ms;
    }
    const uint64_t ms = wall_ms();
    const uint64_t tip = ms > a.epoch_ms ? (ms - a.epoch_ms) / a.t_ms : 0;
    if (env && tip > inserted) {
      {
        std::lock_guard lk(env->tree()->mu);
        for (uint64_t n = inserted + 1; n <= tip; ++n) {
          env->tree()->tree.insert_or_park(main_block(n), main_block(n - 1), n);
          if (has_side(n)) env->tree()->tree.insert_or_park(side_block(n), main_block(n - 1), n);
        }
      }
      inserted = tip;
      env->set_preferred(Block{main_block(tip), tip});
    }
    if (transport && now >= next_tick) {
      transport->tick();
      next_tick = now + 4 * T;
    }
    if (env && env->equivocations() > reported) {
      reported = env->equivocations();
      append_line(finals, "equivocations " + std::to_string(reported) + " -");
    }
    auto e = host->next_event(20ms);
    if (!e) continue;
    auto* m = std::get_if<vesk_p2p::event::GossipMessage>(&*e);
    if (!m || m->topic != gossip::kTopic) continue;
    if (a.role == "observer") {
      append_line(root / "traffic", vesk_core::hex_encode(m->data));
    } else if (a.role == "voter") {
      transport->on_wire(m->data);
    } else if (auto w = gossip::read(m->data); w && w->round() > 0 && equivocated.insert(w->round()).second) {
      // The harness equivocator: two different prevotes and precommits for every round it hears of.
      const uint64_t t = std::max<uint64_t>(tip, 2);
      for (Kind k : {Kind::Prevote, Kind::Precommit})
        for (uint64_t n : {t, t - 2}) {
          auto s = sign(key(a.index), context(), 1, w->round(), Message{k, main_block(n), n});
          publish(gossip::encode_vote(1, w->round(), s));
        }
    }
  }
  if (runner) boost::asio::post(io, [runner] { runner->stop(); });
  work.reset();
  io.stop();
  voter.join();
  return 0;
}

// ---------------------------------------------------------------- the test

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

pid_t spawn(size_t index, const fs::path& root, uint64_t epoch, uint64_t t_ms, const std::string& role) {
  const fs::path dir = root / ("node-" + std::to_string(index));
  fs::create_directories(dir);
  const std::string exe = self_exe().string(), idx = std::to_string(index), d = dir.string(),
                    ep = std::to_string(epoch), t = std::to_string(t_ms);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "node", idx.c_str(), d.c_str(), ep.c_str(), t.c_str(), role.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

void kill_hard(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

struct FinalView {
  std::vector<std::pair<uint64_t, Hash>> finals;
  uint64_t equivocations = 0;
  uint64_t top() const { return finals.empty() ? 0 : finals.back().first; }
};

FinalView read_finals(const fs::path& root, size_t i) {
  FinalView v;
  std::ifstream in(root / ("final-" + std::to_string(i)));
  std::string kind, hex;
  uint64_t n = 0;
  while (in >> kind >> n >> hex) {
    if (kind == "equivocations") v.equivocations = std::max(v.equivocations, n);
    if (kind != "final") continue;
    if (auto h = vesk_core::hex_decode_array<32>(hex); h.ok()) v.finals.emplace_back(n, *h);
  }
  return v;
}

// Waits (polling the files) until `done` holds or the deadline passes.
template <class F>
bool wait_until(std::chrono::steady_clock::time_point deadline, F done) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(MultiProcess, FourVotersOnLoopbackKillNineAndRestart) {
  char t[] = "/tmp/grandpa-multiproc-XXXXXX";
  const fs::path root = ::mkdtemp(t);
  const uint64_t t_ms = 100;
  const uint64_t epoch = wall_ms() + 1000;  // block 1 once everyone has had time to connect
  pid_t pids[kObserver + 1];
  pids[kObserver] = spawn(kObserver, root, epoch, t_ms, "observer");
  pids[kEquivocator] = spawn(kEquivocator, root, epoch, t_ms, "equivocator");
  for (size_t i = 1; i < kVoters; ++i) pids[i] = spawn(i, root, epoch, t_ms, "voter");
  const auto start = std::chrono::steady_clock::now();
  struct Cleanup {
    pid_t* pids;
    fs::path root;
    ~Cleanup() {
      for (size_t i = 0; i <= kObserver; ++i) kill_hard(pids[i]);
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{pids, root};

  ASSERT_TRUE(wait_until(start + 25s, [&] { return read_finals(root, 2).top() >= 5; })) << "no finality before the kill";
  kill_hard(pids[2]);  // mid-round: rounds never pause
  const uint64_t at_kill = std::max(read_finals(root, 1).top(), read_finals(root, 3).top());
  std::this_thread::sleep_for(1s);
  pids[2] = spawn(2, root, epoch, t_ms, "voter");  // from its guard, round file and last final
  const bool resumed = wait_until(std::chrono::steady_clock::now() + 25s, [&] {
    for (size_t i = 1; i < kVoters; ++i)
      if (read_finals(root, i).top() < at_kill + 30) return false;
    return true;
  });
  for (size_t i = 0; i <= kObserver; ++i) kill_hard(pids[i]);
  std::fprintf(stderr, "multiproc: finalised %llu before the kill; %.1f s in all\n", (unsigned long long)at_kill,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(resumed) << "finality did not resume at every honest voter";

  // Every finalised block is on the main chain of the script (side blocks fork off it),
  // so no two finalised blocks conflict.
  for (size_t i = 1; i < kVoters; ++i) {
    const FinalView v = read_finals(root, i);
    EXPECT_FALSE(v.finals.empty()) << i;
    for (const auto& [n, h] : v.finals) EXPECT_EQ(h, main_block(n)) << "voter " << i << " finalised a side block at " << n;
    EXPECT_GT(v.equivocations, 0u) << "voter " << i << " did not report the equivocator";
  }
  // No honest double vote in all the traffic the observer saw.
  std::map<std::tuple<VoterId, uint64_t, uint8_t>, Hash> seen;
  std::ifstream traffic(root / "traffic");
  std::string line;
  size_t votes = 0;
  while (std::getline(traffic, line)) {
    auto bytes = vesk_core::hex_decode(line);
    if (!bytes.ok()) continue;
    auto w = gossip::read(*bytes);
    auto* v = w ? std::get_if<gossip::VoteMsg>(&*w) : nullptr;
    if (!v) continue;
    auto p = gossip::parts(v->v);
    if (!p || p->id == key(kEquivocator).public_key) continue;
    ++votes;
    auto [it, fresh] = seen.emplace(std::make_tuple(p->id, v->round, v->phase), p->hash);
    EXPECT_TRUE(fresh || it->second == p->hash) << "honest double vote in round " << v->round;
  }
  EXPECT_GT(votes, 20u) << "the observer recorded too little traffic";
}

}  // namespace
}  // namespace ormek_grandpa::multiproc

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "node") {
    ormek_grandpa::multiproc::NodeArgs a;
    a.index = std::stoul(argv[2]);
    a.dir = argv[3];
    a.epoch_ms = std::stoull(argv[4]);
    a.t_ms = std::stoull(argv[5]);
    a.role = argv[6];
    return ormek_grandpa::multiproc::run_node(a);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
