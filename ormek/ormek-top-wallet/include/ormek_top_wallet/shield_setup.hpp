// The shielded wallet's set-up around one seed: parsing seed text, the keys a seed derives,
// the shielded-mining registration (one query, one attempt, the keeper threads that keep a
// wallet registered), the background scanner thread with its note listener, and the read
// side of the latest scan summary.
//
// Every operation blocks; each HTTP exchange of the registration uses a client made for it
// (10 s for the whole exchange). Shared state: LATEST (the latest summary, a lock held only
// to store or copy it), the list of seeds whose scanner runs, and the list of running
// keepers by (seed, node). No lock is held across I/O or across another lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ormek_top_wallet/wallet_values.hpp"  // ShieldedSnapshot
#include "vesk_core/result.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::shield_setup {

// A wallet seed, wiped when released.
struct SeedBytes {
  std::array<uint8_t, 32> bytes{};
  SeedBytes() = default;
  SeedBytes(const SeedBytes&) = default;
  SeedBytes& operator=(const SeedBytes&) = default;
  ~SeedBytes();
};

// Seed text: trimmed; one leading "0x" (lower-case x only) dropped; then exactly 64 hex
// digits of either case. None for anything else.
std::optional<SeedBytes> seed_bytes(std::string_view text);

// The wallet's Ed25519 key from 64 hex digits (optional "0x"); none for any other text.
// The seed inside the pair is wiped when it is released.
std::optional<vesk_sqisign::ed25519::KeyPair> wallet_signing_key(std::string_view seed);

// The keys a seed text derives, as 64 lower-case hex: the v1 and v7 receiving keys and the
// note-encryption key. None when the text is no seed.
std::optional<std::string> expected_pk_shield(std::string_view seed_text);
std::optional<std::string> pk_shield_v7(std::string_view seed_text);
std::optional<std::string> pk_encrypt(std::string_view seed_text);

// What the node says about a wallet's shielded address.
struct RegistrationState {
  enum class Kind { Registered, RegisteredOther, RegisteredAlternate, NotRegistered } kind = Kind::NotRegistered;
  std::string key;  // RegisteredOther / RegisteredAlternate: the key as the node returned it
};

// One registration attempt.
struct RegisterOutcome {
  enum class Kind { Accepted, Failed, NoSeed } kind = Kind::NoSeed;
  std::string wallet;  // empty for NoSeed, and for Failed when the seed text is invalid
  std::string txid;    // Accepted (may be empty)
  std::string error;   // Failed
};

// Whether the node's pool issues v7 notes (its anchor names a v7 epoch); an error text
// ("http client: …", "could not read the shielded anchor") when it cannot be read.
vesk_core::Result<bool, std::string> pool_issues_v7(const std::string& node);

// One registration query. Errors: "http client: …", "request failed: …", "bad response:
// …", "registered but no pk_shield in response", the node's own error text, "unrecognized
// response".
vesk_core::Result<RegistrationState, std::string> registration_state_gen(const std::string& node,
                                                                         const std::string& wallet,
                                                                         const std::string& expected,
                                                                         const std::optional<std::string>& alternate);
vesk_core::Result<RegistrationState, std::string> registration_state(const std::string& node,
                                                                     const std::string& wallet,
                                                                     const std::string& expected);

// One signed registration of the seed's receiving key (v7 form when `issues_v7`), with a
// SQIsign proof of possession when one can be made. Keys, nonce and signatures are made
// afresh each time.
RegisterOutcome register_for_shielded_mining_gen(const std::string& node, const std::string& seed_text,
                                                 bool issues_v7);
// The same after asking the pool which form it issues; nothing is posted when it cannot be
// read.
RegisterOutcome register_for_shielded_mining(const std::string& node, const std::string& seed_text);

// Where a keeper's messages go.
using Report = std::function<void(const std::string& message)>;

// Starts the registration keeper of (seed, node) with `report` as its sink. A keeper that
// already runs for the same seed and node gets `report` as one more sink (which is handed
// that keeper's latest message) and nothing new is started. None then, and for a seed text
// that is no seed; the handle of a started thread is to be detached.
std::optional<std::thread> spawn_registration_keeper(const std::string& node_url, const std::string& seed_text,
                                                     Report report);

// Starts the scanner thread of a seed (and through it the note listener), reading from
// wallet_read_url(node_url). None for a seed text that is no seed or whose scanner already
// runs in this process (whatever node the later call names).
std::optional<std::thread> spawn_shielded_scanner(const std::string& node_url, const std::string& seed_text);

// A copy of the latest shielded snapshot; none before the first successful scan.
std::optional<ShieldedSnapshot> latest_shielded();

}  // namespace ormek_top::shield_setup
