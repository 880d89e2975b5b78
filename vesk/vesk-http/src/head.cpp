#include "head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace vesk_http::detail {

bool write_head(std::string& out, const Response& r, unsigned version, bool keep_alive, std::size_t length) {
  unsigned code = r.status;
  if (code < 100 || code > 999) return false;
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (bodiless && length > 0) return false;
  for (const auto& [name, value] : r.headers)
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
      return false;
  const auto& h = r.headers;
  // Beast keeps fields of one name together: a repeated name goes right after the last
  // field of that name, not at the end. Each name's group is written at its first place.
  // `order` lists the fields in that order; the head's size is known before it is
  // written, so it is filled in one pass with no growth.
  constexpr std::size_t kFew = 16;
  std::size_t few[kFew];
  std::vector<std::size_t> many;
  std::size_t* order = few;
  if (h.size() > kFew) {
    many.resize(h.size());
    order = many.data();
  }
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  char digits[24];
  std::size_t digits_n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits);
  std::string_view connection;
  // What Beast's keep_alive() adds when the answer names no Connection field itself.
  if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) connection = "Connection: close\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  std::size_t total = 13 + reason.size() + 2 + kLength.size() + digits_n + 2 + connection.size() + 2;
  std::size_t placed = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = iequals(h[j].first, h[i].first);
    if (seen) continue;
    for (std::size_t k = i; k < h.size(); ++k) {
      if (k != i && !iequals(h[k].first, h[i].first)) continue;
      order[placed++] = k;
      total += h[k].first.size() + 2 + h[k].second.size() + 2;
    }
  }
  out.resize(total);
  char* p = out.data();
  auto put = [&p](std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data pointer
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10), ' ',
                   char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  put({line, sizeof line});
  put(reason);
  put("\r\n");
  for (std::size_t n = 0; n < placed; ++n) {
    const auto& [name, value] = h[order[n]];
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  put(kLength);
  put({digits, digits_n});
  put("\r\n");
  put(connection);
  put("\r\n");
  return true;
}

}  // namespace vesk_http::detail
