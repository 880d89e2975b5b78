// What the entry and the mining verbs use of the shielded wallet set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ormek_top/status_feed.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::shield_setup {

struct ShieldedSnapshot {
  status_u128 shielded = 0;  // base units
};

// The wallet's Ed25519 key from 64 hex digits (optional "0x"); none for any other text.
// The seed inside the pair is wiped when it is released.
std::optional<vesk_sqisign::ed25519::KeyPair> wallet_signing_key(std::string_view seed);

// The shielded note scanner and the registration keeper. This build starts neither (they
// come with the shielded wallet): nothing is returned.
std::optional<std::thread> spawn_shielded_scanner(const std::string& node_url, const std::string& seed_hex);
std::optional<std::thread> spawn_registration_keeper(const std::string& node_url, const std::string& seed_hex);

// The latest shielded snapshot; none before the first scan (always, in this build).
std::optional<ShieldedSnapshot> latest_shielded();

}  // namespace ormek_top::shield_setup
