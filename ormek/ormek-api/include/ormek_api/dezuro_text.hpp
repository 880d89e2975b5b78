// The artifact store's small text rules: artifact names, version texts, the lenient base64
// of write requests and the hex of 32-byte values in answers. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"

namespace ormek_api::dezuro {

inline constexpr size_t kMaxNameBytes = 64;

// Nothing when `name` is an acceptable artifact name, else the first rule it breaks:
// "name is empty", "name longer than 64 chars" (bytes), "name cannot start or end with
// '/'", "name cannot contain '//'", "name segments cannot be empty, '.' or '..'", "name may
// use a-z 0-9 . _ - / only", "'sys/' is reserved for system artifacts", tested in that order.
std::optional<std::string> name_ok(std::string_view name);

// A version's three numbers.
struct VerParts {
  uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const VerParts&) const = default;
};
// "1.2.3", "v1.2.3", " vv+1.02.3 ": white space (Unicode) trimmed at both ends, every
// leading 'v' dropped, then exactly three dot-separated unsigned 32-bit decimals, each an
// optional '+' and at least one digit. Anything else: nothing.
std::optional<VerParts> parse_ver_parts(std::string_view text);

// RFC 4648 base64, standard alphabet, padded.
std::string b64_encode(vesk_core::ByteSpan bytes);
// Lenient: '=' and ASCII white space skipped anywhere, any other character outside the
// standard alphabet fails, trailing bits (fewer than 8) dropped.
std::optional<vesk_core::Bytes> b64_decode(std::string_view text);

// 64 lower-case hex digits, first byte first.
std::string hex32(const std::array<uint8_t, 32>& v);

// Whether valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(vesk_core::ByteSpan bytes);

}  // namespace ormek_api::dezuro
