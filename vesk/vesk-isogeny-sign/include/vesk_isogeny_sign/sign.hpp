// A level-V signature (292 bytes, `vesk_isogeny::verify`'s layout) of a message under a
// secret key: commitment, challenge, response, then the response as the verifier reads
// it, a (2^n, 2^n)-isogeny out of E_chall x E_aux whose kernel is the graph
// {(sigma(R), tau(R)) : R in E_com[2^(n+2)]} of the response sigma: E_com -> E_chall (odd
// degree d) and an auxiliary tau: E_com -> E_aux of degree 2^n - d (Kani's lemma: E_com
// is a factor of its codomain). Both are known as images of E0's basis through the
// commitment, from their ideals in dimension two; the signature carries E_aux, the
// matrix that writes the images over E_chall's canonical basis (once E_aux's are
// canonical), the challenge and the hints. Not constant time.
#pragma once

#include <array>
#include <optional>

#include "vesk_core/bytes.hpp"
#include "vesk_isogeny/verify.hpp"
#include "vesk_isogeny_sign/secret_key.hpp"

namespace vesk_isogeny_sign {

using SignatureBytes = std::array<uint8_t, vesk_isogeny::SIGNATURE_BYTES>;

// The signature bytes of the verifier's layout.
SignatureBytes encode_signature(const vesk_isogeny::Signature& sig);

// A signature of `message`; nullopt when `max_tries` attempts (each a fresh commitment)
// all failed. A response degree with a power of two 2^r ends in a short 2^r-isogeny,
// which the verifier walks back (its dual) before the dimension-two step. `attempts`,
// when given, receives the number of commitments drawn (the retry rate).
//
// A key whose public part is not its secret part's (another curve, hint or matrix C)
// sends the response to another curve than the one the verifier reaches from the public
// key: the first attempt that gets that far stops signing, nullopt with `key_mismatch`
// (when given) set, instead of drawing commitments until `max_tries` runs out. A key
// that matches never reaches another curve.
template <class Rng>
std::optional<SignatureBytes> sign(const SecretKey& sk, vesk_core::ByteSpan message, Rng& rng, int max_tries = 32,
                                   int* attempts = nullptr, bool* key_mismatch = nullptr);

}  // namespace vesk_isogeny_sign
