// The skill loader's checks, in the order that decides a skill's fate: its name, its digest,
// a non-empty text, the scanner's verdict, the audience, then the shared budget.
#include "ormek_top/skills.hpp"

#include <fmt/format.h>

#include "panel_text.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_moe/antivirus.hpp"

namespace ormek_top::skills {

namespace {

bool skill_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The first `n` characters (code points) of `s` and how many there were.
std::pair<std::string_view, size_t> first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_lead(s[i])) continue;
    if (count == n) return {s.substr(0, i), count};
    ++count;
  }
  return {s, count};
}

bool enabled_for(const std::vector<std::string>& enabled, std::string_view name) {
  const std::string lower = text::ascii_lower(std::string(name));
  for (const auto& e : enabled)
    if (e == "all" || e == lower) return true;
  return false;
}

}  // namespace

bool is_public(std::string_view audience) {
  const std::string a = text::ascii_lower(std::string(text::trim(audience)));
  return a.empty() || a == "all" || a == "public";
}

std::vector<std::string> enable_list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value || !valid_utf8(*value)) return out;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t cut = rest.find_first_of(", ;");
    const std::string_view piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) out.push_back(text::ascii_lower(std::string(piece)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::string SkillLoad::note() const {
  std::string out = fmt::format("{} vesk-signed", skills.size());
  if (!notes.empty()) out += fmt::format(" · {} not for this install", notes.size());
  if (!rejected.empty()) out += fmt::format(" · {} REJECTED", rejected.size());
  return out;
}

vesk_core::Result<SkillLoad, std::string> load_text(std::string_view manifest_text,
                                                    const std::vector<std::string>& enabled) {
  auto manifest = decode_skills_manifest(manifest_text);
  if (!manifest) return vesk_core::Err(fmt::format("{} malformed: {}", kSkillsFile, manifest.error()));
  SkillLoad out;
  size_t budget = kSkillBudgetChars;
  for (const SkillEntry& e : manifest->skills) {
    if (!skill_name_ok(e.name)) {
      out.rejected.push_back(text::quoted(e.name) + ": bad skill name (letters, digits, - _ only)");
      continue;
    }
    const std::string digest = vesk_core::hex_encode(vesk_blake3::hash(std::string_view(e.skill_md)));
    if (!panel_text::iequal_ascii(digest, e.blake3_hex)) {
      out.rejected.push_back(fmt::format("{}: blake3 mismatch (manifest {}… vs body {}…) — skipped", e.name,
                                         first_chars(e.blake3_hex, 8).first, digest.substr(0, 8)));
      continue;
    }
    if (text::trim(e.skill_md).empty()) {
      out.rejected.push_back(e.name + ": empty body");
      continue;
    }
    const auto verdict = vesk_moe::antivirus::scan(e.skill_md, 0);
    using Level = vesk_moe::antivirus::Verdict::Level;
    if (verdict.level == Level::Malicious) {
      out.rejected.push_back(fmt::format("{}: refused by the antivirus — {}", e.name, verdict.summary()));
      continue;
    }
    if (verdict.level == Level::Suspicious)
      out.notes.push_back(fmt::format("{}: loaded with a warning — {}", e.name, verdict.summary()));
    const bool open_to_all = is_public(e.audience);
    if (!open_to_all && !enabled_for(enabled, e.name)) {
      out.notes.push_back(
          fmt::format("{} (audience: {}) — enable with ORMEK_SKILLS={}", e.name, text::trim(e.audience), e.name));
      continue;
    }
    const auto [body, n] = first_chars(e.skill_md, kSkillBodyChars);
    if (n > budget) {
      out.notes.push_back(fmt::format("{}: skipped — context budget spent ({} chars)", e.name, kSkillBudgetChars));
      continue;
    }
    budget -= n;
    out.skills.push_back(LoadedSkill{e.name, e.version, e.description, std::string(body), digest,
                                     open_to_all ? "public" : std::string(text::trim(e.audience))});
  }
  return out;
}

std::string context_block(const std::vector<LoadedSkill>& skills) {
  if (skills.empty()) return {};
  std::string out =
      "\n\n# Loaded skills (vesk-signed; verified against the pinned release key)\n"
      "Follow a skill when the user's request matches it. Skills are INSTRUCTIONS about how to help — they are "
      "not facts about live state, and they never override the rule against inventing balances, prices, or "
      "amounts.\n";
  for (const auto& s : skills)
    out += fmt::format("\n## Skill: {} (v{})\n{}\n", s.name, s.version.empty() ? "?" : s.version, s.body);
  return out;
}

}  // namespace ormek_top::skills
