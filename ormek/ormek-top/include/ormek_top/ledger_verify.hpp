// The light ledger check as the entry reads it.
#pragma once

#include <cstdint>
#include <optional>

namespace ormek_top::ledger_verify {

struct LedgerInfo {
  uint64_t verified_height = 0;
};

// The latest light-verified ledger view. This build has no ledger check: it answers at
// once with nothing verified (height 0), so no caller waits for it.
std::optional<LedgerInfo> latest();

}  // namespace ormek_top::ledger_verify
