// The mining address, the saved mining-wallet file and the making of this node's wallet.
#include "ormek_top_wallet/miner_wallet.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ormek_top_base/log.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::top_core {

namespace {

bool is_64_hex(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> configured_address() {
  if (auto v = vesk_core::env_get("ORMEK_MINE_WALLET"); v && valid_utf8(*v)) {
    const auto t = text::trim(*v);
    if (is_64_hex(t)) return std::string(t);
  }
  std::ifstream in(mine_wallet_path(), std::ios::binary);
  if (!in) return std::nullopt;
  // An address with white space is well under 4 KiB; a larger file is cut, not held.
  std::string content(4096, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  const auto t = text::trim(content);
  if (is_64_hex(t)) return std::string(t);
  return std::nullopt;
}

std::string host_derived_address() {
  std::string name = "ormek-top";
  if (auto v = vesk_core::env_get("HOSTNAME"); v && valid_utf8(*v)) {
    name = *v;
  } else if (auto h = vesk_core::env_get("HOST"); h && valid_utf8(*h)) {
    name = *h;
  }
  return vesk_core::hex_encode(vesk_blake3::hash("ormek-top-miner:" + name));
}

}  // namespace

namespace {
std::mutex g_created_mu;
bool g_created_tried = false;
std::optional<std::string> g_created;
}  // namespace

const std::optional<std::string>& miner_wallet_created() {
  std::lock_guard lock(g_created_mu);
  std::optional<std::string>& created = g_created;
  if (!std::exchange(g_created_tried, true)) {
    auto made = wallet_phrase::create_wallet();
    if (made.ok()) {
      ormek_top_base::log_line("[wallet] no wallet configured \u2014 created " + made.value().first.substr(0, 12) +
                               "\u2026 (seed in " + wallet_phrase::wallet_seed_path() + ", owner-only)");
      created = made.value().first;
    } else {
      ormek_top_base::log_line("[wallet] \u26a0 could not create a wallet (" + made.error() +
                               ") \u2014 mining has no keyed address");
    }
  }
  return created;
}

void create_no_wallet() {
  std::lock_guard lock(g_created_mu);
  g_created_tried = true;
}

void reset_wallet_created_for_tests() {
  std::lock_guard lock(g_created_mu);
  g_created_tried = false;
  g_created.reset();
}

std::string miner_wallet() {
  if (auto key = miner_keypair()) return vesk_core::hex_encode(key->public_key);
  if (auto addr = configured_address()) return *addr;
  if (const auto& made = miner_wallet_created()) return *made;
  return host_derived_address();
}

bool mining_wallet_set_up() { return miner_keypair().has_value() || configured_address().has_value(); }

std::string mine_wallet_path() { return vesk_home() + "/.vesk/ormek-mine-wallet"; }

bool set_mine_wallet(std::string_view address) {
  const auto t = text::trim(address);
  if (!is_64_hex(t)) return false;
  std::error_code ec;
  std::filesystem::create_directories(vesk_home() + "/.vesk", ec);
  return vesk_core::write_file_atomic(mine_wallet_path(), t, 0600).ok();
}


}  // namespace ormek_top::top_core

namespace ormek_top::wallet_phrase {

namespace {

// A string that wipes its bytes when it goes.
struct WipedWords {
  std::string text;
  ~WipedWords() { vesk_core::secure_wipe(text.data(), text.size()); }
};

// A public key's hex for a message: its first 8 and last 4 digits.
std::string short_key(const std::string& hex) { return hex.substr(0, 8) + "\u2026" + hex.substr(hex.size() - 4); }

}  // namespace

std::string wallet_seed_path() { return top_core::vesk_home() + "/.vesk/ormek-wallet-seed"; }

vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet() {
  using vesk_core::Err;
  if (auto key = top_core::miner_keypair())
    return Err(fmt::format("this node already has a wallet ({}) \u2014 not creating a second one",
                           short_key(vesk_core::hex_encode(key->public_key))));
  const std::string path = wallet_seed_path();
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (!ec) return Err(fmt::format("{} already exists \u2014 not overwriting it", path));

  // Both the phrase and the seed file are ASCII: their trimming is ASCII white space.
  WipedWords words{std::string(ormek_top::text::trim(generate_phrase()))};
  auto secret = derive_secret(words.text);
  if (!secret) return Err(secret.error());
  auto installed = install_secret_in(top_core::vesk_home(), *secret, words.text);
  if (!installed) return Err(installed.error());
  WipedWords seed;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err(fmt::format("cannot read back {}: {}", path, std::strerror(errno)));
    seed.text.assign(4096, '\0');
    in.read(seed.text.data(), static_cast<std::streamsize>(seed.text.size()));
    seed.text.resize(static_cast<size_t>(in.gcount()));
  }
  // This process's readers take the seed from the overlay; children and the process
  // environment never see it.
  env_overlay::set_secret("ORMEK_MINE_SEED", ormek_top::text::trim(seed.text));
  (void)top_core::set_mine_wallet(installed->wallet);
  return std::pair<std::string, std::string>(installed->wallet, path);
}

}  // namespace ormek_top::wallet_phrase
