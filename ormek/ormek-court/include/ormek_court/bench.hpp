// The bench's value types: ranks, courses and credentials, with their JSON and text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace ormek_court
