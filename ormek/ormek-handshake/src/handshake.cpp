/*
 * Signs session handshakes and checks received ones. The signature covers transcript_bytes, a
 * compact JSON array of the fields other than the signature, so signer and verifier must produce
 * it byte for byte alike. Signing first stores the key and algorithm, because both are part of
 * that text; verification rebuilds the text from the received fields and returns its
 * domain-prefixed BLAKE3 hash. HandshakeHolder keeps one minted handshake under a mutex and
 * replaces it when its last quarter begins.
 */
#include "ormek_handshake/handshake.hpp"

#include <algorithm>

#include "vesk_codec/json_text.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_handshake {
namespace {

// The enumerator's value is the array index, so the names must stay in enum order. They go into
// the signed transcript: a changed spelling makes existing signatures fail. The same holds for the
// two tables below.
const char* role_name(SessionRole r) {
  static constexpr const char* kNames[] = {"BrowserLightClient", "ValidatorPeer",    "McpAgent",  "SwarmWorker",
                                           "DexClient",          "ReleasePublisher", "EmailAuth", "PaymentChannel"};
  return kNames[static_cast<size_t>(r)];
}
const char* capability_name(Capability c) {
  static constexpr const char* kNames[] = {"ReadChain",   "Gossip",      "Publish", "ClaimWork",
                                           "CompleteWork", "SendMessage", "SendTev", "SwapToken",
                                           "PublishRelease", "AdjustValidatorSet"};
  return kNames[static_cast<size_t>(c)];
}
const char* alg_name(SignatureAlgorithm a) {
  static constexpr const char* kNames[] = {"Blake3Stub", "SqiSign5", "Dilithium5", "Ed25519"};
  return kNames[static_cast<size_t>(a)];
}


// Bytes become decimal numbers, not hex or base64: {1, 200} gives [1,200] and an empty vector
// gives [].
void put_bytes(std::string& o, const vesk_core::Bytes& b) {
  o.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) o.push_back(',');
    o += std::to_string(b[i]);
  }
  o.push_back(']');
}

}  // namespace

// Longest allowed distance from issue to expiry, in milliseconds: 300'000 is 5 minutes, 86'400'000
// is 24 hours.
uint64_t max_validity_ms(SessionRole role) {
  switch (role) {
    case SessionRole::BrowserLightClient: return 1'800'000;
    case SessionRole::ValidatorPeer: return 86'400'000;
    case SessionRole::McpAgent: return 86'400'000;
    case SessionRole::SwarmWorker: return 28'800'000;
    case SessionRole::DexClient: return 86'400'000;
    case SessionRole::ReleasePublisher: return 900'000;
    case SessionRole::EmailAuth: return 300'000;
    case SessionRole::PaymentChannel: return 14'400'000;
  }
  // Reached only by a value outside the enumerators; a limit of 0 then rejects every positive
  // span.
  return 0;
}

// Fields are identified by position alone, so their order is part of the signed format.
// identity_sig is left out because it cannot cover itself.
vesk_core::Bytes transcript_bytes(const EphemeralSessionHandshakeV0& h) {
  std::string o = "[";
  o += std::to_string(h.schema_version);
  o.push_back(',');
  vesk_codec::append_json_string(o, h.network_id);
  o.push_back(',');
  put_bytes(o, h.identity_pubkey);
  o.push_back(',');
  put_bytes(o, h.session_pubkey);
  o.push_back(',');
  vesk_codec::append_json_string(o, role_name(h.role));
  o += ",[";
  for (size_t i = 0; i < h.capabilities.size(); ++i) {
    if (i) o.push_back(',');
    vesk_codec::append_json_string(o, capability_name(h.capabilities[i]));
  }
  o += "],";
  o += std::to_string(h.issued_at_ms);
  o.push_back(',');
  o += std::to_string(h.expires_at_ms);
  o.push_back(',');
  vesk_codec::append_json_string(o, alg_name(h.sig_alg));
  o.push_back(']');
  return vesk_core::to_bytes(o);
}

vesk_core::Hash32 transcript_hash(const EphemeralSessionHandshakeV0& h) {
  auto t = transcript_bytes(h);
  // The -1 drops the literal's terminating zero from the hashed prefix. The signature itself is
  // made over the transcript without this prefix.
  vesk_core::Bytes msg(kTranscriptDomain, kTranscriptDomain + sizeof(kTranscriptDomain) - 1);
  msg.insert(msg.end(), t.begin(), t.end());
  return vesk_blake3::hash(msg);
}

void sign_with_ed25519(EphemeralSessionHandshakeV0& h, const std::array<uint8_t, 32>& seed) {
  vesk_sqisign::ed25519::Seed s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(s);  // wipes itself when destroyed
  // Erases the local copy only; the caller still owns its seed array.
  vesk_core::secure_wipe(s);
  // Algorithm and public key must be in place before transcript_bytes runs below, or the signature
  // would cover stale values.
  h.sig_alg = SignatureAlgorithm::Ed25519;
  h.identity_pubkey.assign(kp.public_key.begin(), kp.public_key.end());
  auto sig = vesk_sqisign::ed25519::sign(kp, transcript_bytes(h));
  h.identity_sig.assign(sig.begin(), sig.end());
}

// The first failed check decides the error, and the curve work comes last, after the plain
// comparisons.
vesk_core::Result<vesk_core::Hash32, HandshakeError> verify_handshake(const EphemeralSessionHandshakeV0& h,
                                                                      std::string_view expected, uint64_t now_ms,
                                                                      std::span<const SessionRole> allowed) {
  using vesk_core::Err;
  if (h.schema_version != 0) return Err(HandshakeError{err::UnsupportedSchema{h.schema_version}});
  if (h.network_id != expected) return Err(HandshakeError{err::NetworkMismatch{std::string(expected), h.network_id}});
  // Expiry is exclusive: at now_ms == expires_at_ms the handshake has already expired.
  if (!(now_ms < h.expires_at_ms)) return Err(HandshakeError{err::Expired{h.expires_at_ms, now_ms}});
  // The comparison keeps the unsigned subtraction from wrapping to a huge span when issue is not
  // before expiry.
  uint64_t span = h.expires_at_ms > h.issued_at_ms ? h.expires_at_ms - h.issued_at_ms : 0;
  if (span > max_validity_ms(h.role))
    return Err(HandshakeError{err::ValidityTooLong{h.expires_at_ms, max_validity_ms(h.role)}});
  if (std::find(allowed.begin(), allowed.end(), h.role) == allowed.end())
    return Err(HandshakeError{err::RoleNotAllowed{h.role}});
  switch (h.sig_alg) {
    case SignatureAlgorithm::SqiSign5:
    case SignatureAlgorithm::Dilithium5: return Err(HandshakeError{err::UnsupportedAlgorithm{h.sig_alg}});
    case SignatureAlgorithm::Blake3Stub: return Err(HandshakeError{err::StubSignature{}});
    case SignatureAlgorithm::Ed25519: break;
  }
  vesk_sqisign::ed25519::PublicKey pk{};
  // The sizes must match before the copy, since pk is a fixed-size array; the signature below
  // follows the same rule.
  if (h.identity_pubkey.size() != pk.size()) return Err(HandshakeError{err::BadIdentityKey{}});
  std::copy(h.identity_pubkey.begin(), h.identity_pubkey.end(), pk.begin());
  if (!vesk_sqisign::ed25519::is_valid_point(pk)) return Err(HandshakeError{err::BadIdentityKey{}});
  vesk_sqisign::ed25519::Signature sig{};
  if (h.identity_sig.size() != sig.size()) return Err(HandshakeError{err::BadSignatureLength{}});
  std::copy(h.identity_sig.begin(), h.identity_sig.end(), sig.begin());
  if (!vesk_sqisign::ed25519::verify_plain(pk, transcript_bytes(h), sig)) return Err(HandshakeError{err::BadSignature{}});
  return transcript_hash(h);
}

// The lock is held while mint_ runs, so concurrent callers wait and then share the new handshake
// instead of each minting one. The result is a copy, unaffected by later renewals.
EphemeralSessionHandshakeV0 HandshakeHolder::current(uint64_t now_ms) {
  std::lock_guard lk(mu_);
  if (held_) {
    uint64_t span = held_->expires_at_ms > held_->issued_at_ms ? held_->expires_at_ms - held_->issued_at_ms : 0;
    // Issued at 0 and expiring at 43'200'000, the span's quarter is 10'800'000, so renewal starts
    // at 32'400'000.
    uint64_t renew_at = held_->expires_at_ms - span / 4;
    // The second condition mints afresh if the clock has gone back before the issue time.
    if (now_ms < renew_at && now_ms >= held_->issued_at_ms) return *held_;
  }
  held_ = mint_(now_ms);
  return *held_;
}

EphemeralSessionHandshakeV0 mint_node_handshake(std::string_view peer_id_text, uint64_t now_ms,
                                                const std::array<uint8_t, 32>& seed) {
  EphemeralSessionHandshakeV0 h;
  h.schema_version = 0;
  h.network_id = "ormek-g3";
  h.session_pubkey = vesk_core::to_bytes(peer_id_text);
  h.role = SessionRole::ValidatorPeer;
  h.capabilities = {Capability::ReadChain, Capability::Gossip};
  h.issued_at_ms = now_ms;
  // 12 hours, half of what max_validity_ms allows a ValidatorPeer.
  h.expires_at_ms = now_ms + 43'200'000;
  // Signing comes last because every field set above is in the transcript.
  sign_with_ed25519(h, seed);
  return h;
}

}  // namespace ormek_handshake
