#include "ormek_record/compress.hpp"

#include <zstd.h>

#include <limits>

#include "ormek_record/dictionary.hpp"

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

}  // namespace

vesk_core::Result<vesk_core::Bytes, IoError> v2_compress(vesk_core::ByteSpan body) {
  ZSTD_CCtx* ctx = VESK_TRY(compressor());
  vesk_core::Bytes out(ZSTD_compressBound(body.size()));
  size_t n = ZSTD_compress2(ctx, out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(n)) return vesk_core::Err(zstd_error(n));
  out.resize(n);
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

vesk_core::Result<vesk_core::Bytes, IoError> v2_decompress(vesk_core::ByteSpan payload) {
  ZSTD_DCtx* ctx = VESK_TRY(decompressor());
  vesk_core::Bytes out(v2_decompress_capacity(payload));
  size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return vesk_core::Err(zstd_error(n));
  out.resize(n);
  return out;
}

}  // namespace ormek_record::c
