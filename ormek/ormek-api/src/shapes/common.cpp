#include "ormek_api/shapes/common.hpp"

#include "ormek_api/shapes/nation.hpp"

namespace ormek_api::shapes {

bool codec::Raw::json_read(vesk_codec::JsonReader& r, RawJson& v) {
  size_t start = r.offset();
  if (!r.skip_value()) return false;
  auto in = r.input();
  v.text.assign(reinterpret_cast<const char*>(in.data()) + start, r.offset() - start);
  while (!v.text.empty() && (v.text.front() == ' ' || v.text.front() == '\t' || v.text.front() == '\n' ||
                             v.text.front() == '\r'))
    v.text.erase(0, 1);
  return true;
}

bool U64Text::json_read(vesk_codec::JsonReader& r, uint64_t& v) {
  u128 x = 0;
  if (!vesk_codec::AmountU128::json_read(r, x)) return false;
  if (x > UINT64_MAX) return r.fail_here("number too large to fit in target type");
  v = uint64_t(x);
  return true;
}

std::string value_text(const vesk_codec::JsonValue& v) {
  return vesk_codec::to_json_string<vesk_codec::GenericJson>(v);
}

vesk_codec::JsonValue amount_value(u128 v) {
  char buf[48];
  size_t n = vesk_codec::format_u128(v, buf);
  return vesk_codec::JsonValue::string(std::string(buf, n));
}

vesk_codec::JsonValue opt_amount_value(const std::optional<u128>& v) {
  return v ? amount_value(*v) : vesk_codec::JsonValue::null();
}

}  // namespace ormek_api::shapes
