// A step's tool calls from any bytes: the dispatch never fails, appends at most one tool
// message a call, keeps every result it sends back within 2,000 bytes of valid UTF-8
// (before masking), and sends an Action only as its last event. The proposal check and
// the number reader take any text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/detail.hpp"
#include "vesk_core/text.hpp"
#include "runtime/detail.hpp"

namespace at = ormek_top::ai_tools;
namespace vm = ormek_top::vesk_moe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = all.find('\n');
  const std::string_view calls_text = all.substr(0, cut);
  const std::string_view words = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);

  for (double n : at::numbers_in(words))
    if (!(n >= 0)) __builtin_trap();
  (void)at::proposal_matches_user(words.substr(0, 64), static_cast<double>(data[0]), {std::string(words)});

  auto parsed = vm::detail::parse_json(calls_text);
  if (!parsed) return 0;
  std::vector<vesk_codec::JsonValue> calls =
      parsed->kind == vesk_codec::JsonValue::Kind::Array ? parsed->items : std::vector{*parsed};
  if (calls.size() > 8) calls.resize(8);
  std::vector<vesk_codec::JsonValue> messages;
  std::vector<at::Scope> granted;
  for (at::Scope s = 0; s < 4; ++s)
    if (data[0] & (1u << s)) granted.push_back(s);
  const std::vector<std::string> user = {std::string(words)};
  std::vector<ormek_veil::Replacement> masked;
  ormek_veil::VeilMap map;
  auto [tx, rx] = vm::stream_channel();
  at::DispatchCtx ctx{messages, granted, user, "http://127.0.0.1:1", (data[0] & 0x10) ? &map : nullptr, masked, tx};
  ctx.run = [&](std::string_view name, const vesk_codec::JsonValue& args, std::string_view) {
    vesk_codec::JsonValue v = vesk_codec::JsonValue::object();
    v.members["echo"] = args;
    v.members["name"] = vesk_codec::JsonValue::string(std::string(name));
    return at::ReadResult{std::move(v), "note"};
  };
  const auto end = at::dispatch_calls(calls, ctx);
  if (messages.size() > calls.size()) __builtin_trap();
  bool action = false;
  while (auto ev = rx.try_recv()) {
    if (action) __builtin_trap();
    action = std::holds_alternative<vm::EvAction>(*ev);
  }
  if (action != (end == at::Dispatched::ended)) __builtin_trap();
  for (const auto& m : messages) {
    const std::string& c = m.members.at("content").text;
    if (!(data[0] & 0x10) && c.size() > 2000) __builtin_trap();
    if (!(data[0] & 0x10) && !vesk_core::is_valid_utf8(c) && vesk_core::is_valid_utf8(calls_text)) __builtin_trap();
  }
  return 0;
}
