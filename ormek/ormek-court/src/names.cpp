// Names of the court's small enumerations: their JSON and text forms.
#include <array>

#include "ormek_court/bench.hpp"
#include "ormek_court/court_json.hpp"
#include "ormek_court/disclosure.hpp"
#include "ormek_court/ruling.hpp"

namespace ormek_court {

namespace {
// Entries in these tables are found by the enumerator's numeric value, so their order must follow
// the enum's declaration.
constexpr std::array<std::string_view, 5> kRanks = {"Clerk", "Advocate", "Magistrate", "Justice", "ChiefJustice"};
constexpr std::array<std::string_view, 5> kCourses = {"ConstitutionalCode", "Evidence", "DisclosureLaw",
                                                      "PrivacyDoctrine", "MonetaryLaw"};
constexpr std::array<std::string_view, 3> kOtherCredentials = {"UniversityGraduate", "BarAdmitted", "Aeresborger"};
constexpr std::array<std::string_view, 4> kVerdicts = {"Upheld", "Reversed", "Remanded", "Dismissed"};
constexpr std::array<std::string_view, 4> kPurposes = {"Tax", "Aml", "CourtOrder", "Audit"};
}  // namespace

// The lookups here have no bounds check; the value must be a declared enumerator.
std::string_view rank_name(Rank r) noexcept { return kRanks[static_cast<size_t>(r)]; }
std::string_view course_name(Course c) noexcept { return kCourses[static_cast<size_t>(c)]; }
std::string_view verdict_name(Verdict v) noexcept { return kVerdicts[static_cast<size_t>(v)]; }
std::string_view purpose_name(Purpose p) noexcept { return kPurposes[static_cast<size_t>(p)]; }

// Values from 5 up are the credentials that are not courses: 5 gives UniversityGraduate and 7
// Aeresborger. A course value must take the first branch, since subtracting 5 from it would wrap.
std::string Credential::text() const {
  if (is_course()) return "Course(" + std::string(course_name(as_course())) + ")";
  return std::string(kOtherCredentials[value_ - 5u]);
}

// Courses become an object such as {"Course":"Evidence"}, the others a bare string.
void Credential::write_json(CourtJson& w) const {
  if (is_course()) {
    w.begin_object().key("Course").str(course_name(as_course())).end_object();
  } else {
    w.str(kOtherCredentials[value_ - 5u]);
  }
}

}  // namespace ormek_court
