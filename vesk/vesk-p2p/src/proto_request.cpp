// Request-response: one stream per request (write, half-close, read to the end),
// inbound requests under the per-connection byte budget, answers under a time-out.
#include "host_impl.hpp"
#include "vesk_p2p/traffic.hpp"

namespace vesk_p2p {

awaitable<void> Host::Impl::serve_request(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
  if (c->request_streams >= cfg.max_request_streams_per_connection) {
    s->do_reset("too many concurrent requests");
    co_return;
  }
  ++c->request_streams;
  s->set_keep_alive(true);
  RequestId id = next_in_req++;
  auto& pending = inbound[id];
  pending.stream = s;
  pending.peer = c->peer;
  std::weak_ptr<Stream> ws = s;
  auto timer = std::make_shared<asio::steady_timer>(io, cfg.request_timeout);
  timer->async_wait([this, id, timer](boost::system::error_code ec) {
    if (ec) return;
    auto it = inbound.find(id);
    if (it == inbound.end() || it->second.done) return;
    it->second.done = true;
    auto st = it->second.stream;
    emit(event::InboundFailure{it->second.peer, id, "Timeout", ErrorKind::Timeout});
    st->do_reset("request timed out", ErrorKind::Timeout);
    finish_inbound(id);
  });
  // The bytes of requests still being read count against the connection; once
  // handed on they count against the peer's events instead.
  auto held = std::make_shared<size_t>(0);
  auto charge = [c, held, budget = cfg.budget.max_inbound_request_bytes](size_t n) {
    c->inbound_request_bytes += n;
    *held += n;
    return c->inbound_request_bytes <= budget;
  };
  std::string error;
  ErrorKind kind = ErrorKind::None;
  bool breach = false;
  try {
    Bytes req = co_await s->read_to_end(cfg.request_read_cap, charge);
    if (s->truncated) {
      // Cut at the read cap: not a request, and the rest must not keep coming.
      error = "request exceeds the read cap";
      kind = ErrorKind::TooLarge;
      s->do_reset(error, kind);
    } else if (auto it = inbound.find(id); it != inbound.end() && !it->second.done) {
      traffic::count_protocol(s->protocol, traffic::Way::In, req.size());
      c->inbound_request_bytes -= std::exchange(*held, 0);
      emit(event::InboundRequest{c->peer, id, s->protocol, std::move(req)});
      co_return;
    }
  } catch (const std::exception& e) {
    error = e.what();
    kind = kind_of(e);
    breach = c->inbound_request_bytes > cfg.budget.max_inbound_request_bytes;
  }
  c->inbound_request_bytes -= std::min(c->inbound_request_bytes, *held);
  if (breach) over_budget(c->peer, Resource::InboundRequestBytes);
  auto it = inbound.find(id);
  if (it == inbound.end() || it->second.done) co_return;
  it->second.done = true;
  emit(event::InboundFailure{c->peer, id, error, kind});
  s->do_reset(error, kind);
  finish_inbound(id);
}

void Host::Impl::finish_inbound(RequestId id) {
  auto it = inbound.find(id);
  if (it == inbound.end()) return;
  auto s = it->second.stream;
  if (s->conn->request_streams) --s->conn->request_streams;
  s->set_keep_alive(false);
  // Keep a tombstone only while done-but-unanswered ids can still be referred to.
  inbound.erase(it);
}

bool Host::Impl::do_respond(RequestId id, vesk_core::SharedBytes resp) {
  auto it = inbound.find(id);
  if (it == inbound.end() || it->second.done) return false;
  it->second.done = true;
  auto s = it->second.stream;
  PeerId peer = it->second.peer;
  // The answer is held whole until written: it counts against the peer until then,
  // so a peer asking many answers and reading none is dropped, not served.
  const size_t size = resp.size();
  auto& use = answer_usage[peer];
  if (use.answers > 0 && use.bytes + size > cfg.budget.max_unread_answer_bytes) {
    emit(event::InboundFailure{peer, id, "over budget", ErrorKind::OverBudget});
    s->do_reset("over budget", ErrorKind::OverBudget);
    finish_inbound(id);
    over_budget(peer, Resource::UnreadAnswerBytes);
    return true;
  }
  use.bytes += size;
  ++use.answers;
  spawn([this, id, s, peer, size, resp = std::move(resp)]() -> awaitable<void> {
    try {
      // An answer the peer does not read is given up after the request time-out,
      // and its bytes with it.
      Watchdog wd(io.get_executor(), cfg.request_timeout, [s] { s->do_reset("answer timed out", ErrorKind::Timeout); });
      co_await s->write(resp.span());
      s->close_write();
      traffic::count_protocol(s->protocol, traffic::Way::Out, size);
      emit(event::ResponseSent{peer, id});
    } catch (const std::exception& e) {
      emit(event::InboundFailure{peer, id, e.what(), kind_of(e)});
      s->do_reset("response failed");
    }
    if (auto u = answer_usage.find(peer); u != answer_usage.end()) {
      u->second.bytes -= std::min(u->second.bytes, size);
      if (u->second.answers) --u->second.answers;
      if (u->second.answers == 0) answer_usage.erase(u);
    }
    finish_inbound(id);
  });
  return true;
}

awaitable<void> Host::Impl::run_request(RequestId id, PeerId peer, std::string proto, Bytes req) {
  auto done = std::make_shared<bool>(false);
  auto stream = std::make_shared<std::shared_ptr<Stream>>();
  auto timer = std::make_shared<asio::steady_timer>(io, cfg.request_timeout);
  timer->async_wait([this, id, peer, done, stream, timer](boost::system::error_code ec) {
    if (ec || *done) return;
    *done = true;
    emit(event::OutboundFailure{peer, id, "Timeout", ErrorKind::Timeout});
    if (*stream) (*stream)->do_reset("request timed out", ErrorKind::Timeout);
  });
  try {
    auto c = co_await connection_to(peer);
    if (*done) co_return;
    *stream = co_await open_stream(c, protos(proto));
    (*stream)->set_keep_alive(true);
    co_await (*stream)->write(req);
    traffic::count_protocol(proto, traffic::Way::Out, req.size());
    Bytes().swap(req);
    (*stream)->close_write();
    Bytes resp = co_await (*stream)->read_to_end(cfg.request_read_cap);
    traffic::count_protocol(proto, traffic::Way::In, resp.size());
    (*stream)->set_keep_alive(false);
    // A cut answer: the rest is not read, so stop the sender.
    if ((*stream)->truncated) (*stream)->do_reset("answer exceeds the read cap", ErrorKind::TooLarge);
    if (*done) co_return;
    *done = true;
    timer->cancel();
    emit(event::Response{peer, id, std::move(resp)});
  } catch (const std::exception& e) {
    if (*stream) (*stream)->set_keep_alive(false);
    if (*done) co_return;
    *done = true;
    timer->cancel();
    emit(event::OutboundFailure{peer, id, e.what(), kind_of(e)});
  }
}

}  // namespace vesk_p2p
