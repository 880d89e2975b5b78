// The pool reads both shielded operations share.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "http.hpp"
#include "json_util.hpp"

namespace ormek_top::mine_local_api::shield_ops {

struct PoolGen {
  bool v7 = false;
  uint32_t epoch = 0;
};

inline std::variant<PoolGen, std::string> pool_v7_epoch(HttpSession& http, const std::string& base) {
  auto r = http.get(base + "/v1/shielded/anchor");
  if (!r.ok())
    return "could not read the shielded anchor (" + r.error() + ") — not guessing the note generation";
  if (r->status >= 400)
    return "could not read the shielded anchor (HTTP status " + std::to_string(r->status) +
           ") — not guessing the note generation";
  auto parsed = jsonu::parse(r->body);
  if (!parsed.value) return "bad /v1/shielded/anchor response: " + parsed.error;
  const auto& d = jsonu::data_or_self(*parsed.value);
  const auto* v7 = jsonu::member(d, "v7");
  auto epoch = v7 ? jsonu::as_u64(jsonu::member(*v7, "epoch")) : std::nullopt;
  if (!epoch) return PoolGen{false, 0};
  return PoolGen{true, static_cast<uint32_t>(*epoch)};
}

}  // namespace ormek_top::mine_local_api::shield_ops
