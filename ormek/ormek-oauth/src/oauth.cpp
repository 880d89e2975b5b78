/*
 * Builds a login request's canonical JSON, hashes it with BLAKE3 and signs the 32-byte hash with
 * an Ed25519 key; the same digest then has to be recomputed by whoever checks the signature. Key
 * seeds and PKCE verifiers both draw on rand32, and no function here keeps state between calls.
 */
#include "ormek_oauth/oauth.hpp"

#include <sodium.h>

#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/sink.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"

namespace ormek_oauth {

namespace {

// JSON string escaping as a compact serializer writes it: quote, backslash and control
// characters escaped, everything else (UTF-8 included) copied.
void append_json_string(std::string& out, std::string_view s) {
  std::vector<uint8_t> buf;
  {
    // The inner scope ends the sink's lifetime before buf is read.
    vesk_codec::Sink sink(buf);
    vesk_codec::json_escape(sink, s);
  }
  out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
}

}  // namespace

Keypair Keypair::from_seed(const std::array<uint8_t, 32>& seed) {
  Keypair k;
  // Only the base part is assigned, which fills the whole object because Keypair adds no fields of
  // its own.
  static_cast<vesk_sqisign::ed25519::KeyPair&>(k) = vesk_sqisign::ed25519::keypair_from_seed(seed);
  return k;
}

Keypair Keypair::generate() {
  auto seed = rand32();
  Keypair k = from_seed(seed);
  // The seed array is a separate local copy, so it is wiped here once from_seed has used it.
  vesk_core::secure_wipe(seed);
  return k;
}

std::string Keypair::pubkey_hex() const { return vesk_core::hex_encode(public_key); }

Signature Keypair::sign(vesk_core::ByteSpan message) const { return vesk_sqisign::ed25519::sign(*this, message); }

std::array<uint8_t, 32> rand32() { return vesk_core::os_random_array<32>(); }

std::array<uint8_t, 32> random_seed() { return rand32(); }

std::string pkce_challenge(std::string_view verifier) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> h{};
  // Hashes the characters of the verifier, not the bytes they encode: for a pkce_pair verifier
  // that is 64 bytes of text, not 32.
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return vesk_core::hex_encode(h);
}

std::pair<std::string, std::string> pkce_pair() {
  auto bytes = rand32();
  std::string verifier = vesk_core::hex_encode(bytes);
  vesk_core::secure_wipe(bytes);
  std::string challenge = pkce_challenge(verifier);
  return {std::move(verifier), std::move(challenge)};
}

std::string AuthRequest::canonical_json(const AuthRequest& r) {
  std::string out;
  out.reserve(256);
  // The table order is the byte order of the output, so moving or renaming an entry changes every
  // digest and invalidates signatures made before. Empty fields are still written, as "".
  const std::pair<const char*, const std::string*> fields[] = {
      {"client_id", &r.client_id},
      {"redirect_uri", &r.redirect_uri},
      {"scope", &r.scope},
      {"code_challenge", &r.code_challenge},
      {"code_challenge_method", &r.code_challenge_method},
      {"state", &r.state},
      {"nonce", &r.nonce},
  };
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, *value);
  }
  out.push_back('}');
  return out;
}

std::array<uint8_t, 32> AuthRequest::digest(const AuthRequest& request) {
  return vesk_blake3::hash(canonical_json(request));
}

WalletAssertion WalletAssertion::sign(const Keypair& key, const AuthRequest& request) {
  const auto d = AuthRequest::digest(request);
  WalletAssertion a;
  a.public_key = key.public_key;
  // The message signed is the digest, so verify_sig must be given the digest and not the JSON.
  a.signature = key.sign(d);
  return a;
}

bool verify_sig(const PublicKey& public_key, vesk_core::ByteSpan message, const Signature& signature) {
  // A key that decodes to no point is turned away before the signature equation is tried.
  if (!vesk_sqisign::ed25519::is_valid_point(public_key)) return false;
  return vesk_sqisign::ed25519::verify_plain(public_key, message, signature);
}

bool is_wallet_key(const PublicKey& public_key) { return vesk_sqisign::ed25519::has_large_order(public_key); }

std::string wallet_id(const PublicKey& public_key) {
  return "omk" + vesk_core::hex_encode(vesk_blake3::hash(vesk_core::ByteSpan(public_key)));
}

}  // namespace ormek_oauth
