// Any bytes as the query of a mining challenge request, or (first byte odd) as one hash
// rate value: no crash, and the outcome agrees with an independent reading. The query is
// split at '&', name and value at the first '=', '+' read as a space and "%XX" decoded;
// the first repeated key, or the first hps value that is not a number, is the refusal
// (in pair order), else every key holds its one value. A hash rate is a number when the
// grammar's regular expression matches it, and its value is std::from_chars's (an
// overflow reads as an infinity, an underflow as zero or a subnormal).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "ormek_api/mining_routes.hpp"

namespace {

using ormek_api::mining_routes::parse_challenge_query;
using ormek_api::mining_routes::parse_float;

[[noreturn]] void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", why, int(text.size()), text.data());
  std::abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The reference verdict on one value: nullopt when it is not a number (or too long for
// the regular expression engine, which recurses per character), else its value.
enum class Verdict { number, empty, invalid, unknown };
Verdict classify(std::string_view v) {
  if (v.empty()) return Verdict::empty;
  if (v.size() > 200) return Verdict::unknown;
  static const std::regex grammar(R"(^[+-]?(inf|infinity|nan|([0-9]+(\.[0-9]*)?|\.[0-9]+)(e[+-]?[0-9]+)?)$)",
                                  std::regex::icase | std::regex::ECMAScript);
  return std::regex_match(std::string(v), grammar) ? Verdict::number : Verdict::invalid;
}

void check_value(std::string_view v) {
  auto got = parse_float(v);
  const Verdict want = classify(v);
  if (want == Verdict::unknown) return;
  if (want == Verdict::empty) {
    if (got.ok() || got.error() != "cannot parse float from empty string") fail("expected the empty refusal", v);
    return;
  }
  if (want == Verdict::invalid) {
    if (got.ok() || got.error() != "invalid float literal") fail("expected the invalid refusal", v);
    return;
  }
  if (!got.ok()) fail("a number was refused", v);
  std::string_view body = v;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') negative = body[0] == '-', body.remove_prefix(1);
  double ref = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), ref);
  if (end != body.data() + body.size() && ec == std::errc{}) fail("from_chars stopped early", v);
  if (std::isnan(ref)) {
    if (!std::isnan(*got)) fail("expected NaN", v);
    return;
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: an infinity, or below it zero or a subnormal.
    const double a = std::fabs(*got);
    if (!(std::isinf(a) || a < 2.2250738585072014e-308)) fail("out of range gave a normal value", v);
    if (std::signbit(*got) != negative) fail("out of range lost the sign", v);
    return;
  }
  if (ec != std::errc{}) fail("from_chars failed on a number", v);
  if (negative) ref = -ref;
  uint64_t a, b;
  std::memcpy(&a, &*got, 8);
  std::memcpy(&b, &ref, 8);
  if (a != b) fail("value differs from from_chars", v);
}

void check_query(std::string_view query) {
  static constexpr std::string_view kNames[4] = {"wallet", "hps", "rig", "kind"};
  std::optional<std::string> values[4];
  std::optional<std::string> refusal;
  for (size_t at = 0; at <= query.size() && !refusal;) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
    size_t k = 0;
    while (k < 4 && name != kNames[k]) ++k;
    if (k == 4) continue;
    if (values[k]) {
      refusal = "duplicate field `" + std::string(kNames[k]) + "`";
      break;
    }
    if (k == 1 && ascii(value)) {
      Verdict c = classify(value);
      if (c == Verdict::empty) refusal = "cannot parse float from empty string";
      if (c == Verdict::invalid) refusal = "invalid float literal";
      if (c == Verdict::unknown) return;  // too long for the reference
    } else if (k == 1) {
      refusal = "invalid float literal";  // a byte outside ASCII is never part of a number
    }
    values[k] = value;
  }
  auto q = parse_challenge_query(query);
  if (refusal) {
    if (q.ok() || q.error() != *refusal) fail("expected the reference refusal", query);
    return;
  }
  if (!q.ok()) fail("refused a query the reference reads", query);
  // Values that are valid UTF-8 as decoded come through unchanged.
  auto same = [&](const std::optional<std::string>& got, const std::optional<std::string>& want) {
    if (got.has_value() != want.has_value()) fail("a key's presence differs", query);
    if (want && ascii(*want) && *got != *want) fail("a key's value differs", query);
  };
  same(q->wallet, values[0]);
  same(q->rig, values[2]);
  same(q->kind, values[3]);
  if (q->hps.has_value() != values[1].has_value()) fail("hps presence differs", query);
  if (values[1]) check_value(*values[1]);
  if (auto rig = ormek_api::mining_routes::clean_rig(q->rig.value_or(""))) {
    if (rig->empty() || rig->size() > 24) fail("rig length", query);
    for (char c : *rig)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) fail("rig character", query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) check_value(text);
  else check_query(text);
  return 0;
}
