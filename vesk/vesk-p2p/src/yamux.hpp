// Yamux frame header: version (1), type (1), flags (2), stream id (4), length (4),
// all big-endian. Shared by the reader and writer of the session.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_core/bytes.hpp"

namespace vesk_p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
inline constexpr uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr uint32_t kMaxWindow = 16u << 20;

struct Header {
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;  // payload length, window delta, ping value or GoAway code
  bool operator==(const Header&) const = default;
};

inline void encode_header(uint8_t* out, const Header& h) {
  out[0] = kVersion;
  out[1] = h.type;
  out[2] = uint8_t(h.flags >> 8);
  out[3] = uint8_t(h.flags);
  vesk_core::store_be32(out + 4, h.stream_id);
  vesk_core::store_be32(out + 8, h.length);
}

// nullopt for an unknown version or frame type.
inline std::optional<Header> decode_header(vesk_core::ByteSpan in) {
  if (in.size() < kHeaderSize || in[0] != kVersion || in[1] > kGoAway) return std::nullopt;
  Header h;
  h.type = in[1];
  h.flags = uint16_t((in[2] << 8) | in[3]);
  h.stream_id = vesk_core::load_be32(in.data() + 4);
  h.length = vesk_core::load_be32(in.data() + 8);
  return h;
}

}  // namespace vesk_p2p::yamux
