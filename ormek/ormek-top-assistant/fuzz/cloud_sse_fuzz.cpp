// The cloud answer's stream over any bytes: each line through the round reader (data
// lines parsed and applied to the Turn), then the tool round's input check of every block.
// Invariants: blocks never pass the index bound, no joined input passes its bound, the
// rehydrated text the tab got never holds half a placeholder of the map.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = ormek_top::claude_ai::detail;
  namespace vm = ormek_top::vesk_moe;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ormek_veil::VeilMap map;
  (void)map.placeholder_for(ormek_veil::Kind::EMAIL, "ann@example.org");
  auto [tx, rx] = vm::stream_channel();
  d::RoundReader reader(map, tx);
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    if (!reader.line(in.substr(at, nl - at))) break;
    at = nl + 1;
  }
  const d::RoundRead read = reader.finish();
  if (read.turn.blocks.size() > d::kMaxIndex + 1) __builtin_trap();
  for (const auto& [index, text] : read.turn.partial_inputs)
    if (index > d::kMaxIndex || text.size() > d::kMaxToolInput) __builtin_trap();
  for (const auto& b : read.turn.blocks) {
    if (!b) continue;
    if (const auto* input = b->if_contains("input")) (void)d::input_problem(*input, boost::json::object());
  }
  while (auto ev = rx.try_recv()) {
    if (auto* t = std::get_if<vm::EvText>(&*ev); t != nullptr && t->text.find("[EMAIL_1]") != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
