#include "vesk_miner/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "vesk_core/env.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/pow.hpp"
#include "vesk_platform/process.hpp"
#include "vesk_vdf/vdf.hpp"

namespace vesk_miner::engine {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<GpuMiningLoop> g_gpu_loop{nullptr};
std::atomic<std::size_t> g_running{0};

void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts a detached thread named `name`; false when the system has none to give.
template <class F>
bool start_thread(std::string name, F&& body) {
  g_running.fetch_add(1);
  try {
    std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
      vesk_core::set_current_thread_name(name);  // a name that cannot be set changes nothing
      body();
      g_running.fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    g_running.fetch_sub(1);
    return false;
  }
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v) {
    buf[--i] = char('0' + int(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

// The format of the loop's log lines: "h=" and the height left-aligned in 8.
std::string h_field(uint64_t h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "h=%-8llu", static_cast<unsigned long long>(h));
  return buf;
}

std::string ms_field(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.0fms", ms);
  return buf;
}

uint64_t saturating_ms(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(ms);
}

void gpu_unavailable(const std::string& node_url, const std::string&, Stats stats, Flag, Flag gpu_failed, Throttle) {
  const std::string msg = "GPU init failed: no GPU engine in this build";
  {
    std::lock_guard lock(stats->mu);
    stats->s.last_error = msg;
    push_log(stats->s.log, "✗ " + msg);
  }
  report_diag(node_url, msg);
  gpu_failed->store(true);
}

}  // namespace

std::size_t running_engine_threads() noexcept { return g_running.load(); }

Stats make_stats() { return std::make_shared<SharedStats>(); }
Flag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

void set_gpu_mining_loop(GpuMiningLoop loop) noexcept { g_gpu_loop.store(loop); }

void push_log(std::deque<std::string>& log, std::string line) {
  if (line.size() > kMaxLogLineBytes) {
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    size_t cut = kMaxLogLineBytes - kEllipsis.size();
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // A fresh string: cut in place, the line would keep the whole reason's room.
    std::string kept(line, 0, cut);
    kept += kEllipsis;
    line = std::move(kept);
  }
  log.push_front(std::move(line));
  while (log.size() > kLogLines) log.pop_back();
}

uint64_t worker_count(const char* setting, uint64_t logical) noexcept {
  if (logical == 0) logical = 1;
  if (setting) {
    const auto n = vesk_core::parse_unsigned(setting);
    // A huge count would start threads until the process dies: at most 4 per processor.
    if (n && *n > 0 && *n <= 4 * logical) return *n;
  }
  return logical;
}

uint64_t nonce_base(uint64_t pid, uint64_t index, uint64_t height) noexcept {
  const uint64_t seed = std::rotl(index * 0xbf58476d1ce4e5b9ull, 21);
  return (pid << 32) ^ seed ^ (height * 0x9e3779b97f4a7c15ull);
}

uint32_t difficulty_bits(uint64_t target) noexcept { return target == 0 ? 64 : uint32_t(std::countl_zero(target)); }

std::optional<u128> parse_balance(std::string_view body) noexcept {
  constexpr std::string_view kKey = "\"balance\":";
  const size_t at = body.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kKey.size());
  const size_t next = rest.find(kKey);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
  while (i < rest.size() && rest[i] == '"') ++i;
  u128 v = 0;
  size_t digits = 0;
  constexpr u128 kMax = ~u128(0);
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
    const unsigned d = unsigned(rest[i] - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

std::optional<u128> fetch_balance(const std::string& node_url, const std::string& wallet) {
  vesk_http_client::ClientOptions o;
  o.timeout = std::chrono::milliseconds(30'000);
  o.connect_timeout = std::chrono::milliseconds(30'000);
  o.user_agent = std::string(client::kUserAgent);
  o.max_body = 1 << 20;
  o.allow_private = true;
  auto c = vesk_http_client::Client::create(std::move(o));
  if (!c.ok()) return std::nullopt;
  auto a = c.value().get(node_url + "/api/v1/balance?wallet=" + client::percent_encode(wallet));
  if (!a.ok()) return std::nullopt;
  return parse_balance(a.value().body);
}

void report_diag(const std::string& node_url, std::string_view message) {
  std::string line;
  for (char ch : message) {
    if (ch == '\n')
      line += " | ";
    else
      line += ch;
  }
  vesk_http_client::ClientOptions o;
  o.timeout = std::chrono::milliseconds(5'000);
  o.connect_timeout = std::chrono::milliseconds(5'000);
  o.user_agent = std::string(client::kUserAgent);
  o.max_body = 64 << 10;
  o.allow_private = true;
  auto c = vesk_http_client::Client::create(std::move(o));
  if (!c.ok()) return;
  (void)c.value().post(node_url + "/api/v1/diag", "[ormek-miner v" + std::string(kMinerVersion) + "] " + line, "");
}

// ---- supervisor ----

void supervisor(const std::string& node_url, const std::string& wallet, Stats stats, Flag stop, Flag use_gpu,
                Flag gpu_failed) {
  Flag engine_stop = make_flag();
  Throttle throttle_us = std::make_shared<std::atomic<uint64_t>>(0);
  if (!start_thread("ormek-thermal", [stats, gpu_failed, stop, throttle_us] {
        thermal_watch(stats, gpu_failed, stop, throttle_us);
      })) {
    std::lock_guard lock(stats->mu);
    push_log(stats->s.log, "! could not start the thermal watcher");
  }
  std::optional<bool> running;  // the kind of the running engine: true for GPU
  while (!stop->load()) {
    if (gpu_failed->exchange(false)) {
      use_gpu->store(false);
      std::lock_guard lock(stats->mu);
      push_log(stats->s.log, "↩ GPU unavailable — switched to CPU");
    }
    const bool want = use_gpu->load();
    if (!running || *running != want) {
      engine_stop->store(true);  // the old engine winds down on its own
      engine_stop = make_flag();
      const std::string mode = want ? "GPU" : "CPU";
      {
        std::lock_guard lock(stats->mu);
        stats->s.mode = mode;
        push_log(stats->s.log, "⚙ mining engine → " + mode);
      }
      bool started;
      if (want) {
        GpuMiningLoop loop = g_gpu_loop.load();
        if (!loop) loop = &gpu_unavailable;
        started = start_thread("ormek-gpu", [loop, node_url, wallet, stats, engine_stop, gpu_failed, throttle_us] {
          loop(node_url, wallet, stats, engine_stop, gpu_failed, throttle_us);
        });
      } else {
        started = start_thread("ormek-cpu", [node_url, wallet, stats, engine_stop] {
          spawn_cpu_workers(node_url, wallet, stats, engine_stop);
        });
      }
      if (started) {
        running = want;
      } else {
        std::lock_guard lock(stats->mu);
        stats->s.last_error = "could not start the " + mode + " engine's thread";
      }
    }
    sleep_ms(200);
  }
  engine_stop->store(true);
}

// ---- CPU engine ----

void spawn_cpu_workers(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop) {
  const uint64_t n = worker_count(std::getenv("ORMEK_MINE_THREADS"), std::thread::hardware_concurrency());
  std::vector<Stats> workers;
  auto shared_rate = std::make_shared<SharedRate>();
  for (uint64_t i = 0; i < n; ++i) {
    Stats w = make_stats();
    if (!start_thread("ormek-mine-" + std::to_string(i), [node_url, wallet, w, engine_stop, i, shared_rate] {
          mining_loop(node_url, wallet, w, engine_stop, i, shared_rate);
        })) {
      std::lock_guard lock(stats->mu);
      stats->s.last_error = "could not start CPU worker " + std::to_string(i);
      break;
    }
    workers.push_back(std::move(w));
  }
  const std::string mode = "CPU×" + std::to_string(n);
  while (!engine_stop->load()) {
    sleep_ms(300);
    double hashrate = 0, vdf_rate = 0, net_hps = 0;
    uint64_t ok = 0, bad = 0, last_height = 0, last_vdf_t = 0;
    bool connected = false;
    u128 balance = 0;
    std::optional<std::string> error, newest;
    for (const auto& w : workers) {
      std::lock_guard lock(w->mu);
      const MinerStats& s = w->s;
      hashrate += s.hashrate;
      vdf_rate += s.vdf_rate;
      ok += s.shares_ok;
      bad += s.shares_bad;
      connected = connected || s.connected;
      balance = std::max(balance, s.balance);
      last_height = std::max(last_height, s.last_height);
      last_vdf_t = std::max(last_vdf_t, s.last_vdf_t);
      net_hps = std::max(net_hps, s.net_hps);
      if (!error && s.last_error) error = s.last_error;
      if (!s.log.empty()) newest = s.log.front();
    }
    {
      std::lock_guard lock(shared_rate->mu);
      shared_rate->rate = hashrate;
    }
    std::lock_guard lock(stats->mu);
    // Stopped while asleep: the engine that replaces this one (the GPU's) owns the record
    // now; a last merge would write this pool's figures and mode over its own.
    if (engine_stop->load()) break;
    MinerStats& s = stats->s;
    s.hashrate = hashrate;
    s.vdf_rate = vdf_rate;
    s.shares_ok = ok;
    s.shares_bad = bad;
    s.connected = connected;
    s.balance = balance;
    s.last_height = last_height;
    s.last_vdf_t = last_vdf_t;
    s.net_hps = net_hps;
    s.mode = mode;
    s.last_error = error;
    if (newest && (s.log.empty() || s.log.front() != *newest)) push_log(s.log, *newest);
  }
}

void mining_loop(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop,
                 uint64_t index, std::shared_ptr<SharedRate> shared_rate) {
  const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  auto made = client::MinerClient::create(client::Endpoints::standard(node_url), wallet);
  if (!made.ok()) {
    std::lock_guard lock(stats->mu);
    stats->s.last_error = "client init: " + made.error();
    return;
  }
  client::MinerClient c = std::move(made).value();
  const uint64_t pid = uint64_t(::getpid());

  double rate = 0;
  auto window_start = Clock::now();
  uint64_t window_sum = 0;
  uint64_t seen_height = 0;
  auto height_timer = Clock::now();
  uint64_t nonce = 0;
  std::optional<uint64_t> seeded_height, done_height, share_capped_height;

  while (!engine_stop->load()) {
    double hps = 0;
    {
      std::lock_guard lock(shared_rate->mu);
      hps = shared_rate->rate;
    }
    auto fetched = c.fetch_challenge(hps > 0 ? hps : rate, "cpu");
    if (!fetched.ok()) {
      {
        std::lock_guard lock(stats->mu);
        stats->s.connected = false;
        stats->s.last_error = "challenge: " + fetched.error();
      }
      for (int i = 0; i < 20 && !engine_stop->load(); ++i) sleep_ms(100);
      continue;
    }
    const client::Challenge ch = fetched.value();
    const uint64_t h = ch.height;
    {
      std::lock_guard lock(stats->mu);
      MinerStats& s = stats->s;
      s.difficulty_bits = difficulty_bits(ch.blake4_target);
      if (seen_height != 0 && seen_height < h) {
        const double secs = std::max(std::chrono::duration<double>(Clock::now() - height_timer).count(), 0.001);
        const double v = secs / double(h - seen_height) * 1000;
        s.block_interval_ms = s.block_interval_ms > 0 ? 0.3 * v + 0.7 * s.block_interval_ms : v;
      }
      if (seen_height < h) {
        height_timer = Clock::now();
        seen_height = h;
      }
      s.net_hps = ch.net_hps;
    }
    const bool share_mode = ch.blake4_target < ch.share_target;
    if (!share_mode && done_height == h) {
      sleep_ms(250);
      continue;
    }
    const auto pass_start = Clock::now();
    // Every worker has its own base per height and continues after its last nonce there:
    // workers never hash the same nonces, and a refused nonce is not sent again.
    if (seeded_height != h) {
      nonce = nonce_base(pid, index, h);
      seeded_height = h;
    }
    const uint64_t target = share_mode && share_capped_height != h ? ch.share_target : ch.blake4_target;
    const vesk_core::Bytes header = client::build_header(ch, wallet);
    const uint64_t from = nonce;
    const auto found = pow::scan(header, from, kCpuPassNonces, target);
    uint64_t tried;
    std::optional<DualLaneBlock> solution;
    uint64_t t = 0;
    if (found) {
      tried = found->nonce - from + 1;
      t = found->word > ch.blake4_target ? ch.share_vdf_t : ch.vdf_t;
      solution = block_for_nonce(header, found->nonce, group, t, engine_stop.get());
      if (engine_stop->load()) break;  // the proof may have been cut short: nothing is sent
      nonce = found->nonce + 1;
    } else {
      tried = kCpuPassNonces;
      nonce = from + kCpuPassNonces;
    }
    const double secs = std::max(std::chrono::duration<double>(Clock::now() - pass_start).count(), 1e-9);
    window_sum += tried;
    const double window_secs = std::chrono::duration<double>(Clock::now() - window_start).count();
    if (window_secs >= 2.0) {
      rate = double(window_sum) / window_secs;
      window_sum = 0;
      window_start = Clock::now();
    } else if (rate <= 0) {
      rate = double(tried) / secs;
    }
    if (!solution) {
      std::lock_guard lock(stats->mu);
      stats->s.connected = true;
      stats->s.hashrate = rate;
      stats->s.last_height = h;
      continue;
    }
    auto answer = c.submit(client::Submission{h, wallet, std::move(*solution)});
    bool skip_balance = false;
    {
      std::lock_guard lock(stats->mu);
      MinerStats& s = stats->s;
      s.connected = true;
      s.last_error.reset();
      s.last_vdf_t = t;
      s.last_height = h;
      s.last_solve_ms = secs * 1000;
      s.hashrate = rate;
      s.vdf_rate = double(t) / secs;
      s.solve_ms.push_back(saturating_ms(s.last_solve_ms));
      while (s.solve_ms.size() > kSolveTimes) s.solve_ms.pop_front();
      const double ms = s.last_solve_ms;
      if (!answer.ok()) {
        s.shares_bad += 1;
        s.connected = false;
        s.last_error = "submit: " + answer.error();
        push_log(s.log, "! " + h_field(h) + " submit error: " + answer.error());
      } else if (answer.value().accepted && answer.value().share) {
        s.shares_ok += 1;
        push_log(s.log, "✓ " + h_field(h) + " " + ms_field(ms) + "  SHARE banked");
        skip_balance = s.shares_ok % 8 != 0;
      } else if (answer.value().accepted) {
        s.shares_ok += 1;
        done_height = h;
        push_log(s.log, "✓ " + h_field(h) + " " + ms_field(ms) + "  " +
                            (share_mode ? "BLOCK — payout split over shares" : "ACCEPTED"));
      } else {
        const std::string r = answer.value().reason.value_or("");
        s.shares_bad += 1;
        if (r.find("stale") != std::string::npos || r.find("mineable tip") != std::string::npos) done_height = h;
        if (r.find("share cap") != std::string::npos || r.find("share window full") != std::string::npos)
          share_capped_height = h;
        push_log(s.log, "✗ " + h_field(h) + " rejected: " + r);
      }
    }
    if (!skip_balance) {
      if (auto b = fetch_balance(node_url, wallet)) {
        std::lock_guard lock(stats->mu);
        stats->s.balance = *b;
      }
    }
    std::lock_guard lock(stats->mu);
    write_miner_status(stats->s, wallet);
  }
}

// ---- thermal guard ----

namespace {

double envf(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || std::isspace(static_cast<unsigned char>(*v))) return fallback;
  return d;
}

std::string celsius_text(double c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "GPU %.0fC", c);
  return buf;
}

}  // namespace

ThermalGuard ThermalGuard::from_env() {
  ThermalGuard g;
  g.throttle_c = envf("ORMEK_GPU_TEMP_THROTTLE", 85);
  g.disable_c = envf("ORMEK_GPU_TEMP_DISABLE", 90);
  g.unthrottle_c = envf("ORMEK_GPU_TEMP_UNTHROTTLE", 80);
  const char* ms = std::getenv("ORMEK_GPU_THERMAL_SLEEP_MS");
  const auto parsed = ms ? vesk_core::parse_unsigned(ms) : std::nullopt;
  // A sleep beyond a day is a typo; the product with 1000 stays in range.
  g.sleep_ms = parsed && *parsed <= 86'400'000 ? *parsed : 50;
  return g;
}

void ThermalGuard::apply(double celsius, SharedStats& stats, std::atomic<bool>& gpu_failed,
                         std::atomic<uint64_t>& throttle_us) {
  bool gpu;
  {
    std::lock_guard lock(stats.mu);
    gpu = stats.s.mode == "GPU";
  }
  const auto clear = [&] {
    if (throttle_us.exchange(0) != 0) {
      std::lock_guard lock(stats.mu);
      push_log(stats.s.log, celsius_text(celsius) + " — cooled, full speed");
    }
  };
  const auto throttle = [&] {
    if (throttle_us.exchange(sleep_ms * 1000) == 0) {
      std::lock_guard lock(stats.mu);
      push_log(stats.s.log, celsius_text(celsius) + " — throttling to shed heat");
    }
  };
  if (!gpu) {
    throttled = false;
    clear();
  } else if (celsius >= disable_c) {
    throttled = false;
    throttle_us.store(0);
    gpu_failed.store(true);
    std::lock_guard lock(stats.mu);
    push_log(stats.s.log, celsius_text(celsius) + " — thermal fallback to CPU (press [G] to retry)");
  } else if (throttled && celsius <= unthrottle_c) {
    throttled = false;
    clear();
  } else if (throttled) {
    throttle();
  } else if (celsius >= throttle_c) {
    throttled = true;
    throttle();
  } else {
    clear();
  }
}

std::optional<double> read_gpu_temperature() {
  vesk_platform::ProcessOptions o;
  o.timeout = std::chrono::milliseconds(5'000);
  o.max_output = 64 << 10;
  auto r = vesk_platform::run_process(
      {"nvidia-smi", "--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"}, o);
  if (!r.ok() || r.value().exit_code != 0) return std::nullopt;
  const std::string& out = r.value().out;
  std::string line = out.substr(0, out.find('\n'));
  const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!line.empty() && space(line.back())) line.pop_back();
  size_t a = 0;
  while (a < line.size() && space(line[a])) ++a;
  line = line.substr(a);
  if (line.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(line.c_str(), &end);
  if (end != line.c_str() + line.size()) return std::nullopt;
  return d;
}

void thermal_watch(Stats stats, Flag gpu_failed, Flag stop, Throttle throttle_us, std::chrono::milliseconds period) {
  ThermalGuard guard = ThermalGuard::from_env();
  const uint64_t ticks = std::max<uint64_t>(1, uint64_t(period.count() / 100));
  uint64_t tick = 1;
  while (!stop->load()) {
    sleep_ms(100);
    if (tick != ticks) {
      ++tick;
      continue;
    }
    tick = 1;
    if (auto t = read_gpu_temperature()) guard.apply(*t, *stats, *gpu_failed, *throttle_us);
  }
}

// ---- status file ----

namespace {

std::atomic<uint64_t> g_last_status{0};
std::atomic<uint64_t> g_status_seq{0};

// The mining threads are detached and may still write a status while the process exits:
// the directory they read is never destroyed.
struct StatusDir {
  std::mutex mu;
  std::string dir;  // empty: the temporary directory
};
StatusDir& status_dir() {
  static StatusDir& d = *new StatusDir;
  return d;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  out += '"';
}

std::string fixed3(double v) {
  if (!std::isfinite(v)) v = 0;  // JSON has no spelling for the others
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

std::string miner_status_line(const MinerStats& s, std::string_view wallet, uint64_t unix_seconds) {
  std::string out = "{\"ts\":" + std::to_string(unix_seconds);
  out += ",\"connected\":";
  out += s.connected ? "true" : "false";
  out += ",\"hashrate\":" + fixed3(s.hashrate);
  out += ",\"vdf_rate\":" + fixed3(s.vdf_rate);
  out += ",\"shares_ok\":" + std::to_string(s.shares_ok);
  out += ",\"shares_bad\":" + std::to_string(s.shares_bad);
  out += ",\"balance\":" + u128_text(s.balance);
  out += ",\"last_height\":" + std::to_string(s.last_height);
  out += ",\"mode\":";
  append_json_string(out, s.mode);
  out += ",\"wallet\":";
  append_json_string(out, wallet);
  out += '}';
  return out;
}

void set_status_dir_for_tests(std::string dir) {
  auto& d = status_dir();
  std::lock_guard lock(d.mu);
  d.dir = std::move(dir);
  g_last_status.store(0);
}

void write_miner_status(const MinerStats& stats, std::string_view wallet) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return;
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  if (now <= g_last_status.load()) return;
  g_last_status.store(now);
  std::filesystem::path dir;
  {
    auto& d = status_dir();
    std::lock_guard lock(d.mu);
    dir = d.dir;
  }
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return;
  }
  const std::string line = miner_status_line(stats, wallet, now);
  // A fresh sibling that nobody else can have planted (O_EXCL, never a link), renamed over
  // the fixed name: a link planted there is replaced, never followed.
  const std::filesystem::path final_path = dir / kStatusFile;
  const std::filesystem::path tmp = dir / (std::string(kStatusFile) + "." + std::to_string(::getpid()) + "." +
                                           std::to_string(g_status_seq.fetch_add(1)) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace vesk_miner::engine
