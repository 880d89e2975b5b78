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
#include <mutex>
#include <random>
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
// Block j (1-based) of the side branch that forks off main block `fork - 1` at height
// `fork`; it stands at height fork + j - 1.
Hash side_block(uint64_t fork, uint64_t j) {
  Hash h = main_block(fork + j - 1);
  h[0] = 0x5D;
  h[1] = uint8_t(j);
  for (int i = 0; i < 8; ++i) h[16 - i] = uint8_t(fork >> (8 * i));
  return h;
}

// A small deterministic mix (splitmix64) so that every process derives the same script
// and each voter its own arrival times from the seed alone.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct ScriptBlock {
  Hash hash, parent;
  uint64_t number = 0;
  bool main = true;
  uint64_t at_ms = 0;  // after the epoch, as this voter sees it
};

// The blocks up to `heights`: the main chain, and at about a quarter of the heights a side
// branch of one to three blocks forking off the main chain. Main block n is made at n * T,
// side block j of a fork at height f at (f + j - 1) * T; each voter receives every block up
// to 2T later (its own seeded delay), so a child may arrive before its parent and wait
// parked. Ordered by arrival.
std::vector<ScriptBlock> script_for(uint64_t seed, size_t voter, uint64_t heights, uint64_t t_ms) {
  std::vector<ScriptBlock> out;
  auto delay = [&](const Hash& h) {
    uint64_t k = seed ^ (uint64_t(voter) << 56);
    for (size_t i = 0; i < h.size(); i += 8) {
      uint64_t w = 0;
      for (size_t b = 0; b < 8; ++b) w = (w << 8) | h[i + b];
      k = mix(k ^ w);
    }
    return k % (2 * t_ms);
  };
  for (uint64_t n = 1; n <= heights; ++n) {
    out.push_back({main_block(n), main_block(n - 1), n, true, n * t_ms + delay(main_block(n))});
    const uint64_t r = mix(seed ^ n);
    if (r % 4 != 0) continue;
    const uint64_t len = 1 + (r >> 8) % 3;
    Hash parent = main_block(n - 1);
    for (uint64_t j = 1; j <= len; ++j) {
      const Hash h = side_block(n, j);
      out.push_back({h, parent, n + j - 1, false, (n + j - 1) * t_ms + delay(h)});
      parent = h;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ScriptBlock& a, const ScriptBlock& b) { return a.at_ms < b.at_ms; });
  return out;
}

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
  uint64_t seed = 0;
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
  // As the node sets its finality topic: one gossip id per vote, votes behind requests.
  g.content_id_topics = {gossip::kTopic};
  g.bulk_topics = {gossip::kTopic};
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
  auto asked_mu = std::make_shared<std::mutex>();
  auto asked = std::make_shared<std::vector<Hash>>();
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
    // As on a node, whose fork choice always names a block, the voter prefers the
    // script's main chain from the start: its finalised base until main blocks arrive.
    // Without a preferred block it would vote for the longest branch it holds, so a side
    // branch that arrived before the main blocks could be finalised, and the main chain
    // the script goes on with never extends it (every honest voter then prevotes that
    // side block round after round).
    env->set_preferred(base);
    env->set_on_finalized([finals](const Hash& h, uint64_t n, uint64_t) {
      append_line(finals, "final " + std::to_string(n) + " " + vesk_core::hex_encode(h));
    });
    // As the node does: a block the voter asks for is offered again from the store (here:
    // the script's blocks that have arrived), so a message naming a block that finality
    // pruned (an equivocator's side-branch vote in a catch-up) is released, not held for good.
    env->set_needed_blocks([asked_mu, asked](std::vector<Hash> v) {
      std::lock_guard lk(*asked_mu);
      asked->insert(asked->end(), v.begin(), v.end());
    });
    runner = Runner::create(env, *set, *sched);
    boost::asio::post(io, [runner] { runner->start(); });
  }
  std::thread voter([&io] { io.run(); });

  // The network loop: gossip in, the block script, ticks, dials.
  constexpr auto kLifetime = 150s;  // never outlive a lost test
  const std::vector<ScriptBlock> script =
      script_for(a.seed, a.index, uint64_t(std::chrono::milliseconds(kLifetime).count()) / a.t_ms + 2, a.t_ms);
  size_t next_block = 0;
  uint64_t main_arrived = 0;  // the highest main block whose whole chain has arrived
  std::set<uint64_t> main_waiting;
  const uint64_t base_number = env ? env->finalized().number : 0;
  std::set<uint64_t> equivocated;
  uint64_t reported = 0;
  auto next_tick = std::chrono::steady_clock::now();
  auto next_dial = next_tick;
  const auto give_up = std::chrono::steady_clock::now() + kLifetime;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_dial) {
      dial_missing(*host, root, a.index);
      next_dial = now + 300ms;
    }
    const uint64_t ms = wall_ms();
    const uint64_t since = ms > a.epoch_ms ? ms - a.epoch_ms : 0;
    const uint64_t before = main_arrived;
    for (; next_block < script.size() && script[next_block].at_ms <= since; ++next_block) {
      const ScriptBlock& b = script[next_block];
      if (b.main) main_waiting.insert(b.number);
      while (main_waiting.erase(main_arrived + 1)) ++main_arrived;
      if (!env || b.number <= base_number) continue;
      std::lock_guard lk(env->tree()->mu);
      env->tree()->tree.insert_or_park(b.hash, b.parent, b.number);
    }
    if (env) {
      std::vector<Hash> want;
      {
        std::lock_guard lk(*asked_mu);
        want.swap(*asked);
      }
      for (const Hash& h : want)
        for (size_t i = 0; i < next_block; ++i)
          if (script[i].hash == h) {
            std::lock_guard lk(env->tree()->mu);
            env->tree()->tree.insert_or_park(h, script[i].parent, script[i].number);
            break;
          }
    }
    if (env && main_arrived > before && main_arrived > base_number)
      env->set_preferred(Block{main_block(main_arrived), main_arrived});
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
      transport->on_wire(m->data, m->author ? m->author->to_base58() : std::string());
    } else if (auto w = gossip::read(m->data); w && w->round() > 0 && equivocated.insert(w->round()).second) {
      // The harness equivocator, for every round it hears of: two prevotes on the main
      // chain (its main tip and the block after it: both above every voter's round base,
      // so each voter counts both and sees the equivocation), and two precommits across a
      // fork (its main tip and the newest side block it has seen, which a voter may
      // already have left below its final block).
      const uint64_t t = std::max<uint64_t>(main_arrived, 2);
      Block fork{main_block(t - 2), t - 2};
      for (size_t i = next_block; i-- > 0;)
        if (!script[i].main && script[i].number <= t + 3) {
          fork = Block{script[i].hash, script[i].number};
          break;
        }
      const Block tip{main_block(t), t};
      for (Kind k : {Kind::Prevote, Kind::Precommit})
        for (const Block& target : {tip, k == Kind::Prevote ? Block{main_block(t + 1), t + 1} : fork}) {
          auto s = sign(key(a.index), context(), 1, w->round(), Message{k, target.hash, target.number});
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

pid_t spawn(size_t index, const fs::path& root, uint64_t epoch, uint64_t t_ms, uint64_t seed, const std::string& role) {
  const fs::path dir = root / ("node-" + std::to_string(index));
  fs::create_directories(dir);
  const std::string exe = self_exe().string(), idx = std::to_string(index), d = dir.string(),
                    ep = std::to_string(epoch), t = std::to_string(t_ms), sd = std::to_string(seed);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "node", idx.c_str(), d.c_str(), ep.c_str(), t.c_str(), sd.c_str(), role.c_str(),
            nullptr);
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

// True when the voter's guard holds a prevote but no precommit for its newest round: the
// voter is between its two votes of that round.
bool between_votes(const fs::path& dir) {
  const SignerGuard g = SignerGuard::load(dir / "grandpa-guard.json", 1, dir / "grandpa-round.json");
  if (g.blocked() || g.newest_round() == 0) return false;
  bool prevote = false, precommit = false;
  for (const auto& [round, m] : g.recorded(g.newest_round())) {
    prevote |= m.kind == Kind::Prevote;
    precommit |= m.kind == Kind::Precommit;
  }
  return prevote && !precommit;
}

uint64_t g_seed = 0;  // --seed=N replays a script; otherwise a fresh one per run

TEST(MultiProcess, FourVotersOnLoopbackKillNineAndRestart) {
  const uint64_t seed = g_seed ? g_seed : (uint64_t(std::random_device{}()) << 32 | std::random_device{}()) | 1;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with --seed=" + std::to_string(seed) + ")");
  char t[] = "/tmp/grandpa-multiproc-XXXXXX";
  const fs::path root = ::mkdtemp(t);
  const uint64_t t_ms = 100;
  const uint64_t epoch = wall_ms() + 1000;  // block 1 once everyone has had time to connect
  pid_t pids[kObserver + 1];
  pids[kObserver] = spawn(kObserver, root, epoch, t_ms, seed, "observer");
  pids[kEquivocator] = spawn(kEquivocator, root, epoch, t_ms, seed, "equivocator");
  for (size_t i = 1; i < kVoters; ++i) pids[i] = spawn(i, root, epoch, t_ms, seed, "voter");
  const auto start = std::chrono::steady_clock::now();
  struct Cleanup {
    pid_t* pids;
    fs::path root;
    ~Cleanup() {
      for (size_t i = 0; i <= kObserver; ++i) kill_hard(pids[i]);
      std::error_code ec;
      if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "multiproc: files kept in %s\n", root.c_str());
        return;
      }
      fs::remove_all(root, ec);
    }
  } cleanup{pids, root};

  // The time limits only bound a lost run; every wait ends on what the files show.
  constexpr size_t kVictim = 2;
  ASSERT_TRUE(wait_until(start + 40s, [&] { return read_finals(root, kVictim).top() >= 5; }))
      << "no finality before the kill";
  // Killed between its prevote and its precommit of a round (when that moment is seen;
  // rounds never pause, so any moment is inside one).
  const auto victim_dir = root / ("node-" + std::to_string(kVictim));
  const auto kill_by = std::chrono::steady_clock::now() + 10s;
  while (!between_votes(victim_dir) && std::chrono::steady_clock::now() < kill_by) std::this_thread::sleep_for(2ms);
  const bool mid_round = between_votes(victim_dir);
  kill_hard(pids[kVictim]);
  const uint64_t at_kill = std::max(read_finals(root, 1).top(), read_finals(root, 3).top());
  std::this_thread::sleep_for(1s);
  pids[kVictim] = spawn(kVictim, root, epoch, t_ms, seed, "voter");  // from its guard, round file and last final
  const bool resumed = wait_until(std::chrono::steady_clock::now() + 40s, [&] {
    for (size_t i = 1; i < kVoters; ++i)
      if (read_finals(root, i).top() < at_kill + 30) return false;
    return true;
  });
  for (size_t i = 0; i <= kObserver; ++i) kill_hard(pids[i]);
  std::fprintf(stderr, "multiproc: seed %llu; finalised %llu before the kill (%s); %.1f s in all\n",
               (unsigned long long)seed, (unsigned long long)at_kill, mid_round ? "between its votes" : "mid-run",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(resumed) << "finality did not resume at every honest voter: finalised " << read_finals(root, 1).top()
                       << ", " << read_finals(root, 2).top() << ", " << read_finals(root, 3).top() << " against "
                       << at_kill + 30;

  // Every finalised block is on the main chain of the script (side blocks fork off it),
  // so no two finalised blocks conflict.
  for (size_t i = 1; i < kVoters; ++i) {
    const FinalView v = read_finals(root, i);
    EXPECT_FALSE(v.finals.empty()) << i;
    for (const auto& [n, h] : v.finals) EXPECT_EQ(h, main_block(n)) << "voter " << i << " finalised a side block at " << n;
    // The voters that ran throughout report the equivocator; the killed one lived two short
    // spans, in which the equivocator's votes may all have reached it for rounds it had
    // already left.
    if (i != kVictim) {
      EXPECT_GT(v.equivocations, 0u) << "voter " << i << " did not report the equivocator";
    }
  }
  // No honest double vote in all the traffic the observer saw.
  std::map<std::tuple<VoterId, uint64_t, uint8_t>, Hash> seen;
  std::ifstream traffic(root / "traffic");
  std::string line;
  size_t votes = 0, vote_messages = 0, bytes_seen = 0;
  while (std::getline(traffic, line)) {
    auto bytes = vesk_core::hex_decode(line);
    if (!bytes.ok()) continue;
    bytes_seen += bytes->size();
    auto w = gossip::read(*bytes);
    auto* v = w ? std::get_if<gossip::VoteMsg>(&*w) : nullptr;
    if (!v) continue;
    ++vote_messages;
    auto p = gossip::parts(v->v);
    if (!p || p->id == key(kEquivocator).public_key) continue;
    ++votes;
    auto [it, fresh] = seen.emplace(std::make_tuple(p->id, v->round, v->phase), p->hash);
    EXPECT_TRUE(fresh || it->second == p->hash) << "honest double vote in round " << v->round;
  }
  EXPECT_GT(votes, 20u) << "the observer recorded too little traffic";
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "multiproc: the observer took %zu vote messages, %zu bytes of the topic in all (%.0f B/s)\n",
               vote_messages, bytes_seen, double(bytes_seen) / secs);
}

}  // namespace
}  // namespace ormek_grandpa::multiproc

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "node") {
    ormek_grandpa::multiproc::NodeArgs a;
    a.index = std::stoul(argv[2]);
    a.dir = argv[3];
    a.epoch_ms = std::stoull(argv[4]);
    a.t_ms = std::stoull(argv[5]);
    a.seed = std::stoull(argv[6]);
    a.role = argv[7];
    return ormek_grandpa::multiproc::run_node(a);
  }
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string a = argv[i]; a.rfind("--seed=", 0) == 0) ormek_grandpa::multiproc::g_seed = std::stoull(a.substr(7));
  return RUN_ALL_TESTS();
}
