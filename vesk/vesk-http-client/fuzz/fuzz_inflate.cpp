// inflate_zstd over arbitrary bytes, against libzstd's streaming decoder run over one
// buffer larger than the cap: besides crashes, hangs and sanitizer findings it checks that
// the output never passes the cap, and that what the reference decodes within the cap we
// decode to the same bytes, and what it decodes past the cap (or refuses) we refuse.
// Pre-1.0 frames are refused by rule, so the reference refuses them where a frame begins.
// (The one-shot decoder is no reference: it takes blocks over the format's size limit that
// the streaming decoder rightly refuses.)
#include "vesk_http_client/inflate.hpp"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kCap = size_t{1} << 20;

bool legacy_at(std::span<const uint8_t> in, size_t pos) {
  if (in.size() - pos < 4) return false;
  uint32_t magic;
  std::memcpy(&magic, in.data() + pos, 4);
  return magic >= 0xFD2FB51Eu && magic <= 0xFD2FB527u;  // little-endian machines only
}

// Every frame of `in` into buf (kCap + 1 bytes): the size, or SIZE_MAX on an error, a cut
// frame, more output than fits, or a frame whose output is not the size it states. The
// streaming decoder checks that size only when it takes a frame in one pass (one whose
// stated size fits the buffer) or a last block with content; the format holds every frame
// to it, and so does inflate_zstd.
size_t reference(std::span<const uint8_t> in, uint8_t* buf) {
  static ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{buf, kCap + 1, 0};
  size_t frame_in = 0, frame_out = 0;  // where the current frame begins
  // The decoder stops at the end of each frame, so a frame ends where a call returns 0.
  auto frame_ended = [&] {
    const unsigned long long stated = ZSTD_getFrameContentSize(in.data() + frame_in, in.size() - frame_in);
    const bool ok = stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || ob.pos - frame_out == stated;
    frame_in = ib.pos, frame_out = ob.pos;
    return ok;
  };
  size_t hint = 0;
  while (ib.pos < ib.size) {
    if (hint == 0 && legacy_at(in, ib.pos)) return SIZE_MAX;
    hint = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(hint) || ob.pos == ob.size) return SIZE_MAX;
    if (hint == 0 && !frame_ended()) return SIZE_MAX;
  }
  // Flush what the decoder may still hold.
  while (hint != 0) {
    const size_t before = ob.pos;
    hint = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(hint) || ob.pos == ob.size) return SIZE_MAX;
    if (ob.pos == before && hint != 0) return SIZE_MAX;  // cut short
    if (hint == 0 && !frame_ended()) return SIZE_MAX;
  }
  return ob.pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small cap keeps the runs fast; the cap logic is the same at any size. The first byte
  // lowers it further, so the boundary is met often.
  if (size < 1) return 0;
  const size_t cap = data[0] == 0 ? kCap : kCap >> (data[0] % 21);
  const std::span<const uint8_t> coded(data + 1, size - 1);
  auto got = vesk_http_client::inflate_zstd(coded, cap);
  if (got.ok() && (got.value().size() > cap || got.value().capacity() > cap)) __builtin_trap();

  static uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCap + 1));
  const size_t n = reference(coded, buf);
  if (n != SIZE_MAX && n <= cap) {
    if (!got.ok() || got.value().size() != n || (n != 0 && std::memcmp(got.value().data(), buf, n) != 0))
      __builtin_trap();
  } else if (got.ok()) {
    __builtin_trap();
  }
  return 0;
}
