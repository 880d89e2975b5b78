// The cloud assistant's text readers over any bytes: the key shape and its mask, the key
// box's echo, the `claude` command reader and the error-body texts. Invariants: a mask
// shows at most the prefix, "…" and four characters; friendly_error never grows past its
// fixed text plus 200 characters of a non-JSON body; the echo is bullets, a count and four characters, whatever the input's length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_views/claude_ai_keybox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ca = ormek_top::claude_ai;
  if (size < 2) return 0;
  const uint16_t status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)ca::looks_like_key(body);
  if (ca::mask(body).size() > ca::kKeyPrefix.size() + 3 + 16) __builtin_trap();
  (void)ca::parse_command(body);
  const std::string echo = ca::key_echo(body);
  if (echo.size() > 24 * 3 + 64 + 4 * 4) __builtin_trap();
  const std::string text = ca::friendly_error(status, body);
  if (text.size() > 100 + body.size() + 3 * 200) __builtin_trap();
  return 0;
}
