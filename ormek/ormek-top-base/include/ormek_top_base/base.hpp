// The dashboard's small support services besides the log: the per-user home, its version stamp, the
// start-up trace, a monotonic instant in the past and a plain-HTTP GET. Any thread may call
// them; none reports a failure to its caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top_base {

// The directory that holds the per-user ".vesk" files: HOME when set and not empty, else
// "/root".
std::string vesk_home();

// The dashboard's version text, set once at start; empty until then.
std::string_view VERSION() noexcept;

// Sets VERSION when it is still empty; later calls do nothing. Thread-safe.
void set_version(std::string_view v) noexcept;

// The per-user directory (0700, owned by this user, not a symbolic link) in the system's
// temporary directory that holds the start-up trace and the fallback log; created on
// demand. Nothing when it cannot be made safe.
std::optional<std::string> private_temp_dir() noexcept;

// The start-up trace file: private_temp_dir() + "/ormek-top-startup.log".
std::optional<std::string> boot_trace_path() noexcept;

// Appends `msg` and a line feed to the start-up trace (0600, never through a symbolic
// link). Never fails.
void boot_trace(std::string_view msg) noexcept;

// For terminate handlers: the what() of the exception in flight; `none` when there is no
// exception, `not_std` when it is not a std::exception.
std::string current_exception_text(std::string_view none, std::string_view not_std) noexcept;

// The monotonic instant `secs` seconds before now; now when the clock reads less.
std::chrono::steady_clock::time_point instant_ago(uint64_t secs) noexcept;

// A response longer than this, or announcing a longer one (Content-Length), is dropped
// whole (http_get gives nothing); the announced one before its body is read.
inline constexpr std::size_t kHttpGetMaxBytes = 16u << 20;

// One blocking HTTP/1.1 GET over plain TCP for an "http://" URL: the complete raw
// response as received (status line, headers, body; chunked framing kept), or nothing on
// any failure (other scheme, resolution, connect, write, read or its time-out, a zero
// time-out, bytes that are not UTF-8, a response above kHttpGetMaxBytes). `timeout` bounds
// the connect, and then the request and the whole response together (its last byte
// included), however the host spaces its bytes.
std::optional<std::string> http_get(std::string_view url, std::chrono::milliseconds timeout) noexcept;

// The request http_get sends for `url` (its path and host split), or nothing when the URL
// is not "http://". Exposed for tests.
struct HttpTarget {
  std::string host;     // as in the URL, port included when named
  std::string connect;  // host, with ":80" added when the URL names no port
  std::string path;     // "/" followed by the rest after the host's slash
};
std::optional<HttpTarget> http_target(std::string_view url);
std::string http_request_text(const HttpTarget& t);

}  // namespace ormek_top_base
