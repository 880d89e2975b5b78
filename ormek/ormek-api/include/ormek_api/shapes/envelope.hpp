// ApiResponse<T>: the answer envelope {ok, data, error, ts} in which handlers answer.
// Written in that order; `data` and `error` are left out, key included, when absent; a
// present `data` whose value writes as null is still written. `ts` is Unix milliseconds
// and 0 before 1970; callers pass it (the clock belongs to the caller).
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

template <class T>
struct ApiResponse {
  bool ok = false;
  std::optional<T> data;
  std::optional<std::string> error;
  uint64_t ts = 0;

  static ApiResponse success(T value, uint64_t ts_ms) {
    ApiResponse r;
    r.ok = true;
    r.data = std::move(value);
    r.ts = ts_ms;
    return r;
  }
  static ApiResponse failure(std::string message, uint64_t ts_ms) {
    ApiResponse r;
    r.error = std::move(message);
    r.ts = ts_ms;
    return r;
  }
};

// Writes an envelope whose data is written through codec C.
template <class C = vesk_codec::Nested>
struct Envelope {
  template <class T>
  static void json_write(vesk_codec::JsonWriter& w, const ApiResponse<T>& v) {
    w.begin_object();
    w.key("ok", true);
    w.boolean(v.ok);
    if (v.data) {
      w.key("data", false);
      C::json_write(w, *v.data);
    }
    if (v.error) {
      w.key("error", false);
      w.string(*v.error);
    }
    w.key("ts", false);
    w.u64(v.ts);
    w.end_object(false);
  }
};

// The codec of a data value by its type: text, flag, number and generic values by their
// own codecs, described shapes through Nested.
template <class T>
struct DataCodec {
  using type = vesk_codec::Nested;
};
template <>
struct DataCodec<std::string> {
  using type = vesk_codec::Text;
};
template <>
struct DataCodec<bool> {
  using type = vesk_codec::Bool;
};
template <>
struct DataCodec<uint64_t> {
  using type = vesk_codec::U64;
};
template <>
struct DataCodec<vesk_codec::JsonValue> {
  using type = vesk_codec::GenericJson;
};

// The text of an envelope, data through codec C (by default the codec of its type).
template <class C = void, class T>
std::string envelope_text(const ApiResponse<T>& v) {
  using Codec = std::conditional_t<std::is_void_v<C>, typename DataCodec<T>::type, C>;
  return vesk_codec::to_json_string<Envelope<Codec>>(v);
}

}  // namespace ormek_api::shapes
