#include "mine_verbs.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/mining_thread.hpp"
#include "ormek_top_wallet/mining_start.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "ormek_top_host/shared_http.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_platform/signals.hpp"

namespace ormek_top::mine_verbs {

namespace {


constexpr const char* kMvRed = "\x1b[38;5;203m";
constexpr const char* kMvGrey = "\x1b[38;5;245m";
constexpr const char* kMvGreen = "\x1b[38;5;114m";
constexpr const char* kMvYellow = "\x1b[38;5;220m";
constexpr const char* kMvReset = "\x1b[0m";

std::optional<std::string> mv_env(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !valid_utf8(*v)) return std::nullopt;
  return v;
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// A stop asked by a signal, shared with the handler on the signal thread.
struct RigStop {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
};

void out_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string format_hps(double hps) {
  const char* units[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s"};
  int u = 0;
  while (hps >= 1000.0 && u < 4) {
    hps /= 1000.0;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f %s", hps, units[u]);
  return buf;
}

std::string format_vesk(double hps) {
  const char* units[] = {"w/s", "kw/s", "Mw/s", "Gw/s", "Tw/s"};
  int u = 0;
  while (hps >= 1000.0 && u < 4) {
    hps /= 1000.0;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f %s", hps, units[u]);
  return buf;
}

std::string format_ormek(unsigned __int128 v) {
  constexpr uint64_t kUnit = 10'000'000'000ull;
  unsigned __int128 whole = v / kUnit;
  uint64_t frac = static_cast<uint64_t>(v % kUnit);
  std::string w;
  do {
    w.insert(w.begin(), static_cast<char>('0' + static_cast<int>(whole % 10)));
    whole /= 10;
  } while (whole);
  if (frac == 0) return w;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(frac));
  std::string f(buf);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return w + "." + f;
}

void mine() {
  std::printf("\n  %s\u2717 `ormek-top mine` is retired \u2014 its backend no longer exists.%s\n", kMvRed, kMvReset);
  std::printf("  %sIt submits to the old ormek-rpcd /v1/mine route, which has been off since\n", kMvGrey);
  std::printf("  2026-08-17. Measured: HTTP 000, nothing listening. It would hash at full speed\n");
  std::printf("  and earn nothing.%s\n", kMvReset);
  std::printf("\n  Use the dual-lane miner, which mines the live braid:\n");
  std::printf("    %sormek-top mine-rig%s [wallet-64hex] [node-url]\n", kMvGreen, kMvReset);
  std::printf("\n  %sRewards mint as PRIVATE notes when you pass a seed instead of an address:\n", kMvGrey);
  std::printf("    ORMEK_MINE_SEED=<64-hex> ormek-top mine-rig%s\n\n", kMvReset);
  std::fflush(stdout);
}

uint64_t legacy_goal(const std::vector<std::string>& args) {
  if (args.size() > 1)
    if (auto n = vesk_core::parse_unsigned(args[1])) return *n;
  return 3;
}

void mine_legacy(const std::vector<std::string>& args) {
  const uint64_t goal = legacy_goal(args);
  const std::string url = top_core::mine_url();
  const std::string wallet = top_core::miner_wallet();
  std::printf("\n  %s\u25b2 ormek-top miner%s \u2192 %s \u00b7 wallet %s\u2026\n", kMvYellow, kMvReset, url.c_str(),
              wallet.substr(0, 8).c_str());
  std::fflush(stdout);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rx = top_core::start_mining(stop);
  const uint64_t accepted = legacy_loop(rx, goal, std::chrono::seconds(30));
  stop->store(true);
  std::printf("  %sdone \u2014 %llu shares accepted%s\n\n", kMvGreen, static_cast<unsigned long long>(accepted),
              kMvReset);
  std::fflush(stdout);
}

uint64_t legacy_loop(lines::Receiver& rx, uint64_t goal, std::chrono::milliseconds silence) {
  uint64_t accepted = 0;
  while (accepted < goal) {
    auto line = rx.recv_for(silence);
    if (!line) {
      std::printf("  %stimeout%s\n", kMvRed, kMvReset);
      break;
    }
    out_line("  " + *line);
    if (line->rfind("\u2713 share", 0) == 0) ++accepted;
  }
  return accepted;
}

RigPlan plan_rig(const std::vector<std::string>& args) {
  RigPlan p;
  if (args.size() > 2) {
    p.node_url = args[2];
  } else if (auto n = mv_env("ORMEK_MINE_NODE")) {
    p.node_url = *n;
  } else {
    p.node_url = top_core::engine_node_url();
  }
  if (auto seed = mv_env("ORMEK_MINE_SEED")) {
    if (auto key = shield_setup::wallet_signing_key(*seed)) {
      p.wallet = vesk_core::hex_encode(key->public_key);
      p.from_seed = true;
    } else {
      p.seed_invalid = true;
    }
    vesk_core::secure_wipe(seed->data(), seed->size());
  }
  if (!p.from_seed) {
    if (args.size() > 1) {
      p.wallet = args[1];
    } else if (auto w = mv_env("ORMEK_MINE_WALLET")) {
      p.wallet = *w;
    } else if (auto chosen = payout::chosen()) {
      p.wallet = *chosen;
    } else {
      p.wallet = top_core::miner_wallet();
    }
  }
  p.use_gpu = !mv_env("ORMEK_MINE_CPU").has_value();
  return p;
}

std::vector<std::string> status_turn(const vesk_miner::engine::MinerStats& s, RigMemory& m) {
  std::vector<std::string> out;
  if (s.last_error) {
    if (!m.last_notice || *m.last_notice != *s.last_error) {
      m.last_notice = *s.last_error;
      out.push_back("  [update] " + *s.last_error);
    }
  } else {
    m.last_notice.reset();
  }
  const uint64_t total = s.shares_ok + s.shares_bad;
  if (total != m.last_total) {
    m.last_total = total;
    std::string balance;
    if (auto shielded = shield_setup::latest_shielded()) {
      balance = "shielded " + format_ormek(shielded->shielded) + " ORMEK (+" + format_ormek(s.balance) + " transparent)";
    } else {
      balance = "bal " + format_ormek(s.balance) + " ORMEK";
    }
    out.push_back("  [" + s.mode + "] " + (s.log.empty() ? std::string() : s.log.front()) + "   [\u2713" +
                  std::to_string(s.shares_ok) + " \u2717" + std::to_string(s.shares_bad) + "]  " +
                  format_hps(s.hashrate) + " (\u03a6 " + format_vesk(s.hashrate) + ")  " + balance);
  }
  return out;
}

void mine_rig(const std::vector<std::string>& args) {
  // Ctrl-C, a SIGTERM or a closed terminal is how a rig is stopped, and it ends the verb with
  // status 0. The stop signals reach only the signal thread (main blocked them before any
  // thread started), so the stop is taken there: a terminal that goes away must not leave a
  // miner running with no one to stop it. A second signal while the first is still being
  // taken falls through to the default (Ctrl-C: status 130).
  auto stop_asked = std::make_shared<RigStop>();
  const auto stop_id = vesk_platform::signals::add_handler([stop_asked](int) {
    {
      std::lock_guard lock(stop_asked->mu);
      if (stop_asked->asked) return false;
      stop_asked->asked = true;
    }
    stop_asked->cv.notify_all();
    return true;
  });
  rig_name::apply_saved();
  const RigPlan p = plan_rig(args);
  // What cannot work is said at once, not as threads that stay "not connected" for ever.
  if (p.wallet.size() != 64 || !vesk_core::hex_decode(p.wallet).ok()) {
    std::fprintf(stderr,
                 "ormek-top mine-rig: the wallet to mine to must be 64 hex digits, not `%s`\n"
                 "usage: ormek-top mine-rig [WALLET] [NODE_URL]   (ORMEK_MINE_THREADS=N: CPU threads)\n",
                 p.wallet.c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  {
    // Any HTTP answer will do here (the challenge itself needs the rig's parameters).
    const std::string probe = text::strip_trailing_slashes(p.node_url) + "/v1/mining/challenge";
    auto answer = top_core::HTTP().get(probe, std::chrono::milliseconds(5000));
    if (!answer.ok()) {
      std::fprintf(stderr, "ormek-top mine-rig: the node at %s does not answer (%s)\n", p.node_url.c_str(),
                   answer.error().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
  }
  if (p.from_seed) {
    out_line("  \U0001F510 ORMEK_MINE_SEED set \u2014 mining wallet derived: " + p.wallet.substr(0, 8) + "\u2026");
    if (auto seed = mv_env("ORMEK_MINE_SEED")) {
      // Both run until the process ends.
      if (auto t = shield_setup::spawn_registration_keeper(p.node_url, *seed,
                                                           [](const std::string& m) { out_line("  " + m); }))
        t->detach();
      if (auto t = shield_setup::spawn_shielded_scanner(p.node_url, *seed)) t->detach();
      vesk_core::secure_wipe(seed->data(), seed->size());
    }
  } else {
    if (p.seed_invalid)
      out_line("  \u26a0 ORMEK_MINE_SEED is set but isn't a valid 64-hex seed \u2014 ignoring it, mining to the address "
               "instead");
    else
      std::thread(mining_thread::shielded_registration_notice, p.wallet, p.node_url).detach();
  }
  const char* requested = p.use_gpu ? "GPU" : "CPU";
  out_line("");
  out_line("  \u25b2 ormek-top mine-rig v" + std::string(build_info::version()) +
           " \u2014 dual-lane (BLAKE4 \u03a6 + VDF \u03a9) \u2014 headless");
  out_line("  wallet: " + first_chars(p.wallet, 8) + "\u2026  node: " + p.node_url + "  requested: " + requested);
  auto stats = vesk_miner::engine::make_stats();
  auto stop = vesk_miner::engine::make_flag(false);
  auto use_gpu = vesk_miner::engine::make_flag(p.use_gpu);
  auto third = vesk_miner::engine::make_flag(false);
  std::thread(mining_thread::engine_thread, p.node_url, p.wallet, stats, stop, use_gpu, third).detach();
  RigMemory memory;
  for (;;) {
    {
      std::lock_guard lk(stats->mu);
      for (const auto& line : status_turn(stats->s, memory)) out_line(line);
      if (stop->load()) return;
    }
    std::unique_lock lock(stop_asked->mu);
    if (stop_asked->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_asked->asked; })) {
      lock.unlock();
      vesk_platform::signals::remove_handler(stop_id);
      // The engine and the keepers are detached and mid-request: leave without tearing
      // down what they still use.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
}

}  // namespace ormek_top::mine_verbs
