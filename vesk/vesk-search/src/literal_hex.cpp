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
  if (recent_.size() <= kept_size_ / 8 + 4096) return;
  std::vector<uint64_t> merged;
  for (auto from = recent_.begin(); from != recent_.end();) {
    const size_t part = size_t(*from >> (64 - kPartBits));
    const auto to = std::partition_point(from, recent_.end(),
                                         [&](uint64_t e) { return size_t(e >> (64 - kPartBits)) == part; });
    std::vector<uint64_t>& kept = kept_[part];
    merged.clear();
    merged.reserve(kept.size() + size_t(to - from));
    std::set_union(kept.begin(), kept.end(), from, to, std::back_inserter(merged));
    kept_size_ += merged.size() - kept.size();
    kept = std::vector<uint64_t>(merged.begin(), merged.end());
    from = to;
  }
  // Room for the next recent level at once (a batch past it grows it).
  std::vector<uint64_t>().swap(recent_);
  recent_.reserve(kept_size_ / 8 + 4096 + 4096);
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
  for (const std::vector<uint64_t>* level : {&kept_[key >> (64 - kPartBits)], &recent_}) {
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
  size_t n = kept_.capacity() * sizeof(kept_[0]) + recent_.capacity() * sizeof(uint64_t);
  for (const std::vector<uint64_t>& part : kept_) n += part.capacity() * sizeof(uint64_t);
  return n + long_.capacity() * sizeof(long_[0]);
}

}  // namespace vesk_search
