// The block header OrmekBlockHeaderV0: its 24 fields (the order is the order of every
// encoding), sub-records, the canonical JSON text whose BLAKE3 digest is the block id, the
// bytes a producer signs, the cheap checks and the Ed25519Hot producer-signature check.
//
// Encodings go through the codec kernel: the descriptors in header_codec.hpp give the
// JSON object, both MessagePack forms and the compact page form from one declaration.
//
// Thread safety: every function is pure except for two kinds of per-thread state, the
// activation overrides and the last decoded producer key; any number of threads may hash,
// check and verify headers at once without locking.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_header/header_error.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_header {

using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Hash32;
using NetworkId = std::array<uint8_t, 8>;

inline constexpr uint16_t kHeaderVersion = 0;
inline constexpr NetworkId kNetworkG3 = {'o', 'r', 'm', 'e', 'k', '-', 'g', '3'};
inline constexpr NetworkId kNetworkR3 = {'o', 'r', 'm', 'e', 'k', '-', 'r', '3'};
inline constexpr size_t kNonceLength = 292;
// No override set: the activation value every thread starts with.
inline constexpr uint64_t kNoOverride = UINT64_MAX;

// Required producer_sig length per SigScheme, indexed by the variant index.
inline constexpr std::array<size_t, 4> kSigLengths = {292, 4595, 64, 529};
inline constexpr size_t sig_length(SigScheme s) noexcept { return kSigLengths[size_t(s)]; }

struct SqiSignature {
  Bytes bytes;
  static SqiSignature from_array(const std::array<uint8_t, kNonceLength>& a) { return {Bytes(a.begin(), a.end())}; }
  bool operator==(const SqiSignature&) const = default;
};

struct SignatureBytes {
  Bytes bytes;
  bool operator==(const SignatureBytes&) const = default;
};

struct WesolowskiProof {
  Bytes y;
  Bytes pi;
  uint64_t t = 0;
  bool operator==(const WesolowskiProof&) const = default;
};

struct StarkProof {
  Bytes bytes;
  Hash32 public_inputs_hash{};
  bool operator==(const StarkProof&) const = default;
};

struct ProofBundle {
  Hash32 artifact_blake3{};
  Bytes sqisign_sig;
  Bytes sqisign_pubkey;
  std::optional<Hash32> settle_tx;
  bool operator==(const ProofBundle&) const = default;
};

struct HeaderExtension {
  uint16_t kind = 0;
  Bytes data;
  bool operator==(const HeaderExtension&) const = default;
};

struct OrmekBlockHeaderV0 {
  uint16_t version = 0;
  NetworkId network_id{};
  uint64_t height = 0;
  Hash32 parent_hash{};
  std::vector<Hash32> merge_parents;
  uint64_t timestamp_ms = 0;
  SqiSignature nonce_sqisign;
  Hash32 vdf_input{};
  WesolowskiProof vdf_proof;
  uint64_t difficulty = 0;
  Hash32 wallet_state_root{};
  Hash32 dex_state_root{};
  Hash32 event_log_root{};
  Hash32 contract_state_root{};
  StarkProof state_transition_proof;
  Hash32 txs_merkle_root{};
  uint32_t tx_count = 0;
  ProofBundle veskc_artifact_proof;
  SigScheme sig_scheme = SigScheme::SqiSign5;
  Hash32 producer{};
  SignatureBytes producer_sig;
  std::optional<Hash32> topology_commitment;
  std::optional<Hash32> shielded_pool_root;
  std::vector<HeaderExtension> extensions;

  bool operator==(const OrmekBlockHeaderV0&) const = default;

  // The block id: BLAKE3 of the canonical JSON text. Computed afresh on every call.
  Hash32 hash() const;
  // The message a producer signs: the canonical text with producer_sig written as [].
  Bytes signing_bytes() const;
  // The full (uncut) compact JSON text of the header.
  Bytes json_text() const;
  // The canonical text: json_text() with the cuts of canonical_json_for_hashing.
  Bytes canonical_json() const;

  // The cheap checks, in this order: extensions, version, network, shielded-pool root
  // presence, producer_sig length, nonce length, VDF input. Verifies no signature.
  std::optional<HeaderError> precheck() const;
  // The same with the VDF input already worked out: `computed_vdf_input` must be
  // vdf_input_from(parent_hash, nonce_sqisign.bytes), for callers that hash many at once.
  std::optional<HeaderError> precheck_with(const Hash32& computed_vdf_input) const;
  // Ed25519Hot: the plain RFC 8032 check of producer_sig over signing_bytes() with
  // `producer` as the key. The other schemes carry no key in the header and always give
  // ProducerPubkeyUnavailable (or SigLengthMismatch).
  std::optional<HeaderError> verify_producer_sig() const;
  // precheck(), then for Ed25519Hot only verify_producer_sig(). NOT a full signature
  // check: SqiSign5, Dilithium5 and HybridSqiEd25519 headers pass on precheck alone; the
  // block pipeline must verify those against the producer registry (see
  // producer_sig_verified_here). `height` does not change the result.
  std::optional<HeaderError> verify_at_height(uint64_t height) const;
};

// Whether verify_at_height verifies the producer signature of this scheme itself (only
// Ed25519Hot); for the others it relies on precheck alone.
constexpr bool producer_sig_verified_here(SigScheme s) noexcept { return s == SigScheme::Ed25519Hot; }

// The ids of many headers at once: out[i] = headers[i].hash() for each i (`out` holds as
// many). The canonical texts of up to 16 are hashed side by side on the widest SIMD path;
// the bytes are those of hash(). Thread-safe (per-thread buffers).
void hash_headers(std::span<const OrmekBlockHeaderV0> headers, Hash32* out);

// BLAKE3 over parent_hash followed by the nonce bytes.
Hash32 vdf_input_from(const Hash32& parent_hash, ByteSpan nonce);

// The cuts that turn a header's JSON text into its canonical text, in order: drop the
// first `,"topology_commitment":null` when topology is absent, the first
// `,"shielded_pool_root":null` when the root is absent, then a trailing
// `,"extensions":[]` right before the closing brace.
Bytes canonical_json_for_hashing(ByteSpan json, bool topology_absent, bool shielded_absent);

// Per-thread activation overrides; kNoOverride (all ones) means none is set.
extern thread_local uint64_t SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE;
extern thread_local uint64_t V7_POOL_ACTIVATION_OVERRIDE;

uint64_t shielded_pool_root_activation_height() noexcept;
bool shielded_pool_root_required(uint64_t height) noexcept;
bool v7_pool_active(uint64_t height) noexcept;
// True exactly for "ormek-g3" and "ormek-r3".
bool g3_family(const NetworkId& network_id) noexcept;

struct SkeletonRecord {
  Hash32 id{};
  Hash32 parent{};
  uint64_t height = 0;
  static SkeletonRecord from_header(const OrmekBlockHeaderV0& h);
  bool operator==(const SkeletonRecord&) const = default;
};

}  // namespace ormek_header
