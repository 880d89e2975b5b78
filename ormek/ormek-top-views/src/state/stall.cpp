#include "ormek_top_views/stall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace ormek_top::stall {

namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The file's text when it is a regular file of at most kMaxStateBytes; no link followed.
std::optional<std::string> read_state(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxStateBytes)) {
    std::string text(kMaxStateBytes + 1, '\0');
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == text.size()) break;
    }
    if (got <= kMaxStateBytes) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

void write_state(const std::filesystem::path& path, std::string_view line) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());  // a stale file or a planted link: O_EXCL below never opens through it
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = true;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  // rename replaces a link at `path` itself rather than writing through it.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

Stored parse_state(std::string_view text, uint64_t now) {
  Stored out{std::nullopt, now};
  text = trim(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return out;
  out.height = parse_u64(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  if (auto m = parse_u64(rest)) out.since = *m;
  return out;
}

std::optional<std::filesystem::path> state_path() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') {
    return std::filesystem::path(x) / "ormek-top-stall";
  }
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
    return std::filesystem::path(h) / ".ormek-top" / "stall";
  }
  return std::nullopt;
}

std::pair<uint64_t, bool> stall_check_at(const std::filesystem::path& path, uint64_t height, bool enabled,
                                         uint64_t now) {
  if (!enabled || height == 0) return {0, false};
  Stored stored{std::nullopt, now};
  if (auto text = read_state(path)) stored = parse_state(*text, now);
  const uint64_t since = stored.height == height ? stored.since : now;
  write_state(path, std::to_string(height) + ":" + std::to_string(since));
  const uint64_t secs = since > now ? 0 : now - since;
  return {secs, secs > kStallAfterSecs};
}

std::pair<uint64_t, bool> stall_check(uint64_t height, bool enabled) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const uint64_t now = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  auto path = state_path();
  if (!path) return {0, false};  // nowhere to keep the state: every height is new
  return stall_check_at(*path, height, enabled, now);
}

}  // namespace ormek_top::stall
