/*
 * Wraps results and errors in a JSON envelope stamped with Unix milliseconds, and converts 32-byte
 * hashes to and from hex. The answer functions read the clock and hand it to the envelope
 * builders, which depend only on their arguments. health writes the success shape by hand, so a
 * change to the envelope fields has to be made there too.
 */
#include "ormek_api/envelope.hpp"

#include "vesk_core/hex.hpp"
#include "ormek_api/json_text.hpp"
#include "vesk_http/answer.hpp"

#include <charconv>
#include <cstring>

namespace ormek_api {

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A time before the epoch becomes 0; the cast to unsigned would otherwise turn it into a huge
  // value.
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Hash32> hex32(std::string_view text) {
  // The prefix is optional and only a lowercase "0x" is taken off; exactly 64 digits of either
  // case must remain.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  Hash32 out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string hex_lower(const Hash32& v) { return vesk_core::hex_encode(v); }

std::string display_symbol(const Hash32& token) {
  bool zero = true;
  for (uint8_t b : token) zero = zero && b == 0;
  if (zero) return "ORMEK";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(8, '0');
  // Only the first four bytes show: DE AD BE EF reads "DEADBEEF", and tokens that share those
  // bytes share a symbol.
  for (size_t i = 0; i < 4; ++i) {
    s[2 * i] = kHex[token[i] >> 4];
    s[2 * i + 1] = kHex[token[i] & 15];
  }
  return s;
}

// data_json is inserted raw, so the caller must pass complete, valid JSON.
std::string envelope_ok_json(std::string_view data_json, uint64_t ts) {
  return JsonObject().boolean("ok", true).raw("data", data_json).u64("ts", ts).done() ;
}

std::string envelope_err_json(std::string_view message, uint64_t ts) {
  return JsonObject().boolean("ok", false).str("error", message).u64("ts", ts).done();
}

vesk_http::Response answer_ok(std::string_view data_json) {
  return vesk_http::json_answer(envelope_ok_json(data_json, now_ms()));
}

vesk_http::Response answer_err(std::string_view message) {
  return vesk_http::json_answer(envelope_err_json(message, now_ms()));
}

vesk_http::Response answer_bare(std::string json) { return vesk_http::json_answer(std::move(json)); }

vesk_http::Response health(const vesk_http::Request&) {
  // The probe is the most frequent request: its bytes are all fixed but the time, so the
  // envelope is not built field by field.
  static constexpr std::string_view kHead = "{\"ok\":true,\"data\":\"ormek-api\",\"ts\":";
  // A 64-bit number takes at most 20 digits, so 24 spare bytes hold it and the closing brace;
  // to_chars is given one byte less to keep room for that brace.
  char body[kHead.size() + 24];
  std::memcpy(body, kHead.data(), kHead.size());
  char* end = std::to_chars(body + kHead.size(), body + sizeof body - 1, now_ms()).ptr;
  *end++ = '}';
  vesk_http::Response r;
  r.headers.reserve(4);  // with the server's own fields, one list for the whole answer
  r.headers.emplace_back("Content-Type", std::string(vesk_http::kJsonType));
  r.body.assign(body, end);
  return r;
}

}  // namespace ormek_api
