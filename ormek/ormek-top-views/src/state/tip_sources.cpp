#include "ormek_top_views/tip_sources.hpp"

#include <boost/json.hpp>

#include <cctype>

#include "ormek_top_host/node.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::tip_sources {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` holds `number` with no digit right before or after it.
bool holds_whole_number(std::string_view text, std::string_view number) {
  for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool open = at == 0 || !is_digit(text[at - 1]);
    const std::size_t end = at + number.size();
    if (open && (end == text.size() || !is_digit(text[end]))) return true;
  }
  return false;
}

// A host name or address with an optional port, nothing else (no scheme, user, path).
bool plain_host(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (const char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

std::string endpoint(const Resolver& r) {
  const auto set = vesk_core::env_get(std::string(r.setting).c_str());
  const std::string_view host = set && plain_host(*set) ? std::string_view(*set) : r.default_host;
  return "https://" + std::string(host) + std::string(r.path);
}

Ask production_ask() {
  return [](const std::string& url) -> std::optional<std::string> {
    auto r = interfaces::node().http_get(url, kTimeout, {{"accept", "application/dns-json"}});
    if (!r.ok()) return std::nullopt;
    return std::move(r.value().body);
  };
}

bool answer_confirms(std::string_view body, uint64_t height) {
  if (!valid_utf8(body)) return false;
  boost::json::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return false;
  const auto* answers = doc.as_object().if_contains("Answer");
  if (!answers || !answers->is_array()) return false;
  const std::string number = std::to_string(height);
  for (const auto& a : answers->as_array()) {
    const auto* data = a.is_object() ? a.as_object().if_contains("data") : nullptr;
    if (data && data->is_string() && holds_whole_number(data->get_string(), number)) return true;
  }
  return false;
}

Count count(uint64_t height, bool verified, std::string_view record_name, const Ask& ask) {
  Count out;
  out.sources.emplace_back("node (verified)", verified);
  const bool compare = height != 0 && verified;
  for (const auto& r : kResolvers) {
    const std::string url = endpoint(r) + "?name=" + std::string(record_name) + "&type=TXT";
    const std::optional<std::string> body = ask(url);
    out.sources.emplace_back(std::string(r.label), compare && body && answer_confirms(*body, height));
  }
  for (const auto& s : out.sources) out.k += s.second ? 1 : 0;
  return out;
}

}  // namespace ormek_top::tip_sources

namespace ormek_top::tui_loop {

std::pair<uint32_t, std::vector<std::pair<std::string, bool>>> measure_eclipse_k(uint64_t height, bool verified) {
  auto c = tip_sources::count(height, verified, release::kTipRecordName, tip_sources::production_ask());
  return {c.k, std::move(c.sources)};
}

}  // namespace ormek_top::tui_loop
