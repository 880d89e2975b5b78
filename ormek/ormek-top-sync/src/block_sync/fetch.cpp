#include "ormek_top_sync/block_sync/fetch.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "ormek_top_base/log.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top_sync::block_sync {

namespace {

void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }

// Never destroyed: request waiters, the tip oracle and the mirrors' threads may still log
// while the process exits.
const LogFn& default_log() {
  static const LogFn& log = *new LogFn([](std::string line) { ormek_top_base::log_line(std::move(line)); });
  return log;
}

}  // namespace

std::vector<uint8_t> BackfillReq::encode() const {
  std::string s;
  s.reserve(128);
  s += "{\"from\":";
  append_u64(s, from);
  s += ",\"to\":";
  append_u64(s, to);
  s += ",\"headers_only\":";
  s += headers_only ? "true" : "false";
  s += ",\"codec\":";
  append_u64(s, codec);
  s += '}';
  return std::vector<uint8_t>(s.begin(), s.end());
}

ReplyFailures& reply_failures() {
  static ReplyFailures failures;
  return failures;
}

std::optional<std::vector<uint8_t>> reply_bytes(RequestOutcome outcome, std::string_view kind,
                                                ReplyFailures& failures, const LogFn& log) {
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&outcome)) return std::move(*bytes);
  if (auto* fail = std::get_if<TransportFailure>(&outcome)) {
    const uint64_t n = failures.add();
    if (n == 1 || n % 64 == 0) {
      std::string line = "[sync] ";
      line += kind;
      line += " request failed: ";
      line += fail->error;
      line += " (" + std::to_string(n) + " so far)";
      log(std::move(line));
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> reply_bytes(RequestOutcome outcome, std::string_view kind) {
  return reply_bytes(std::move(outcome), kind, reply_failures(), default_log());
}

std::string dial_error_hint(std::string_view error) {
  auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (has("10013"))
    return "your antivirus/firewall blocks this program (Windows error 10013) — allow ormek-top in "
           "Avast/AVG/McAfee/Defender";
  if (has("10060") || has("timed out"))
    return "connection timed out — a firewall may be dropping outbound traffic to the peer";
  if (has("10061") || has("refused")) return "peer refused the connection — it may be offline";
  // The first 110 characters: count UTF-8 lead bytes, never cutting a sequence.
  size_t chars = 0, i = 0;
  for (; i < error.size(); ++i) {
    const auto c = static_cast<unsigned char>(error[i]);
    if ((c & 0xC0) != 0x80) {
      if (chars == 110) break;
      ++chars;
    }
  }
  return std::string(error.substr(0, i));
}

LiveTipRead read_live_tip_body(std::string_view body) {
  LiveTipRead out;
  if (body.size() > kLiveTipMaxBody) {
    out.json_error = "body longer than " + std::to_string(kLiveTipMaxBody) + " bytes";
    return out;
  }
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::monotonic_resource mr;
  const boost::json::value v = boost::json::parse(body, ec, &mr, opts);
  if (ec) {
    out.json_error = ec.message();
    return out;
  }
  const auto* obj = v.if_object();
  if (!obj) return out;
  const auto* h = obj->if_contains("height");
  if (!h) return out;
  uint64_t height = 0;
  if (const auto* u = h->if_uint64()) {
    height = *u;
  } else if (const auto* i = h->if_int64()) {
    if (*i < 0) return out;
    height = static_cast<uint64_t>(*i);
  } else {
    return out;  // fractions, exponents, strings, booleans, null
  }
  if (height != 0) out.height = height;
  return out;
}

namespace {

// The blocking clients: one per concurrent caller, kept for reuse (a client serves one
// thread at a time).
class ClientPool {
 public:
  HttpReply get(const std::string& url) {
    std::optional<vesk_http_client::Client> client = take();
    if (!client) return HttpReply{std::nullopt, "http client could not be built"};
    HttpReply out;
    auto r = client->get(url, {{"cache-control", "no-cache"}});
    if (r.ok())
      out.body = std::move(r.value().body);
    else
      out.error = r.error();
    give_back(std::move(*client));
    return out;
  }

 private:
  std::optional<vesk_http_client::Client> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    vesk_http_client::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLiveTipTimeout);
    o.connect_timeout = o.timeout;
    o.max_body = kLiveTipMaxBody;
    o.user_agent = "ormek-top";
    auto c = vesk_http_client::Client::create(o);
    if (!c.ok()) return std::nullopt;
    return std::move(c).value();
  }
  void give_back(vesk_http_client::Client c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 4) idle_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::vector<vesk_http_client::Client> idle_;
};

ClientPool& pool() {
  static ClientPool* p = new ClientPool();  // lives for the process; detached threads use it
  return *p;
}

// The blocking fetch's channel: each mirror thread sends exactly one message.
struct TipChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<uint64_t>> messages;
};

}  // namespace

HttpReply live_tip_http_get(const std::string& url) { return pool().get(url); }

std::vector<std::string> live_tip_endpoints() {
  auto v = vesk_core::env_get("ORMEK_LIVE_TIP_URL");
  if (!v || !vesk_core::is_valid_utf8(*v))
    return {"https://tip.ormek.network/ormek-tip-live.json", "https://tip2.ormek.network/ormek-tip-live.json"};
  std::vector<std::string> out;
  std::string_view rest = *v;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = vesk_core::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string cache_busted(std::string_view endpoint, uint64_t now_ms) {
  std::string s(endpoint);
  s += "?cb=";
  s += std::to_string(now_ms);
  return s;
}

uint64_t unix_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::optional<uint64_t> fetch_live_tip_blocking(const TipGet& get, const std::vector<std::string>& endpoints,
                                                uint64_t now_ms, const LogFn& log,
                                                std::chrono::milliseconds wait) {
  auto ch = std::make_shared<TipChannel>();
  size_t started = 0;
  for (const auto& e : endpoints) {
    std::string url = cache_busted(e, now_ms);
    try {
      std::thread([ch, get, log, url = std::move(url)] {
        std::optional<uint64_t> height;
        HttpReply r = get(url);
        if (!r.body) {
          log("[tipfetch] request failed for " + url + ": " + r.error);
        } else {
          LiveTipRead read = read_live_tip_body(*r.body);
          if (read.json_error) log("[tipfetch] bad JSON from " + url + ": " + *read.json_error);
          height = read.height;
        }
        std::lock_guard lock(ch->mu);
        ch->messages.push_back(height);
        ch->cv.notify_all();
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      // A mirror whose thread cannot start counts as a failed mirror.
    }
  }
  std::unique_lock lock(ch->mu);
  for (size_t seen = 0; seen < started;) {
    if (!ch->cv.wait_for(lock, wait, [&] { return !ch->messages.empty(); })) return std::nullopt;
    std::optional<uint64_t> m = ch->messages.front();
    ch->messages.pop_front();
    ++seen;
    if (m) return m;
  }
  return std::nullopt;
}

std::optional<uint64_t> fetch_live_tip_blocking() {
  return fetch_live_tip_blocking(live_tip_http_get, live_tip_endpoints(), unix_now_ms(), default_log());
}

std::optional<uint64_t> fetch_live_tip_inner(const TipGet& get, const std::vector<std::string>& endpoints,
                                             uint64_t now_ms, const LogFn& log) {
  for (const auto& e : endpoints) {
    HttpReply r = get(cache_busted(e, now_ms));
    if (!r.body) {
      log("[tip] " + e + " get err: " + r.error);
      continue;
    }
    LiveTipRead read = read_live_tip_body(*r.body);
    if (read.json_error) {
      log("[tip] " + e + " json err: " + *read.json_error);
      continue;
    }
    if (read.height) return read.height;
  }
  return std::nullopt;
}

std::optional<uint64_t> fetch_live_tip_inner() {
  return fetch_live_tip_inner(live_tip_http_get, live_tip_endpoints(), unix_now_ms(), default_log());
}

}  // namespace ormek_top_sync::block_sync
