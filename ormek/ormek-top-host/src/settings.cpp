#include "ormek_top_host/settings.hpp"

#include <fstream>

#include "ormek_top_base/utf8.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top::top_core {

std::string money_submit_url() {
  if (env_text("ORMEK_MINE_NODE") || env_text("ORMEK_NODE_URL")) return money_node_url();
  if (auto api = own_node::caught_up_api()) return *api;
  return money_node_url();
}

std::string wallet_read_url(std::string_view fallback) {
  if (auto v = env_text("ORMEK_NODE_URL")) return *v;
  if (auto api = own_node::caught_up_api()) return *api;
  return std::string(fallback);
}

std::string engine_node_url() {
  if (auto v = env_text("ORMEK_MINE_NODE")) return *v;
  if (mining_relay::relay_is_up()) return "http://127.0.0.1:" + std::to_string(mining_relay::port());
  return std::string(kPublicSiteBase);
}

bool own_node_on() { return own_node::enabled(); }

std::optional<std::array<uint8_t, 32>> miner_seed() {
  // The overlay first: a wallet created in this process hands its seed over there. A value
  // that is not valid text counts as unset: the seed file is read instead.
  if (auto v = env_overlay::get("ORMEK_MINE_SEED"); v && valid_utf8(*v)) {
    auto seed = hex_to_32(*v);
    vesk_core::secure_wipe(v->data(), v->size());
    return seed;
  }
  std::ifstream in(vesk_home() + "/.vesk/ormek-wallet-seed", std::ios::binary);
  if (!in) return std::nullopt;
  // A seed with white space is well under 4 KiB; a larger file is cut (and then refused).
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto seed = hex_to_32(text);
  vesk_core::secure_wipe(text.data(), text.size());
  return seed;
}

std::optional<vesk_sqisign::ed25519::KeyPair> miner_keypair() {
  auto seed = miner_seed();
  if (!seed) return std::nullopt;
  auto pair = vesk_sqisign::ed25519::keypair_from_seed(*seed);
  vesk_core::secure_wipe(*seed);
  return pair;
}

}  // namespace ormek_top::top_core
