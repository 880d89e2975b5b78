/*
 * Carries HttpSession's requests over vesk_http_client: get and post pick a client, run the
 * exchange and convert the answer. Without a time-out of its own a call uses the client kept in
 * Impl, which shared() builds when first needed; with one it builds a client for that call alone
 * and leaves the kept one untouched. Errors from either step go back as text. The first use
 * changes Impl without a lock, which is why calls on one session must not overlap.
 */
#include "ormek_top_base/http.hpp"

#include "vesk_http_client/client.hpp"

namespace ormek_top {

namespace {

vesk_http_client::ClientOptions options_for(std::chrono::milliseconds timeout, const std::string& user_agent,
                                            const std::string& ca_file) {
  vesk_http_client::ClientOptions o;
  o.ca_file = ca_file;
  o.timeout = timeout;
  // Connecting gets at most 5 s of the time-out: 30 s allows 5 s, 2 s allows 2 s.
  o.connect_timeout = std::min(timeout, std::chrono::milliseconds(5'000));
  o.user_agent = user_agent;
  // Upstreams and money nodes are the user's own choice, often on this machine.
  o.allow_private = true;
  return o;
}

HttpAnswer convert(vesk_http_client::Answer&& a) {
  HttpAnswer out;
  out.status = a.status;
  // An empty type from the client is passed on as an absent one.
  if (!a.content_type.empty()) out.content_type = std::move(a.content_type);
  out.body = std::move(a.body);
  return out;
}

}  // namespace

struct HttpSession::Impl {
  std::chrono::milliseconds timeout;
  std::string user_agent;
  std::string ca_file;
  std::optional<vesk_http_client::Client> client;  // built on first use, kept for reuse

  // The pointer leads into this Impl, so it is good only while the session lives. A failed build
  // stores nothing, and the next call tries again.
  vesk_core::Result<vesk_http_client::Client*, std::string> shared() {
    if (!client) {
      auto c = vesk_http_client::Client::create(options_for(timeout, user_agent, ca_file));
      if (!c.ok()) return vesk_core::Err(std::move(c).error());
      client.emplace(std::move(c).value());
    }
    return &*client;
  }
};

HttpSession::HttpSession(std::chrono::milliseconds timeout, std::string user_agent, std::string ca_file)
    : impl_(std::make_unique<Impl>(Impl{timeout, std::move(user_agent), std::move(ca_file), std::nullopt})) {}
HttpSession::~HttpSession() = default;

bool HttpSession::ready() { return impl_->shared().ok(); }

vesk_core::Result<HttpAnswer, std::string> HttpSession::get(
    const std::string& url, std::optional<std::chrono::milliseconds> timeout,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (timeout) {
    // The time-out is part of the options a client is created with, hence a separate client here.
    auto c = vesk_http_client::Client::create(options_for(*timeout, impl_->user_agent, impl_->ca_file));
    if (!c.ok()) return vesk_core::Err(std::move(c).error());
    auto r = c->get(url, headers);
    if (!r.ok()) return vesk_core::Err(std::move(r).error());
    return convert(std::move(r).value());
  }
  auto c = impl_->shared();
  if (!c.ok()) return vesk_core::Err(std::move(c).error());
  auto r = (*c)->get(url, headers);
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return convert(std::move(r).value());
}

vesk_core::Result<HttpAnswer, std::string> HttpSession::post(const std::string& url, std::string_view content_type,
                                                             std::string_view body,
                                                             std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) {
    auto c = vesk_http_client::Client::create(options_for(*timeout, impl_->user_agent, impl_->ca_file));
    if (!c.ok()) return vesk_core::Err(std::move(c).error());
    // The client takes the body before the content type, the reverse of this method's parameters;
    // both are string views, so a swap would still compile.
    auto r = c->post(url, body, content_type);
    if (!r.ok()) return vesk_core::Err(std::move(r).error());
    return convert(std::move(r).value());
  }
  auto c = impl_->shared();
  if (!c.ok()) return vesk_core::Err(std::move(c).error());
  auto r = (*c)->post(url, body, content_type);
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return convert(std::move(r).value());
}

}  // namespace ormek_top
