// The egress ledger: one JSON line per request that left for an off-device model.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "ormek_veil/veil.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_veil {
namespace {

// Turns each departed request into one JSON line, appends it to a private file, and reads such
// text back into totals and a printable report. On the way out, new_at fills an entry,
// to_json_line serializes it and ledger_append writes it under a file lock. On the way back,
// ledger_summary picks fields out of each line by key search rather than with a full JSON parser,
// so the key names and the escaping used by the writer and the reader must change together. The
// file itself is the only state shared between calls.
constexpr mode_t LEDGER_MODE = 0600;
constexpr mode_t DIR_MODE = 0700;

// Reads errno, so it has to run before any other call that may change it; the error paths below
// take the code before they close the descriptor.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates each missing directory of `dir` (owner-only).
std::error_code make_dirs(const std::string& dir) {
  // Starting at 1 keeps the root slash from yielding an empty prefix. For "/a/b" the prefixes
  // tried are "/a" (i = 2) and "/a/b" (i = 4, the end).
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), DIR_MODE) != 0 && errno != EEXIST) return last_error();
  }
  // EEXIST above is also what mkdir gives for a plain file of that name, so the final path is
  // checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Appends one code point as one to four bytes, with no check for surrogates: read_string rejects
// those before calling. 0xE9, for example, becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the value of "key": starts in `line`, or npos.
size_t value_after_key(std::string_view line, std::string_view key) {
  // The pattern includes both quotes and the colon. Inside a value written by json_str a quote is
  // preceded by a backslash, so sent text that quotes a key of its own reads as \"bytes\": and
  // does not match.
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":";
  const size_t at = line.find(pattern);
  return at == std::string_view::npos ? at : at + pattern.size();
}

// The JSON string starting right after its opening quote; false when unreadable.
bool read_string(std::string_view s, std::string& out) {
  // Ends at the first unescaped quote. Text decoded before a failure stays in `out`, so the caller
  // must drop it when the result is false.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return false;
    const char e = s[i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'u') {
      uint32_t cp = 0;
      size_t k = 0;
      while (k < 4 && i + 1 + k < s.size() && hex_value(s[i + 1 + k]) >= 0) {
        cp = cp * 16 + static_cast<uint32_t>(hex_value(s[i + 1 + k]));
        ++k;
      }
      // One to four hex digits are accepted, none is an error. Surrogate halves have no UTF-8
      // form, so they make the string unreadable.
      if (k == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      append_utf8(out, cp);
      // Leaves i on the last hex digit; the loop's own increment then steps past it.
      i += k;
    } else {
      out.push_back(e);
    }
  }
  return false;
}

// Splits the "redacted" array at commas, without decoding escapes, and gives an empty list when
// the key or the bracket is absent. From ["EMAIL","IP"] it gets EMAIL and IP.
std::vector<std::string> read_kinds(std::string_view line) {
  std::vector<std::string> kinds;
  const size_t v = value_after_key(line, "redacted");
  if (v == std::string_view::npos || v >= line.size() || line[v] != '[') return kinds;
  std::string_view list = line.substr(v + 1);
  // Without a closing bracket find gives npos, and the rest of the line is taken as the list.
  list = list.substr(0, list.find(']'));
  while (true) {
    const size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) kinds.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return kinds;
}

// A missing key and a value that does not begin with a digit both read as 0.
uint64_t number_after_key(std::string_view line, std::string_view key) {
  const size_t v = value_after_key(line, key);
  return v == std::string_view::npos ? 0 : number_at(line.substr(v));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Escaping every line feed is what keeps an entry on a single line of the ledger. Bytes from 0x20
// up, other than quote and backslash, are copied as they are, including those that are not valid
// UTF-8.
std::string json_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Compared as unsigned, because where char is signed a byte of 0x80 or more would be negative
    // and fall into the control-character branch.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

LedgerEntry LedgerEntry::new_at(uint64_t ts, std::string_view destination, std::string_view sent,
                                std::span<const Replacement> redacted) {
  LedgerEntry e;
  e.ts = ts;
  e.destination = destination;
  e.sent = sent;
  // The length of the text before JSON escaping, so it can be smaller than what the line takes up
  // in the file.
  e.bytes = sent.size();
  e.blake3 = vesk_core::hex_encode(vesk_blake3::hash(sent));
  for (const auto& r : redacted) e.redacted.push_back(r.first);
  // unique removes only neighbouring duplicates, hence the sort first: EMAIL, IP, EMAIL becomes
  // EMAIL, IP.
  std::sort(e.redacted.begin(), e.redacted.end());
  e.redacted.erase(std::unique(e.redacted.begin(), e.redacted.end()), e.redacted.end());
  return e;
}

LedgerEntry LedgerEntry::make(std::string_view destination, std::string_view sent,
                              std::span<const Replacement> redacted) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 would wrap to a huge number in the unsigned field, so it is stored as
  // 0, which age_text shows as "?".
  return new_at(secs > 0 ? static_cast<uint64_t>(secs) : 0, destination, sent, redacted);
}

std::string LedgerEntry::to_json_line() const {
  std::string kinds;
  for (size_t i = 0; i < redacted.size(); ++i) {
    if (i) kinds += ',';
    kinds += '"';
    kinds += kind_name(redacted[i]);
    kinds += '"';
  }
  // Hash and kind names go in unescaped, being plain hex digits and fixed words; destination and
  // sent text are free text and need json_str.
  std::string line = "{\"ts\":" + std::to_string(ts) + ",\"destination\":" + json_str(destination) +
                     ",\"bytes\":" + std::to_string(bytes) + ",\"blake3\":\"" + blake3 + "\",\"redacted\":[" + kinds +
                     "],\"sent\":" + json_str(sent) + "}\n";
  return line;
}

vesk_core::Result<void, std::error_code> ledger_append(const std::string& path, const LedgerEntry& entry) {
  const size_t slash = path.rfind('/');
  // A bare file name or a file directly under the root has no parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (std::error_code ec = make_dirs(path.substr(0, slash))) return vesk_core::Err(ec);
  }
  // Owner-only, appended, never through a symbolic link planted at the ledger's name (read
  // too, for its last byte).
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LEDGER_MODE);
  if (fd < 0) return vesk_core::Err(last_error());
  struct stat st {};
  // O_NOFOLLOW rules out a link but not a device, pipe or other special file, so the open
  // descriptor is checked too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::error_code ec = errno ? last_error() : std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return vesk_core::Err(ec);
  }
  // A ledger left readable by others is made private again.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, LEDGER_MODE) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return vesk_core::Err(ec);
  }
  std::string line = entry.to_json_line();
  // A line an earlier write left cut (a full disk) must not swallow this one, so it starts
  // on a line of its own (the reader takes each line alone, an empty one as nothing). The
  // file is never cut back: another writer's line may follow the cut one by now. The lock
  // keeps a concurrent writer from taking the last byte of a line still being written.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Starts as a line feed so that an empty file, or one whose last byte can't be read, gets no
  // extra blank line.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  size_t done = 0;
  std::error_code ec;
  // A write may take only part of the line; the loop goes on from `done`, still under the lock,
  // and retries when a signal interrupts it.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing also gives up the lock. A close error is reported only when no write error came before
  // it.
  if (::close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
  if (ec) return vesk_core::Err(ec);
  return {};
}

uint64_t number_at(std::string_view text) noexcept {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v never wraps: 18446744073709551615 is still accepted, while
    // the same number ending in 6 gives 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

LedgerSummary ledger_summary(std::string_view text, size_t keep) {
  LedgerSummary sum;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t d = value_after_key(line, "destination");
    // A line counts as a send only if it has a readable destination string; absent numbers or
    // kinds just read as 0 or an empty list.
    if (d == std::string_view::npos || d >= line.size() || line[d] != '"') continue;
    std::string destination;
    if (!read_string(line.substr(d + 1), destination)) continue;
    RecentSend send;
    send.ts = number_after_key(line, "ts");
    send.bytes = number_after_key(line, "bytes");
    send.kinds = read_kinds(line);
    send.destination = std::move(destination);
    ++sum.sends;
    sum.bytes += send.bytes;
    sum.last_ts = std::max(sum.last_ts, send.ts);
    ++sum.by_destination[send.destination];
    for (const auto& k : send.kinds) ++sum.by_kind[k];
    sum.recent.push_back(std::move(send));
  }
  // Sends with equal times keep their file order. The cut to `keep` comes after the totals are
  // added up, so those cover every readable line.
  std::stable_sort(sum.recent.begin(), sum.recent.end(),
                   [](const RecentSend& a, const RecentSend& b) { return a.ts > b.ts; });
  if (sum.recent.size() > keep) sum.recent.resize(keep);
  return sum;
}

// Each unit starts at two of itself: 119 gives "119s ago", 120 "2m ago", 7200 "2h ago" and 172800
// "2d ago". A time later than `now` counts as 0 seconds old.
std::string age_text(uint64_t ts, uint64_t now) {
  if (ts == 0) return "?";
  const uint64_t d = now > ts ? now - ts : 0;
  if (d < 120) return std::to_string(d) + "s ago";
  if (d <= 7199) return std::to_string(d / 60) + "m ago";
  if (d <= 172799) return std::to_string(d / 3600) + "h ago";
  return std::to_string(d / 86400) + "d ago";
}

// Destinations and kinds come out in the sorted order of their maps, recent sends in the order
// ledger_summary left them.
std::string render_summary(const LedgerSummary& s, uint64_t now) {
  if (s.sends == 0) return "🕶 Nothing has ever left this machine for an AI model.";
  std::vector<std::string> lines;
  char kb[64];
  std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(s.bytes) / 1024.0);
  lines.push_back("🕶 " + std::to_string(s.sends) + " request(s) left this machine for an off-device model — " + kb +
                  " KB in total, last " + age_text(s.last_ts, now) + ".");
  std::vector<std::string> items;
  for (const auto& [dest, n] : s.by_destination) items.push_back(dest + " ×" + std::to_string(n));
  lines.push_back("   to: " + join(items, ", "));
  if (!s.by_kind.empty()) {
    items.clear();
    // The number counts requests, not hidden values, since new_at lists a kind once per entry:
    // three addresses masked in one request add 1 to EMAIL.
    for (const auto& [kind, n] : s.by_kind) items.push_back(kind + " in " + std::to_string(n));
    lines.push_back("   hidden before sending (as placeholders, restored only here): " + join(items, ", "));
  } else {
    lines.push_back("   nothing needed hiding in them.");
  }
  for (const auto& r : s.recent) {
    std::string line = "   · " + age_text(r.ts, now) + " → " + r.destination + " (" + std::to_string(r.bytes) + " B)";
    if (!r.kinds.empty()) line += ", hid " + join(r.kinds, "+");
    lines.push_back(std::move(line));
  }
  lines.push_back("   Recovery phrases and secret keys are never sent; a message containing one is refused.");
  return join(lines, "\n");
}

}  // namespace ormek_veil
