#include "engine_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "vesk_search/engine.hpp"

namespace vesk_search::text {
namespace {

// Decodes the scalar at `i` and moves past it; an invalid byte reads as U+FFFD.
UChar32 next_scalar(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
  i = size_t(at);
  return c < 0 ? 0xFFFD : c;
}

bool is_white(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::atomic<WallClock> g_clock{nullptr};

}  // namespace

std::string_view trim_white(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white(next_scalar(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!is_white(next_scalar(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

size_t white_separated_words(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    bool white = is_white(next_scalar(s, i));
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
}  // namespace

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

size_t find_folded(Folded hay, std::string_view needle, size_t from) {
  if (!hay.raw_ascii) return hay.text.find(needle, from);
  // Folded ASCII is ASCII without capitals: a needle with other bytes is never in it.
  for (char c : needle) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return std::string_view::npos;
  }
  if (needle.empty()) return from <= hay.text.size() ? from : std::string_view::npos;
  const std::string_view t = hay.text;
  auto matches_at = [&](size_t i) {
    size_t j = 0;
    while (j < needle.size() && lower_ascii(t[i + j]) == needle[j]) ++j;
    return j == needle.size();
  };
  // A byte that is no letter reads the same in any case: memchr finds it, the rest is
  // compared around it (hashes and heights are mostly digits).
  size_t anchor = 0;
  while (anchor < needle.size() && needle[anchor] >= 'a' && needle[anchor] <= 'z') ++anchor;
  if (anchor < needle.size()) {
    for (size_t i = from + anchor; i < t.size();) {
      const void* p = std::memchr(t.data() + i, needle[anchor], t.size() - i);
      if (!p) return std::string_view::npos;
      const size_t at = size_t(static_cast<const char*>(p) - t.data());
      const size_t start = at - anchor;
      if (start + needle.size() > t.size()) return std::string_view::npos;
      if (matches_at(start)) return start;
      i = at + 1;
    }
    return std::string_view::npos;
  }
  // Only letters: the next place of the first letter in either case, each found by memchr.
  const char lower = needle[0], upper = char(lower - 32);
  auto next = [&](char c, size_t i) {
    if (i >= t.size()) return t.size();
    const void* p = std::memchr(t.data() + i, c, t.size() - i);
    return p ? size_t(static_cast<const char*>(p) - t.data()) : t.size();
  };
  size_t at_lower = next(lower, from), at_upper = next(upper, from);
  while (true) {
    const size_t i = std::min(at_lower, at_upper);
    if (i + needle.size() > t.size()) return std::string_view::npos;
    if (matches_at(i)) return i;
    if (i == at_lower) at_lower = next(lower, i + 1);
    else at_upper = next(upper, i + 1);
  }
}

bool equals_folded(Folded a, std::string_view b) {
  if (!a.raw_ascii) return a.text == b;
  if (a.text.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (lower_ascii(a.text[i]) != b[i]) return false;
  }
  return true;
}

std::string folded_bytes(Folded f, size_t pos, size_t n) {
  std::string out(f.text.substr(std::min(pos, f.text.size()), n));
  if (f.raw_ascii) {
    for (char& c : out) c = lower_ascii(c);
  }
  return out;
}

std::optional<uint64_t> wall_ms() {
  int64_t ms;
  if (WallClock clock = g_clock.load(std::memory_order_relaxed)) {
    ms = clock();
  } else {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  if (ms < 0) return std::nullopt;
  return uint64_t(ms);
}

}  // namespace vesk_search::text

namespace vesk_search {
void set_wall_clock_for_testing(WallClock clock) { text::g_clock.store(clock); }
}  // namespace vesk_search
