// The AI tab's side of the skill loader: a load per entry into the tab (and F6), its result
// taken in on the frame, the loaded skills kept for the questions' prompt block. Lines
// begin with "🔏" so the conversation sent to a model leaves them out.
#include <mutex>

#include "ormek_top_views/ai_tab.hpp"

namespace ormek_top::tui_loop {

void ai_skills_start(AiTab& tab) {
  if (!tab.workers.load_skills || !tab.workers.download_base) return;
  // A fresh slot: the result of a load still running lands in the old one and is dropped.
  auto slot = std::make_shared<AiTab::SkillsSlot>();
  tab.skills_slot = slot;
  tab.view.skills_note = "loading…";
  tab.workers.load_skills(tab.workers.download_base(),
                          [slot](vesk_core::Result<skills::SkillLoad, std::string> result) {
                            std::lock_guard l(slot->mu);
                            slot->result.emplace(std::move(result));
                          });
}

void ai_skills_intake(AiTab& tab) {
  std::optional<vesk_core::Result<skills::SkillLoad, std::string>> result;
  {
    std::lock_guard l(tab.skills_slot->mu);
    result.swap(tab.skills_slot->result);
  }
  if (!result) return;
  tab.skills_slot.reset();
  auto& v = tab.view;
  if (!*result) {
    v.skills_note = "skills unavailable";
    ai_post(tab, "🔏 skills unavailable: " + result->error());
    return;
  }
  skills::SkillLoad& load = result->value();
  v.skills_note = load.note();
  v.skill_names.clear();
  for (const auto& s : load.skills) v.skill_names.push_back(s.name);
  for (const auto& n : load.notes) ai_post(tab, "🔏 " + n);
  for (const auto& r : load.rejected) ai_post(tab, "🔏 REJECTED " + r);
  tab.skills = std::move(load.skills);
}

}  // namespace ormek_top::tui_loop
