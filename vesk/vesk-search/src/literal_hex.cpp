#include "literal_hex.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk_search {
namespace {

bool hex_byte(uint8_t c, bool lower) {
  if (lower && c >= 'A' && c <= 'F') return true;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// FNV-1a over the run's bytes as the count reads them (A-F lower-cased where `lower`),
// then a final mix so that the top bits depend on every byte.
uint32_t hash_run(const char* p, size_t n, bool lower) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = uint8_t(p[i]);
    if (lower && c >= 'A' && c <= 'F') c |= 0x20;
    h = (h ^ c) * 0x100000001b3ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return uint32_t(h >> 32);
}

void add_runs(std::string_view s, bool lower, HexRunIndex::Runs& out) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && !hex_byte(uint8_t(s[i]), lower)) ++i;
    const size_t start = i;
    while (i < n && hex_byte(uint8_t(s[i]), lower)) ++i;
    const size_t len = i - start;
    if (len < HexRunIndex::kMinRun) continue;
    out.hashes.push_back(hash_run(s.data() + start, len, lower));
    if (len > HexRunIndex::kMinRun) {
      out.longest_over = std::max(out.longest_over, uint32_t(std::min<size_t>(len, UINT32_MAX)));
    }
  }
}

}  // namespace

HexRunIndex::Runs HexRunIndex::runs(std::string_view a, std::string_view b, bool lower_a, bool lower_b) {
  Runs out;
  add_runs(a, lower_a, out);
  add_runs(b, lower_b, out);
  std::sort(out.hashes.begin(), out.hashes.end());
  out.hashes.erase(std::unique(out.hashes.begin(), out.hashes.end()), out.hashes.end());
  return out;
}

bool HexRunIndex::answers(std::string_view needle) {
  return needle.size() >= kMinRun &&
         std::all_of(needle.begin(), needle.end(), [](char c) { return hex_byte(uint8_t(c), false); });
}

uint32_t HexRunIndex::hash(std::string_view run) { return hash_run(run.data(), run.size(), false); }

void HexRunIndex::add(uint32_t slot, const Runs& runs) {
  for (uint32_t h : runs.hashes) recent_.push_back(uint64_t(h) << 32 | slot);
  if (runs.longest_over > 0) long_.emplace_back(slot, runs.longest_over);
}

void HexRunIndex::settle() {
  if (recent_sorted_ == recent_.size()) return;
  const auto mid = recent_.begin() + std::ptrdiff_t(recent_sorted_);
  std::sort(mid, recent_.end());
  std::inplace_merge(recent_.begin(), mid, recent_.end());
  // A replaced document listed again under a run it already had.
  recent_.erase(std::unique(recent_.begin(), recent_.end()), recent_.end());
  recent_sorted_ = recent_.size();
  if (recent_.size() <= kept_.size() / 8 + 4096) return;
  // Merged into room of the exact size: the kept level is most of the index's bytes.
  std::vector<uint64_t> merged;
  merged.reserve(kept_.size() + recent_.size());
  std::set_union(kept_.begin(), kept_.end(), recent_.begin(), recent_.end(), std::back_inserter(merged));
  kept_.swap(merged);
  std::vector<uint64_t>().swap(recent_);
  recent_sorted_ = 0;
}

bool HexRunIndex::candidates(std::string_view needle, size_t limit, std::vector<uint32_t>& out) const {
  out.clear();
  if (long_.size() > kLongScan) return false;
  for (const auto& [slot, longest] : long_) {
    if (longest <= needle.size()) continue;
    if (out.size() == limit) {
      out.clear();
      return false;
    }
    out.push_back(slot);
  }
  const uint64_t key = uint64_t(hash(needle)) << 32;
  for (const std::vector<uint64_t>* level : {&kept_, &recent_}) {
    const auto end = level->begin() + std::ptrdiff_t(level == &recent_ ? recent_sorted_ : level->size());
    for (auto it = std::lower_bound(level->begin(), end, key); it != end && (*it >> 32) == (key >> 32); ++it) {
      out.push_back(uint32_t(*it));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

size_t HexRunIndex::bytes() const {
  return (kept_.capacity() + recent_.capacity()) * sizeof(uint64_t) + long_.capacity() * sizeof(long_[0]);
}

}  // namespace vesk_search
