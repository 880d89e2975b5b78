// Byte vocabulary: spans in, vectors and fixed arrays out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_core {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutByteSpan = std::span<uint8_t>;
template <size_t N>
using ByteArray = std::array<uint8_t, N>;
using Hash32 = std::array<uint8_t, 32>;

inline ByteSpan as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Constant-time equality of two equally long byte strings (different lengths compare
// unequal at once: lengths are not secret).
bool ct_equal(ByteSpan a, ByteSpan b) noexcept;

// Overwrites memory with zeros in a way the compiler may not remove.
void secure_wipe(void* p, size_t n) noexcept;
template <class C>
void secure_wipe(C& c) noexcept {
  secure_wipe(c.data(), c.size() * sizeof(*c.data()));
}

// Little-endian loads and stores.
inline uint16_t load_le16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // ormek targets little-endian hosts only (x86-64, aarch64)
}
inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_le16(uint8_t* p, uint16_t v) noexcept { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_le32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline uint32_t load_be32(const uint8_t* p) noexcept {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t load_be64(const uint8_t* p) noexcept {
  return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}
inline void append_le32(Bytes& out, uint32_t v) { uint8_t b[4]; store_le32(b, v); out.insert(out.end(), b, b + 4); }
inline void append_le64(Bytes& out, uint64_t v) { uint8_t b[8]; store_le64(b, v); out.insert(out.end(), b, b + 8); }
inline void append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ormek assumes a little-endian host");

}  // namespace vesk_core
