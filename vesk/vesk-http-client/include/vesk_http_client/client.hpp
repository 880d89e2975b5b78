// The one outgoing HTTP client, blocking, on libcurl. Two forms:
//  - `post(PostRequest)`: one POST on a fresh handle whose answer body is not read
//    (webhooks, feeds); any number may run at once on different threads.
//  - `Client`: a reusable handle (kept connections, fixed time-outs, proxy, peer rule and
//    user agent) for GET, HEAD, POST (also from a reader) and DELETE that return status,
//    content type and coding and a capped body (the miner, the mining relay, local
//    endpoints, the wallet scanner, the model server), a body handed over line by line as
//    it arrives (event streams, model answers), or a body written to a capped new file
//    (downloads). One thread at a time per handle.
// Never call either on an event loop.
#pragma once

#include "vesk_core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_http_client {

inline constexpr std::string_view kPrivatePeer = "target resolves to a loopback / private / link-local address";

struct PostRequest {
  std::string url;                                          // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{5'000};                 // the whole attempt
  // Addresses the host must be reached at (from a registration's one resolution);
  // when set, the resolver is not asked again. Numeric IPv4/IPv6 texts.
  std::vector<std::string> pinned;
  // Connect to loopback / private / link-local peers too (off: refused before connecting).
  bool allow_private = false;
  std::size_t max_body = 1 << 20;   // larger request bodies are refused unsent
  std::size_t max_head = 16 << 10;  // a longer response head aborts the attempt
};

// One attempt: the status of any answer (the body is not read; redirects are returned,
// not followed; HTTPS verifies certificates as libcurl does by default), or a text
// saying why no answer came (libcurl's words, or kPrivatePeer, or a cap).
vesk_core::Result<std::uint16_t, std::string> post(const PostRequest& request);

// Which proxy a handle's requests take.
enum class ProxyMode {
  off,     // none at all, whatever the environment says: the peer checked is the peer reached
  system,  // the system's settings (http_proxy, https_proxy, all_proxy, no_proxy)
  socks,   // every request through ClientOptions::proxy_url
};

// A reusable handle's settings, fixed when it is built.
struct ClientOptions {
  // Each request, connect to last body byte; zero: no limit (a line stream then stays open
  // as long as the peer keeps it open).
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds connect_timeout{5'000};  // the connection part of it
  std::string user_agent;                            // sent on every request when not empty
  std::size_t max_body = 4 << 20;                    // a longer answer body fails the request
  std::size_t max_head = 16 << 10;                   // a longer answer head fails the request
  std::size_t max_line = 1 << 20;                    // line streams: a longer line ends the stream
  // Connect to loopback / private / link-local peers too (off: refused before connecting).
  // With a proxy the check applies to the proxy's address: the target is the proxy's to reach.
  bool allow_private = false;
  // Connect to 127.0.0.0/8 and ::1 only, whatever a name resolves to (kNotLoopbackPeer before
  // any packet otherwise); such a handle takes no proxy. Overrides allow_private.
  bool loopback_only = false;
  ProxyMode proxy = ProxyMode::off;
  // ProxyMode::socks: "socks5h://host:port" (the proxy resolves names) or "socks5://host:port"
  // (names resolved here); the scheme in any letter case.
  std::string proxy_url;
  // Redirects followed, at most this many, and only to https:// URLs (kRedirectNotHttps
  // otherwise); each new peer passes the same check. Zero: redirects are returned as answers.
  int follow_redirects = 0;
  // A PEM file of the authorities HTTPS peers are checked against instead of the system's
  // (empty: the system's). Verification itself is never switched off; TLS is 1.2 or later.
  std::string ca_file;
};

// What kind of failure kept an answer from coming, for callers that act on it.
enum class FailKind {
  timed_out,   // the connection was open, and the request ran past ClientOptions::timeout
  not_opened,  // no connection: refused, unreachable, name not resolved, the proxy failed,
               // or connect_timeout ran out
  other,       // anything else, refusals of this client (peers, caps, bad input) included
};

struct Failure {
  FailKind kind = FailKind::other;
  std::string why;  // libcurl's words, or one of this client's texts
};

// One answer of any status: redirects are returned, not followed (unless ClientOptions says).
struct Answer {
  std::uint16_t status = 0;
  std::string content_type;  // the Content-Type header's value as sent; empty when absent
  // The Content-Encoding header's value as sent (several such lines joined with ", "); empty
  // when absent. The body is never decoded here: it is returned as it came.
  std::string content_encoding;
  std::string body;  // at most ClientOptions::max_body bytes, held in at most that much memory
};

// The most of a line stream's body kept when its status is not 2xx (LinesAnswer::error_body).
inline constexpr std::size_t kMaxErrorBody = 64 << 10;

// How a line stream (Client::get_lines, Client::fetch_lines) ended.
enum class LinesEnd {
  closed,         // the body ended whole; a last line without a line feed was delivered too
  stopped,        // the line callback returned false
  line_too_long,  // a line passed ClientOptions::max_line before its line feed; not delivered
  read_failed,    // the connection failed or timed out after the head; `why` says how
  not_read,       // the status was not 2xx: no line was read or delivered
};

struct LinesAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  LinesEnd end = LinesEnd::closed;
  std::string why;  // read_failed: libcurl's words
  // not_read: the start of the answer's body as it came, at most kMaxErrorBody bytes (and
  // ClientOptions::max_body), for the caller's error message.
  std::string error_body;
};

// What Client::fetch_to_file wrote.
struct FileAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::uint64_t bytes = 0;  // written to the file; 0 and no file when the status was not 2xx
};

// Called with each line of a 2xx answer's body, without its line feed and without one
// carriage return right before it; the view lives until the call returns. Returning false
// ends the stream (LinesEnd::stopped). It runs on the calling thread inside get_lines or
// fetch_lines; an exception it throws is carried past libcurl and rethrown by that call.
using LineFn = std::function<bool(std::string_view line)>;

// Fills `into` with the next bytes of a request body and returns how many (0: the body is
// complete), or a text that aborts the request (returned as the failure). Runs on the
// calling thread; an exception it throws is carried past libcurl and rethrown.
using BodyReader = std::function<vesk_core::Result<std::size_t, std::string>(std::span<char> into)>;

enum class Method { get, head, post, del };

// One request of Client::fetch, fetch_lines or fetch_to_file.
struct Request {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Method method = Method::get;
  std::string url{};  // http:// or https://
  Headers headers{};  // sent in this order
  // post and del: the body, sent as given with `content_type` as its Content-Type (none when
  // empty); a del without a body sends none.
  std::string_view body{};
  std::string_view content_type{};
  // post: the body from this reader instead of `body`, `body_size` bytes exactly (sent as
  // Content-Length), or chunked when the size is not known; always on a new connection, as
  // it cannot be sent again on another.
  BodyReader reader{};
  std::optional<std::uint64_t> body_size{};
};

inline constexpr std::string_view kBodyTooLong = "answer body longer than the cap";
inline constexpr std::string_view kNotLoopbackPeer = "target resolves to an address that is not loopback";
inline constexpr std::string_view kRedirectNotHttps = "redirect to a URL that is not https:// refused";

// A blocking client that keeps its connections between requests. Not safe for use from
// two threads at once; move it to hand it over. Failures are texts: libcurl's words,
// kPrivatePeer, kBodyTooLong ("answer body longer than the cap (N bytes)"), a head cap.
class Client {
 public:
  // Refused: a user agent with a line break or NUL, a socks proxy URL of another scheme, a
  // proxy on a loopback-only handle.
  static vesk_core::Result<Client, std::string> create(ClientOptions options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  using Headers = std::vector<std::pair<std::string, std::string>>;
  vesk_core::Result<Answer, std::string> get(const std::string& url, const Headers& headers = {});
  // The body is sent as given, with `content_type` as its Content-Type (none when empty).
  vesk_core::Result<Answer, std::string> post(const std::string& url, std::string_view body,
                                              std::string_view content_type, const Headers& headers = {});
  // A GET whose body is read line by line as it arrives (a line ends at a line feed), for
  // event streams: nothing is kept but the line being read (at most max_line + 1 bytes).
  // `max_body` does not apply; `timeout` does (zero for a stream that may stay open for
  // ever), and TCP keep-alive is on so that a peer that vanished is noticed. The same texts
  // as get() when no answer came; otherwise how the stream ended.
  vesk_core::Result<LinesAnswer, std::string> get_lines(const std::string& url, const Headers& headers,
                                                        const LineFn& on_line);
  // Any method; for Method::head the body is empty. The same failures as get(), with their
  // kind; a body reader's exception is rethrown here.
  vesk_core::Result<Answer, Failure> fetch(const Request& request);
  // Any method whose 2xx body is read line by line, as get_lines reads it.
  vesk_core::Result<LinesAnswer, Failure> fetch_lines(const Request& request, const LineFn& on_line);
  // A 2xx body written to a new file at `path`: created here, never over an existing one nor
  // through a symbolic link, mode 0600, synced before the answer returns; at most `max_bytes`
  // (one byte more is kBodyTooLong with that number). On any failure, and for a status that
  // is not 2xx (whose body is not read), the file is removed again.
  vesk_core::Result<FileAnswer, Failure> fetch_to_file(const Request& request, const std::string& path,
                                                       std::uint64_t max_bytes);
  const ClientOptions& options() const noexcept { return options_; }

  struct Handle;  // the libcurl handle and one request's scratch; internal

 private:
  Client(ClientOptions options, Handle* handle) noexcept;
  ClientOptions options_;
  Handle* handle_ = nullptr;
};

// True for every address that is not global unicast (text form, IPv6 optionally in
// brackets): each block of the IANA IPv4 and IPv6 special-purpose registries that is not
// globally reachable, multicast, 240/4, and all IPv6 outside 2000::/3. IPv4 carried in
// IPv6 (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::a.b.c.d, 2002:aabb:ccdd::/48) is judged as
// that IPv4 address; the local-use NAT64 prefix 64:ff9b:1::/48 is never public.
// Unparsable: nullopt.
std::optional<bool> ip_is_private(std::string_view address);

inline constexpr std::size_t kMaxResolvedAddresses = 32;  // more answers are dropped
inline constexpr std::size_t kMaxLookupsInFlight = 8;     // in this process; more are refused

// Resolves a host once through the system resolver (numeric results, both families), waiting
// at most `deadline`: "name resolution timed out", "too many name resolutions in flight",
// "not a host name" (empty, NUL, over 253 bytes), or the resolver's text.
vesk_core::Result<std::vector<std::string>, std::string> resolve(
    const std::string& host, std::chrono::milliseconds deadline = std::chrono::milliseconds(5'000));

// Tests: "host:port:address" entries every Client request resolves by (libcurl's
// CURLOPT_RESOLVE form), so a name can be made to point anywhere; empty: none.
void set_resolve_for_tests(std::vector<std::string> entries);

// Tests: the lookup resolve() runs on its thread (null: the system resolver again).
using LookupFn = vesk_core::Result<std::vector<std::string>, std::string> (*)(const std::string& host);
void set_lookup_for_tests(LookupFn fn);

}  // namespace vesk_http_client
