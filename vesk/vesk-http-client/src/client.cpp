#include "vesk_http_client/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace vesk_http_client {
namespace {

bool v4_private(const uint8_t a[4]) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || a[0] == 0 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) ||
         (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

bool v6_private(const uint8_t b[16]) {
  static const uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;
  uint16_t g0 = static_cast<uint16_t>(b[0] << 8 | b[1]);
  if ((g0 & 0xfe00) == 0xfc00 || (g0 & 0xffc0) == 0xfe80) return true;
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return v4_private(b + 12);
  return false;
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Attempt {
  bool allow_private = false;
  bool refused_private = false;
  std::size_t head_bytes = 0;
  std::size_t max_head = 0;
  bool head_too_long = false;
};

// Checks the peer before the socket is even created: a refused address gets no SYN.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* a = static_cast<Attempt*>(user);
  if (!a->allow_private && sockaddr_private(&addr->addr)) {
    a->refused_private = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t on_header(char*, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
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

vesk_core::Result<std::vector<std::string>, std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return vesk_core::Err(std::string(gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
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

vesk_core::Result<std::uint16_t, std::string> post(const PostRequest& req) {
  if (req.body.size() > req.max_body)
    return vesk_core::Err("request body of " + std::to_string(req.body.size()) + " bytes exceeds the cap of " +
                          std::to_string(req.max_body));
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0)
    return vesk_core::Err(std::string("url must start with http:// or https://"));
  // libcurl reads the URL as a C string: text after a NUL would be dropped, leaving a
  // different host than the caller checked.
  if (req.url.find('\0') != std::string::npos) return vesk_core::Err(std::string("url contains a NUL byte"));
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return vesk_core::Err(std::string("could not create an HTTP client"));
  CURL* c = h.get();
  Attempt attempt;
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
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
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
