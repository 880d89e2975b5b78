#include "ormek_api/lock_feed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_api::lock_feed {
namespace {

std::string sys_error(const std::filesystem::path& p, std::string_view op, int e) {
  std::string s = p.string();
  s += ": ";
  s += op;
  s += ": ";
  s += std::strerror(e);
  return s;
}

bool parse_u64(std::string_view digits, uint64_t* out) {
  if (digits.empty() || digits.size() > 20) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool write_all(int fd, const char* p, size_t n, int* err) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (w == 0) {
      *err = EIO;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool sync_fd(int fd, int* err) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
  return true;
}

}  // namespace

std::string check_line(std::string_view line, uint64_t* id) {
  if (line.size() > kMaxLineBytes) return "longer than " + std::to_string(kMaxLineBytes) + " bytes";
  auto v = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(line);
  if (!v.ok()) return "not JSON (" + v.error().message + ")";
  if (v->kind != vesk_codec::JsonValue::Kind::Object) return "not a JSON object";
  auto it = v->members.find("id");
  if (it == v->members.end()) return "no \"id\" member";
  if (it->second.kind != vesk_codec::JsonValue::Kind::Number || !parse_u64(it->second.text, id))
    return "\"id\" is not an unsigned 64-bit number";
  return {};
}

vesk_core::Result<LockFeedFile, std::string> LockFeedFile::open(const std::filesystem::path& path) {
  LockFeedFile f;
  f.path_ = path;
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return vesk_core::Err(sys_error(path, "open", errno));
  f.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return vesk_core::Err(sys_error(path, "stat", errno));
  if (!S_ISREG(st.st_mode)) return vesk_core::Err(path.string() + ": not a regular file");
  if (created) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto r = vesk_core::fsync_dir(dir); !r.ok()) return vesk_core::Err(path.string() + ": " + r.error().message);
    return f;
  }

  // Read it all: the records are kept in memory by the bridge anyway.
  std::string data;
  data.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::pread(fd, data.data() + got, data.size() - got, off_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return vesk_core::Err(sys_error(path, "read", errno));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  data.resize(got);

  size_t pos = 0;
  size_t line_no = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;  // torn tail, below
    ++line_no;
    const std::string_view line(data.data() + pos, nl - pos);
    uint64_t id = 0;
    std::string why = check_line(line, &id);
    if (why.empty() && id <= f.last_id_)
      why = "id " + std::to_string(id) + " does not follow id " + std::to_string(f.last_id_);
    if (!why.empty()) return vesk_core::Err(path.string() + ": line " + std::to_string(line_no) + ": " + why);
    f.lines_.push_back(FeedLine{id, std::string(line)});
    f.last_id_ = id;
    pos = nl + 1;
  }
  f.size_ = pos;
  if (pos < data.size()) {
    // An append cut short by a crash: that lock was never answered, so it goes.
    if (::ftruncate(fd, off_t(pos)) != 0) return vesk_core::Err(sys_error(path, "truncate", errno));
    int e = 0;
    if (!sync_fd(fd, &e)) return vesk_core::Err(sys_error(path, "fsync", e));
    f.torn_dropped_ = 1;
  }
  return f;
}

LockFeedFile::LockFeedFile(LockFeedFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      last_id_(o.last_id_),
      torn_dropped_(o.torn_dropped_),
      broken_(o.broken_),
      lines_(std::move(o.lines_)) {}

LockFeedFile& LockFeedFile::operator=(LockFeedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    last_id_ = o.last_id_;
    torn_dropped_ = o.torn_dropped_;
    broken_ = o.broken_;
    lines_ = std::move(o.lines_);
  }
  return *this;
}

LockFeedFile::~LockFeedFile() {
  if (fd_ >= 0) ::close(fd_);
}

vesk_core::Result<void, std::string> LockFeedFile::append(uint64_t id, std::string_view line) {
  if (fd_ < 0) return vesk_core::Err(path_.string() + ": not open");
  if (broken_) return vesk_core::Err(path_.string() + ": not written since a failed fsync — restart the node");
  if (line.find('\n') != std::string_view::npos) return vesk_core::Err(path_.string() + ": a record holds a line end");
  uint64_t got = 0;
  if (std::string why = check_line(line, &got); !why.empty()) return vesk_core::Err(path_.string() + ": record " + why);
  if (got != id) return vesk_core::Err(path_.string() + ": record id " + std::to_string(got) + " is not " + std::to_string(id));
  if (id <= last_id_)
    return vesk_core::Err(path_.string() + ": id " + std::to_string(id) + " does not follow id " + std::to_string(last_id_));

  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  int e = 0;
  if (!write_all(fd_, buf.data(), buf.size(), &e)) {
    // Cut back whatever part went out, so the file stays whole lines.
    if (::ftruncate(fd_, off_t(size_)) != 0) broken_ = true;
    return vesk_core::Err(sys_error(path_, "write", e));
  }
  if (!sync_fd(fd_, &e)) {
    // The kernel may have dropped the pages: what the file holds is unknown now.
    broken_ = true;
    return vesk_core::Err(sys_error(path_, "fsync", e));
  }
  size_ += buf.size();
  last_id_ = id;
  return {};
}

}  // namespace ormek_api::lock_feed
