// The dashboard's settings that need nothing of the host: the public URLs, the environment
// read as text, the home directory, the 32-byte hex reader, the money and mining URLs the
// environment names, the relay's port setting, the version order, the last panic line and
// the executable's path. Header-only, so the views, the web surface and the assistant read
// them without linking the host. Every function reads the environment afresh on each call
// and is thread-safe as long as nobody calls setenv concurrently. What needs the hosted
// node or the relay (the submit and wallet URLs, the engine URL, the mining key) is in
// settings.hpp, or behind interfaces::Node.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_base/base.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::top_core {

// The operators' public node: the reference for balances and money transactions when
// neither ORMEK_MINE_NODE nor ORMEK_NODE_URL names another.
inline constexpr std::string_view kPublicNodeBase = "https://ormek.network";

// The operators' public site (an HTTPS origin without a path).
inline constexpr std::string_view kPublicSiteBase = kPublicNodeBase;
// The operators' mining endpoint of the legacy share miner.
inline constexpr std::string_view kPublicMineUrl = "https://mine.ormek.network:8447/v1/mine";

// The local mining relay's port when ORMEK_MINING_RELAY_PORT names none (or a bad one).
inline constexpr uint16_t kRelayDefaultPort = 18186;

namespace plain_detail {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair of two digits, or of "+" and one digit (a radix parser's optional sign).
inline int hex_pair(char a, char b) {
  if (a == '+') return hex_digit(b);
  const int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// A version piece: an unsigned decimal with an optional "+", else 0.
inline uint64_t version_piece(std::string_view piece) { return vesk_core::parse_unsigned(piece).value_or(0); }

inline std::mutex& panic_mu() {
  static std::mutex mu;
  return mu;
}
inline std::optional<std::string>& panic_line() {
  static std::optional<std::string> line;
  return line;
}

}  // namespace plain_detail

// The environment variable's value when it is set and valid UTF-8; else nothing (a
// setting counts as set only when its value is valid text).
inline std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !valid_utf8(*v)) return std::nullopt;
  return v;
}

// HOME when set and not empty, else "/root".
inline std::string vesk_home() { return ormek_top_base::vesk_home(); }

// Trimmed; one "0x"/"0X" dropped; then exactly 64 ASCII bytes read as 32 hex pairs (a
// pair of "+" and one digit reads as that digit). Anything else: nothing.
inline std::optional<std::array<uint8_t, 32>> hex_to_32(std::string_view text) {
  text = text::trim(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int v = plain_detail::hex_pair(text[2 * i], text[2 * i + 1]);
    if (v < 0) {
      vesk_core::secure_wipe(out);
      return std::nullopt;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// ORMEK_MINE_NODE when set, else ORMEK_NODE_URL when set, else kPublicNodeBase.
inline std::string money_node_url() {
  if (auto v = env_text("ORMEK_MINE_NODE")) return *v;
  if (auto v = env_text("ORMEK_NODE_URL")) return *v;
  return std::string(kPublicNodeBase);
}

// ORMEK_MINE_URL when set, else kPublicMineUrl.
inline std::string mine_url() {
  if (auto v = env_text("ORMEK_MINE_URL")) return *v;
  return std::string(kPublicMineUrl);
}

// ORMEK_MINING_RELAY_PORT read as 0..65535; kRelayDefaultPort when unset or not such a
// number. The relay listens there; the node host keeps its money API off it.
inline uint16_t relay_port() {
  auto v = vesk_core::env_get("ORMEK_MINING_RELAY_PORT");
  if (!v) return kRelayDefaultPort;
  auto n = vesk_core::parse_unsigned(*v);
  if (!n || *n > 65535) return kRelayDefaultPort;
  return static_cast<uint16_t>(*n);
}

// Dotted versions compared piece by piece as unsigned numbers (a piece that is empty, not
// digits with an optional "+", or too large counts as 0; missing pieces count as 0).
// True when `a` is newer than `b`.
inline bool version_gt(std::string_view a, std::string_view b) {
  auto split = [](std::string_view t) {
    std::vector<uint64_t> out;
    for (;;) {
      const size_t dot = t.find('.');
      out.push_back(plain_detail::version_piece(t.substr(0, dot)));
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

// The last panic line the terminal dashboard's hook saw; "[PANIC] <panic hook did not
// run>" before any. Thread-safe.
inline void remember_panic(std::string line) {
  std::lock_guard lk(plain_detail::panic_mu());
  plain_detail::panic_line() = std::move(line);
}
inline std::string last_panic_line() {
  std::lock_guard lk(plain_detail::panic_mu());
  return plain_detail::panic_line().value_or("[PANIC] <panic hook did not run>");
}

// The running executable's path, recorded once by the entry (none when /proc/self/exe
// could not be read then). install_exe_cell is the entry's one writer.
inline std::optional<std::filesystem::path>& install_exe_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}
inline const std::optional<std::filesystem::path>& INSTALL_EXE() { return install_exe_cell(); }

}  // namespace ormek_top::top_core
