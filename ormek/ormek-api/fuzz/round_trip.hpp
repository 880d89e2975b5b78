// What every request-body round-trip target checks: a body we decode, written back by our
// answer writer, decodes to the same value (and writes the same text again, and reads the
// same as one whole document); and the same value given in the array forms (the top-level
// record as an array of its members, or every record and tagged value as an array) decodes
// to it too. A writer/reader mismatch (a form we write but refuse, a member order that
// differs between the two, a value that changes on the way) stops the run.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "body_differential.hpp"
#include "ormek_api/shapes/common.hpp"

namespace ormek_api_fuzz {

// Every object of these bodies is a record or an internally tagged value (tag first), so
// each has an array form: its member values in the order written.
inline boost::json::value as_arrays(const boost::json::value& v, bool deep) {
  if (v.is_object()) {
    boost::json::array a;
    for (const auto& kv : v.get_object()) a.push_back(deep ? as_arrays(kv.value(), true) : kv.value());
    return a;
  }
  if (v.is_array() && deep) {
    boost::json::array a;
    for (const auto& e : v.get_array()) a.push_back(as_arrays(e, true));
    return a;
  }
  return v;
}

template <class T>
void expect_same_decode(std::string_view what, const std::string& text, const T& want, std::string_view body) {
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto again = vesk_http::decode_json_body<T>(kJson, text);
  if (!again.ok()) fail(std::string(what).append(" refused").c_str(), body, again.error().text + " | " + text);
  if (!(again.value() == want)) fail(std::string(what).append(" decodes to another value").c_str(), body, text);
}

template <class T>
void check_round_trip(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto r = vesk_http::decode_json_body<T>(kJson, body);
  if (!r.ok()) return;  // refusals are body_differential's concern
  const T& v = r.value();

  const std::string text = ormek_api::shapes::to_json_text(v);
  expect_same_decode("written text", text, v, body);
  auto again = vesk_http::decode_json_body<T>(kJson, text);
  if (ormek_api::shapes::to_json_text(again.value()) != text) fail("written text is not a fixpoint", body, text);
  auto whole = vesk_codec::from_json<T>(text);
  if (!whole.ok()) fail("written text refused as a whole document", body, whole.error().message + " | " + text);
  if (!(*whole == v)) fail("whole-document read decodes to another value", body, text);

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec, {}, boost_options());
  if (ec) fail("Boost.JSON refuses our written text", body, text);
  expect_same_decode("top-level array form", boost::json::serialize(as_arrays(doc, false)), v, body);
  expect_same_decode("all-array form", boost::json::serialize(as_arrays(doc, true)), v, body);
}

}  // namespace ormek_api_fuzz
