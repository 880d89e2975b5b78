// The carried pages over any bytes: a name looked up in the served-name table,
// the wallet page's assembly, the signer-key block over any page, token and
// wallet list, and the short link after any remembered address. Every answer is
// bounded by its inputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_serve/serve_pages.hpp"
#include "serve_pages_assembly.hpp"

namespace {

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Pieces separated by NUL bytes: name, token, page, then the own-wallet list.
std::vector<std::string_view> pieces(std::string_view in) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t nul = in.find('\0', at);
    out.push_back(in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) return out;
    at = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace serve = ormek_top::serve;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = pieces(in);
  while (p.size() < 3) p.emplace_back();
  const std::string_view name = p[0], token = p[1], page = p[2];
  const std::vector<std::string> own(p.begin() + 3, p.end());

  const auto got = serve::embedded_surface(name);
  // Every served name ends with its entry's name, so is never shorter than the
  // shortest.
  if (got && (got->content_type.empty() || name.size() < 12)) __builtin_trap();
  // The wallet pages are always served, and as HTML.
  if (serve::is_wallet_page(name) && (!got || got->content_type.substr(0, 9) != "text/html")) __builtin_trap();

  const std::string assembled = serve::assemble_wallet_page(page, token);
  if (assembled.size() < page.size() + token.size()) __builtin_trap();
  if (assembled.size() > page.size() + token.size() + (page.size() / 40) * 19) __builtin_trap();

  const std::string injected = serve::inject_signer_key(page, token, own);
  size_t kept = 0;
  for (const auto& w : own) kept += hex64(w) ? 67 : 0;  // quoted, with a comma
  if (injected.size() < page.size()) __builtin_trap();
  if (injected.size() > page.size() + 2048 + 6 * token.size() + kept) __builtin_trap();
  // The page is still there around the block: a prefix and a suffix that meet.
  const size_t block = injected.size() - page.size();
  if (block > 0) {
    size_t head = 0;
    while (head < page.size() && injected[head] == page[head]) ++head;
    if (injected.compare(injected.size() - (page.size() - std::min(head, page.size())), std::string::npos,
                         page.substr(std::min(head, page.size()))) != 0)
      __builtin_trap();
  } else if (injected != page) {
    __builtin_trap();
  }

  serve::remember_wallet_addr(token);
  const std::string loc = serve::short_link_location();
  if (loc != "/" && (!hex64(token) || loc != "/?addr=" + std::string(token))) __builtin_trap();
  return 0;
}
