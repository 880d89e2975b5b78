// Which signature core verifies (private to vesk-sqisign).
//
// Two cores can verify: the Ed25519 stand-in (which also signs) and the isogeny-based
// SQIsign round-2 level-V verifier of vesk-isogeny. The build option
// VESK_SQISIGN_ISOGENY_VERIFY makes the isogeny core the one behind verify(); the
// default stays the stand-in until the isogeny core can sign, because a node that
// verifies with it refuses every stand-in signature.
#pragma once

#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_sqisign::detail {

enum class VerifierCore { StandIn, Isogeny };

#if defined(VESK_SQISIGN_ISOGENY_VERIFY)
inline constexpr VerifierCore kDefaultVerifier = VerifierCore::Isogeny;
#else
inline constexpr VerifierCore kDefaultVerifier = VerifierCore::StandIn;
#endif

// The wrapper's verify (same checks, order and texts) over the named core.
vesk_core::Result<bool, std::string> verify_with(VerifierCore core, vesk_core::ByteSpan message,
                                                 vesk_core::ByteSpan signature, vesk_core::ByteSpan public_key);

}  // namespace vesk_sqisign::detail
