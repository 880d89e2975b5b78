// A model server's /api/show answer and tool definitions of any bytes: the capabilities are
// Unknown (with no names) or Known, never Checking, and every Known name is a member; a
// tool's display name never holds "_" or starts with "ormek_".
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/models_detail.hpp"

namespace vm = ormek_top::vesk_moe;
namespace vd = ormek_top::vesk_moe::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const vm::Caps caps = vd::caps_from_show_body(t);
  if (caps.kind == vm::Caps::Kind::Checking) __builtin_trap();
  if (caps.kind == vm::Caps::Kind::Unknown && !caps.names.empty()) __builtin_trap();
  for (const std::string& n : caps.names) {
    if (!caps.has(n)) __builtin_trap();
  }
  (void)caps.debug_text();
  (void)vm::abilities_line(caps, {0, 1, 2, 3});
  auto defs = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(t);
  if (defs.ok()) {
    for (const std::string& name : vd::tool_names(*defs)) {
      if (name.find('_') != std::string::npos || name.starts_with("ormek_")) __builtin_trap();
    }
  }
  return 0;
}
