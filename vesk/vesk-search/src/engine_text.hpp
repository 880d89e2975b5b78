// Text helpers of the engine's queries: Unicode white space, line walking, substring
// counting, wall-clock milliseconds. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk_search::text {

// The text without leading and trailing White_Space characters.
std::string_view trim_white(std::string_view s);
// The first `chars` characters of trim_white(s), reading no further than they reach (and
// the white space right after them).
std::string_view trimmed_prefix(std::string_view s, size_t chars);
// Number of maximal runs of characters that are not White_Space.
size_t white_separated_words(std::string_view s);

// The first occurrence of `needle` (not empty) in `hay` at or after `from`, or npos:
// string_view::find, faster on texts of digits and hex. Linear in the text whatever the
// needle (as is every finder and counter here): a needle whose first and last bytes
// keep matching is found by Knuth-Morris-Pratt past a few verifications a byte.
size_t find_exact(std::string_view hay, std::string_view needle, size_t from = 0);
// Bytes compared against needles by this thread's finds so far (verifications charged
// at the needle's length, the linear search's steps): the work they cost, for tests.
uint64_t compared_bytes();
// Non-overlapping occurrences of `needle` (not empty) in `hay`, left to right.
inline uint32_t count_occurrences(std::string_view hay, std::string_view needle) {
  uint32_t n = 0;
  for (size_t at = find_exact(hay, needle); at != std::string_view::npos; at = find_exact(hay, needle, at + needle.size())) ++n;
  return n;
}
inline bool contains(std::string_view hay, std::string_view needle) {
  return find_exact(hay, needle) != std::string_view::npos;
}

// A folded text: the folded bytes, or a text itself (`raw_ascii`), A-Z lower-cased as it
// is read, when that is all its folding does: always for ASCII, and for texts whose other
// characters fold to themselves (`has_high`: bytes from 0x80 up, read as they are). The
// engine keeps no second copy of such documents.
struct Folded {
  std::string_view text;
  bool raw_ascii = false;
  bool has_high = false;
};
// The first occurrence of `needle` (folded, not empty) at or after `from`, or npos.
size_t find_folded(Folded hay, std::string_view needle, size_t from = 0);
inline uint32_t count_folded(Folded hay, std::string_view needle) {
  if (!hay.raw_ascii) return count_occurrences(hay.text, needle);
  uint32_t n = 0;
  for (size_t at = find_folded(hay, needle); at != std::string_view::npos; at = find_folded(hay, needle, at + needle.size())) ++n;
  return n;
}
// A folded needle (not empty) counted in many texts: count_folded's answers, the needle
// read once. Keeps a view of `needle`.
class FoldedNeedle {
 public:
  explicit FoldedNeedle(std::string_view needle);
  uint32_t count(Folded hay) const;

 private:
  std::string_view needle_;
  bool has_upper_ = false, has_high_ = false;
};
inline bool contains_folded(Folded hay, std::string_view needle) {
  return needle.empty() || find_folded(hay, needle) != std::string_view::npos;
}
bool equals_folded(Folded a, std::string_view b);
// Bytes [pos, pos + n) of the folded text.
std::string folded_bytes(Folded f, size_t pos, size_t n);
// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
// True when `folded` is `raw` with A-Z lower-cased and every other byte as it is.
bool lowers_to(std::string_view raw, std::string_view folded);

// Calls fn(line_number, line) for each line: split at "\n", a "\r" right before it
// dropped, the text after the last "\n" a line only when not empty. fn returns false to
// stop the walk.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
  uint32_t number = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (!fn(number, line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// Wall-clock milliseconds since the Unix epoch; none when the clock reads before it.
std::optional<uint64_t> wall_ms();
// wall_ms(), 0 before the epoch.
inline uint64_t wall_ms_or_zero() { return wall_ms().value_or(0); }

}  // namespace vesk_search::text
