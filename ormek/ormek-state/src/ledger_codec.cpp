// The ledger's MessagePack form, with a direct path for its bulk: balances, contract slots
// and the block's event hashes are 32-byte ids, pairs of them and fixed-width amounts,
// written and read straight between memory and bytes instead of value by value through
// the general codec. The bytes are the codec's own (the descriptor decides every field):
//
// - Writing (positional form): the small fields are written by their codecs into pieces,
//   the output is sized once from those pieces and an upper bound of each bulk field,
//   then every field is laid down in order.
// - Reading: a positional ledger is read field by field; a bulk field in the canonical
//   shapes a writer produces is read directly, any other shape by its codec. Whatever
//   fails on this path (or a ledger in the named form) is read again by the general
//   codec from the start, so refusals and their texts are the codec's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "ledger_codec_paths.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_codec/buffered.hpp"
#include "vesk_core/bytes.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORMEK_STATE_SHUFFLE 1
#endif

namespace ormek_state {

namespace {

namespace vc = vesk_codec;
using ledger_codec_paths::IdPath;

std::atomic<IdPath> g_id_path_cap{IdPath::Widest};
bool id_path_allowed(IdPath p) { return int(p) >= int(g_id_path_cap.load(std::memory_order_relaxed)); }

// A ledger's bytes run to hundreds of megabytes. Fresh memory is faulted in page by page
// when first written, which on virtual machines costs more than the encoding itself;
// asking for large pages first makes that a few hundred faults. A hint only: the bytes
// and the result do not depend on it.
void hint_large_pages([[maybe_unused]] uint8_t* p, [[maybe_unused]] size_t n) {
#ifdef __linux__
  constexpr uintptr_t kLarge = uintptr_t(2) << 20;
  if (n < 4 * kLarge) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLarge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// ------------------------------------------------------------------ 32-byte ids
// An id is an array of 32 small integers: a byte below 0x80 stands alone, any other is
// 0xcc then the byte. With byte shuffles (SSSE3 and POPCNT, on every x86-64 in service, yet
// checked at run time) eight bytes are widened or narrowed at a time by a table indexed by
// which of them are markers; elsewhere, and for every shape but the canonical one, the
// byte loops below do it. Both give the same bytes and the same readings.
#ifdef ORMEK_STATE_SHUFFLE
struct ShuffleTables {
  // widen[m]: lanes of 8 bytes (lane 8 holds 0xcc) laid out with a marker before each byte
  // whose bit is set in m; narrow[k]: the lanes of the bytes kept in k, packed to the front.
  alignas(16) uint8_t widen[256][16];
  alignas(16) uint8_t narrow[256][16];
};
constexpr ShuffleTables make_tables() {
  ShuffleTables t{};
  for (int m = 0; m < 256; ++m) {
    int w = 0, n = 0;
    for (int i = 0; i < 8; ++i) {
      if (m >> i & 1) t.widen[m][w++] = 8;
      t.widen[m][w++] = uint8_t(i);
      if (m >> i & 1) t.narrow[m][n++] = uint8_t(i);
    }
    for (; w < 16; ++w) t.widen[m][w] = 0x80;
    for (; n < 16; ++n) t.narrow[m][n] = 0x80;
  }
  return t;
}
constexpr ShuffleTables kShuffle = make_tables();

bool have_shuffle() {
  static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return yes;
}

// Writes the 32 elements (not the head) at o; stores run up to 16 bytes past each group,
// within the id's bound of 64 bytes of elements plus its 3-byte head.
__attribute__((target("ssse3,popcnt"))) uint8_t* widen_id(uint8_t* o, const uint8_t* v) {
  const __m128i marker = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, char(0xcc), 0, 0, 0, 0, 0, 0, 0, 0);
  const uint32_t high = uint32_t(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)))) |
                        uint32_t(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16)))) << 16;
  for (int g = 0; g < 4; ++g) {
    const uint32_t m = (high >> (8 * g)) & 0xff;
    const __m128i src = _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + 8 * g)), marker);
    const __m128i out = _mm_shuffle_epi8(src, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.widen[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    o += 8 + __builtin_popcount(m);
  }
  return o;
}

// Reads the 32 elements at p (64 bytes readable) when they are in the canonical form;
// nullptr for anything else (the byte loop decides then).
__attribute__((target("ssse3,popcnt"))) const uint8_t* narrow_id(const uint8_t* p, uint8_t* v) {
  uint64_t high = 0, cc = 0;
  __m128i in[4];
  for (int b = 0; b < 4; ++b) {
    in[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    high |= uint64_t(uint16_t(_mm_movemask_epi8(in[b]))) << (16 * b);
    cc |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(in[b], _mm_set1_epi8(char(0xcc)))))) << (16 * b);
  }
  // In a run of bytes >= 0x80 the markers are at even distance from the run's start.
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t starts = high & ~(high << 1);
  const uint64_t even_runs = high & ~(high + (starts & kEven));
  const uint64_t markers = (even_runs & kEven) | (high & ~even_runs & ~kEven);
  const uint64_t kept = ~markers;
  alignas(16) uint8_t buf[80];
  uint32_t got = 0, end = 0;
  for (uint32_t g = 0; g < 8; ++g) {
    const uint32_t k = uint32_t(kept >> (8 * g)) & 0xff;
    const __m128i src = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * g));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + got),
                     _mm_shuffle_epi8(src, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.narrow[k]))));
    const uint32_t c = uint32_t(__builtin_popcount(k));
    if (got + c >= 32) {
      uint32_t rest = k;
      for (uint32_t r = 32 - got; r > 1; --r) rest &= rest - 1;
      end = 8 * g + uint32_t(__builtin_ctz(rest)) + 1;  // just past the 32nd kept byte
      break;
    }
    got += c;
  }
  if (end == 0) return nullptr;
  const uint64_t window = end == 64 ? ~uint64_t(0) : (uint64_t(1) << end) - 1;
  // Every marker is 0xcc and is followed by a byte >= 0x80.
  if ((markers & ~cc & window) != 0 || ((markers << 1) & ~high & window) != 0) return nullptr;
  std::memcpy(v, buf, 32);
  return p + end;
}

// The same reading with 64-byte registers: byte compression takes the 32 kept bytes in
// one step (AVX-512 VBMI2, checked at run time like the shuffles).
bool have_compress() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return yes;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"))) const uint8_t* narrow_id_wide(const uint8_t* p,
                                                                                                  uint8_t* v) {
  const __m512i in = _mm512_loadu_si512(p);
  const uint64_t high = _mm512_movepi8_mask(in);
  const uint64_t cc = _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(char(0xcc)));
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t starts = high & ~(high << 1);
  const uint64_t even_runs = high & ~(high + (starts & kEven));
  const uint64_t markers = (even_runs & kEven) | (high & ~even_runs & ~kEven);
  const uint64_t kept = ~markers;
  if (__builtin_popcountll(kept) < 32) return nullptr;
  const uint64_t last = _pdep_u64(uint64_t(1) << 31, kept);  // the 32nd kept byte
  const uint32_t end = uint32_t(__builtin_ctzll(last)) + 1;
  const uint64_t window = end == 64 ? ~uint64_t(0) : (uint64_t(1) << end) - 1;
  if ((markers & ~cc & window) != 0 || ((markers << 1) & ~high & window) != 0) return nullptr;
  const __m512i packed = _mm512_maskz_compress_epi8(kept & window, in);
  _mm512_mask_storeu_epi8(v, __mmask64(0xffffffffULL), packed);
  return p + end;
}
#endif

// ------------------------------------------------------------------ output
// The ledger's bytes are laid down in a small staging buffer that stays in cache and are
// appended to the output a run at a time. Writing straight into the final vector would
// first have to size it, and a vector zero-fills what it sizes: one more pass over
// hundreds of megabytes.
class Out {
 public:
  static constexpr size_t kStage = 64 * 1024;
  explicit Out(std::vector<uint8_t>& out) : out_(out), stage_(new uint8_t[kStage]), o_(stage_.get()) {}
  // A pointer to at least `n` writable bytes (n <= kStage / 2); `o` returns past the last
  // byte written.
  uint8_t*& room(size_t n) {
    if (size_t(stage_.get() + kStage - o_) < n) flush();
    return o_;
  }
  void flush() {
    out_.insert(out_.end(), stage_.get(), o_);
    o_ = stage_.get();
  }
  void put(const uint8_t* p, size_t n) {
    if (n > kStage / 2) {
      flush();
      out_.insert(out_.end(), p, p + n);
      return;
    }
    if (n) std::memcpy(room(n), p, n);
    o_ += n;
  }

 private:
  std::vector<uint8_t>& out_;
  std::unique_ptr<uint8_t[]> stage_;
  uint8_t* o_;
};

// ------------------------------------------------------------------ direct codecs
// Raw<C>: for codec C, `bound` (most bytes one value takes), `min` (fewest bytes it is
// read from), write(o, v) -> end, read(p, end, v) -> end or nullptr for any other shape.

template <class C>
struct Raw {
  static constexpr bool kHas = false;
};

template <>
struct Raw<vc::Bytes<32>> {
  static constexpr bool kHas = true;
  static constexpr size_t kBound = 3 + 64, kMin = 3 + 32;
  template <class T>
  static size_t bound(const T&) {
    return kBound;
  }
  static uint8_t* write(uint8_t* o, const Hash32& v) {
    o[0] = 0xdc;
    o[1] = 0x00;
    o[2] = 0x20;
    o += 3;
#ifdef ORMEK_STATE_SHUFFLE
    if (have_shuffle() && id_path_allowed(IdPath::Shuffle)) return widen_id(o, v.data());
#endif
    for (size_t i = 0; i < 32; ++i) {
      // A byte below 0x80 is itself; above, 0xcc then the byte. The marker is written
      // first and overwritten when the byte stands alone.
      const uint8_t x = v[i];
      o[0] = 0xcc;
      o += x >> 7;
      o[0] = x;
      ++o;
    }
    return o;
  }
  static const uint8_t* read(const uint8_t* p, const uint8_t* e, Hash32& v) {
    if (e - p < ptrdiff_t(kMin) || p[0] != 0xdc || p[1] != 0x00 || p[2] != 0x20) return nullptr;
    p += 3;
    if (e - p >= 64) {
#ifdef ORMEK_STATE_SHUFFLE
      if (have_compress() && id_path_allowed(IdPath::Widest)) {
        if (const uint8_t* q = narrow_id_wide(p, v.data())) return q;
      } else if (have_shuffle() && id_path_allowed(IdPath::Shuffle)) {
        if (const uint8_t* q = narrow_id(p, v.data())) return q;
      }
#endif
      for (size_t i = 0; i < 32; ++i) {
        const uint8_t x = p[0];
        const bool wide = x == 0xcc;
        if (x >= 0x80 && !wide) return nullptr;
        v[i] = wide ? p[1] : x;
        p += 1 + wide;
      }
      return p;
    }
    for (size_t i = 0; i < 32; ++i) {
      if (p >= e) return nullptr;
      const uint8_t x = p[0];
      if (x < 0x80) {
        v[i] = x;
        ++p;
      } else if (x == 0xcc && e - p >= 2) {
        v[i] = p[1];
        p += 2;
      } else {
        return nullptr;
      }
    }
    return p;
  }
};

template <>
struct Raw<vc::PlainU128> {
  static constexpr bool kHas = true;
  static constexpr size_t kBound = 18, kMin = 18;
  template <class T>
  static size_t bound(const T&) {
    return kBound;
  }
  static uint8_t* write(uint8_t* o, const u128& v) {
    o[0] = 0xc4;
    o[1] = 0x10;
    vesk_core::store_be64(o + 2, uint64_t(v >> 64));
    vesk_core::store_be64(o + 10, uint64_t(v));
    return o + 18;
  }
  static const uint8_t* read(const uint8_t* p, const uint8_t* e, u128& v) {
    if (e - p < 18 || p[0] != 0xc4 || p[1] != 0x10) return nullptr;
    v = (u128(vesk_core::load_be64(p + 2)) << 64) | vesk_core::load_be64(p + 10);
    return p + 18;
  }
};

template <class A, class B>
struct Raw<vc::Pair<A, B>> {
  static constexpr bool kHas = Raw<A>::kHas && Raw<B>::kHas;
  static constexpr size_t kBound = 1 + Raw<A>::kBound + Raw<B>::kBound, kMin = 1 + Raw<A>::kMin + Raw<B>::kMin;
  template <class T>
  static size_t bound(const T&) {
    return kBound;
  }
  template <class X, class Y>
  static uint8_t* write(uint8_t* o, const std::pair<X, Y>& v) {
    *o++ = 0x92;
    return Raw<B>::write(Raw<A>::write(o, v.first), v.second);
  }
  template <class X, class Y>
  static const uint8_t* read(const uint8_t* p, const uint8_t* e, std::pair<X, Y>& v) {
    if (p >= e || *p != 0x92) return nullptr;
    p = Raw<A>::read(p + 1, e, v.first);
    return p ? Raw<B>::read(p, e, v.second) : nullptr;
  }
};

// Container heads in the smallest form, as the writer takes them.
uint8_t* put_head(uint8_t* o, uint32_t n, uint8_t fix, uint8_t m16, uint8_t m32) {
  if (n < 16) {
    *o++ = uint8_t(fix | n);
  } else if (n <= 0xffff) {
    o[0] = m16;
    o[1] = uint8_t(n >> 8);
    o[2] = uint8_t(n);
    o += 3;
  } else {
    o[0] = m32;
    vesk_core::store_be32(o + 1, n);
    o += 5;
  }
  return o;
}
// Any of the three head forms; nullptr for another marker or a cut head.
const uint8_t* get_head(const uint8_t* p, const uint8_t* e, uint32_t& n, uint8_t fix, uint8_t m16, uint8_t m32) {
  if (p >= e) return nullptr;
  if ((*p & 0xf0) == fix) {
    n = *p & 0x0f;
    return p + 1;
  }
  if (*p == m16 && e - p >= 3) {
    n = uint32_t(p[1]) << 8 | p[2];
    return p + 3;
  }
  if (*p == m32 && e - p >= 5) {
    n = vesk_core::load_be32(p + 1);
    return p + 5;
  }
  return nullptr;
}

// Entries to hold ahead of reading: never more than the input could still carry.
size_t hold_for(uint32_t n, const uint8_t* p, const uint8_t* e, size_t min_entry) {
  return std::min<size_t>(n, size_t(e - p) / min_entry);
}

template <class KC, class VC>
struct Raw<PMapCodec<KC, VC>> {
  static constexpr bool kHas = Raw<KC>::kHas && Raw<VC>::kHas;
  template <class K, class V>
  static size_t bound(const PMap<K, V>& m) {
    return 5 + m.size() * (Raw<KC>::kBound + Raw<VC>::kBound);
  }
  static constexpr bool kBulk = true;
  static constexpr size_t kEntry = Raw<KC>::kBound + Raw<VC>::kBound;
  template <class K, class V>
  static void write(Out& out, const PMap<K, V>& m) {
    static_assert(PMap<K, V>::kLeafCap * kEntry <= Out::kStage / 2, "a leaf's run must fit the stage");
    uint8_t*& h = out.room(5);
    h = put_head(h, uint32_t(m.size()), 0x80, 0xde, 0xdf);
    m.for_each_run([&](const K* keys, const V* vals, size_t n) {
      uint8_t*& o = out.room(n * kEntry);
      for (size_t i = 0; i < n; ++i) o = Raw<VC>::write(Raw<KC>::write(o, keys[i]), vals[i]);
    });
  }
  template <class K, class V>
  static const uint8_t* read(const uint8_t* p, const uint8_t* e, PMap<K, V>& m) {
    uint32_t n = 0;
    if (!(p = get_head(p, e, n, 0x80, 0xde, 0xdf))) return nullptr;
    // Straight into the tree's leaves; out-of-order input is sorted by the builder.
    typename PMap<K, V>::Builder b;
    for (uint32_t i = 0; i < n; ++i) {
      if (!(p = Raw<KC>::read(p, e, b.key())) || !(p = Raw<VC>::read(p, e, b.value()))) return nullptr;
      b.push();
    }
    b.finish(m);
    return p;
  }
};

template <class C>
struct Raw<vc::List<C>> {
  static constexpr bool kHas = Raw<C>::kHas;
  template <class T>
  static size_t bound(const std::vector<T>& v) {
    return 5 + v.size() * Raw<C>::kBound;
  }
  static constexpr bool kBulk = true;
  template <class T>
  static void write(Out& out, const std::vector<T>& v) {
    uint8_t*& h = out.room(5);
    h = put_head(h, uint32_t(v.size()), 0x90, 0xdc, 0xdd);
    for (const T& x : v) {
      uint8_t*& o = out.room(Raw<C>::kBound);
      o = Raw<C>::write(o, x);
    }
  }
  template <class T>
  static const uint8_t* read(const uint8_t* p, const uint8_t* e, std::vector<T>& v) {
    uint32_t n = 0;
    if (!(p = get_head(p, e, n, 0x90, 0xdc, 0xdd))) return nullptr;
    v.clear();
    v.reserve(hold_for(n, p, e, Raw<C>::kMin));
    for (uint32_t i = 0; i < n; ++i)
      if (!(p = Raw<C>::read(p, e, v.emplace_back()))) return nullptr;
    return p;
  }
};

using Info = vc::detail::RecordInfo<OrmekState>;

template <class Fd>
using CodecOf = typename std::decay_t<Fd>::codec;

template <class C, class T>
void put_field(Out& out, const T& v) {
  if constexpr (requires { Raw<C>::kBulk; }) {
    Raw<C>::write(out, v);
  } else {
    uint8_t*& o = out.room(Raw<C>::kBound);
    o = Raw<C>::write(o, v);
  }
}

std::vector<uint8_t> encode_positional(const OrmekState& s) {
  std::array<std::vector<uint8_t>, Info::N> pieces;
  size_t bound = 5;
  Info::each([&](const auto& fd, auto ic) {
    using C = CodecOf<decltype(fd)>;
    using Fd = std::decay_t<decltype(fd)>;
    if constexpr (Raw<C>::kHas) {
      bound += Raw<C>::bound(s.*Fd::member);
    } else {
      vc::Sink sink(pieces[decltype(ic)::value]);
      vc::MpWriter w(sink, vc::Form::Positional);
      C::mp_write(w, s.*Fd::member);
      sink.finish();
      bound += pieces[decltype(ic)::value].size();
    }
  });
  // Reserved, not sized: pages are touched only as the bytes arrive.
  std::vector<uint8_t> bytes;
  bytes.reserve(bound);
  hint_large_pages(bytes.data(), bound);
  {
    Out out(bytes);
    uint8_t*& h = out.room(5);
    h = put_head(h, uint32_t(Info::N), 0x90, 0xdc, 0xdd);
    Info::each([&](const auto& fd, auto ic) {
      using C = CodecOf<decltype(fd)>;
      using Fd = std::decay_t<decltype(fd)>;
      if constexpr (Raw<C>::kHas) {
        put_field<C>(out, s.*Fd::member);
      } else {
        const auto& piece = pieces[decltype(ic)::value];
        out.put(piece.data(), piece.size());
      }
    });
    out.flush();
  }
  return bytes;
}

// A positional ledger read field by field; nullopt whenever the general reader must decide.
std::optional<OrmekState> decode_positional(std::span<const uint8_t> bytes) {
  const uint8_t* const b = bytes.data();
  const uint8_t* const e = b + bytes.size();
  uint32_t n = 0;
  const uint8_t* p = get_head(b, e, n, 0x90, 0xdc, 0xdd);
  if (!p || n > Info::N) return std::nullopt;
  vc::Buffered arena(bytes);
  OrmekState s;
  for (size_t i = 0; i < Info::N; ++i) {
    if (i >= n) {
      if (Info::presence[i] != vc::Presence::Defaulted) return std::nullopt;
      continue;
    }
    const bool ok = Info::with_field(i, [&](const auto& fd) {
      using C = CodecOf<decltype(fd)>;
      using Fd = std::decay_t<decltype(fd)>;
      if constexpr (Raw<C>::kHas) {
        if (const uint8_t* q = Raw<C>::read(p, e, s.*Fd::member)) {
          p = q;
          return true;
        }
      }
      // The field's own codec on the rest of the input, one level inside the ledger.
      vc::MpReader r(std::span<const uint8_t>(p, size_t(e - p)), vc::MpReader::kDepthBudget - 1);
      r.arena = &arena;
      vc::MpHead h;
      if (!r.next(h) || !C::mp_read(r, h, s.*Fd::member)) return false;
      p += r.offset();
      return true;
    });
    if (!ok) return std::nullopt;
  }
  return s;
}

}  // namespace

void ledger_codec_paths::cap_id_path(IdPath widest_allowed) noexcept {
  g_id_path_cap.store(widest_allowed, std::memory_order_relaxed);
}

std::vector<uint8_t> encode_state(const OrmekState& state, vesk_codec::Form form) {
  if (form == vesk_codec::Form::Positional) return encode_positional(state);
  return vesk_codec::to_msgpack(state, form);
}

vesk_codec::Result<OrmekState> decode_state(std::span<const uint8_t> bytes) {
  vesk_codec::Result<OrmekState> r = [&]() -> vesk_codec::Result<OrmekState> {
    if (auto fast = decode_positional(bytes)) return std::move(*fast);
    return vesk_codec::from_msgpack<OrmekState>(bytes);
  }();
  if (!r.ok()) return r;
  // A live epoch never holds more notes than its tree: such a state would stop the
  // process at its first root instead of being refused here.
  const ShieldedPool& p = r->shielded;
  const uint64_t live_max = std::max<uint64_t>(p.notes.size(), p.v7 ? p.v7->notes.size() : 0);
  if (live_max > kEpochCapacity)
    return vesk_core::Err(vesk_codec::Error{"a live shielded epoch holds " + std::to_string(live_max) +
                                            " notes; at most 32768 fit its tree"});
  return r;
}

}  // namespace ormek_state
