#include "ormek_top_sync/block_sync/skel_vesk.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace ormek_top_sync::block_sync {

namespace {

uint64_t skel_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The differences of 32-byte pairs (a parent against the hash before it), gathered.
struct LinkDiff {
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  void add(const uint8_t* a, const uint8_t* b) noexcept {
    const __m128i lo = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i hi = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
    acc = _mm_or_si128(acc, _mm_or_si128(lo, hi));
  }
  bool any() const noexcept { return _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xffff; }
#else
  uint64_t acc = 0;
  void add(const uint8_t* a, const uint8_t* b) noexcept {
    for (int w = 0; w < 4; ++w) {
      uint64_t x, y;
      std::memcpy(&x, a + 8 * w, 8);
      std::memcpy(&y, b + 8 * w, 8);
      acc |= x ^ y;
    }
  }
  bool any() const noexcept { return acc != 0; }
#endif
};

}  // namespace

vesk_core::Result<SkelRec, std::string> SkelRec::decode(ByteSpan bytes) {
  if (bytes.size() != WIDTH) return vesk_core::Err(fmt::format("SkelRec::decode: need {}B, got {}", WIDTH, bytes.size()));
  return decode_unchecked(bytes.data());
}

SkelRec SkelRec::decode_unchecked(const uint8_t* p) {
  SkelRec r;
  r.height = skel_le64(p);
  std::memcpy(r.hash.data(), p + 8, 32);
  std::memcpy(r.parent.data(), p + 40, 32);
  return r;
}

void SkelRec::encode_into(std::vector<uint8_t>& out) const {
  for (int k = 0; k < 8; ++k) out.push_back(uint8_t(height >> (8 * k)));
  out.insert(out.end(), hash.begin(), hash.end());
  out.insert(out.end(), parent.begin(), parent.end());
}

vesk_core::Result<SnapshotHeader, std::string> decode_snapshot_header(ByteSpan bytes) {
  auto r = vesk_codec::from_compact<SnapshotHeader>(bytes);
  if (!r.ok()) return vesk_core::Err(std::move(r).error().message);
  return std::move(r).value();
}

vesk_core::Result<SnapshotTrailer, std::string> decode_snapshot_trailer(ByteSpan bytes) {
  auto r = vesk_codec::from_compact<SnapshotTrailer>(bytes);
  if (!r.ok()) return vesk_core::Err(std::move(r).error().message);
  return std::move(r).value();
}

std::string SnapshotError::to_string() const {
  switch (kind) {
    case Kind::BadMagic: return "BadMagic";
    case Kind::BadVersion: return fmt::format("BadVersion({})", a);
    case Kind::CountMismatch: return fmt::format("CountMismatch {{ expected: {}, got: {} }}", a, b);
    case Kind::NonContiguousHeight: return fmt::format("NonContiguousHeight {{ at: {}, expected: {} }}", a, b);
    case Kind::LinkageBreak: return fmt::format("LinkageBreak {{ at: {} }}", a);
    case Kind::RootMismatch: return "RootMismatch";
    case Kind::Encode: return "Encode";
    case Kind::BadHeader: return "BadHeader";
    case Kind::Empty: return "Empty";
    case Kind::AnchorHashMismatch: return "AnchorHashMismatch";
  }
  return "Empty";
}

bool header_counts_ok(const SnapshotHeader& h) {
  if (h.count < 1 || h.count > kMaxSnapshotRecords) return false;
  if (h.anchor_height < h.base_height) return false;
  return h.anchor_height - h.base_height == h.count - 1;
}

std::optional<ByteSpan> parse_skeleton_page(ByteSpan reply) {
  if (reply.size() < 9) return std::nullopt;
  const uint64_t n = skel_le64(reply.data() + 1);
  if (n < 1 || n > kMaxPageRecords) return std::nullopt;
  if (reply.size() - 9 != n * SkelRec::WIDTH) return std::nullopt;
  return reply.subspan(9);
}

vesk_core::Result<SnapshotVerifier, SnapshotError> SnapshotVerifier::create(const SnapshotHeader& header) {
  if (header.magic != kSnapshotMagic) return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::BadMagic));
  if (header.version != 1) return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::BadVersion, header.version));
  SnapshotVerifier v;
  v.base_ = header.base_height;
  v.anchor_ = header.anchor_height;
  v.anchor_hash_ = header.anchor_hash;
  v.count_ = header.count;
  return v;
}

vesk_core::Result<void, SnapshotError> SnapshotVerifier::push(const SkelRec& rec) {
  const uint64_t expected = base_ + pushed_;
  if (rec.height != expected)
    return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::NonContiguousHeight, rec.height, expected));
  if (last_ && *last_ != rec.parent) return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::LinkageBreak, rec.height));
  uint8_t wire[SkelRec::WIDTH];
  for (int k = 0; k < 8; ++k) wire[k] = uint8_t(rec.height >> (8 * k));
  std::memcpy(wire + 8, rec.hash.data(), 32);
  std::memcpy(wire + 40, rec.parent.data(), 32);
  hasher_.update(ByteSpan(wire, sizeof wire));
  last_ = rec.hash;
  ++pushed_;
  return {};
}

vesk_core::Result<void, SnapshotError> SnapshotVerifier::push_records(ByteSpan records) {
  const size_t n = records.size() / SkelRec::WIDTH;
  if (n * SkelRec::WIDTH != records.size()) return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::Encode));
  if (n == 0) return {};
  // A slice at a time (1,024 records: 72 whole 1 KiB chunks): hashed first, while it is
  // read from memory, then checked straight on the wire bytes while it is still in the
  // core's cache. The checks gather the differences of every height from its expected
  // value and of every parent from the hash before it, without a branch per record; only a
  // slice with a difference is walked again to name its first fault. A refused run leaves
  // the verifier as it was.
  constexpr size_t kSlice = 1024;
  const vesk_blake3::Hasher before = hasher_;
  const uint8_t* const first = records.data();
  const uint8_t* prev_hash = last_ ? last_->data() : nullptr;
  for (size_t i = 0; i < n;) {
    const size_t stop = n - i < kSlice ? n : i + kSlice;
    const uint8_t* p = first + i * SkelRec::WIDTH;
    hasher_.update(ByteSpan(p, (stop - i) * SkelRec::WIDTH));
    uint64_t heights = skel_le64(p) ^ (base_ + pushed_ + i);
    LinkDiff links;
    if (prev_hash) links.add(prev_hash, p + 40);
    for (size_t k = i + 1; k < stop; ++k) {
      const uint8_t* q = first + k * SkelRec::WIDTH;
      heights |= skel_le64(q) ^ (base_ + pushed_ + k);
      links.add(q - SkelRec::WIDTH + 8, q + 40);
    }
    if (heights != 0 || links.any()) {
      // The run is refused: this walk meets the fault the differences showed.
      hasher_ = before;
      for (; i < stop; ++i, p += SkelRec::WIDTH) {
        const uint64_t expected = base_ + pushed_ + i;
        const uint64_t h = skel_le64(p);
        if (h != expected)
          return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::NonContiguousHeight, h, expected));
        if (prev_hash && std::memcmp(prev_hash, p + 40, 32) != 0)
          return vesk_core::Err(SnapshotError::of(SnapshotError::Kind::LinkageBreak, h));
        prev_hash = p + 8;
      }
    }
    i = stop;
    prev_hash = first + (stop - 1) * SkelRec::WIDTH + 8;
  }
  Hash32 last;
  std::memcpy(last.data(), prev_hash, 32);
  last_ = last;
  pushed_ += n;
  return {};
}

vesk_core::Result<SnapshotVerified, SnapshotError> SnapshotVerifier::finalize(const SnapshotTrailer& trailer) const {
  using K = SnapshotError::Kind;
  if (pushed_ == 0) return vesk_core::Err(SnapshotError::of(K::Empty));
  if (pushed_ != count_) return vesk_core::Err(SnapshotError::of(K::CountMismatch, count_, pushed_));
  const Hash32 root = hasher_.finalize();
  if (root != trailer.archive_root) return vesk_core::Err(SnapshotError::of(K::RootMismatch));
  if (!last_ || *last_ != anchor_hash_) return vesk_core::Err(SnapshotError::of(K::AnchorHashMismatch));
  SnapshotVerified v;
  v.anchor_sig = trailer.anchor_sig;
  v.fold_blob = trailer.fold_blob;
  v.base_height = base_;
  v.anchor_height = anchor_;
  v.anchor_hash = anchor_hash_;
  v.root = root;
  v.records = pushed_;
  return v;
}

uint64_t align_base(uint64_t height, uint64_t step, uint64_t floor) {
  if (step == 0) step = 1;
  const uint64_t down = height - height % step;
  return down < floor ? floor : down;
}

}  // namespace ormek_top_sync::block_sync
