// Yamux streams: receive buffering and flow control, writes under the send window,
// half-close and reset.
#include "session.hpp"

namespace vesk_p2p {

Stream::Stream(std::shared_ptr<Conn> c, uint32_t sid, asio::any_io_executor ex)
    : conn(std::move(c)), id(sid), rx_sig(ex), tx_sig(ex) {}

void Stream::set_keep_alive(bool on) {
  if (on == keep_alive) return;
  keep_alive = on;
  if (on) ++conn->keep_alive;
  else if (conn->keep_alive && --conn->keep_alive == 0) conn->idle_since = Clock::now();
}

awaitable<void> Stream::need(size_t n) {
  while (rx.size() - rx_off < n) {
    if (reset) throw_reset();
    if (rx_fin) throw NetError("unexpected end of stream", ErrorKind::ConnectionClosed);
    // A frame larger than the window cannot arrive while the reader holds what it
    // has: grant what is missing. Callers bound n by their protocol's largest frame.
    size_t missing = n - (rx.size() - rx_off);
    if (missing > recv_credit) grant(missing - recv_credit);
    co_await rx_sig.wait();
  }
}

void Stream::grant(size_t more) {
  if (reset || rx_fin || conn->closed || more == 0) return;
  uint32_t d = uint32_t(std::min<size_t>(more, yamux::kMaxWindow));
  recv_credit += d;
  extra_credit += d;
  conn->send_frame(yamux::kWindowUpdate, 0, id, d);
}

void Stream::consume(size_t n) {
  rx_off += n;
  compact(rx, rx_off);
  credit(n);
}

void Stream::credit(size_t n) {
  if (extra_credit) {
    uint32_t paid = uint32_t(std::min<size_t>(extra_credit, n));
    extra_credit -= paid;
    n -= paid;
  }
  consumed += uint32_t(n);
  if (reset || rx_fin || conn->closed) return;
  if (consumed >= window_max / 2) {
    auto now = Clock::now();
    uint32_t grow = 0;
    // A reader that drains half a window quickly gets a bigger window, so large
    // answers are not throttled by round trips.
    if (now - last_update < std::chrono::milliseconds(50) && window_max < yamux::kMaxWindow) {
      grow = window_max;
      window_max *= 2;
    }
    uint32_t delta = consumed + grow;
    recv_credit += delta;
    consumed = 0;
    last_update = now;
    conn->send_frame(yamux::kWindowUpdate, 0, id, delta);
  }
}

awaitable<void> Stream::write(ByteSpan data) {
  size_t off = 0;
  while (off < data.size()) {
    while (send_window == 0 || conn->queued(bulk) > kWriterHighWater) {
      if (reset || conn->closed) throw_reset();
      if (send_window == 0) co_await tx_sig.wait();
      else co_await conn->drained_sig.wait();
    }
    if (reset || conn->closed) throw_reset();
    if (tx_fin) throw NetError("write after close", ErrorKind::StreamReset);
    uint32_t n = uint32_t(std::min<size_t>({data.size() - off, send_window, yamux::kInitialWindow}));
    conn->send_frame(yamux::kData, 0, id, n, data.subspan(off, n), bulk);
    send_window -= n;
    off += n;
  }
  if (reset || conn->closed) throw NetError("stream reset", reset ? reset_kind : ErrorKind::ConnectionClosed);
}

awaitable<Bytes> Stream::read_to_end(size_t cap, const std::function<bool(size_t)>& on_bytes) {
  // The receive buffer itself becomes the message: bytes are credited back to the
  // sender as they arrive but stay in place, so a large answer is copied once.
  const size_t start = rx_off;
  while (rx_off - start <= cap) {
    if (size_t fresh = rx.size() - rx_off) {
      if (on_bytes && !on_bytes(fresh)) throw NetError("over budget", ErrorKind::OverBudget);
      credit(fresh);
      rx_off = rx.size();
      continue;
    }
    if (rx_fin) break;
    if (reset) throw_reset();
    co_await rx_sig.wait();
  }
  size_t total = std::min(rx_off - start, cap);
  truncated = rx_off - start > cap;
  Bytes out;
  if (start == 0) {
    out = std::move(rx);
    out.resize(total);
  } else {
    out.assign(rx.begin() + std::ptrdiff_t(start), rx.begin() + std::ptrdiff_t(start + total));
  }
  rx.clear();
  rx_off = 0;
  co_return out;
}

void Stream::close_write() {
  if (tx_fin || reset) return;
  tx_fin = true;
  conn->send_frame(yamux::kWindowUpdate, yamux::kFin, id, 0, {}, bulk);  // after its data
  conn->remove_stream_if_done(shared_from_this());
}

void Stream::throw_reset() const {
  throw NetError(reset_reason.empty() ? "stream reset" : reset_reason, reset ? reset_kind : ErrorKind::ConnectionClosed);
}

void Stream::do_reset(std::string why, ErrorKind kind) {
  if (reset) return;
  if (!conn->closed && !(rx_fin && tx_fin)) conn->send_frame(yamux::kWindowUpdate, yamux::kRst, id, 0, {}, bulk);
  reset = true;
  reset_reason = std::move(why);
  reset_kind = kind;
  set_keep_alive(false);
  rx_sig.notify();
  tx_sig.notify();
  conn->remove_stream_if_done(shared_from_this());
}

}  // namespace vesk_p2p
