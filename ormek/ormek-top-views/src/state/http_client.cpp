/*
 * Fetches one node status from a "file:" path or over HTTP. Both routes end in
 * status_from_response, which cuts out the JSON object and decodes it. Every failure comes back as
 * nullopt, with no reason given.
 */
#include "ormek_top_views/http_client.hpp"

#include <fstream>

#include "ormek_top_base/base.hpp"

namespace ormek_top::http_client {

std::optional<status_records::NodeStatus> status_from_response(std::string_view text) {
  // A whole response must be a success: an error page's JSON is no status.
  if (text.starts_with("HTTP/")) {
    const auto sp = text.find(' ');
    // The first digit after the first space decides: "HTTP/1.1 204" passes, "HTTP/1.1 404" does
    // not.
    if (sp == std::string_view::npos || sp + 1 >= text.size() || text[sp + 1] != '2') return std::nullopt;
  }
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto s = status_records::decode_node_status(text.substr(open, close - open + 1));
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

std::optional<status_records::NodeStatus> fetch(const std::string& url) {
  if (url.rfind("file:", 0) == 0) {
    std::ifstream in(url.substr(5), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buf[65536];
    // The last, short read fails the stream but still has bytes, so gcount keeps the tail from
    // being lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<size_t>(in.gcount()));
      if (text.size() > (16u << 20)) return std::nullopt;  // no status document is this large
    }
    return status_from_response(text);
  }
  auto r = ormek_top_base::http_get(url, std::chrono::milliseconds(800));
  if (!r) return std::nullopt;
  return status_from_response(*r);
}

}  // namespace ormek_top::http_client
