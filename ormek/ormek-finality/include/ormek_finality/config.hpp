// The finality committee, this node's committee key and the checkpoint interval, read once
// at start-up from ORMEK_FINALITY_COMMITTEE, ORMEK_FINALITY_SIGN_SEED and
// ORMEK_FINALITY_CHECKPOINT_INTERVAL. Nothing here prints, stops the process or is re-read
// later. The signing key is a secret: it is never logged and no error carries seed bytes.
// Thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_finality::observer::env_config {

struct CommitteeMember {
  std::array<uint8_t, 32> validator_id{};  // the member's Ed25519 public key as configured
  std::array<uint8_t, 32> public_key{};    // the same bytes; the GRANDPA side reads this one
  bool operator==(const CommitteeMember&) const = default;
};

struct CommitteeConfig {
  std::optional<vesk_sqisign::ed25519::KeyPair> signing_key;  // only when the seed is a member
  std::vector<CommitteeMember> committee;  // in variable order; duplicates kept
  uint64_t checkpoint_interval = 32;       // never 0
  uint64_t retention_window = 4096;
  uint64_t max_retained_votes = 65536;
};

// Why a configuration was refused. debug() is the form the finality wire prints: the
// variant name, and for BadCommitteeKey the entry in double quotes inside parentheses.
struct ConfigError {
  enum class Kind { Disabled, BadCommitteeKey, BadSeed, SeedNotInCommittee };
  Kind kind = Kind::Disabled;
  std::string entry;  // BadCommitteeKey: the refused entry after trimming
  std::string debug() const;
  bool operator==(const ConfigError&) const = default;
};

template <class T>
using Result = vesk_core::Result<T, ConfigError>;

// Reads the three variables (the seed only when a committee is configured). The seed is
// taken out of the environment when found there (its text wiped, the variable unset) and
// kept in memory for later calls, so no child process inherits it.
Result<CommitteeConfig> from_env();
// Wipes the seed kept by from_env (tests; a node keeps it for its lifetime).
void forget_committee_seed();
// Comma-separated 64-digit hexadecimal keys, white space around entries ignored.
Result<std::vector<CommitteeMember>> parse_committee(std::string_view text);
// A 64-digit hexadecimal seed whose public key must be a committee member.
Result<vesk_sqisign::ed25519::KeyPair> parse_seed(std::string_view text, const std::vector<CommitteeMember>& committee);
// Unset, unusable or 0 gives 32.
uint64_t checkpoint_interval_from_env();

}  // namespace ormek_finality::observer::env_config
