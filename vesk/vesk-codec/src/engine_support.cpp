#include "vesk_codec/engine_support.hpp"

#include <cstdlib>
#include <cstring>

namespace vesk_codec {

std::string StructName::expecting() const {
  std::string s = enum_name.empty() ? "struct " : "struct variant ";
  if (!enum_name.empty()) {
    s += enum_name;
    s += "::";
  }
  s += name;
  return s;
}

std::string StructName::expecting_len(uint64_t fields) const {
  if (enum_name.empty()) return struct_with_elements(name, fields);
  return struct_variant_with_elements(enum_name, name, fields);
}

namespace detail {

bool json_type_error(JsonReader& r, std::string_view expected) {
  Unexpected u;
  if (!r.peek_unexpected(u)) return false;
  return r.fail_here(invalid_type(u, expected, Source::Json));
}

bool mp_type_error(MpReader& r, const MpHead& h, std::string_view expected) {
  if (h.kind == MpHead::Reserved) return r.fail("wrong msgpack marker Reserved");
  if (h.kind == MpHead::Str && !valid_utf8(h.data, h.len))
    return r.fail("string found to be invalid utf8: " + utf8_error_text(h.text()));
  return r.fail(invalid_type(mp_unexpected(h), expected, Source::Msgpack));
}

bool buf_type_error(BufCtx& c, BufRef v, std::string_view expected) {
  return c.fail(invalid_type(v.unexpected(), expected, c.src));
}

bool mp_text(MpReader& r, const MpHead& h, std::string_view& out) {
  if (h.kind == MpHead::Str) {
    if (!valid_utf8(h.data, h.len)) return r.fail("string found to be invalid utf8: " + utf8_error_text(h.text()));
    out = h.text();
    return true;
  }
  if (h.kind == MpHead::Bin) {
    if (!valid_utf8(h.data, h.len))
      return r.fail(invalid_value(Unexpected::of(Unexpected::Bytes), "a string", Source::Msgpack));
    out = h.text();
    return true;
  }
  return mp_type_error(r, h, "a string");
}

bool buf_text(BufCtx& c, BufRef v, std::string_view& out) {
  BufKind k = v.kind();
  if (k == BufKind::Str) {
    out = v.text();
    return true;
  }
  if (k == BufKind::Bytes) {
    auto b = v.bytes();
    if (!valid_utf8(b.data(), b.size()))
      return c.fail(invalid_value(Unexpected::of(Unexpected::Bytes), "a string", c.src));
    out = v.text();
    return true;
  }
  return buf_type_error(c, v, "a string");
}

std::string mp_length_mismatch(uint64_t n) {
  return "array had incorrect length, expected " + std::to_string(n);
}

namespace {

bool by_name(std::string_view name, const EnumMeta& m, int& idx, bool lossy_message, Error& err) {
  idx = find_name(m.names, name);
  if (idx >= 0) return true;
  if (m.fallback >= 0) {
    idx = m.fallback;
    return true;
  }
  if (lossy_message) {
    std::string shown = utf8_lossy(name);
    err = unknown_variant(shown, m.names);
  } else {
    err = unknown_variant(name, m.names);
  }
  return false;
}

}  // namespace

bool json_variant_id(JsonReader& r, const EnumMeta& m, int& idx) {
  if (r.peek() != '"') {
    // The tagged-record reader names a number that is not a 64-bit integer "number"
    // here, unlike the record fields, which name it floating point.
    int c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      JsonExactNumber n;
      if (!r.exact_number(n)) return false;
      if (n.kind == JsonExactNumber::Text)
        return r.fail_here(invalid_type(Unexpected::of(Unexpected::Number), "variant identifier", Source::Json));
      Unexpected u = n.kind == JsonExactNumber::U64 ? Unexpected::unsigned_(n.u) : Unexpected::signed_(n.i);
      return r.fail_here(invalid_type(u, "variant identifier", Source::Json));
    }
    return json_type_error(r, "variant identifier");
  }
  std::string_view s;
  if (!r.str(s)) return false;
  Error e;
  if (!by_name(s, m, idx, false, e)) return r.fail_here(std::move(e));
  return true;
}

bool mp_variant_id(MpReader& r, const MpHead& h, const EnumMeta& m, int& idx) {
  Error e;
  switch (h.kind) {
    case MpHead::Str:
      if (!valid_utf8(h.data, h.len)) {
        idx = find_name(m.names, h.text());
        if (idx >= 0) return true;
        if (m.fallback >= 0) {
          idx = m.fallback;
          return true;
        }
        return r.fail("string found to be invalid utf8: " + utf8_error_text(h.text()));
      }
      if (!by_name(h.text(), m, idx, false, e)) return r.fail(std::move(e));
      return true;
    case MpHead::Bin:
      if (!by_name(h.text(), m, idx, true, e)) return r.fail(std::move(e));
      return true;
    case MpHead::U8: case MpHead::U16: case MpHead::U32: case MpHead::U64:
      if (h.u >= m.names.size())
        return r.fail(invalid_value(Unexpected::unsigned_(h.u), variant_index_text(m.names.size()), Source::Msgpack));
      idx = int(h.u);
      return true;
    default:
      return mp_type_error(r, h, "variant identifier");
  }
}

bool buf_variant_id(BufCtx& c, BufRef v, const EnumMeta& m, int& idx) {
  Error e;
  switch (v.kind()) {
    case BufKind::Str:
      if (!by_name(v.text(), m, idx, false, e)) return c.fail(std::move(e));
      return true;
    case BufKind::Bytes:
      if (!by_name(v.text(), m, idx, true, e)) return c.fail(std::move(e));
      return true;
    case BufKind::U8:
    case BufKind::U64:
      if (v.as_u64() >= m.names.size())
        return c.fail(invalid_value(Unexpected::unsigned_(v.as_u64()), variant_index_text(m.names.size()), c.src));
      idx = int(v.as_u64());
      return true;
    default:
      return buf_type_error(c, v, "variant identifier");
  }
}

namespace {
constexpr std::string_view kCapText = "buffered value exceeds its memory limit";
std::string tagged_expecting(const EnumMeta& m) { return "internally tagged enum " + std::string(m.name); }
}  // namespace

bool json_tag_search(JsonReader& r, const EnumMeta& m, Buffered& arena, int& idx, BufRef& body) {
  idx = -1;
  int c = r.peek();
  uint32_t h;
  if (c == '{') {
    if (!r.enter()) return false;
    if (!arena.open(BufKind::Map, h)) return r.fail_here(kCapText);
    uint32_t n = 0;
    bool first = true, more;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      std::string_view k;
      if (!r.key(k)) return false;
      if (k == m.tag) {
        if (idx >= 0) return r.fail_here(duplicate_field(m.tag));
        if (!r.colon()) return false;
        r.push_member(k);
        if (!json_variant_id(r, m, idx)) return false;
        r.pop_path();
        continue;
      }
      if (!r.colon()) return false;
      r.push_member(k);
      if (!arena.push_text(BufKind::Str, k)) return r.fail_here(kCapText);
      uint32_t child;
      if (!arena.from_json(r, child)) return false;
      r.pop_path();
      ++n;
    }
    r.bump();
    r.leave();
    arena.close(h, n);
    if (idx < 0) return r.fail_here(missing_field(m.tag));
    body = arena.ref(h);
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    bool first = true, more;
    if (!r.seq_next(first, more)) return false;
    if (!more) {
      r.bump();
      r.leave();
      return r.fail_here(missing_field(m.tag));
    }
    r.push_element(0);
    if (!json_variant_id(r, m, idx)) return false;
    r.pop_path();
    if (!arena.open(BufKind::Seq, h)) return r.fail_here(kCapText);
    uint32_t n = 0;
    for (;;) {
      if (!r.seq_next(first, more)) return false;
      if (!more) break;
      r.push_element(n + 1);
      uint32_t child;
      if (!arena.from_json(r, child)) return false;
      r.pop_path();
      ++n;
    }
    r.bump();
    r.leave();
    arena.close(h, n);
    body = arena.ref(h);
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonExactNumber num;
    if (!r.exact_number(num)) return false;
    if (num.kind == JsonExactNumber::U64)
      return r.fail_here(invalid_type(Unexpected::unsigned_(num.u), tagged_expecting(m), Source::Json));
    if (num.kind == JsonExactNumber::I64)
      return r.fail_here(invalid_type(Unexpected::signed_(num.i), tagged_expecting(m), Source::Json));
    // Under plain messages such a number is what it reads as, a float; otherwise it is
    // held as its text, a one-entry map without the tag.
    if (m.plain) {
      const std::string text(num.text);
      return r.fail_here(invalid_type(Unexpected::float_(std::strtod(text.c_str(), nullptr)), tagged_expecting(m),
                                      Source::Json));
    }
    return r.fail_here(missing_field(m.tag));
  }
  Unexpected u;
  if (!r.peek_unexpected(u)) return false;
  return r.fail_here(invalid_type(u, tagged_expecting(m), Source::Json));
}

bool json_checked_skip(JsonReader& r, Buffered& scratch) {
  if (!r.colon()) return false;
  scratch.clear();
  uint32_t at;
  return scratch.from_json(r, at);
}

bool mp_tag_search(MpReader& r, const MpHead& h, const EnumMeta& m, Buffered& arena, int& idx, BufRef& body) {
  idx = -1;
  uint32_t at;
  if (h.kind == MpHead::Map) {
    if (!r.enter()) return false;
    if (!arena.open(BufKind::Map, at)) return r.fail(kCapText);
    uint32_t n = 0;
    for (uint32_t k = 0; k < h.len; ++k) {
      MpHead kh;
      if (!r.next(kh)) return false;
      if ((kh.kind == MpHead::Str || kh.kind == MpHead::Bin) && kh.text() == m.tag) {
        if (idx >= 0) return r.fail(duplicate_field(m.tag));
        MpHead vh;
        if (!r.next(vh) || !mp_variant_id(r, vh, m, idx)) return false;
        continue;
      }
      uint32_t child;
      if (!arena.from_msgpack_head(r, kh, child) || !arena.from_msgpack(r, child)) return false;
      ++n;
    }
    r.leave();
    arena.close(at, n);
    if (idx < 0) return r.fail(missing_field(m.tag));
    body = arena.ref(at);
    return true;
  }
  if (h.kind == MpHead::Array) {
    if (!r.enter()) return false;
    if (h.len == 0) return r.fail(missing_field(m.tag));
    MpHead vh;
    if (!r.next(vh) || !mp_variant_id(r, vh, m, idx)) return false;
    if (!arena.open(BufKind::Seq, at)) return r.fail(kCapText);
    for (uint32_t k = 1; k < h.len; ++k) {
      uint32_t child;
      if (!arena.from_msgpack(r, child)) return false;
    }
    r.leave();
    arena.close(at, h.len - 1);
    body = arena.ref(at);
    return true;
  }
  return mp_type_error(r, h, tagged_expecting(m));
}

bool buf_tag_search(BufCtx& c, BufRef v, const EnumMeta& m, int& idx, uint32_t& skip_entry, uint32_t& seq_from) {
  idx = -1;
  skip_entry = UINT32_MAX;
  seq_from = 0;
  BufKind k = v.kind();
  if (k == BufKind::Map) {
    BufRef e = v.first();
    for (uint32_t i = 0, n = v.count(); i < n; ++i) {
      BufRef val = e.next();
      BufKind kk = e.kind();
      if ((kk == BufKind::Str || kk == BufKind::Bytes) && e.text() == m.tag) {
        if (idx >= 0) return c.fail(duplicate_field(m.tag));
        if (!buf_variant_id(c, val, m, idx)) return false;
        skip_entry = i;
      }
      e = val.next();
    }
    if (idx < 0) return c.fail(missing_field(m.tag));
    return true;
  }
  if (k == BufKind::Seq) {
    if (v.count() == 0) return c.fail(missing_field(m.tag));
    if (!buf_variant_id(c, v.first(), m, idx)) return false;
    seq_from = 1;
    return true;
  }
  return buf_type_error(c, v, tagged_expecting(m));
}

bool buf_unit_body(BufCtx& c, BufRef v, const EnumMeta& m, int idx, uint32_t, uint32_t seq_from) {
  BufKind k = v.kind();
  if (k == BufKind::Map) return true;
  if (k == BufKind::Seq) {
    uint32_t n = v.count() - seq_from;
    if (n != 0) return c.fail(invalid_length(n, elements_in_sequence(0)));
    return true;
  }
  std::string exp = "unit variant ";
  exp += m.name;
  exp += "::";
  exp += m.names[size_t(idx)];
  return buf_type_error(c, v, exp);
}

Error unit_where_body(Shape s, Source src) {
  return invalid_type(Unexpected::of(Unexpected::UnitVariant),
                      s == Shape::Newtype ? "newtype variant" : "struct variant", src);
}

bool json_external_begin(JsonReader& r, const EnumMeta& m, int& idx, bool& has_body) {
  int c = r.peek();
  if (c == '"') {
    std::string_view s;
    if (!r.str(s)) return false;
    idx = find_name(m.names, s);
    if (idx < 0) return r.fail_here(unknown_variant(s, m.names));
    if (m.shapes[size_t(idx)] != Shape::Unit) return r.fail_here(unit_where_body(m.shapes[size_t(idx)], Source::Json));
    has_body = false;
    return true;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    int k = r.peek();
    if (k == '}') return r.fail_syntax("expected value");
    if (k < 0) return r.fail_syntax("EOF while parsing an object");
    if (k != '"') return r.fail_syntax("key must be a string");
    std::string_view s;
    if (!r.str(s)) return false;
    idx = find_name(m.names, s);
    if (idx < 0) return r.fail_here(unknown_variant(s, m.names));
    if (!r.colon()) return false;
    has_body = true;
    return true;
  }
  if (c < 0) return r.fail_syntax("EOF while parsing a value");
  return r.fail_syntax("expected value");
}

bool json_external_end(JsonReader& r) {
  int c = r.peek();
  if (c == '}') {
    r.bump();
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_syntax("EOF while parsing an object");
  return r.fail_syntax("expected value");
}

bool mp_external_begin(MpReader& r, const MpHead& h, const EnumMeta& m, int& idx, bool& has_body) {
  if (h.kind == MpHead::Map) {
    if (h.len != 1) return r.fail(mp_length_mismatch(h.len));
    if (!r.enter()) return false;
    MpHead kh;
    if (!r.next(kh) || !mp_variant_id(r, kh, m, idx)) return false;
    has_body = true;
    return true;
  }
  if (!mp_variant_id(r, h, m, idx)) return false;
  if (m.shapes[size_t(idx)] != Shape::Unit) return r.fail(unit_where_body(m.shapes[size_t(idx)], Source::Msgpack));
  has_body = false;
  return true;
}

bool buf_external_begin(BufCtx& c, BufRef v, const EnumMeta& m, int& idx, BufRef& body, bool& has_body) {
  BufKind k = v.kind();
  if (k == BufKind::Map) {
    if (v.count() != 1) return c.fail(invalid_value(Unexpected::of(Unexpected::Map), "map with a single key", c.src));
    if (!buf_variant_id(c, v.first(), m, idx)) return false;
    body = v.first().next();
    has_body = true;
    return true;
  }
  if (k == BufKind::Str) {
    if (!buf_variant_id(c, v, m, idx)) return false;
    if (m.shapes[size_t(idx)] != Shape::Unit) return c.fail(unit_where_body(m.shapes[size_t(idx)], c.src));
    has_body = false;
    return true;
  }
  return buf_type_error(c, v, "string or map");
}

}  // namespace detail
}  // namespace vesk_codec
