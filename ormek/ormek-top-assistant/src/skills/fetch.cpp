// The skill loader's fetch: the skills file only as the pinned release key vouches for it.
#include <cstdlib>

#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/skills.hpp"

namespace ormek_top::skills {

vesk_core::Result<SkillLoad, std::string> load(const std::string& release_base) {
  // Only the release key built into this executable vouches for skills: no setting names
  // another key, so a changed environment cannot slip instructions into the prompt.
  auto text = ormek_top_assistant::dashboard().fetch_signed_text(release_base, kSkillsFile);
  if (!text) return vesk_core::Err(std::move(text).error());
  const char* env = std::getenv("ORMEK_SKILLS");
  return load_text(*text, enable_list(env ? std::optional<std::string>(env) : std::nullopt));
}

}  // namespace ormek_top::skills
