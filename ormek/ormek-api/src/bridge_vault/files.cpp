// The vault's two files: the seed file (read once, refused when group or others may read
// it) and the ledger of issued derivation indexes (read at open, appended by prepare).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge_vault/files.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_api::bridge_vault {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string os_text(int err) { return std::strerror(err); }

// Closes on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Streaming UTF-8 check (well-formed sequences only: no overlongs, no surrogates, no
// code point above U+10FFFF).
class Utf8Check {
 public:
  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) {
      if (!ok_) return;
      if (need_ == 0) {
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) { need_ = 1; lo_ = 0x80; hi_ = 0xBF; }
        else if (b == 0xE0) { need_ = 2; lo_ = 0xA0; hi_ = 0xBF; }
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) { need_ = 2; lo_ = 0x80; hi_ = 0xBF; }
        else if (b == 0xED) { need_ = 2; lo_ = 0x80; hi_ = 0x9F; }
        else if (b == 0xF0) { need_ = 3; lo_ = 0x90; hi_ = 0xBF; }
        else if (b >= 0xF1 && b <= 0xF3) { need_ = 3; lo_ = 0x80; hi_ = 0xBF; }
        else if (b == 0xF4) { need_ = 3; lo_ = 0x80; hi_ = 0x8F; }
        else ok_ = false;
        continue;
      }
      if (b < lo_ || b > hi_) { ok_ = false; return; }
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
  }
  bool done() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

}  // namespace

std::optional<uint64_t> json_u64(std::string_view line, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 3);
  needle.append("\"").append(key).append("\":");
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + needle.size();
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
  uint64_t v = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(line[i] - '0'), &v))
      return std::nullopt;
  return v;
}

std::optional<Seed> parse_seed(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.size() != 64) return std::nullopt;
  // Filled in place, so no copy of the secret is left behind.
  std::optional<Seed> seed(std::in_place);
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      vesk_core::secure_wipe(*seed);
      return std::nullopt;
    }
    (*seed)[i] = uint8_t(hi << 4 | lo);
  }
  return seed;
}

std::string normalise_commitment(std::string_view text) {
  std::string_view s = trim(text);
  while (s.starts_with("0x")) s.remove_prefix(2);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

vesk_core::Result<Seed, OpenError> read_seed_file(const std::string& path) {
  using vesk_core::Err;
  Fd f;
  // Not blocking: a FIFO in the seed's place must not stall start-up.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    const int e = errno;
    return Err(OpenError{e, os_text(e)});
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    const int e = errno;
    return Err(OpenError{e, os_text(e)});
  }
  if (S_ISDIR(st.st_mode)) return Err(OpenError{EISDIR, os_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return Err(OpenError{EINVAL, path + " must contain 64 hex characters"});
  // Checked on the descriptor that is read, so a file swapped in after the check is not.
  if ((st.st_mode & 077) != 0) return Err(OpenError{EACCES, std::string(kLooseSeedText)});
  // A seed file is a line of 64 digits; more than this is not one (and is not read whole).
  constexpr size_t kMaxSeedFile = 4096;
  std::string buf(kMaxSeedFile + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      vesk_core::secure_wipe(buf);
      return Err(OpenError{e, os_text(e)});
    }
    if (n == 0) break;
    got += size_t(n);
  }
  std::optional<Seed> seed;
  if (got <= kMaxSeedFile) seed = parse_seed(std::string_view(buf.data(), got));
  vesk_core::secure_wipe(buf);
  if (!seed) return Err(OpenError{EINVAL, path + " must contain 64 hex characters"});
  Seed out = *seed;
  vesk_core::secure_wipe(*seed);
  return out;
}

namespace {

bool u64_text(std::string_view digits, uint64_t* out) {
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return false;
  }
  *out = v;
  return true;
}

// The unsigned number under `key`: "" and the number, or why there is none.
std::string member_u64(const vesk_codec::JsonValue& object, const char* key, uint64_t* out) {
  auto it = object.members.find(key);
  if (it == object.members.end()) return std::string("no \"") + key + "\"";
  if (it->second.kind != vesk_codec::JsonValue::Kind::Number || !u64_text(it->second.text, out))
    return std::string("\"") + key + "\" is not an unsigned 64-bit number";
  return {};
}

// One ledger line read as JSON: "" when it is a note, else why it is not.
std::string read_line(std::string_view line, LedgerEntry* e, std::optional<uint64_t>* lock_id) {
  Utf8Check utf8;
  utf8.feed(line);
  if (!utf8.done()) return "not UTF-8";
  auto v = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(line);
  if (!v.ok()) return "not JSON (" + v.error().message + ")";
  if (v->kind != vesk_codec::JsonValue::Kind::Object) return "not a JSON object";
  if (std::string why = member_u64(*v, "index", &e->index); !why.empty()) return why;
  if (std::string why = member_u64(*v, "value", &e->value); !why.empty()) return why;
  uint64_t id = 0;
  if (member_u64(*v, "lock_id", &id).empty()) *lock_id = id;
  return {};
}

}  // namespace

std::string bad_sibling(const std::string& ledger_path) { return ledger_path + ".bad"; }

vesk_core::Result<LedgerRead, OpenError> read_ledger(const std::string& path) {
  LedgerRead out;
  // A ledger that is there but cannot be read is not an empty one: read as empty, its
  // indexes would be handed out again (the same note commitments published twice).
  auto unreadable = [&](int e) { return vesk_core::Err(OpenError{e, path + ": " + os_text(e)}); };
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // not there (nor can it be appended)
    return unreadable(errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return out;  // nothing can be appended to it either
  std::string text;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    text.append(chunk.data(), size_t(n));
  }

  // Every line is read as the JSON object prepare wrote; a line that is not one is set
  // aside, never guessed at: a guessed index could repeat a later line's real one.
  std::optional<uint64_t> highest;
  auto raise = [&](uint64_t i) { highest = highest ? std::max(*highest, i) : i; };
  std::string kept, bad;
  size_t line_no = 0;
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    const bool torn = nl == std::string::npos;
    if (torn) nl = text.size();
    std::string_view raw(text.data() + from, nl - from);
    from = nl + 1;
    ++line_no;
    std::string_view l = raw;
    if (l.ends_with('\r')) l.remove_suffix(1);
    l = trim(l);
    if (l.empty()) continue;
    LedgerEntry e;
    std::optional<uint64_t> lock_id;
    std::string why = read_line(l, &e, &lock_id);
    // Any index legible in a line is never handed out again, whatever else the line says.
    if (auto i = json_u64(l, "index")) raise(*i);
    if (why.empty()) {
      raise(e.index);
      if (lock_id) out.last_lock_id = out.last_lock_id ? std::max(*out.last_lock_id, *lock_id) : *lock_id;
      out.entries.push_back(e);
      kept.append(raw).push_back('\n');
      continue;
    }
    out.warnings.push_back(path + " line " + std::to_string(line_no) + ": " + why + " \u2014 not loaded, set aside in " +
                           bad_sibling(path));
    bad.append(raw).push_back('\n');
  }
  if (highest) {
    out.exhausted = *highest == UINT64_MAX;
    out.next_index = out.exhausted ? UINT64_MAX : *highest + 1;
  }

  // The unreadable lines go to the sibling first (durably), and only then leave the
  // ledger; a ledger whose last line has no line end gets one, so the next append starts
  // a line of its own.
  const bool unterminated = !text.empty() && text.back() != '\n';
  if (bad.empty() && !unterminated) return out;
  if (!bad.empty()) {
    if (auto failed = append_durably(bad_sibling(path), bad)) {
      out.warnings.push_back(*failed + " \u2014 the unreadable lines stay in " + path);
      return out;
    }
  }
  if (auto w = vesk_core::write_file_atomic(path, kept, 0600); !w.ok())
    out.warnings.push_back(w.error().message + " \u2014 " + path + " still holds the lines set aside");
  return out;
}

std::string ledger_line(uint64_t lock_id, uint64_t index, u128 value, std::string_view cm) {
  std::string s = "{\"lock_id\":" + std::to_string(lock_id) + ",\"index\":" + std::to_string(index) +
                  ",\"value\":" + dec_u128(value) + ",\"cm\":\"";
  s.append(cm).append("\"}\n");
  return s;
}

std::string dec_u128(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  size_t i = sizeof buf;
  while (v) {
    buf[--i] = char('0' + int(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - i);
}

namespace {
// Creates `dir` and its missing ancestors, each new one the owner's only (0700); 0 or
// the errno of the first step that failed.
int make_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path up = dir.parent_path();
  if (!up.empty() && up != dir)
    if (int e = make_dirs(up); e != 0) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}
}  // namespace

std::optional<std::string> append_durably(const std::string& path, std::string_view text) {
  auto fail = [&](int e) { return std::optional<std::string>(path + ": " + os_text(e)); };
  const std::filesystem::path p(path);
  const std::filesystem::path dir = p.parent_path();
  if (!dir.empty())
    if (int e = make_dirs(dir); e != 0) return fail(e);
  Fd f;
  bool created = true;
  f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f.fd < 0 && errno == EEXIST) {
    created = false;
    f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  }
  if (f.fd < 0) return fail(errno);
  // Where the text starts: a write that stops part way (a full disk) is cut back to it,
  // or the next append would run on from the cut line, and the reader would set both
  // aside, the later one's note with them.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  // One write: the lines of one prepare reach the file whole and together.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (done > 0) (void)::ftruncate(f.fd, st.st_size);  // a shrink needs no space; the write's error is the answer
      return fail(e);
    }
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) return fail(errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (created) {
    // The new file's name is durable only once its directory is.
    Fd d;
    d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0) return fail(errno);
    if (::fsync(d.fd) != 0) return fail(errno);
  }
  return std::nullopt;
}

}  // namespace ormek_api::bridge_vault
