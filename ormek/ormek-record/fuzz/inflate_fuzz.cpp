// libFuzzer target for pure::inflate. The first input byte chooses whether the built-in
// dictionary is offered; the rest is the payload. Besides crashes, hangs and sanitizer
// findings it checks that whenever libzstd and pure::inflate both decode a payload they
// give the same bytes, and that the decode into a reused buffer (which keeps the bytes of
// earlier inputs) accepts, refuses and decodes exactly as pure::inflate does; the two take
// one and up to two literals per Huffman lookup, so those loops are checked against each other.
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "inflate/huffman_loops.hpp"
#include "inflate/inflate_reused.hpp"
#include "ormek_record/dictionary.hpp"
#include "ormek_record/inflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool use_dict = data[0] & 1;
  const vesk_core::ByteSpan payload(data + 1, size - 1);
  // A small cap keeps iterations fast; the cap logic is the same at any size.
  constexpr size_t kCap = size_t{4} << 20;
  ormek_record::pure::detail::set_huffman_two_symbols(false);
  auto got = ormek_record::pure::inflate(payload, use_dict ? &ormek_record::pure::builtin_dictionary() : nullptr, kCap);
  ormek_record::pure::detail::set_huffman_two_symbols(true);
  const auto reused =
      ormek_record::pure::detail::inflate_reused(payload, use_dict ? &ormek_record::pure::builtin_dictionary() : nullptr, kCap);
  if (reused.has_value() != got.has_value()) std::abort();
  if (got && (reused->size() != got->size() || (!got->empty() && std::memcmp(reused->data(), got->data(), got->size()) != 0)))
    std::abort();
  ormek_record::pure::detail::trim_reused();

  static ZSTD_DCtx* plain = ZSTD_createDCtx();
  static ZSTD_DCtx* with_dict = [] {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    auto dict = ormek_record::builtin_dictionary();
    ZSTD_DCtx_loadDictionary(d, dict.data(), dict.size());
    return d;
  }();
  static uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCap));
  // Compare only single frames that name their dictionary or use none.
  const size_t frame_len = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  if (ZSTD_isError(frame_len) || frame_len != payload.size()) return 0;
  const unsigned named = ZSTD_getDictID_fromFrame(payload.data(), payload.size());
  if (use_dict && named == 0) return 0;
  size_t n = ZSTD_decompressDCtx(use_dict ? with_dict : plain, buf, kCap, payload.data(), payload.size());
  // An empty result may have no buffer at all, and memcmp wants one even for no bytes.
  if (!ZSTD_isError(n) && got && (got->size() != n || (n != 0 && std::memcmp(got->data(), buf, n) != 0)))
    std::abort();
  return 0;
}
