#include "ormek_top/top_core.hpp"

#include <fstream>
#include <iterator>

#include "text_util.hpp"
#include "utf8.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::top_core {

namespace {


int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair of two digits, or of "+" and one digit (a radix parser's optional sign).
int hex_pair(char a, char b) {
  if (a == '+') {
    return hex_digit(b);
  }
  const int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

std::string vesk_home() {
  if (auto home = vesk_core::env_get("HOME")) return *home;
  return "/root";
}

std::optional<std::array<uint8_t, 32>> hex_to_32(std::string_view text) {
  text = text::trim(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int v = hex_pair(text[2 * i], text[2 * i + 1]);
    if (v < 0) {
      vesk_core::secure_wipe(out);
      return std::nullopt;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::string money_node_url() {
  if (auto v = vesk_core::env_get("ORMEK_MINE_NODE")) return *v;
  if (auto v = vesk_core::env_get("ORMEK_NODE_URL")) return *v;
  return std::string(kPublicNodeBase);
}

std::string money_submit_url() {
  // The second rule (the hosted node's API base once it is within 64 blocks of the network
  // tip) needs the node host; until it runs in this process the hosted node never counts
  // as caught up, and the money goes to the reference node.
  return money_node_url();
}

std::optional<std::array<uint8_t, 32>> miner_seed() {
  // A value that is not valid text counts as unset: the seed file is read instead.
  if (auto v = vesk_core::env_get("ORMEK_MINE_SEED"); v && valid_utf8(*v)) {
    auto seed = hex_to_32(*v);
    vesk_core::secure_wipe(v->data(), v->size());
    return seed;
  }
  std::ifstream in(vesk_home() + "/.vesk/ormek-wallet-seed", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
