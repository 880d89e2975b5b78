// `ormek-top full-sync` of a kept devnet chain against the serving node's own boot replay
// of the same log, and the snapshot-first sync against the plain one, in one run.
//
// The chain is made once by a one-node devnet producing a straight line quickly, then kept
// under $ORMEK_SYNC_BENCH_DIR (default $HOME/.cache/ormek-sync-bench) with its tip and the
// tip's hash. Each round starts that node as a non-producer on the kept data directory
// without a state snapshot and times it from its start to the end of its full replay (the
// "RECOVERED" line); then, with the node serving and after one untimed sync, `ormek-top
// full-sync` into an empty store plainly and with ORMEK_SNAPSHOT_ANCHOR at the tip (the
// authenticated skeleton first), each timed as a whole process until it exits 0. Rounds
// alternate the two syncs' order. With ORMEK_SYNC_BENCH_OTHER_TOP naming another `ormek-top`
// (a build before a change), each round also runs its plain full-sync against the same node,
// the two taking each place in the round's order alike over four rounds.
// Each sync's output is read as it comes and each line stamped (kept in full-sync.log): the
// plain sync's download phase, from its first page asked to the line that has it stored to the
// tip, is set against what the node can answer one peer (a page of 10,000 headers per 120 ms
// spacing), and the time from there to completion against the lane pass (every 1.5 s). Then
// two serving nodes (the second a copy of the chain, synced from the first once and kept) and
// both syncs against them (and the other executable's snapshot-first).
// Goals: replay time / plain sync time >= 0.7; plain / snapshot-first >= 1.0; the download at
// >= 0.7 of the answer rate; completion at the first lane pass after the download.
//   ORMEK_SYNC_BENCH_BLOCKS     the kept chain's length (default 100000)
//   ORMEK_SYNC_BENCH_ROUNDS     rounds (default 3)
//   ORMEK_SYNC_BENCH_OTHER_TOP  the other executable (default none)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fmt/format.h"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "process.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ormek_top::bench;

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

fs::path cache_dir() {
  if (const char* d = std::getenv("ORMEK_SYNC_BENCH_DIR"); d && *d) return d;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".cache" / "ormek-sync-bench";
  return "/tmp/ormek-sync-bench";
}

// The kept chain: its devnet directory, last height and that block's hash (hex).
struct Kept {
  fs::path devnet;
  uint64_t tip = 0;
  std::string tip_hash;
};

std::optional<Kept> read_kept(const fs::path& dir) {
  std::ifstream in(dir / "kept");
  Kept k;
  k.devnet = dir / "devnet";
  if (!(in >> k.tip >> k.tip_hash) || k.tip_hash.size() != 64) return std::nullopt;
  return k;
}

// The sync's page (ORMEK_SYNC_CHUNK's default) and the serving node's spacing of one peer's
// expensive requests (ORMEK_SERVE_EXPENSIVE_THROTTLE_MS's default): one serving node answers
// at most one page per spacing to a peer.
constexpr double kPageHeaders = 10'000;
constexpr double kSpacingS = 0.120;

// The node(s) of the kept chain on fresh ports; a producer only while the chain is made.
ormek_devnet::Options node_options(const fs::path& devnet, bool produce, std::mt19937& rng, size_t nodes = 1) {
  ormek_devnet::Options o;
  o.nodes = nodes;
  o.dir = devnet;
  o.node_exe = ORMEK_NODE_EXE;
  o.p2p_base = free_port(rng, nodes);
  o.api_base = free_port(rng, nodes);
  o.grandpa = false;
  o.dag = false;
  // The search indexer would walk the whole chain in the background while a sync is timed.
  o.extra_env = {{"ORMEK_SEARCH_INDEX", "0"}, {"ORMEK_PRODUCE_GRACE_MS", "1000"}, {"ORMEK_SHUTDOWN_GRACE_MS", "3000"}};
  if (produce) o.extra_env.push_back({"ORMEK_PRODUCE_US", "1000"});
  else o.node_env.assign(nodes, ormek_devnet::EnvList{{"ORMEK_PRODUCER", "0"}});
  return o;
}

std::optional<uint64_t> applied_height(uint16_t api) {
  const auto body = http_get(api, "/v1/integrity");
  const std::string key = "\"applied_height\":";
  const size_t p = body ? body->find(key) : std::string::npos;
  if (p == std::string::npos) return std::nullopt;
  return std::strtoull(body->c_str() + p + key.size(), nullptr, 10);
}

// Keeps the chain of `devnet`'s node when its log reaches `blocks`: its tip and the tip's
// hash go to "kept".
std::optional<Kept> keep_chain(const fs::path& dir, uint64_t blocks, std::string& why) {
  const fs::path devnet = dir / "devnet";
  auto log = ormek_chain_log::chain_log::ChainLog::open(ormek_devnet::node_data_dir(devnet / "node-0"));
  if (!log.ok()) {
    why = "chain log: " + log.error().message;
    return std::nullopt;
  }
  const auto tip = log->tip_real_height();
  const auto block = tip ? log->get_by_height(*tip) : std::nullopt;
  if (!block || *tip < blocks) {
    why = "the chain log has no tip";
    return std::nullopt;
  }
  const auto hash = block->hash();
  Kept k{devnet, *tip, vesk_core::hex_encode(vesk_core::ByteSpan(hash.data(), hash.size()))};
  {
    std::ofstream out(dir / "kept.tmp");
    out << k.tip << " " << k.tip_hash << "\n";
  }
  std::error_code ec;
  fs::rename(dir / "kept.tmp", dir / "kept", ec);
  if (ec) {
    why = "kept: " + ec.message();
    return std::nullopt;
  }
  return k;
}

// Makes the chain once, else reads it. A cut run's chain is kept when its log already
// reaches `blocks` (the producer ran past it), else started over.
std::optional<Kept> ensure_chain(uint64_t blocks, std::mt19937& rng, std::string& why) {
  auto fail = [&](std::string text) {
    why = std::move(text);
    return std::optional<Kept>{};
  };
  const fs::path dir = cache_dir() / fmt::format("chain-{}", blocks);
  if (auto k = read_kept(dir)) return k;
  std::error_code ec;
  if (fs::exists(dir / "devnet" / "node-0", ec)) {
    std::string ignored;
    if (auto k = keep_chain(dir, blocks, ignored)) return k;
  }
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const fs::path devnet = dir / "devnet";
  std::printf("making a %llu-block chain in %s (once)\n", static_cast<unsigned long long>(blocks), dir.c_str());
  {
    auto net = ormek_devnet::Devnet::start(node_options(devnet, true, rng));
    if (!net.ok()) return fail("devnet: " + net.error());
    if (!net->wait_for_apis(60s).ok()) return fail("the producer's API never answered");
    const uint16_t api = net->nodes()[0].api_port;
    auto last_print = Clock::now();
    const bool made = until(std::chrono::seconds(4 * 3600), [&] {
      std::this_thread::sleep_for(1s);
      const auto h = applied_height(api);
      if (Clock::now() - last_print > 30s) {
        last_print = Clock::now();
        std::printf("  height %llu\n", static_cast<unsigned long long>(h.value_or(0)));
        std::fflush(stdout);
      }
      return (h && *h >= blocks) || net->poll(0).has_value();
    });
    net->signal_all(SIGTERM);
    if (net->wait(0) != 0 || !made) return fail("the producer stopped early");
  }
  auto k = keep_chain(dir, blocks, why);
  if (!k) return fail(why);
  return k;
}

std::string tail_from(const fs::path& p, uintmax_t offset) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uintmax_t size_or_0(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A line of a child's output and when it came, in seconds from the child's start.
struct Stamped {
  double at = 0;
  std::string text;
};

struct Sync {
  Ended end;
  std::string log;
  std::vector<Stamped> lines;
};

// Reads `fd` to its end line by line, stamping each line as it comes (the dashboard's lines
// carry no time of their own).
std::vector<Stamped> read_stamped(int fd, Clock::time_point t0) {
  std::vector<Stamped> out;
  std::string part;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    part.append(buf, size_t(n));
    size_t nl;
    while ((nl = part.find('\n')) != std::string::npos) {
      out.push_back(Stamped{at, part.substr(0, nl)});
      part.erase(0, nl + 1);
    }
  }
  if (!part.empty()) out.push_back(Stamped{std::chrono::duration<double>(Clock::now() - t0).count(), part});
  return out;
}

// The first line at or after `from` s that contains `what`.
const Stamped* first_line(const std::vector<Stamped>& lines, std::string_view what, double from = 0) {
  for (const auto& l : lines)
    if (l.at >= from && l.text.find(what) != std::string::npos) return &l;
  return nullptr;
}

// The download phase and what follows it, from a sync's stamped lines: the first page asked
// for, the first "stored to" line at or past the tip, the lane passes after it, the end.
struct Phases {
  double asked = 0, stored = 0, complete = 0;
  uint64_t from = 0;
  size_t passes_after = 0;  // verification passes logged after the download ended
  bool ok = false;
};

Phases phases_of(const Sync& s, uint64_t tip) {
  Phases p;
  const Stamped* asked = first_line(s.lines, "[sync] download: first page asked from ");
  const Stamped* done = first_line(s.lines, "full verifying sync complete");
  if (!asked || !done) return p;
  p.asked = asked->at;
  p.from = std::strtoull(asked->text.c_str() + asked->text.find(" from ") + 6, nullptr, 10);
  p.complete = done->at;
  const std::string key = "[sync] download: stored to ";
  for (const auto& l : s.lines) {
    const size_t at = l.text.find(key);
    if (at == std::string::npos || std::strtoull(l.text.c_str() + at + key.size(), nullptr, 10) < tip) continue;
    p.stored = l.at;
    p.ok = true;
    break;
  }
  for (const auto& l : s.lines)
    if (l.at > p.stored && l.at <= p.complete && l.text.find("[verify] ") != std::string::npos &&
        l.text.find(" pass: checked ") != std::string::npos)
      ++p.passes_after;
  return p;
}

// `ormek-top full-sync` as a new user joining the devnet runs it, into an empty store, with
// the target pinned one past the tip (every height to the tip verified): an unpinned target
// is the network tip as known so far, which may still be a partial one when the verified
// spine first reaches it.
// Its output is kept in `log` (home/full-sync.log when empty), the dashboard's own log in the home.
Sync full_sync(const fs::path& home, const Kept& kept, const std::vector<std::string>& extra,
               const std::string& exe = ORMEK_TOP_EXE, fs::path log = {}) {
  const fs::path& devnet = kept.devnet;
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  std::vector<std::string> env = clean_environment();
  for (auto& kv : join_env_entries(devnet / "join.env")) env.push_back(std::move(kv));
  env.push_back("HOME=" + home.string());
  env.push_back("ORMEK_TOP_DB=" + (home / "ormek-top-blocks.db").string());
  env.push_back("ORMEK_MIN_FREE_GB=0");
  for (const auto& kv : extra) env.push_back(kv);
  if (log.empty()) log = home / "full-sync.log";
  Sync s;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return s;
  const auto t0 = Clock::now();
  const pid_t pid = spawn_to({exe, "full-sync", "--target", std::to_string(kept.tip + 1), "--timeout", "3600"},
                             env, out[1], nullptr);
  ::close(out[1]);
  std::thread reader([&] { s.lines = read_stamped(out[0], t0); });
  if (pid > 0) s.end = wait_child(pid, t0, 3700s);
  reader.join();
  ::close(out[0]);
  {
    std::ofstream keep(log);
    for (const auto& l : s.lines) {
      keep << fmt::format("+{:.3f} ", l.at) << l.text << "\n";
      s.log += l.text;
      s.log += '\n';
    }
  }
  // Only its output and the dashboard's log are kept (the last round's, for a look afterwards).
  for (const auto& e : fs::directory_iterator(home, ec))
    if (e.path() != log && e.path().filename() != ".ormek-top.log") fs::remove_all(e.path(), ec);
  return s;
}

void BM_FullSyncVsBootReplay(benchmark::State& state) {
  std::mt19937 rng(std::random_device{}());
  const uint64_t blocks = env_u64("ORMEK_SYNC_BENCH_BLOCKS", 100'000);
  const uint64_t rounds = env_u64("ORMEK_SYNC_BENCH_ROUNDS", 3);
  std::string why;
  const auto kept = ensure_chain(blocks, rng, why);
  if (!kept) return state.SkipWithError(why.c_str());
  const fs::path home0 = kept->devnet / "node-0";
  const fs::path data = ormek_devnet::node_data_dir(home0);
  const fs::path runs = cache_dir() / "runs";
  std::printf("kept chain: tip %llu, hash %s\n", static_cast<unsigned long long>(kept->tip), kept->tip_hash.c_str());
  const char* other_env = std::getenv("ORMEK_SYNC_BENCH_OTHER_TOP");
  const std::string other_top = other_env ? other_env : "";
  std::vector<double> replay_s, plain_s, snap_s, plain_cpu, snap_cpu, ratio_a, ratio_b, other_s, ratio_other;
  std::vector<double> dl_ratio, tail_s, dl_s, other_dl_ratio, other_tail_s, other_dl_s;
  std::vector<double> plain2_s, snap2_s, ratio_b2, other_snap2_s;
  for (auto _ : state) {
    for (uint64_t r = 0; r < rounds; ++r) {
      // The boot replays the whole log only without a state snapshot.
      std::error_code ec;
      fs::remove(data / ormek_pipeline::snapshot::kFileName, ec);
      const uintmax_t from = size_or_0(home0 / "node.log");
      const auto t0 = Clock::now();
      auto net = ormek_devnet::Devnet::start(node_options(kept->devnet, false, rng));
      if (!net.ok()) return state.SkipWithError(("node: " + net.error()).c_str());
      std::string boot;
      const bool replayed = until(1800s, [&] {
        boot = tail_from(home0 / "node.log", from);
        return boot.find("RECOVERED") != std::string::npos || boot.find("snapshot boot") != std::string::npos ||
               net->poll(0).has_value();
      });
      const double replay = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!replayed || boot.find("RECOVERED") == std::string::npos)
        return state.SkipWithError(("no full replay:\n" + boot.substr(0, 4000)).c_str());
      if (!net->wait_for_apis(120s).ok()) return state.SkipWithError("the node's API never answered");

      const std::string anchor = fmt::format("ORMEK_SNAPSHOT_ANCHOR={}:{}", kept->tip, kept->tip_hash);
      // A freshly booted node answers its first syncs from the log and keeps the pages it
      // made: whichever sync came first paid for them. One untimed sync fills that cache,
      // so every timed one finds the node as the others do.
      if (const Sync warm = full_sync(runs / "warm-up", *kept, {}); warm.end.code != 0)
        return state.SkipWithError(fmt::format("the warm-up full-sync ended {}", warm.end.code).c_str());
      // The two plain syncs differ only in their executable: one home for both, their
      // outputs kept beside it. In homes of their own the same executable read up to 0.16
      // of the answer rate apart, the "other" one ahead in 8 of 9 rounds.
      Sync plain, snap, other;
      auto run_plain = [&] { plain = full_sync(runs / "full-sync", *kept, {}, ORMEK_TOP_EXE, runs / "plain.log"); };
      auto run_snap = [&] { snap = full_sync(runs / "snapshot-first", *kept, {anchor}); };
      auto run_other = [&] {
        if (!other_top.empty()) other = full_sync(runs / "full-sync", *kept, {}, other_top, runs / "other.log");
      };
      // Over four rounds each of the two plain syncs runs first, second and last as often as
      // the other does, and the snapshot-first one comes before and after the plain one alike.
      switch (r % 4) {
        case 0: run_plain(), run_other(), run_snap(); break;
        case 1: run_snap(), run_other(), run_plain(); break;
        case 2: run_other(), run_plain(), run_snap(); break;
        default: run_snap(), run_plain(), run_other(); break;
      }
      net->signal_all(SIGTERM);
      net->wait_all();
      { ormek_devnet::Devnet gone(std::move(*net)); }  // its lock, before the two nodes take it
      std::vector<const Sync*> ran = {&plain, &snap};
      if (!other_top.empty()) ran.push_back(&other);
      for (const auto* s : ran)
        if (s->end.code != 0 || s->log.find("full verifying sync complete") == std::string::npos)
          return state.SkipWithError(fmt::format("full-sync ended {}:\n{}", s->end.code,
                                                 s->log.substr(s->log.size() > 4000 ? s->log.size() - 4000 : 0))
                                         .c_str());
      if (snap.log.find("[sync] snapshot-pull OK + ANCHOR-AUTHENTICATED") == std::string::npos)
        return state.SkipWithError(("the snapshot was not adopted:\n" + snap.log.substr(0, 4000)).c_str());
      // The download phase against what the node can answer, and what follows it.
      for (const auto& [name, sync, other_exe] :
           {std::tuple{"full-sync", &plain, false}, std::tuple{"other executable's full-sync", &other, true}}) {
        if (other_exe && other_top.empty()) continue;
        const Phases ph = phases_of(*sync, kept->tip);
        if (!ph.ok) {
          std::printf("round %llu: %s: no download phase in its log (a build without its lines?)\n",
                      static_cast<unsigned long long>(r), name);
          continue;
        }
        const double dl = ph.stored - ph.asked;
        const double rate = double(kept->tip + 1 - std::min(ph.from, kept->tip)) / std::max(dl, 1e-3);
        const double vs_answers = rate / (kPageHeaders / kSpacingS);
        const double tail = ph.complete - ph.stored;
        (other_exe ? other_dl_ratio : dl_ratio).push_back(vs_answers);
        (other_exe ? other_tail_s : tail_s).push_back(tail);
        (other_exe ? other_dl_s : dl_s).push_back(dl);
        std::printf("round %llu: %s: download %.2f s (asked at %.2f s, stored to the tip at %.2f s) %.0f headers/s"
                    " = %.2f of the node's answer rate (goal >= 0.7) · complete %.2f s after it, %zu lane pass(es)"
                    " logged between\n",
                    static_cast<unsigned long long>(r), name, dl, ph.asked, ph.stored, rate, vs_answers, tail,
                    ph.passes_after);
      }
      replay_s.push_back(replay);
      plain_s.push_back(plain.end.wall_s);
      snap_s.push_back(snap.end.wall_s);
      plain_cpu.push_back(plain.end.cpu_s);
      snap_cpu.push_back(snap.end.cpu_s);
      ratio_a.push_back(replay / plain.end.wall_s);
      ratio_b.push_back(plain.end.wall_s / snap.end.wall_s);
      if (!other_top.empty()) {
        other_s.push_back(other.end.wall_s);
        ratio_other.push_back(replay / other.end.wall_s);
        std::printf("round %llu: other executable: full-sync %.2f s (cpu %.1f s) · replay/full-sync %.2f\n",
                    static_cast<unsigned long long>(r), other.end.wall_s, other.end.cpu_s, ratio_other.back());
      }
      std::printf("round %llu: boot replay %.2f s · full-sync %.2f s (cpu %.1f s) · snapshot-first %.2f s (cpu %.1f s)"
                  " · replay/full-sync %.2f · full-sync/snapshot-first %.2f\n",
                  static_cast<unsigned long long>(r), replay, plain.end.wall_s, plain.end.cpu_s, snap.end.wall_s,
                  snap.end.cpu_s, ratio_a.back(), ratio_b.back());
      std::fflush(stdout);

      // Two serving nodes: the second holds a copy of the chain (synced from the first when
      // it starts empty, once; kept after).
      {
        auto two = ormek_devnet::Devnet::start(node_options(kept->devnet, false, rng, 2));
        if (!two.ok()) return state.SkipWithError(("two nodes: " + two.error()).c_str());
        if (!two->wait_for_apis(300s).ok()) return state.SkipWithError("the two nodes' APIs never answered");
        // The second node can stay some hundred blocks short of the tip (the producer has
        // stopped); it serves what it holds once its height has held still for 10 s.
        uint64_t seen = 0;
        auto moved = Clock::now();
        const bool both = until(1800s, [&] {
          if (two->poll(0).has_value() || two->poll(1).has_value()) return true;
          const auto h0 = applied_height(two->nodes()[0].api_port);
          const auto h1 = applied_height(two->nodes()[1].api_port);
          if (!h0 || *h0 < kept->tip || !h1) return false;
          if (*h1 != seen) seen = *h1, moved = Clock::now();
          return *h1 >= kept->tip || (*h1 > 0 && Clock::now() - moved >= 10s);
        });
        if (both) std::printf("round %llu: two serving nodes at heights %llu and %llu\n",
                              static_cast<unsigned long long>(r), static_cast<unsigned long long>(kept->tip),
                              static_cast<unsigned long long>(seen));
        for (size_t i = 0; both && i < 2; ++i)
          if (two->poll(i)) return state.SkipWithError(fmt::format("node {} of two ended", i).c_str());
        if (!both) return state.SkipWithError("the second node never held the chain");
        Sync plain2, snap2, other2;
        auto run_plain2 = [&] { plain2 = full_sync(runs / "plain-two", *kept, {}); };
        auto run_snap2 = [&] { snap2 = full_sync(runs / "snapshot-first-two", *kept, {anchor}); };
        auto run_other2 = [&] {
          if (!other_top.empty()) other2 = full_sync(runs / "other-two", *kept, {anchor}, other_top);
        };
        if (r % 2 == 0) run_other2(), run_snap2(), run_plain2();
        else run_plain2(), run_snap2(), run_other2();
        two->signal_all(SIGTERM);
        two->wait_all();
        std::vector<const Sync*> ran2 = {&plain2, &snap2};
        if (!other_top.empty()) ran2.push_back(&other2);
        for (const auto* s : ran2)
          if (s->end.code != 0 || s->log.find("full verifying sync complete") == std::string::npos)
            return state.SkipWithError(fmt::format("full-sync against two nodes ended {}:\n{}", s->end.code,
                                                   s->log.substr(s->log.size() > 4000 ? s->log.size() - 4000 : 0))
                                           .c_str());
        plain2_s.push_back(plain2.end.wall_s);
        snap2_s.push_back(snap2.end.wall_s);
        ratio_b2.push_back(plain2.end.wall_s / snap2.end.wall_s);
        if (!other_top.empty()) other_snap2_s.push_back(other2.end.wall_s);
        std::printf("round %llu: two serving nodes: full-sync %.2f s · snapshot-first %.2f s%s · "
                    "full-sync/snapshot-first %.2f\n",
                    static_cast<unsigned long long>(r), plain2.end.wall_s, snap2.end.wall_s,
                    other_top.empty() ? "" : fmt::format(" (other executable's {:.2f} s)", other2.end.wall_s).c_str(),
                    ratio_b2.back());
        std::fflush(stdout);
      }
    }
  }
  state.counters["replay_s"] = median(replay_s);
  state.counters["full_sync_s"] = median(plain_s);
  state.counters["snapshot_first_s"] = median(snap_s);
  state.counters["sync_vs_replay"] = median(ratio_a);
  state.counters["snapshot_vs_plain"] = median(ratio_b);
  if (!other_top.empty()) {
    state.counters["other_full_sync_s"] = median(other_s);
    state.counters["other_sync_vs_replay"] = median(ratio_other);
    std::printf("  other executable: full-sync %.2f s · vs boot replay %.2f\n", median(other_s), median(ratio_other));
  }
  state.counters["download_vs_answers"] = median(dl_ratio);
  state.counters["after_download_s"] = median(tail_s);
  state.counters["two_full_sync_s"] = median(plain2_s);
  state.counters["two_snapshot_first_s"] = median(snap2_s);
  state.counters["two_snapshot_vs_plain"] = median(ratio_b2);
  std::printf("download phase: %.2f s, %.2f of the node's answer rate (goal >= 0.7) · complete %.2f s after it"
              " (a lane pass comes every 1.5 s)\n"
              "two serving nodes: full-sync %.2f s · snapshot-first %.2f s · full-sync/snapshot-first %.2f\n",
              median(dl_s), median(dl_ratio), median(tail_s), median(plain2_s), median(snap2_s), median(ratio_b2));
  if (!other_top.empty())
    std::printf("  other executable: download %.2f s, %.2f of the answer rate · complete %.2f s after it · "
                "snapshot-first with two nodes %.2f s\n",
                median(other_dl_s), median(other_dl_ratio), median(other_tail_s), median(other_snap2_s));
  std::printf("medians over %zu rounds, %llu blocks: boot replay %.2f s · full-sync %.2f s (cpu %.1f s) · "
              "snapshot-first %.2f s (cpu %.1f s)\n"
              "  full-sync vs boot replay %.2f (goal >= 0.7) · snapshot-first vs full-sync %.2f (goal >= 1.0)\n",
              replay_s.size(), static_cast<unsigned long long>(kept->tip), median(replay_s), median(plain_s),
              median(plain_cpu), median(snap_s), median(snap_cpu), median(ratio_a), median(ratio_b));
}
BENCHMARK(BM_FullSyncVsBootReplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
