#include "vesk_p2p/network/combo.hpp"

#include <boost/json.hpp>

namespace vesk_p2p::network {

std::optional<ComboAffinityFields> parse_combo_affinity(vesk_core::ByteSpan payload) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 32;
  boost::json::monotonic_resource mr;
  auto v = boost::json::parse(vesk_core::as_chars(payload), ec, &mr, opts);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto num = [](const boost::json::value* x) -> std::optional<double> {
    if (!x) return std::nullopt;
    if (x->is_double()) return x->get_double();
    if (x->is_int64()) return static_cast<double>(x->get_int64());
    if (x->is_uint64()) return static_cast<double>(x->get_uint64());
    return std::nullopt;
  };
  auto* c = o.if_contains("crate");
  auto p = num(o.if_contains("predicted_ms"));
  auto f = num(o.if_contains("confidence"));
  if (!c || !c->is_string() || !p || !f) return std::nullopt;
  return ComboAffinityFields{std::string(c->get_string()), *p, *f};
}

}  // namespace vesk_p2p::network
