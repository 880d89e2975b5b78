#include "ormek_record/compress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ormek_record/dictionary.hpp"
#include "vesk_core/shared_bytes.hpp"

namespace ormek_record::c {

namespace {

constexpr int kLevel = 3;

IoError zstd_error(size_t code) { return IoError{ZSTD_getErrorName(code)}; }

// Per-thread contexts; the destructors run when the thread ends.
struct CompressorSlot {
  ZSTD_CCtx* ctx = nullptr;
  ~CompressorSlot() { ZSTD_freeCCtx(ctx); }
};
struct DecompressorSlot {
  ZSTD_DCtx* ctx = nullptr;
  ~DecompressorSlot() { ZSTD_freeDCtx(ctx); }
};
thread_local CompressorSlot V2_COMPRESSOR;
thread_local DecompressorSlot V2_DECOMPRESSOR;

vesk_core::Result<ZSTD_CCtx*, IoError> compressor() {
  if (V2_COMPRESSOR.ctx) return V2_COMPRESSOR.ctx;
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (!ctx) return vesk_core::Err(IoError{kContextCreationFailed});
  size_t r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kLevel);
  if (!ZSTD_isError(r)) {
    auto d = builtin_dictionary();
    r = ZSTD_CCtx_loadDictionary(ctx, d.data(), d.size());
  }
  if (ZSTD_isError(r)) {
    ZSTD_freeCCtx(ctx);
    return vesk_core::Err(zstd_error(r));
  }
  V2_COMPRESSOR.ctx = ctx;
  return ctx;
}

vesk_core::Result<ZSTD_DCtx*, IoError> decompressor() {
  if (V2_DECOMPRESSOR.ctx) return V2_DECOMPRESSOR.ctx;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return vesk_core::Err(IoError{kContextCreationFailed});
  auto d = builtin_dictionary();
  size_t r = ZSTD_DCtx_loadDictionary(ctx, d.data(), d.size());
  if (ZSTD_isError(r)) {
    ZSTD_freeDCtx(ctx);
    return vesk_core::Err(zstd_error(r));
  }
  V2_DECOMPRESSOR.ctx = ctx;
  return ctx;
}

// The version-1 reader of decompress_prefix: no dictionary.
thread_local DecompressorSlot PLAIN_DECOMPRESSOR;

vesk_core::Result<ZSTD_DCtx*, IoError> plain_decompressor() {
  if (PLAIN_DECOMPRESSOR.ctx) return PLAIN_DECOMPRESSOR.ctx;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return vesk_core::Err(IoError{kContextCreationFailed});
  PLAIN_DECOMPRESSOR.ctx = ctx;
  return ctx;
}

}  // namespace

vesk_core::Result<Prefix, IoError> decompress_prefix(vesk_core::ByteSpan payload, size_t want, bool dictionary) {
  auto got = dictionary ? decompressor() : plain_decompressor();
  if (!got.ok()) return vesk_core::Err(got.error());
  ZSTD_DCtx* ctx = *got;
  // A streaming read: libzstd writes at most the output's room, so inflating stops after
  // `want` bytes however much the frame holds.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  Prefix out;
  out.body.resize(want);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer o{out.body.data(), out.body.size(), 0};
  size_t rc = 1;
  while (o.pos < o.size) {
    const size_t in_before = in.pos, out_before = o.pos;
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
      return vesk_core::Err(zstd_error(rc));
    }
    if (rc == 0 && in.pos == in.size) break;                // the last frame ended
    if (in.pos == in_before && o.pos == out_before) break;  // the input ends inside one
  }
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  out.whole = rc == 0 && in.pos == in.size;
  out.body.resize(o.pos);
  return out;
}

vesk_core::Result<vesk_core::Bytes, IoError> v2_compress(vesk_core::ByteSpan body) { return v2_compress_after(body, 0); }

vesk_core::Result<vesk_core::Bytes, IoError> v2_compress_after(vesk_core::ByteSpan body, size_t front) {
  ZSTD_CCtx* ctx = VESK_TRY(compressor());
  // The bound is the worst case, several times what a record's frame takes: the frame goes
  // to scratch left unwritten first, and only its own bytes into the result.
  vesk_core::UninitBytes scratch(ZSTD_compressBound(body.size()));
  size_t n = ZSTD_compress2(ctx, scratch.data(), scratch.size(), body.data(), body.size());
  if (ZSTD_isError(n)) return vesk_core::Err(zstd_error(n));
  vesk_core::Bytes out(front + n);
  if (n != 0) std::memcpy(out.data() + front, scratch.data(), n);
  return out;
}

size_t v2_decompress_capacity(vesk_core::ByteSpan payload) noexcept {
  unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  size_t cap;
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) {
    cap = payload.size() > std::numeric_limits<size_t>::max() / 16 ? std::numeric_limits<size_t>::max()
                                                                     : payload.size() * 16;
  } else {
    cap = stated > kMaxDecompressedSize ? kMaxDecompressedSize : size_t(stated);
  }
  if (cap < kMinDecompressCapacity) cap = kMinDecompressCapacity;
  if (cap > kMaxDecompressedSize) cap = kMaxDecompressedSize;
  return cap;
}

vesk_core::Result<vesk_core::Bytes, IoError> v2_decompress(vesk_core::ByteSpan payload, size_t max_out) {
  ZSTD_DCtx* ctx = VESK_TRY(decompressor());
  const size_t cap = std::min(v2_decompress_capacity(payload), max_out);
  // The stated size is the sender's word: a few hundred bytes can state 64 MiB. Up to
  // 64x the payload (at least 1 MiB) the output is sized once, as honest frames need;
  // above that it grows only as far as the frame really decodes, so a frame that states
  // much and delivers little costs little.
  const size_t trusted = std::max<size_t>(size_t{1} << 20, payload.size() > cap / 64 ? cap : payload.size() * 64);
  if (cap <= trusted) {
    vesk_core::Bytes out(cap);
    size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), payload.data(), payload.size());
    if (ZSTD_isError(n)) return vesk_core::Err(zstd_error(n));
    out.resize(n);
    return out;
  }
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  auto fail = [ctx](ZSTD_ErrorCode e) {
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
    return vesk_core::Err(zstd_error(size_t(-e)));
  };
  // One byte past the cap is room enough to tell "too large" from "done".
  vesk_core::Bytes out(trusted);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  size_t produced = 0, left = 1;  // left == 0: between frames
  // Each frame must give the size it states, as the one-shot call checks: read piece by
  // piece, libzstd leaves that unchecked for a frame whose last block is empty.
  auto stated_at = [&](size_t pos) {
    const unsigned long long n = ZSTD_getFrameContentSize(payload.data() + pos, payload.size() - pos);
    return n == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : n;
  };
  unsigned long long frame_stated = stated_at(0);
  size_t frame_start = 0;
  while (in.pos < in.size || left != 0) {
    if (produced > cap) return fail(ZSTD_error_dstSize_tooSmall);
    if (produced == out.size()) out.resize(std::min(cap + 1, out.size() * 2));
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t before_in = in.pos;
    const bool at_boundary = left == 0;
    left = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(left)) {
      // Bytes after a complete frame that start no frame: the one-shot call reports the
      // source size as wrong, not the prefix.
      if (at_boundary && ZSTD_getErrorCode(left) == ZSTD_error_prefix_unknown) return fail(ZSTD_error_srcSize_wrong);
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
      return vesk_core::Err(zstd_error(left));
    }
    const bool progress = o.pos != produced || in.pos != before_in;
    produced = o.pos;
    if (left == 0) {
      if (frame_stated != ZSTD_CONTENTSIZE_UNKNOWN && produced - frame_start != frame_stated)
        return fail(ZSTD_error_corruption_detected);
      frame_start = produced;
      frame_stated = in.pos < in.size ? stated_at(in.pos) : ZSTD_CONTENTSIZE_UNKNOWN;
    }
    // Input used up before the frame ended: the one-shot call's "wrong source size".
    if (!progress && in.pos == in.size && produced < out.size()) return fail(ZSTD_error_srcSize_wrong);
  }
  if (produced > cap) return fail(ZSTD_error_dstSize_tooSmall);
  out.resize(produced);
  return out;
}

}  // namespace ormek_record::c
