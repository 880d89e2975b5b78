#include "ormek_top/shield_setup.hpp"

#include "ormek_top/top_core.hpp"

namespace ormek_top::shield_setup {

std::optional<vesk_sqisign::ed25519::KeyPair> wallet_signing_key(std::string_view seed) {
  auto bytes = top_core::hex_to_32(seed);
  if (!bytes) return std::nullopt;
  auto pair = vesk_sqisign::ed25519::keypair_from_seed(*bytes);
  vesk_core::secure_wipe(*bytes);
  return pair;
}

std::optional<std::thread> spawn_shielded_scanner(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::thread> spawn_registration_keeper(const std::string&, const std::string&) { return std::nullopt; }
std::optional<ShieldedSnapshot> latest_shielded() { return std::nullopt; }

}  // namespace ormek_top::shield_setup
