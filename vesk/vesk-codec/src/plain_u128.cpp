/*
 * Reads unsigned 128-bit integers from JSON, MessagePack and buffered values. PlainU128 leaves
 * JSON number scanning to the reader and also takes 16 big-endian bytes in the other two forms.
 * NumU128 walks the JSON digits itself.
 */
#include "vesk_codec/codecs.hpp"
#include "vesk_core/bytes.hpp"

namespace vesk_codec {

bool PlainU128::json_read(JsonReader& r, u128& v) {
  int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonExactNumber n;
    if (!r.exact_number(n)) return false;
    if (n.kind == JsonExactNumber::U64) {
      v = n.u;
      return true;
    }
    if (n.kind == JsonExactNumber::I64) return r.fail_here(invalid_value(Unexpected::signed_(n.i), "u128", Source::Json));
    AmountError e;
    // A number that is neither U64 nor I64 is judged by its text: 18446744073709551616 (2^64) is
    // all digits and goes to parse_u128, while 1.5 falls through to the float type error.
    bool digits_only = n.text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only && parse_u128(n.text, v, e)) return true;
    // A minus sign ends here too, so -1.5 gives a range error, not a type error.
    if (digits_only || n.text[0] == '-') return r.fail_here("number out of range");
    double d;
    const uint8_t* start = reinterpret_cast<const uint8_t*>(n.text.data());
    if (!JsonReader::number_as_double(start, start + n.text.size(), d)) return r.fail_here("number out of range");
    return r.fail_here(invalid_type(Unexpected::float_(d), "u128", Source::Json));
  }
  return detail::json_type_error(r, "u128");
}

bool PlainU128::mp_read(MpReader& r, const MpHead& h, u128& v) {
  switch (h.kind) {
    case MpHead::U8: case MpHead::U16: case MpHead::U32: case MpHead::U64:
      v = h.u;
      return true;
    case MpHead::I8: case MpHead::I16: case MpHead::I32: case MpHead::I64:
      // A negative value would otherwise read as its two's complement (-1 -> 2^128 - 1).
      if (h.i < 0) return r.fail(invalid_value(Unexpected::signed_(h.i), "u128", Source::Msgpack));
      v = u128(h.i);
      return true;
    case MpHead::Bin:
      if (h.marker == 0xc4) {
        if (h.len != 16) return r.fail(detail::mp_length_mismatch(16));
        // The first eight bytes are the high half. Widening comes before the shift, since shifting
        // a 64-bit value by 64 is undefined.
        v = (u128(vesk_core::load_be64(h.data)) << 64) | vesk_core::load_be64(h.data + 8);
        return true;
      }
      break;
    case MpHead::Array:
      // A fixarray holds at most 15 elements, so its length can never be 16; other array headers
      // get the marker error.
      if (h.marker >= 0x90 && h.marker <= 0x9f) return r.fail(detail::mp_length_mismatch(16));
      break;
    default:
      break;
  }
  return r.fail("wrong msgpack marker " + mp_marker_name(h.marker));
}

bool PlainU128::buf_read(BufCtx& c, BufRef b, u128& v) {
  if (b.is_unsigned()) {
    v = b.as_u64();
    return true;
  }
  if (b.is_signed()) {
    if (b.as_i64() < 0) return c.fail(invalid_value(Unexpected::signed_(b.as_i64()), "u128", c.src));
    v = u128(b.as_i64());
    return true;
  }
  if (b.kind() == BufKind::Bytes) {
    auto d = b.bytes();
    if (d.size() != 16) return c.fail(invalid_length(d.size(), "16 bytes"));
    v = (u128(vesk_core::load_be64(d.data())) << 64) | vesk_core::load_be64(d.data() + 8);
    return true;
  }
  return detail::buf_type_error(c, b, "u128");
}

}  // namespace vesk_codec

namespace vesk_codec {

bool NumU128::json_read(JsonReader& r, u128& v) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax("EOF while parsing a value");
  auto in = r.input();
  const uint8_t* p = in.data() + r.offset();
  const uint8_t* end = in.data() + in.size();
  bool neg = false;
  if (*p == '-') {
    neg = true;
    r.bump();
    ++p;
  }
  if (p >= end) return r.fail_here("invalid number");
  if (*p == '0') {
    r.bump();
    if (p + 1 < end && p[1] >= '0' && p[1] <= '9') return r.fail_syntax("invalid number");
    v = 0;
    // -0 is refused like other negatives.
    return neg ? r.fail_here("number out of range") : true;
  }
  if (*p < '1' || *p > '9') {
    r.bump();
    return r.fail_here("invalid number");
  }
  u128 x = 0;
  bool overflow = false;
  // Stops at the first non-digit and leaves the rest unread: 1.5 yields 1 with `.5` still in the
  // reader.
  while (p < end && *p >= '0' && *p <= '9') {
    u128 d = u128(*p - '0');
    // Tests before multiplying, as u128 wraps silently. The maximum ends in 5: with x holding its
    // other digits, d = 5 passes and d = 6 overflows. The flag then sticks while remaining digits
    // are consumed.
    if (x > (~u128(0) - d) / 10) overflow = true;
    else x = x * 10 + d;
    ++p;
    r.bump();
  }
  if (neg || overflow) return r.fail_here("number out of range");
  v = x;
  return true;
}

}  // namespace vesk_codec
