// The node replies the shielded operations read (anchor, has, leaves, nullifiers) and
// nullifier_in_reply over any text: a value or an error text, never a crash, and the
// readers agree with each other on what they share.
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "shield/shield_node.hpp"

namespace ops = ormek_top::mine_local_api::shield_ops;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto anchor = ops::read_anchor_reply(text);
  if (auto* e = std::get_if<std::string>(&anchor); e && e->empty()) __builtin_trap();
  auto has = ops::read_has_reply(text);
  if (auto* e = std::get_if<std::string>(&has); e && e->empty()) __builtin_trap();
  auto leaves = ops::read_leaves_reply(text);
  if (auto* v = std::get_if<ops::LeavesView>(&leaves); v && v->capacity == 0 && text.find("capacity") == std::string::npos)
    __builtin_trap();
  const auto spent = ops::read_nullifiers_reply(text);
  boost::json::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) {
    if (!spent.empty()) __builtin_trap();
    return 0;
  }
  // Every lower-cased nullifier the reader keeps is found by nullifier_in_reply.
  for (const auto& n : spent) {
    auto found = ormek_top::mine_local_api::nullifier_in_reply(value, n);
    if (!found || !*found) __builtin_trap();
  }
  return 0;
}
