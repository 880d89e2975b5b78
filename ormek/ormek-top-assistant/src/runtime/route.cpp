// The model server's address, the route of AI requests and the clients that realise it,
// the time-out and proxy settings, and the small helpers the vesk_moe sources share.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "ormek_top_base/log.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_core/env.hpp"
#include "ormek_top_base/text_util.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::vesk_moe {

namespace hc = vesk_http_client;
using vesk_codec::JsonValue;
using vesk_core::Err;
using vesk_core::Result;

// High-water mark of the context size worked out by chat_options in this process; 0 means none
// yet. A later, shorter request still asks for the larger size, because Ollama reloads a model
// when num_ctx changes.
std::atomic<uint32_t> CTX_FLOOR{0};

namespace {

// Shared by the two remote-host warnings in ollama_base, so whichever comes first is the one
// logged. That function runs again whenever the route or the server's status is asked for, and
// would otherwise repeat its text each time.
std::atomic<bool> g_remote_warned{false};

// Chat and setup threads are detached and may route a request while the process exits: what
// they read here is never destroyed.
const std::vector<uint16_t>& tor_ports() {
  static const std::vector<uint16_t>& ports = *new std::vector<uint16_t>{9050, 9150};
  return ports;
}

// Guards the object behind chat_seams(); seams() and install_seams() both take it before touching
// that object.
std::mutex g_seams_mu;
ChatSeams& chat_seams() {
  static ChatSeams& s = *new ChatSeams;
  return s;
}

// The exchange lets one thread win when several arrive together. A plain load followed by a store
// could log the text twice.
void warn_once(std::string text) {
  bool expected = false;
  if (g_remote_warned.compare_exchange_strong(expected, true)) ormek_top_base::log_line(std::move(text));
}

// Connects to 127.0.0.1:port within `limit`; closes at once.
bool tcp_answers(uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once and poll sets the limit on the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      // poll also wakes for a refused connection, so being woken proves nothing by itself.
      // SO_ERROR holds the outcome of the connect, and 0 means it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Only `s` is lowered before the comparison, so `prefix` has to be passed in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && detail::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::chrono::milliseconds seconds_ms(uint64_t seconds) {
  // A time-out of more than a century is no time-out anyone waits for; keep the count in range.
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600;
  // The largest uint64_t is cut to 3,153,600,000 seconds, which gives 3,153,600,000,000 ms.
  // Without the cut the multiplication could overflow the signed 64-bit count.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kMax)) * 1000);
}

// A client for the status requests to `base`: loopback peers only when its host is this
// machine (so a name that resolves elsewhere reaches nobody), else client_with_timeout.
Result<hc::Client, std::string> status_client(const std::string& base, uint64_t seconds) {
  const auto host = host_of(base);
  if (host && is_loopback_host(*host)) {
    hc::ClientOptions o;
    o.timeout = seconds_ms(seconds);
    o.connect_timeout = std::chrono::seconds(2);
    o.loopback_only = true;
    // A proxy would open the connection in this process's place, so loopback_only could no longer
    // speak for the address that is really reached.
    o.proxy = hc::ProxyMode::off;
    o.max_body = detail::kMaxBody;
    auto c = hc::Client::create(o);
    if (c) return c;
  }
  return client_with_timeout(seconds);
}

Result<hc::Answer, hc::Failure> status_get(const std::string& base, const std::string& path, uint64_t seconds) {
  auto client = status_client(base, seconds);
  // A client that cannot be built is reported in the same type as a failed request, so callers
  // have one error path to handle.
  if (!client) return Err(hc::Failure{hc::FailKind::other, client.error()});
  hc::Request req;
  req.url = base + path;
  return client->fetch(req);
}

}  // namespace

namespace detail {

// Hands out a copy, so the lock is already released when the caller uses it, and a later
// install_seams replaces the shared object without touching the copy in hand.
ChatSeams seams() {
  std::lock_guard l(g_seams_mu);
  return chat_seams();
}

// A proxy named in ORMEK_AI_PROXY is returned without a probe. If the variable is unset or blank,
// the ports are tried in order for up to 150 ms each, and the first to answer wins. An unusable
// setting is an error, not an empty result, because decide_ai_route reads an empty result as "no
// proxy" and may then choose the direct route.
Result<std::optional<std::string>, std::string> ai_proxy_probing(const std::vector<uint16_t>& ports) {
  if (auto v = env_text("ORMEK_AI_PROXY")) {
    const std::string_view t = utrim(*v);
    if (!t.empty()) {
      if (starts_with_ci(t, "socks5h://") || starts_with_ci(t, "socks5://")) return std::optional<std::string>(t);
      return Err(fmt::format(
          "ORMEK_AI_PROXY must be socks5h://host:port (got {}) — e.g. socks5h://127.0.0.1:9050 for Tor", text::quoted(t)));
    }
  }
  for (uint16_t port : ports)
    if (tcp_answers(port, std::chrono::milliseconds(150)))
      return std::optional<std::string>(fmt::format("socks5h://127.0.0.1:{}", port));
  return std::optional<std::string>();
}

AiRoute current_ai_route_probing(const std::vector<uint16_t>& ports) {
  const auto tor = vesk_core::env_get("ORMEK_AI_REQUIRE_TOR");
  const bool require_tor = tor && (*tor == "1" || *tor == "yes" || *tor == "true");
  // The local case leaves before the proxy is looked at. A model on this machine therefore costs
  // no port probing, and a malformed ORMEK_AI_PROXY does not block it. This is also why
  // decide_ai_route is given false below.
  if (ollama_is_local()) return RouteLocal{};
  auto proxy = ai_proxy_probing(ports);
  // A proxy setting that cannot be used blocks the request even when Tor is not required, since
  // someone who set one did not ask for a direct connection.
  if (!proxy) return RouteBlocked{"🕶 Not sent: " + proxy.error()};
  return decide_ai_route(false, std::move(*proxy), require_tor, ollama_base());
}

void reset_remote_warning_for_tests() { g_remote_warned = false; }
void reset_ctx_floor_for_tests() { CTX_FLOOR = 0; }

}  // namespace detail

void install_seams(ChatSeams s) {
  std::lock_guard l(g_seams_mu);
  chat_seams() = std::move(s);
}

// ----------------------------------------------------------------- address and host

std::optional<std::string> host_of(std::string_view url) {
  std::string_view rest = url;
  if (const size_t at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  if (const size_t cut = rest.find_first_of("/?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address keeps its brackets, so "[::1]:11434" gives "[::1]". Cutting at the first
  // colon, as below, would leave only "[".
  if (const size_t br = rest.find(']'); br != std::string_view::npos) return std::string(rest.substr(0, br + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  std::string_view h = detail::utrim(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h.empty()) return false;
  const std::string l = detail::ascii_lower(h);
  if (l == "localhost" || l.ends_with(".localhost") || l == "::1" || l == "0:0:0:0:0:0:0:1") return true;
  if (!l.starts_with("127.")) return false;
  std::string_view rest = std::string_view(l).substr(4);
  int parts = 0;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const auto n = vesk_core::parse_unsigned(part);
    if (!n || *n > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// Reads the environment on every call, so a changed setting takes effect with the next request. An
// unset or blank address, or one made only of slashes, gives the default. A remote host is
// accepted only when ORMEK_OLLAMA_ALLOW_REMOTE is exactly "1"; "yes" or "true" do not count here.
std::string ollama_base() {
  const auto v = detail::env_text("ORMEK_OLLAMA");
  if (!v) return std::string(kDefaultBase);
  const auto allow = vesk_core::env_get("ORMEK_OLLAMA_ALLOW_REMOTE");
  const bool remote_ok = allow && *allow == "1";
  // Callers append "/api/..." directly, so the base never ends in "/".
  std::string t(detail::utrim(*v));
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return std::string(kDefaultBase);
  const std::string host = host_of(t).value_or("");
  if (is_loopback_host(host)) return t;
  if (!remote_ok) {
    warn_once(fmt::format(
        "⚠ ORMEK_OLLAMA points at the REMOTE host {} — REFUSED, using http://localhost:11434 instead.{:14}"
        "vesk-moe is on-device by design: nothing leaves your machine.{:14}"
        "Set ORMEK_OLLAMA_ALLOW_REMOTE=1 as well if you really intend to send conversations off-box.",
        host, "", ""));
    // A refused remote address does not stop the caller: it goes on with the default base, and the
    // log line is the only sign of the change.
    return std::string(kDefaultBase);
  }
  warn_once(fmt::format(
      "⚠ ORMEK_OLLAMA points at the REMOTE host {} and ORMEK_OLLAMA_ALLOW_REMOTE=1 is set —{:18}"
      "every word of your AI conversation leaves this machine. Unset it to keep vesk-moe on-device.",
      host, ""));
  return t;
}

bool ollama_is_local() {
  const auto host = host_of(ollama_base());
  return host && is_loopback_host(*host);
}

// True only for a 2xx answer. A time-out, a refused connection and an error status all look alike
// to the caller.
bool ollama_reachable() {
  auto a = status_get(ollama_base(), "/api/version", 2);
  return a && a->status >= 200 && a->status <= 299;
}

std::optional<std::string> ollama_version() {
  auto a = status_get(ollama_base(), "/api/version", 2);
  // Each step that does not fit, from the request to the type of the "version" member, ends in
  // nullopt, so a caller cannot tell an unreachable server from an odd answer.
  if (!a || a->status < 200 || a->status > 299) return std::nullopt;
  auto v = detail::parse_json(a->body);
  if (!v || v->kind != JsonValue::Kind::Object) return std::nullopt;
  auto it = v->members.find("version");
  if (it == v->members.end() || it->second.kind != JsonValue::Kind::String) return std::nullopt;
  return it->second.text;
}

std::vector<std::string> list_models() { return list_models_at(ollama_base()); }

// An empty list stands for a failed request as well as for a server without models. Callers that
// need the difference have to ask ollama_reachable first.
std::vector<std::string> list_models_at(const std::string& base) {
  auto a = status_get(base, "/api/tags", 4);
  if (!a || a->status < 200 || a->status > 299) return {};
  return detail::models_from_tags(a->body);
}

// --------------------------------------------------------------------- settings

uint64_t chat_timeout_secs() {
  const auto v = detail::env_text("ORMEK_OLLAMA_TIMEOUT");
  if (!v) return 900;
  const auto n = vesk_core::parse_unsigned(detail::utrim(*v));
  // Zero and text that is not a number fall back to 900 seconds, which is 15 minutes, so a
  // mistyped setting cannot make every chat time out at once.
  return n && *n > 0 ? *n : 900;
}

Result<std::optional<std::string>, std::string> ai_proxy() { return detail::ai_proxy_probing(tor_ports()); }

Result<hc::Client, std::string> client_with_timeout(uint64_t seconds) {
  hc::ClientOptions o;
  o.timeout = seconds_ms(seconds);
  o.connect_timeout = std::chrono::seconds(2);
  o.proxy = hc::ProxyMode::system;
  // The model server is on this machine or, when the person allowed it, on their network.
  o.allow_private = true;
  o.max_body = detail::kMaxBody;
  // When these options are refused, a second client is tried with nothing set but a 30-second
  // time-out. An error seen by the caller is that of the second attempt.
  auto c = hc::Client::create(o);
  if (c) return c;
  hc::ClientOptions fallback;
  fallback.timeout = std::chrono::seconds(30);
  return hc::Client::create(fallback);
}

// The first variable that is set wins. ORMEK_TOP_HOME is used as it stands, while the two home
// directories get ".ormek-top" added. The error_code overload keeps a missing temporary directory
// from throwing.
std::string top_home_dir() {
  if (auto v = detail::env_text("ORMEK_TOP_HOME")) return *v;
  if (auto h = detail::env_text("HOME")) return (std::filesystem::path(*h) / ".ormek-top").string();
  if (auto h = detail::env_text("USERPROFILE")) return (std::filesystem::path(*h) / ".ormek-top").string();
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

std::optional<std::string> saved_model() {
  std::ifstream in(std::filesystem::path(top_home_dir()) / "ai-model", std::ios::binary);
  if (!in) return std::nullopt;
  // A model name is short; a larger file is not a saved choice.
  std::string text(4097, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read() set the fail bit, so the byte count decides here
  // and not the stream state. The buffer is one byte over the limit so that 4097 bytes read means
  // the file is too long.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > 4096 || !valid_utf8(text)) return std::nullopt;
  const std::string_view t = detail::utrim(text);
  if (t.empty() || !detail::is_model_name(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_model_choice() {
  const auto v = detail::env_text("ORMEK_AI_MODEL");
  if (!v) return std::nullopt;
  const std::string_view t = detail::utrim(*v);
  if (t.empty() || !detail::is_model_name(t)) return std::nullopt;
  return std::string(t);
}

// Has three outcomes: on, off, and nullopt for "no opinion". An unknown word counts as no opinion,
// not as off.
std::optional<bool> think_override() {
  const auto v = detail::env_text("ORMEK_OLLAMA_THINK");
  if (!v) return std::nullopt;
  const std::string_view t = detail::utrim(*v);
  if (t == "1" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "false") return false;
  return std::nullopt;
}

// Builds the options with a num_ctx large enough for the messages and tools as they are
// serialised. A usable ORMEK_AI_NUM_CTX is taken exactly, without rounding, and leaves CTX_FLOOR
// alone; a value below 2048 or above 32 bits is ignored and the size is worked out instead.
JsonValue chat_options(const std::vector<JsonValue>& messages, const std::vector<JsonValue>* tools) {
  JsonValue o = JsonValue::object();
  if (const auto v = detail::env_text("ORMEK_AI_NUM_CTX")) {
    const auto n = vesk_core::parse_unsigned(detail::utrim(*v));
    if (n && *n >= 2048 && *n <= std::numeric_limits<uint32_t>::max()) {
      o.members["num_ctx"] = JsonValue::u64(*n);
      return o;
    }
  }
  JsonValue list = JsonValue::array();
  list.items = messages;
  uint64_t bytes = detail::compact(list).size();
  if (tools) {
    JsonValue t = JsonValue::array();
    t.items = *tools;
    bytes += detail::compact(t).size();
  }
  // Counts three bytes to a token and leaves 4096 tokens of room. For 30,000 bytes that is 10,000
  // + 4096 = 14,096, rounded up to the next multiple of 8192, which is 16,384. The result is held
  // between 8192 and 32,768.
  const uint64_t want = bytes / 3 + 4096;
  uint64_t g = (want + 8191) / 8192 * 8192;
  g = std::clamp<uint64_t>(g, 8192, 32768);
  uint32_t mark = CTX_FLOOR.load();
  // Raises the mark without a lock. A failed exchange reloads `mark`, so the loop ends once
  // another thread has stored something as large. After a successful exchange `mark` still holds
  // the old, smaller value, which is why the maximum is taken below.
  while (mark < g && !CTX_FLOOR.compare_exchange_weak(mark, static_cast<uint32_t>(g))) {
  }
  o.members["num_ctx"] = JsonValue::u64(std::max<uint64_t>(mark, g));
  return o;
}

// ------------------------------------------------------------------------ route

AiRoute decide_ai_route(bool local, std::optional<std::string> proxy, bool require_tor, std::string_view target) {
  // The order is the rule: local beats everything, a proxy satisfies require_tor, and only a
  // request with neither is blocked or sent directly. Nothing is probed or read here, so the
  // outcome depends on the arguments alone.
  if (local) return RouteLocal{};
  if (proxy) return RouteProxy{std::move(*proxy)};
  if (require_tor)
    return RouteBlocked{fmt::format(
        "🕶 Not sent: ORMEK_AI_REQUIRE_TOR=1 and no Tor proxy is reachable, so {} would see this machine's IP "
        "address. Start Tor (port 9050), or set ORMEK_AI_PROXY=socks5h://host:port.",
        target)};
  return RouteDirect{};
}

AiRoute current_ai_route() { return detail::current_ai_route_probing(tor_ports()); }

std::string route_label(std::string_view label, const AiRoute& route) {
  if (const auto* p = std::get_if<RouteProxy>(&route)) return fmt::format("{} via Tor ({})", label, p->url);
  if (std::holds_alternative<RouteDirect>(route)) return fmt::format("{} (direct: provider sees this IP)", label);
  return std::string(label);
}

// Builds the client that carries out a route already decided. A failure comes back as text for the
// person, and no other route is tried in its place.
Result<hc::Client, std::string> chat_client(const AiRoute& route) {
  hc::ClientOptions o;
  o.timeout = seconds_ms(chat_timeout_secs());
  o.connect_timeout = std::chrono::seconds(2);
  o.max_body = detail::kMaxBody;
  o.max_line = detail::kMaxLine;
  if (std::holds_alternative<RouteLocal>(route)) {
    o.loopback_only = true;
    o.proxy = hc::ProxyMode::off;
  } else if (const auto* p = std::get_if<RouteProxy>(&route)) {
    o.proxy = hc::ProxyMode::socks;
    o.proxy_url = p->url;
    // A connection through the proxy includes the proxy's own way to the far host, which takes far
    // longer over Tor than the 2 seconds allowed for the other routes.
    o.connect_timeout = std::chrono::seconds(45);
    o.allow_private = true;  // the proxy itself listens on this machine
    auto c = hc::Client::create(o);
    if (!c)
      return Err(fmt::format(
          "🕶 Not sent: the Tor proxy {} could not be configured ({}), and Veil does not fall back to a direct "
          "connection.",
          p->url, c.error()));
    return c;
  } else {
    o.proxy = hc::ProxyMode::system;
    o.allow_private = true;
  }
  auto c = hc::Client::create(o);
  if (!c) return Err(fmt::format("🕶 Not sent: could not build the HTTP client ({}).", c.error()));
  return c;
}

}  // namespace ormek_top::vesk_moe
