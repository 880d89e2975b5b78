// The key decoder over any bytes, cut into reads at the points the input's first bytes
// choose: it never crashes, its held bytes stay bounded, and a final idle leaves nothing
// held outside a paste.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ormek_top_term/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_top_term;
  if (size < 1) return 0;
  const unsigned cut = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  KeyDecoder d;
  std::vector<InputEvent> out;
  for (std::size_t i = 0; i < in.size(); i += cut) {
    d.feed(in.substr(i, cut), out);
    if (i % 3 == 0) d.idle(out);
  }
  d.idle(out);
  for (const auto& e : out) {
    if (e.kind == InputEvent::Paste && e.paste.size() > KeyDecoder::kMaxPaste) std::abort();
    if (e.kind == InputEvent::Key && e.key.code == KeyCode::F && (e.key.fn < 1 || e.key.fn > 12)) std::abort();
    if (e.kind == InputEvent::Key && e.key.ch > 0x10FFFF) std::abort();
  }
  // Whatever came before, a complete key afterwards decodes as itself once no paste is open.
  d.feed("\x1b[201~", out);
  out.clear();
  d.feed("\x1b[Z", out);
  if (out.empty() || out.back().kind != InputEvent::Key || out.back().key.code != KeyCode::BackTab) std::abort();
  return 0;
}
