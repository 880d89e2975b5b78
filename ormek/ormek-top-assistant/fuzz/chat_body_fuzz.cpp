// A web chat's request body over any bytes: never a crash; either one of the three 400
// texts or a trimmed question of 1 to 8,000 characters; the history keeps at most 40
// usable entries, roles "user" and "assistant" only, texts of 1 to 8,000 characters, the
// same whether read with the question or alone.
#include <cstdint>
#include <string>

#include "ormek_top_assistant/bridge.hpp"

namespace {
size_t chars(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ab = ormek_top::ai_bridge;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto history = ab::select_history(body);
  if (history.size() > ab::kHistoryLooked) __builtin_trap();
  for (const auto& [role, text] : history)
    if ((role != "user" && role != "assistant") || text.empty() || chars(text) > 8'000) __builtin_trap();
  const auto r = ab::read_chat_body(body);
  if (!r) {
    const std::string_view e = r.error();
    if (e != "body must be JSON" && e != "message is empty" && e != "message is longer than 8,000 characters")
      __builtin_trap();
    return 0;
  }
  const std::string& m = r->message;
  if (m.empty() || chars(m) > 8'000 || is_space(m.front()) || is_space(m.back())) __builtin_trap();
  if (r->history != history) __builtin_trap();
  return 0;
}
