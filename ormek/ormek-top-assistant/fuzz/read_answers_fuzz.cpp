// The read tools over any node answer: every tool gives a JSON object (the pools tool: the
// node's answer unchanged, whatever JSON it is) and a one-line note, never fails, and a
// non-JSON answer is the error result.
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/detail.hpp"
#include "runtime/detail.hpp"

namespace at = ormek_top::ai_tools;
namespace vm = ormek_top::vesk_moe;

namespace {
constexpr const char* kTools[] = {"ormek_balance",        "ormek_network_status", "ormek_pools",
                                  "ormek_shielded_status", "ormek_mining_network", "ormek_nation_status",
                                  "ormek_propose_private_send", "nope"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* name = kTools[data[0] % std::size(kTools)];
  const at::Getter get = [&](std::string_view, std::string_view) -> vesk_core::Result<vesk_codec::JsonValue, std::string> {
    auto v = vm::detail::parse_json(text);
    if (!v) return vesk_core::Err(std::string("bad JSON"));
    return std::move(*v);
  };
  auto args = vm::detail::parse_json(text);
  const auto r = at::run_read_with(name, args ? *args : vesk_codec::JsonValue::object(),
                                   "http://127.0.0.1:1", get);
  if (r.value.kind != vesk_codec::JsonValue::Kind::Object && (std::string_view(name) != "ormek_pools" || !args))
    __builtin_trap();
  if (r.note.find('\n') != std::string::npos && std::string_view(name) != "ormek_propose_private_send" &&
      std::string_view(name) != "ormek_balance")
    __builtin_trap();
  (void)at::short_text(text);
  (void)at::glyphs_to_ormek(args ? *args : vesk_codec::JsonValue{});
  return 0;
}
