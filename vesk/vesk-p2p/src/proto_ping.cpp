// Ping: the echo we serve, and the loop that pings each connection and drops a peer
// that stops answering.
#include <algorithm>

#include "host_impl.hpp"
#include "vesk_core/random.hpp"

namespace vesk_p2p {

// A ping is an echo of this many random bytes.
constexpr size_t kPingPayload = 32;

// Echoes every ping payload until the stream ends.
awaitable<void> Host::Impl::serve_ping(std::shared_ptr<Stream> s) {
  while (true) {
    co_await s->need(kPingPayload);
    Bytes echo(s->avail().begin(), s->avail().begin() + kPingPayload);
    s->consume(kPingPayload);
    co_await s->write(echo);
  }
}

awaitable<void> Host::Impl::ping_loop(std::shared_ptr<Conn> c) {
  asio::steady_timer t(io);
  // Shared with the time-out handler, which owns its reference: the handler never
  // reaches into this frame.
  struct PingState {
    std::shared_ptr<Stream> s;
    bool timed_out = false;
  };
  auto st = std::make_shared<PingState>();
  while (!c->closed && !stopping) {
    auto start = Clock::now();
    std::string error;
    ErrorKind kind = ErrorKind::None;
    try {
      st->timed_out = false;
      Watchdog wd(io.get_executor(), cfg.ping_timeout, [st] {
        st->timed_out = true;
        if (st->s) st->s->do_reset("ping timed out", ErrorKind::Timeout);
      });
      if (!st->s || st->s->reset) {
        st->s = new_outbound_stream(c);
        co_await select_protocol(st->s, protos(kPingProtocol));
      }
      auto s = st->s;
      auto payload = vesk_core::os_random_array<kPingPayload>();
      co_await s->write(payload);
      co_await s->need(kPingPayload);
      bool same = std::equal(payload.begin(), payload.end(), s->avail().begin());
      s->consume(kPingPayload);
      if (st->timed_out) throw NetError("ping timed out", ErrorKind::Timeout);
      if (!same) throw NetError("ping payload mismatch");
    } catch (const std::exception& e) {
      error = st->timed_out ? "ping timed out" : e.what();
      kind = st->timed_out ? ErrorKind::Timeout : kind_of(e);
      if (st->s) st->s->do_reset(error, kind);
      st->s.reset();
    }
    if (c->closed) co_return;
    if (error.empty()) {
      c->ping_failures = 0;
      emit(event::Ping{c->peer, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start), {}});
    } else {
      emit(event::Ping{c->peer, std::nullopt, error, kind});
      // A peer that stopped answering (half-open, or never reading) is dropped
      // rather than left holding its slot and its queues.
      if (++c->ping_failures >= cfg.budget.max_ping_failures) {
        over_budget(c->peer, Resource::PingFailures);
        co_return;
      }
    }
    t.expires_after(cfg.ping_interval);
    co_await t.async_wait(use_nothrow);
  }
}

}  // namespace vesk_p2p
