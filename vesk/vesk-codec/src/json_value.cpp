/*
 * Converts between JSON text and an in-memory JsonValue tree by recursive descent, one call per
 * nested value. Numbers stay as text in both directions, so reading and then writing one does not
 * round it through a double. Reading stops at the first failure and returns false up through the
 * callers.
 */
#include "vesk_codec/json_value.hpp"

#include <cmath>

namespace vesk_codec {

JsonValue JsonValue::f64(double d) {
  // NaN and the infinities have no JSON number form, so they become null.
  if (!std::isfinite(d)) return JsonValue{};
  char buf[40];
  return number(std::string(buf, format_json_f64(d, buf)));
}

void GenericJson::json_write(JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: w.null(); return;
    case JsonValue::Kind::Bool: w.boolean(v.boolean); return;
    case JsonValue::Kind::Number: w.raw(v.text); return;
    case JsonValue::Kind::String: w.string(v.text); return;
    case JsonValue::Kind::Array:
      w.begin_array();
      for (size_t i = 0; i < v.items.size(); ++i) {
        w.element(i == 0);
        json_write(w, v.items[i]);
      }
      w.end_array(v.items.empty());
      return;
    case JsonValue::Kind::Object: {
      w.begin_object();
      bool first = true;
      for (const auto& [k, m] : v.members) {
        w.key(k, first);
        first = false;
        json_write(w, m);
      }
      w.end_object(v.members.empty());
      return;
    }
  }
}

// The target is assigned before the value is fully read, so a false return can leave it partly
// filled.
bool GenericJson::json_read(JsonReader& r, JsonValue& v) {
  int c = r.peek();
  switch (c) {
    case -1: return r.fail_syntax("EOF while parsing a value");
    case 'n': v = JsonValue{}; return r.literal("null");
    case 't': v = JsonValue{}; v.kind = JsonValue::Kind::Bool; v.boolean = true; return r.literal("true");
    case 'f': v = JsonValue{}; v.kind = JsonValue::Kind::Bool; return r.literal("false");
    case '"': {
      std::string_view s;
      if (!r.str(s)) return false;
      v = JsonValue::string(std::string(s));
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      v = JsonValue::array();
      bool first = true, more;
      for (;;) {
        if (!r.seq_next(first, more)) return false;
        if (!more) break;
        r.push_element(v.items.size());
        v.items.emplace_back();
        // A failure returns before pop_path, leaving the element's path entry in the reader; only
        // a completed element removes it.
        if (!json_read(r, v.items.back())) return false;
        r.pop_path();
      }
      r.bump();
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      v = JsonValue::object();
      bool first = true, more;
      for (;;) {
        if (!r.map_next(first, more)) return false;
        if (!more) break;
        std::string_view k;
        if (!r.key(k)) return false;
        std::string key(k);
        if (!r.colon()) return false;
        r.push_member(key);
        JsonValue m;
        if (!json_read(r, m)) return false;
        r.pop_path();
        // A repeated key replaces the earlier value: {"a":1,"a":2} ends with a single member a
        // holding 2.
        v.members.insert_or_assign(std::move(key), std::move(m));
      }
      r.bump();
      r.leave();
      return true;
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return r.fail_syntax("expected value");
      size_t start = r.offset();
      JsonExactNumber n;
      if (!r.exact_number(n)) return false;
      auto in = r.input();
      // The parsed number only validates and advances; the value keeps the input slice, so 1.50
      // starting at offset 3 ends at 7 and is stored as those four characters.
      v = JsonValue::number(std::string(reinterpret_cast<const char*>(in.data()) + start, r.offset() - start));
      return true;
    }
  }
}

}  // namespace vesk_codec
