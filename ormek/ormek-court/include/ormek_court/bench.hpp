// The bench's value types: ranks, courses and credentials, with their JSON and text forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>

namespace ormek_court {

class CourtJson;

// Ordered lowest to highest; a rank of Magistrate or above is drawn for panels.
enum class Rank : uint8_t { Clerk, Advocate, Magistrate, Justice, ChiefJustice };
// "Clerk" .. "ChiefJustice": the JSON and text form.
std::string_view rank_name(Rank r) noexcept;

enum class Course : uint8_t { ConstitutionalCode, Evidence, DisclosureLaw, PrivacyDoctrine, MonetaryLaw };
std::string_view course_name(Course c) noexcept;

// One byte orders credentials: the five courses (0-4), then UniversityGraduate (5),
// BarAdmitted (6) and Aeresborger (7), the honorary-citizen credential.
class Credential {
 public:
  static constexpr Credential course(Course c) noexcept { return Credential(static_cast<uint8_t>(c)); }
  static constexpr Credential university_graduate() noexcept { return Credential(5); }
  static constexpr Credential bar_admitted() noexcept { return Credential(6); }
  static constexpr Credential aeresborger() noexcept { return Credential(7); }

  constexpr uint8_t value() const noexcept { return value_; }
  constexpr bool is_course() const noexcept { return value_ < 5; }
  // Precondition: is_course().
  constexpr Course as_course() const noexcept { return static_cast<Course>(value_); }

  // "Course(Evidence)", "UniversityGraduate", "BarAdmitted", "Aeresborger".
  std::string text() const;
  // {"Course":"Evidence"} for a course, else the variant name as a string.
  void write_json(CourtJson& w) const;

  friend constexpr auto operator<=>(Credential, Credential) = default;

 private:
  constexpr explicit Credential(uint8_t v) noexcept : value_(v) {}
  uint8_t value_;
};

using vesk_core::Hash32;

// The bench's refusals; text() is what the error displays.
struct BenchError {
  enum class Kind : uint8_t {
    NotMember,
    AlreadyMember,
    PastChiefJustice,
    NotNextRank,
    MissingCredential,
    DeedsInsufficient,
    UpheldRatioLow,
    IneligibleVoter,
    QuorumNotMet,
    SoloGrant,
    ExamScoreOutOfRange,
    NotGraduated,
    AlreadyHolds,
    NotEnoughEligible,
  };
  BenchError() = default;
  explicit BenchError(Kind k) : kind(k) {}

  Kind kind = Kind::NotMember;
  // The carried values, by kind: NotNextRank (next, requested); MissingCredential and
  // AlreadyHolds (credential); DeedsInsufficient and UpheldRatioLow (a, b); QuorumNotMet
  // (a votes, b eligible, c needed); ExamScoreOutOfRange (a); NotEnoughEligible (a needed,
  // b have); IneligibleVoter and NotGraduated (text).
  Rank next = Rank::Clerk, requested = Rank::Clerk;
  Credential credential = Credential::aeresborger();
  uint64_t a = 0, b = 0, c = 0;
  std::string text_arg;

  std::string text() const;
  friend bool operator==(const BenchError&, const BenchError&) = default;
};

struct Justice {
  Hash32 wallet{};
  Rank rank = Rank::Clerk;
  uint64_t appointed_ts = 0;
  std::set<Credential> credentials;
  std::set<Hash32> recused;
  uint32_t panels_sat = 0, upheld = 0, reversed = 0;

  // upheld * 10,000 / (upheld + reversed), 10,000 when both are 0.
  uint64_t upheld_bps() const noexcept;
  bool has(Credential c) const { return credentials.count(c) != 0; }
};

// The court's roll of members. No lock: the court serialises the mutating calls against
// all others. The panel lottery is keyed per court (panel_key), so filers who choose a
// case's fields cannot steer its panel.
class Bench {
 public:
  explicit Bench(const Hash32& panel_key) : panel_key_(panel_key) {}

  // derive_key("ormek-court/panel-key", court seed).
  static Hash32 panel_key_from_seed(const Hash32& court_seed) noexcept;

  vesk_core::Result<void, BenchError> appoint(const Hash32& wallet, Rank rank, uint64_t ts);
  std::optional<Rank> rank_of(const Hash32& wallet) const;
  const Justice* member(const Hash32& wallet) const;
  // Members of at least `rank`, roll order (ascending wallet bytes).
  std::vector<Hash32> at_least(Rank rank) const;
  // n of the eligible members (Magistrate or above, not recused from `id`), ordered by
  // BLAKE3("ormek-court/panel" || keyed_hash(panel_key, id) || wallet), stable.
  vesk_core::Result<std::vector<Hash32>, BenchError> select_panel(const Hash32& id, uint64_t n) const;
  // The highest rank presides; among equals the byte-wise smallest wallet. A single wallet
  // presides even unseated; none for an empty panel.
  std::optional<Hash32> presiding(std::span<const Hash32> panel) const;
  // Justices and the Chief Justice not recused from `case_id`, roll order.
  std::vector<Hash32> en_banc(const Hash32& case_id) const;
  void record_panel(std::span<const Hash32> wallets);
  void record_upheld(std::span<const Hash32> wallets);
  void record_reversed(std::span<const Hash32> wallets);
  vesk_core::Result<void, BenchError> record_honour(const Hash32& wallet);
  // BLAKE3 over "ormek-court/bench/v3", the roll and the Chief Justice.
  Hash32 root() const;

  const std::map<Hash32, Justice>& members() const noexcept { return members_; }
  const std::optional<Hash32>& chief() const noexcept { return chief_; }

 private:
  Hash32 panel_key_;
  std::map<Hash32, Justice> members_;
  std::optional<Hash32> chief_;
};

}  // namespace ormek_court
