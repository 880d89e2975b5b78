// A web chat's request body: the trimmed question and the usable part of the history the
// browser sends back. Pure; the refusals are the chat's 400 texts.
#include <boost/json.hpp>

#include "ormek_top/ai_bridge.hpp"
#include "ormek_top_base/text_util.hpp"

namespace ormek_top::ai_bridge {

namespace json = boost::json;

namespace {

// Parses a chat body with the error-code form of json::parse, so malformed input becomes a return
// value and not an exception. Both entries share history_of: select_history gives an empty history
// on bad JSON, while read_chat_body refuses it and then trims and measures the message. History
// entries that cannot be used are left out without refusing the request.
constexpr size_t kChatMaxChars = 8'000;

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts as 1.
size_t web_chars(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view first_web_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the lead byte of character n + 1, so no character is split.
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

vesk_moe::History history_of(const json::value& v) {
  vesk_moe::History out;
  const auto* h = v.is_object() ? v.as_object().if_contains("history") : nullptr;
  if (!h || !h->is_array()) return out;
  const json::array& a = h->as_array();
  // Skipped entries still use up this window, so fewer than kHistoryLooked may come back.
  const size_t from = a.size() > kHistoryLooked ? a.size() - kHistoryLooked : 0;
  for (size_t i = from; i < a.size(); ++i) {
    if (!a[i].is_array()) continue;
    const json::array& e = a[i].as_array();
    if (e.size() < 2 || !e[0].is_string() || !e[1].is_string()) continue;
    const std::string_view role = e[0].as_string(), text = e[1].as_string();
    if ((role != "user" && role != "assistant") || text.empty()) continue;
    out.emplace_back(std::string(role), std::string(first_web_chars(text, kChatMaxChars)));
  }
  return out;
}

}  // namespace

vesk_moe::History select_history(std::string_view body_json) {
  boost::system::error_code ec;
  const json::value v = json::parse(body_json, ec);
  if (ec) return {};
  return history_of(v);
}

vesk_core::Result<ChatRequest, std::string_view> read_chat_body(std::string_view body) {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec) return vesk_core::Err(std::string_view("body must be JSON"));
  const json::object* o = v.if_object();
  const auto* m = o ? o->if_contains("message") : nullptr;
  // A missing or non-string message becomes "" and gets the same refusal as a blank one.
  std::string message(text::trim(m && m->is_string() ? std::string_view(m->as_string()) : ""));
  if (message.empty()) return vesk_core::Err(std::string_view("message is empty"));
  if (web_chars(message) > kChatMaxChars)
    return vesk_core::Err(std::string_view("message is longer than 8,000 characters"));
  return ChatRequest{std::move(message), history_of(v)};
}

}  // namespace ormek_top::ai_bridge
