// libFuzzer: the tip cache's read rule over any file content, and the verifier's hash-text
// decoder. A parsed tip is never 0, always round-trips through the writer's form, and
// agrees with a plain reference reading of the digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_top_sync/block_sync/commit.hpp"
#include "ormek_top_sync/chain_verify.hpp"
#include "vesk_core/text.hpp"

namespace {

// Digits with at most one leading '+', fitting in 64 bits: the reference reading.
std::optional<uint64_t> reference(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_top_sync;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tip = block_sync::commit::parse_persisted_tip(text);
  if (tip != reference(vesk_core::trim_unicode_whitespace(text))) std::abort();
  if (tip) {
    if (*tip == 0) std::abort();
    if (block_sync::commit::parse_persisted_tip(std::to_string(*tip)) != tip) std::abort();
  }
  const auto h = chain_verify::decode_hash_hex(text);
  if (h && size != 64) std::abort();
  return 0;
}
