// libFuzzer: any bytes as a peer's backfill answer. Decoding never fails; the height
// span agrees with the decoded headers of a tagged page; a gate with no rule keeps
// nothing; zstd bodies never pass the 64 MiB cap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ormek_top_sync/block_sync/verify.hpp"

namespace v = ormek_top_sync::block_sync::verify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk_core::ByteSpan bytes(data, size);
  const v::LogFn quiet = [](std::string) {};
  const auto headers = v::decode_backfill_headers(bytes, quiet);
  const auto top = v::max_header_height(bytes);
  const auto range = v::header_height_range(bytes);
  if (top.has_value() != range.has_value()) std::abort();
  if (range && (range->first > range->second || range->second != *top)) std::abort();
  const bool tagged = size > 0 && (data[0] == 'H' || data[0] == 'V' || data[0] == 'Z') && !v::is_busy_reply(bytes);
  if (tagged && !headers.empty()) {
    auto [lo, hi] = std::minmax_element(headers.begin(), headers.end(),
                                        [](const auto& a, const auto& b) { return a.height < b.height; });
    if (!range || range->first != lo->height || range->second != hi->height) std::abort();
  }
  if (tagged && headers.empty() && range) std::abort();
  if (!v::decode_verify_backfill(bytes, ormek_pipeline::chain::ProducerGate{}, quiet).empty()) std::abort();
  if (size > 1 && data[0] == 'V') {
    if (auto body = v::zstd_decompress_body(bytes.subspan(1)); body && body->size() > v::kMaxBodyBytes) std::abort();
  }
  return 0;
}
