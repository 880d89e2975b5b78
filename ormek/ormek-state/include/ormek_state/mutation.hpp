// StateMutation: the 14 changes a block's state transition may make to the ledger, and
// StateTransition (height + ordered mutations). Externally tagged in every form: JSON,
// MessagePack (named or positional bodies) and the compact little-endian form (read for
// legacy backfill answers). A mutation owns its bytes; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ormek_state/roots.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_state {

using Ids = std::vector<Hash32>;
using Ciphertexts = std::vector<std::optional<std::string>>;

// The amount is the entry's whole new balance, not a difference, matching what
// OrmekState::set_balance takes. Two of these for one wallet and token therefore do not add up: 5
// and then 7 leaves 7.
struct SetBalance { Hash32 wallet{}, token{}; u128 amount = 0; bool operator==(const SetBalance&) const = default; };
// Carries the complete PoolState that replaces the old one, so a producer must fill in the fields
// that did not change as well.
struct SetPool { Hash32 pool{}; PoolState state; bool operator==(const SetPool&) const = default; };
// The one mutation with no record descriptor of its own: StateMutation's descriptor reaches
// straight into hash.
struct PushEventHash { Hash32 hash{}; bool operator==(const PushEventHash&) const = default; };
// OrmekState::contract_slot returns zeros for an absent slot, so through that read a zero value
// looks the same as no slot.
struct SetContractSlot { Hash32 contract{}, slot{}, value{}; bool operator==(const SetContractSlot&) const = default; };
// Both optionals tell "not given" from "given but blank": under operator== a missing pk_sqi
// differs from an empty byte vector, and a missing pk_encrypt from 32 zero bytes.
struct RegisterShieldedAddress {
  Hash32 wallet{}, pk_shield{};
  std::optional<Hash32> pk_encrypt;
  std::optional<std::vector<uint8_t>> pk_sqi;
  bool operator==(const RegisterShieldedAddress&) const = default;
};
struct Shield {
  // The braces zero the id. A plain byte array without an initialiser would hold indeterminate
  // values in a default-made object, and operator== would read them.
  Hash32 from{};
  u128 amount = 0;
  Hash32 cm{};
  std::optional<std::string> note_ciphertext;
  bool operator==(const Shield&) const = default;
};
struct ShieldedCoinbase {
  Hash32 pk_shield{};
  u128 amount = 0;
  Hash32 cm{};
  std::optional<std::string> ct;
  bool operator==(const ShieldedCoinbase&) const = default;
};
struct ShieldedSpend {
  Hash32 anchor{}, nullifier{};
  // Holds the nullifiers beyond the first: a spend with three has one in nullifier and two here,
  // and a spend with one leaves this empty. Code that collects a spend's nullifiers has to read
  // both fields.
  Ids extra_nullifiers;
  Ids cm_outs;
  u128 fee = 0;
  std::vector<uint8_t> proof;
  // An entry may be nullopt, which keeps its place in the list: {"x", nullopt} has length two. The
  // type itself does not tie this length to that of cm_outs.
  Ciphertexts note_ciphertexts;
  bool operator==(const ShieldedSpend&) const = default;
};
// Unlike ShieldedSpend it has room for a single nullifier and carries no fee field.
struct Unshield {
  Hash32 to{};
  u128 amount = 0;
  Hash32 anchor{}, nullifier{};
  Ids cm_outs;
  std::vector<uint8_t> proof;
  Ciphertexts note_ciphertexts;
  bool operator==(const Unshield&) const = default;
};
// An aggregate whose first three members share one type, so a brace initialiser with pool and
// in_token swapped still compiles. Keep the declaration order, or name the members when building
// one.
struct SwapDelta {
  Hash32 from{}, pool{}, in_token{};
  u128 in_amt = 0;
  Hash32 out_token{};
  u128 out_amt = 0, fee = 0;
  // The pool's full resulting state travels beside the amounts. Nothing here checks one against
  // the other, so whoever builds the delta must keep them in agreement.
  PoolState pool_after;
  bool operator==(const SwapDelta&) const = default;
};
struct LpDelta {
  Hash32 from{}, pool{};
  u128 amt_a = 0, amt_b = 0, shares_minted = 0, fee = 0;
  PoolState pool_after;
  bool operator==(const LpDelta&) const = default;
};
struct LpBurnDelta {
  Hash32 from{}, pool{};
  u128 shares_burned = 0, amt_a_out = 0, amt_b_out = 0, fee = 0;
  PoolState pool_after;
  bool operator==(const LpBurnDelta&) const = default;
};
struct SetMasterWallet { Hash32 wallet{}; bool operator==(const SetMasterWallet&) const = default; };
// Same content as SetMasterWallet; only the alternative held tells them apart. Two mutations
// naming the same wallet still compare unequal, because variant equality compares the alternative
// first.
struct RotateMasterWallet { Hash32 wallet{}; bool operator==(const RotateMasterWallet&) const = default; };

// Deriving from std::variant gives the type a name of its own in ormek_state, to which a
// descriptor can be attached, while the inherited constructors still let any alternative convert
// to it.
struct StateMutation
    : std::variant<SetBalance, SetPool, PushEventHash, SetContractSlot, RegisterShieldedAddress, Shield,
                   ShieldedCoinbase, ShieldedSpend, Unshield, SwapDelta, LpDelta, LpBurnDelta, SetMasterWallet,
                   RotateMasterWallet> {
  using variant::variant;
  // Holds the first alternative, a SetBalance with zero ids and amount, so changing which type
  // comes first changes what a default-made mutation is.
  StateMutation() = default;
};

struct StateTransition {
  uint64_t at_height = 0;
  // Order carries meaning and counts in equality: the same mutations in another order make a
  // different transition.
  std::vector<StateMutation> mutations;
  bool operator==(const StateTransition&) const = default;
};

// ---- descriptors
namespace mdesc {
using namespace vesk_codec;
using B = Bytes<32>;
using A = AmountU128;
// Given to the optional fields and to some lists. cm_outs and proof go without it, so an empty
// list there is not treated like an empty extra_nullifiers.
constexpr auto D = Presence::Defaulted;
}  // namespace mdesc

// Tag<SetBalance> makes ormek_state an associated namespace, so argument-dependent lookup can find
// this overload. The descriptors need to stay in the namespace of the types they describe.
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetBalance>) {
  using namespace mdesc;
  // Field order here is the layout of the positional form and the strings are the keys of the
  // named one, so reordering or renaming changes the encoding. Amounts use AmountU128, whereas the
  // ledger's own balances use PlainU128.
  return record<SetBalance>("SetBalance", field<&SetBalance::wallet, B>("wallet"), field<&SetBalance::token, B>("token"),
                            field<&SetBalance::amount, A>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetPool>) {
  using namespace mdesc;
  return record<SetPool>("SetPool", field<&SetPool::pool, B>("pool"), field<&SetPool::state, Nested>("state"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetContractSlot>) {
  using namespace mdesc;
  return record<SetContractSlot>("SetContractSlot", field<&SetContractSlot::contract, B>("contract"),
                                 field<&SetContractSlot::slot, B>("slot"), field<&SetContractSlot::value, B>("value"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterShieldedAddress>) {
  using namespace mdesc;
  using R = RegisterShieldedAddress;
  return record<R>("RegisterShieldedAddress", field<&R::wallet, B>("wallet"), field<&R::pk_shield, B>("pk_shield"),
                   field<&R::pk_encrypt, Optional<B>>("pk_encrypt", D), field<&R::pk_sqi, Optional<ByteVec>>("pk_sqi", D));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Shield>) {
  using namespace mdesc;
  return record<Shield>("Shield", field<&Shield::from, B>("from"), field<&Shield::amount, A>("amount"),
                        field<&Shield::cm, B>("cm"), field<&Shield::note_ciphertext, Optional<Text>>("note_ciphertext", D));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedCoinbase>) {
  using namespace mdesc;
  using R = ShieldedCoinbase;
  // The key is "ct", while Shield calls its counterpart "note_ciphertext"; the two are not
  // interchangeable in named input.
  return record<R>("ShieldedCoinbase", field<&R::pk_shield, B>("pk_shield"), field<&R::amount, A>("amount"),
                   field<&R::cm, B>("cm"), field<&R::ct, Optional<Text>>("ct", D));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSpend>) {
  using namespace mdesc;
  using R = ShieldedSpend;
  // extra_nullifiers sits third, between nullifier and cm_outs, not at the end; the positional
  // form depends on that place.
  return record<R>("ShieldedSpend", field<&R::anchor, B>("anchor"), field<&R::nullifier, B>("nullifier"),
                   field<&R::extra_nullifiers, List<B>>("extra_nullifiers", D), field<&R::cm_outs, List<B>>("cm_outs"),
                   field<&R::fee, A>("fee"), field<&R::proof, ByteVec>("proof"),
                   field<&R::note_ciphertexts, List<Optional<Text>>>("note_ciphertexts", D));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Unshield>) {
  using namespace mdesc;
  using R = Unshield;
  return record<R>("Unshield", field<&R::to, B>("to"), field<&R::amount, A>("amount"), field<&R::anchor, B>("anchor"),
                   field<&R::nullifier, B>("nullifier"), field<&R::cm_outs, List<B>>("cm_outs"),
                   field<&R::proof, ByteVec>("proof"), field<&R::note_ciphertexts, List<Optional<Text>>>("note_ciphertexts", D));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SwapDelta>) {
  using namespace mdesc;
  using R = SwapDelta;
  return record<R>("SwapDelta", field<&R::from, B>("from"), field<&R::pool, B>("pool"), field<&R::in_token, B>("in_token"),
                   field<&R::in_amt, A>("in_amt"), field<&R::out_token, B>("out_token"), field<&R::out_amt, A>("out_amt"),
                   field<&R::fee, A>("fee"), field<&R::pool_after, Nested>("pool_after"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpDelta>) {
  using namespace mdesc;
  using R = LpDelta;
  return record<R>("LpDelta", field<&R::from, B>("from"), field<&R::pool, B>("pool"), field<&R::amt_a, A>("amt_a"),
                   field<&R::amt_b, A>("amt_b"), field<&R::shares_minted, A>("shares_minted"), field<&R::fee, A>("fee"),
                   field<&R::pool_after, Nested>("pool_after"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpBurnDelta>) {
  using namespace mdesc;
  using R = LpBurnDelta;
  return record<R>("LpBurnDelta", field<&R::from, B>("from"), field<&R::pool, B>("pool"),
                   field<&R::shares_burned, A>("shares_burned"), field<&R::amt_a_out, A>("amt_a_out"),
                   field<&R::amt_b_out, A>("amt_b_out"), field<&R::fee, A>("fee"), field<&R::pool_after, Nested>("pool_after"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetMasterWallet>) {
  using namespace mdesc;
  return record<SetMasterWallet>("SetMasterWallet", field<&SetMasterWallet::wallet, B>("wallet"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<RotateMasterWallet>) {
  using namespace mdesc;
  return record<RotateMasterWallet>("RotateMasterWallet", field<&RotateMasterWallet::wallet, B>("wallet"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<StateMutation>) {
  using namespace mdesc;
  // Entries follow the order of the std::variant's alternatives. PushEventHash is a newtype, so
  // its tag holds the bare hash, where SetPool's tag holds a body with pool and state.
  return external_enum<StateMutation>(
      "StateMutation", variant<SetBalance>("SetBalance"), variant<SetPool>("SetPool"),
      newtype_variant<PushEventHash, &PushEventHash::hash, B>("PushEventHash"), variant<SetContractSlot>("SetContractSlot"),
      variant<RegisterShieldedAddress>("RegisterShieldedAddress"), variant<Shield>("Shield"),
      variant<ShieldedCoinbase>("ShieldedCoinbase"), variant<ShieldedSpend>("ShieldedSpend"), variant<Unshield>("Unshield"),
      variant<SwapDelta>("SwapDelta"), variant<LpDelta>("LpDelta"), variant<LpBurnDelta>("LpBurnDelta"),
      variant<SetMasterWallet>("SetMasterWallet"), variant<RotateMasterWallet>("RotateMasterWallet"));
}
// Stops the build when the count changes, so adding a kind means touching the variant, its
// descriptor and this number. It does not notice a changed name or order.
static_assert(vesk_codec::variant_count<StateMutation>() == 14);

constexpr auto vesk_codec_describe(vesk_codec::Tag<StateTransition>) {
  using namespace mdesc;
  // Each list element is encoded through StateMutation's descriptor above, so every mutation
  // carries its own tag.
  return record<StateTransition>("StateTransition", field<&StateTransition::at_height, U64>("at_height"),
                                 field<&StateTransition::mutations, List<Nested>>("mutations"));
}

}  // namespace ormek_state
