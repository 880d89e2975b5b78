// The release manifest decoder over any bytes: never a crash; a decoded manifest decodes
// the same again, its platform build is one of its targets, and the quoted head the
// parse error shows stays within its bound.
#include <cstdint>
#include <string>

#include "ormek_top_host/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = ormek_top::release::decode_release(text);
  const std::string head = ormek_top::release::quoted_head(text);
  // 48 characters, each escaped to at most 7 bytes (\u{1f}) or a 4-byte sequence, quoted.
  if (head.size() > 2 + 48 * 7 || head.front() != '"' || head.back() != '"') __builtin_trap();
  if (!r.ok()) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  auto again = ormek_top::release::decode_release(text);
  if (!again.ok() || again->version != r->version || again->targets.size() != r->targets.size()) __builtin_trap();
  const auto self = r->for_self();
  if (!self.url.empty()) {
    bool found = false;
    for (const auto& [k, t] : r->targets) found = found || (t.url == self.url && t.blake3_hex == self.blake3_hex);
    if (!found) __builtin_trap();
  }
  return 0;
}
