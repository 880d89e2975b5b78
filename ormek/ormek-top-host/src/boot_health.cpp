/*
 * Counts starts that end too soon and puts the previous binary back on request. A start writes
 * "version:count" to a marker beside the installed binary, and a detached thread deletes it after
 * kHealSecs, so a count above 1 tells of earlier starts of the same version that ended before
 * that, whatever the reason. With enough of them and a previous binary at hand, crashloop_guard
 * stops automatic updates for this process and prints the revert advice, but swaps nothing itself.
 * do_revert pre-flights the old binary before the swap, then clears the marker and relaunches.
 * Call crashloop_guard once per process: a second call counts the same start twice.
 */
#include "ormek_top_host/boot_health.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_host/updater.hpp"
#include "vesk_core/atomic_file.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_base/text_util.hpp"

namespace ormek_top::boot_health {

namespace {

// Set by crashloop_guard and cleared by reset_for_tests alone, so a start that later proves
// healthy still runs no automatic updates until the next launch.
std::atomic<bool> g_updates_stopped{false};

constexpr const char* kGold = "\x1b[38;5;220m";
constexpr const char* kRed = "\x1b[38;5;203m";
constexpr const char* kGreen = "\x1b[38;5;114m";
constexpr const char* kGrey = "\x1b[38;5;245m";
constexpr const char* kReset = "\x1b[0m";

// Keeps the marker and the previous binary in the install directory: "/opt/x/ormek-top" gives
// "/opt/x/" + name, "/ormek-top" gives "/" + name, and a path without a slash gives "./" + name.
std::optional<std::string> beside_install(const char* name) {
  auto p = self_update::install_path();
  if (!p) return std::nullopt;
  const size_t slash = p->rfind('/');
  const std::string dir = slash == std::string::npos ? "." : p->substr(0, slash);
  return dir + "/" + name;
}

std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[256];
  in.read(buf, sizeof buf);  // a marker is a few bytes; more is not a marker
  s.assign(buf, static_cast<size_t>(in.gcount()));
  return s;
}

// Follows links, so a dangling link counts as absent, as does a path that stat cannot reach.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> boot_marker_path() { return beside_install(".ormek-top-boot"); }
std::optional<std::string> prev_binary_path() { return beside_install("ormek-top-prev"); }

// The count this start should record. With version "1.4.2", the marker "1.4.2:2" gives 3; a
// missing or malformed marker, or one of another version, gives 1, so an update starts its own
// count.
unsigned next_boot_count(const std::optional<std::string>& marker, const std::string& version) {
  if (!marker) return 1;
  const std::string_view t = text::trim(*marker);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.substr(0, colon) != version) return 1;
  std::string_view n = t.substr(colon + 1);
  // from_chars takes no leading "+", so it is dropped here.
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return 1;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // The number must fill the rest of the marker: "3x" stops before the end and 5000000000
  // overflows 32 bits, and both start again at 1.
  if (ec != std::errc() || ptr != n.data() + n.size()) return 1;
  if (v == UINT32_MAX) return v;  // saturate rather than wrap
  return v + 1;
}

unsigned crashloop_guard() {
  const std::string& version = build::release_settings().version;
  unsigned count = 1;
  if (auto path = boot_marker_path()) {
    count = next_boot_count(read_small(*path), version);
    // Replaced whole: a start that cannot write its count (a full disk) leaves the last one,
    // where a marker cut in place reads as no marker and the loop would never be seen.
    if (auto w = vesk_core::write_file_atomic(*path, version + ":" + std::to_string(count)); !w)
      ormek_top_base::boot_trace("crash-loop guard: this start is not counted (" + w.error().message + ")");
    // The present start is in count but has not failed yet: a marker ending in ":3" makes count 4
    // and short_starts 3.
    const unsigned short_starts = count - 1;
    auto prev = prev_binary_path();
    if (short_starts >= kShortStartsWarn && prev && exists(*prev)) {
      // Set before the pre-flight, which can block for 6 s, so other threads that ask meanwhile
      // already see updates stopped.
      g_updates_stopped = true;
      auto v = updater::preflight_binary(*prev);
      const std::string line = "⚠ ormek-top v" + version + " did not stay up " + std::to_string(short_starts) +
                               " times — `ormek-top revert` restores v" + (v.ok() ? v.value() : std::string("?"));
      std::fprintf(stderr, "%s\n", line.c_str());
      // Outside the terminal dashboard the log is standard error itself: the line above.
      if (ormek_top_base::IN_TUI.load())
        ormek_top_base::log_line("[update] " + line + (v.ok() ? "" : " (its pre-flight: " + v.error() + ")"));
    }
  }
  try {
    // Sleeps apart from the caller; a process that ends earlier takes this thread with it and
    // leaves the marker for the next start to count.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(kHealSecs));
      mark_boot_healthy();
    }).detach();
  } catch (...) {
    // Without the thread the marker stays; the next start counts one more.
  }
  return count;
}

bool auto_updates_stopped() { return g_updates_stopped.load(); }
void reset_for_tests() { g_updates_stopped = false; }

// Without the marker the next start counts from 1. A failed unlink is ignored, and the next start
// then counts one more.
void mark_boot_healthy() {
  release::vesk_webhook("healthy", "boot survived HEAL_SECS");
  if (auto p = boot_marker_path()) ::unlink(p->c_str());
}

// False does not always mean that nothing changed: when the relaunch fails, the previous binary is
// already installed and the marker gone.
bool do_revert() {
  auto prev = prev_binary_path();
  if (!prev || !exists(*prev)) {
    std::printf("\n  %sno previous binary to revert to (no update has run yet)%s\n\n", kGrey, kReset);
    return false;
  }
  std::printf("\n  %s↩ reverting to the previous binary%s — pre-flighting…\n", kGold, kReset);
  std::fflush(stdout);
  // On success this holds the version the old binary reports, which is later shown, logged and
  // handed to the relaunch.
  auto v = updater::preflight_binary(*prev);
  if (!v.ok()) {
    std::printf("  %s✗ previous binary failed pre-flight (%s) — NOT reverting%s\n\n", kRed, v.error().c_str(), kReset);
    ormek_top_base::log_line("[update] revert refused: the previous binary failed pre-flight (" + v.error() + ")");
    return false;
  }
  auto install = self_update::install_path();
  // A missing install path becomes an ordinary error here, so it takes the same exit as a failed
  // copy.
  auto r = install ? self_update::replace_with_copy(*prev, *install)
                   : vesk_core::Result<void, std::string>(vesk_core::Err(std::string("no install path")));
  if (!r.ok()) {
    std::printf("  %s✗ swap failed%s\n\n", kRed, kReset);
    ormek_top_base::log_line("[update] revert: swap failed: " + r.error());
    return false;
  }
  std::printf("  %s✓ reverted → v%s%s\n  %srelaunching…%s\n", kGreen, v.value().c_str(), kReset, kGrey, kReset);
  std::fflush(stdout);
  ormek_top_base::log_line("[update] reverted to v" + v.value());
  mark_boot_healthy();
  // The restored build starts as the dashboard: handing it "revert" again would make it
  // revert to itself and relaunch for ever.
  std::vector<std::string> args = self_update::process_arguments();
  // Drops the verb and keeps what follows: {"revert", "x"} becomes {"x"}.
  if (!args.empty() && args.front() == "revert") args.erase(args.begin());
  std::string why;
  if (!self_update::relaunch_with_arguments(v.value(), args, &why)) {
    std::printf("  %s✗ relaunch failed (%s)%s\n\n", kRed, why.c_str(), kReset);
    return false;
  }
  return true;
}

}  // namespace ormek_top::boot_health
