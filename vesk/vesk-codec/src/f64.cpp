#include <cmath>

#include "vesk_codec/codecs.hpp"

namespace vesk_codec {

void F64::json_write(JsonWriter& w, double v) {
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  Sink& s = w.sink();
  uint8_t* o = s.reserve(40);
  s.commit(format_json_f64(v, reinterpret_cast<char*>(o)));
}

bool F64::json_read(JsonReader& r, double& v) {
  int c = r.peek();
  if (c == 'n') {
    if (!r.literal("null")) return false;
    v = std::nan("");
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    if (!r.number(n)) return false;
    v = n.kind == JsonNumber::U64 ? double(n.u) : n.kind == JsonNumber::I64 ? double(n.i) : n.f;
    return true;
  }
  return detail::json_type_error(r, "f64");
}

bool F64::mp_read(MpReader& r, const MpHead& h, double& v) {
  if (h.kind == MpHead::F32 || h.kind == MpHead::F64) v = h.f;
  else if (h.is_unsigned()) v = double(h.u);
  else if (h.is_signed()) v = double(h.i);
  else if (h.kind == MpHead::Nil) v = std::nan("");
  else return detail::mp_type_error(r, h, "f64");
  return true;
}

bool F64::buf_read(BufCtx& c, BufRef b, double& v) {
  BufKind k = b.kind();
  if (k == BufKind::F32 || k == BufKind::F64) v = b.as_f64();
  else if (b.is_unsigned()) v = double(b.as_u64());
  else if (b.is_signed()) v = double(b.as_i64());
  else if (k == BufKind::Unit || k == BufKind::None) v = std::nan("");
  else return detail::buf_type_error(c, b, "f64");
  return true;
}

}  // namespace vesk_codec
