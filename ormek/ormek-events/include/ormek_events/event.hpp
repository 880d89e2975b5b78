// OrmekEvent: the record of something that happened on the chain, with its canonical
// encoding and the event-log leaf hash. Events are plain values; all functions here are
// pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vesk_core/bytes.hpp"

namespace ormek_events {

using u128 = unsigned __int128;
using i128 = __int128;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes4 = std::array<uint8_t, 4>;
using vesk_core::Bytes;
using vesk_core::Hash32;

// The honour order conferred with an honour; declaration order is the index.
enum class OrmekOrder : uint8_t { Ridderkorset = 0, Elefantordenen = 1 };

// The field and the tag inside it share a name, so the encoding nests them:
// "order":{"order":"Ridderkorset"}.
struct HonorConferred {
  OrmekOrder order = OrmekOrder::Ridderkorset;
  std::string rank;
  Bytes32 recipient{};
  std::string citation;
  Bytes32 conferred_by{};
  bool operator==(const HonorConferred&) const = default;
};
// As in the other records, the declaration order here is the wire order. Moving a member changes
// the encoded bytes, and with them the leaf hash of such events.
struct Send {
  Bytes32 from{};
  Bytes32 to{};
  u128 amount = 0;
  Bytes32 token{};
  u128 fee = 0;
  bool operator==(const Send&) const = default;
};
// Has the first four fields of Send but no fee, so the two records are not interchangeable in
// positional form.
struct Receive {
  Bytes32 from{};
  Bytes32 to{};
  u128 amount = 0;
  Bytes32 token{};
  bool operator==(const Receive&) const = default;
};
// The three amounts are 128-bit and travel as decimal strings; slippage_bps is a plain number and
// has to fit 16 bits when read back.
struct SwapExecuted {
  Bytes32 pool{};
  Bytes32 in_token{};
  u128 in_amt = 0;
  Bytes32 out_token{};
  u128 out_amt = 0;
  uint16_t slippage_bps = 0;
  u128 fee_paid = 0;
  bool operator==(const SwapExecuted&) const = default;
};
// The shares come last here but directly after the pool in LpWithdrawn. The positional values 10,
// 20, 30 after the pool mean amt_a, amt_b, shares_received in this record, and shares_burned,
// amt_a, amt_b in the other.
struct LpDeposited {
  Bytes32 pool{};
  u128 amt_a = 0;
  u128 amt_b = 0;
  u128 shares_received = 0;
  bool operator==(const LpDeposited&) const = default;
};
struct LpWithdrawn {
  Bytes32 pool{};
  u128 shares_burned = 0;
  u128 amt_a = 0;
  u128 amt_b = 0;
  u128 fees_realized = 0;
  bool operator==(const LpWithdrawn&) const = default;
};
struct UsdsMinted {
  Bytes32 wallet{};
  u128 ormek_locked = 0;
  u128 usds_minted = 0;
  bool operator==(const UsdsMinted&) const = default;
};
// The burned amount comes first and the released one second, so ormek is the second amount here
// and the first in UsdsMinted. Both members are u128, so a swapped initializer compiles without
// complaint.
struct UsdsRedeemed {
  Bytes32 wallet{};
  u128 usds_burned = 0;
  u128 ormek_released = 0;
  bool operator==(const UsdsRedeemed&) const = default;
};
struct ContractCall {
  Bytes32 contract{};
  Bytes4 method{};
  uint64_t gas_used = 0;
  Bytes32 result_hash{};
  bool operator==(const ContractCall&) const = default;
};
// Three neighbouring members have the same type; brace initialization relies on their order alone.
struct ContractDeploy {
  Bytes32 creator{};
  Bytes32 contract_id{};
  Bytes32 bytecode_hash{};
  uint64_t gas_used = 0;
  bool operator==(const ContractDeploy&) const = default;
};
// height is encoded as a number and amount as a decimal string.
struct MintReward {
  Bytes32 miner{};
  uint64_t height = 0;
  u128 amount = 0;
  bool operator==(const MintReward&) const = default;
};
struct TokenDeployed {
  Bytes32 creator{};
  std::string ticker;
  uint8_t decimals = 0;
  u128 initial_supply = 0;
  bool operator==(const TokenDeployed&) const = default;
};
struct ValidatorJoined {
  Bytes32 validator{};
  u128 stake = 0;
  bool operator==(const ValidatorJoined&) const = default;
};
struct ValidatorLeft {
  Bytes32 validator{};
  u128 refunded_stake = 0;
  bool operator==(const ValidatorLeft&) const = default;
};
// Names no sender, recipient or transferred amount: the fee is the one amount in the record, next
// to the input and output counts and two digests.
struct ShieldedSend {
  Bytes32 token_hint{};
  u128 fee = 0;
  uint32_t n_inputs = 0;
  uint32_t n_outputs = 0;
  Bytes32 proof_digest{};
  Bytes32 pool_root_at_proof{};
  bool operator==(const ShieldedSend&) const = default;
};
struct MandateCreated {
  std::string id;
  Bytes32 agent{};
  u128 max_amount = 0;
  std::string purpose;
  uint64_t created_ts = 0;
  uint64_t expires_ts = 0;
  bool operator==(const MandateCreated&) const = default;
};
// Holds just the id and the agent; the limit, purpose and times appear in MandateCreated.
struct MandateClosed {
  std::string id;
  Bytes32 agent{};
  bool operator==(const MandateClosed&) const = default;
};
struct BankProposed {
  std::string id;
  Bytes32 from{};
  Bytes32 to{};
  Bytes32 token{};
  u128 amount = 0;
  Bytes32 proposer{};
  uint64_t created_ts = 0;
  bool operator==(const BankProposed&) const = default;
};
// Does not repeat the transfer: from, to, token and amount are found in BankProposed and
// BankExecuted, so a reader needs the id to tell what was approved.
struct BankApproved {
  std::string id;
  Bytes32 approver{};
  bool operator==(const BankApproved&) const = default;
};
struct BankExecuted {
  std::string id;
  Bytes32 from{};
  Bytes32 to{};
  Bytes32 token{};
  u128 amount = 0;
  bool operator==(const BankExecuted&) const = default;
};
struct CitizenAttested {
  Bytes32 authority{};
  Bytes32 citizen{};
  bool operator==(const CitizenAttested&) const = default;
};
struct WelfareClaimed {
  Bytes32 citizen{};
  u128 amount = 0;
  bool operator==(const WelfareClaimed&) const = default;
};
// value_e6 is the one signed amount among the events; -5 is written as the string "-5".
struct GaugePushed {
  Bytes32 authority{};
  Bytes32 feed{};
  i128 value_e6 = 0;
  uint32_t reading_date = 0;
  Bytes32 attest_blake3{};
  bool operator==(const GaugePushed&) const = default;
};

// The values run from 0 to 22 and must follow the alternatives of OrmekEventVariant one for one,
// since kind() is a cast of the variant's index. Decoders also accept the number in place of the
// name, so inserting a kind in the middle would give later numbers a new meaning.
enum class EventKind : uint8_t {
  HonorConferred, Send, Receive, SwapExecuted, LpDeposited, LpWithdrawn, UsdsMinted,
  UsdsRedeemed, ContractCall, ContractDeploy, MintReward, TokenDeployed, ValidatorJoined,
  ValidatorLeft, ShieldedSend, MandateCreated, MandateClosed, BankProposed, BankApproved,
  BankExecuted, CitizenAttested, WelfareClaimed, GaugePushed,
};
// One more than the last enumerator, 22. It sizes the name table in event.cpp and is checked
// against the codec's list of variants.
inline constexpr size_t kEventKindCount = 23;

using OrmekEventVariant =
    std::variant<HonorConferred, Send, Receive, SwapExecuted, LpDeposited, LpWithdrawn, UsdsMinted,
                 UsdsRedeemed, ContractCall, ContractDeploy, MintReward, TokenDeployed, ValidatorJoined,
                 ValidatorLeft, ShieldedSend, MandateCreated, MandateClosed, BankProposed, BankApproved,
                 BankExecuted, CitizenAttested, WelfareClaimed, GaugePushed>;

// The event: a std::variant of the variants above (index = EventKind).
struct OrmekEvent : OrmekEventVariant {
  using variant_base = OrmekEventVariant;
  using OrmekEventVariant::OrmekEventVariant;
  // A default event is not an empty one: it holds the first alternative, an HonorConferred with
  // default fields.
  OrmekEvent() = default;

  // A valueless variant has the index npos, which narrows to 255 here; event_kind_name answers "?"
  // for it.
  EventKind kind() const noexcept { return EventKind(index()); }
  const OrmekEventVariant& as_variant() const noexcept { return *this; }
  // Null when the event holds another kind. The pointer leads into this event, so it must not be
  // used after the event is assigned to or destroyed.
  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&as_variant()); }
  // The kind takes part in the comparison: a ValidatorJoined and a WelfareClaimed with the same
  // bytes and amount are different events.
  bool operator==(const OrmekEvent&) const = default;

  // The canonical encoding: compact JSON, "kind" first, then every field in declaration
  // order (amounts as decimal strings, byte arrays as arrays of numbers, the order as
  // {"order":"Name"}). Never fails.
  static Bytes encode(const OrmekEvent& e);
  // The event-log leaf: BLAKE3 of encode(e), no label.
  static Hash32 leaf_hash(const OrmekEvent& e);
};

// The result views static text, so it can be kept for as long as the program runs. A value outside
// the enum gives "?".
std::string_view event_kind_name(EventKind k) noexcept;
// Has no "unknown" answer: a value other than Elefantordenen reads as Ridderkorset.
std::string_view order_name(OrmekOrder o) noexcept;

}  // namespace ormek_events
