#include "ormek_top_host/mining_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include "relay_core.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_top::mining_relay {

namespace json = boost::json;
using text::trim;

namespace {

constexpr auto kCoolFor = std::chrono::seconds(30);
constexpr auto kUpstreamTimeout = std::chrono::seconds(10);
constexpr auto kReadTime = std::chrono::seconds(10);   // one read of a request
constexpr auto kDrainTime = std::chrono::seconds(2);   // the rest of a refused body, in all
constexpr std::string_view kOnlyRoutes = "mining relay: only /api/v1/mining/{challenge,submit,miners} and /relay/status";
constexpr std::string_view kNotVerified =
    "this node has not verified the chain yet (tip proof / sync) - try again in a moment";
constexpr std::string_view kNoUpstream = "mining relay: no upstream node answered";
constexpr std::string_view kTooLarge = "mining relay: request body over 1 MiB (1048576 bytes)";

std::string_view reason(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}


// A JSON number that is an unsigned 64-bit integer (not a float).
std::optional<uint64_t> exact_u64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<json::value> parse_json(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// A content type of tab and visible ASCII that mentions json.
bool json_content_type(const std::optional<std::string>& ct) {
  if (!ct) return false;
  for (char c : *ct) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return ct->find("json") != std::string::npos;
}

// One decimal JSON number for a finite double, always with a fraction or exponent.
std::string json_double(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string json_text(std::string_view s) { return json::serialize(json::string(s)); }

std::string u64_text(uint64_t v) { return std::to_string(v); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Upstream health and order.


std::vector<size_t> pick_order(const std::vector<Upstream>& upstreams, std::optional<size_t> preferred,
                               Clock::time_point now) {
  std::vector<size_t> order(upstreams.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const bool ca = upstreams[a].cooling(now), cb = upstreams[b].cooling(now);
    if (ca != cb) return !ca;
    return upstreams[a].ewma_ms < upstreams[b].ewma_ms;
  });
  if (preferred && *preferred < upstreams.size() && !upstreams[*preferred].cooling(now)) {
    auto it = std::find(order.begin(), order.end(), *preferred);
    std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

std::vector<std::string> upstream_list(std::optional<std::string_view> configured, std::string_view own_node,
                                       std::string_view self_url) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    std::string_view u = trim(raw);
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    if (u.empty() || u == self_url) return;
    if (std::find(out.begin(), out.end(), u) != out.end()) return;
    out.emplace_back(u);
  };
  if (configured) {
    std::string_view rest = *configured;
    for (;;) {
      const size_t comma = rest.find(',');
      add(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  add(own_node);
  return out;
}

// ---------------------------------------------------------------------------------------
// Answers.

std::string response_bytes(uint16_t status, std::string_view content_type, std::string_view body) {
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string error_body(std::string_view message) { return "{\"ok\":false,\"error\":" + json_text(message) + "}"; }

namespace {
Answer own_error(uint16_t status, std::string_view message) {
  return Answer{status, "application/json", error_body(message)};
}
}  // namespace

// ---------------------------------------------------------------------------------------
// The core.

RelayCore::RelayCore(std::vector<std::string> upstreams, std::string self_url) : self_url_(std::move(self_url)) {
  vesk_core::MutexLock lock(mu_);
  for (auto& base : upstreams) upstreams_.push_back(Upstream{std::move(base), std::nullopt, 0, 0, 0, 0});
}

RelaySnapshot RelayCore::snapshot() {
  vesk_core::MutexLock lock(mu_);
  RelaySnapshot s = counters_;
  s.upstreams = upstreams_;
  return s;
}

Answer RelayCore::status_page() {
  const RelaySnapshot s = snapshot();
  const auto now = Clock::now();
  std::string b = "{\"node_height\":" + u64_text(height_.load(std::memory_order_relaxed));
  b += ",\"node_verified\":";
  b += verified_.load(std::memory_order_relaxed) ? "true" : "false";
  b += ",\"ok\":true,\"relay\":" + json_text(self_url_);
  b += ",\"stats\":{\"accepted\":" + u64_text(s.accepted) + ",\"challenges\":" + u64_text(s.challenges) +
       ",\"failovers\":" + u64_text(s.failovers) + ",\"refused_unverified\":" + u64_text(s.refused_unverified) +
       ",\"rejected\":" + u64_text(s.rejected) + ",\"submits\":" + u64_text(s.submits) + "}";
  b += ",\"upstreams\":[";
  for (size_t i = 0; i < s.upstreams.size(); ++i) {
    const Upstream& u = s.upstreams[i];
    if (i) b += ',';
    const double shown = std::round(u.ewma_ms * 10) / 10;
    b += "{\"base\":" + json_text(u.base) + ",\"cooling\":" + (u.cooling(now) ? "true" : "false") +
         ",\"ewma_ms\":" + (std::isfinite(shown) ? json_double(shown) : "null") + ",\"fail\":" + u64_text(u.fail) +
         ",\"ok\":" + u64_text(u.ok) + "}";
  }
  b += "]}";
  return Answer{200, "application/json", std::move(b)};
}

std::optional<Answer> RelayCore::serve(const RelayRequest& request) {
  if (request.body_too_large) return own_error(413, kTooLarge);
  const Target t = split_target(request.target);
  if (t.path == "/relay/status") return status_page();
  bool submit = false;
  if (request.method == "GET" && (t.path == "/v1/mining/challenge" || t.path == "/v1/mining/miners")) {
  } else if (request.method == "POST" && t.path == "/v1/mining/submit") {
    submit = true;
  } else {
    return own_error(404, kOnlyRoutes);
  }
  if (!verified_.load(std::memory_order_relaxed)) {
    vesk_core::MutexLock lock(mu_);
    ++counters_.refused_unverified;
    return own_error(503, kNotVerified);
  }
  return forward(request, t, submit);
}

std::unique_ptr<HttpSession> RelayCore::take_session() {
  {
    vesk_core::MutexLock lock(sessions_mu_);
    if (!sessions_.empty()) {
      auto s = std::move(sessions_.back());
      sessions_.pop_back();
      return s;
    }
  }
  return std::make_unique<HttpSession>(kUpstreamTimeout, std::string(kUserAgent));
}

void RelayCore::give_session(std::unique_ptr<HttpSession> s) {
  vesk_core::MutexLock lock(sessions_mu_);
  if (sessions_.size() < kMaxConnections) sessions_.push_back(std::move(s));
}

std::optional<Answer> RelayCore::forward(const RelayRequest& request, const Target& t, bool submit) {
  const bool challenge = t.path == "/v1/mining/challenge";
  // The request's wallet: the first "wallet=" parameter, undecoded.
  std::string wallet;
  {
    std::string_view rest = t.query;
    for (;;) {
      const size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (piece.starts_with("wallet=")) {
        wallet = std::string(piece.substr(7));
        break;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  std::optional<std::pair<std::string, uint64_t>> sticky;
  if (submit) {
    if (auto body = parse_json(request.body)) {
      std::pair<std::string, uint64_t> key{"", 0};
      if (const auto* obj = body->if_object()) {
        if (const auto* w = obj->if_contains("wallet"); w && w->is_string()) key.first = std::string(w->get_string());
        key.second = exact_u64(obj->if_contains("height")).value_or(0);
      }
      sticky = std::move(key);
    }
  }

  std::vector<size_t> order;
  std::vector<std::string> bases;
  {
    vesk_core::MutexLock lock(mu_);
    std::optional<size_t> preferred;
    if (sticky) {
      preferred = served_by_.find(*sticky);
    }
    order = pick_order(upstreams_, preferred, Clock::now());
    for (const auto& u : upstreams_) bases.push_back(u.base);
  }
  if (order.empty()) return own_error(502, kNoUpstream);

  std::string remainder = t.path;
  while (remainder.starts_with("/v1/mining/")) remainder.erase(0, 11);
  if (!t.query.empty()) remainder += "?" + t.query;

  auto session = take_session();
  if (!session->ready()) return std::nullopt;
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t idx = order[i];
    const auto started = Clock::now();
    std::optional<HttpAnswer> answer;
    for (std::string_view prefix : {"/v1/mining/", "/api/v1/mining/"}) {
      const std::string target = bases[idx] + std::string(prefix) + remainder;
      auto r = submit ? session->post(target, "application/json", request.body) : session->get(target);
      // A 4xx is a healthy node's answer to this request, whatever its content type: it is
      // passed on as it is, so one bad request never cools every upstream in turn.
      if (r.ok() && (json_content_type(r->content_type) || (r->status >= 400 && r->status <= 499))) {
        answer = std::move(r).value();
        break;
      }
    }
    const auto arrived = Clock::now();
    const double latency = std::chrono::duration<double, std::milli>(arrived - started).count();
    const bool healthy = answer && ((answer->status >= 200 && answer->status <= 299) ||
                                    (answer->status >= 400 && answer->status <= 499));
    vesk_core::MutexLock lock(mu_);
    if (idx >= upstreams_.size()) continue;
    if (!healthy) {
      upstreams_[idx].record(false, latency, arrived);
      continue;
    }
    upstreams_[idx].record(true, latency, arrived);
    if (i > 0) ++counters_.failovers;
    if (challenge) {
      ++counters_.challenges;
      if (auto body = parse_json(answer->body)) {
        const auto* obj = body->if_object();
        if (auto h = exact_u64(obj ? obj->if_contains("height") : nullptr)) {
          served_by_.remember({wallet, *h}, idx);
        }
      }
    } else if (submit) {
      ++counters_.submits;
      const bool accepted = answer->status <= 299 && (answer->body.find("\"accepted\":true") != std::string::npos ||
                                                      answer->body.find("\"ok\":true") != std::string::npos);
      ++(accepted ? counters_.accepted : counters_.rejected);
    }
    give_session(std::move(session));
    return Answer{answer->status, answer->content_type.value_or(""), std::move(answer->body)};
  }
  give_session(std::move(session));
  return own_error(502, kNoUpstream);
}

// ---------------------------------------------------------------------------------------
// Sockets.

void RelayCore::handle(int fd) {
  const auto accepted = now_();
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Each read waits what its deadline leaves (never 0, which would mean for ever).
  const WaitingReadFn wait_read = [fd](char* buf, size_t n, Clock::duration wait) -> long {
    const auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    timeval t{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) return -1;
    for (;;) {
      const ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  };
  if (auto request = read_request(read_until(wait_read, now_, accepted + kRequestTime, kReadTime))) {
    if (const auto a = serve(*request)) write_all(fd, response_bytes(a->status, a->content_type, a->body));
    if (request->body_too_large) {
      // The client may still be sending the body it announced: what has arrived is read
      // and dropped for a moment (at most 1 MiB, 2 s in all) so that closing does not
      // reset the connection before the 413 is read.
      ::shutdown(fd, SHUT_WR);
      const ReadFn drain = read_until(wait_read, now_, now_() + kDrainTime, std::chrono::seconds(1));
      char sink[8192];
      for (size_t dropped = 0; dropped < kMaxBodyBytes;) {
        const long got = drain(sink, sizeof sink);
        if (got <= 0) break;
        dropped += static_cast<size_t>(got);
      }
    }
  }
  ::close(fd);
}

bool RelayCore::listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  auto self = shared_from_this();
  try {
    std::thread([self, fd] {
      vesk_core::set_current_thread_name("mining-relay");
      for (;;) {
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (self->listen_fd_.load() != fd) return;  // stopped
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // Beyond the cap a connection is closed unanswered: each one holds a thread and up
        // to a mebibyte of body, and the miners on one machine never need more.
        if (self->open_connections_.fetch_add(1) >= kMaxConnections) {
          self->open_connections_.fetch_sub(1);
          ::close(conn);
          continue;
        }
        self->dispatch(conn);
      }
    }).detach();
  } catch (...) {
    listen_fd_ = -1;
    ::close(fd);
    return false;
  }
  return true;
}

// Connections go to a pool of "mining-relay-conn" threads, started on demand up to the
// connection cap and kept: a thread per connection costs more than forwarding a challenge.
void RelayCore::dispatch(int conn) {
  bool start_worker = false;
  {
    vesk_core::MutexLock lock(pool_mu_);
    pending_.push_back(conn);
    if (idle_workers_ == 0 && workers_ < kMaxConnections) {
      ++workers_;
      start_worker = true;
    }
  }
  pool_cv_.notify_one();
  if (!start_worker) return;
  auto self = shared_from_this();
  try {
    std::thread t([self] { self->work(); });
    vesk_core::MutexLock lock(pool_mu_);
    threads_.push_back(std::move(t));
  } catch (...) {
    vesk_core::MutexLock lock(pool_mu_);
    --workers_;
    // Another worker takes the connection; without any, it is dropped.
    if (workers_ == 0) {
      for (int fd : pending_) {
        ::close(fd);
        open_connections_.fetch_sub(1);
      }
      pending_.clear();
    }
  }
}

void RelayCore::work() {
  vesk_core::set_current_thread_name("mining-relay-conn");
  for (;;) {
    int conn = -1;
    {
      vesk_core::MutexLock lock(pool_mu_);
      ++idle_workers_;
      while (pending_.empty() && !stopping_) pool_cv_.wait(lock.native());
      --idle_workers_;
      if (pending_.empty()) {
        --workers_;
        return;
      }
      conn = pending_.front();
      pending_.pop_front();
    }
    handle(conn);
    open_connections_.fetch_sub(1);
  }
}

void RelayCore::stop() {
  {
    vesk_core::MutexLock lock(pool_mu_);
    stopping_ = true;
  }
  pool_cv_.notify_all();
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // Workers finish the connection in hand (bounded by the client's time-outs) and end.
  std::vector<std::thread> threads;
  {
    vesk_core::MutexLock lock(pool_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

RelayCore::~RelayCore() {
  // Only threads that never saw stop() are left; none may end the process from here.
  vesk_core::MutexLock lock(pool_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
}

// ---------------------------------------------------------------------------------------
// The process-wide relay.

namespace {

std::atomic<bool> g_up{false};
std::atomic<bool> g_verified{false};
std::atomic<uint64_t> g_height{0};

std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RelayCore>& the_core() {
  static std::shared_ptr<RelayCore> core;
  return core;
}

}  // namespace

bool enabled() {
  auto v = vesk_core::env_get("ORMEK_MINING_RELAY");
  return !(v && (*v == "0" || *v == "false" || *v == "off"));
}

uint16_t port() { return top_core::relay_port(); }

std::string url() { return "http://127.0.0.1:" + std::to_string(port()); }

bool relay_is_up() { return g_up.load(std::memory_order_relaxed) && g_verified.load(std::memory_order_relaxed); }

void set_node_verified(bool verified, uint64_t height) {
  g_verified.store(verified, std::memory_order_relaxed);
  g_height.store(height, std::memory_order_relaxed);
  std::lock_guard lock(start_mutex());
  if (auto& core = the_core()) core->set_verified(verified, height);
}

void start(std::string own_node) {
  if (!enabled()) return;
  std::lock_guard lock(start_mutex());
  if (g_up.load()) return;
  const std::string self = url();
  auto configured = vesk_core::env_get("ORMEK_MINING_UPSTREAMS");
  if (configured && !valid_utf8(*configured)) configured.reset();  // not text: as if unset
  auto core = std::make_shared<RelayCore>(
      upstream_list(configured ? std::optional<std::string_view>(*configured) : std::nullopt, own_node, self), self);
  core->set_verified(g_verified.load(), g_height.load());
  if (!core->listen(port())) return;
  the_core() = core;
  g_up.store(true);
}

void stop() {
  std::shared_ptr<RelayCore> core;
  {
    std::lock_guard lock(start_mutex());
    core = std::exchange(the_core(), nullptr);
    g_up.store(false);
  }
  if (!core) return;
  core->stop();
  const std::weak_ptr<RelayCore> gone = core;
  core.reset();
  // The accept thread lets go of the relay as soon as it sees its listener closed.
  for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RelaySnapshot snapshot() {
  std::shared_ptr<RelayCore> core;
  {
    std::lock_guard lock(start_mutex());
    core = the_core();
  }
  return core ? core->snapshot() : RelaySnapshot{};
}

}  // namespace ormek_top::mining_relay

namespace ormek_top {

void interfaces::RelayUpstream::record(bool usable, double latency_ms, Clock::time_point now) {
  if (usable) {
    ++ok;
    fail_streak = 0;
    cool_until.reset();
    ewma_ms = ewma_ms == 0 ? latency_ms : 0.8 * ewma_ms + 0.2 * latency_ms;
    return;
  }
  ++fail;
  ++fail_streak;
  if (fail_streak > 2) {
    cool_until = now + mining_relay::kCoolFor;
    fail_streak = 0;
  }
}

}  // namespace ormek_top
