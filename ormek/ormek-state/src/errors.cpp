// Display and debug texts of the shielded-pool and commit errors. The debug forms come
// from codec descriptors, so their plain and pretty layouts match every other record.
#include "ormek_state/commit.hpp"

namespace ormek_state {

namespace se {
using namespace vesk_codec;
// Declared in se, the namespace of the payload type, so argument-dependent lookup on
// Tag<UnshieldExceedsLocked> can find it. The quoted names are the ones that get printed: renaming
// a member leaves the text alone, while changing a string changes the debug output.
constexpr auto vesk_codec_describe(Tag<UnshieldExceedsLocked>) {
  return record<UnshieldExceedsLocked>("UnshieldExceedsLocked", field<&UnshieldExceedsLocked::requested, AmountU128>("requested"),
                                       field<&UnshieldExceedsLocked::locked, AmountU128>("locked"));
}
// Both fees are u128 amounts, hence AmountU128 and not the U64 used for heights and nonces.
constexpr auto vesk_codec_describe(Tag<WrongFee>) {
  return record<WrongFee>("WrongFee", field<&WrongFee::expected, AmountU128>("expected"), field<&WrongFee::got, AmountU128>("got"));
}
constexpr auto vesk_codec_describe(Tag<NotADenomination>) {
  return record<NotADenomination>("NotADenomination", field<&NotADenomination::amount, AmountU128>("amount"));
}
}  // namespace se

// Ties each alternative of ShieldedError to its printed name. The record descriptors above supply
// the fields of the alternatives listed with plain variant, so a new payload with named fields
// needs a record there as well as an entry here.
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedError>) {
  using namespace vesk_codec;
  using B = Bytes<32>;
  // Three shapes are used. A unit_variant has only a name, such as PoolFull; a newtype_variant
  // shows one member without a field name, such as the reason in ProofRejected; a variant shows a
  // record with named fields, such as expected and got in WrongFee.
  return external_enum<ShieldedError>(
      "ShieldedError", newtype_variant<se::NullifierAlreadySpent, &se::NullifierAlreadySpent::nullifier, B>("NullifierAlreadySpent"),
      unit_variant<se::PoolFull>("PoolFull"), variant<se::UnshieldExceedsLocked>("UnshieldExceedsLocked"),
      unit_variant<se::ValueOverflow>("ValueOverflow"),
      newtype_variant<se::ProofRejected, &se::ProofRejected::reason, Text>("ProofRejected"), variant<se::WrongFee>("WrongFee"),
      variant<se::NotADenomination>("NotADenomination"),
      newtype_variant<se::DuplicateCommitment, &se::DuplicateCommitment::commitment, B>("DuplicateCommitment"),
      newtype_variant<se::NonCanonicalCommitment, &se::NonCanonicalCommitment::commitment, B>("NonCanonicalCommitment"),
      unit_variant<se::UnknownAnchor>("UnknownAnchor"), unit_variant<se::CoinbaseUnsupportedInV7>("CoinbaseUnsupportedInV7"),
      unit_variant<se::V1Closed>("V1Closed"), unit_variant<se::V7NotActive>("V7NotActive"),
      unit_variant<se::V1DepositsClosed>("V1DepositsClosed"), unit_variant<se::UntaggedEnvelope>("UntaggedEnvelope"));
}

namespace ce {
using namespace vesk_codec;
constexpr auto vesk_codec_describe(Tag<WrongHeight>) {
  return record<WrongHeight>("WrongHeight", field<&WrongHeight::expected, U64>("expected"), field<&WrongHeight::got, U64>("got"));
}
// Unlike se::UnknownAnchor, which is a bare unit under the same printed name, this one carries the
// anchor's 32 bytes.
constexpr auto vesk_codec_describe(Tag<UnknownAnchor>) {
  return record<UnknownAnchor>("UnknownAnchor", field<&UnknownAnchor::anchor, Bytes<32>>("anchor"));
}
constexpr auto vesk_codec_describe(Tag<ShieldedProofRejected>) {
  return record<ShieldedProofRejected>("ShieldedProofRejected", field<&ShieldedProofRejected::reason, Text>("reason"));
}
// The first field is the supply that was reached, the second the limit it was held against;
// message() prints them in the same order.
constexpr auto vesk_codec_describe(Tag<SupplyCapExceeded>) {
  return record<SupplyCapExceeded>("SupplyCapExceeded", field<&SupplyCapExceeded::supply, AmountU128>("supply"),
                                   field<&SupplyCapExceeded::cap, AmountU128>("cap"));
}
// The order here is got, then have, whereas WrongHeight lists expected before got; the printed
// order follows the order of these fields.
constexpr auto vesk_codec_describe(Tag<NonceReplay>) {
  return record<NonceReplay>("NonceReplay", field<&NonceReplay::got, U64>("got"), field<&NonceReplay::have, U64>("have"));
}
constexpr auto vesk_codec_describe(Tag<UnscheduledMasterRotation>) {
  return record<UnscheduledMasterRotation>("UnscheduledMasterRotation",
                                           field<&UnscheduledMasterRotation::at_height, U64>("at_height"),
                                           field<&UnscheduledMasterRotation::wallet, Bytes<32>>("wallet"));
}
constexpr auto vesk_codec_describe(Tag<AlreadyApplied>) {
  return record<AlreadyApplied>("AlreadyApplied", field<&AlreadyApplied::key, Bytes<32>>("key"));
}
}  // namespace ce

// The commit's counterpart of the ShieldedError table. A pool error travels inside ce::Shielded
// and is described as Nested, so its text is built from ShieldedError's own descriptor.
constexpr auto vesk_codec_describe(vesk_codec::Tag<CommitError>) {
  using namespace vesk_codec;
  // Invariant and DeltaInvariant both carry a single text but keep separate names, so a failed
  // exchange-delta check can be told apart from other broken invariants.
  return external_enum<CommitError>(
      "CommitError", variant<ce::WrongHeight>("WrongHeight"),
      newtype_variant<ce::Shielded, &ce::Shielded::error, Nested>("Shielded"), variant<ce::UnknownAnchor>("UnknownAnchor"),
      variant<ce::ShieldedProofRejected>("ShieldedProofRejected"), variant<ce::SupplyCapExceeded>("SupplyCapExceeded"),
      newtype_variant<ce::Invariant, &ce::Invariant::text, Text>("Invariant"), variant<ce::NonceReplay>("NonceReplay"),
      unit_variant<ce::ReservedToken>("ReservedToken"),
      newtype_variant<ce::DeltaInvariant, &ce::DeltaInvariant::text, Text>("DeltaInvariant"),
      unit_variant<ce::UnknownPool>("UnknownPool"), unit_variant<ce::DeltaOverflow>("DeltaOverflow"),
      unit_variant<ce::MasterWalletAlreadySet>("MasterWalletAlreadySet"),
      variant<ce::UnscheduledMasterRotation>("UnscheduledMasterRotation"), variant<ce::AlreadyApplied>("AlreadyApplied"));
}

// The vesk_codec:: qualifier is needed: inside this member, a plain debug_string would find the
// member itself first, and that takes no object argument.
std::string ShieldedError::debug_string(bool pretty) const { return vesk_codec::debug_string(*this, pretty); }

std::string CommitError::debug_string(bool pretty) const { return vesk_codec::debug_string(*this, pretty); }

// Builds the display text, written by hand for each alternative, whereas debug_string takes its
// layout from the descriptors. A change to one does not carry over to the other.
std::string CommitError::message() const {
  // Amounts go through this helper because std::to_string has no overload for 128-bit integers;
  // heights and nonces use std::to_string directly.
  auto dec = [](u128 v) { return ormek_shield::u128_to_string(v); };
  // One overload for each alternative. std::visit needs a match for all of them, so a new
  // alternative in CommitError will not compile until it gets its text here. A local struct cannot
  // capture dec, so it holds a reference, which is valid because the visitor lives only within the
  // return statement.
  struct V {
    decltype(dec)& d;
    std::string operator()(const ce::WrongHeight& e) const {
      return "height mismatch in commit: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
    }
    // Prefixes the pool error's display text, not its debug form.
    std::string operator()(const ce::Shielded& e) const { return "shielded: " + e.error.message(); }
    std::string operator()(const ce::UnknownAnchor& e) const { return "shielded: unknown anchor " + hex_list(e.anchor); }
    std::string operator()(const ce::ShieldedProofRejected& e) const { return "shielded: spend proof rejected: " + e.reason; }
    // MAX_SUPPLY is fixed wording; the number after it is the cap carried in the error.
    std::string operator()(const ce::SupplyCapExceeded& e) const {
      return "supply cap exceeded: post-state native supply " + d(e.supply) + " > MAX_SUPPLY " + d(e.cap);
    }
    std::string operator()(const ce::Invariant& e) const { return "invariant violation: " + e.text; }
    // An equal nonce counts as a replay too: got 7 with have 7 reads "batch replay: nonce 7 <=
    // stored high-water 7".
    std::string operator()(const ce::NonceReplay& e) const {
      return "batch replay: nonce " + std::to_string(e.got) + " <= stored high-water " + std::to_string(e.have);
    }
    std::string operator()(const ce::ReservedToken&) const {
      return "reserved token: NONCE_TOKEN may not be written via SetBalance";
    }
    std::string operator()(const ce::DeltaInvariant& e) const { return "delta math invariant failed: " + e.text; }
    std::string operator()(const ce::UnknownPool&) const { return "delta against unknown pool"; }
    std::string operator()(const ce::DeltaOverflow&) const { return "delta arithmetic overflow"; }
    std::string operator()(const ce::MasterWalletAlreadySet&) const {
      return "master wallet already set; cannot re-install without consensus upgrade";
    }
    std::string operator()(const ce::UnscheduledMasterRotation& e) const {
      return "unscheduled master-wallet rotation at height " + std::to_string(e.at_height) + " to " + hex_list(e.wallet);
    }
    std::string operator()(const ce::AlreadyApplied& e) const {
      return "replay refused: authorisation " + hex_list(e.key) + " already applied";
    }
  };
  // The cast passes std::visit the variant base of CommitError, so the overloads receive the ce
  // payloads themselves.
  return std::visit(V{dec}, static_cast<const CommitError::variant&>(*this));
}

}  // namespace ormek_state
