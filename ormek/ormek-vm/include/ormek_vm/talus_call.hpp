// TalusCall: one call of the built-in cover contract, as the calldata of a ContractCall
// transaction carries it (compact JSON, internally tagged by "call"), with its 4-byte
// method selector. Values carry no invariants: execution refuses bad arguments.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ormek_state/roots.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_vm::contracts::talus_cover {

using ormek_state::Hash32;
using u128 = unsigned __int128;
using i128 = __int128;
using Selector = std::array<uint8_t, 4>;

// One entry of an airdrop. Its == is what lets the vector inside Airdrop, and so a whole call, be
// compared.
struct Drop {
  Hash32 to{};
  u128 amount = 0;
  bool operator==(const Drop&) const = default;
};

namespace call {
// An alternative needs its own == because TalusCall's defaulted == goes through std::variant's,
// which compares the held values. The zero defaults are no usable arguments: execution answers a
// zero owner or a zero supply with ZeroAmount.
struct Bootstrap { Hash32 owner{}; u128 initial_supply = 0; bool operator==(const Bootstrap&) const = default; };
struct Transfer { Hash32 to{}; u128 amount = 0; bool operator==(const Transfer&) const = default; };
struct Mint { Hash32 to{}; u128 amount = 0; bool operator==(const Mint&) const = default; };
struct Burn { u128 amount = 0; bool operator==(const Burn&) const = default; };
// bps counts ten-thousandths, so 200 takes 2 percent of a transfer. Decoding accepts values above
// FEE_CEILING_BPS; the ceiling is checked when the call runs.
struct SetFeeBps { uint64_t bps = 0; bool operator==(const SetFeeBps&) const = default; };
struct Pause { bool on = false; bool operator==(const Pause&) const = default; };
// The list may be empty, oversized or name a wallet twice. Execution accepts 1 to 256 entries and
// credits duplicates one after another.
struct Airdrop { std::vector<Drop> recipients; bool operator==(const Airdrop&) const = default; };
struct TransferOwnership { Hash32 to{}; bool operator==(const TransferOwnership&) const = default; };
struct Stake { u128 amount = 0; bool operator==(const Stake&) const = default; };
struct Unstake { u128 shares = 0; bool operator==(const Unstake&) const = default; };
// Both dates belong to the window, so equal dates cover a single date. cover is the most a claim
// can pay, not a guaranteed sum.
struct BuyCover {
  u128 premium = 0, cover = 0;
  uint32_t from_date = 0, until_date = 0;
  bool operator==(const BuyCover&) const = default;
};
// Policy numbers start at 0, because BuyCover uses the count before raising it as the new policy's
// number.
struct Claim { uint64_t policy = 0; bool operator==(const Claim&) const = default; };
struct Settle { bool operator==(const Settle&) const = default; };
}  // namespace call

// Method names in declaration order (the variant index).
inline constexpr std::string_view METHOD_NAMES[13] = {
    "bootstrap", "transfer", "mint", "burn", "set_fee_bps", "pause", "airdrop",
    "transfer_ownership", "stake", "unstake", "buy_cover", "claim", "settle"};

// Only declared here, since talus_cover.hpp defines it and itself includes this header. Code that
// uses the result of decode needs that header for the complete type.
struct TalusError;

// The order of the alternatives matters: index() selects the entry of METHOD_NAMES, so both lists
// must change together. Moving an entry in one alone gives a call another method's name and with
// it another selector.
struct TalusCall : std::variant<call::Bootstrap, call::Transfer, call::Mint, call::Burn, call::SetFeeBps, call::Pause,
                                call::Airdrop, call::TransferOwnership, call::Stake, call::Unstake, call::BuyCover,
                                call::Claim, call::Settle> {
  using variant::variant;
  // Without this line a default TalusCall would hold Bootstrap, the first alternative. decode
  // starts from this value and lets the reader overwrite it.
  TalusCall() : variant(call::Settle{}) {}
  bool operator==(const TalusCall&) const = default;
  std::string_view method_name() const { return METHOD_NAMES[index()]; }

  // The calldata: compact JSON, "call" first, then every field in declaration order.
  static std::vector<uint8_t> encode(const TalusCall& c);
  // Reads calldata in the object or array form; BadCalldata with the reader's message.
  static vesk_core::Result<TalusCall, TalusError> decode(std::span<const uint8_t> calldata);
  // First four bytes of BLAKE3("ORMEK/talus/v1/" || method name): depends on the variant only.
  static Selector selector(const TalusCall& c);
};

Selector selector_of(std::string_view method_name);

// ---- descriptors
namespace tdesc {
using namespace vesk_codec;
using B = Bytes<32>;
using A = AmountU128;
}  // namespace tdesc

// Argument-dependent lookup through Tag<Drop> searches Drop's namespace, so the descriptor sits
// beside its type. The descriptors of the call:: types are inside namespace call for the same
// reason.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Drop>) {
  using namespace tdesc;
  // The order of the fields here is their order in the calldata, so swapping two of them changes
  // the encoded bytes.
  return record<Drop>("Drop", field<&Drop::to, B>("to"), field<&Drop::amount, A>("amount"));
}
namespace call {
constexpr auto vesk_codec_describe(vesk_codec::Tag<Bootstrap>) {
  using namespace tdesc;
  return record<Bootstrap>("Bootstrap", field<&Bootstrap::owner, B>("owner"),
                           field<&Bootstrap::initial_supply, A>("initial_supply"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Transfer>) {
  using namespace tdesc;
  return record<Transfer>("Transfer", field<&Transfer::to, B>("to"), field<&Transfer::amount, A>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Mint>) {
  using namespace tdesc;
  return record<Mint>("Mint", field<&Mint::to, B>("to"), field<&Mint::amount, A>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Burn>) {
  using namespace tdesc;
  return record<Burn>("Burn", field<&Burn::amount, A>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetFeeBps>) {
  using namespace tdesc;
  return record<SetFeeBps>("SetFeeBps", field<&SetFeeBps::bps, U64>("bps"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Pause>) {
  using namespace tdesc;
  return record<Pause>("Pause", field<&Pause::on, Bool>("on"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Airdrop>) {
  using namespace tdesc;
  return record<Airdrop>("Airdrop", field<&Airdrop::recipients, List<Nested>>("recipients"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<TransferOwnership>) {
  using namespace tdesc;
  return record<TransferOwnership>("TransferOwnership", field<&TransferOwnership::to, B>("to"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Stake>) {
  using namespace tdesc;
  return record<Stake>("Stake", field<&Stake::amount, A>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Unstake>) {
  using namespace tdesc;
  return record<Unstake>("Unstake", field<&Unstake::shares, A>("shares"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BuyCover>) {
  using namespace tdesc;
  return record<BuyCover>("BuyCover", field<&BuyCover::premium, A>("premium"), field<&BuyCover::cover, A>("cover"),
                          field<&BuyCover::from_date, U32>("from_date"), field<&BuyCover::until_date, U32>("until_date"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Claim>) {
  using namespace tdesc;
  return record<Claim>("Claim", field<&Claim::policy, U64>("policy"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Settle>) { return vesk_codec::record<Settle>("Settle"); }
}  // namespace call

constexpr auto vesk_codec_describe(vesk_codec::Tag<TalusCall>) {
  using namespace vesk_codec;
  // These tags are written out separately from METHOD_NAMES and must match them in text and order.
  // The tag names the call in the JSON while the selector is hashed from METHOD_NAMES, so a
  // differing tag would put one name in the calldata and another behind the method bytes.
  return internal_enum<TalusCall>(
      "TalusCall", "call", variant<call::Bootstrap>("bootstrap"), variant<call::Transfer>("transfer"),
      variant<call::Mint>("mint"), variant<call::Burn>("burn"), variant<call::SetFeeBps>("set_fee_bps"),
      variant<call::Pause>("pause"), variant<call::Airdrop>("airdrop"),
      variant<call::TransferOwnership>("transfer_ownership"), variant<call::Stake>("stake"),
      variant<call::Unstake>("unstake"), variant<call::BuyCover>("buy_cover"), variant<call::Claim>("claim"),
      variant<call::Settle>("settle"))
      .with_plain_messages();
}

}  // namespace ormek_vm::contracts::talus_cover
