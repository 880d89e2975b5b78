// Which signature core is behind the four operations (private to vesk-sqisign).
//
// Two cores: the Ed25519 stand-in and the isogeny-based SQIsign round-2 level-V core
// (vesk-isogeny verifies, vesk-isogeny-sign makes keys and signs). The build option
// VESK_SQISIGN_ISOGENY_VERIFY puts the isogeny core behind verify(); keys and signatures
// still come from the stand-in by default, and a node that verifies with the isogeny
// core refuses every stand-in signature. Tests reach either core through the *_with
// functions in every build.
#pragma once

#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace vesk_sqisign::detail {

enum class Core { StandIn, Isogeny };

#if defined(VESK_SQISIGN_ISOGENY_VERIFY)
inline constexpr Core kDefaultVerifier = Core::Isogeny;
#else
inline constexpr Core kDefaultVerifier = Core::StandIn;
#endif
inline constexpr Core kDefaultSigner = Core::StandIn;

// The wrapper's operations (same checks, order and texts) over the named core.
SqiKeyPair keygen_with(Core core);
SqiKeyPair keygen_from_seed_with(Core core, const Seed& seed);
vesk_core::Result<vesk_core::Bytes, std::string> sign_with(Core core, vesk_core::ByteSpan message,
                                                           vesk_core::ByteSpan secret_key,
                                                           vesk_core::ByteSpan public_key);
vesk_core::Result<bool, std::string> verify_with(Core core, vesk_core::ByteSpan message,
                                                 vesk_core::ByteSpan signature, vesk_core::ByteSpan public_key);

}  // namespace vesk_sqisign::detail
