// The verdict an Ed25519 envelope's signature gets from the single check: the key decodes
// to a point on the curve and the plain check takes the signature.
#pragma once

#include "vesk_core/bytes.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_tx {

bool ed25519_verdict(const vesk_sqisign::ed25519::PublicKey& pk, vesk_core::ByteSpan message,
                     const vesk_sqisign::ed25519::Signature& sig) noexcept;

}  // namespace ormek_tx
