#pragma once
// The correction look-up of the query intelligence: an open-addressing multimap from the
// hash of (first character, tail with up to two bytes deleted) to word ids, and the
// bounded byte edit distance that confirms each candidate. Hash collisions only add
// candidates, which the distance then rejects.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk_search::query_intel::detail {

// Words longer than this are scanned rather than indexed (the tokenizer never yields one).
inline constexpr std::size_t kIndexedBytes = 64;

// Byte length of the first character of `w` (a lead byte and its continuation bytes).
inline std::size_t first_char_bytes(std::string_view w) {
  if (w.empty()) return 0;
  const auto lead = static_cast<unsigned char>(w[0]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  n = std::min(n, w.size());
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(w[i]) & 0xC0) != 0x80) return i;
  }
  return n;
}

inline std::uint64_t variant_key(std::string_view first, const unsigned char* tail, std::size_t len) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : first) h = (h ^ c) * 0x100000001b3ULL;
  h = (h ^ 0xFFu) * 0x100000001b3ULL;  // 0xFF never occurs in UTF-8: a clean separator
  for (std::size_t i = 0; i < len; ++i) h = (h ^ tail[i]) * 0x100000001b3ULL;
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

// Calls fn(key) once for each distinct variant key of `w`.
template <class Fn>
void for_each_variant_key(std::string_view w, Fn&& fn) {
  const std::size_t fb = first_char_bytes(w);
  const std::string_view first = w.substr(0, fb);
  const auto* tail = reinterpret_cast<const unsigned char*>(w.data() + fb);
  const std::size_t n = w.size() - fb;
  std::vector<std::uint64_t> keys;
  keys.reserve(1 + n + n * (n > 0 ? n - 1 : 0) / 2);
  std::vector<unsigned char> buf(n);
  keys.push_back(variant_key(first, tail, n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = 0;
    for (std::size_t x = 0; x < n; ++x) {
      if (x != i) buf[k++] = tail[x];
    }
    keys.push_back(variant_key(first, buf.data(), k));
    for (std::size_t j = i + 1; j < n; ++j) {
      k = 0;
      for (std::size_t x = 0; x < n; ++x) {
        if (x != i && x != j) buf[k++] = tail[x];
      }
      keys.push_back(variant_key(first, buf.data(), k));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (std::uint64_t k : keys) fn(k);
}

// The byte Levenshtein distance of a and b (insert, delete, substitute at 1 each) when
// they begin with the same character, their lengths differ by at most `max` and the
// distance is at most `max`; otherwise nothing.
inline std::optional<std::size_t> bounded_distance(std::string_view a, std::string_view b, std::size_t max) {
  const std::size_t fa = first_char_bytes(a);
  if (fa == 0 || a.substr(0, fa) != b.substr(0, first_char_bytes(b))) return std::nullopt;
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > max) return std::nullopt;
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > max) return std::nullopt;  // every later row is at least this
    prev.swap(cur);
  }
  const std::size_t d = prev[b.size()];
  if (d > max) return std::nullopt;
  return d;
}

// Each slot packs the upper 32 bits of a variant key with a word id (0 marks an empty
// slot): 8 bytes per entry. Sharing 32 key bits with another variant only adds a
// candidate that the edit distance rejects.
class DeletionIndex {
 public:
  void insert(std::uint64_t key, std::uint32_t id) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();  // load at most 3/4
    place(pack(key, id));
    ++used_;
  }

  template <class Fn>
  void for_each(std::uint64_t key, Fn&& fn) const {
    if (slots_.empty()) return;
    const std::uint32_t tag = tag_of(key);
    for (std::size_t pos = position(tag); slots_[pos] != 0; pos = (pos + 1) & mask_) {
      if (static_cast<std::uint32_t>(slots_[pos] >> 32) == tag) fn(static_cast<std::uint32_t>(slots_[pos]));
    }
  }

  std::size_t size() const { return used_; }

 private:
  static std::uint32_t tag_of(std::uint64_t key) {
    const auto tag = static_cast<std::uint32_t>(key >> 32) ^ static_cast<std::uint32_t>(key);
    return tag == 0 ? 1 : tag;
  }
  static std::uint64_t pack(std::uint64_t key, std::uint32_t id) {
    return (static_cast<std::uint64_t>(tag_of(key)) << 32) | id;
  }
  std::size_t position(std::uint32_t tag) const {
    std::uint64_t h = tag;
    h ^= h >> 16;
    h *= 0x85ebca6bULL;
    h ^= h >> 13;
    h *= 0xc2b2ae35ULL;
    h ^= h >> 16;
    return static_cast<std::size_t>(h) & mask_;
  }
  void place(std::uint64_t entry) {
    std::size_t pos = position(static_cast<std::uint32_t>(entry >> 32));
    while (slots_[pos] != 0) pos = (pos + 1) & mask_;
    slots_[pos] = entry;
  }
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    const std::size_t cap = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::uint64_t e : old) {
      if (e != 0) place(e);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vesk_search::query_intel::detail
