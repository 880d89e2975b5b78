// The isogeny-based verifying core: SQIsign round-2 level-V keys and signatures
// (vesk-isogeny) behind the stand-in core's error kinds (private to vesk-sqisign).
#pragma once

#include "core.hpp"
#include "vesk_isogeny/verify.hpp"

namespace vesk_sqisign::isogeny_core {

// MalformedInput for a non-canonical field element or a singular public curve.
vesk_core::Result<vesk_isogeny::PublicKey, core::ErrorKind> decode_public_key(vesk_core::ByteSpan encoded);
// MalformedInput when the auxiliary curve's coefficient is not canonical.
vesk_core::Result<vesk_isogeny::Signature, core::ErrorKind> decode_signature(vesk_core::ByteSpan encoded);
// Ok, or InvalidSignature.
vesk_core::Result<void, core::ErrorKind> verify(const vesk_isogeny::PublicKey& pk, vesk_core::ByteSpan message,
                                                const vesk_isogeny::Signature& sig);

}  // namespace vesk_sqisign::isogeny_core
