// A tiny MessagePack byte builder for hand-made test inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ormek_state/roots.hpp"

namespace mp {

using Bytes = std::vector<uint8_t>;

// Appends in place and returns the left side, so calls can be chained.
inline Bytes& operator<<(Bytes& b, const Bytes& x) {
  b.insert(b.end(), x.begin(), x.end());
  return b;
}
// Values from 65536 up go straight to the nine-byte form; the 32-bit form is not used.
inline Bytes u(uint64_t v) {
  if (v < 128) return {uint8_t(v)};
  if (v < 256) return {0xcc, uint8_t(v)};
  if (v < 65536) return {0xcd, uint8_t(v >> 8), uint8_t(v)};
  Bytes b{0xcf};
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
// The count is written in at most 16 bits, so n must stay below 65536; the same holds for map.
inline Bytes arr(uint32_t n) { return n < 16 ? Bytes{uint8_t(0x90 | n)} : Bytes{0xdc, uint8_t(n >> 8), uint8_t(n)}; }
inline Bytes map(uint32_t n) { return n < 16 ? Bytes{uint8_t(0x80 | n)} : Bytes{0xde, uint8_t(n >> 8), uint8_t(n)}; }
// The longer form has a one-byte length, so s may hold at most 255 bytes.
inline Bytes str(const std::string& s) {
  Bytes b;
  if (s.size() < 32) b.push_back(uint8_t(0xa0 | s.size()));
  else b = {0xd9, uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// A hash is an array of 32 integers, not a binary string, so each byte from 128 up takes two
// bytes.
inline Bytes id(const ormek_state::Hash32& h) {
  Bytes b = arr(32);
  for (uint8_t x : h) b << u(x);
  return b;
}
// Sixteen bytes, most significant first, behind a binary header with length 0x10.
inline Bytes bin16(ormek_state::u128 v) {
  Bytes b{0xc4, 0x10};
  for (int i = 15; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes acc0() { return {0x94, 0, 0, 0, 0}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b << p;
  return b;
}

}  // namespace mp
