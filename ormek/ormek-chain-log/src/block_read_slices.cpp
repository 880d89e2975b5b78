// A large block's chain-log body read on the pool (see block_read_slices.hpp).
//
// Why this reads the same Block as the serial reader: the head (the block map, "header"
// and its value, "transition", its map, "at_height" and its value, "mutations" and the
// array head; later "events" and its head) is read here with the serial reader's own
// codecs at the same nesting budget, and only in the writer's exact layout. Each slice is
// a run of whole elements read with the element codec the serial list reader uses, at the
// nesting budget the serial reader has inside the array, and must end exactly where the
// next slice starts. The scan that cuts the slices only proposes boundaries: slice 0
// starts at the first element, and a slice that reads exactly up to the next one's start
// puts that one on a true boundary too, so a scan that erred shows as a slice that does
// not fit, and then the serial reader reads the whole body. A slice's reader ends at the
// slice's end, so its elements take the codec's straight read where the serial reader,
// with most of the body still ahead, buffers them; the codec gives both the same value,
// as long as buffering an element stays under the arena's cap, which every slice is kept
// small enough to guarantee.
#include "ormek_chain_log/block_read_slices.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "ormek_chain_log/chain_log.hpp"
#include "vesk_codec/allowance.hpp"
#include "vesk_codec/buffered.hpp"
#include "vesk_codec/msgpack.hpp"

namespace ormek_chain_log::block {
namespace {

using vesk_codec::Buffered;
using vesk_codec::MpHead;
using vesk_codec::MpReader;

// Below this many bytes one thread reads the body (about 250 transfers; the pool's
// hand-off and the join cost more than they save there).
constexpr size_t kSlicedFrom = size_t(256) << 10;
// A slice ends after this many elements or once it holds this many bytes.
constexpr uint32_t kSliceElements = 512;
constexpr size_t kSliceBytes = size_t(256) << 10;
// Buffering any value of a slice this size stays under the serial reader's arena cap.
constexpr size_t kSliceMaxBytes = (Buffered::kDefaultCap - 16) / 16;
// Nesting the scan follows inside one element; deeper elements go to the serial reader.
constexpr int kScanNesting = 64;

uint32_t be(const uint8_t* p, int n) noexcept {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The end of the one MessagePack value at `p`, or nullptr when the bytes up to `end` do
// not hold it whole within kScanNesting levels. Runs of small unsigned integers (byte
// arrays, which the writer writes as arrays of integers) go through the reader's wide run.
const uint8_t* skip_value(const uint8_t* p, const uint8_t* const end) noexcept {
  std::array<uint64_t, kScanNesting> outer;
  int top = 0;
  uint64_t left = 1;  // values still to pass at the current level
  uint8_t scratch[256];
  for (;;) {
    while (left == 0) {
      if (top == 0) return p;
      left = outer[size_t(--top)];
    }
    if (p >= end) return nullptr;
    const size_t room = size_t(end - p);
    const uint8_t m = *p;
    uint64_t inner = 0;  // a container's values
    size_t len = 0;      // a scalar's whole length, head included
    if (m < 0x80 || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      len = 1;
    } else if (m < 0x90) {
      len = 1;
      inner = uint64_t(m & 0x0f) * 2;
    } else if (m < 0xa0) {
      len = 1;
      inner = m & 0x0f;
    } else if (m < 0xc0) {
      len = 1 + size_t(m & 0x1f);
    } else {
      switch (m) {
        case 0xc4: case 0xd9: len = room < 2 ? SIZE_MAX : 2 + size_t(p[1]); break;
        case 0xc5: case 0xda: len = room < 3 ? SIZE_MAX : 3 + size_t(be(p + 1, 2)); break;
        case 0xc6: case 0xdb: len = room < 5 ? SIZE_MAX : 5 + size_t(be(p + 1, 4)); break;
        case 0xc7: len = room < 2 ? SIZE_MAX : 3 + size_t(p[1]); break;
        case 0xc8: len = room < 3 ? SIZE_MAX : 4 + size_t(be(p + 1, 2)); break;
        case 0xc9: len = room < 5 ? SIZE_MAX : 6 + size_t(be(p + 1, 4)); break;
        case 0xca: len = 5; break;
        case 0xcb: len = 9; break;
        case 0xcc: case 0xd0: len = 2; break;
        case 0xcd: case 0xd1: len = 3; break;
        case 0xce: case 0xd2: len = 5; break;
        case 0xcf: case 0xd3: len = 9; break;
        case 0xd4: len = 3; break;
        case 0xd5: len = 4; break;
        case 0xd6: len = 6; break;
        case 0xd7: len = 10; break;
        case 0xd8: len = 18; break;
        case 0xdc: len = 3; inner = room < 3 ? 0 : be(p + 1, 2); break;
        case 0xdd: len = 5; inner = room < 5 ? 0 : be(p + 1, 4); break;
        case 0xde: len = 3; inner = room < 3 ? 0 : uint64_t(be(p + 1, 2)) * 2; break;
        case 0xdf: len = 5; inner = room < 5 ? 0 : uint64_t(be(p + 1, 4)) * 2; break;
        default: return nullptr;  // 0xc1, never used
      }
    }
    if (len > room) return nullptr;
    p += len;
    --left;
    if (inner == 0) continue;
    if (top == kScanNesting) return nullptr;
    outer[size_t(top++)] = left;
    left = inner;
    const bool array = (m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd;
    if (array && left >= 8) {
      // An array: its leading small integers in one run.
      MpReader run({p, size_t(end - p)});
      while (left > 0) {
        const size_t want = size_t(std::min<uint64_t>(left, sizeof scratch));
        const size_t got = run.byte_run(scratch, want);
        left -= got;
        if (got < want) break;
      }
      p += run.offset();
    }
  }
}

bool is_key(const MpHead& h, std::string_view name) noexcept {
  return h.kind == MpHead::Str && h.text() == name;
}

// ---------------------------------------------------------------- the scan
//
// The body is cut into stretches scanned at once on the pool, each from the first place
// in it where a mutation or an event decodes; then one pass in order keeps each
// stretch's element ends where its scan began at the previous stretch's last end, and
// scans again, on this thread, a stretch whose own start was not such an end.

enum class Seg : uint8_t { Mutations, Events };

constexpr size_t kStretchBytes = size_t(128) << 10;
constexpr size_t kStretches = 64;

struct Stretch {
  size_t start = 0;
  Seg seg = Seg::Mutations;
  bool found = false;    // a start was found in the stretch
  bool stopped = false;  // the scan met bytes that are no whole value before its limit
  std::vector<uint32_t> ends;  // each element's end
  // Where the mutations' array ends, when the scan passed it: the index into `ends` of
  // the first event, the "events" key's offset, the first event's offset, their count.
  size_t switch_index = SIZE_MAX;
  size_t events_key = 0, events_first = 0;
  uint32_t events_len = 0;
  Seg seg_end() const noexcept { return switch_index == SIZE_MAX ? seg : Seg::Events; }
};

// Element ends from `st.start` on, until one reaches `limit` (or the bytes stop being
// values). In the mutations, the "events" key and its array head pass to the events.
void scan_run(ByteSpan body, size_t limit, Stretch& st) {
  const uint8_t* const base = body.data();
  const uint8_t* const end = base + body.size();
  const uint8_t* p = base + st.start;
  Seg seg = st.seg;
  static constexpr std::string_view kEvents = "\xa6" "events";
  while (size_t(p - base) < limit) {
    if (seg == Seg::Mutations && size_t(end - p) > kEvents.size() &&
        std::memcmp(p, kEvents.data(), kEvents.size()) == 0) {
      MpReader head({p + kEvents.size(), size_t(end - p) - kEvents.size()});
      MpHead h;
      if (!head.next(h) || h.kind != MpHead::Array) break;
      st.switch_index = st.ends.size();
      st.events_key = size_t(p - base);
      st.events_first = st.events_key + kEvents.size() + head.offset();
      st.events_len = h.len;
      seg = Seg::Events;
      p = base + st.events_first;
      continue;
    }
    const uint8_t* q = skip_value(p, end);
    if (!q || st.ends.size() > chain_log::kMaxBlockElements) break;
    if (st.ends.size() == st.ends.capacity() && !vesk_codec::charge_values(st.ends.size() * 2 + 64, sizeof(uint32_t)))
      break;
    st.ends.push_back(uint32_t(q - base));
    p = q;
  }
  st.stopped = size_t(p - base) < limit;
}

// A stretch's start is looked for at most this many times (each a decode tried at a map
// head), within this many bytes and nesting levels: crafted bytes full of map heads must
// not make the search cost more than the scan. A stretch without one is scanned again
// from the previous one's end.
constexpr int kStartTries = 256;
constexpr size_t kStartBytes = size_t(64) << 10;
constexpr uint32_t kStartNesting = 16;

// Whether a mutation or an event decodes at `at`, and which.
bool decodes_at(ByteSpan body, size_t at, Seg& seg) {
  // A probe's values are dropped at once and its input is at most kStartBytes: it is not
  // counted against the block's allowance (a pool thread may run it on the caller's).
  vesk_codec::AllowanceScope uncounted(nullptr);
  const uint8_t m = body[at];
  const ByteSpan rest = body.subspan(at, std::min(body.size() - at, kStartBytes));
  {
    MpReader r(rest, kStartNesting);
    Buffered arena(rest);
    r.arena = &arena;
    MpHead h;
    StateMutation x;
    if (m == 0x81 && r.next(h) && vesk_codec::Nested::mp_read(r, h, x)) {
      seg = Seg::Mutations;
      return true;
    }
  }
  MpReader r(rest, kStartNesting);
  Buffered arena(rest);
  r.arena = &arena;
  MpHead h;
  OrmekEvent x;
  if (r.next(h) && vesk_codec::Nested::mp_read(r, h, x)) {
    seg = Seg::Events;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- the slices

// One slice: `count` whole elements from `from` to `to` of the body, read into the
// joined vector from `index` on.
struct Part {
  size_t from = 0, to = 0, index = 0;
  uint32_t count = 0;
  bool ok = false;
};

template <class T>
void read_part(ByteSpan body, uint32_t depth, Part& part, std::vector<T>& out) {
  const ByteSpan s = body.subspan(part.from, part.to - part.from);
  MpReader r(s, depth);
  Buffered arena(s);
  r.arena = &arena;
  for (uint32_t i = 0; i < part.count; ++i) {
    MpHead eh;
    if (!r.next(eh) || !vesk_codec::Nested::mp_read(r, eh, out[part.index + i])) return;
  }
  part.ok = r.offset() == s.size();
}

// Cuts elements [0, n) (element i ends at ends[i]; element 0 starts at `first`) into
// slices; false where a slice is too large for the cap's guarantee.
bool cut(size_t first, const uint32_t* ends, size_t n, std::vector<Part>& parts) {
  size_t i = 0, from = first;
  while (i < n) {
    Part& part = parts.emplace_back();
    part.from = from;
    part.index = i;
    while (i < n && part.count < kSliceElements && ends[i] - part.from < kSliceBytes) {
      ++part.count;
      ++i;
    }
    if (part.count == 0) {  // one element of a slice's bytes or more
      ++part.count;
      ++i;
    }
    part.to = ends[i - 1];
    if (part.to - part.from > kSliceMaxBytes) return false;
    from = part.to;
  }
  return true;
}

bool all_read(const std::vector<Part>& parts) {
  for (const auto& part : parts)
    if (!part.ok) return false;
  return true;
}

// Asks the kernel to fault in the pages of [p, p + n) in pieces on the pool; only a
// hint (nothing is written, and a kernel without it just faults them in later).
void prefault(const void* p, size_t n) {
  constexpr size_t kPage = 4096, kPiece = size_t(1) << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (to <= from) return;
  tbb::parallel_for(size_t(0), size_t((to - from + kPiece - 1) / kPiece), [&](size_t k) {
    const uintptr_t at = from + k * kPiece;
    (void)::madvise(reinterpret_cast<void*>(at), std::min<uintptr_t>(kPiece, to - at), MADV_POPULATE_WRITE);
  });
}

// The sliced read; false where the serial reader must read the body instead.
bool read_sliced(ByteSpan body, Block& out) {
  MpReader r(body);
  Buffered arena(body);
  r.arena = &arena;
  MpHead h;
  if (!r.next(h) || h.kind != MpHead::Map || h.len != 3 || !r.enter()) return false;
  const uint32_t block_depth = r.depth_left();
  if (!r.next(h) || !is_key(h, "header") || !r.next(h) || !vesk_codec::Nested::mp_read(r, h, out.header)) return false;
  if (!r.next(h) || !is_key(h, "transition")) return false;
  if (!r.next(h) || h.kind != MpHead::Map || h.len != 2 || !r.enter()) return false;
  if (!r.next(h) || !is_key(h, "at_height") || !r.next(h) ||
      !vesk_codec::U64::mp_read(r, h, out.transition.at_height))
    return false;
  if (!r.next(h) || !is_key(h, "mutations")) return false;
  MpHead muts;
  if (!r.next(muts) || muts.kind != MpHead::Array || !r.enter()) return false;
  const uint32_t mut_depth = r.depth_left();
  const size_t mut_at = r.offset();
  if (body.size() > UINT32_MAX || mut_depth < 2 || muts.len > chain_log::kMaxBlockElements) return false;
  // The pool's threads charge what they reserve to the caller's allowance.
  vesk_codec::Allowance* const allowance = vesk_codec::current_allowance();

  // The scan, stretch by stretch on the pool.
  const size_t stretches = std::clamp<size_t>((body.size() - mut_at) / kStretchBytes, 1, kStretches);
  const size_t step = (body.size() - mut_at) / stretches;
  auto bound = [&](size_t k) { return k >= stretches ? body.size() : mut_at + k * step; };
  std::vector<Stretch> found(stretches);
  bool ok = true;
  std::vector<Part> mut_parts, event_parts;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t(0), stretches, [&](size_t k) {
      vesk_codec::AllowanceScope counted(allowance);
      Stretch& st = found[k];
      if (k == 0) {
        st.start = mut_at;
        st.found = true;
      } else {
        int tries = 0;
        for (size_t at = bound(k); at < bound(k + 1) && !st.found && tries < kStartTries; ++at) {
          if (body[at] < 0x81 || body[at] > 0x8f) continue;  // both are maps in this form
          ++tries;
          st.found = decodes_at(body, at, st.seg);
          st.start = at;
        }
        if (!st.found) return;
      }
      scan_run(body, bound(k + 1), st);
    });

    // In order: each stretch's ends taken on from the previous stretch's last end.
    std::vector<uint32_t> mut_ends, event_ends;
    size_t cur = mut_at, events_key = 0, events_first = 0;
    uint32_t events_len = 0;
    Seg seg = Seg::Mutations;
    for (size_t k = 0; k < stretches && ok; ++k) {
      if (cur >= bound(k + 1)) continue;
      Stretch again;
      Stretch* st = &found[k];
      if (!st->found || st->start != cur || st->seg != seg) {
        again.start = cur;
        again.seg = seg;
        scan_run(body, bound(k + 1), again);
        st = &again;
      }
      const size_t split = std::min(st->switch_index, st->ends.size());
      auto& before = seg == Seg::Mutations ? mut_ends : event_ends;
      if (!vesk_codec::charge_values(st->ends.size(), sizeof(uint32_t))) {
        ok = false;
        break;
      }
      before.insert(before.end(), st->ends.begin(), st->ends.begin() + long(split));
      if (st->switch_index != SIZE_MAX) {
        if (seg != Seg::Mutations) ok = false;
        events_key = st->events_key;
        events_first = st->events_first;
        events_len = st->events_len;
        event_ends.insert(event_ends.end(), st->ends.begin() + long(split), st->ends.end());
      }
      seg = st->seg_end();
      if (st->switch_index != SIZE_MAX && st->switch_index == st->ends.size()) cur = events_first;
      else if (!st->ends.empty()) cur = st->ends.back();
      if (st->stopped) break;  // bytes after the block's value may be anything
    }
    ok = ok && seg == Seg::Events && mut_ends.size() == muts.len && event_ends.size() >= events_len &&
         (muts.len == 0 ? events_key == mut_at : mut_ends.back() == events_key);
    if (!ok) return;
    // The "events" key and head as the serial reader meets them.
    MpReader er(body.subspan(events_key), block_depth);
    MpHead kh, eh;
    ok = er.next(kh) && is_key(kh, "events") && er.next(eh) && eh.kind == MpHead::Array && eh.len == events_len &&
         er.enter() && events_key + er.offset() == events_first;
    if (!ok) return;
    const uint32_t event_depth = er.depth_left();
    // The joined vectors hold the elements as the slices read them; where the scan's
    // counts would take more than a few times the body, the serial reader reads it (it
    // takes memory only as elements decode).
    const size_t joined = size_t(muts.len) * sizeof(StateMutation) + size_t(events_len) * sizeof(OrmekEvent);
    ok = joined <= 4 * body.size() && size_t(muts.len) + events_len <= chain_log::kMaxBlockElements &&
         cut(mut_at, mut_ends.data(), muts.len, mut_parts) && cut(events_first, event_ends.data(), events_len, event_parts);
    if (!ok) return;
    // The joined vectors are reserved whole below: charged before.
    if (!vesk_codec::charge_values(muts.len, sizeof(StateMutation)) ||
        !vesk_codec::charge_values(events_len, sizeof(OrmekEvent))) {
      ok = false;
      return;
    }
    auto& mv = out.transition.mutations;
    auto& ev = out.events;
    mv.reserve(muts.len);
    ev.reserve(events_len);
    // Tens of MiB of fresh pages: faulted in on the pool before this thread constructs the
    // elements (one thread faulting them in takes longer than reading the slices).
    prefault(mv.data(), muts.len * sizeof(StateMutation));
    prefault(ev.data(), events_len * sizeof(OrmekEvent));
    mv.resize(muts.len);
    ev.resize(events_len);
    tbb::parallel_for(size_t(0), mut_parts.size() + event_parts.size(), [&](size_t k) {
      vesk_codec::AllowanceScope counted(allowance);
      if (k < mut_parts.size()) read_part(body, mut_depth, mut_parts[k], mv);
      else read_part(body, event_depth, event_parts[k - mut_parts.size()], ev);
    });
    ok = all_read(mut_parts) && all_read(event_parts);
  });
  return ok;
}

}  // namespace

bool read_msgpack_in_slices(ByteSpan bytes, Block& out) { return bytes.size() >= kSlicedFrom && read_sliced(bytes, out); }

vesk_core::Result<Block, CodecError> from_msgpack_sliced(ByteSpan bytes) {
  {
    Block b;
    if (read_msgpack_in_slices(bytes, b)) return b;
    // The joined vectors go before the serial reader sizes its own; their charge with them.
    if (auto* a = vesk_codec::current_allowance()) {
      a->give(b.transition.mutations.capacity() * sizeof(StateMutation) + b.events.capacity() * sizeof(OrmekEvent));
    }
  }
  return from_msgpack(bytes);
}

}  // namespace ormek_chain_log::block
