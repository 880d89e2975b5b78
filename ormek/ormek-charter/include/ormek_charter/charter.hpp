// The draft economic charter of the chain: one fixed ASCII text and the BLAKE3 digest of
// its exact bytes (no label, no length, no line-end normalisation).
#pragma once

#include <string_view>

#include <vesk_core/bytes.hpp>

namespace ormek_charter {

// The 1,896 bytes of the charter, 38 lines each ended by a line feed.
std::string_view charter_text() noexcept;

// Plain BLAKE3 of charter_text().
vesk_core::Hash32 charter_hash() noexcept;

}  // namespace ormek_charter
