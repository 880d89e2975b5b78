#include "isogeny_core.hpp"

namespace vesk_sqisign::isogeny_core {

using vesk_core::Err;

static_assert(vesk_isogeny::PUBLIC_KEY_BYTES == PUBLIC_KEY_BYTES && vesk_isogeny::SIGNATURE_BYTES == SIGNATURE_BYTES,
              "the isogeny core has the wrapper's sizes");

vesk_core::Result<vesk_isogeny::PublicKey, core::ErrorKind> decode_public_key(vesk_core::ByteSpan encoded) {
  auto pk = vesk_isogeny::decode_public_key(encoded);
  if (!pk.ok()) {
    return Err(pk.error() == vesk_isogeny::DecodeError::WrongLength ? core::ErrorKind::InvalidLength
                                                                     : core::ErrorKind::MalformedInput);
  }
  return *pk;
}

vesk_core::Result<vesk_isogeny::Signature, core::ErrorKind> decode_signature(vesk_core::ByteSpan encoded) {
  auto sig = vesk_isogeny::decode_signature(encoded);
  if (!sig.ok()) {
    return Err(sig.error() == vesk_isogeny::DecodeError::WrongLength ? core::ErrorKind::InvalidLength
                                                                      : core::ErrorKind::MalformedInput);
  }
  return *sig;
}

vesk_core::Result<void, core::ErrorKind> verify(const vesk_isogeny::PublicKey& pk, vesk_core::ByteSpan message,
                                                const vesk_isogeny::Signature& sig) {
  if (!vesk_isogeny::verify(pk, sig, message).ok()) return Err(core::ErrorKind::InvalidSignature);
  return {};
}

}  // namespace vesk_sqisign::isogeny_core
