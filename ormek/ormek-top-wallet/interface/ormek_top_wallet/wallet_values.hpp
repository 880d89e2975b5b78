// The values the wallet hands to the views and the web surface: the summary of a shielded
// scan, the verdict of a payout address's network check, and the display forms of an
// address. Header-only, so that who reads them links nothing of the wallet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ormek_top::shield_setup {

using status_u128 = unsigned __int128;

// The summary of one successful shielded scan.
struct ShieldedSnapshot {
  status_u128 shielded = 0;     // base units: the wallet's own unspent notes (the balance)
  status_u128 pool_locked = 0;  // base units locked in the pool (the anchor's value_locked)
  status_u128 shielded_v7 = 0;  // the part of `shielded` held in v7 epochs
  uint64_t own_notes = 0;       // the wallet's notes, spent or not
  uint64_t own_spent = 0;       // the wallet's notes found spent
  uint64_t notes = 0;           // the pool's
  uint64_t capacity = 0;
  uint64_t sealed_epochs = 0;
  uint64_t registered = 0;
  uint64_t nullifiers = 0;  // the pool's nullifier count
  uint64_t v7_notes = 0;    // the pool's v7 notes
  uint64_t scan_bytes = 0;  // read by the last scan, as received
  uint32_t epoch = 0;
  std::optional<uint32_t> v7_epoch;
  bool view_tags = false;  // the last scan used view tags
};

}  // namespace ormek_top::shield_setup

namespace ormek_top::payout {

// The verdict of the network check, in this order.
struct SecretKey {
  std::string wallet;  // the wallet whose secret key was pasted (64 hex)
  bool operator==(const SecretKey&) const = default;
};
struct OnChain {
  std::string summary;  // "public balance N ORMEK", "can be paid privately", or both
  bool operator==(const OnChain&) const = default;
};
struct NotSeen {
  bool operator==(const NotSeen&) const = default;
};
struct NoAnswer {
  bool operator==(const NoAnswer&) const = default;
};
using Check = std::variant<SecretKey, OnChain, NotSeen, NoAnswer>;

// Display form: longer than 13 bytes and all ASCII gives the first 8 characters, "…" and
// the last 6; anything else unchanged.
inline std::string short_addr(const std::string& a) {
  // Only an all-ASCII text is cut: a cut must never split a character.
  for (char c : a)
    if (static_cast<unsigned char>(c) >= 0x80) return a;
  if (a.size() <= 13) return a;
  return a.substr(0, 8) + "\u2026" + a.substr(a.size() - 6);
}

// The text cut into 8-byte groups; the first half of the groups (rounded up) on row 1,
// the rest on row 2, each joined with single spaces.
inline std::pair<std::string, std::string> rows_of(std::string_view address) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < address.size(); i += 8) pieces.push_back(address.substr(i, 8));
  const size_t first = (pieces.size() + 1) / 2;
  std::pair<std::string, std::string> rows;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string& row = i < first ? rows.first : rows.second;
    if (!row.empty()) row += ' ';
    row += pieces[i];
  }
  return rows;
}

}  // namespace ormek_top::payout
