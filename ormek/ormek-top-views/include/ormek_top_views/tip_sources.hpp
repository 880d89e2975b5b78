// How many independent sources agree with the dashboard's verified tip (K on screen): the
// node itself, then three DNS-over-HTTPS resolvers (public ones unless a setting names
// another host) asked for the network's tip record. Blocking (three requests one after another, 2.2 s each at most); run off the
// frame, on the refresh worker. Never fails: every failure is a source that does not agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_top::tip_sources {

struct Resolver {
  std::string_view label;
  std::string_view default_host;  // the public resolver's host
  std::string_view path;          // its JSON query path
  std::string_view setting;       // the environment setting that names another host
};

// The resolvers, asked in this order, always over HTTPS.
inline constexpr Resolver kResolvers[] = {
    {"cloudflare", "cloudflare-dns.com", "/dns-query", "ORMEK_TOP_DOH_CLOUDFLARE"},
    {"google", "dns.google", "/resolve", "ORMEK_TOP_DOH_GOOGLE"},
    {"quad9", "dns.quad9.net", "/dns-query", "ORMEK_TOP_DOH_QUAD9"},
};
// "https://{host}{path}": the host from the resolver's setting when that is a plain host
// name or address with an optional port (letters, digits, ".", "-", ":", "[", "]"), else
// its default host.
std::string endpoint(const Resolver& r);
inline constexpr auto kTimeout = std::chrono::milliseconds(2200);

// One resolver question: the answer's body as text, or nothing when the request failed.
using Ask = std::function<std::optional<std::string>(const std::string& url)>;
// GET through the shared client with "accept: application/dns-json" and kTimeout.
Ask production_ask();

// Whether a resolver's JSON answer confirms `height`: some TXT string of an `Answer[].data`
// holds its decimal form as a whole number (digits on neither side). Any other body: no.
bool answer_confirms(std::string_view body, uint64_t height);

struct Count {
  uint32_t k = 0;
  std::vector<std::pair<std::string, bool>> sources;  // "node (verified)", then kResolvers
};
// Every resolver is asked; only a verified tip above 0 can be confirmed by them.
Count count(uint64_t height, bool verified, std::string_view record_name, const Ask& ask);

}  // namespace ormek_top::tip_sources
