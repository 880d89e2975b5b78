// The mining wallet's shielded operations behind the local endpoints: mine-shield (the
// transparent balance into fresh notes of the same seed) and the private send from those
// notes. Both run on the calling thread and block on their node requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_wallet/mine_local_api.hpp"

namespace ormek_top::mine_local_api::shield_ops {

// POST body {"amount":"<decimal>"}: one signed deposit per standard denomination, each
// with a note index fresh from the per-wallet counter file, which advances before any
// deposit goes out. Whole operations are serialised process-wide. The answer waits for
// the node's outcome of every queued deposit (at most kDepositWait in all): `landed` lists
// the applied parts only; a rejection (with the node's reason) or a part still undecided
// at the deadline is the error, or the warning when other parts landed.
LocalReply handle_mine_shield(std::string_view body);
inline constexpr std::chrono::seconds kDepositWait{120};

// POST body {recipient_pk_shield, recipient_pk_encrypt, amount, notes, memo?}: one note
// of the wallet pays amount + fee 100000; the spend is uploaded and watched for 12 s.
LocalReply handle_mine_send_private(std::string_view body);

inline constexpr uint64_t kPrivateFee = 100000;
inline constexpr uint64_t kIndexWindow = 4096;

// Trimmed, every leading "0x" removed, then even-length hex (either case) of exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> hex_decode32(std::string_view text);
// Bytes 8 to 31 all zero: the shape of a v1 wire element.
bool is_v1_shaped(const std::array<uint8_t, 32>& key);

// home + "/.vesk/ormek-shield-noteidx-" + wallet.
std::string note_index_path(std::string_view wallet);
// The counter (0 when the file is missing), or the refusal text.
std::optional<uint64_t> parse_note_index(std::string_view text);
struct IndexResult {
  std::optional<uint64_t> value;
  std::string error;
};
IndexResult load_note_index(std::string_view wallet);
// Empty on success, else the error text. Written through "<path>.tmp", fsync and rename.
std::string save_note_index(std::string_view wallet, uint64_t next);

// The request amount: trimmed unsigned decimal with an optional "+", above 0.
std::optional<unsigned __int128> parse_amount_u128(std::string_view text);
std::optional<uint64_t> parse_amount_u64(std::string_view text);

// The private send's note selection over the notes the pool already knows of.
struct CandidateView {
  uint64_t index = 0;
  uint64_t value = 0;
  std::string commitment_hex;  // lower-case
  std::optional<uint64_t> position;
  bool spent = false;
};
struct Selection {
  std::optional<size_t> chosen;  // into the candidates
  size_t spent_count = 0;
};
// Qualifying: a leaf position, not spent, value >= need. The smallest value wins, the first
// listed among equals.
Selection select_note(const std::vector<CandidateView>& candidates, uint64_t need);

// True when the reason is not empty and, lower-cased, mentions neither "already spent"
// nor "nullifier".
bool reason_is_final(std::string_view reason);

}  // namespace ormek_top::mine_local_api::shield_ops
