#include "engine_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <chrono>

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
