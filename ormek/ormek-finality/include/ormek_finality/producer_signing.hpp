// Producer keys and header signatures, and the one gate every applied block passes:
// whether its producer may sign a block at its height.
//
// Keys come from the environment (an operator's) or from four files in the data
// directory that ensure_own_keys makes once (the dashboard's own node):
//   producer-signing.seed  Ed25519 seed, 64 hex digits        (secret: 0600, never overwritten)
//   producer-sqisign.sk    SQIsign secret key, hex            (secret: 0600, never overwritten)
//   producer-sqisign.pk    SQIsign public key, 258 hex digits
//   producer-id            hybrid producer id, 64 hex digits  (rewritten on every call)
// Hybrid producer id = BLAKE3(SQIsign public key (129) || Ed25519 public key (32)).
//
// Thread safety: every function may be called from any thread. The gate's verification
// cache is process-wide behind a mutex held only for lookup and insertion.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_header/header.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/secret.hpp"

namespace ormek_finality::producer_signing {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr const char* SEED_FILE = "producer-signing.seed";
inline constexpr const char* SQISIGN_SK_FILE = "producer-sqisign.sk";
inline constexpr const char* SQISIGN_PK_FILE = "producer-sqisign.pk";
inline constexpr const char* PRODUCER_ID_FILE = "producer-id";

// ---- text rules

// 64 ASCII hex digits (either case) after trimming white space; none otherwise.
std::optional<Hash32> parse_hex64(std::string_view text);
// An even number of ASCII hex digits after trimming (empty gives zero bytes); none for an
// unset variable, one that is not valid UTF-8, or malformed text.
std::optional<vesk_core::Bytes> hex_decode_var(const char* name);

// ---- keys

struct SqiKeys {
  vesk_sqisign::SecretBytes secret_key;
  vesk_core::Bytes public_key;  // 129 bytes
};

struct OwnKeys {
  bool created = false;   // this call made the key set
  bool exported = false;  // the keys were handed to this process's signer (in memory)
  Hash32 producer_id{};
};

// Makes (first start) or loads the node's own key set. None when the operator configures
// keys through the environment; an error text for a file-system failure, a damaged file,
// or an incomplete set (unless ORMEK_PRODUCER_NEW_KEYS=1, which moves the old files aside
// and makes a new identity). With ORMEK_PRODUCER "1"/"true" the keys are handed to the
// signer in memory (never through the environment, which children inherit); from then on
// the configured_* functions return them, and a later call returns none.
vesk_core::Result<std::optional<OwnKeys>, std::string> ensure_own_keys(const std::filesystem::path& data_dir);
// Drops the key set ensure_own_keys handed over (tests; a node keeps it for its lifetime).
void forget_own_keys();

std::optional<vesk_sqisign::ed25519::KeyPair> configured_signing_key();
std::optional<SqiKeys> configured_sqisign_keypair();
std::optional<Hash32> configured_hybrid_producer_wallet();
Hash32 hybrid_producer_id(vesk_core::ByteSpan sqisign_public_key, const Hash32& ed25519_public_key);
// The configured Ed25519 wallet checked against ORMEK_PRODUCER_WALLET's text.
vesk_core::Result<std::optional<Hash32>, std::string> reconcile_producer_wallet(
    const std::optional<std::string>& expected);
// "<path>.tmp", fsync, rename over the target.
vesk_core::Result<void, std::string> write_key_file(const std::filesystem::path& path, vesk_core::ByteSpan bytes);

// ---- signing (minting, main loop)

// Signs Ed25519Hot when `producer` is the configured Ed25519 key; else leaves the header.
void maybe_sign(ormek_header::OrmekBlockHeaderV0& header);
// Signs the SQIsign + Ed25519 bundle when `producer` is the configured hybrid id. If the
// bundle cannot be made, puts the Ed25519 key in `producer` so maybe_sign signs instead.
void maybe_sign_hybrid(ormek_header::OrmekBlockHeaderV0& header);
// ORMEK_HYBRID_CHECKPOINT_INTERVAL, read once; unset, malformed or 0 gives 128.
uint64_t hybrid_checkpoint_interval();

// ---- pins and the gate

struct Pin {
  Hash32 id{};             // an Ed25519 key or a hybrid producer id
  uint64_t from_height = 0;
  bool operator==(const Pin&) const = default;
};

// Built into the node: producers every node accepts (none on this chain yet; operators
// and devnets pin theirs through ORMEK_TRUSTED_PRODUCER_ID_HEX).
inline const std::vector<Pin> PRODUCER_PINS = {};

// "id[@height], ..." with white space ignored around entries and the at sign, empty
// entries skipped. An error names the first bad entry.
vesk_core::Result<std::vector<Pin>, std::string> parse_pins(std::string_view text);
// The same rule, with any malformed entry making the whole list empty.
std::vector<Pin> parse_trusted_producer_ids(std::string_view text);

class ProducerPins {
 public:
  ProducerPins() = default;
  explicit ProducerPins(std::vector<Pin> pins);
  // PRODUCER_PINS plus ORMEK_TRUSTED_PRODUCER_ID_HEX; a malformed variable is an error
  // that stops start-up.
  static vesk_core::Result<ProducerPins, std::string> from_env();
  bool allows(const Hash32& producer, uint64_t height) const;
  const std::vector<Pin>& pins() const { return pins_; }
  const Hash32& digest() const { return digest_; }  // identifies the list in cache keys

 private:
  std::vector<Pin> pins_;
  Hash32 digest_{};
};

// The one gate on every road a block takes into the ledger. Height 0 must be the genesis
// header; Ed25519Hot needs a pin at its height and a valid signature; a hybrid bundle
// needs a pinned id, legs that hash to it and both legs valid (verified once per block
// and pin list); SqiSign5 and Dilithium5 carry no key and are refused after genesis.
vesk_core::Result<void, std::string> check_producer_on_apply(const ormek_header::OrmekBlockHeaderV0& header,
                                                             const ProducerPins& pins, const Hash32& genesis_hash);

// The hybrid checks alone (pins, bundle, ids, both legs), uncached.
vesk_core::Result<void, std::string> verify_hybrid(const ormek_header::OrmekBlockHeaderV0& header,
                                                   const ProducerPins& pins);

}  // namespace ormek_finality::producer_signing
