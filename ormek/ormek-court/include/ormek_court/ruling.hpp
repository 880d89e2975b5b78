// The court's register: cases, rulings and precedents, their hashes and roots, the
// counting of a panel's votes, and the refusals of case acts.
//
// Memory only, no clock: every time value is the caller's. No lock: the court that owns
// the register serialises the mutating calls against all others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>

#include "ormek_court/constitution.hpp"

namespace ormek_court {

using vesk_core::Hash32;

enum class Verdict : uint8_t { Upheld, Reversed, Remanded, Dismissed };
// The variant name: the JSON and text form.
std::string_view verdict_name(Verdict v) noexcept;

// A case only moves forward: Filed, Heard, Decided, OnAppeal, Final.
enum class CaseStatus : uint8_t { Filed, Heard, Decided, OnAppeal, Final };
std::string_view case_status_name(CaseStatus s) noexcept;

// A panel member's vote; a yes counts for the proposal put to the panel.
struct Vote {
  Hash32 wallet{};
  bool yes = false;
};

// Admitted evidence; only its leaf digest enters the cases root. No act admits evidence
// yet, so every case's list stays empty.
struct EvidenceItem {
  Hash32 leaf{};
  friend bool operator==(const EvidenceItem&, const EvidenceItem&) = default;
};

struct Case {
  Hash32 id{};
  Hash32 plaintiff{};
  std::optional<Hash32> defendant;
  Article article = Article::PrivacyByDefault;
  std::string claim;
  uint64_t ts = 0;
  CaseStatus status = CaseStatus::Filed;
  bool appealed = false;
  std::vector<Hash32> panel;
  std::vector<Hash32> rulings;
  std::vector<EvidenceItem> evidence;
  friend bool operator==(const Case&, const Case&) = default;
};

struct Ruling {
  Hash32 hash{};
  Hash32 case_id{};
  uint64_t ts = 0;
  Verdict verdict = Verdict::Upheld;
  Article article = Article::PrivacyByDefault;
  std::string holding;
  std::vector<Hash32> panel;
  uint32_t votes_for = 0;
  uint32_t votes_against = 0;
  std::vector<Hash32> cites;
  bool en_banc = false;

  // BLAKE3("ormek-court/ruling" || case || ts u64 LE || the compact JSON array
  // [verdict, article, holding, panel, votes_for, votes_against, cites, en_banc]).
  // Reads every field but `hash`.
  static Hash32 compute_hash(const Ruling& r);
  friend bool operator==(const Ruling&, const Ruling&) = default;
};

struct Precedent {
  Hash32 ruling{};
  Hash32 case_id{};
  Article article = Article::PrivacyByDefault;
  std::string holding;
  uint64_t ts = 0;
  std::optional<Hash32> overruled_by;
  friend bool operator==(const Precedent&, const Precedent&) = default;
};

// The refusals of case acts; text() is what the error displays.
struct RulingError {
  enum class Kind : uint8_t {
    NoSuchCase,
    WrongStatus,
    EvidenceNotProven,
    PanelTooSmall,
    NotOnPanel,
    MissingVotes,
    VerdictContradictsVote,
    UnknownPrecedent,
    NotAParty,
    AlreadyAppealed,
    NoSuchRuling,
    CaseIdTaken,
  };
  RulingError() = default;
  explicit RulingError(Kind k) : kind(k) {}
  static RulingError wrong_status(CaseStatus is, CaseStatus needs);
  static RulingError panel_too_small(uint64_t need, uint64_t got);
  static RulingError not_on_panel(const Hash32& wallet);
  static RulingError missing_votes(uint64_t got, uint64_t of);
  static RulingError verdict_contradicts_vote(Verdict v, uint64_t votes_for, uint64_t votes_against);
  static RulingError unknown_precedent(const Hash32& id);
  static RulingError evidence_not_proven(uint64_t height, uint64_t index, std::string reason);

  Kind kind = Kind::NoSuchCase;
  // The carried values, by kind: WrongStatus (is, needs); PanelTooSmall and MissingVotes
  // (a, b); VerdictContradictsVote (verdict, a for, b against); NotOnPanel and
  // UnknownPrecedent (id); EvidenceNotProven (a height, b index, reason).
  CaseStatus is = CaseStatus::Filed, needs = CaseStatus::Filed;
  Verdict verdict = Verdict::Upheld;
  uint64_t a = 0, b = 0;
  Hash32 id{};
  std::string reason;

  std::string text() const;
  friend bool operator==(const RulingError&, const RulingError&) = default;
};

namespace ruling {
// BLAKE3("ormek-court/case" || plaintiff || defendant if any || the Article's numeral ||
// claim || ts u64 LE). Unframed: distinct fields can meet in one id, which filing refuses.
Hash32 case_id(const Hash32& plaintiff, const std::optional<Hash32>& defendant, Article article,
               std::string_view claim, uint64_t ts);
}  // namespace ruling

class Register {
 public:
  // Every panel member votes once: an outsider or a second vote fails NotOnPanel naming
  // that wallet (first in the order given), too few distinct voters MissingVotes.
  // Returns (yes, no); the calling act applies its own majority rule.
  static vesk_core::Result<std::pair<uint32_t, uint32_t>, RulingError> tally(std::span<const Hash32> panel,
                                                                             std::span<const Vote> votes);

  // Inserts a new Filed case (true); the identical filing again changes nothing (false);
  // an id held by a case with other fields is CaseIdTaken.
  vesk_core::Result<bool, RulingError> file(const Hash32& plaintiff, const std::optional<Hash32>& defendant,
                                            Article article, std::string_view claim, uint64_t ts);
  // Seats a panel of at least three on a Filed case.
  vesk_core::Result<void, RulingError> hear(const Hash32& case_id, std::vector<Hash32> panel);
  // Opens the one appeal of a Decided case by a party; returns the ruling under appeal.
  vesk_core::Result<Hash32, RulingError> appeal(const Hash32& case_id, const Hash32& appellant);

  // The court's recording steps, after it has checked the act: the ruling is stored, its
  // id appended to its case's list and the case moved to `next`.
  void record_ruling(Ruling r, CaseStatus next);
  void set_precedent(Precedent p);
  // Marks `of` overruled by `by`; a precedent already overruled keeps its first mark.
  void overrule(const Hash32& of, const Hash32& by);

  const Case* find_case(const Hash32& id) const;
  const Ruling* ruling(const Hash32& id) const;
  const Precedent* precedent(const Hash32& id) const;
  // Precedents without overruled_by, ascending id.
  std::vector<const Precedent*> live_precedents() const;

  // BLAKE3("ormek-court/cases" || per case ascending: id, status byte, evidence leaves,
  // ruling ids). No counts.
  Hash32 cases_root() const;
  // BLAKE3("ormek-court/precedents/v3" || count u64 || per precedent ascending: id, case,
  // Article number byte, holding length u32 and bytes, ts u64, overruled flag byte,
  // overruled_by or 32 zero bytes).
  Hash32 precedent_root() const;

  const std::map<Hash32, Case>& cases() const noexcept { return cases_; }
  const std::map<Hash32, Ruling>& rulings() const noexcept { return rulings_; }
  const std::map<Hash32, Precedent>& precedents() const noexcept { return precedents_; }

 private:
  std::map<Hash32, Case> cases_;
  std::map<Hash32, Ruling> rulings_;
  std::map<Hash32, Precedent> precedents_;
};

}  // namespace ormek_court
