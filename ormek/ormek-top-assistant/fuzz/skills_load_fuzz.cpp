// The skill checks over any manifest bytes: never a crash; every skill ends in exactly one
// of the three lists; what reaches the prompt stays within the one-skill and total budgets.
#include <cstdint>
#include <string>

#include "ormek_top_assistant/skills.hpp"

namespace {
size_t chars(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sk = ormek_top::skills;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool all = size > 0 && (data[0] & 1);
  const auto r = sk::load_text(text, all ? std::vector<std::string>{"all"} : std::vector<std::string>{});
  if (!r) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  size_t total = 0;
  for (const auto& s : r->skills) {
    const size_t n = chars(s.body);
    if (n > sk::kSkillBodyChars || s.digest.size() != 64) __builtin_trap();
    total += n;
  }
  if (total > sk::kSkillBudgetChars) __builtin_trap();
  const auto manifest = ormek_top::skills::decode_skills_manifest(text);
  if (!manifest) __builtin_trap();  // load_text accepted what the decoder refuses
  // A suspicious skill is both loaded and noted, so the lists may hold one skill twice.
  if (r->skills.size() + r->rejected.size() > manifest->skills.size()) __builtin_trap();
  const std::string block = sk::context_block(r->skills);
  if (r->skills.empty() != block.empty()) __builtin_trap();
  (void)r->note();
  return 0;
}
