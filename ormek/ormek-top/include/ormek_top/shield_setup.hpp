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
  status_u128 shielded = 0;  // base units: the wallet's own unspent notes
  status_u128 pool_locked = 0;  // base units locked in the pool
  uint64_t own_notes = 0;
  uint64_t own_spent = 0;
  uint64_t notes = 0;  // the pool's
  uint64_t capacity = 0;
  uint64_t sealed_epochs = 0;
  uint64_t registered = 0;
  uint64_t scan_bytes = 0;  // read by the last scan
  uint32_t epoch = 0;
  bool view_tags = false;  // the last scan used view tags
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
