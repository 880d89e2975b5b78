// boot-progress.json writer.
#include "ormek_node/runtime/boot_progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "fmt/format.h"

namespace ormek_node::runtime {

std::string format_boot_progress(std::string_view phase, uint64_t done, uint64_t total, uint64_t ts) {
  // The phases are fixed ASCII words, so no escaping is needed.
  return fmt::format("{{\"phase\":\"{}\",\"done\":{},\"total\":{},\"ts\":{}}}", phase, done, total, ts);
}

namespace {

uint64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : uint64_t(s);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

void write_boot_progress(const std::filesystem::path& dir, std::string_view phase, uint64_t done, uint64_t total) {
  const std::string text = format_boot_progress(phase, done, total, unix_seconds_now());
  const auto tmp = dir / kBootProgressTmpName;
  // Advisory file, rewritten about once a second: no fsync, the rename alone keeps
  // readers from seeing a torn version.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write_all(fd, text);
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  std::error_code ec;
  std::filesystem::rename(tmp, dir / kBootProgressName, ec);
}

void clear_boot_progress(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / kBootProgressName, ec);
}

std::chrono::steady_clock::time_point boot_progress_long_ago(std::chrono::steady_clock::time_point now) {
  using tp = std::chrono::steady_clock::time_point;
  constexpr auto five = std::chrono::seconds(5);
  if (now.time_since_epoch() < tp::min().time_since_epoch() + five) return now;
  return now - five;
}

}  // namespace ormek_node::runtime
