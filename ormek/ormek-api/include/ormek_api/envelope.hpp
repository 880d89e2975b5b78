// The answer envelope {"ok","data","error","ts"} and the small helpers every handler
// shares: the millisecond clock, 32-byte values from request text, token display names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_http/http.hpp"

namespace ormek_api {

using Hash32 = std::array<uint8_t, 32>;

// Whole milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t now_ms();
uint64_t unix_ms(std::chrono::system_clock::time_point t);

// A 32-byte value from text: an optional "0x" (lower-case x), then exactly 64 ASCII hex
// digits of either case. Anything else: nullopt.
std::optional<Hash32> hex32(std::string_view text);
// 64 lower-case hex digits.
std::string hex_lower(const Hash32& v);
// "ORMEK" for the all-zero id, else the first four bytes as 8 upper-case hex digits.
std::string display_symbol(const Hash32& token);

// Envelope texts: {"ok":true,"data":<data_json>,"ts":N} and {"ok":false,"error":"..","ts":N}.
std::string envelope_ok_json(std::string_view data_json, uint64_t ts);
std::string envelope_err_json(std::string_view message, uint64_t ts);

// The same, as 200 answers by the JSON answer rule, ts = now_ms().
vesk_http::Response answer_ok(std::string_view data_json);
vesk_http::Response answer_err(std::string_view message);
// A bare JSON value (no envelope), 200.
vesk_http::Response answer_bare(std::string json);

// GET /v1/health: {"ok":true,"data":"ormek-api","ts":N}.
vesk_http::Response health(const vesk_http::Request&);

}  // namespace ormek_api
