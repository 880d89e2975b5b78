/*
 * Builds transaction errors and turns them into text. One record type serves all kinds: a factory
 * starts from TxApplyError::of and fills a few general slots (two amounts, two heights, a scheme
 * with two lengths, a text or a carried error). display() and debug() switch on the kind and read
 * the same slots back, one as a sentence for people and the other as a structured form. What a
 * slot means therefore depends on the kind, and a factory must agree with both switches. Changing
 * the slot in one place alone still compiles but prints the wrong number.
 */
#include "ormek_tx/error.hpp"

#include "vesk_codec/amount.hpp"
#include "vesk_codec/debug.hpp"
#include "vesk_codec/error.hpp"

namespace ormek_tx {
namespace {

using K = TxApplyError::Kind;

// Indexed by the numeric value of Kind, so the order must be that of the enum; a name inserted
// elsewhere shifts those after it. Too many names fail to compile, but too few leave empty names
// at the end without an error.
constexpr std::string_view kNames[TxApplyError::kVariantCount] = {
    "UnknownKind", "InsufficientBalance", "SignerNotPayer", "DuplicateBatch", "MempoolFull",
    "SigLengthMismatch", "SlippageExceeded", "PoolNotFound", "Overflow", "PoolMismatch",
    "InvalidSwapToken", "InsufficientLpShares", "LpTokenCollision", "Dex", "Usds",
    "PubKeyLengthMismatch", "WalletBindingMismatch", "SignatureInvalid", "SignatureMalformed",
    "NotImplemented", "TransparentSendRetired", "ShieldedRejected", "NationNotActive",
    "UsdsNotActive", "TokenSendNotActive", "NotOracleAuthority", "NotNationAuthority",
    "ZeroOraclePrice", "ContractRefused", "GaugeNotActive", "UnknownGaugeFeed",
    "ImplausibleGaugeDate", "StaleGaugeReading", "InvalidAttestation", "NotCitizen",
    "WelfareCooldown", "WelfareTreasuryInsufficient",
};

// The largest u128 has 39 digits, so 40 bytes hold any value. The length comes from n, not from a
// terminator. The buffer is wiped after s has its copy; wiping earlier would lose the digits.
std::string dec(u128 v) {
  char buf[40];
  size_t n = vesk_codec::format_u128(v, buf);
  std::string s(buf, n);
  vesk_codec::wipe(buf, sizeof buf);
  return s;
}
// With this overload beside the u128 one, an integer of another type converts equally well to both
// and the call is ambiguous. That is why callers cast size_t to uint64_t: on some platforms the
// two are distinct types.
std::string dec(uint64_t v) { return dec(u128(v)); }

// Named-field debug form through the codec's debug writer: `Name { a: 1, b: 2 }`.
struct DebugFields {
  // Must stay declared before w, which is built on it: members are initialised in declaration
  // order.
  std::string out;
  vesk_codec::DebugWriter w{out, false};
  // True until the first field is written. It steers the separator in f() and tells done() whether
  // there were any fields.
  bool first = true;
  explicit DebugFields(std::string_view name) { w.open(name, " {"); }
  // The value is written raw, so it must already be in its final form: digits from dec(), or a
  // scheme name, which appears without quotes. The item() call needs the old value of first, so
  // the flag is cleared after it. Returning *this allows chaining.
  DebugFields& f(std::string_view field, std::string_view value) {
    w.item(first, true);
    first = false;
    w.raw(field);
    w.raw(": ");
    w.raw(value);
    return *this;
  }
  // Closes the brace and gives the text away, so it must be the last call on the object. The
  // std::move is needed because a member, unlike a local, is not moved implicitly on return.
  std::string done() {
    w.close("}", !first, true);
    return std::move(out);
  }
};

// Free text may hold quotes or line breaks; the codec's debug writer puts it in string form so
// that it stays distinct from the syntax around it.
std::string quoted(std::string_view s) {
  std::string out;
  vesk_codec::append_debug_str(out, s);
  return out;
}

}  // namespace

// A value outside the table gives "?" instead of a read past its end. The view refers to a string
// literal, so it outlives the error object.
std::string_view TxApplyError::name(Kind k) noexcept {
  size_t i = size_t(k);
  return i < kVariantCount ? kNames[i] : std::string_view("?");
}

// All named kinds return from inside the switch, so the empty s is reached only by a value outside
// the enum. There is no default case, which lets a compiler warn when a new kind has no message.
std::string TxApplyError::display() const {
  std::string s;
  switch (kind) {
    case K::UnknownKind:
      return "unknown transaction kind \u2014 this node is older than the transaction (upgrade the node)";
    // insufficient_balance(5, 8) gives "insufficient balance: wallet has 5, needs 8".
    case K::InsufficientBalance:
      return "insufficient balance: wallet has " + dec(amount_a) + ", needs " + dec(amount_b);
    case K::SignerNotPayer: return "signer != fee_payer: txs MUST be signed by their fee payer";
    case K::DuplicateBatch: return "duplicate batch: already in the mempool";
    // The capacity travels in height, where mempool_full puts it; no block height is involved.
    case K::MempoolFull:
      return "mempool full: batch lane at capacity (" + dec(height) + ") \u2014 resubmit later";
    case K::SigLengthMismatch:
      return "sig length mismatch: scheme " + std::string(sig_scheme_name(scheme)) + " expected " +
             dec(uint64_t(expected)) + ", got " + dec(uint64_t(got));
    case K::SlippageExceeded:
      return "slippage exceeded: min_out " + dec(amount_a) + ", got " + dec(amount_b);
    case K::PoolNotFound: return "pool not found";
    case K::Overflow: return "integer overflow in tx arithmetic";
    case K::PoolMismatch: return "pool mismatch: tx pair/fee disagrees with pool state";
    case K::InvalidSwapToken: return "invalid swap token: in_token not in pool";
    case K::InsufficientLpShares:
      return "insufficient LP shares: wallet owns " + dec(amount_a) + " in this pool, tried to burn " +
             dec(amount_b);
    case K::LpTokenCollision: return "pool token collides with the pool's own LP share token id";
    // The inner error's sentence follows the prefix here, while debug() uses its debug text. Both
    // were rendered before the error was built, so its original type is not needed.
    case K::Dex: return "dex error: " + carried.display;
    case K::Usds: return "usds error: " + carried.display;
    case K::PubKeyLengthMismatch:
      return "pubkey length mismatch: scheme " + std::string(sig_scheme_name(scheme)) + " expected " +
             dec(uint64_t(expected)) + ", got " + dec(uint64_t(got));
    case K::WalletBindingMismatch: return "wallet binding mismatch: from_pubkey != BLAKE3(pubkey)";
    case K::SignatureInvalid: return "signature invalid: did not verify under the carried pubkey";
    case K::SignatureMalformed: return "signature malformed: " + text;
    case K::NotImplemented: return "not implemented yet: " + text;
    // other is the retirement height and is printed first: transparent_send_retired(120, 100)
    // reads "as of height 100 (this tx at 120)".
    case K::TransparentSendRetired:
      return "transparent sends are retired as of height " + dec(other) + " (this tx at " + dec(height) +
             "): ORMEK is privacy-only \u2014 use Shield then ShieldedSend, or Unshield to exit";
    case K::ShieldedRejected: return "shielded tx rejected: " + text;
    // Same slots as the retirement case, but the feature is still ahead: nation_not_active(90,
    // 100) reads "activates at height 100, tx at 90".
    case K::NationNotActive:
      return "nation feature not active: activates at height " + dec(other) + ", tx at " + dec(height);
    case K::UsdsNotActive:
      return "USDS not active: activates at height " + dec(other) + ", tx at " + dec(height);
    case K::TokenSendNotActive:
      return "token transfers not active: activates at height " + dec(other) + ", tx at " + dec(height);
    case K::NotOracleAuthority:
      return "oracle push refused: signer is neither the master wallet nor the delegated feeder";
    case K::NotNationAuthority: return "attest refused: signer is not the nation authority (master wallet)";
    case K::ZeroOraclePrice: return "oracle price must be non-zero";
    case K::ContractRefused: return "contract refused: " + text;
    case K::GaugeNotActive:
      return "gauge feed not active: activates at height " + dec(other) + ", tx at " + dec(height);
    case K::UnknownGaugeFeed: return "gauge push refused: unknown feed";
    // height holds the reading date as a plain number.
    case K::ImplausibleGaugeDate: return "gauge push refused: implausible reading date " + dec(height);
    // Both slots hold reading dates: the pushed one in height, the committed one in other.
    case K::StaleGaugeReading:
      return "gauge push refused: reading " + dec(height) + " is older than the committed " + dec(other);
    case K::InvalidAttestation: return "attest refused: cpr_hash must be non-zero";
    case K::NotCitizen: return "welfare refused: wallet is not an attested citizen";
    case K::WelfareCooldown: return "welfare cooldown: next claim allowed at height " + dec(height);
    case K::WelfareTreasuryInsufficient:
      return "welfare treasury underfunded: has " + dec(amount_a) + ", stipend is " + dec(amount_b);
  }
  return s;
}

// Kinds with data print as Name { field: value } or Name(value), the rest as the bare name. The
// labels are written out here, because the slots' own names say nothing about the kind.
std::string TxApplyError::debug() const {
  std::string_view n = name(kind);
  switch (kind) {
    case K::InsufficientBalance:
    case K::InsufficientLpShares:
    case K::WelfareTreasuryInsufficient:
      return DebugFields(n).f("have", dec(amount_a)).f("need", dec(amount_b)).done();
    case K::MempoolFull: return DebugFields(n).f("cap", dec(height)).done();
    case K::SigLengthMismatch:
    case K::PubKeyLengthMismatch:
      return DebugFields(n)
          .f("scheme", sig_scheme_name(scheme))
          .f("expected", dec(uint64_t(expected)))
          .f("got", dec(uint64_t(got)))
          .done();
    case K::SlippageExceeded:
      return DebugFields(n).f("min_out", dec(amount_a)).f("actual", dec(amount_b)).done();
    case K::Dex:
    // carried.debug is already in debug form, so it goes in unquoted; the plain texts of the next
    // group need quoted().
    case K::Usds: return std::string(n) + "(" + carried.debug + ")";
    case K::SignatureMalformed:
    case K::NotImplemented:
    case K::ShieldedRejected:
    case K::ContractRefused: return std::string(n) + "(" + quoted(text) + ")";
    // Kept apart from the group below because the label is activated_at, not activates_at: this
    // height has already passed.
    case K::TransparentSendRetired:
      return DebugFields(n).f("height", dec(height)).f("activated_at", dec(other)).done();
    case K::NationNotActive:
    case K::UsdsNotActive:
    case K::TokenSendNotActive:
    case K::GaugeNotActive:
      return DebugFields(n).f("height", dec(height)).f("activates_at", dec(other)).done();
    case K::ImplausibleGaugeDate: return std::string(n) + "(" + dec(height) + ")";
    case K::StaleGaugeReading:
      return DebugFields(n).f("pushed", dec(height)).f("committed", dec(other)).done();
    case K::WelfareCooldown: return DebugFields(n).f("next_height", dec(height)).done();
    // A kind that carries data but has no case above lands here and loses its values without any
    // compiler warning.
    default: return std::string(n);
  }
}

namespace {
// The order of a and b is the order in which the messages print them: have then need, or min_out
// then the actual amount.
TxApplyError two_amounts(K k, u128 a, u128 b) {
  TxApplyError e = TxApplyError::of(k);
  e.amount_a = a;
  e.amount_b = b;
  return e;
}
// h goes to height and o to other. For the activation errors these are the transaction's height
// and then the activation height.
TxApplyError two_heights(K k, uint64_t h, uint64_t o) {
  TxApplyError e = TxApplyError::of(k);
  e.height = h;
  e.other = o;
  return e;
}
// expected and got have the same type, so swapped arguments would compile and reverse the message.
TxApplyError lengths(K k, SigScheme s, size_t expected, size_t got) {
  TxApplyError e = TxApplyError::of(k);
  e.scheme = s;
  e.expected = expected;
  e.got = got;
  return e;
}
// Takes the string by value and moves it on, so a caller that passes a temporary pays for no copy.
TxApplyError with_text(K k, std::string t) {
  TxApplyError e = TxApplyError::of(k);
  e.text = std::move(t);
  return e;
}
TxApplyError with_carried(K k, CarriedError c) {
  TxApplyError e = TxApplyError::of(k);
  e.carried = std::move(c);
  return e;
}
}  // namespace

TxApplyError TxApplyError::insufficient_balance(u128 have, u128 need) { return two_amounts(K::InsufficientBalance, have, need); }
// The second slot is unused for this kind, hence the 0; neither switch prints it.
TxApplyError TxApplyError::mempool_full(size_t cap) { return two_heights(K::MempoolFull, cap, 0); }
TxApplyError TxApplyError::sig_length_mismatch(SigScheme s, size_t expected, size_t got) { return lengths(K::SigLengthMismatch, s, expected, got); }
TxApplyError TxApplyError::slippage_exceeded(u128 min_out, u128 actual) { return two_amounts(K::SlippageExceeded, min_out, actual); }
TxApplyError TxApplyError::insufficient_lp_shares(u128 have, u128 need) { return two_amounts(K::InsufficientLpShares, have, need); }
TxApplyError TxApplyError::dex(CarriedError c) { return with_carried(K::Dex, std::move(c)); }
TxApplyError TxApplyError::usds(CarriedError c) { return with_carried(K::Usds, std::move(c)); }
TxApplyError TxApplyError::pubkey_length_mismatch(SigScheme s, size_t expected, size_t got) { return lengths(K::PubKeyLengthMismatch, s, expected, got); }
TxApplyError TxApplyError::signature_malformed(std::string t) { return with_text(K::SignatureMalformed, std::move(t)); }
TxApplyError TxApplyError::not_implemented(std::string t) { return with_text(K::NotImplemented, std::move(t)); }
TxApplyError TxApplyError::transparent_send_retired(uint64_t height, uint64_t activated_at) { return two_heights(K::TransparentSendRetired, height, activated_at); }
TxApplyError TxApplyError::shielded_rejected(std::string t) { return with_text(K::ShieldedRejected, std::move(t)); }
TxApplyError TxApplyError::nation_not_active(uint64_t h, uint64_t a) { return two_heights(K::NationNotActive, h, a); }
TxApplyError TxApplyError::usds_not_active(uint64_t h, uint64_t a) { return two_heights(K::UsdsNotActive, h, a); }
TxApplyError TxApplyError::token_send_not_active(uint64_t h, uint64_t a) { return two_heights(K::TokenSendNotActive, h, a); }
TxApplyError TxApplyError::contract_refused(std::string t) { return with_text(K::ContractRefused, std::move(t)); }
TxApplyError TxApplyError::gauge_not_active(uint64_t h, uint64_t a) { return two_heights(K::GaugeNotActive, h, a); }
// The 32-bit date widens to the 64-bit slot without loss.
TxApplyError TxApplyError::implausible_gauge_date(uint32_t date) { return two_heights(K::ImplausibleGaugeDate, date, 0); }
TxApplyError TxApplyError::stale_gauge_reading(uint32_t pushed, uint32_t committed) { return two_heights(K::StaleGaugeReading, pushed, committed); }
// next_height is the first height at which a claim is allowed again, not the height of the refused
// transaction.
TxApplyError TxApplyError::welfare_cooldown(uint64_t next_height) { return two_heights(K::WelfareCooldown, next_height, 0); }
TxApplyError TxApplyError::welfare_treasury_insufficient(u128 have, u128 need) { return two_amounts(K::WelfareTreasuryInsufficient, have, need); }

}  // namespace ormek_tx
