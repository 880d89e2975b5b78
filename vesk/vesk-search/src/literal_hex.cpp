#include "literal_hex.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk_search {
namespace {

bool hex_byte(uint8_t c, bool lower) {
  if (lower && c >= 'A' && c <= 'F') return true;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A 64-bit mix of the run's bytes as the count reads them, eight at a time, then a final
// mix so that the top bits depend on every byte. A run holds only 0-9, a-f and (read
// lower-cased) A-F, which setting the case bit of every byte lowers and leaves otherwise
// alike: `lower` needs no test of its own.
uint32_t hash_run(const char* p, size_t n, bool /*lower*/) {
  constexpr uint64_t kCase = 0x2020202020202020ull, kMul = 0xff51afd7ed558ccdull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ (w | kCase)) * kMul;
    h ^= h >> 32;
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = (h ^ (w | kCase)) * kMul;
    h ^= h >> 32;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return uint32_t(h >> 32);
}

// The first position from `i` on whose byte is a hex byte (`hex`) or is not one (`!hex`),
// or s.size(). Sixteen bytes are classed at a time: texts of block documents are mostly
// long hex runs between short words.
size_t next_where(std::string_view s, size_t i, bool hex, bool lower) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i a_char = _mm_set1_epi8('a'), five = _mm_set1_epi8(5);
  const __m128i case_bit = _mm_set1_epi8(lower ? 0x20 : 0);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // In [lo, lo + span] as unsigned bytes: min(x - lo, span) == x - lo. Only 'A'-'F' and
    // 'a'-'f' have x | 0x20 in 'a'-'f', so lowering by that bit before the test is exact.
    const __m128i d = _mm_sub_epi8(x, zero_char);
    const __m128i l = _mm_sub_epi8(_mm_or_si128(x, case_bit), a_char);
    const __m128i in = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d), _mm_cmpeq_epi8(_mm_min_epu8(l, five), l));
    unsigned m = unsigned(_mm_movemask_epi8(in));
    if (!hex) m = ~m & 0xffffu;
    if (m != 0) return i + size_t(__builtin_ctz(m));
  }
#endif
  while (i < n && hex_byte(uint8_t(s[i]), lower) != hex) ++i;
  return i;
}

// True when the 16 bytes of `s` from `i` on are all hex bytes.
bool hex_block(std::string_view s, size_t i, bool lower) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i l = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(lower ? 0x20 : 0)), _mm_set1_epi8('a'));
  const __m128i in = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d),
                                  _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l));
  return _mm_movemask_epi8(in) == 0xffff;
#else
  for (size_t k = i; k < i + 16; ++k) {
    if (!hex_byte(uint8_t(s[k]), lower)) return false;
  }
  return true;
#endif
}

// Calls `f(start, len)` for each unbroken run of hex bytes in `s` of at least the indexed
// length, in text order; `f` returns false to stop. Such a run covers a whole block of 16
// bytes at a multiple of 16 from the start (it is at least 31 long), so only the blocks
// are classed until one is all hex, and the run around it is found from there: the
// short hex words and numbers between cost no stop each.
static_assert(HexRunIndex::kMinRun >= 31);
template <class F>
bool each_run(std::string_view s, bool lower, F&& f) {
  const size_t n = s.size();
  size_t done = 0;  // runs ending before here are reported; the byte here is none of theirs
  for (size_t b = 0; b + 16 <= n;) {
    if (!hex_block(s, b, lower)) {
      b += 16;
      continue;
    }
    // The block before was not all hex (or held the end of a run reported): the run
    // starts less than 16 bytes back.
    size_t start = b;
    while (start > done && hex_byte(uint8_t(s[start - 1]), lower)) --start;
    const size_t end = next_where(s, b + 16, false, lower);
    if (end - start >= HexRunIndex::kMinRun && !f(start, end - start)) return false;
    done = end;
    b = (end + 15) / 16 * 16;  // the next run starts past `end`
  }
  return true;
}

// A run of a text: its hash and where its lower-cased bytes were put.
struct FoundRun {
  uint32_t hash, at, size;
};

void add_runs(std::string_view s, bool lower, HexRunIndex::Runs& out, std::vector<FoundRun>& found,
              std::string& bytes) {
  each_run(s, lower, [&](size_t start, size_t len) {
    found.push_back({hash_run(s.data() + start, len, lower), uint32_t(bytes.size()), uint32_t(len)});
    const size_t at = bytes.size();
    bytes.resize(at + len);
    char* lowered = bytes.data() + at;
    const char* in = s.data() + start;
    for (size_t i = 0; i < len; ++i) lowered[i] = char(in[i] | 0x20);  // 0-9 and a-f keep, A-F lower
    if (len > HexRunIndex::kMinRun) {
      out.longest_over = std::max(out.longest_over, uint32_t(std::min<size_t>(len, UINT32_MAX)));
    }
    return true;
  });
}

// What a document's texts hold under `h`: the number of its runs there (0 for none), all
// equal to `run` (set here, lower-cased); -1 for runs that differ.
int run_under(const HexRunIndex::Texts& t, uint32_t h, std::string& run) {
  int found = 0;
  for (auto [s, lower] : {std::pair{t.title, t.lower_title}, std::pair{t.content, t.lower_content}}) {
    const bool alike = each_run(s, lower, [&, s = s, lower = lower](size_t start, size_t len) {
      if (hash_run(s.data() + start, len, lower) != h) return true;
      std::string this_run(s.substr(start, len));
      for (char& c : this_run) c = char(c | 0x20);  // 0-9 and a-f keep, A-F lower
      if (found == 0) {
        run = std::move(this_run);
      } else if (run != this_run) {
        return false;
      }
      found = std::min(found + 1, 2);
      return true;
    });
    if (!alike) return -1;
  }
  return found;
}

}  // namespace

HexRunIndex::Runs HexRunIndex::runs(std::string_view a, std::string_view b, bool lower_a, bool lower_b) {
  Runs out;
  // Every run in text order and their bytes: room the thread keeps (a few runs a document).
  thread_local std::vector<FoundRun> found;
  thread_local std::string bytes;
  found.clear();
  bytes.clear();
  add_runs(a, lower_a, out, found, bytes);
  add_runs(b, lower_b, out, found, bytes);
  if (found.empty()) return out;
  // By hash, each hash's runs in text order: what run_under() reads back under it.
  std::stable_sort(found.begin(), found.end(), [](const FoundRun& x, const FoundRun& y) { return x.hash < y.hash; });
  size_t distinct = 0, kept_bytes = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i == 0 || found[i].hash != found[i - 1].hash) {
      ++distinct;
      kept_bytes += found[i].size;
    }
  }
  out.hashes.reserve(distinct);
  out.known.reserve(distinct);
  out.run_bytes.reserve(kept_bytes);
  for (size_t i = 0; i < found.size();) {
    const std::string_view first(bytes.data() + found[i].at, found[i].size);
    size_t j = i + 1;
    bool alike = true;
    for (; j < found.size() && found[j].hash == found[i].hash; ++j) {
      alike = alike && std::string_view(bytes.data() + found[j].at, found[j].size) == first;
    }
    out.hashes.push_back(found[i].hash);
    out.known.push_back({!alike ? -1 : j - i > 1 ? 2 : 1, uint32_t(out.run_bytes.size()), uint32_t(first.size())});
    out.run_bytes.append(first);
    i = j;
  }
  // A text far above the usual size leaves no room of its size behind.
  if (bytes.capacity() > (size_t(1) << 20)) std::string().swap(bytes);
  if (found.capacity() > (size_t(1) << 14)) std::vector<FoundRun>().swap(found);
  return out;
}

bool HexRunIndex::answers(std::string_view needle) {
  return needle.size() >= kMinRun &&
         std::all_of(needle.begin(), needle.end(), [](char c) { return hex_byte(uint8_t(c), false); });
}

uint32_t HexRunIndex::hash(std::string_view run) { return hash_run(run.data(), run.size(), false); }

void HexRunIndex::add(uint32_t slot, const Runs& runs) {
  for (uint32_t h : runs.hashes) recent_.push_back(uint64_t(h) << 32 | slot);
  if (runs.known.size() == runs.hashes.size()) {
    for (size_t i = 0; i < runs.hashes.size(); ++i) {
      const Runs::Known& k = runs.known[i];
      if (k.at > runs.run_bytes.size() || k.size > runs.run_bytes.size() - k.at) continue;  // not as runs() makes them
      fresh_.push_back({uint64_t(runs.hashes[i]) << 32 | slot, k.found, uint32_t(fresh_bytes_.size()), k.size});
      fresh_bytes_.append(runs.run_bytes, k.at, k.size);
    }
  }
  if (runs.longest_over > 0) long_.emplace_back(slot, runs.longest_over);
}

void HexRunIndex::replaced(uint32_t slot) {
  if (replaced_.size() <= slot / 64) replaced_.resize(slot / 64 + 1);
  replaced_[slot / 64] |= uint64_t(1) << (slot % 64);
}

void HexRunIndex::settle(const TextsOf& texts_of) {
  if (recent_sorted_ == recent_.size()) return;  // nothing added, so nothing fresh
  const auto mid = recent_.begin() + std::ptrdiff_t(recent_sorted_);
  std::sort(mid, recent_.end());
  // A slot listed twice under one hash in a batch is a replaced one, never read: any of
  // its entries will do.
  std::sort(fresh_.begin(), fresh_.end(), [](const Fresh& x, const Fresh& y) { return x.entry < y.entry; });
  // Keys for the hashes now listed more than once: every slot listed under one (and not
  // replaced since) is read once, when the hash is first listed twice or when it joins.
  std::string scratch, run;
  std::vector<uint64_t> repeated;  // entries of documents with the run more than once
  // What the slot's texts hold under h: from its preparation when this batch added it,
  // else read back from the texts.
  auto holds = [&](uint32_t h, uint32_t slot) {
    const uint64_t entry = uint64_t(h) << 32 | slot;
    const auto it = std::partition_point(fresh_.begin(), fresh_.end(), [&](const Fresh& f) { return f.entry < entry; });
    if (it == fresh_.end() || it->entry != entry) return run_under(texts_of(slot, scratch), h, run);
    if (it->found >= 1) run.assign(fresh_bytes_, it->at, it->size);
    return it->found;
  };
  auto learn = [&](uint32_t h, uint32_t slot, std::string& key, bool& first) {
    if (is_replaced(slot) || (!first && key.empty())) return;
    const int found = holds(h, slot);
    if (found == 2) repeated.push_back(uint64_t(h) << 32 | slot);
    if (found < 1) {
      key.clear();  // runs that differ, or none where one was listed: never known
      first = false;
    } else if (first) {
      key = run;
      first = false;
    } else if (key != run) {
      key.clear();
    }
  };
  for (auto from = mid; from != recent_.end();) {
    const uint32_t h = uint32_t(*from >> 32);
    const auto to = std::partition_point(from, recent_.end(), [&](uint64_t e) { return uint32_t(e >> 32) == h; });
    // A hash with a key was listed more than once already: only the new slots to learn
    // (a producer's key in each of its blocks), no look into the levels.
    if (auto it = keys_.find(h); it != keys_.end()) {
      bool first = false;
      for (auto e = from; e != to; ++e) learn(h, uint32_t(*e), it->second, first);
      from = to;
      continue;
    }
    const uint64_t lo = uint64_t(h) << 32, hi = lo | 0xffffffffull;
    const std::vector<uint64_t>& kept = kept_[h >> (32 - kPartBits)];
    const auto kept_from = std::lower_bound(kept.begin(), kept.end(), lo);
    const auto kept_to = std::upper_bound(kept_from, kept.end(), hi);
    const auto old_from = std::lower_bound(recent_.begin(), mid, lo);
    const auto old_to = std::upper_bound(old_from, mid, hi);
    const size_t listed = size_t(kept_to - kept_from) + size_t(old_to - old_from) + size_t(to - from);
    if (listed > 1) {
      auto it = keys_.emplace(h, std::string()).first;
      bool first = true;
      for (auto e = kept_from; e != kept_to; ++e) learn(h, uint32_t(*e), it->second, first);
      for (auto e = old_from; e != old_to; ++e) learn(h, uint32_t(*e), it->second, first);
      for (auto e = from; e != to; ++e) learn(h, uint32_t(*e), it->second, first);
    }
    from = to;
  }
  if (!repeated.empty()) {
    std::sort(repeated.begin(), repeated.end());
    const size_t before = repeated_.size();
    repeated_.insert(repeated_.end(), repeated.begin(), repeated.end());
    std::inplace_merge(repeated_.begin(), repeated_.begin() + std::ptrdiff_t(before), repeated_.end());
    repeated_.erase(std::unique(repeated_.begin(), repeated_.end()), repeated_.end());
  }
  // Passing room: none of it is kept between batches.
  std::vector<Fresh>().swap(fresh_);
  std::string().swap(fresh_bytes_);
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

bool HexRunIndex::candidates(std::string_view needle, size_t limit, std::vector<uint32_t>& out,
                             std::vector<uint32_t>& once) const {
  out.clear();
  once.clear();
  if (long_.size() > kLongScan) return false;
  for (const auto& [slot, longest] : long_) {
    if (longest <= needle.size()) continue;
    if (out.size() == limit) {
      out.clear();
      return false;
    }
    out.push_back(slot);
  }
  const size_t long_n = out.size();
  const uint32_t h = hash(needle);
  const uint64_t key = uint64_t(h) << 32;
  const auto known = keys_.find(h);
  // Runs all known: equal to the needle (each listed slot holds it once) or not (none does,
  // but in a longer run, listed above).
  const bool is_known = known != keys_.end() && !known->second.empty();
  const bool equal = is_known && known->second == needle;
  for (const std::vector<uint64_t>* level : {&kept_[key >> (64 - kPartBits)], &recent_}) {
    const auto end = level->begin() + std::ptrdiff_t(level == &recent_ ? recent_sorted_ : level->size());
    for (auto it = std::lower_bound(level->begin(), end, key); it != end && (*it >> 32) == (key >> 32); ++it) {
      const uint32_t slot = uint32_t(*it);
      if (!is_known || is_replaced(slot) || std::binary_search(repeated_.begin(), repeated_.end(), *it)) {
        out.push_back(slot);
      } else if (equal) {
        once.push_back(slot);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::sort(once.begin(), once.end());
  if (long_n > 0 && !once.empty()) {
    // A slot with a longer run is counted in its texts.
    once.erase(std::remove_if(once.begin(), once.end(),
                              [&](uint32_t slot) { return std::binary_search(out.begin(), out.end(), slot); }),
               once.end());
  }
  return true;
}

size_t HexRunIndex::bytes() const {
  size_t n = kept_.capacity() * sizeof(kept_[0]) + recent_.capacity() * sizeof(uint64_t);
  for (const std::vector<uint64_t>& part : kept_) n += part.capacity() * sizeof(uint64_t);
  n += repeated_.capacity() * sizeof(uint64_t) + replaced_.capacity() * sizeof(uint64_t);
  for (const auto& [h, run] : keys_) n += sizeof(h) + sizeof(run) + 2 * sizeof(void*) + run.capacity();
  return n + keys_.bucket_count() * sizeof(void*) + long_.capacity() * sizeof(long_[0]);
}

}  // namespace vesk_search
