// The shielded door status and the signed acceptance receipt. Both are generic values,
// so every object's keys come out in ascending byte order.
#pragma once

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

struct DoorStatus {
  bool deposits_paused = false;
  bool unshield_cap_active = false;
  std::optional<u128> unshield_cap_glyphs;  // null when absent
  u128 unshield_used_glyphs = 0;
  std::optional<u128> unshield_available_glyphs;  // null when absent
  uint64_t unshield_window_secs = 0;
  uint64_t unshield_admitted_in_window = 0;
};
vesk_codec::JsonValue door_value(const DoorStatus& d);
// GET /v1/shielded/door, sent bare: {"door":...,"ok":true,"ts_ms":N}.
vesk_codec::JsonValue door_answer(const DoorStatus& d, uint64_t ts_ms);

inline constexpr std::string_view kReceiptSchema = "ormek-acceptance-receipt/v1";
inline constexpr std::string_view kReceiptFinality = "accepted, not settled";

struct Settlement {
  uint64_t depth_blocks = 0;
  std::optional<uint64_t> earliest_settlement_height;
  uint64_t eta_seconds_estimate = 0;
  uint64_t eta_basis_block_rate_mhz = 0;
  bool eta_is_estimate = true;
  std::string note;
};
struct AcceptanceReceipt {
  std::string schema = std::string(kReceiptSchema);
  std::string finality = std::string(kReceiptFinality);
  std::string kind, tx_id;
  std::optional<std::string> wallet;
  std::optional<uint64_t> req_nonce;
  uint64_t accepted_at_ms = 0;
  std::optional<uint64_t> accepted_at_height;
  Settlement settlement;
  std::string node_pubkey, key_provenance, sig;
};
vesk_codec::JsonValue receipt_value(const AcceptanceReceipt& r);

}  // namespace ormek_api::shapes
