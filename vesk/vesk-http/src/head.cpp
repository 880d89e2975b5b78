#include "head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace vesk_http::detail {

bool write_head(std::string& out, const Response& r, unsigned version, bool keep_alive, std::size_t length) {
  unsigned code = r.status;
  if (code < 100 || code > 999) return false;
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (bodiless && length > 0) return false;
  for (const auto& [name, value] : r.headers)
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
      return false;
  out.clear();
  char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10), ' ',
                   char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  out += "\r\n";
  // Beast keeps fields of one name together: a repeated name goes right after the last
  // field of that name, not at the end. Each name's group is written at its first place.
  const auto& h = r.headers;
  for (std::size_t i = 0; i < h.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = iequals(h[j].first, h[i].first);
    if (seen) continue;
    for (std::size_t k = i; k < h.size(); ++k) {
      if (k != i && !iequals(h[k].first, h[i].first)) continue;
      out += h[k].first;
      out += ": ";
      out += h[k].second;
      out += "\r\n";
    }
  }
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n";
  // What Beast's keep_alive() adds when the answer names no Connection field itself.
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return true;
}

}  // namespace vesk_http::detail
