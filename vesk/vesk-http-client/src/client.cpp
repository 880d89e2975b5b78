#include "vesk_http_client/client.hpp"

#include "peer_check.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vesk_http_client {
namespace {

// An address range: the first `bits` bits of `prefix`.
template <size_t N>
struct Range {
  uint8_t prefix[N];
  unsigned bits;
};

template <size_t N>
bool in_range(const uint8_t* a, const Range<N>& r) {
  const unsigned whole = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(a, r.prefix, whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[whole] & mask) == (r.prefix[whole] & mask);
}

// The IANA IPv4 Special-Purpose Address Registry's blocks that are not globally reachable
// (including those it marks N/A, such as the deprecated 6to4 relay anycast), plus multicast
// and the rest of 240/4: none of them is a global unicast peer.
constexpr Range<4> kV4NotGlobal[] = {
    {{0, 0, 0, 0}, 8},          // "this network"
    {{10, 0, 0, 0}, 8},         // private use
    {{100, 64, 0, 0}, 10},      // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},        // loopback
    {{169, 254, 0, 0}, 16},     // link local
    {{172, 16, 0, 0}, 12},      // private use
    {{192, 0, 0, 0}, 24},       // IETF protocol assignments (but .9 and .10, below)
    {{192, 0, 2, 0}, 24},       // documentation (TEST-NET-1)
    {{192, 88, 99, 0}, 24},     // deprecated 6to4 relay anycast
    {{192, 168, 0, 0}, 16},     // private use
    {{198, 18, 0, 0}, 15},      // benchmarking
    {{198, 51, 100, 0}, 24},    // documentation (TEST-NET-2)
    {{203, 0, 113, 0}, 24},     // documentation (TEST-NET-3)
    {{224, 0, 0, 0}, 4},        // multicast
    {{240, 0, 0, 0}, 4},        // reserved, and 255.255.255.255 limited broadcast
};
// Inside 192.0.0.0/24, the registry marks these globally reachable: PCP and TURN anycast.
constexpr Range<4> kV4GlobalExceptions[] = {{{192, 0, 0, 9}, 32}, {{192, 0, 0, 10}, 32}};

// Inside global unicast (2000::/3), the IANA IPv6 Special-Purpose Address Registry's blocks
// that are not globally reachable (or N/A, as Teredo). Everything outside 2000::/3 is not
// global unicast at all (::, ::1, 100::/64, fc00::/7, fe80::/10, fec0::/10, ff00::/8, ...),
// except the IPv4-embedding forms, decoded before this table is consulted.
constexpr Range<16> kV6NotGlobal[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},        // IETF protocol assignments (exceptions below)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},        // documentation
    {{0x3f, 0xff, 0x00, 0x00}, 20},        // documentation
};  // (the SRv6 SID block 5f00::/16 lies outside 2000::/3)
// Inside 2001::/23, the registry marks these globally reachable; Teredo (2001::/32) is N/A.
constexpr Range<16> kV6GlobalExceptions[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128},  // DNS-SD SRP anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // drone remote ID
};
// Forms that carry an IPv4 address, judged by that address.
constexpr Range<16> kV4Mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};  // ::ffff:a.b.c.d
constexpr Range<16> kV4Compatible = {{}, 96};                                  // ::a.b.c.d (deprecated)
constexpr Range<16> kNat64 = {{0x00, 0x64, 0xff, 0x9b}, 96};                  // 64:ff9b::a.b.c.d
constexpr Range<16> k6to4 = {{0x20, 0x02}, 16};                               // 2002:aabb:ccdd::/48
// The local-use NAT64 prefix (64:ff9b:1::/48) is not globally reachable whatever it embeds.
constexpr Range<16> kNat64Local = {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48};
constexpr Range<16> kGlobalUnicast = {{0x20}, 3};

template <size_t N, size_t M>
bool in_any(const uint8_t* a, const Range<N> (&table)[M]) {
  for (const auto& r : table)
    if (in_range(a, r)) return true;
  return false;
}

bool v4_private(const uint8_t a[4]) { return in_any(a, kV4NotGlobal) && !in_any(a, kV4GlobalExceptions); }

bool v6_private(const uint8_t b[16]) {
  if (in_range(b, kV4Mapped) || in_range(b, kNat64)) return v4_private(b + 12);
  // :: and ::1 fall in here too, as 0.0.0.0 and 0.0.0.1: "this network", refused.
  if (in_range(b, kV4Compatible)) return v4_private(b + 12);
  if (in_range(b, k6to4)) return v4_private(b + 2);
  if (in_range(b, kNat64Local)) return true;
  if (!in_range(b, kGlobalUnicast)) return true;
  return in_any(b, kV6NotGlobal) && !in_any(b, kV6GlobalExceptions);
}

bool sockaddr_private(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return v4_private(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return v6_private(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return true;  // other families are never a public peer
}

}  // namespace

void detail::global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL frees its tables in an exit handler; a request still running on another
    // thread while the process ends (a detached refresh, a poll) would then read freed
    // memory. The tables stay until the process is gone. Only the first initialisation
    // decides this, hence also the one before main below.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

namespace {
// Before main, ahead of whatever else in the process might initialise OpenSSL first.
[[maybe_unused]] const int kOpensslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace

namespace {

// 127.0.0.0/8 and ::1; not the IPv4-mapped forms, which some stacks route differently.
bool sockaddr_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)[0] == 127;
  }
  if (sa->sa_family == AF_INET6) {
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, kLoopback6, 16) == 0;
  }
  return false;
}

}  // namespace

// Checks the peer before the socket is even created: a refused address gets no SYN.
curl_socket_t detail::open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* a = static_cast<detail::Attempt*>(user);
  if (a->loopback_only) {
    if (!sockaddr_loopback(&addr->addr)) {
      a->refused_not_loopback = true;
      return CURL_SOCKET_BAD;
    }
  } else if (!a->allow_private && sockaddr_private(&addr->addr)) {
    a->refused_private = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

namespace {

size_t on_header(char*, size_t size, size_t n, void* user) {
  auto* a = static_cast<detail::Attempt*>(user);
  a->head_bytes += size * n;
  if (a->head_bytes > a->max_head) {
    a->head_too_long = true;
    return 0;
  }
  return size * n;
}

// The answer's body is not read: the first body bytes end the transfer.
size_t on_body(char*, size_t, size_t, void*) { return 0; }

// "host" and "port" of an http(s) URL, for pinning. Empty host on failure.
std::pair<std::string, std::string> host_port(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  std::pair<std::string, std::string> out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.first = host;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out.second = port;
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

std::optional<bool> ip_is_private(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return v4_private(b);
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return v6_private(b);
  return std::nullopt;
}

namespace {

// The system resolver, numeric results of both families without repeats; a gai_strerror
// text on failure.
vesk_core::Result<std::vector<std::string>, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return vesk_core::Err(std::string(gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p && out.size() < kMaxResolvedAddresses; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      std::string s(buf);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == s;
      if (!seen) out.push_back(std::move(s));
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return vesk_core::Err(std::string("could not resolve to any address"));
  return out;
}

std::atomic<LookupFn> g_lookup{&system_lookup};
std::atomic<std::size_t> g_lookups_in_flight{0};

// One resolution, shared by the caller and the thread doing it: a caller that gives up
// at its deadline leaves the thread to finish and free it.
struct LookupJob {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  vesk_core::Result<std::vector<std::string>, std::string> result = vesk_core::Err(std::string());
};

}  // namespace

void set_lookup_for_tests(LookupFn fn) { g_lookup.store(fn ? fn : &system_lookup); }

vesk_core::Result<std::vector<std::string>, std::string> resolve(const std::string& host,
                                                                 std::chrono::milliseconds deadline) {
  if (host.empty() || host.size() > 253 || host.find('\0') != std::string::npos)
    return vesk_core::Err(std::string("not a host name"));
  // getaddrinfo has no time-out of its own: it runs on a thread of its own, and the caller
  // waits at most `deadline`. A resolver that hangs can hold at most kMaxLookupsInFlight threads.
  if (g_lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_lookups_in_flight.fetch_sub(1);
    return vesk_core::Err(std::string("too many name resolutions in flight"));
  }
  auto job = std::make_shared<LookupJob>();
  try {
    std::thread([job, host, fn = g_lookup.load()] {
      auto r = fn(host);
      {
        std::lock_guard lock(job->mu);
        job->result = std::move(r);
        job->done = true;
      }
      job->done_cv.notify_all();
      g_lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_lookups_in_flight.fetch_sub(1);
    return vesk_core::Err(std::string("could not start a name resolution"));
  }
  std::unique_lock lock(job->mu);
  if (!job->done_cv.wait_for(lock, deadline, [&] { return job->done; }))
    return vesk_core::Err(std::string("name resolution timed out"));
  return std::move(job->result);
}

vesk_core::Result<std::uint16_t, std::string> post(const PostRequest& req) {
  if (req.body.size() > req.max_body)
    return vesk_core::Err("request body of " + std::to_string(req.body.size()) + " bytes exceeds the cap of " +
                          std::to_string(req.max_body));
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0)
    return vesk_core::Err(std::string("url must start with http:// or https://"));
  // libcurl reads the URL as a C string: text after a NUL would be dropped, leaving a
  // different host than the caller checked.
  if (req.url.find('\0') != std::string::npos) return vesk_core::Err(std::string("url contains a NUL byte"));
  detail::global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return vesk_core::Err(std::string("could not create an HTTP client"));
  CURL* c = h.get();
  detail::Attempt attempt;
  attempt.allow_private = req.allow_private;
  attempt.max_head = req.max_head;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  headers = curl_slist_append(headers, "Accept:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold_headers(headers, curl_slist_free_all);

  curl_slist* pins = nullptr;
  if (!req.pinned.empty()) {
    auto [host, port] = host_port(req.url);
    if (host.empty() || port.empty()) return vesk_core::Err(std::string("url: missing host"));
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < req.pinned.size(); ++i) {
      if (i) entry += ',';
      bool v6 = req.pinned[i].find(':') != std::string::npos;
      entry += v6 ? "[" + req.pinned[i] + "]" : req.pinned[i];
    }
    pins = curl_slist_append(pins, entry.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold_pins(pins, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the peer we check must be the peer we talk to
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, detail::open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &attempt);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (attempt.refused_private) return vesk_core::Err(std::string(kPrivatePeer));
  if (attempt.head_too_long) return vesk_core::Err("response head longer than " + std::to_string(req.max_head) + " bytes");
  // A body we declined to read still means an answer arrived.
  if ((rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status >= 100 && status <= 999)
    return static_cast<std::uint16_t>(status);
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return vesk_core::Err(std::move(text));
}

}  // namespace vesk_http_client
