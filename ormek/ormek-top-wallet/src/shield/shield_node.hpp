// The node replies both shielded operations read, as pure readers (fuzzed) and the
// requests around them.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::mine_local_api::shield_ops {

inline constexpr std::string_view kAmountText = "amount must be a positive base-10 integer string (raw units)";

inline std::string hex_of(const std::array<uint8_t, 32>& w) { return vesk_core::hex_encode(w); }

struct PoolGen {
  bool v7 = false;
  uint32_t epoch = 0;
};

// GET /v1/shielded/anchor's body: v7 with the low 32 bits of `v7.epoch` (inside `data`
// when present) when that is an unsigned integer, else v1.
inline std::variant<PoolGen, std::string> read_anchor_reply(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return "bad /v1/shielded/anchor response: " + parsed.error;
  const auto& d = jsonu::data_or_self(*parsed.value);
  const auto* v7 = jsonu::member(d, "v7");
  auto epoch = v7 ? jsonu::as_u64(jsonu::member(*v7, "epoch")) : std::nullopt;
  if (!epoch) return PoolGen{false, 0};
  return PoolGen{true, static_cast<uint32_t>(*epoch)};
}

inline std::variant<PoolGen, std::string> pool_v7_epoch(HttpSession& http, const std::string& base) {
  auto r = http.get(base + "/v1/shielded/anchor");
  if (!r.ok())
    return "could not read the shielded anchor (" + r.error() + ") — not guessing the note generation";
  if (r->status >= 400)
    return "could not read the shielded anchor (HTTP status " + std::to_string(r->status) +
           ") — not guessing the note generation";
  return read_anchor_reply(r->body);
}

// GET /v1/shielded/has's body: whether the commitment is in the pool, or the refusal.
inline std::variant<bool, std::string> read_has_reply(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return "bad /v1/shielded/has response from the node: " + parsed.error;
  const auto* ok = jsonu::member(*parsed.value, "ok");
  if (ok && ok->is_bool() && ok->get_bool()) {
    const auto* present = jsonu::member(*parsed.value, "present");
    if (!present || !present->is_bool()) return std::string("/v1/shielded/has answered without a boolean 'present'");
    return present->get_bool();
  }
  return "the node refused a commitment-membership query: " +
         jsonu::as_string(jsonu::member(*parsed.value, "error")).value_or("unknown error");
}

// GET /v1/shielded/leaves's body: the text leaves in order, the capacity (32768 when
// missing) and the epoch when given; or the refusal.
struct LeavesView {
  std::vector<std::string> leaves;
  uint64_t capacity = 32768;
  std::optional<uint32_t> epoch;
};
inline std::variant<LeavesView, std::string> read_leaves_reply(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return "bad leaves response: " + parsed.error;
  const auto* list = jsonu::member(*parsed.value, "leaves");
  if (!list || !list->is_array()) return std::string("leaves response missing 'leaves'");
  LeavesView v;
  for (const auto& l : list->get_array())
    if (l.is_string()) v.leaves.emplace_back(l.get_string());
  if (auto c = jsonu::as_u64(jsonu::member(*parsed.value, "capacity"))) v.capacity = *c;
  if (auto e = jsonu::as_u64(jsonu::member(*parsed.value, "epoch"))) v.epoch = static_cast<uint32_t>(*e);
  return v;
}

// GET /v1/shielded/nullifiers's body: the text elements, lower-cased; empty on any fault.
inline std::set<std::string> read_nullifiers_reply(std::string_view body) {
  std::set<std::string> out;
  auto parsed = jsonu::parse(body);
  const auto* list = parsed.value ? jsonu::member(*parsed.value, "nullifiers") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& n : list->get_array()) {
    if (!n.is_string()) continue;
    std::string s(n.get_string());
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.insert(std::move(s));
  }
  return out;
}

}  // namespace ormek_top::mine_local_api::shield_ops
