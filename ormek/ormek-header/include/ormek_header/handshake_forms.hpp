// JSON forms of the session handshake EphemeralSessionHandshakeV0 and its enums, as a
// node attaches it to the backfill requests it sends. JSON is the only form of these
// types. The reader checks form only; signing, expiry and every other check belong to the
// handshake verification.
//
// These forms live here, beside the other auxiliary encodings, until the handshake's
// owning component exists; they depend on nothing but the codec kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_header::aux {

enum class SessionRole : uint8_t {
  BrowserLightClient, ValidatorPeer, McpAgent, SwarmWorker, DexClient, ReleasePublisher, EmailAuth, PaymentChannel
};
enum class Capability : uint8_t {
  ReadChain, Gossip, Publish, ClaimWork, CompleteWork, SendMessage, SendTev, SwapToken, PublishRelease,
  AdjustValidatorSet
};
enum class SignatureAlgorithm : uint8_t { Blake3Stub, SqiSign5, Dilithium5, Ed25519 };

struct EphemeralSessionHandshakeV0 {
  uint16_t schema_version = 0;
  std::string network_id;
  vesk_core::Bytes identity_pubkey;
  vesk_core::Bytes session_pubkey;
  SessionRole role = SessionRole::BrowserLightClient;
  std::vector<Capability> capabilities;  // order kept, repeats allowed
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
  SignatureAlgorithm sig_alg = SignatureAlgorithm::Blake3Stub;
  vesk_core::Bytes identity_sig;
  bool operator==(const EphemeralSessionHandshakeV0&) const = default;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<SessionRole>) {
  return vesk_codec::unit_enum<SessionRole>("SessionRole", "BrowserLightClient", "ValidatorPeer", "McpAgent",
                                            "SwarmWorker", "DexClient", "ReleasePublisher", "EmailAuth",
                                            "PaymentChannel");
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Capability>) {
  return vesk_codec::unit_enum<Capability>("Capability", "ReadChain", "Gossip", "Publish", "ClaimWork",
                                           "CompleteWork", "SendMessage", "SendTev", "SwapToken", "PublishRelease",
                                           "AdjustValidatorSet");
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SignatureAlgorithm>) {
  return vesk_codec::unit_enum<SignatureAlgorithm>("SignatureAlgorithm", "Blake3Stub", "SqiSign5", "Dilithium5",
                                                   "Ed25519");
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<EphemeralSessionHandshakeV0>) {
  using namespace vesk_codec;
  using H = EphemeralSessionHandshakeV0;
  return record<H>("EphemeralSessionHandshakeV0",
                   field<&H::schema_version, U16>("schema_version"),
                   field<&H::network_id, Text>("network_id"),
                   field<&H::identity_pubkey, ByteVec>("identity_pubkey"),
                   field<&H::session_pubkey, ByteVec>("session_pubkey"),
                   field<&H::role, Nested>("role"),
                   field<&H::capabilities, List<Nested>>("capabilities"),
                   field<&H::issued_at_ms, U64>("issued_at_ms"),
                   field<&H::expires_at_ms, U64>("expires_at_ms"),
                   field<&H::sig_alg, Nested>("sig_alg"),
                   field<&H::identity_sig, ByteVec>("identity_sig"));
}

// Appends the compact handshake object. Cannot fail.
void write_handshake(vesk_codec::JsonWriter& w, const EphemeralSessionHandshakeV0& h);
// Reads `null` (no handshake) or one handshake at the reader's position; false with the
// error (positioned) stored in the reader.
bool read_optional_handshake(vesk_codec::JsonReader& r, std::optional<EphemeralSessionHandshakeV0>& out);

}  // namespace ormek_header::aux
