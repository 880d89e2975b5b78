// Reading one request of the loopback web surface: the completeness rule the
// connection thread reads by, the request built from what arrived, header
// lookup, served-name match, page names and the UI directory's files.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ormek_top_serve/serve.hpp"
#include "serve_detail.hpp"

namespace ormek_top::serve {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
// A UI file larger than this is not served (bounds memory per connection).
constexpr uint64_t kMaxUiFile = 64u << 20;

bool hs_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view hs_trim(std::string_view s) {
  while (!s.empty() && hs_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && hs_space(s.back())) s.remove_suffix(1);
  return s;
}

char hs_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool hs_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return hs_lower(x) == hs_lower(y); });
}

// The next whitespace-separated word of `s` from `pos`, or none.
std::optional<std::string_view> hs_next_word(std::string_view s, size_t &pos) {
  while (pos < s.size() && hs_space(s[pos])) ++pos;
  if (pos >= s.size()) return std::nullopt;
  const size_t start = pos;
  while (pos < s.size() && !hs_space(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

std::string_view content_length_of(std::string_view head, std::optional<uint64_t> &length) {
  const auto v = request_header(head, "content-length");
  length = v ? parse_length(*v) : std::nullopt;
  return v.value_or(std::string_view{});
}

// The whole of the regular file open on `fd` (closed here), or none: not a
// regular file, larger than kMaxUiFile, or shorter than its size.
std::optional<std::string> read_regular_file(int fd) {
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxUiFile) {
    std::string bytes(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// `rel` opened inside `ui_dir` in two system calls, or -1. The kernel resolves
// every link and refuses any step out of the directory (an absolute link, or
// ".." above it), so a file it opens is one the resolved-path check below would
// also serve; anything it refuses (including a kernel without openat2) goes to
// that check, which decides.
int open_beneath(const std::string &ui_dir, const std::filesystem::path &rel) {
#ifdef SYS_openat2
  const int dir = ::open(ui_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = int(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  ::close(dir);
  return fd;
#else
  (void)ui_dir;
  (void)rel;
  return -1;
#endif
}

// The file by its resolved path: both the UI directory and the file are
// resolved (links followed) and the file must lie inside the directory.
std::optional<std::string> read_ui_file_resolved(const std::string &ui_dir, const std::filesystem::path &rel) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::canonical(ui_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Inside the UI directory, compared component by component, links resolved.
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return std::nullopt;
  }
  // The resolved path has no links left: a link swapped in since is not
  // followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return read_regular_file(fd);
}

}  // namespace

std::string_view Request::path_only() const {
  const std::string_view p = path;
  return p.substr(0, p.find('?'));
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto *s = reinterpret_cast<const unsigned char *>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // Sequence length and the range of the second byte (the well-formed table).
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        const unsigned b = s[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");  // the maximal ill-formed part counts once
      i += k;
    }
  }
  return out;
}

std::optional<uint64_t> parse_length(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string_view> request_header(std::string_view head, std::string_view name) {
  head = head.substr(0, head.find(kTerminator));
  size_t pos = head.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  while (pos <= head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (hs_iequals(hs_trim(line.substr(0, colon)), name)) return hs_trim(line.substr(colon + 1));
    }
    if (end == head.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

bool names(std::string_view requested, std::string_view asset) {
  if (requested == asset) return true;
  return requested.size() > asset.size() && requested.ends_with(asset) &&
         requested[requested.size() - asset.size() - 1] == '/';
}

bool request_complete(vesk_core::ByteSpan received) {
  const std::string_view r = vesk_core::as_chars(received);
  const size_t at = r.size() >= 4 ? r.find(kTerminator) : std::string_view::npos;
  if (at == std::string_view::npos) return r.size() > kMaxHead;
  // A head over the limit is refused whether or not its blank line came in the same read.
  if (at > kMaxHead) return true;
  std::optional<uint64_t> length;
  content_length_of(r.substr(0, at), length);
  const uint64_t want = length.value_or(0);
  return want > kMaxBody || r.size() - at - kTerminator.size() >= want;
}

std::variant<Request, std::string_view> read_request(std::string_view received) {
  const size_t at = received.size() >= 4 ? received.find(kTerminator) : std::string_view::npos;
  // The whole head counts, ended or not: a long head sent in one piece is no shorter.
  if ((at == std::string_view::npos ? received.size() : at) > kMaxHead) return "431 Request Header Fields Too Large";
  const std::string_view head_bytes = at == std::string_view::npos ? received : received.substr(0, at);
  const std::string_view after =
      at == std::string_view::npos ? std::string_view{} : received.substr(at + kTerminator.size());
  Request req;
  req.head = lossy_utf8(head_bytes);
  std::optional<uint64_t> length;
  content_length_of(req.head, length);
  const uint64_t want = length.value_or(0);
  if (want > kMaxBody) return "413 Payload Too Large";
  if (after.size() < want) return "400 Bad Request";
  req.body.assign(after.substr(0, size_t(want)));

  std::string_view line = std::string_view(req.head).substr(0, req.head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (req.head.empty()) line = "GET / HTTP/1.1";
  size_t pos = 0;
  req.method = std::string(hs_next_word(line, pos).value_or("GET"));
  req.path = std::string(hs_next_word(line, pos).value_or("/"));
  req.content_type = std::string(request_header(req.head, "content-type").value_or("application/json"));
  return req;
}

std::string page_name(std::string_view p) {
  if (p == "/") return "ormek-wallet-dude.html";
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string name;
  name.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    if (p.compare(i, 2, "..") == 0) {
      i += 2;
    } else {
      name.push_back(p[i++]);
    }
  }
  std::erase(name, '\\');
  return name;
}

std::optional<std::string> read_ui_file(const std::string &ui_dir, std::string_view name) {
  if (ui_dir.empty() || name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path rel(name);
  if (rel.is_absolute()) return std::nullopt;
  for (const auto &part : rel) {
    if (part == "..") return std::nullopt;
  }
  if (const int fd = open_beneath(ui_dir, rel); fd >= 0) return read_regular_file(fd);
  return read_ui_file_resolved(ui_dir, rel);
}

std::string_view disk_content_type(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), hs_lower);
  const std::string_view v = n;
  if (v.ends_with(".html") || v.ends_with(".htm")) return "text/html; charset=utf-8";
  if (v.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (v.ends_with(".css")) return "text/css; charset=utf-8";
  if (v.ends_with(".json")) return "application/json";
  if (v.ends_with(".svg")) return "image/svg+xml";
  if (v.ends_with(".png")) return "image/png";
  if (v.ends_with(".ico")) return "image/x-icon";
  if (v.ends_with(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

}  // namespace ormek_top::serve
