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
  // A fresh pair from a seed of rand32().
  static Keypair generate();
  // The RFC 8032 key pair of `seed`; the expanded secret is wiped once the key is made.
  static Keypair from_seed(const std::array<uint8_t, 32>& seed);

  // The public key as 64 lower-case hex digits.
  std::string pubkey_hex() const;
  // Plain RFC 8032 Ed25519 (no context, no pre-hash) over `message`. Cannot fail.
  Signature sign(vesk_core::ByteSpan message) const;
};

// 32 fresh bytes from the operating system's CSPRNG; nothing is kept. A refusing random
// source stops the process (no caller ever gets weak or repeated bytes).
std::array<uint8_t, 32> rand32();
// The same source, named for its use as a Keypair::from_seed seed.
std::array<uint8_t, 32> random_seed();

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

// The plain Ed25519 check (cofactorless, S below the group order, the recomputed R equal
// to the signature's first half byte for byte). False for a key that decodes to no curve
// point and for every other failure; small-order keys are not refused here.
bool verify_sig(const PublicKey& public_key, vesk_core::ByteSpan message, const Signature& signature);

// Whether 32 bytes are a usable wallet public key: they decode to a curve point that is
// not of small order (eight times it is not the neutral element). Never fails.
bool is_wallet_key(const PublicKey& public_key);

// "omk" + lower-case hex of BLAKE3(public key).
std::string wallet_id(const PublicKey& public_key);

}  // namespace ormek_oauth
