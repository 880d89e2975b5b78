// The peer heartbeat: the small message with which a peer tells the network who it is
// and how far its chain has come ("/ormek/g3/peer-heights", every 5 s). Pure values and
// functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"

namespace ormek_net {

inline constexpr char kPeerHeightsTopic[] = "/ormek/g3/peer-heights";

struct Heartbeat {
  std::string node;
  std::string network;
  uint64_t ts = 0;
  uint64_t peers = 0;
  bool started = false;
  uint64_t height = 0;
  std::optional<std::array<uint8_t, 32>> tip_hash;
  std::optional<std::array<uint8_t, 32>> wallet_state_root;
  std::optional<uint64_t> finalized;

  // Compact JSON, members sorted by name; optional members only when set.
  vesk_core::Bytes encode() const;
  // Nothing on malformed input: not one JSON object, or "height" missing or not an
  // unsigned 64-bit integer. Other members fall back to empty / 0 / false / unset.
  static std::optional<Heartbeat> decode(vesk_core::ByteSpan bytes);
  bool operator==(const Heartbeat&) const = default;
};

// 64 hex digits (either case) after any number of leading "0x"; else nothing.
std::optional<std::array<uint8_t, 32>> hex32(std::string_view text);

}  // namespace ormek_net
