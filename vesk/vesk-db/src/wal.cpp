/*
 * Builds log records in memory and reads them back from a file, with one CRC routine serving both
 * directions. The append functions only extend a byte buffer; write_wal_entry also writes its
 * single record to a descriptor. replay pulls the file through a sliding window, verifies a record
 * completely and only then hands its pairs to the callback. Writer and reader must agree on the
 * header layout and on which bytes the CRC covers, so a change to one needs the same change in the
 * other.
 */
#include "wal.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "io.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db {
namespace wal {

namespace {

#if defined(__x86_64__)
// CRC-32 (IEEE, reflected) of 64-byte blocks by carry-less multiplication: four 128-bit
// lanes folded forward 512 bits at a time, then into one lane, then Barrett-reduced to
// 32 bits (the folding method of Intel's paper on CRCs with PCLMULQDQ). The same CRC as
// zlib's table code, about four times as fast.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i fold1(__m128i a, __m128i b, __m128i k) {
  // Multiplies the low halves and the high halves separately and adds both products to b, which
  // carries the remainder in a on to the position of b.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// len >= 64, a multiple of 16; crc and result are the inverted running value.
__attribute__((target("pclmul,sse4.1")))
static uint32_t fold(uint32_t crc, const uint8_t* p, size_t len) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 0));
  __m128i x2 = _mm_loadu_si128((const __m128i*)(p + 16));
  __m128i x3 = _mm_loadu_si128((const __m128i*)(p + 32));
  __m128i x4 = _mm_loadu_si128((const __m128i*)(p + 48));
  // XORing the running value into the first four bytes is what continues an earlier CRC instead of
  // starting a new one.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
  p += 64;
  len -= 64;
  while (len >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128((const __m128i*)(p + 0)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128((const __m128i*)(p + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128((const __m128i*)(p + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128((const __m128i*)(p + 48)));
    p += 64;
    len -= 64;
  }
  // The lanes are merged in file order, since each fold moves x1 forward by 16 bytes. For a length
  // of 112 the 64-byte loop does not run, and the 48 bytes left are taken by three rounds of the
  // loop below.
  x1 = fold1(x1, x2, k3k4);
  x1 = fold1(x1, x3, k3k4);
  x1 = fold1(x1, x4, k3k4);
  while (len >= 16) {
    x1 = fold1(x1, _mm_loadu_si128((const __m128i*)p), k3k4);
    p += 16;
    len -= 16;
  }
  // 128 -> 64 bits
  __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2r);
  __m128i t = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
  x1 = _mm_xor_si128(x1, t);
  // Barrett reduction to 32 bits
  __m128i y = _mm_and_si128(x1, mask32);
  y = _mm_clmulepi64_si128(y, poly, 0x10);
  y = _mm_and_si128(y, mask32);
  y = _mm_clmulepi64_si128(y, poly, 0x00);
  x1 = _mm_xor_si128(x1, y);
  return uint32_t(_mm_extract_epi32(x1, 1));
}

// fold uses instructions that would fault on a processor without them, so each call must be
// guarded by this test. The zlib loop gives the same result.
const bool kHaveClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif

// zlib's running CRC over b, continued from c.
uLong crc32_more(uLong c, ByteSpan b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
#if defined(__x86_64__)
  if (n >= 64 && kHaveClmul) {
    // For 100 bytes, fold takes 96 and zlib the last 4. zlib's value is the inverse of the one
    // fold works on, hence the inversion on the way in and out.
    const size_t bulk = n & ~size_t(15);
    c = ~fold(~uint32_t(c), p, bulk) & 0xFFFFFFFFu;
    p += bulk;
    n -= bulk;
  }
#endif
  // An empty span skips the loop and returns c unchanged. Passing zlib a null pointer would
  // instead return its initial value and lose the running CRC.
  while (n > 0) {  // zlib takes lengths as uInt
    uInt step = n > (1u << 30) ? (1u << 30) : uInt(n);
    c = ::crc32(c, p, step);
    p += step;
    n -= step;
  }
  return c;
}

}  // namespace

uint32_t crc32(ByteSpan b) { return uint32_t(crc32_more(::crc32(0L, Z_NULL, 0), b)); }

void append_record(Bytes& out, ByteSpan key, ByteSpan value) {
  size_t at = out.size();
  out.resize(at + kHeader + key.size() + value.size());
  uint8_t* p = out.data() + at;
  vesk_core::store_le32(p + 4, uint32_t(key.size()));
  vesk_core::store_le32(p + 8, uint32_t(value.size()));
  if (!key.empty()) std::memcpy(p + 12, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + 12 + key.size(), value.data(), value.size());
  // Stored last because it covers the lengths, key and value written above. A 3-byte key and
  // 5-byte value make a 20-byte record with a CRC over 16 bytes.
  vesk_core::store_le32(p, crc32({p + 4, 8 + key.size() + value.size()}));
}

// An empty list still produces a bare 12-byte envelope, which replay accepts without applying
// anything. Pairs of 3+5 and 2+0 bytes give inner records of 20 and 14, so out grows by 46.
void append_batch(Bytes& out, const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) {
  if (pairs.size() == 1) {
    append_record(out, pairs[0].first, pairs[0].second);
    return;
  }
  // One exact-size growth, and the envelope's CRC taken record by record while each is
  // still in cache: the same bytes as appending and then checksumming the whole.
  size_t inner = 0;
  for (const auto& [k, v] : pairs) inner += kHeader + k.size() + v.size();
  const size_t at = out.size();
  out.resize(at + kHeader + inner);
  uint8_t* const env = out.data() + at;
  vesk_core::store_le32(env + 4, kBatchMarker);
  vesk_core::store_le32(env + 8, uint32_t(inner));
  uLong whole = ::crc32(::crc32(0L, Z_NULL, 0), env + 4, 8);
  uint8_t* p = env + kHeader;
  for (const auto& [k, v] : pairs) {
    vesk_core::store_le32(p + 4, uint32_t(k.size()));
    vesk_core::store_le32(p + 8, uint32_t(v.size()));
    if (!k.empty()) std::memcpy(p + 12, k.data(), k.size());
    if (!v.empty()) std::memcpy(p + 12 + k.size(), v.data(), v.size());
    const size_t n = kHeader + k.size() + v.size();
    vesk_core::store_le32(p, crc32({p + 4, n - 4}));
    // The envelope's CRC includes each record's own CRC field, so that field must be stored before
    // this call.
    whole = crc32_more(whole, {p, n});
    p += n;
  }
  vesk_core::store_le32(env, uint32_t(whole));
}

namespace {

// Holds the stretch of the file being parsed; bytes before pos are consumed. ensure may move or
// reallocate buf, so pointers into it must be taken again after each call.
struct Window {
  int fd;
  uint64_t left;  // file bytes not read yet
  Bytes buf;
  size_t pos = 0;
  bool eof = false;
  // Makes at least n unconsumed bytes available when the file still has them.
  DbResult<uint64_t> ensure(uint64_t n) {
    // A result below n means that the file ended; only a failed read is an error.
    uint64_t avail = buf.size() - pos;
    if (avail >= n) return avail;
    if (pos != 0) {
      std::memmove(buf.data(), buf.data() + pos, avail);
      buf.resize(avail);
      pos = 0;
    }
    while (!eof && avail < n) {
      // Once the expected size has been read, a one-byte probe finds the real end. A record larger
      // than kChunk raises the request to what it still lacks.
      uint64_t chunk = std::min<uint64_t>(kChunk, left == 0 ? 1 : left);
      if (n - avail > chunk) chunk = n - avail;
      size_t old = buf.size();
      buf.resize(old + chunk);
      ssize_t r = io::read_some(fd, buf.data() + old, chunk);
      if (r < 0) return Err("read wal: " + os_error_text(int(-r)));
      buf.resize(old + size_t(r));
      if (r == 0) eof = true;
      avail += uint64_t(r);
      left = left > uint64_t(r) ? left - uint64_t(r) : 0;
      if (uint64_t(r) < chunk) eof = true;  // read_some only falls short at the end
    }
    return avail;
  }
};

// Checks the inner records of a batch envelope; false when any is damaged.
bool batch_intact(ByteSpan inner) {
  size_t p = 0;
  while (p < inner.size()) {
    if (inner.size() - p < kHeader) return false;
    uint64_t kl = vesk_core::load_le32(inner.data() + p + 4), vl = vesk_core::load_le32(inner.data() + p + 8);
    // An envelope inside an envelope is refused. The lengths are 64-bit here, so the sum cannot
    // wrap.
    if (kl == kBatchMarker || kHeader + kl + vl > inner.size() - p) return false;
    if (crc32(inner.subspan(p + 4, 8 + kl + vl)) != vesk_core::load_le32(inner.data() + p)) return false;
    p += kHeader + kl + vl;
  }
  return true;
}

}  // namespace

DbResult<ReplayResult> replay(int fd, uint64_t file_size, const std::function<void(ByteSpan, ByteSpan)>& apply,
                              const std::function<void(uint64_t, uint64_t)>& progress) {
  // A file_size of 0 means that the size is unknown: reading then goes on until the file ends, and
  // the length check in the loop is off.
  Window w{fd, file_size == 0 ? UINT64_MAX : file_size, {}, 0, false};
  uint64_t consumed = 0, reported = 0;
  if (progress) progress(0, file_size);
  for (;;) {
    uint64_t avail = VESK_TRY(w.ensure(kHeader));
    if (avail < kHeader) break;
    const uint8_t* h = w.buf.data() + w.pos;
    const uint32_t crc = vesk_core::load_le32(h);
    const uint64_t kl = vesk_core::load_le32(h + 4), vl = vesk_core::load_le32(h + 8);
    const bool batch = kl == kBatchMarker;
    // In an envelope the key length field is only the marker, so it adds nothing to the size. The
    // bound below also stops a damaged length from making ensure allocate gigabytes when the size
    // is known.
    const uint64_t need = kHeader + (batch ? 0 : kl) + vl;
    // A record cannot be longer than what is left of the file.
    if (file_size != 0 && (consumed > file_size || need > file_size - consumed)) break;
    avail = VESK_TRY(w.ensure(need));
    if (avail < need) break;
    const uint8_t* r = w.buf.data() + w.pos;
    if (crc32({r + 4, size_t(need - 4)}) != crc) break;
    if (batch) {
      ByteSpan inner(r + kHeader, size_t(vl));
      // Every inner record is checked before the first apply; checking while applying could leave
      // half a batch in place.
      if (!batch_intact(inner)) break;
      size_t p = 0;
      while (p < inner.size()) {
        uint64_t ikl = vesk_core::load_le32(inner.data() + p + 4), ivl = vesk_core::load_le32(inner.data() + p + 8);
        // The spans point into the window's buffer, so apply must copy what it wants to keep.
        apply(inner.subspan(p + kHeader, ikl), inner.subspan(p + kHeader + ikl, ivl));
        p += kHeader + ikl + ivl;
      }
    } else {
      apply({r + kHeader, size_t(kl)}, {r + kHeader + kl, size_t(vl)});
    }
    // Consumed only after the record has been applied, so the clean length ends exactly at the
    // last good record.
    w.pos += need;
    consumed += need;
    if (progress && consumed - reported > 4194303) {
      progress(consumed, file_size);
      reported = consumed;
    }
  }
  if (progress) progress(consumed, file_size);
  return ReplayResult{consumed, file_size};
}

}  // namespace wal

DbResult<uint64_t> write_wal_entry(int fd, ByteSpan key, ByteSpan value) {
  // A negative descriptor means there is no log to write: the call succeeds and reports 0 bytes.
  if (fd < 0) return uint64_t(0);
  Bytes rec;
  wal::append_record(rec, key, value);
  int e = io::write_all(fd, rec.data(), rec.size());
  if (e != 0) return Err("wal write body: " + os_error_text(e));
  return uint64_t(rec.size());
}

}  // namespace vesk_db
