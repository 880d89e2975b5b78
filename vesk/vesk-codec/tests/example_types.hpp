// Worked example: how record types declare themselves to the codec engine. These shapes
// mirror the kinds of records the chain binds later (events, mutations, transactions,
// headers) without being them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_codec/codec.hpp"

namespace codec_example {

using vesk_codec::i128;
using vesk_codec::u128;
using Hash = std::array<uint8_t, 32>;

// ---- a field-less enum, externally tagged by name ("SqiSign5", {"SqiSign5": null}, index)
enum class Scheme : uint8_t { SqiSign5, Dilithium5, Ed25519Hot, HybridSqiEd25519 };
// No enumerators are passed, so names can match values by position only. Keep this list in the
// order of the enum; swapping two names would read and write the wrong scheme.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Scheme>) {
  return vesk_codec::unit_enum<Scheme>("Scheme", "SqiSign5", "Dilithium5", "Ed25519Hot", "HybridSqiEd25519");
}

// ---- a field-less enum, internally tagged: {"order":"Ridderkorset"}
enum class Order : uint8_t { Ridderkorset, Elefantordenen };
// "order" is the tag key, followed by the names in enumerator order.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Order>) {
  return vesk_codec::internal_unit_enum<Order>("Order", "order", "Ridderkorset", "Elefantordenen");
}

// ---- a plain record with every presence kind and both 128-bit forms
struct Extension {
  uint16_t kind = 0;
  std::vector<uint8_t> data;
  bool operator==(const Extension&) const = default;
};
// The second template argument of field picks the wire form, here a 16-bit integer and a byte
// vector; the C++ member type alone does not.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Extension>) {
  using namespace vesk_codec;
  return record<Extension>("Extension", field<&Extension::kind, U16>("kind"), field<&Extension::data, ByteVec>("data"));
}

// balance and stake share the type u128 yet are encoded differently, because the descriptor gives
// one PlainU128 and the other AmountU128. Changing a member's type therefore also means checking
// its line in the descriptor.
struct Account {
  uint16_t version = 0;
  std::array<uint8_t, 8> network{};
  uint64_t height = 0;
  std::vector<Hash> parents;              // defaulted: may be left out anywhere
  u128 balance = 0;                       // plain 128-bit: bin 16 in MessagePack
  u128 stake = 0;                         // amount: decimal string everywhere
  i128 value_e6 = 0;                      // signed amount
  std::string label;
  Scheme scheme = Scheme::SqiSign5;
  uint32_t tx_count = 0;                  // defaulted
  std::optional<Hash> root;               // optional in the named form only
  std::vector<Extension> extensions;      // defaulted
  bool operator==(const Account&) const = default;
};
// The order of the entries is the order of the positional form, so moving one changes that
// encoding even though the names stay the same. Bytes<8> and Bytes<32> must match the sizes of the
// arrays they describe.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Account>) {
  using namespace vesk_codec;
  return record<Account>("Account",
      field<&Account::version, U16>("version"),
      field<&Account::network, Bytes<8>>("network"),
      field<&Account::height, U64>("height"),
      field<&Account::parents, List<Bytes<32>>>("parents", Presence::Defaulted),
      field<&Account::balance, PlainU128>("balance"),
      field<&Account::stake, AmountU128>("stake"),
      field<&Account::value_e6, AmountI128>("value_e6"),
      field<&Account::label, Text>("label"),
      field<&Account::scheme, Nested>("scheme"),
      field<&Account::tx_count, U32>("tx_count", Presence::Defaulted),
      field<&Account::root, Optional<Bytes<32>>>("root", Presence::OptionalNamed),
      field<&Account::extensions, List<Nested>>("extensions", Presence::Defaulted));
}
// Catches at compile time a field that is added to or removed from the descriptor without updating
// the expected count.
static_assert(vesk_codec::field_count<Account>() == 12);

// ---- an internally tagged enum ("kind"): struct variants are described records
struct Send {
  Hash from{}, to{};
  u128 amount = 0;
  Hash token{};
  u128 fee = 0;
  bool operator==(const Send&) const = default;
};
// Described once as a plain record and used as a variant of both Event and Tx, so a change here
// changes both encodings.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
  using namespace vesk_codec;
  return record<Send>("Send", field<&Send::from, Bytes<32>>("from"), field<&Send::to, Bytes<32>>("to"),
                      field<&Send::amount, AmountU128>("amount"), field<&Send::token, Bytes<32>>("token"),
                      field<&Send::fee, AmountU128>("fee"));
}
// Shares the member name stake with Account and uses the same decimal string form for it.
struct ValidatorJoined {
  Hash validator{};
  u128 stake = 0;
  bool operator==(const ValidatorJoined&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorJoined>) {
  using namespace vesk_codec;
  return record<ValidatorJoined>("ValidatorJoined", field<&ValidatorJoined::validator, Bytes<32>>("validator"),
                                 field<&ValidatorJoined::stake, AmountU128>("stake"));
}
// Its order member is itself an internally tagged enum, so in JSON it nests as
// "order":{"order":"Ridderkorset"}: the outer key is the field, the inner one the tag.
struct HonorConferred {
  Hash citizen{};
  Order order = Order::Ridderkorset;
  uint8_t decimals = 0;
  uint16_t slippage_bps = 0;
  uint64_t height = 0;
  std::string ticker;
  bool operator==(const HonorConferred&) const = default;
};
// The order member uses Nested, which hands it to the descriptor of Order; the other members name
// their wire form directly.
constexpr auto vesk_codec_describe(vesk_codec::Tag<HonorConferred>) {
  using namespace vesk_codec;
  return record<HonorConferred>("HonorConferred", field<&HonorConferred::citizen, Bytes<32>>("citizen"),
                                field<&HonorConferred::order, Nested>("order"),
                                field<&HonorConferred::decimals, U8>("decimals"),
                                field<&HonorConferred::slippage_bps, U16>("slippage_bps"),
                                field<&HonorConferred::height, U64>("height"),
                                field<&HonorConferred::ticker, Text>("ticker"));
}
// Deriving from std::variant makes a distinct type with its own descriptor, which an alias with
// the same alternatives would share. The inherited constructors let a Send or another alternative
// be assigned directly.
struct Event : std::variant<Send, ValidatorJoined, HonorConferred> {
  using variant::variant;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Event>) {
  using namespace vesk_codec;
  // The variants are listed in the same order as the alternatives of the std::variant. Keep both
  // lists in step when adding one.
  return internal_enum<Event>("Event", "kind", variant<Send>("Send"), variant<ValidatorJoined>("ValidatorJoined"),
                              variant<HonorConferred>("HonorConferred"));
}
// Ties the descriptor to the three alternatives, so an entry added or dropped there stops the
// build.
static_assert(vesk_codec::variant_count<Event>() == 3);

// ---- an internally tagged enum whose unknown names select a unit variant
struct Unknown {
  // With no members, any two values compare equal.
  bool operator==(const Unknown&) const = default;
};
// Send keeps its fields here, while Unknown carries nothing: the name that selected it is not
// stored, so it cannot be written back.
struct Tx : std::variant<Send, Unknown> {
  using variant::variant;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Tx>) {
  using namespace vesk_codec;
  // The argument is a zero-based index into the variant list: 0 is Send and 1 is Unknown, so a
  // record with "kind":"Foo" becomes Unknown instead of failing. Inserting a variant before
  // Unknown means changing this index too.
  return internal_enum<Tx>("Tx", "kind", variant<Send>("Send"), unit_variant<Unknown>("Unknown")).with_fallback(1);
}

// ---- an externally tagged enum: struct, newtype and one-field variants
struct SetBalance {
  Hash wallet{}, token{};
  u128 amount = 0;
  bool operator==(const SetBalance&) const = default;
};
// The order wallet, token, amount is also the order of the positional form.
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetBalance>) {
  using namespace vesk_codec;
  return record<SetBalance>("SetBalance", field<&SetBalance::wallet, Bytes<32>>("wallet"),
                            field<&SetBalance::token, Bytes<32>>("token"),
                            field<&SetBalance::amount, AmountU128>("amount"));
}
// Has no record descriptor of its own; the Mutation descriptor points straight at its hash member.
struct PushEventHash {
  Hash hash{};
  bool operator==(const PushEventHash&) const = default;
};
// Also has a single field but is described as a record, so the field name stays in the output:
// {"SetMaster":{"wallet":[...]}}, against {"PushEventHash":[...]} for the newtype.
struct SetMaster {
  Hash wallet{};
  bool operator==(const SetMaster&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<SetMaster>) {
  using namespace vesk_codec;
  return record<SetMaster>("SetMaster", field<&SetMaster::wallet, Bytes<32>>("wallet"));
}
using Mutation = std::variant<SetBalance, PushEventHash, SetMaster>;
}  // namespace codec_example

// A std::variant alias has no namespace of its own for ADL beyond its alternatives', which
// live in codec_example, so the descriptor sits there too.
namespace codec_example {
constexpr auto vesk_codec_describe(vesk_codec::Tag<Mutation>) {
  using namespace vesk_codec;
  // A newtype variant names the type, the one member that holds its content and that member's wire
  // form, since there is no record to look these up in.
  return external_enum<Mutation>("Mutation", variant<SetBalance>("SetBalance"),
                                 newtype_variant<PushEventHash, &PushEventHash::hash, Bytes<32>>("PushEventHash"),
                                 variant<SetMaster>("SetMaster"));
}

// ---- a record holding lists of tagged records
struct Block {
  uint64_t at_height = 0;
  std::vector<Mutation> mutations;
  std::vector<Event> events;
  bool operator==(const Block&) const = default;
};
// Both lists use Nested, so each element follows its own enum's descriptor: mutations are wrapped
// in the variant name, while events carry a "kind" member inside the record.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Block>) {
  using namespace vesk_codec;
  return record<Block>("Block", field<&Block::at_height, U64>("at_height"),
                       field<&Block::mutations, List<Nested>>("mutations"),
                       field<&Block::events, List<Nested>>("events"));
}

// ---- an error enum printed in the debug form
struct WrongVersion {
  uint16_t expected = 0, got = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<WrongVersion>) {
  using namespace vesk_codec;
  return record<WrongVersion>("WrongVersion", field<&WrongVersion::expected, U16>("expected"),
                              field<&WrongVersion::got, U16>("got"));
}
// Carries one text without a record descriptor; CheckError reaches the member directly as a
// newtype.
struct Invariant {
  std::string text;
};
// Carries no data and needs no descriptor, because unit_variant supplies the name by itself.
struct VdfInputMismatch {};
struct WrongNetwork {
  std::array<uint8_t, 8> expected{}, got{};
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<WrongNetwork>) {
  using namespace vesk_codec;
  return record<WrongNetwork>("WrongNetwork", field<&WrongNetwork::expected, Bytes<8>>("expected"),
                              field<&WrongNetwork::got, Bytes<8>>("got"));
}
using CheckError = std::variant<WrongVersion, Invariant, VdfInputMismatch, WrongNetwork>;
// Combines the three variant styles in one enum: two records with named fields, one newtype and
// one unit. WrongVersion and WrongNetwork need descriptors of their own because variant<> gives
// only the type and name.
constexpr auto vesk_codec_describe(vesk_codec::Tag<CheckError>) {
  using namespace vesk_codec;
  return external_enum<CheckError>("CheckError", variant<WrongVersion>("WrongVersion"),
                                   newtype_variant<Invariant, &Invariant::text, Text>("Invariant"),
                                   unit_variant<VdfInputMismatch>("VdfInputMismatch"),
                                   variant<WrongNetwork>("WrongNetwork"));
}

}  // namespace codec_example
