/*
 * Holds the fixed table of Articles and derives one hash that stands for the whole text. The name,
 * numeral and text accessors all read through row(), so the table is their single source.
 * constitution_hash_input() joins a label, the version and the numbered texts, and
 * constitution_hash() hashes that string once for the life of the process. Names and numerals stay
 * outside the hash, while a changed letter in a text gives a new one.
 */
#include "ormek_court/constitution.hpp"

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>

namespace ormek_court {

namespace {

struct ArticleRow {
  std::string_view name;
  std::string_view numeral;
  std::string_view text;
};

// Rows are found by position, so their order must match the enumerators of Article, counted from
// zero.
constexpr std::array<ArticleRow, 12> kRows = {{
    {"PrivacyByDefault", "I",
     "Privacy is the default. Every payment is shielded; no one but this Court can make a citizen's record "
     "visible."},
    {"NoDisclosureWithoutOrder", "II",
     "No disclosure without an Order. Chain records leave the nation only inside a court-sealed "
     "DisclosurePacket."},
    {"SpendKeysNeverLeave", "III",
     "Spend keys never leave. A viewing key may be granted under Order; a spend key is not disclosable by any "
     "Order, panel, or vote."},
    {"Minimization", "IV",
     "Minimization. An Order discloses the least that answers its purpose; everything else is redacted, and the "
     "redaction is itself committed."},
    {"EveryRecordProven", "V",
     "Every record is proven. A disclosed record carries an inclusion proof to the block's event_log_root; "
     "unproven evidence is inadmissible."},
    {"RightOfAppeal", "VI", "Right of appeal. Any ruling may be appealed once, to the full bench."},
    {"PrecedentBinds", "VII", "Precedent binds; overruling takes two thirds of the bench, en banc."},
    {"PromotionByDeeds", "VIII", "Promotion by deeds and examination. No rank is bought, none is granted solo."},
    {"SupersedeNeverDelete", "IX",
     "Supersede, never delete. The docket is append-only; a wrong entry is superseded by a later one, never "
     "removed."},
    {"FailLoud", "X", "Fail loud. A refusal names its Article."},
    {"OrdersExpire", "XI", "Orders expire. An expired Order seals nothing."},
    {"MoneyOnlyByVote", "XII", "Money moves only on a passed vote."},
}};

constexpr std::string_view kLabel = "ormek-court/constitution/v";

// The index is not range-checked: the enum value must lie between 0 and 11.
const ArticleRow& row(Article a) noexcept { return kRows[static_cast<size_t>(a)]; }

}  // namespace

std::string_view article_numeral(Article a) noexcept { return row(a).numeral; }
std::string_view article_name(Article a) noexcept { return row(a).name; }
std::string_view article_text(Article a) noexcept { return row(a).text; }

std::string article_display(Article a) {
  std::string out = "Art. ";
  out += row(a).numeral;
  return out;
}

std::string constitution_hash_input() {
  std::string in;
  // Only a size hint; a longer text still fits, at the cost of a reallocation.
  in.reserve(1095);
  in += kLabel;
  // The version goes in as four bytes, lowest first, so the input does not depend on the machine's
  // byte order: 258 would become 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) in.push_back(static_cast<char>((kConstitutionVersion >> shift) & 0xff));
  for (Article a : kArticles) {
    in.push_back(static_cast<char>(article_number(a)));
    in += row(a).text;
  }
  return in;
}

// The local static is filled on the first call, and the language makes that safe across threads;
// later calls return the same object.
const Hash32& constitution_hash() noexcept {
  static const Hash32 h = vesk_blake3::hash(constitution_hash_input());
  return h;
}

std::string constitution_hash_hex() { return vesk_core::hex_encode(constitution_hash()); }

}  // namespace ormek_court
