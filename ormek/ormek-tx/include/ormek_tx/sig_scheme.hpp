// SigScheme: the signature schemes a signed record may name, with the signature and
// public-key lengths that transactions require of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ormek_tx {

// Declaration order is the wire index.
enum class SigScheme : uint8_t { SqiSign5 = 0, Dilithium5 = 1, Ed25519Hot = 2, HybridSqiEd25519 = 3 };

inline constexpr std::string_view kSigSchemeNames[4] = {"SqiSign5", "Dilithium5", "Ed25519Hot",
                                                        "HybridSqiEd25519"};

constexpr std::string_view sig_scheme_name(SigScheme s) noexcept { return kSigSchemeNames[size_t(s) & 3]; }

// Signature length of a scheme (the same table as block headers). A hybrid bundle with one
// SQIsign leg and one Ed25519 leg is 2 + 426 + 101 = 529 bytes and carries its own keys.
constexpr size_t sig_len(SigScheme s) noexcept {
  switch (s) {
    case SigScheme::SqiSign5: return 292;
    case SigScheme::Dilithium5: return 4595;
    case SigScheme::Ed25519Hot: return 64;
    case SigScheme::HybridSqiEd25519: return 529;
  }
  return 0;
}

// Public-key length a transaction's `pubkey` must have (empty for hybrid bundles).
constexpr size_t pubkey_len(SigScheme s) noexcept {
  switch (s) {
    case SigScheme::SqiSign5: return 129;
    case SigScheme::Dilithium5: return 2592;
    case SigScheme::Ed25519Hot: return 32;
    case SigScheme::HybridSqiEd25519: return 0;
  }
  return 0;
}

}  // namespace ormek_tx
