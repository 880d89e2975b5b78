#include "ormek_top_host/disk_guard.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ormek_top_host/own_node.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"

namespace ormek_top::disk_guard {

namespace fs = std::filesystem;

std::atomic<uint64_t> STORE_FREE{kUnknown};
std::atomic<uint8_t> STORE_STATE{0};

namespace {

// The watch threads are detached and run through exit: what they read is never destroyed.
struct Shared {
  std::mutex store_dir_mu;
  std::optional<fs::path> store_dir;
  std::mutex fake_mu;
  std::function<std::optional<uint64_t>(const fs::path&)> fake;
};
Shared& shared() {
  static Shared& s = *new Shared;
  return s;
}

double gb(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A decimal number as the floor reads it; nothing for anything that is not one.
std::optional<double> parse_number(std::string_view t) {
  if (t.empty() || t.size() > 256) return std::nullopt;
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod also reads hexadecimal floats; a GB count is written in decimal.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  return d;
}

std::optional<uint64_t> measure(const fs::path& p) {
  {
    auto& s = shared();
    std::lock_guard l(s.fake_mu);
    if (s.fake) return s.fake(p);
  }
  return free_bytes(p);
}

uint64_t mono_s() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

fs::path store_dir() {
  auto& s = shared();
  std::lock_guard l(s.store_dir_mu);
  return s.store_dir.value_or(fs::path());
}

void measure_store(uint64_t floor) {
  const auto free = measure(store_dir());
  STORE_FREE.store(free.value_or(kUnknown), std::memory_order_relaxed);
  STORE_STATE.store(store_level(free, floor), std::memory_order_relaxed);
}

}  // namespace

std::optional<uint64_t> free_bytes(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.empty() ? fs::path(".") : path;
  for (int hops = 0; hops < 4096; ++hops) {
    if (fs::is_directory(p, ec)) {
      struct statvfs st{};
      if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
      const unsigned __int128 v = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
      return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
    }
    fs::path parent = p.parent_path();
    if (parent.empty() && p.is_relative()) parent = ".";
    if (parent == p) return std::nullopt;
    p = parent;
  }
  return std::nullopt;
}

std::optional<uint64_t> start_floor(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return kDefaultFloor;
  const auto t = text::trim(*value);
  const auto d = parse_number(t);
  if (!d || std::isnan(*d) || std::isinf(*d) || *d < 0) return kDefaultFloor;
  if (*d == 0) return std::nullopt;
  const long double bytes = std::floor(static_cast<long double>(*d) * static_cast<long double>(kGiB));
  if (bytes >= 18446744073709551615.0L) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

std::optional<uint64_t> node_floor(bool default_on) {
  const auto v = env_text(std::string(kFloorVar).c_str());
  if (!default_on && (!v || (valid_utf8(*v) && text::trim(*v).empty()))) return std::nullopt;
  if (v) return start_floor(std::string_view(*v));
  return start_floor(std::nullopt);
}

std::string refusal_text(uint64_t free, const fs::path& data_dir, uint64_t floor) {
  return fmt::format(
      "not starting the node: {:.2f} GB free on the disk that holds {} (it needs {:.2f} GB; a full disk stops other "
      "programs too). Free some space, or keep the chain on a bigger disk: set "
      "ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db and start again. ({}=<GB> changes the limit, 0 turns it off.)",
      gb(free), data_dir.string(), gb(floor), kFloorVar);
}

std::string warn_text(uint64_t free, const fs::path& data_dir, uint64_t floor) {
  return fmt::format("⚠ ormek-top: {:.1f} GB free on the disk that holds {} — the node stops itself below {} GB",
                     gb(free), data_dir.string(), gb(stop_level(floor)));
}

std::string stop_text(uint64_t free, const fs::path& data_dir) {
  return fmt::format(
      "stopping the node: only {:.2f} GB free on the disk that holds {} — it saves its state and stops before the disk "
      "is full. Free some space (or move the chain: ORMEK_TOP_DB) and start again.",
      gb(free), data_dir.string());
}

std::string refusal_short(uint64_t free, uint64_t floor) {
  return fmt::format(
      "disk nearly full: {:.2f} GB free, needs {:.2f} GB — free space or set ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db",
      gb(free), gb(floor));
}

std::optional<std::string> check_start(const fs::path& data_dir, bool default_on) {
  const auto floor = node_floor(default_on);
  if (!floor) return std::nullopt;
  const auto free = measure(data_dir);
  if (!free) return std::nullopt;
  if (*free < *floor) return refusal_text(*free, data_dir, *floor);
  return std::nullopt;
}

Round judge(std::optional<uint64_t> free, uint64_t floor, std::optional<uint64_t> last_warn_s, uint64_t now_s) {
  if (!free) return Round::kNothing;
  if (*free < stop_level(floor)) return Round::kStop;
  if (*free < floor) {
    if (!last_warn_s || now_s - *last_warn_s > 599) return Round::kWarn;
  }
  return Round::kNothing;
}

void watch(const fs::path& data_dir, bool default_on) {
  const auto floor = node_floor(default_on);
  if (!floor) return;
  std::thread([data_dir, floor = *floor] {
    pthread_setname_np(pthread_self(), "own-node-disk");
    std::optional<uint64_t> last_warn;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      const auto free = measure(data_dir);
      const uint64_t now = mono_s();
      switch (judge(free, floor, last_warn, now)) {
        case Round::kNothing: break;
        case Round::kWarn:
          last_warn = now;
          std::fprintf(stderr, "%s\n", warn_text(*free, data_dir, floor).c_str());
          break;
        case Round::kStop: {
          const std::string m = stop_text(*free, data_dir);
          std::fprintf(stderr, "🛑 ormek-top: %s\n", m.c_str());
          ormek_top_base::boot_trace("disk guard: " + m);
          own_node::DISK_STOP.store(true);
          own_node::request_own_stop();
          return;
        }
      }
    }
  }).detach();
}

uint8_t store_level(std::optional<uint64_t> free, uint64_t floor) {
  if (!free) return 0;
  if (*free < stop_level(floor)) return 2;
  if (*free < floor) return 1;
  return 0;
}

int watch_store(const fs::path& store_path) {
  const auto v = env_text(std::string(kFloorVar).c_str());
  const auto floor = v ? start_floor(std::string_view(*v)) : start_floor(std::nullopt);
  if (!floor) return 0;
  {
    auto& s = shared();
    std::lock_guard l(s.store_dir_mu);
    if (!s.store_dir) s.store_dir = store_path;
  }
  const auto free = measure(store_dir());
  STORE_FREE.store(free.value_or(kUnknown), std::memory_order_relaxed);
  const uint8_t level = store_level(free, *floor);
  STORE_STATE.store(level, std::memory_order_relaxed);
  std::thread([floor = *floor] {
    pthread_setname_np(pthread_self(), "light-store-disk");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      measure_store(floor);
    }
  }).detach();
  if (!free) return 0;
  return level == 2 ? 3 : level == 1 ? 2 : 1;
}

int store_state() {
  const auto s = STORE_STATE.load(std::memory_order_relaxed);
  return s == 2 ? 3 : s == 1 ? 2 : 1;
}

namespace {
std::string not_holding_text(uint64_t free, const fs::path& where, double floor_gb) {
  return fmt::format(
      "⚠ not holding the whole chain: {:.2f} GB free on the disk of {} (needs {:.2f} GB). Free space, or set "
      "ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db and start again. ({}=0 turns this check off.)",
      gb(free), where.string(), floor_gb, kFloorVar);
}
}  // namespace

std::string store_message(bool stopped) {
  const uint64_t free = STORE_FREE.load(std::memory_order_relaxed);
  const fs::path dir = store_dir();
  if (stopped)
    return fmt::format(
        "🛑 block download stopped: only {:.2f} GB free on the disk of {} — nothing more is written. Free space (or "
        "move the store: ORMEK_TOP_DB) and start ormek-top again.",
        gb(free), dir.string());
  const auto v = env_text(std::string(kFloorVar).c_str());
  const auto floor = v ? start_floor(std::string_view(*v)) : start_floor(std::nullopt);
  return not_holding_text(free, dir, gb(floor.value_or(kDefaultFloor)));
}

fs::path store_location(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (!ec) return c;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    auto target = fs::read_symlink(path, ec);
    if (!ec) return target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::optional<std::string> full_sync_blocked(const fs::path& store_path) {
  const auto v = env_text(std::string(kFloorVar).c_str());
  const auto floor = v ? start_floor(std::string_view(*v)) : start_floor(std::nullopt);
  if (!floor) return std::nullopt;
  const auto where = store_location(store_path);
  const auto free = measure(where);
  if (!free) return std::nullopt;
  if (*free < *floor) return not_holding_text(*free, where, gb(*floor));
  return std::nullopt;
}

std::optional<uint64_t> measured_free(const fs::path& path) { return measure(path); }

void set_free_bytes_for_tests(std::function<std::optional<uint64_t>(const fs::path&)> f) {
  auto& s = shared();
  std::lock_guard l(s.fake_mu);
  s.fake = std::move(f);
}

}  // namespace ormek_top::disk_guard
