// The signature and public-key lengths that transactions require of each SigScheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ormek_header/header.hpp"
#include "ormek_header/header_error.hpp"

namespace ormek_tx {

// The block header owns the scheme enum, its names and its encoding; transactions use
// the same table of signature lengths.
using ormek_header::SigScheme;
using ormek_header::sig_scheme_name;

// A hybrid bundle with one SQIsign leg and one Ed25519 leg is 2 + 426 + 101 = 529 bytes
// and carries its own keys.
constexpr size_t sig_len(SigScheme s) noexcept { return ormek_header::sig_length(s); }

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
