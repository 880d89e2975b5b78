#include "vesk_http_client/inflate.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

namespace vesk_http_client {
namespace {

vesk_core::Err<std::string> too_long(std::size_t max_out) {
  return vesk_core::Err(std::string(kInflatedTooLong) + " (" + std::to_string(max_out) + " bytes)");
}

// The first size to try when the frame does not say how large it is.
std::size_t first_guess(std::size_t coded, std::size_t max_out) {
  constexpr std::size_t kLow = 4 << 10, kHigh = 1 << 20;
  return std::min(max_out, std::clamp(coded > kHigh ? kHigh : coded * 4, kLow, kHigh));
}

// libzstd still reads the pre-1.0 frame formats (magic 0xFD2FB51E..0xFD2FB527), which the
// published format does not define and whose decoders disagree with their own headers (a
// frame declaring 35,876 bytes decodes to none). A body is held to the published format.
bool legacy_frame_at(std::span<const std::uint8_t> coded, std::size_t pos) {
  if (coded.size() - pos < 4) return false;
  const std::uint32_t magic = std::uint32_t{coded[pos]} | std::uint32_t{coded[pos + 1]} << 8 |
                              std::uint32_t{coded[pos + 2]} << 16 | std::uint32_t{coded[pos + 3]} << 24;
  return magic >= 0xFD2FB51Eu && magic <= 0xFD2FB527u;
}

vesk_core::Err<std::string> legacy() { return vesk_core::Err(std::string(kLegacyFrame)); }

// The content size a frame starting at `pos` declares, or UNKNOWN (none, or a header
// libzstd will refuse itself).
unsigned long long declared_at(std::span<const std::uint8_t> coded, std::size_t pos) {
  const unsigned long long n = ZSTD_getFrameContentSize(coded.data() + pos, coded.size() - pos);
  return n == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : n;
}

}  // namespace

vesk_core::Result<std::vector<std::uint8_t>, std::string> inflate_zstd(std::span<const std::uint8_t> coded,
                                                                       std::size_t max_out) {
  std::vector<std::uint8_t> out;
  if (coded.empty()) return out;
  if (legacy_frame_at(coded, 0)) return legacy();
  // A first frame that declares its size gets one exact buffer, or is refused unread.
  std::size_t want = first_guess(coded.size(), max_out);
  unsigned long long declared = declared_at(coded, 0);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > max_out) return too_long(max_out);
    want = std::max<std::size_t>(static_cast<std::size_t>(declared), 1);
  }

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return vesk_core::Err(std::string("zstd: out of memory"));
  // libzstd's default, stated: a frame may not make the decoder hold a window over 128 MiB.
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 27);

  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  std::size_t filled = 0;
  std::size_t frame_start = 0;  // where the current frame's output begins
  std::size_t hint = 1;  // libzstd's "more to come" (0: every frame so far is complete)
  std::uint8_t probe = 0;
  int idle = 0;
  while (in.pos < in.size || hint != 0) {
    // Once the cap is reached, a one-byte scratch buffer tells whether anything follows.
    const bool at_cap = filled == max_out;
    if (!at_cap && filled == out.size()) {
      const std::size_t next = std::min(max_out, std::max(want, out.size() * 2));
      out.reserve(next);  // exact: the buffer never passes the cap
      out.resize(next);
      want = 0;
    }
    ZSTD_outBuffer o = at_cap ? ZSTD_outBuffer{&probe, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), filled};
    const std::size_t in_before = in.pos, out_before = o.pos;
    hint = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(hint)) return vesk_core::Err("zstd: " + std::string(ZSTD_getErrorName(hint)));
    if (at_cap && o.pos > 0) return too_long(max_out);
    if (!at_cap) filled = o.pos;
    if (hint == 0) {
      // A frame just ended. It must have given the size it declared: libzstd checks that
      // when it decodes a frame in one pass, but a frame read piece by piece whose last
      // block is empty ends unchecked.
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && filled - frame_start != declared)
        return vesk_core::Err(std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_corruption_detected));
      // The next one starts exactly here.
      if (legacy_frame_at(coded, in.pos)) return legacy();
      frame_start = filled;
      declared = in.pos < in.size ? declared_at(coded, in.pos) : ZSTD_CONTENTSIZE_UNKNOWN;
    }
    // All input taken, room left in the output, and the frame still open: it was cut short.
    if (in.pos == in.size && hint != 0 && o.pos < o.size)
      return vesk_core::Err(std::string("zstd stream ends inside a frame"));
    // libzstd always moves forward while it has input and room; guard the loop anyway.
    idle = (in.pos == in_before && o.pos == out_before) ? idle + 1 : 0;
    if (idle > 2) return vesk_core::Err(std::string("zstd: the decoder made no progress"));
  }
  out.resize(filled);
  return out;
}

}  // namespace vesk_http_client
