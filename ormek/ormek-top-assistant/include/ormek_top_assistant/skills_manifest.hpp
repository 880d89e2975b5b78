// The skills manifest, ormek-skills-latest.json, as the skill loader decodes it. Fetching it
// and checking its signature belong to the loader. Plain values; decoding is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::skills {

// One signed skill.
struct SkillEntry {
  std::string name;
  std::string version;
  std::string description;
  std::string blake3_hex;  // of skill_md
  std::string skill_md;
  std::string audience;  // empty, "all" or "public": everyone
  bool operator==(const SkillEntry&) const = default;
};

struct SkillsManifest {
  std::vector<SkillEntry> skills;  // in the order given
  bool operator==(const SkillsManifest&) const = default;
};

// Decodes the JSON text (an object, or an array of the fields in order); the error is the
// JSON reader's message with its line and column.
vesk_core::Result<SkillsManifest, std::string> decode_skills_manifest(std::string_view json);
vesk_core::Result<SkillEntry, std::string> decode_skill_entry(std::string_view json);

}  // namespace ormek_top::skills
