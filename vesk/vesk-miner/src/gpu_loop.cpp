#include "vesk_miner/gpu_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "vesk_core/env.hpp"
#include "vesk_miner/gpu.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"
#include "vesk_vdf/vdf.hpp"

namespace vesk_miner::engine {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<uint64_t> parse_plus_unsigned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  return vesk_core::parse_unsigned(v);
}

// "h={:<8}" and "{:>6.0}ms" of the log lines.
std::string height_field(uint64_t h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%-8llu", static_cast<unsigned long long>(h));
  return buf;
}
std::string ms_field(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.0f", ms);
  return buf;
}

uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(v);
}

// The note file holds only the latest failure; a write failure is ignored.
void write_note(const std::string& message) {
  std::ofstream out(kGpuNoteFile, std::ios::binary | std::ios::trunc);
  if (out) out << message;
}

void record_failure(SharedStats& stats, const std::string& message, std::string log_line) {
  {
    std::lock_guard lock(stats.mu);
    stats.s.last_error = message;
    push_log(stats.s.log, std::move(log_line));
  }
  write_note(message);
}

}  // namespace

uint64_t gpu_batch_from(const std::optional<std::string>& value) noexcept {
  auto v = parse_plus_unsigned(value);
  return v && *v >= kGpuMinBatch ? *v : kGpuDefaultBatch;
}

uint64_t gpu_throttle_ms_from(const std::optional<std::string>& value) noexcept {
  return parse_plus_unsigned(value).value_or(0);
}

GpuLoopSettings GpuLoopSettings::from_env() {
  GpuLoopSettings s;
  s.batch = gpu_batch_from(vesk_core::env_get("ORMEK_GPU_BATCH"));
  s.throttle_ms = gpu_throttle_ms_from(vesk_core::env_get("ORMEK_GPU_THROTTLE_MS"));
  return s;
}

void run_gpu_passes(GpuRunPorts& ports, const std::string& wallet, SharedStats& stats,
                    const std::atomic<bool>& engine_stop, std::atomic<bool>& gpu_failed,
                    const std::atomic<uint64_t>& throttle_us, const GpuLoopSettings& settings, uint64_t pid) {
  double rate = 0;
  Clock::time_point window_start = ports.now();
  uint64_t window_sum = 0;
  uint64_t seen_height = 0;
  Clock::time_point height_timer = ports.now();
  uint64_t base = 0;
  std::optional<uint64_t> seeded_height, done_height, share_capped_height;
  auto search_failed = [&](const std::string& why) {
    const std::string msg = "GPU search failed: " + why;
    record_failure(stats, msg, "\u2717 " + msg + " \u2014 falling back to CPU");
    ports.report(msg);
    gpu_failed.store(true);
  };

  if (engine_stop.load()) return;
  if (auto w = ports.warm_up(settings.batch); !w) return search_failed(w.error());

  while (!engine_stop.load()) {
    auto fetched = ports.fetch_challenge(rate);
    if (!fetched) {
      {
        std::lock_guard lock(stats.mu);
        stats.s.connected = false;
        stats.s.last_error = "challenge: " + fetched.error();
      }
      ports.sleep(std::chrono::seconds(2));
      continue;
    }
    const client::Challenge c = std::move(fetched).value();
    const uint64_t h = c.height;
    {
      std::lock_guard lock(stats.mu);
      stats.s.difficulty_bits = difficulty_bits(c.blake4_target);
      if (seen_height != 0 && seen_height < h) {
        const double secs = std::max(seconds(ports.now() - height_timer), 0.001);
        const double v = secs / double(h - seen_height) * 1000.0;
        const double old = stats.s.block_interval_ms;
        stats.s.block_interval_ms = old > 0 ? 0.3 * v + 0.7 * old : v;
      }
      if (seen_height < h) {
        height_timer = ports.now();
        seen_height = h;
      }
      stats.s.net_hps = c.net_hps;
    }

    const bool share_mode = c.blake4_target < c.share_target;
    if (!share_mode && done_height == h) {
      ports.sleep(std::chrono::milliseconds(250));
      continue;
    }
    const vesk_core::Bytes header = client::build_header(c, wallet);
    const Clock::time_point pass_start = ports.now();
    // Every height starts at this process's own base and later passes continue after the
    // last, so a refused nonce is not sent again and nothing is scanned twice.
    if (seeded_height != h) {
      base = nonce_base(pid, 0, h);
      seeded_height = h;
    }
    const uint64_t target = share_mode && share_capped_height != h ? c.share_target : c.blake4_target;

    uint64_t total = 0;
    std::optional<uint64_t> found;
    while (!engine_stop.load()) {
      auto r = ports.search(header, target, base + total, settings.batch);
      if (!r) return search_failed(r.error());
      found = *r;
      window_sum += settings.batch;
      const Clock::time_point now = ports.now();
      if (now - window_start >= std::chrono::seconds(2)) {
        rate = double(window_sum) / seconds(now - window_start);
        {
          std::lock_guard lock(stats.mu);
          stats.s.hashrate = rate;
        }
        window_sum = 0;
        window_start = now;
      }
      if (!found && settings.throttle_ms > 0) ports.sleep(std::chrono::milliseconds(settings.throttle_ms));
      if (const uint64_t us = throttle_us.load(); us != 0) ports.sleep(std::chrono::microseconds(us));
      total += settings.batch;
      if (found) break;
      if (ports.now() - pass_start >= kGpuPassWithoutFind) break;  // fetch the challenge again
    }
    if (!found) {
      base += total;
      {
        std::lock_guard lock(stats.mu);
        stats.s.connected = true;
        stats.s.last_height = h;
      }
      continue;
    }

    const uint64_t n = *found;
    base = n + 1;
    const double secs = std::max(seconds(ports.now() - pass_start), 1e-9);
    const uint64_t w = pow::lane_a_word(header, n);  // header is 32 bytes: the plain BLAKE3 word
    const uint64_t t = w > c.blake4_target ? c.share_vdf_t : c.vdf_t;
    client::Submission sub{h, wallet, ports.prove(header, n, t, engine_stop)};
    if (engine_stop.load()) return;  // the proof may have been cut short: nothing is sent
    auto answer = ports.submit(sub);

    bool fetch = true;
    {
      std::lock_guard lock(stats.mu);
      MinerStats& s = stats.s;
      s.connected = true;
      s.last_error.reset();
      s.last_vdf_t = t;
      s.last_height = h;
      s.last_solve_ms = secs * 1000.0;
      if (rate <= 0) rate = double(total) / secs;
      s.hashrate = rate;
      s.vdf_rate = double(t) / secs;
      s.solve_ms.push_back(saturating_u64(s.last_solve_ms));
      while (s.solve_ms.size() > kSolveTimes) s.solve_ms.pop_front();
      const std::string hf = height_field(h), ms = ms_field(s.last_solve_ms);
      if (!answer) {
        s.shares_bad += 1;
        s.connected = false;
        push_log(s.log, "! submit error: " + answer.error());
      } else if (answer->accepted && answer->share) {
        s.shares_ok += 1;
        fetch = s.shares_ok % 8 == 0;
        push_log(s.log, "\u2713 h=" + hf + " " + ms + "ms  GPU SHARE banked");
      } else if (answer->accepted) {
        s.shares_ok += 1;
        done_height = h;
        push_log(s.log, "\u2713 h=" + hf + " " + ms + "ms  " +
                            (share_mode ? "GPU BLOCK \u2014 payout split over shares" : "GPU ACCEPTED"));
      } else {
        const std::string r = answer->reason.value_or("");
        s.shares_bad += 1;
        if (r.find("stale") != std::string::npos || r.find("mineable tip") != std::string::npos) done_height = h;
        if (r.find("share cap") != std::string::npos || r.find("share window full") != std::string::npos)
          share_capped_height = h;
        push_log(s.log, "\u2717 h=" + hf + " rejected: " + r);
      }
    }
    if (fetch) {
      if (auto b = ports.balance()) {
        std::lock_guard lock(stats.mu);
        stats.s.balance = *b;
      }
    }
    std::lock_guard lock(stats.mu);
    ports.write_status(stats.s);
  }
}

namespace {

// The real run: the miner client, the opened device, the VDF group and the steady clock.
class DevicePorts final : public GpuRunPorts {
 public:
  DevicePorts(std::string node_url, std::string wallet, gpu::GpuBlake4& device, client::MinerClient& client,
              const vesk_vdf::ModSquaring& group)
      : node_url_(std::move(node_url)), wallet_(std::move(wallet)), device_(device), client_(client), group_(group) {}
  vesk_core::Result<client::Challenge, std::string> fetch_challenge(double hps) override {
    return client_.fetch_challenge(hps, "gpu");
  }
  vesk_core::Result<client::SubmitResult, std::string> submit(const client::Submission& submission) override {
    return client_.submit(submission);
  }
  vesk_core::Result<std::optional<uint64_t>, std::string> search(vesk_core::ByteSpan header, uint64_t target,
                                                                 uint64_t nonce_base, uint64_t count) override {
    return device_.search(header, target, 7, nonce_base, count);
  }
  vesk_core::Result<void, std::string> warm_up(uint64_t count) override {
    // Target 0: a word of exactly 0 is as good as never, and a find would be dropped anyway.
    const std::array<uint8_t, 32> header{};
    auto r = device_.search(header, 0, 7, 0, count);
    if (!r) return vesk_core::Err(r.error());
    return {};
  }
  DualLaneBlock prove(vesk_core::ByteSpan header, uint64_t nonce, uint64_t t, const std::atomic<bool>& stop) override {
    return block_for_nonce(header, nonce, group_, t, &stop);
  }
  std::optional<u128> balance() override { return fetch_balance(node_url_, wallet_); }
  void report(const std::string& message) override { report_diag(node_url_, message); }
  void write_status(const MinerStats& stats) override { write_miner_status(stats, wallet_); }
  void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::steady_clock::time_point now() override { return Clock::now(); }

 private:
  std::string node_url_, wallet_;
  gpu::GpuBlake4& device_;
  client::MinerClient& client_;
  const vesk_vdf::ModSquaring& group_;
};

}  // namespace

void gpu_mining_loop(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop,
                     Flag gpu_failed, Throttle throttle_us) {
  const GpuLoopSettings settings = GpuLoopSettings::from_env();
  auto device = gpu::GpuBlake4::open();
  if (!device) {
    const std::string msg = "GPU init failed: " + device.error();
    record_failure(*stats, msg, "\u2717 " + msg);
    report_diag(node_url, msg);
    gpu_failed->store(true);
    return;
  }
  {
    std::lock_guard lock(stats->mu);
    push_log(stats->s.log, "GPU: " + device->device_name());
  }
  const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  auto client = client::MinerClient::create(client::Endpoints::standard(node_url), wallet);
  if (!client) {
    std::lock_guard lock(stats->mu);
    stats->s.last_error = "client init: " + client.error();
    return;
  }
  DevicePorts ports(node_url, wallet, *device, *client, group);
  run_gpu_passes(ports, wallet, *stats, *engine_stop, *gpu_failed, *throttle_us, settings, uint64_t(::getpid()));
}

void install_gpu_engine() noexcept { set_gpu_mining_loop(&gpu_mining_loop); }

}  // namespace vesk_miner::engine
