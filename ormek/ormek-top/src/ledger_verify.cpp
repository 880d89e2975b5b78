#include "ormek_top/ledger_verify.hpp"

namespace ormek_top::ledger_verify {

std::optional<LedgerInfo> latest() { return LedgerInfo{}; }

}  // namespace ormek_top::ledger_verify
