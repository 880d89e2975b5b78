// The devnet's own keys: the master wallet's key, the two bridges' admin and relayer keys,
// the bridge vault's seed and the disclosure court's seed, made once per devnet directory under `<dir>/keys/` and
// loaded on every later run. Each is 32 random bytes written as 64 lower-case hex digits
// (the devnet's seed form, as `finality-seed`) in a file of its own, mode 0600, never
// rewritten; a key file that group or others may read is refused, not loaded.
//
// The signing helpers behind `ormek-devnet sign` and `sign-tx` live here too, so a test
// or a script signs requests and transactions with exactly the keys the nodes were given.
//
// Threads: free functions; each call touches only the files it names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace ormek_devnet {

namespace fs = std::filesystem;

using KeySeed = std::array<uint8_t, 32>;

// The Ed25519 wallet keys of a devnet, by the names `sign` and `sign-tx` take.
inline constexpr std::array<std::string_view, 5> kWalletKeyNames = {
    "master", "bridge-admin", "bridge-relayer", "usds-bridge-admin", "usds-bridge-relayer"};

// The refusal of a key file with group or other permission bits.
inline constexpr std::string_view kReadableByOthersText = "seed file is readable by group or others — chmod 600 it";

// The public halves of a devnet's keys (no secret is kept here).
struct DevnetKeys {
  fs::path dir;                     // <devnet>/keys
  std::string master_public;        // Ed25519 public key, 64 lower-case hex
  std::string master_wallet;        // BLAKE3 of that key: the ledger's master wallet
  std::string bridge_admin;         // the bridges' admin and relayer wallets: public keys
  std::string bridge_relayer;
  std::string usds_bridge_admin;
  std::string usds_bridge_relayer;
  fs::path vault_seed;              // <dir>/bridge-vault.seed
  fs::path court_seed;              // <dir>/court.seed: the disclosure court's seal and lottery
};

// <devnet>/keys.
fs::path keys_dir(const fs::path& devnet_dir);
// The file of a wallet key name of kWalletKeyNames: <devnet>/keys/<name>.seed.
fs::path wallet_key_file(const fs::path& devnet_dir, std::string_view name);
// What `sign KEY` means by KEY: a name of kWalletKeyNames is that devnet key's file,
// anything else is a key file's path.
fs::path resolve_key(const fs::path& devnet_dir, std::string_view key);

// Reads a key file: a regular file (a symbolic link is refused), no group or other
// permission bits ("{path}: " + kReadableByOthersText), at most 4 KiB, holding 64 hex
// digits (either case, one leading "0x" allowed) with white space around them. The text
// read is wiped before return.
vesk_core::Result<KeySeed, std::string> load_key_file(const fs::path& path);

// Makes (first run) or loads every key of the devnet at `devnet_dir` and returns their
// public halves. An existing key file is never rewritten; an unreadable, malformed or
// group/other-readable one fails the call with its path.
vesk_core::Result<DevnetKeys, std::string> ensure_devnet_keys(const fs::path& devnet_dir);

// The Ed25519 public key of a seed, 64 lower-case hex digits.
std::string public_key_hex(const KeySeed& seed);
// BLAKE3 of the seed's public key (the wallet id a signed transaction pays from).
std::string wallet_id_hex(const KeySeed& seed);

// The Ed25519 signature of `text`'s bytes, 128 lower-case hex digits.
std::string sign_text(const KeySeed& seed, std::string_view text);

// Signs the transaction `tx_json` (one transaction in its tagged JSON form, as the node's
// readers take it) and returns the SignedTx JSON that POST /v1/transactions and the ingest
// server's POST /tx accept (nonce 0). A transaction that does not read, or whose payer is
// not the key's wallet, is refused with the reason.
vesk_core::Result<std::string, std::string> sign_tx_json(const KeySeed& seed, std::string_view tx_json);

}  // namespace ormek_devnet
