// The skill loader: the signed skills file fetched under the pinned release key, each skill
// held to its BLAKE3 digest, screened by the skill scanner, matched to this install's
// audiences and fitted into one context budget, then joined into the prompt block the
// assistant adds to its instructions. Skills are text for the model; nothing here runs them.
// `load` blocks (the release hosts): call it on the loader thread, never on the frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/skills_manifest.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::skills {

inline constexpr std::string_view kSkillsFile = "ormek-skills-latest.json";
inline constexpr size_t kSkillBodyChars = 8'000;  // one skill's share of the prompt
inline constexpr size_t kSkillBudgetChars = 24'000;  // all skills of one load together

struct LoadedSkill {
  std::string name;
  std::string version;
  std::string description;
  std::string body;      // the first 8,000 characters of the published text
  std::string digest;    // lower-case hex BLAKE3 of the whole published text
  std::string audience;  // "public", or the published audience trimmed
  bool operator==(const LoadedSkill&) const = default;
};

struct SkillLoad {
  std::vector<LoadedSkill> skills;   // accepted, in manifest order
  std::vector<std::string> notes;    // not for this install, budget spent, loaded with a warning
  std::vector<std::string> rejected; // bad name, digest mismatch, empty text, malicious
  // "{n} vesk-signed", then " · {n} not for this install", then " · {n} REJECTED".
  std::string note() const;
};

// Fetches the signed skills file from `release_base` and checks every skill; the error is
// the fetch's or the parse's text (nothing is loaded then).
vesk_core::Result<SkillLoad, std::string> load(const std::string& release_base);
// The checks of `load` over an already verified manifest text, with the enable list given.
vesk_core::Result<SkillLoad, std::string> load_text(std::string_view manifest_text,
                                                    const std::vector<std::string>& enabled);
// The enable list of ORMEK_SKILLS (`value` none: unset).
std::vector<std::string> enable_list(const std::optional<std::string>& value);
// Empty, "all" or "public" after trimming, ASCII case ignored.
bool is_public(std::string_view audience);
// The prompt block of the loaded skills; empty without skills.
std::string context_block(const std::vector<LoadedSkill>& skills);

}  // namespace ormek_top::skills
