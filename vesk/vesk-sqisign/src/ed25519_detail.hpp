// The two verification engines behind ed25519.hpp (private; the benchmark compares them).
#pragma once

#include "vesk_sqisign/ed25519.hpp"

namespace vesk_sqisign::ed25519::detail {

// OpenSSL 3's Ed25519 verification alone: the definition of the plain mode.
bool openssl_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;
// libsodium's crypto_sign_verify_detached: the strict mode.
bool sodium_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;

}  // namespace vesk_sqisign::ed25519::detail
