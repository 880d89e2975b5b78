// The small JSON records beside the big ones: the WireGuard peers manifest (pretty), the
// backfill request a node sends and the value readers its server uses, the state-roots
// text of the produced-block line, the hex digest of a release announcement, and the debug
// text of the tip-proof error. Strings are written by the codec kernel's one JSON string
// writer (vesk_codec::json_escape).
//
// These forms live here, beside the other auxiliary encodings, until their owning
// components exist; they depend on nothing but the codec kernel and the handshake forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ormek_header/handshake_forms.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_header::aux {

// ---- WireGuard peers manifest

// An IPv4 or IPv6 socket address; `scope_id` only for IPv6.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
  uint32_t scope_id = 0;
  bool operator==(const SocketAddress&) const = default;
};
// "198.51.100.7:51820" or "[2001:db8::1]:51820" (RFC 5952 form, "%scope" when not 0).
std::string socket_address_text(const SocketAddress& a);
// Parses the same forms; no host names. None for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct WgPeer {
  std::array<uint8_t, 32> public_key{};
  std::optional<std::array<uint8_t, 32>> preshared_key;
  std::optional<SocketAddress> endpoint;
  std::vector<std::string> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;
  bool operator==(const WgPeer&) const = default;
};

// The pretty manifest text (two-space indentation, no final line feed; "[]" when empty).
vesk_core::Bytes write_peers_manifest(const std::vector<WgPeer>& peers);
// Value readers of the manifest's optional members.
bool read_endpoint(vesk_codec::JsonReader& r, std::optional<SocketAddress>& out);
bool read_preshared_key(vesk_codec::JsonReader& r, std::optional<std::array<uint8_t, 32>>& out);
bool read_keepalive(vesk_codec::JsonReader& r, std::optional<uint16_t>& out);

// ---- backfill request

struct BackfillReq {
  uint64_t from = 0;
  uint64_t to = 0;
  bool headers_only = false;
  uint8_t codec = 0;
  std::optional<EphemeralSessionHandshakeV0> handshake;
  bool zstd = false;
  std::optional<std::vector<std::string>> by_hash;
  bool raw = false;
  std::optional<uint64_t> max_bytes;
};
// The compact request text; members 4 to 8 only when present or true.
vesk_core::Bytes write_backfill_request(const BackfillReq& req);
bool read_max_bytes(vesk_codec::JsonReader& r, std::optional<uint64_t>& out);
bool read_by_hash(vesk_codec::JsonReader& r, std::optional<std::vector<std::string>>& out);
bool read_flag(vesk_codec::JsonReader& r, bool& out);

// ---- state roots, release digest

struct StateRoots {
  std::array<uint8_t, 32> wallet_state_root{};
  std::array<uint8_t, 32> dex_state_root{};
  std::array<uint8_t, 32> event_log_root{};
  std::array<uint8_t, 32> contract_state_root{};
  bool operator==(const StateRoots&) const = default;
};
std::string write_state_roots(const StateRoots& roots);
// The record form (tip proofs): an object of four 32-number arrays in field order.
constexpr auto vesk_codec_describe(vesk_codec::Tag<StateRoots>) {
  using namespace vesk_codec;
  return record<StateRoots>("StateRoots",
                            field<&StateRoots::wallet_state_root, vesk_codec::Bytes<32>>("wallet_state_root"),
                            field<&StateRoots::dex_state_root, vesk_codec::Bytes<32>>("dex_state_root"),
                            field<&StateRoots::event_log_root, vesk_codec::Bytes<32>>("event_log_root"),
                            field<&StateRoots::contract_state_root, vesk_codec::Bytes<32>>("contract_state_root"));
}

// `binary_blake3` of a release announcement: a string of 64 hex digits.
bool read_hex_digest32(vesk_codec::JsonReader& r, std::array<uint8_t, 32>& out);

// ---- tip-proof error debug text

enum class TipProofFlavor : uint8_t { Blake3Fingerprint, SqiSignBlob, StarkRecursive };
// The JSON names are lower-case; texts print the value's own name (tip_proof_flavor_name).
constexpr auto vesk_codec_describe(vesk_codec::Tag<TipProofFlavor>) {
  return vesk_codec::unit_enum<TipProofFlavor>("TipProofFlavor", "blake3_fingerprint", "sqi_sign_blob",
                                               "stark_recursive");
}
struct TipProofError {
  enum class Kind : uint8_t {
    WrongVersion, WrongNetworkId, SigLengthMismatch, Blake3Mismatch, NotImplemented, SqiSignInvalid, SqiSignBackend
  };
  Kind kind = Kind::Blake3Mismatch;
  uint64_t expected = 0, got = 0;                 // WrongVersion, SigLengthMismatch
  vesk_core::Bytes expected_id, got_id;           // WrongNetworkId
  TipProofFlavor flavor = TipProofFlavor::Blake3Fingerprint;  // SigLengthMismatch, NotImplemented
  std::string backend;                            // SqiSignBackend
};
std::string_view tip_proof_flavor_name(TipProofFlavor f) noexcept;
std::string debug_string(const TipProofError& e);
// The message users see ("wrong version: expected 0, got 1", ...).
std::string display_string(const TipProofError& e);

}  // namespace ormek_header::aux
