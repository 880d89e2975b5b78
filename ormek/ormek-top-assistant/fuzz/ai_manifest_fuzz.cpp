// The AI and skills manifest decoders and the AI manifest's checks over any bytes: never a
// crash; a failure always has its text; the version numbers are each a run of digits of
// the text, in order.
#include <cstdint>
#include <string>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/skills_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_top;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto m = ai_setup::decode_ai_manifest(text); m) {
    auto checked = ai_setup::check_ai_manifest(m.value(), "ormek-ai-latest.json");
    if (!checked && !checked.error().starts_with("ormek-ai-latest.json: ")) __builtin_trap();
    if (checked && m.value().default_model.find_first_not_of(" \t\r\n\f\v") == std::string::npos) __builtin_trap();
  } else if (m.error().empty()) {
    __builtin_trap();
  }
  if (auto i = ai_setup::decode_installer(text); !i && i.error().empty()) __builtin_trap();
  if (auto s = skills::decode_skills_manifest(text); !s && s.error().empty()) __builtin_trap();
  if (auto e = skills::decode_skill_entry(text); !e && e.error().empty()) __builtin_trap();
  // Every number is the value of a run of digits, so there are never more than the text's
  // runs and each written back is at most as long as the text.
  size_t digits = 0;
  for (char c : text) digits += (c >= '0' && c <= '9');
  const auto numbers = ai_setup::version_numbers(text);
  if (numbers.size() > digits) __builtin_trap();
  for (uint64_t n : numbers)
    if (text.find(std::to_string(n)) == std::string::npos) __builtin_trap();
  return 0;
}
