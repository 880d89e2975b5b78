// The gates of the local signing endpoints: the per-process signer token, the
// loopback test of Host, the allowed-origin list and the signing refusal. Each
// gate looks only at the head it is given.
#include <array>

#include "ormek_oauth/oauth.hpp"
#include "ormek_top_serve/serve.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::serve {

namespace {

// The product's public sites that may use the local signer from the browser.
constexpr std::string_view kWwwSite = "https://www.ormek.network";
constexpr std::string_view kSecondSite = "https://wallet.ormek.network";

// The loopback pages name port 9800 whatever port this server was started on.
constexpr std::array<std::string_view, 5> kAllowedOrigins = {"http://127.0.0.1:9800", "http://localhost:9800",
                                                             top_core::kPublicSiteBase, kWwwSite, kSecondSite};

std::string gate_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool gate_iequals(std::string_view a, std::string_view b) { return gate_lower(a) == gate_lower(b); }

// The lower-cased Host value (empty without one) and whether it names the
// loopback.
std::pair<std::string, bool> loopback_host(std::string_view head) {
  std::string host = gate_lower(request_header(head, "host").value_or(std::string_view{}));
  std::string_view part = host;
  if (part.starts_with('[')) {
    part.remove_prefix(1);
    part = part.substr(0, part.find(']'));
  } else if (const size_t colon = part.rfind(':'); colon != std::string_view::npos) {
    part = part.substr(0, colon);
  }
  const bool loop = part == "127.0.0.1" || part == "localhost" || part == "::1";
  return {std::move(host), loop};
}

}  // namespace

const std::string &signer_token() {
  static const std::string token = [] {
    auto bytes = ormek_oauth::rand32();
    std::string hex = vesk_core::hex_encode(bytes);
    vesk_core::secure_wipe(bytes);
    return hex;
  }();
  return token;
}

bool host_is_loopback(std::string_view head) { return loopback_host(head).second; }

std::optional<std::string_view> handle_conn::pna_allowed_origin(std::string_view head) {
  const auto origin = request_header(head, "origin");
  if (!origin) return std::nullopt;
  for (const std::string_view allowed : kAllowedOrigins) {
    if (*origin == allowed) return origin;
  }
  return std::nullopt;
}

std::optional<std::string_view> refuse_local_signing(std::string_view head) {
  constexpr std::string_view kOriginRefused = "origin not allowed to use the local signer";
  constexpr std::string_view kHostRefused = "host is not the loopback";
  const auto [host, loop] = loopback_host(head);
  if (const auto origin = request_header(head, "origin")) {
    // A page this server served, on whatever port, uses the signer from its own
    // origin.
    if (loop && gate_iequals(*origin, "http://" + host)) return std::nullopt;
    if (handle_conn::pna_allowed_origin(head)) return loop ? std::nullopt : std::optional(kHostRefused);
    return kOriginRefused;
  }
  return loop ? std::nullopt : std::optional(kHostRefused);
}

bool carries_signer_key(std::string_view head) {
  const auto value = request_header(head, "x-ormek-signer");
  if (!value) return false;
  const std::string &token = signer_token();
  // ct_equal visits every byte of equally long inputs; the length is no secret.
  return vesk_core::ct_equal(vesk_core::as_bytes(*value), vesk_core::as_bytes(token));
}

}  // namespace ormek_top::serve
