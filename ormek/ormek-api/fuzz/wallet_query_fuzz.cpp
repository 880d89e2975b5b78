// Any bytes as the query of a wallet lookup: no crash, and the outcome agrees with a
// small reference reading of the form (split at '&', name and value at the first '=',
// '+' as space, "%XX" decoded): no "wallet" name gives "missing field", two or more give
// "duplicate field", exactly one gives its value, which is valid UTF-8 and equals the
// reference value whenever that is valid UTF-8 itself.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/wallet_query.hpp"

namespace {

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

bool utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

[[noreturn]] void fail(const char* why, std::string_view query) {
  std::fprintf(stderr, "%s\nquery: %.*s\n", why, int(query.size()), query.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  size_t named = 0;
  std::string value;
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (decode(name) != "wallet") continue;
    ++named;
    value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
  }
  auto q = ormek_api::WalletQuery::from_query(query);
  if (named == 0) {
    if (q.ok() || q.error() != "missing field `wallet`") fail("expected missing field", query);
  } else if (named > 1) {
    if (q.ok() || q.error() != "duplicate field `wallet`") fail("expected duplicate field", query);
  } else {
    if (!q.ok()) fail("expected a wallet", query);
    if (!utf8(q->wallet)) fail("wallet text is not UTF-8", query);
    if (utf8(value) && q->wallet != value) fail("wallet differs from the reference", query);
  }
  return 0;
}
