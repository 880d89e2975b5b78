// What every request-body fuzz target checks, beside not crashing: a body we decode is
// one Boost.JSON parses (its first value; text after it is never read), a body we refuse
// as not being JSON is one Boost.JSON refuses too, and every refusal has the plain-text
// form clients see (prefix by status, then " at line L column C").
#pragma once

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_http/json_body.hpp"

namespace ormek_api_fuzz {

// Boost.JSON's parser recurses per level: beyond a few thousand levels it overflows the
// stack (under ASan sooner), so its depth stays bounded and its "too deep" counts as the
// grammar holding, like an exponent overflow (grammar_holds).
inline constexpr size_t kBoostDepth = 4096;

// `skipped_utf8` (for bodies we accepted): bytes that are not UTF-8 are let through inside
// strings, and an exponent overflow counts as parsed. Unknown members
// are skipped for their grammar only (escapes, control characters), so an accepted body
// may carry such bytes there; the strings we do read are checked for UTF-8 by our reader.
inline boost::json::parse_options boost_options(bool skipped_utf8 = false) {
  boost::json::parse_options o;
  o.max_depth = kBoostDepth;  // we skip unknown members at any depth: compare grammar only
  o.allow_invalid_utf8 = skipped_utf8;
  return o;
}

// Boost.JSON stops at an exponent too large for its arithmetic ("1E99999999999999999999"),
// which the JSON grammar allows and our reader skips in unknown members, and at nesting
// deeper than kBoostDepth, which our reader skips in unknown members without a limit. It
// says nothing of the text after either, so they only excuse a body we accepted, never
// one we refused.
inline bool grammar_holds(const boost::system::error_code& ec) {
  return ec == boost::json::error::exponent_overflow || ec == boost::json::error::too_deep;
}

// Boost.JSON reads a complete value at the start of `text`; what follows is not examined
// (write_some stops after the first value and takes the end of the buffer as the end).
inline bool boost_first_value(std::string_view text, bool skipped_utf8 = false) {
  boost::json::parser p({}, boost_options(skipped_utf8));
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  return !ec || (skipped_utf8 && grammar_holds(ec));
}

// Boost.JSON reads `text` as exactly one JSON text.
inline bool boost_whole(std::string_view text, bool skipped_utf8 = false) {
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, boost_options(skipped_utf8));
  return !ec || (skipped_utf8 && grammar_holds(ec));
}

[[noreturn]] inline void fail(const char* what, std::string_view body, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\nbody (%zu bytes): ", what, int(detail.size()), detail.data(), body.size());
  for (unsigned char c : body) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// " at line L column C" ends the text (column 0: the input ended before the first byte).
inline bool ends_with_position(std::string_view t) {
  auto digits_back = [&](size_t end) {
    size_t b = end;
    while (b > 0 && t[b - 1] >= '0' && t[b - 1] <= '9') --b;
    const bool plain = b < end && (t[b] != '0' || end - b == 1);  // no leading zero
    return plain ? b : std::string_view::npos;
  };
  const size_t c = digits_back(t.size());
  constexpr std::string_view kCol = " column ", kLine = " at line ";
  if (c == std::string_view::npos || c < kCol.size() || t.substr(c - kCol.size(), kCol.size()) != kCol) return false;
  const size_t l = digits_back(c - kCol.size());
  return l != std::string_view::npos && l >= kLine.size() && t.substr(l - kLine.size(), kLine.size()) == kLine;
}

// Refusals that count as syntax without the text breaking the JSON grammar: the nesting
// limit on known members, a number beyond the double range (Boost.JSON reads it as
// infinity), "trailing characters" for a fixed-length array given more elements than it
// holds (the same kind as text after the value), and a signature scheme given as a number,
// flag, null or array, which is "expected value" by rule (the scheme is read as a name).
inline bool is_not_grammar(std::string_view text) {
  for (std::string_view k : {"recursion limit exceeded", "number out of range", "trailing characters"})
    if (text.find(k) != text.npos) return true;
  for (std::string_view k : {"sig_scheme: expected value", "[3]: expected value"})
    if (text.starts_with(vesk_http::kParsePrefix) && text.substr(vesk_http::kParsePrefix.size()).starts_with(k))
      return true;
  return false;
}

template <class T>
void check_decode_json_body(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto r = vesk_http::decode_json_body<T>(kJson, body);
  if (r.ok()) {
    if (!boost_first_value(body, true)) fail("decoded, but Boost.JSON refuses the first value", body, "");
    return;
  }
  const vesk_http::BodyRejection& rej = r.error();
  const std::string_view t = rej.text;
  if (rej.status == 422) {
    if (!t.starts_with(vesk_http::kDeserializePrefix)) fail("422 without its prefix", body, t);
  } else if (rej.status == 400) {
    if (!t.starts_with(vesk_http::kParsePrefix)) fail("400 without its prefix", body, t);
    if (!is_not_grammar(t) && boost_whole(body)) fail("refused as not JSON, but Boost.JSON parses it", body, t);
  } else {
    fail("unexpected status", body, t);
  }
  if (!ends_with_position(t)) fail("refusal without its position", body, t);
}

}  // namespace ormek_api_fuzz
