#include "engine_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "vesk_search/engine.hpp"
#include "vesk_search/tokenizer.hpp"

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

std::string_view trimmed_prefix(std::string_view s, size_t chars) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white(next_scalar(s, next))) break;
    begin = next;
  }
  const std::string_view rest = s.substr(begin);
  const std::string_view head = scalar_prefix(rest, chars);
  // Something other than white space after the head: the trimmed text runs past it, so
  // its first characters are the head's. Otherwise the trimmed text ends inside it.
  for (size_t i = head.size(); i < rest.size();) {
    if (!is_white(next_scalar(rest, i))) return head;
  }
  return trim_white(head);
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

bool lowers_to(std::string_view raw, std::string_view folded) {
  if (raw.size() != folded.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (lower_ascii(raw[i]) != folded[i]) return false;
  }
  return true;
}

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// Whether `needle` starts at `at` of `t` (room for it known); with `fold`, `t` reads
// lower-cased (ASCII) and `needle` is lower-case. 16 bytes at a time where there are 16.
bool matches_at(const char* t, std::string_view needle, bool fold) {
  const size_t n = needle.size();
  if (!fold) return std::memcmp(t, needle.data(), n) == 0;
  size_t j = 0;
#if defined(__SSE2__)
  const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), case_bit = _mm_set1_epi8(0x20);
  auto lowered = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compares: bytes from 0x80 up read as negative, never capitals.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, before_a), _mm_cmplt_epi8(x, after_z));
    return _mm_or_si128(x, _mm_and_si128(upper, case_bit));
  };
  auto same16 = [&](size_t off) {
    const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(needle.data() + off));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(lowered(t + off), want)) == 0xFFFF;
  };
  if (n >= 16) {
    for (; j + 16 <= n; j += 16) {
      if (!same16(j)) return false;
    }
    return j == n || same16(n - 16);  // the tail: the last 16 bytes, read again in part
  }
#endif
  for (; j < n; ++j) {
    if (lower_ascii(t[j]) != needle[j]) return false;
  }
  return true;
}

// Bytes compared against needles by this thread's finds (see compared_bytes()).
thread_local uint64_t t_compared = 0;

// The first place at or after `from` where `needle` (not empty) starts in `t`, or npos,
// by Knuth-Morris-Pratt: each byte of `t` is read once and at most as many steps back
// are taken in the needle as steps forward, whatever the needle and the text.
size_t find_linear(std::string_view t, std::string_view needle, size_t from, bool fold) {
  const size_t n = needle.size();
  // fail[k]: the longest proper border of needle[0, k + 1).
  std::vector<uint32_t> fail(n, 0);
  for (size_t k = 1, b = 0; k < n; ++k) {
    while (b > 0 && needle[k] != needle[b]) b = fail[b - 1];
    if (needle[k] == needle[b]) ++b;
    fail[k] = uint32_t(b);
  }
  uint64_t steps = 2 * n;
  size_t matched = 0;
  for (size_t i = from; i < t.size(); ++i) {
    const char c = fold ? lower_ascii(t[i]) : t[i];
    steps += 2;
    while (matched > 0 && needle[matched] != c) matched = fail[matched - 1];
    if (needle[matched] == c) ++matched;
    if (matched == n) {
      t_compared += steps;
      return i + 1 - n;
    }
  }
  t_compared += steps;
  return std::string_view::npos;
}

// What the anchored search may spend on verifications. Each costs up to the needle's
// length, and where the first and last bytes keep matching (a long needle against a
// periodic text: "0,0,...,0,1,0" in "[0,0,0,...]") every position would cost that much,
// the needle's length times the text's. Past kPerByte bytes compared for every byte
// passed, and kSlack needles' worth, the rest is searched by find_linear.
struct VerifyBudget {
  static constexpr size_t kPerByte = 8, kSlack = 8;
  size_t from, n;
  uint64_t charged = 0;
  VerifyBudget(size_t from_, size_t n_) : from(from_), n(n_) {}
  ~VerifyBudget() { t_compared += charged; }
  VerifyBudget(const VerifyBudget&) = delete;
  VerifyBudget& operator=(const VerifyBudget&) = delete;
  // Charges a verification at `at`; false once the budget is spent.
  bool allows(size_t at) {
    charged += n;
    return charged <= kPerByte * uint64_t(at - from) + kSlack * uint64_t(n);
  }
};

// The first place at or after `from` where `needle` (not empty) starts in `t`, or npos;
// with `fold`, as matches_at reads them. Positions whose first and last bytes both
// match are found 16 (32 with AVX2) at a time and only they are compared in full:
// hashes and heights, mostly digits, would stop a search by first byte every few bytes.
// A letter anchor matches a byte in either case (c | 0x20 equals a lower-case letter only
// for that letter and its capital); other bytes match themselves alone.
size_t find_scalar_tail(std::string_view t, std::string_view needle, size_t i, bool fold, VerifyBudget& budget) {
  const size_t n = needle.size();
  const char first = needle[0], last = needle[n - 1];
  const bool fold_first = fold && is_lower_letter(first), fold_last = fold && is_lower_letter(last);
  const size_t end = t.size() - n + 1;  // one past the last start
  for (; i < end; ++i) {
    const char a = fold_first ? char(t[i] | 0x20) : t[i];
    const char b = fold_last ? char(t[i + n - 1] | 0x20) : t[i + n - 1];
    if (a == first && b == last) {
      if (!budget.allows(i)) return find_linear(t, needle, i, fold);
      if (matches_at(t.data() + i, needle, fold)) return i;
    }
  }
  return std::string_view::npos;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) size_t find_anchored_avx2(std::string_view t, std::string_view needle, size_t from,
                                                          bool fold, VerifyBudget& budget) {
  const size_t n = needle.size();
  const char first = needle[0], last = needle[n - 1];
  const bool fold_first = fold && is_lower_letter(first), fold_last = fold && is_lower_letter(last);
  const size_t end = t.size() - n + 1;
  size_t i = from;
  const __m256i want_first = _mm256_set1_epi8(first), want_last = _mm256_set1_epi8(last);
  const __m256i case_first = _mm256_set1_epi8(fold_first ? 0x20 : 0), case_last = _mm256_set1_epi8(fold_last ? 0x20 : 0);
  for (; i + 32 <= end; i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.data() + i)), case_first);
    const __m256i b =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.data() + i + n - 1)), case_last);
    unsigned mask = unsigned(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_last))));
    while (mask) {
      const size_t at = i + size_t(__builtin_ctz(mask));
      if (!budget.allows(at)) return find_linear(t, needle, at, fold);
      if (matches_at(t.data() + at, needle, fold)) return at;
      mask &= mask - 1;
    }
  }
  if (i + 16 <= end) {
    // One step of 16 before the last few bytes.
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)),
                                   _mm256_castsi256_si128(case_first));
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + n - 1)),
                                   _mm256_castsi256_si128(case_last));
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, _mm256_castsi256_si128(want_first)),
                                                             _mm_cmpeq_epi8(b, _mm256_castsi256_si128(want_last)))));
    while (mask) {
      const size_t at = i + size_t(__builtin_ctz(mask));
      if (!budget.allows(at)) return find_linear(t, needle, at, fold);
      if (matches_at(t.data() + at, needle, fold)) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
  return find_scalar_tail(t, needle, i, fold, budget);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t find_anchored(std::string_view t, std::string_view needle, size_t from, bool fold) {
  const size_t n = needle.size();
  if (from > t.size() || t.size() - from < n) return std::string_view::npos;
  VerifyBudget budget(from, n);
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2) return find_anchored_avx2(t, needle, from, fold, budget);
#endif
  const char first = needle[0], last = needle[n - 1];
  const bool fold_first = fold && is_lower_letter(first), fold_last = fold && is_lower_letter(last);
  size_t i = from;
  const size_t end = t.size() - n + 1;  // one past the last start
#if defined(__SSE2__)
  const __m128i want_first = _mm_set1_epi8(first), want_last = _mm_set1_epi8(last);
  const __m128i case_first = _mm_set1_epi8(fold_first ? 0x20 : 0), case_last = _mm_set1_epi8(fold_last ? 0x20 : 0);
  for (; i + 16 <= end; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)), case_first);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + n - 1)), case_last);
    unsigned mask = unsigned(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    while (mask) {
      const size_t at = i + size_t(__builtin_ctz(mask));
      if (!budget.allows(at)) return find_linear(t, needle, at, fold);
      if (matches_at(t.data() + at, needle, fold)) return at;
      mask &= mask - 1;
    }
  }
#endif
  return find_scalar_tail(t, needle, i, fold, budget);
}

uint32_t count_anchored(std::string_view t, std::string_view needle, bool fold) {
  uint32_t count = 0;
  for (size_t at = find_anchored(t, needle, 0, fold); at != std::string_view::npos;
       at = find_anchored(t, needle, at + needle.size(), fold)) {
    ++count;
  }
  return count;
}

}  // namespace

uint64_t compared_bytes() { return t_compared; }

size_t find_exact(std::string_view hay, std::string_view needle, size_t from) {
  return needle.empty() ? hay.find(needle, from) : find_anchored(hay, needle, from, false);
}

size_t find_folded(Folded hay, std::string_view needle, size_t from) {
  if (!hay.raw_ascii) return needle.empty() ? hay.text.find(needle, from) : find_exact(hay.text, needle, from);
  // The text reads without capitals, and without bytes from 0x80 up unless it holds
  // some: a needle with them is never in it.
  for (char c : needle) {
    if ((static_cast<unsigned char>(c) >= 0x80 && !hay.has_high) || (c >= 'A' && c <= 'Z')) {
      return std::string_view::npos;
    }
  }
  if (needle.empty()) return from <= hay.text.size() ? from : std::string_view::npos;
  return find_anchored(hay.text, needle, from, true);
}

FoldedNeedle::FoldedNeedle(std::string_view needle) : needle_(needle) {
  for (char c : needle) {
    has_upper_ = has_upper_ || (c >= 'A' && c <= 'Z');
    has_high_ = has_high_ || static_cast<unsigned char>(c) >= 0x80;
  }
}

uint32_t FoldedNeedle::count(Folded hay) const {
  if (!hay.raw_ascii) return count_anchored(hay.text, needle_, false);
  // As find_folded: the text reads without capitals, and without bytes from 0x80 up
  // unless it holds some.
  if (has_upper_ || (has_high_ && !hay.has_high)) return 0;
  return count_anchored(hay.text, needle_, true);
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
