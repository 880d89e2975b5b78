// The wallet's two heavy steps against the API's fake node holding one full v7 epoch
// (32,768 envelopes, three of them the wallet's), each beside the bare work it rests on,
// measured in turn in one run:
//   - a scan cycle of the epoch (fetch, tag checks or trial openings on every core, the
//     candidates' pages) beside cores x one core's rate of the same checks: view_tag with
//     the tags frame (goal >= 0.8), try_open_note_v7 without it (the node answers the tags
//     route 404; goal >= 0.8); the same scan is also fed the node's answers recorded in
//     the untimed first cycle ("pre-fetched"), so the node's own time is shown apart;
//   - w_pay::build of a one-note spend (the pool's leaves fetched, the proof, the sealed
//     outputs, the request and its upload frame) beside build_spend_v7 alone over the same
//     leaves (goal >= 0.9).
// Medians of the rounds; the load average is reported beside them (a shared machine), and
// beside the wall-clock ratios the CPU ones: one core's CPU seconds for the bare checks
// against the CPU seconds the scan spent (this process; also with the node's), which a
// loaded machine slows alike and so still reads as the scan's own overhead.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_node.hpp"
#include "ormek_top_base/http.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_swarm_secret/sealing.hpp"
#include "pay/whole_balance_pay.hpp"

namespace {

namespace scan = ormek_top::shield_scan;
namespace v7w = ormek_shield::wallet_v7;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEpochNotes = 32768;
constexpr int kScanRounds = 5;
constexpr int kPayRounds = 21;
const char* const kSeedHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

std::array<uint8_t, 32> seed() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < 32; ++i) s[i] = uint8_t(0x40 + i);
  return s;
}

// The fake node with a full epoch, on a free port; stopped with the bench.
class FakeNode : public ormek_top::testing::FakeNode {
 public:
  explicit FakeNode(const std::vector<std::string>& extra = {}) : ormek_top::testing::FakeNode(full_epoch(extra)) {}

 private:
  static std::vector<std::string> full_epoch(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"0", "600000", std::string("--v7-pool=") + kSeedHex,
                                     "--v7-notes=" + std::to_string(kEpochNotes)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

std::unique_ptr<vesk_http_client::Client> scan_client() {
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(180);
  o.max_body = scan::kMaxBodyBytes;
  auto c = vesk_http_client::Client::create(o);
  if (!c.ok()) return nullptr;
  return std::make_unique<vesk_http_client::Client>(std::move(*c));
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU seconds (user and system, every thread) of this process.
double cpu_self() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// CPU seconds of another process (its utime and stime in /proc); 0 when unreadable.
double cpu_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The fields after the command name (which may hold spaces) start past its last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double load_now() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// One scan cycle of the whole epoch by a new scanner; false unless it found the three notes.
// `fetch_s` gains the time spent waiting for answers (the node's work and the transfer).
bool scan_once(const scan::Fetcher& fetch, const std::string& base, bool with_tags, double* fetch_s = nullptr) {
  scan::ShieldedScanner s(base, seed());
  const scan::Fetcher timed = [&](const std::string& url) {
    const auto t0 = Clock::now();
    auto got = fetch(url);
    if (fetch_s) *fetch_s += seconds_since(t0);
    return got;
  };
  auto sum = s.cycle(timed);
  return sum && sum->notes == 3 && sum->view_tags == with_tags && s.cursor(0) == kEpochNotes;
}

// The node's answers of one cycle as they came over the wire (status, coding, body), kept by
// URL and handed out again with the decoding the scanner's own fetcher does: a scan fed from
// it does all of its own work (decoding included) without waiting for the node.
class Recorded {
 public:
  struct Wire {
    uint16_t status = 0;
    bool zstd = false;
    std::string body;
  };

  // A fetcher that asks the node and keeps each answer.
  scan::Fetcher recorder(vesk_http_client::Client& client) {
    return [this, &client](const std::string& url) -> std::optional<scan::Fetched> {
      auto answer = client.get(url, {{"accept-encoding", "zstd"}});
      if (!answer.ok()) return std::nullopt;
      Wire w{answer->status, answer->content_encoding == "zstd", std::move(answer->body)};
      auto out = decode(w);
      answers_[url] = std::move(w);
      return out;
    };
  }
  // A fetcher that answers from what was kept; none for a URL never asked.
  scan::Fetcher replay() const {
    return [this](const std::string& url) -> std::optional<scan::Fetched> {
      auto it = answers_.find(url);
      if (it == answers_.end()) return std::nullopt;
      return decode(it->second);
    };
  }

 private:
  static std::optional<scan::Fetched> decode(const Wire& w) {
    scan::Fetched f;
    f.status = w.status;
    f.wire_size = w.body.size();
    const auto* raw = reinterpret_cast<const uint8_t*>(w.body.data());
    if (w.zstd) {
      auto decoded = scan::inflate(std::span<const uint8_t>(raw, w.body.size()));
      if (!decoded) return std::nullopt;
      f.body = std::move(*decoded);
    } else {
      f.body.assign(raw, raw + w.body.size());
    }
    return f;
  }
  std::map<std::string, Wire> answers_;
};

// The epoch's envelope keys and tags (from the tags frames) or envelope texts (from the
// whole page), as the scanner reads them.
struct EpochInput {
  std::vector<scan::TagEntry> tags;
  std::vector<std::string> texts;
};

std::optional<EpochInput> read_epoch(const scan::Fetcher& fetch, const std::string& base, bool with_tags) {
  EpochInput in;
  if (with_tags) {
    for (uint64_t from = 0; from < kEpochNotes; from += scan::kTagsPageCount) {
      auto got = fetch(base + "/v1/shielded/tags?epoch=0&from=" + std::to_string(from) + "&count=8192");
      if (!got) return std::nullopt;
      auto frame = scan::decode_tag_frame(got->body, 0);
      if (!frame.ok()) return std::nullopt;
      in.tags.insert(in.tags.end(), frame->entries.begin(), frame->entries.end());
    }
    return in.tags.size() == kEpochNotes ? std::optional(std::move(in)) : std::nullopt;
  }
  auto got = fetch(base + "/v1/shielded/leaves?epoch=0&from=0");
  if (!got) return std::nullopt;
  auto page = scan::read_rest_page(*got, 0, 0);
  if (!page.ok()) return std::nullopt;
  in.texts = std::move(page->ciphertexts);
  return in.texts.size() == kEpochNotes ? std::optional(std::move(in)) : std::nullopt;
}

// The bare per-envelope check of envelopes [0, n) on the calling thread; the number that
// matched (kept so the work is not dropped).
size_t bare_checks(const EpochInput& in, const vesk_swarm_secret::SecretIdentity& id, size_t from, size_t to,
                   bool with_tags) {
  size_t hits = 0;
  for (size_t i = from; i < to; ++i) {
    if (with_tags) hits += vesk_swarm_secret::view_tag(id, in.tags[i].eph_pk) == in.tags[i].view_tag;
    else hits += ormek_shield::note_cipher::try_open_note_v7(in.texts[i], id).ok();
  }
  return hits;
}

void BM_ScanEpochVsCores(benchmark::State& state) {
  const bool with_tags = state.range(0) == 1;
  FakeNode node(with_tags ? std::vector<std::string>{} : std::vector<std::string>{"--v7-fault=tags404"});
  auto client = scan_client();
  if (node.base().empty() || !client) {
    state.SkipWithError("the fake node did not start");
    return;
  }
  const scan::Fetcher fetch = scan::http_getter(*client);
  auto input = read_epoch(fetch, node.base(), with_tags);
  // The first cycle also fills the node's per-state memo of the epoch; it is not timed. Its
  // answers are kept for the scans fed without the node.
  Recorded recorded;
  if (!input || !scan_once(recorded.recorder(*client), node.base(), with_tags)) {
    state.SkipWithError("the fake node's epoch could not be read");
    return;
  }
  const scan::Fetcher prefetched = recorded.replay();
  const v7w::AccountV7 account(seed());
  const auto id = with_tags ? ormek_shield::note_cipher::enc_identity_from_seed(seed()) : account.enc_identity();
  // The pool's threads (the cores this process may use: fewer under taskset).
  const unsigned cores = unsigned(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::vector<double> scan_s, fetch_s, one_s, pool_s, ratio, ratio_pool, ratio_own, loads;
  // The same scan fed the recorded answers (the node's time taken out).
  std::vector<double> pre_s, pre_ratio, pre_ratio_pool, pre_cpu, pre_cpu_ratio;
  // CPU seconds: the scan (this process), the node's answers, the one-core checks.
  std::vector<double> scan_cpu, node_cpu, one_cpu, pool_cpu, cpu_ratio, cpu_ratio_all, cpu_pool_ratio;
  size_t sink = 0;
  for (auto _ : state) {
    for (int round = 0; round < kScanRounds; ++round) {
      loads.push_back(load_now());
      bool failed = false;
      const auto run_scan = [&] {
        double waited = 0;
        const double c0 = cpu_self(), n0 = cpu_of(node.pid());
        const auto t0 = Clock::now();
        if (!scan_once(fetch, node.base(), with_tags, &waited)) {
          state.SkipWithError("a scan cycle failed");
          failed = true;
          return;
        }
        scan_s.push_back(seconds_since(t0));
        scan_cpu.push_back(cpu_self() - c0);
        node_cpu.push_back(cpu_of(node.pid()) - n0);
        fetch_s.push_back(waited);
      };
      const auto run_prefetched = [&] {
        const double c0 = cpu_self();
        const auto t0 = Clock::now();
        if (!scan_once(prefetched, node.base(), with_tags)) {
          state.SkipWithError("a scan cycle over the recorded answers failed");
          failed = true;
          return;
        }
        pre_s.push_back(seconds_since(t0));
        pre_cpu.push_back(cpu_self() - c0);
      };
      const auto run_one = [&] {
        const double c0 = cpu_self();
        const auto t0 = Clock::now();
        sink += bare_checks(*input, id, 0, kEpochNotes, with_tags);
        one_s.push_back(seconds_since(t0));
        one_cpu.push_back(cpu_self() - c0);
      };
      // The same checks spread over the pool: what this machine gives now.
      const auto run_pool = [&] {
        const double c0 = cpu_self();
        const auto t0 = Clock::now();
        std::atomic<size_t> hits{0};
        tbb::parallel_for(tbb::blocked_range<size_t>(0, kEpochNotes), [&](const tbb::blocked_range<size_t>& r) {
          hits += bare_checks(*input, id, r.begin(), r.end(), with_tags);
        });
        sink += hits.load();
        pool_s.push_back(seconds_since(t0));
        pool_cpu.push_back(cpu_self() - c0);
      };
      // Side by side: the scan and the bare pool in turn, each first in every other round.
      if (round % 2 == 0) {
        run_scan();
        if (!failed) run_pool();
        if (!failed) run_prefetched();
        if (!failed) run_one();
      } else {
        run_pool();
        run_scan();
        if (!failed) run_one();
        if (!failed) run_prefetched();
      }
      if (failed) return;
      // Work, not waiting: one core's checks against the CPU the scan spent (a loaded
      // machine slows both alike, so this reads the same at any load).
      cpu_ratio.push_back(one_cpu.back() / std::max(1e-9, scan_cpu.back()));
      cpu_ratio_all.push_back(one_cpu.back() / std::max(1e-9, scan_cpu.back() + node_cpu.back()));
      pre_cpu_ratio.push_back(one_cpu.back() / std::max(1e-9, pre_cpu.back()));
      const double waited = fetch_s.back();
      // The same checks spread over the pool cost more CPU than on one core (shared cores,
      // lower clocks): the scan's CPU against the bare pool's is its overhead alone.
      cpu_pool_ratio.push_back(pool_cpu.back() / std::max(1e-9, scan_cpu.back()));
      // Rates are envelopes per second; the ideal is cores x one core's.
      ratio.push_back((kEpochNotes / scan_s.back()) / (cores * kEpochNotes / one_s.back()));
      ratio_pool.push_back(pool_s.back() / scan_s.back());
      pre_ratio.push_back((kEpochNotes / pre_s.back()) / (cores * kEpochNotes / one_s.back()));
      pre_ratio_pool.push_back(pool_s.back() / pre_s.back());
      // The scanner's own part of the cycle (the time not spent waiting for answers).
      ratio_own.push_back(pool_s.back() / std::max(1e-9, scan_s.back() - waited));
      std::printf(
          "  round %d: scan %.3f s (answers %.3f s), one core %.3f s, pool %.3f s, load %.1f"
          " -> %.3f of cores x one core; CPU scan %.3f s + node %.3f s, one core %.3f s, pool %.3f s -> %.3f"
          " (%.3f with the node; pool/scan %.3f); answers pre-fetched: scan %.3f s -> %.3f of cores x one core,"
          " %.3f of the pool, CPU %.3f s -> %.3f\n",
          round + 1, scan_s.back(), waited, one_s.back(), pool_s.back(), loads.back(), ratio.back(), scan_cpu.back(),
          node_cpu.back(), one_cpu.back(), pool_cpu.back(), cpu_ratio.back(), cpu_ratio_all.back(),
          cpu_pool_ratio.back(), pre_s.back(), pre_ratio.back(), pre_ratio_pool.back(), pre_cpu.back(),
          pre_cpu_ratio.back());
    }
  }
  benchmark::DoNotOptimize(sink);
  if (!ratio_pool.empty()) {
    const auto [lo, hi] = std::minmax_element(ratio_pool.begin(), ratio_pool.end());
    std::printf("  scan vs the bare pool, %zu rounds side by side: min %.3f, median %.3f, max %.3f (%u threads)\n",
                ratio_pool.size(), *lo, median(ratio_pool), *hi, cores);
  }
  state.counters["cores"] = cores;
  state.counters["scan_s"] = median(scan_s);
  state.counters["answers_s"] = median(fetch_s);
  state.counters["one_core_s"] = median(one_s);
  state.counters["pool_s"] = median(pool_s);
  state.counters["scan_per_s"] = kEpochNotes / median(scan_s);
  state.counters["vs_cores_x_one"] = median(ratio);
  state.counters["vs_pool"] = median(ratio_pool);
  state.counters["own_vs_pool"] = median(ratio_own);
  state.counters["scan_cpu_s"] = median(scan_cpu);
  state.counters["node_cpu_s"] = median(node_cpu);
  state.counters["one_core_cpu_s"] = median(one_cpu);
  state.counters["cpu_one_vs_scan"] = median(cpu_ratio);
  state.counters["cpu_one_vs_scan_node"] = median(cpu_ratio_all);
  state.counters["pool_cpu_s"] = median(pool_cpu);
  state.counters["cpu_pool_vs_scan"] = median(cpu_pool_ratio);
  state.counters["pre_scan_s"] = median(pre_s);
  state.counters["pre_vs_cores_x_one"] = median(pre_ratio);
  state.counters["pre_vs_pool"] = median(pre_ratio_pool);
  state.counters["pre_cpu_one_vs_scan"] = median(pre_cpu_ratio);
  state.counters["load"] = median(loads);
}
BENCHMARK(BM_ScanEpochVsCores)->ArgName("tags")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PayBuildVsSpendBuilder(benchmark::State& state) {
  FakeNode node;
  auto client = scan_client();
  if (node.base().empty() || !client) {
    state.SkipWithError("the fake node did not start");
    return;
  }
  // The wallet's note of value 13 (position 40), found by the scanner as a payment finds it.
  scan::ShieldedScanner scanner(node.base(), seed());
  if (!scanner.cycle(scan::http_getter(*client)) || scanner.spendable_v7().size() != 1) {
    state.SkipWithError("the wallet's notes were not found");
    return;
  }
  const std::vector<v7w::OwnedNoteV7> notes = {scanner.spendable_v7()[0].second.back()};
  ormek_top::HttpSession http(std::chrono::seconds(180), "ormek-top-bench");
  auto answer = http.get(node.base() + "/v1/shielded/leaves?epoch=0&ciphertexts=0");
  if (!answer.ok()) {
    state.SkipWithError("the leaves could not be read");
    return;
  }
  auto leaves = ormek_top::w_pay::read_leaves_answer(answer->body, 0);
  if (!std::holds_alternative<std::pair<std::vector<std::array<uint8_t, 32>>, uint64_t>>(leaves)) {
    state.SkipWithError("the leaves answer was refused");
    return;
  }
  const auto& [pool, capacity] = std::get<0>(leaves);
  const v7w::AccountV7 account(seed()), to(std::array<uint8_t, 32>{0x77});
  constexpr uint64_t kFee = 1;
  const std::array<ormek_top::w_pay::PayOutput, 2> outputs = {
      ormek_top::w_pay::PayOutput{to.pk_enc_hex(), 10, to.owner_pk(), "bench"},
      ormek_top::w_pay::PayOutput{account.pk_enc_hex(), 2, account.owner_pk(), ""}};
  const v7w::OutputRequest requests[2] = {{10, to.owner_pk()}, {2, account.owner_pk()}};
  std::vector<double> pay_s, bare_s, ratio, loads;
  for (auto _ : state) {
    for (int round = 0; round < kPayRounds; ++round) {
      loads.push_back(load_now());
      // In turn, each first every other round.
      std::optional<std::string> error;
      auto run_pay = [&] {
        const auto t0 = Clock::now();
        auto built = ormek_top::w_pay::build(http, node.base(), seed(), 0, false, notes, kFee, outputs);
        pay_s.push_back(seconds_since(t0));
        if (auto* e = std::get_if<std::string>(&built)) error = *e;
      };
      std::optional<v7w::BuildResult<v7w::SpendBundleV7>> bare;
      auto run_bare = [&] {
        const auto t0 = Clock::now();
        v7w::NoteStoreV7 store;
        store.notes = notes;
        bare = v7w::build_spend_v7(account, store, pool, capacity, 0, kFee, requests);
        bare_s.push_back(seconds_since(t0));
        if (!bare->ok()) error = "build_spend_v7 refused";
      };
      if (round % 2 == 0) {
        run_pay();
        run_bare();
      } else {
        run_bare();
        run_pay();
      }
      if (error) {
        state.SkipWithError(error->c_str());
        return;
      }
      benchmark::DoNotOptimize((*bare)->proof.data());
      ratio.push_back(bare_s.back() / pay_s.back());
      std::printf("  round %d: w_pay::build %.3f s, build_spend_v7 %.3f s, load %.1f -> %.3f\n", round + 1,
                  pay_s.back(), bare_s.back(), loads.back(), ratio.back());
    }
  }
  state.counters["pay_build_s"] = median(pay_s);
  state.counters["spend_builder_s"] = median(bare_s);
  state.counters["ratio"] = median(ratio);
  // Fastest against fastest: the rounds least disturbed by the machine's other work.
  state.counters["ratio_of_best"] = *std::min_element(bare_s.begin(), bare_s.end()) /
                                    *std::min_element(pay_s.begin(), pay_s.end());
  state.counters["load"] = median(loads);
}
BENCHMARK(BM_PayBuildVsSpendBuilder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
