// The payout address chosen for mining, as the mining verbs read it.
#pragma once

#include <optional>
#include <string>

namespace ormek_top::payout {

// The saved payout address; none when mining pays this computer's own wallet (always, in
// this build: choosing a payout address comes with the payments).
std::optional<std::string> chosen();

}  // namespace ormek_top::payout
