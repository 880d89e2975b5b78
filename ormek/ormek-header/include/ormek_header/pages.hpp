// Header pages: a run of headers in one compact byte string.
// Layout: header count N (u64 LE), then N header encodings back to back. A header is its
// fields in order: integers fixed-width LE, fixed byte arrays as they are, byte strings and
// lists behind a u64 LE count, optional values behind a 0/1 byte, sig_scheme as a u32 LE
// index. The v1 page carries all 24 fields; the legacy page the first 22
// (OrmekBlockHeaderV0Legacy: no shielded_pool_root, no extensions).
#pragma once

#include <optional>
#include <vector>

#include "ormek_header/header.hpp"

namespace ormek_header {

// Fixed part of one header encoding (with no merge parents, empty byte strings, no
// optional values and no extensions).
inline constexpr size_t kV1HeaderFixedSize = 445;
inline constexpr size_t kLegacyHeaderFixedSize = 436;
inline constexpr size_t kPageCountSize = 8;

struct OrmekBlockHeaderV0Legacy {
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

  // Copies the 22 shared fields; drops shielded_pool_root and extensions.
  static OrmekBlockHeaderV0Legacy from_header(const OrmekBlockHeaderV0& h);
  // Copies the 22 fields back; shielded_pool_root absent, extensions empty.
  OrmekBlockHeaderV0 to_header() const;
  bool operator==(const OrmekBlockHeaderV0Legacy&) const = default;
};

// Encoding cannot fail; the page is sized exactly and allocated once.
Bytes encode_v1_header_page(const std::vector<OrmekBlockHeaderV0>& headers);
Bytes encode_legacy_header_page(const std::vector<OrmekBlockHeaderV0>& headers);

// None for any malformed page (too short, a truncated item, an optional marker other than
// 0 or 1, a sig_scheme index above 3); never a partial list. Bytes after the last declared
// header are ignored. Field values are not judged here (precheck does that). No more than
// 1 MiB of elements is reserved ahead of the elements that actually decode.
std::optional<std::vector<OrmekBlockHeaderV0>> decode_v1_header_page(ByteSpan page);
std::optional<std::vector<OrmekBlockHeaderV0>> decode_legacy_header_page(ByteSpan page);

}  // namespace ormek_header
