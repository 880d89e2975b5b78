// Wallet login without a password: an authorisation request of the OAuth2 PKCE shape is
// signed by the wallet's Ed25519 key (a wallet assertion) and checked locally.
//
// All functions are thread-safe; secrets (the key pair's seed) are wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "vesk_core/bytes.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_oauth {

using PublicKey = vesk_sqisign::ed25519::PublicKey;
using Signature = vesk_sqisign::ed25519::Signature;

// An Ed25519 key pair (the seed is the RFC 8032 private key, wiped on destruction).
struct Keypair : vesk_sqisign::ed25519::KeyPair {
  // A fresh pair from the system's random source.
  static Keypair generate();
  static Keypair from_seed(const std::array<uint8_t, 32>& seed);
};

// 32 bytes from the operating system's CSPRNG.
std::array<uint8_t, 32> rand32();

// (verifier, challenge): the verifier is 64 lower-case hex digits of 32 random bytes,
// the challenge the lower-case hex SHA-256 of the verifier's text (method "S256").
std::pair<std::string, std::string> pkce_pair();
// The challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

struct AuthRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string state;
  std::string nonce;

  // {"client_id":..,"redirect_uri":..,..,"nonce":..}: the seven fields in this order,
  // no spaces, strings JSON-escaped.
  static std::string canonical_json(const AuthRequest& request);
  // BLAKE3 of canonical_json.
  static std::array<uint8_t, 32> digest(const AuthRequest& request);
};

struct WalletAssertion {
  PublicKey public_key{};
  Signature signature{};
  // The signature of AuthRequest::digest(request) under `key`.
  static WalletAssertion sign(const Keypair& key, const AuthRequest& request);
};

// Ed25519 verification (strict: a key that is not a valid curve point, small-order
// points and non-canonical encodings give false).
bool verify_sig(const PublicKey& public_key, vesk_core::ByteSpan message, const Signature& signature);

// "omk" + lower-case hex of BLAKE3(public key).
std::string wallet_id(const PublicKey& public_key);

}  // namespace ormek_oauth
