// The session handshake: a short-lived statement, signed with a long-lived Ed25519
// identity key, of who asks, for which network, in which role, with which capabilities
// and until when. A node attaches it to its backfill requests; the serving node checks
// it. The record and its JSON form live in ormek-header; this component owns the
// transcript, signing, verification and the holder that keeps the node's own one fresh.
// Pure functions; the holder is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ormek_header/handshake_forms.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_handshake {

using ormek_header::aux::Capability;
using ormek_header::aux::EphemeralSessionHandshakeV0;
using ormek_header::aux::SessionRole;
using ormek_header::aux::SignatureAlgorithm;

inline constexpr char kTranscriptDomain[] = "ormek-handshake/transcript/v0";  // 29 bytes

// Longest validity (expires - issued) a role may claim, in ms.
uint64_t max_validity_ms(SessionRole role);

namespace err {
struct UnsupportedSchema { uint16_t schema_version; };
struct NetworkMismatch { std::string expected, got; };
struct Expired { uint64_t expires_at_ms, now_ms; };
struct RoleNotAllowed { SessionRole role; };
struct BadSignatureLength {};
struct ValidityTooLong { uint64_t expires_at_ms, max_ms; };
struct StubSignature {};
struct BadIdentityKey {};
struct BadSignature {};
struct UnsupportedAlgorithm { SignatureAlgorithm alg; };
}  // namespace err
using HandshakeError = std::variant<err::UnsupportedSchema, err::NetworkMismatch, err::Expired, err::RoleNotAllowed,
                                    err::BadSignatureLength, err::ValidityTooLong, err::StubSignature,
                                    err::BadIdentityKey, err::BadSignature, err::UnsupportedAlgorithm>;

// Compact JSON array of fields 1-9 (everything but the signature).
vesk_core::Bytes transcript_bytes(const EphemeralSessionHandshakeV0& h);
// BLAKE3(kTranscriptDomain || transcript_bytes).
vesk_core::Hash32 transcript_hash(const EphemeralSessionHandshakeV0& h);
// Sets sig_alg = Ed25519, identity_pubkey and identity_sig (over the transcript bytes
// themselves). The seed copy and the expanded key are wiped.
void sign_with_ed25519(EphemeralSessionHandshakeV0& h, const std::array<uint8_t, 32>& seed);
// Checks in order: schema, network, expiry, validity span, role, algorithm, key,
// signature length, signature. Success gives the transcript hash.
vesk_core::Result<vesk_core::Hash32, HandshakeError> verify_handshake(const EphemeralSessionHandshakeV0& h,
                                                                      std::string_view expected_network_id,
                                                                      uint64_t now_ms,
                                                                      std::span<const SessionRole> allowed_roles);

// The node's own handshake: minted on first use and re-minted before its last quarter
// of validity, so a request never carries one about to expire. Thread-safe.
class HandshakeHolder {
 public:
  // `mint(now_ms)` builds and signs a fresh handshake.
  explicit HandshakeHolder(std::function<EphemeralSessionHandshakeV0(uint64_t now_ms)> mint) : mint_(std::move(mint)) {}
  EphemeralSessionHandshakeV0 current(uint64_t now_ms);

 private:
  std::mutex mu_;
  std::function<EphemeralSessionHandshakeV0(uint64_t)> mint_;
  std::optional<EphemeralSessionHandshakeV0> held_;
};

// The node's handshake: network "ormek-g3", role ValidatorPeer, ReadChain and Gossip,
// valid 43,200,000 ms from now_ms, session key = the bytes of its peer-id text.
EphemeralSessionHandshakeV0 mint_node_handshake(std::string_view peer_id_text, uint64_t now_ms,
                                                const std::array<uint8_t, 32>& seed);

}  // namespace ormek_handshake
