#include "ormek_top/payout.hpp"

namespace ormek_top::payout {

std::optional<std::string> chosen() { return std::nullopt; }

}  // namespace ormek_top::payout
