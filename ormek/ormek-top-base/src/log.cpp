#include "ormek_top_base/log.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "ormek_top_base/base.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top_base {

std::atomic<bool> IN_TUI{false};
std::atomic<uint64_t> LOG_WRITES{0};

namespace {

constexpr uint64_t kTrimAbove = 4ull << 20;  // a file longer than this is cut back
constexpr uint64_t kKeepTail = 1ull << 20;   // to its last 1 MiB
constexpr uint64_t kCheckEvery = 512;        // calls between size checks

void trim_if_large(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= kTrimAbove) return;
  std::vector<char> tail;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const auto len = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    const uint64_t from = len > kKeepTail ? len - kKeepTail : 0;
    in.seekg(static_cast<std::streamoff>(from));
    if (!in) return;
    tail.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    if (tail.size() > kKeepTail) tail.resize(kKeepTail);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

}  // namespace

std::string log_path() {
  // An empty HOME counts as unset. Without a home the log lives in this user's private
  // temporary directory, never in a shared one where another user could plant a link.
  if (auto home = vesk_core::env_get("HOME"); home && !home->empty()) return *home + "/.ormek-top.log";
  if (auto dir = private_temp_dir()) return *dir + "/ormek-top.log";
  return "ormek-top.log";
}

void log_line(std::string line) noexcept {
  try {
    if (!IN_TUI.load(std::memory_order_relaxed)) {
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    const std::string path = log_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      line.push_back('\n');
      std::string_view left = line;
      while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
    }
    const uint64_t n = LOG_WRITES.fetch_add(1, std::memory_order_relaxed);
    if (n % kCheckEvery != 0) return;
    trim_if_large(path);
  } catch (...) {
    // A log line is never worth a failure of its caller.
  }
}

}  // namespace ormek_top_base
