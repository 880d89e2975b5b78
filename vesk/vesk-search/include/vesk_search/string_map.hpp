#pragma once
// Hash maps keyed by text that can be searched with a std::string_view (no temporary
// string per look-up), and two compact forms for tables of many short keys: `HashSlots`
// (numbers found by their hash, the keys kept elsewhere) and `StringTable` (distinct
// strings numbered in adding order, kept end to end).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk_search {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// An open-addressing set of 32-bit numbers, each placed by a 32-bit hash of a key that
// the owner keeps: 8 bytes a place, at most half the places full, no node per entry.
// Look-ups compare keys through the owner's `equal(number)`; a number's hash is kept
// beside it, so growing never needs the keys.
class HashSlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  static uint32_t hash(std::string_view key) noexcept { return uint32_t(StringHash{}(key)); }
  // The number whose key has `h` and for which equal(number) holds, or kNone.
  template <class Equal>
  uint32_t find(uint32_t h, Equal&& equal) const {
    if (places_.empty()) return kNone;
    for (size_t i = h & mask(); places_[i].number != kNone; i = (i + 1) & mask()) {
      if (places_[i].hash == h && equal(places_[i].number)) return places_[i].number;
    }
    return kNone;
  }
  // Adds `number` under `h` (the caller knows no equal key is present).
  void insert(uint32_t h, uint32_t number);
  // Removes `number`, placed under `h`; false when it is not there.
  bool erase(uint32_t h, uint32_t number);
  size_t size() const noexcept { return size_; }
  void clear() noexcept {
    places_.clear();
    size_ = 0;
  }

 private:
  struct Place {
    uint32_t number = kNone;
    uint32_t hash = 0;
  };
  size_t mask() const noexcept { return places_.size() - 1; }
  void grow();
  std::vector<Place> places_;  // a power of two, or empty
  size_t size_ = 0;
};

// Distinct strings numbered 0, 1, ... in adding order, kept end to end in one buffer and
// found through HashSlots: a string costs its bytes and about 24 more.
class StringTable {
 public:
  static constexpr uint32_t kNone = HashSlots::kNone;

  uint32_t find(std::string_view s) const {
    return slots_.find(HashSlots::hash(s), [&](uint32_t n) { return at(n) == s; });
  }
  // The number of `s`, added when new (then `second` is true).
  std::pair<uint32_t, bool> insert(std::string_view s);
  std::string_view at(uint32_t n) const {
    return std::string_view(bytes_).substr(size_t(ends_[n]), size_t(ends_[n + 1] - ends_[n]));
  }
  size_t size() const noexcept { return ends_.size() - 1; }

 private:
  std::string bytes_;
  std::vector<uint64_t> ends_{0};  // string n is [ends_[n], ends_[n + 1]) of bytes_
  HashSlots slots_;
};

}  // namespace vesk_search
