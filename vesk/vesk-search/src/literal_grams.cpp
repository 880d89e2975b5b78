#include "literal_grams.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk_search {
namespace {

bool ascii_gram(uint32_t g) { return (g & 0x808080u) == 0; }
uint32_t ascii_block(uint32_t g) { return (g >> 16) << 7 | ((g >> 8) & 0x7f); }

// One bit per window, for deduplicating a document's windows; cleared after each use.
// Mapped rather than allocated and zero-filled: a page is resident only once a window of
// its own is seen, and a block's text, mostly of a few byte classes, touches about a fifth
// of the 2 MiB. Filled, every thread of the pool that prepares documents kept it all.
class SeenBits {
 public:
  SeenBits() {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A huge page would make the whole of it resident at the first window.
    madvise(p, kBytes, MADV_NOHUGEPAGE);
    words_ = static_cast<uint64_t*>(p);
  }
  SeenBits(const SeenBits&) = delete;
  SeenBits& operator=(const SeenBits&) = delete;
  ~SeenBits() { munmap(words_, kBytes); }
  uint64_t* words() const { return words_; }

 private:
  static constexpr size_t kBytes = (size_t(1) << 24) / 8;
  uint64_t* words_;
};

uint64_t* seen_bits() {
  static thread_local SeenBits bits;
  return bits.words();
}

[[gnu::noinline]] void put_varint_slow(std::vector<uint8_t>& out, uint32_t v) {
  // Lists grow by an eighth, not twice over: a doubled list holds a quarter of its room
  // empty on average, and the lists are most of the index.
  if (out.capacity() - out.size() < 5) out.reserve(out.size() + out.size() / 8 + 16);
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// The common case, a one-byte delta into room already there, inline.
inline void put_varint(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 0x80 && out.capacity() - out.size() >= 5) {
    out.push_back(uint8_t(v));
    return;
  }
  put_varint_slow(out, v);
}

// Appended deltas recoded once they are this long.
constexpr size_t kRecodeBytes = 96;

}  // namespace

const TrigramIndex::List* TrigramIndex::find(uint32_t gram) const {
  if (ascii_gram(gram)) {
    if (ascii_id_.empty() || !ascii_id_[ascii_block(gram)]) return nullptr;
    uint32_t id = (*ascii_id_[ascii_block(gram)])[gram & 0x7f];
    return id ? &lists_[id - 1] : nullptr;
  }
  auto it = other_id_.find(gram);
  return it == other_id_.end() ? nullptr : &lists_[it->second];
}

TrigramIndex::List& TrigramIndex::find_or_add(uint32_t gram) {
  if (ascii_gram(gram)) {
    if (ascii_id_.empty()) ascii_id_.resize(size_t(1) << 14);
    auto& block = ascii_id_[ascii_block(gram)];
    if (!block) block = std::make_unique<std::array<uint32_t, 128>>(std::array<uint32_t, 128>{});
    uint32_t& id = (*block)[gram & 0x7f];
    if (!id) {
      lists_.emplace_back();
      id = uint32_t(lists_.size());
    }
    return lists_[id - 1];
  }
  auto [it, fresh] = other_id_.try_emplace(gram, uint32_t(lists_.size()));
  if (fresh) lists_.emplace_back();
  return lists_[it->second];
}

std::vector<uint32_t> TrigramIndex::windows(std::string_view a, std::string_view b, bool lower_a, bool lower_b) {
  const size_t raw = (a.size() >= 3 ? a.size() - 2 : 0) + (b.size() >= 3 ? b.size() - 2 : 0);
  std::vector<uint32_t> grams;
  if (raw == 0) return grams;
  // One bit per window: a document's windows, mostly of a few byte classes, touch few
  // words of it. The window rolls a byte at a time, each byte lowered once where asked
  // (the case bit set on A-Z, without a branch).
  uint64_t* const seen = seen_bits();
  constexpr size_t kWritten = size_t(1) << 16;
  if (raw <= kWritten) {
    // Room for every window, written through a pointer and cut to the distinct ones:
    // the same room as reserving it, without a test of it for each window.
    grams.resize(raw);
    uint32_t* out = grams.data();
    for (int k = 0; k < 2; ++k) {
      const std::string_view s = k == 0 ? a : b;
      if (s.size() < 3) continue;
      const uint32_t case_bit = (k == 0 ? lower_a : lower_b) ? 0x20 : 0;
      auto byte = [&](size_t i) {
        const uint32_t c = uint8_t(s[i]);
        return c | (c - 'A' < 26 ? case_bit : 0);
      };
      uint32_t g = byte(0) << 8 | byte(1);
      for (size_t i = 2; i < s.size(); ++i) {
        g = (g << 8 | byte(i)) & 0xffffffu;
        uint64_t& word = seen[g >> 6];
        const uint64_t bit = uint64_t(1) << (g & 63);
        if (word & bit) continue;
        word |= bit;
        *out++ = g;
      }
    }
    grams.resize(size_t(out - grams.data()));
  } else {
    grams.reserve(kWritten);  // most are distinct in a short text
    for (int k = 0; k < 2; ++k) {
      const std::string_view s = k == 0 ? a : b;
      const bool lower = k == 0 ? lower_a : lower_b;
      uint32_t g = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = uint8_t(s[i]);
        if (lower && c - 'A' < 26) c |= 0x20;
        g = (g << 8 | c) & 0xffffffu;
        if (i < 2) continue;
        uint64_t& word = seen[g >> 6];
        const uint64_t bit = uint64_t(1) << (g & 63);
        if (word & bit) continue;
        word |= bit;
        grams.push_back(g);
      }
    }
  }
  for (uint32_t g : grams) seen[g >> 6] = 0;
  return grams;
}

template <class F>
void TrigramIndex::walk(const List& list, F&& f) {
  uint32_t cur = UINT32_MAX;  // the slot before 0
  const uint8_t* p = list.deltas.data();
  const uint8_t* end = p + list.deltas.size();
  while (p < end) {
#if defined(__SSE2__)
    // Most entries are one-byte deltas (1-127): 16 of them at a time, their running
    // sums in 16-bit lanes (at most 16 * 127).
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i zero = _mm_setzero_si128();
      const unsigned other = unsigned(_mm_movemask_epi8(x) | _mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)));
      const unsigned plain = other == 0 ? 16 : unsigned(__builtin_ctz(other));
      if (plain == 16) {
        __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
        lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
        hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
        const __m128i last_lo = _mm_shufflehi_epi16(lo, 0xFF);  // lane 7 in lanes 4-7
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi64(last_lo, last_lo));
        alignas(16) uint16_t sums[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + 8), hi);
        for (int k = 0; k < 16; ++k) {
          if (!f(uint32_t(cur + sums[k]))) return;
        }
        cur += sums[15];
        p += 16;
        continue;
      }
      for (unsigned k = 0; k < plain; ++k) {
        cur += *p++;
        if (!f(cur)) return;
      }
    }
#endif
    uint32_t v = *p++;
    if (v == 0) {
      const size_t words = *p++;
      const uint32_t base = cur;
      for (size_t w = 0; w < words; ++w, p += 8) {
        uint64_t bits;
        std::memcpy(&bits, p, 8);
        while (bits != 0) {
          cur = base + 1 + uint32_t(64 * w) + uint32_t(std::countr_zero(bits));
          bits &= bits - 1;
          if (!f(cur)) return;
        }
      }
      continue;
    }
    if (v & 0x80) {
      v &= 0x7f;
      for (int shift = 7;; shift += 7) {
        const uint8_t byte = *p++;
        v |= uint32_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
    }
    cur += v;
    if (!f(cur)) return;
  }
}

void TrigramIndex::recode_tail(List& list) {
  // The tail's bytes, its slots and where each one's delta starts in it: on the stack for
  // the tail an append leaves (a little over kRecodeBytes), at most an entry a byte.
  const size_t bytes = list.deltas.size() - list.tail_at;
  constexpr size_t kInline = 2 * kRecodeBytes;
  uint8_t old_inline[kInline];
  uint32_t tail_inline[kInline], starts_inline[kInline];
  std::vector<uint8_t> old_heap;
  std::vector<uint32_t> tail_heap, starts_heap;
  if (bytes > kInline) {
    old_heap.resize(bytes);
    tail_heap.resize(bytes);
    starts_heap.resize(bytes);
  }
  uint8_t* const old = bytes > kInline ? old_heap.data() : old_inline;
  uint32_t* const tail = bytes > kInline ? tail_heap.data() : tail_inline;
  uint32_t* const starts = bytes > kInline ? starts_heap.data() : starts_inline;
  std::memcpy(old, list.deltas.data() + list.tail_at, bytes);
  size_t entries = 0;
  {
    uint32_t cur = list.tail_cur;
    const uint8_t* p = old;
    const uint8_t* end = p + bytes;
    while (p < end) {
      starts[entries] = uint32_t(p - old);
      uint32_t v = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t byte = *p++;
        v |= uint32_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
      cur += v;
      tail[entries++] = cur;
    }
  }
  std::vector<uint8_t>& out = list.deltas;
  // While the recoding only puts each entry's delta back, the bytes it writes are the
  // ones already there: `size` walks over them, and the list is cut to it only at the
  // first bit set. Writing them again would grow no room: each was written with room
  // for five more bytes after it, and the room never shrinks.
  size_t size = list.tail_at;
  bool same = true;
  auto diverge = [&] {
    if (!same) return;
    out.resize(size);
    same = false;
  };
  size_t i = 0;
  uint32_t cur = list.tail_cur;
  auto put_delta = [&](uint32_t v) {
    if (!same) {
      put_varint(out, v);
      return;
    }
    size += (i + 1 < entries ? starts[i + 1] : bytes) - starts[i];
  };
  // Slots from `from` on no later append can reach once the last one is past them all.
  auto settled = [&](uint64_t from) { return from + 63 <= list.last; };
  // The end of the entries from i on below from + 64.
  auto word_end = [&](uint64_t from) {
    size_t j = i;
    while (j < entries && tail[j] < from + 64) ++j;
    return j;
  };
  // Appends the word of slots from..from + 63 holding tail[i, j).
  auto put_word = [&](uint64_t from, size_t j) {
    diverge();
    uint64_t bits = 0;
    for (; i < j; ++i) bits |= uint64_t(1) << (tail[i] - from);
    uint8_t word[8];
    std::memcpy(word, &bits, 8);
    out.insert(out.end(), word, word + 8);
    cur = tail[j - 1];
  };
  // A set's words, as long as each holds at least `fewest` entries (8 pay for a word).
  auto grow_set = [&](size_t fewest) {
    for (size_t words = out[list.set_at + 1]; words < 255 && i < entries; ++words) {
      const uint64_t from = uint64_t(uint32_t(list.set_base + 1)) + 64 * uint64_t(words);
      if (!settled(from)) return;
      // Slots only rise: the entries from i on that fall in the word are at least `need`
      // when the need-th of them does.
      const size_t need = words == 0 ? fewest : 8;
      if (i + need > entries || tail[i + need - 1] >= from + 64) return;
      const size_t j = word_end(from);
      put_word(from, j);  // may move `out`: the count is written through an index
      out[list.set_at + 1] = uint8_t(words + 1);
    }
  };
  if (list.set_at != UINT32_MAX) grow_set(8);
  while (i < entries) {
    const uint64_t from = uint32_t(cur + 1);
    if (tail[i] >= from + 64) {
      put_delta(tail[i] - cur);
      list.set_at = UINT32_MAX;
      cur = tail[i++];
      continue;
    }
    if (!settled(from)) break;  // later appends may still crowd these slots
    if (i + 10 <= entries && tail[i + 9] < from + 64) {
      // A new set: its marker and word count (10 entries pay for them and the word).
      diverge();
      list.set_at = uint32_t(out.size());
      list.set_base = cur;
      out.push_back(0);
      out.push_back(0);
      grow_set(10);
      continue;
    }
    put_delta(tail[i] - cur);
    list.set_at = UINT32_MAX;
    cur = tail[i++];
  }
  if (!same) size = out.size();
  list.tail_at = uint32_t(size);
  list.tail_cur = cur;
  if (i == entries) {
    out.resize(size);
    return;
  }
  // The entries left were deltas from their predecessor, and `cur` is the predecessor of
  // the first of them (the old tail's base or the last entry recoded): their bytes stay
  // as they were, copied rather than coded again, into the room that appending them one
  // by one would have grown.
  size_t room = out.capacity();
  for (size_t k = i, grown = size; k < entries; ++k) {
    if (room - grown < 5) room = std::max(room, grown + grown / 8 + 16);
    grown += (k + 1 < entries ? starts[k + 1] : bytes) - starts[k];
  }
  out.reserve(room);
  // Unchanged, those bytes are still in place.
  if (!same) out.insert(out.end(), old + starts[i], old + bytes);
}

void TrigramIndex::add_late(uint32_t gram, uint32_t slot) {
  std::vector<uint32_t>& side = late_[gram];
  auto at = std::lower_bound(side.begin(), side.end(), slot);
  if (at == side.end() || *at != slot) side.insert(at, slot);
}

inline void TrigramIndex::append(List& list, uint32_t gram, uint32_t slot, std::vector<uint64_t>& late) {
  if (list.count > 0 && slot <= list.last) [[unlikely]] {
    if (slot != list.last) late.push_back(uint64_t(gram) << 32 | slot);
    return;
  }
  // The first delta is from the slot before 0: never 0, like every other.
  put_varint(list.deltas, slot - (list.count == 0 ? UINT32_MAX : list.last));
  list.last = slot;
  ++list.count;
  if (list.deltas.size() - list.tail_at >= kRecodeBytes) recode_tail(list);
}

void TrigramIndex::add_windows(uint32_t slot, const std::vector<uint32_t>& grams) {
  std::vector<uint64_t> late;
  for (uint32_t g : grams) append(find_or_add(g), g, slot, late);
  for (uint64_t v : late) add_late(uint32_t(v >> 32), uint32_t(v));
}

std::vector<uint64_t> TrigramIndex::group_windows(const std::vector<const std::vector<uint32_t>*>& docs) {
  // Two stable counting passes over the 24-bit windows, low half then high half, of the
  // pairs taken in document order: sorted by window, documents ascending within one. The
  // first pass reads the documents' windows themselves and writes to room between the
  // passes; the second writes the result.
  constexpr unsigned kBits = 12;
  constexpr uint32_t kMask = (uint32_t(1) << kBits) - 1;
  std::vector<uint32_t> low(size_t(1) << kBits), high(size_t(1) << kBits);
  size_t n = 0;
  for (const auto* d : docs) {
    n += d->size();
    for (uint32_t g : *d) {
      ++low[g & kMask];
      ++high[(g >> kBits) & kMask];
    }
  }
  for (auto* counts : {&low, &high}) {
    uint32_t sum = 0;
    for (uint32_t& c : *counts) {
      const uint32_t k = c;
      c = sum;
      sum += k;
    }
  }
  std::vector<uint64_t> out(n);
  if (docs.size() <= 256) {
    // The usual batch: a pair fits 32 bits (window << 8 | document) between the passes,
    // half the bytes to scatter and read back.
    thread_local std::vector<uint32_t> half;
    if (half.size() < n) half.resize(n);
    for (uint32_t d = 0; d < docs.size(); ++d) {
      for (uint32_t g : *docs[d]) half[low[g & kMask]++] = g << 8 | d;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t v = half[i];
      out[high[(v >> (8 + kBits)) & kMask]++] = uint64_t(v >> 8) << 32 | (v & 0xff);
    }
    if (half.size() > (size_t(1) << 21)) std::vector<uint32_t>().swap(half);
    return out;
  }
  // A larger batch: room of its own, given back with the call (kept by the thread, a
  // thousand block documents' room stayed resident after the pass; one allocation is
  // nothing beside the batch's work).
  const std::unique_ptr<uint64_t[]> half = std::make_unique_for_overwrite<uint64_t[]>(n);
  for (uint32_t d = 0; d < docs.size(); ++d) {
    for (uint32_t g : *docs[d]) half[low[g & kMask]++] = uint64_t(g) << 32 | d;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = half[i];
    out[high[(v >> (32 + kBits)) & kMask]++] = v;
  }
  return out;
}

void TrigramIndex::find_runs(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots,
                             GroupPart& part) const {
  part.runs.clear();
  part.late.clear();
  for (size_t i = part.begin; i < part.end;) {
    const uint32_t g = uint32_t(grouped[i] >> 32);
    size_t j = i;
    bool any = false;
    for (; j < part.end && uint32_t(grouped[j] >> 32) == g; ++j) any |= slots[uint32_t(grouped[j])] != kNoSlot;
    // A window no document of a slot holds makes no list, as add_windows would make none.
    uint32_t list = UINT32_MAX;
    if (any) {
      const List* l = find(g);
      list = l ? uint32_t(l - lists_.data()) : kMissing;
    }
    part.runs.push_back({j, list});
    i = j;
  }
}

void TrigramIndex::append_runs(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots,
                               GroupPart& part) {
  // A batch touches thousands of lists, each for a few appends, and waiting for each
  // one's memory in turn was most of the time: the lists a few runs ahead are fetched.
  const std::vector<GroupRun>& runs = part.runs;
  constexpr size_t kAhead = 16;  // runs: a run is a few appends, memory a few hundred ns away
  auto fetch_list = [&](size_t r) {
    if (r < runs.size() && runs[r].list != UINT32_MAX) __builtin_prefetch(&lists_[runs[r].list], 1);
  };
  auto fetch_tail = [&](size_t r) {
    if (r >= runs.size() || runs[r].list == UINT32_MAX) return;
    const std::vector<uint8_t>& d = lists_[runs[r].list].deltas;
    __builtin_prefetch(d.data() + d.size(), 1);
  };
  for (size_t r = 0; r < kAhead; ++r) fetch_list(r);
  for (size_t r = 0; r < kAhead / 2; ++r) fetch_tail(r);
  size_t i = part.begin;
  for (size_t r = 0; r < runs.size(); ++r) {
    fetch_list(r + kAhead);
    fetch_tail(r + kAhead / 2);
    const GroupRun run = runs[r];
    if (run.list == UINT32_MAX) {
      i = run.end;
      continue;
    }
    List& list = lists_[run.list];
    const uint32_t g = uint32_t(grouped[i] >> 32);
    for (; i < run.end; ++i) {
      const uint32_t slot = slots[uint32_t(grouped[i])];
      if (slot != kNoSlot) append(list, g, slot, part.late);
    }
  }
}

void TrigramIndex::add_grouped(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots,
                               size_t parts) {
  // A part is worth a task from about this many pairs on (a block document gives about
  // a thousand): below it the pool's hand-over costs more than the appends.
  constexpr size_t kPairsAPart = size_t(1) << 14;
  if (parts == 0) {
    const size_t threads = size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    parts = std::min(threads, grouped.size() / kPairsAPart);
  }
  parts = std::max<size_t>(1, std::min(parts, grouped.size()));
  std::vector<GroupPart> cut(parts);
  // Stretches of about equal pairs, each moved on to the end of the run it cuts (a
  // window's run stays in one part, so each list sees its slots in order on one thread).
  size_t at = 0;
  for (size_t p = 0; p < parts; ++p) {
    size_t end = p + 1 == parts ? grouped.size() : std::max(at, grouped.size() * (p + 1) / parts);
    while (end > at && end < grouped.size() && grouped[end] >> 32 == grouped[end - 1] >> 32) ++end;
    cut[p].begin = at;
    cut[p].end = end;
    at = end;
  }
  auto each_part = [&](auto&& f) {
    if (parts == 1) {
      f(cut[0]);
      return;
    }
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t(0), parts, [&](size_t p) { f(cut[p]); });
    });
  };
  // First each run's list where there is one (reads only), then the new ones made in
  // window order, as the appends one document at a time would make them, then the appends.
  each_part([&](GroupPart& part) { find_runs(grouped, slots, part); });
  for (size_t p = 0; p < parts; ++p) {
    for (size_t r = 0, i = cut[p].begin; r < cut[p].runs.size(); i = cut[p].runs[r++].end) {
      if (cut[p].runs[r].list == kMissing) {
        cut[p].runs[r].list = uint32_t(&find_or_add(uint32_t(grouped[i] >> 32)) - lists_.data());
      }
    }
  }
  each_part([&](GroupPart& part) { append_runs(grouped, slots, part); });
  // The side lists: each window's late slots in its run's order, so in slot order.
  for (size_t p = 0; p < parts; ++p) {
    for (uint64_t v : cut[p].late) add_late(uint32_t(v >> 32), uint32_t(v));
  }
}

bool TrigramIndex::same_lists(const TrigramIndex& other) const {
  auto same = [](const List& x, const List& y) {
    return x.deltas == y.deltas && x.last == y.last && x.count == y.count && x.tail_at == y.tail_at &&
           x.tail_cur == y.tail_cur && x.set_at == y.set_at && x.set_base == y.set_base;
  };
  auto covered = [&](const TrigramIndex& p, const TrigramIndex& q) {
    for (size_t block = 0; block < p.ascii_id_.size(); ++block) {
      if (!p.ascii_id_[block]) continue;
      for (uint32_t low = 0; low < 128; ++low) {
        if (!(*p.ascii_id_[block])[low]) continue;
        const uint32_t g = uint32_t(block >> 7) << 16 | uint32_t(block & 0x7f) << 8 | low;
        const List* mine = p.find(g);
        const List* theirs = q.find(g);
        if (!theirs || !same(*mine, *theirs)) return false;
      }
    }
    for (const auto& [g, id] : p.other_id_) {
      const List* theirs = q.find(g);
      if (!theirs || !same(p.lists_[id], *theirs)) return false;
    }
    return true;
  };
  return lists_.size() == other.lists_.size() && late_ == other.late_ && covered(*this, other) &&
         covered(other, *this);
}

void TrigramIndex::decode(uint32_t gram, const List& list, std::vector<uint32_t>& out) const {
  out.clear();
  out.reserve(list.count);
  walk(list, [&](uint32_t slot) {
    out.push_back(slot);
    return true;
  });
  if (auto it = late_.find(gram); it != late_.end()) {
    std::vector<uint32_t> merged;
    merged.reserve(out.size() + it->second.size());
    std::set_union(out.begin(), out.end(), it->second.begin(), it->second.end(), std::back_inserter(merged));
    out.swap(merged);
  }
}

namespace {
// A bit per slot, for meeting lists; all clear between uses.
std::vector<uint64_t>& mark_words() {
  static thread_local std::vector<uint64_t> marks;
  return marks;
}
}  // namespace

void TrigramIndex::keep_both(const List& a, const List& b, std::vector<uint32_t>& out) {
  // `a` read straight into a bit set (no vector of its slots made), `b` read once
  // against it; the set's words cleared in one sweep.
  std::vector<uint64_t>& marks = mark_words();
  out.clear();
  if (a.count == 0 || b.count == 0) return;
  const uint32_t last = a.last;
  if (marks.size() <= last / 64) marks.resize(last / 64 + 1, 0);
  uint32_t first = UINT32_MAX;
  walk(a, [&](uint32_t cur) {
    first = std::min(first, cur);
    marks[cur >> 6] |= uint64_t(1) << (cur & 63);
    return true;
  });
  walk(b, [&](uint32_t cur) {
    if (cur > last) return false;
    if (marks[cur >> 6] >> (cur & 63) & 1) out.push_back(cur);
    return true;
  });
  std::fill(marks.begin() + ptrdiff_t(first / 64), marks.begin() + ptrdiff_t(last / 64 + 1), 0);
}

void TrigramIndex::keep_marked(const List& list, std::vector<uint32_t>& slots, std::vector<uint32_t>& scratch) {
  // Two lists of about the same length: the slots marked in a bit set and the list read
  // through once against it, without the merge's unforeseeable branches.
  std::vector<uint64_t>& marks = mark_words();
  const uint32_t last = slots.back();
  if (marks.size() <= last / 64) marks.resize(last / 64 + 1, 0);
  for (uint32_t v : slots) marks[v >> 6] |= uint64_t(1) << (v & 63);
  scratch.clear();
  walk(list, [&](uint32_t cur) {
    if (cur > last) return false;
    if (marks[cur >> 6] >> (cur & 63) & 1) scratch.push_back(cur);
    return true;
  });
  for (uint32_t v : slots) marks[v >> 6] = 0;
  slots.swap(scratch);
}

void TrigramIndex::keep_listed(const List& list, std::vector<uint32_t>& slots) {
  // Read in step with `slots`, without decoding the list into a vector of its own, and
  // no further than the last slot.
  size_t keep = 0, j = 0;
  if (!slots.empty()) {
    walk(list, [&](uint32_t cur) {
      while (j < slots.size() && slots[j] < cur) ++j;
      if (j < slots.size() && slots[j] == cur) slots[keep++] = slots[j++];
      return j < slots.size();
    });
  }
  slots.resize(keep);
}

void TrigramIndex::candidates(std::string_view needle, size_t slots, std::vector<uint32_t>& out) const {
  out.clear();
  struct Pick {
    uint32_t gram;
    const List* list;
    size_t size;
  };
  static thread_local std::vector<Pick> picks;
  picks.clear();
  for (size_t i = 0; i + 3 <= needle.size(); ++i) {
    const uint32_t g = gram_at(needle, i);
    if (std::any_of(picks.begin(), picks.end(), [&](const Pick& p) { return p.gram == g; })) continue;
    const List* list = find(g);
    auto side = late_.find(g);
    const size_t extra = side == late_.end() ? 0 : side->second.size();
    if (!list && !extra) return;
    static const List kEmpty;
    picks.push_back({g, list ? list : &kEmpty, (list ? list->count : 0) + extra});
  }
  if (picks.empty()) return;
  // The rarest few windows narrow the set; counting in the candidates does the rest.
  std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) { return a.size < b.size; });
  static thread_local std::vector<uint32_t> other, next;
  size_t before = 0;  // the set's size before the last list read; 0: none read yet
  size_t i = 1;
  if (picks.size() >= 2 && picks[0].size >= 64 && !late_.count(picks[0].gram) && !late_.count(picks[1].gram)) {
    before = picks[0].size;
    keep_both(*picks[0].list, *picks[1].list, out);
    i = 2;
  } else {
    decode(picks[0].gram, *picks[0].list, out);
  }
  for (; i < picks.size() && i < 4 && !out.empty(); ++i) {
    if (before > 0 && slots > 0) {
      // A stale candidate (one whose text turns out not to hold the needle) stays in
      // the set through a list of density d with a chance of about d: the last list
      // dropped (before - now), about (1 - d) of the stale ones, so about d of them are
      // left. Counting in one costs about as much as reading 150 entries of a list:
      // another list only pays while it can drop more than that.
      const double d = std::min(1.0, double(picks[i - 1].size) / double(slots));
      const double stale = d < 1.0 ? double(before - out.size()) / (1.0 - d) * d : double(out.size());
      if (stale * 150.0 < double(picks[i].size)) break;
    }
    before = out.size();
    if (out.size() >= 64 && !late_.count(picks[i].gram)) {
      keep_marked(*picks[i].list, out, next);
    } else if (late_.count(picks[i].gram)) {
      decode(picks[i].gram, *picks[i].list, other);
      next.clear();
      std::set_intersection(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(next));
      out.swap(next);
    } else {
      keep_listed(*picks[i].list, out);
    }
  }
  // The lists of common windows are long: their room is not kept past the query.
  for (std::vector<uint32_t>* spare : {&other, &next}) {
    if (spare->capacity() * sizeof(uint32_t) > (size_t(1) << 20)) std::vector<uint32_t>().swap(*spare);
  }
}

uint64_t TrigramIndex::digest() const {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint64_t v) {
    for (int k = 0; k < 8; ++k, v >>= 8) h = (h ^ (v & 0xff)) * 0x100000001b3ull;
  };
  std::vector<uint32_t> grams;
  for (size_t block = 0; block < ascii_id_.size(); ++block) {
    if (!ascii_id_[block]) continue;
    for (uint32_t low = 0; low < 128; ++low) {
      if ((*ascii_id_[block])[low]) grams.push_back(uint32_t(block >> 7) << 16 | uint32_t(block & 0x7f) << 8 | low);
    }
  }
  for (const auto& [g, id] : other_id_) grams.push_back(g);
  std::sort(grams.begin(), grams.end());
  for (uint32_t g : grams) {
    const List& l = *find(g);
    mix(g);
    mix(l.deltas.size());
    mix(l.deltas.capacity());
    for (uint8_t b : l.deltas) mix(b);
    for (uint32_t v : {l.last, l.count, l.tail_at, l.tail_cur, l.set_at, l.set_base}) mix(v);
  }
  std::vector<uint32_t> late_grams;
  for (const auto& [g, side] : late_) late_grams.push_back(g);
  std::sort(late_grams.begin(), late_grams.end());
  for (uint32_t g : late_grams) {
    mix(g);
    for (uint32_t v : late_.at(g)) mix(v);
  }
  return h;
}

size_t TrigramIndex::bytes() const {
  size_t n = ascii_id_.capacity() * 8 + lists_.capacity() * sizeof(List);
  for (const auto& block : ascii_id_) n += block ? sizeof(*block) : 0;
  for (const List& l : lists_) n += l.deltas.capacity();
  for (const auto& [g, side] : late_) n += side.capacity() * 4 + 32;
  return n + other_id_.size() * 32;
}

}  // namespace vesk_search
