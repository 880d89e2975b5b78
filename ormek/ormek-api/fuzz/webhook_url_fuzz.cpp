// Any URL and any resolver answer through webhook registration with private targets
// refused: no crash, and an accepted registration keeps only public addresses, at least
// one, for a URL of at most 2,048 bytes starting http:// or https://. When libcurl (the
// delivery client) parses the accepted URL, the host it will connect to is the host the
// resolver was asked about, so a delivery reaches the host that was vetted.
//
// Input: one control byte (low 2 bits: how many addresses the resolver answers; bit 2:
// fail resolution; bit 3: IPv6), the addresses (4 or 16 bytes each), then the URL.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ormek_api/webhooks.hpp"
#include "vesk_http_client/client.hpp"

namespace {

[[noreturn]] void fail(const char* why, const std::string& url) {
  std::fprintf(stderr, "%s\nurl: %s\n", why, url.c_str());
  std::abort();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The host libcurl takes from the URL, brackets stripped and lower-cased; empty when
// libcurl refuses the URL.
std::string curl_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out = host;
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return lower(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t ctl = data[0];
  size_t n = ctl & 3;
  bool fail_resolve = ctl & 4;
  bool v6 = ctl & 8;
  size_t width = v6 ? 16 : 4;
  if (size < 1 + n * width) return 0;
  std::vector<std::string> answer;
  for (size_t i = 0; i < n; ++i) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, data + 1 + i * width, buf, sizeof buf);
    answer.emplace_back(buf);
  }
  std::string url(reinterpret_cast<const char*>(data + 1 + n * width), size - 1 - n * width);

  std::string asked;
  ormek_api::events::WebhookRegistry reg(
      false, [&](const std::string& host) -> vesk_core::Result<std::vector<std::string>, std::string> {
        asked = host;
        if (fail_resolve) return vesk_core::Err(std::string("no such host"));
        return answer;
      });
  ormek_api::events::WebhookRequest req;
  req.url = url;
  auto r = reg.register_webhook(req);
  if (!r.ok()) {
    if (r.error().message().empty()) fail("a refusal without a message", url);
    return 0;
  }
  if (url.size() > ormek_api::events::WEBHOOK_URL_MAX) fail("accepted a URL over the length cap", url);
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) fail("accepted a URL with another scheme", url);
  ormek_api::events::Event tx_event;
  tx_event.kind = ormek_api::events::Event::Kind::Tx;
  auto targets = reg.targets_for(tx_event);
  if (targets.size() != 1) fail("an accepted registration is not a delivery target", url);
  if (targets[0].pinned.empty()) fail("accepted without pinned addresses", url);
  for (const auto& a : targets[0].pinned)
    if (vesk_http_client::ip_is_private(a).value_or(true)) fail("pinned a private address", url);
  // Everything the registry accepted resolved (or was a literal) to public addresses only.
  if (!asked.empty()) {
    if (fail_resolve || answer.empty()) fail("accepted a host that did not resolve", url);
    for (const auto& a : answer)
      if (vesk_http_client::ip_is_private(a).value_or(true)) fail("accepted a private resolved address", url);
  }
  // The delivery client refuses a URL holding a NUL, so such a registration never delivers.
  if (url.find('\0') != std::string::npos) return 0;
  std::string ch = curl_host(url);
  // libcurl rewrites numeric IPv4 forms ("000", "0x7f.1") to dotted quads; the system
  // resolver reads them the same way (inet_aton), so the vetted address is that one.
  in_addr numeric{};
  char quad[INET_ADDRSTRLEN] = {};
  if (!asked.empty() && inet_aton(asked.c_str(), &numeric) && inet_ntop(AF_INET, &numeric, quad, sizeof quad) &&
      ch == quad)
    return 0;
  // Only plain host names are compared: libcurl also percent-decodes and IDN-converts
  // hosts, which a name server answers (or not) for either spelling; what matters is that
  // both read the same authority (user information, port, brackets, delimiters).
  bool plain = !asked.empty();
  for (char c : asked)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
  if (plain && !ch.empty() && ch != asked) {
    std::fprintf(stderr, "registry checked host '%s', libcurl connects to '%s'\n", asked.c_str(), ch.c_str());
    fail("the delivery client would reach another host than the one checked", url);
  }
  return 0;
}
