#include "ormek_top_host/settings.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "ormek_top_base/base.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_host/own_node.hpp"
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

// A version piece: an unsigned decimal with an optional "+", else 0.
uint64_t version_piece(std::string_view piece) {
  return vesk_core::parse_unsigned(piece).value_or(0);
}

std::mutex& panic_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& panic_line() {
  static std::optional<std::string> line;
  return line;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string vesk_home() { return ormek_top_base::vesk_home(); }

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
  if (auto v = env_text("ORMEK_MINE_NODE")) return *v;
  if (auto v = env_text("ORMEK_NODE_URL")) return *v;
  return std::string(kPublicNodeBase);
}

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

std::string mine_url() {
  if (auto v = env_text("ORMEK_MINE_URL")) return *v;
  return std::string(kPublicMineUrl);
}

std::string engine_node_url() {
  if (auto v = env_text("ORMEK_MINE_NODE")) return *v;
  if (mining_relay::relay_is_up()) return "http://127.0.0.1:" + std::to_string(mining_relay::port());
  return std::string(kPublicSiteBase);
}

bool own_node_on() { return own_node::enabled(); }

bool version_gt(std::string_view a, std::string_view b) {
  auto split = [](std::string_view t) {
    std::vector<uint64_t> out;
    for (;;) {
      const size_t dot = t.find('.');
      out.push_back(version_piece(t.substr(0, dot)));
      if (dot == std::string_view::npos) break;
      t.remove_prefix(dot + 1);
    }
    return out;
  };
  const auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

void remember_panic(std::string line) {
  std::lock_guard lk(panic_mu());
  panic_line() = std::move(line);
}

std::string last_panic_line() {
  std::lock_guard lk(panic_mu());
  return panic_line().value_or("[PANIC] <panic hook did not run>");
}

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

uint16_t relay_port() {
  auto v = vesk_core::env_get("ORMEK_MINING_RELAY_PORT");
  if (!v) return kRelayDefaultPort;
  auto n = vesk_core::parse_unsigned(*v);
  if (!n || *n > 65535) return kRelayDefaultPort;
  return static_cast<uint16_t>(*n);
}

std::optional<std::filesystem::path>& install_exe_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}
const std::optional<std::filesystem::path>& INSTALL_EXE() { return install_exe_cell(); }

}  // namespace ormek_top::top_core
