// The node proxy (target choice, one exchange, the your-node retry) and the feed proxy.
#include "ormek_top_serve/serve_proxy.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "ormek_top_base/json_util.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "serve_proxy_detail.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_http_client/exchange.hpp"

namespace ormek_top::serve {
namespace proxy_impl {
namespace {

// Used for connecting and for reading and writing alike, each with its own limit.
constexpr auto kNodeTimeout = std::chrono::milliseconds(6'000);
constexpr auto kFeedTimeout = std::chrono::milliseconds(6'000);

// The reads the caught-up own node answers as well as the network does.
constexpr std::array<std::string_view, 10> kOwnNodeReads = {"/v1/supply",
                                                            "/v1/balance",
                                                            "/v1/integrity",
                                                            "/v1/shielded/tags",
                                                            "/v1/shielded/leaves",
                                                            "/v1/shielded/anchor",
                                                            "/v1/shielded/address",
                                                            "/v1/shielded/has_bucket",
                                                            "/v1/shielded/nullifiers",
                                                            "/v1/finality/certificate"};

// Serves as the allow-list of proxy_feed as well as the test in is_feed_path.
constexpr std::array<std::string_view, 4> kFeedNames = {"ormek-tip.json", "ormek-tip-live.json",
                                                        "ormek-anchor-key.json", "ormek-recent-blocks.json"};

std::mutex g_test_mu;
ProxyTestSettings g_test;  // under g_test_mu

// Returns a copy so that the lock is released before any network exchange begins.
ProxyTestSettings test_settings() {
  std::lock_guard lock(g_test_mu);
  return g_test;
}

// A setting counts as set only when its value is valid text.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

Proxied with_label(Proxied p, std::string_view label) {
  p.label = std::string(label);
  return p;
}

// The query and a leading "/api" are dropped for the comparison only; the target is forwarded as
// received. "/api/v1/supply?x=1" matches "/v1/supply", while "/v1/supply/x" does not, since the
// whole path must be equal.
bool is_own_node_read(std::string_view method, std::string_view target) {
  if (method != "GET") return false;
  std::string_view path = target.substr(0, target.find('?'));
  if (path.rfind("/api", 0) == 0) path.remove_prefix(4);
  return std::find(kOwnNodeReads.begin(), kOwnNodeReads.end(), path) != kOwnNodeReads.end();
}

// ORMEK_NODE_URL when set as text, else the public site.
std::string network_base() {
  if (auto v = env_text("ORMEK_NODE_URL")) return *v;
  if (auto t = test_settings(); !t.public_base.empty()) return t.public_base;
  return std::string(top_core::kPublicSiteBase);
}

}  // namespace
}  // namespace proxy_impl

// Makes one exchange with one node and turns every outcome, failures included, into a Proxied, so
// callers judge by its status text. The label is "network" in each case; proxy_api replaces it
// when the node was the user's own.
Proxied proxy_api_to(std::string_view base, std::string_view method, std::string_view target, std::string_view body,
                     std::string_view content_type) {
  using namespace proxy_impl;
  const NodeAddress address = node_address(base);
  std::string request;
  request.reserve(160 + target.size() + content_type.size() + body.size());
  // Line breaks are removed from the method, target and content type, because one inside them
  // would end the line and let the rest pass as further headers. The body needs no such change: it
  // follows the blank line and its length is announced.
  request.append(without_line_breaks(method)).append(" ").append(without_line_breaks(target));
  request.append(" HTTP/1.1\r\nHost: ").append(address.host);
  request.append("\r\nAccept: application/json\r\nContent-Type: ").append(without_line_breaks(content_type));
  request.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  // Asking the node to close lets the end of the stream mark the end of the reply, even when it
  // has no Content-Length.
  request.append("\r\nConnection: close\r\n\r\n").append(body);

  vesk_http_client::ExchangeOptions options;
  options.connect_timeout = kNodeTimeout;
  options.io_timeout = kNodeTimeout;
  options.max_reply = kMaxNodeReply;
  if (auto t = test_settings(); t.io_timeout.count() > 0 || !t.ca_file.empty()) {
    // A zero test timeout leaves the normal limit in place; the connect limit is not changed by
    // tests.
    if (t.io_timeout.count() > 0) options.io_timeout = t.io_timeout;
    options.ca_file = std::move(t.ca_file);
  }
  auto r = vesk_http_client::exchange({address.host, address.port, address.tls}, request, options);
  if (!r) {
    const auto& e = r.error();
    return with_label({"502 Bad Gateway", "application/json",
                       e.stage == vesk_http_client::ExchangeStage::write ? json_error("node write failed")
                                                                         : json_error("node unreachable: " + e.why),
                       ""},
                      "network");
  }
  // The way the stream ended is passed on because it decides the answer: a reply whose read failed
  // still stands if its announced length arrived, and otherwise becomes a 504.
  const ReplyEnd end = r->end == vesk_http_client::ExchangeEnd::too_large     ? ReplyEnd::too_large
                       : r->end == vesk_http_client::ExchangeEnd::read_failed ? ReplyEnd::cut_off
                                                                              : ReplyEnd::closed;
  return with_label(answer_from_reply(r->reply, end, r->why), "network");
}

Proxied proxy_api(std::string_view method, std::string_view target, std::string_view body,
                  std::string_view content_type) {
  using namespace proxy_impl;
  // The own node takes the fixed reads only while it is live and near the network's tip,
  // and only when no node was named at all.
  if (!vesk_core::env_get("ORMEK_NODE_URL") && is_own_node_read(method, target)) {
    if (auto own = interfaces::node().caught_up_api()) {
      Proxied p = with_label(proxy_api_to(*own, method, target, body, content_type), "your-node");
      // A 502 or 504 means the own node gave no usable answer, so the same request goes to the
      // network. Repeating it is harmless because is_own_node_read admits only GET. Any other
      // status, such as 404, is returned as the own node's answer.
      if (p.status.rfind("502", 0) != 0 && p.status.rfind("504", 0) != 0) return p;
    }
  }
  return with_label(proxy_api_to(network_base(), method, target, body, content_type), "network");
}

// The name must be exact and without a leading slash: "ormek-tip.json" matches, "/ormek-tip.json"
// does not.
bool is_feed_path(std::string_view name) {
  using namespace proxy_impl;
  return std::find(kFeedNames.begin(), kFeedNames.end(), name) != kFeedNames.end();
}

// Tries the bases in order and returns the body and content type of the first acceptable reply.
// When none is acceptable, the recent blocks alone have a second source; the other names give
// none.
std::optional<std::pair<std::string, std::string>> proxy_feed(std::string_view name) {
  using namespace proxy_impl;
  if (!is_feed_path(name)) return std::nullopt;  // only the four names ever reach a mirror's URL
  std::vector<std::string> bases;
  bool configured = false;
  // A value of nothing but whitespace counts as unset. A real one replaces the mirrors entirely,
  // so they are not tried after it fails.
  if (auto v = env_text("ORMEK_FEED_URL"); v && !vesk_core::trim_unicode_whitespace(*v).empty()) {
    bases.push_back(*v);
    configured = true;
  } else {
    bases = test_settings().feed_mirrors;
    configured = !bases.empty();
  }
  // `configured` stays false here, which keeps private addresses refused for the built-in mirrors.
  if (bases.empty()) bases.assign(kFeedMirrors.begin(), kFeedMirrors.end());

  vesk_http_client::ClientOptions options;
  options.timeout = kFeedTimeout;
  options.connect_timeout = kFeedTimeout;
  // A feed base the user named may well be on this machine; the built-in mirrors are public.
  options.allow_private = configured;
  auto client = vesk_http_client::Client::create(options);
  if (!client) return std::nullopt;
  for (std::string base : bases) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto r = client->get(base + "/" + std::string(name));
    // A failed mirror is no error, only a reason to try the next one.
    if (!r || r->status < 200 || r->status > 299 || r->content_type.empty()) continue;
    const bool visible = std::all_of(r->content_type.begin(), r->content_type.end(), [](char c) {
      return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
    });
    // Skips a mirror that answers 200 with something else, such as a text/html page. The match is
    // case-sensitive, and the mirror's own content type is not passed on: a fixed one is returned.
    if (!visible || r->content_type.find("json") == std::string::npos) continue;
    return std::make_pair(std::move(r->body), std::string("application/json; charset=utf-8"));
  }
  // No feed answers (a devnet publishes none): the recent blocks are the node's own list,
  // the newest first, as the feed file lists them.
  if (name == "ormek-recent-blocks.json") {
    // This path is not among kOwnNodeReads, so proxy_api sends it to network_base(), which is the
    // node named by ORMEK_NODE_URL when there is one.
    const Proxied p = proxy_api("GET", "/v1/blocks/recent?limit=64", "", "application/json");
    if (p.status.rfind("200", 0) != 0) return std::nullopt;
    const auto parsed = jsonu::parse(p.body);
    if (!parsed.value) return std::nullopt;
    const auto& data = jsonu::data_or_self(*parsed.value);
    if (!data.is_array()) return std::nullopt;
    // Only the array is written out again, so a reader of the feed gets the bare list without
    // anything that surrounded it in the node's reply.
    return std::make_pair(boost::json::serialize(data), std::string("application/json; charset=utf-8"));
  }
  return std::nullopt;
}

// Replaces all test settings at once; code that already called test_settings() carries on with its
// copy.
void set_proxy_for_tests(ProxyTestSettings settings) {
  using namespace proxy_impl;
  std::lock_guard lock(g_test_mu);
  g_test = std::move(settings);
}

}  // namespace ormek_top::serve
