// One TCP connection: its upgrade (multistream-select, Noise XX with the libp2p
// payload, multistream-select again for Yamux), Noise transport framing, and the
// writer that moves queued frames to the socket under the write time-out.
#include <cstring>

#include "host_impl.hpp"

namespace vesk_p2p {

using namespace asio::experimental::awaitable_operators;

// The socket is read in pieces of at least this size while the buffer is short.
constexpr size_t kSocketReadChunk = 64u << 10;

Conn::Conn(Host::Impl& h, tcp::socket s, bool out)
    : host(h), sock(std::move(s)), id(h.next_conn++), outbound(out), next_sid(out ? 1 : 2),
      out_sig(h.io.get_executor()), drained_sig(h.io.get_executor()) {}

size_t queue_budget(const Conn& c) { return c.host.cfg.budget.max_queued_bytes; }

void queue_over_budget(Conn& c) {
  if (c.established) c.host.over_budget(c.peer, Resource::QueuedBytes);
  c.over_budget = true;
}

awaitable<void> Conn::fill_raw(size_t n) {
  while (raw.size() - raw_off < n) {
    compact(raw, raw_off);
    // A short unread tail (the start of the next frame) moves to the front, so the
    // buffer is read into in place instead of growing by a chunk for every read and
    // touching fresh memory each time.
    if (raw_off != 0 && raw.size() - raw_off <= kSocketReadChunk) {
      std::memmove(raw.data(), raw.data() + raw_off, raw.size() - raw_off);
      raw.resize(raw.size() - raw_off);
      raw_off = 0;
    }
    size_t old = raw.size();
    raw.resize(old + std::max<size_t>(n, kSocketReadChunk));
    auto [ec, got] = co_await sock.async_read_some(asio::buffer(raw.data() + old, raw.size() - old), use_nothrow);
    raw.resize(old + got);
    if (ec) {
      if (handshake_timed_out) throw NetError("handshake timed out", ErrorKind::Timeout);
      if (ec == asio::error::eof) throw NetError("connection closed by peer", ErrorKind::ConnectionClosed);
      throw NetError(ec.message(), ErrorKind::Io);
    }
  }
}

awaitable<void> Conn::write_raw(Bytes b) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(b), use_nothrow);
  (void)n;
  if (ec) throw NetError(handshake_timed_out ? "handshake timed out" : ec.message(), handshake_timed_out ? ErrorKind::Timeout : ErrorKind::Io);
}

awaitable<void> Conn::fill_plain(size_t n) {
  while (plain.size() - plain_off < n) {
    compact(plain, plain_off);
    co_await next_noise_frame(nullptr, 0);
  }
}

awaitable<size_t> Conn::next_noise_frame(Bytes* dst, size_t room) {
  co_await fill_raw(2);
  size_t len = (size_t(raw[raw_off]) << 8) | raw[raw_off + 1];
  co_await fill_raw(2 + len);
  auto ct = ByteSpan(raw).subspan(raw_off + 2, len);
  size_t direct = 0;
  if (dst && len >= noise::kTagSize && len - noise::kTagSize <= room) {
    direct = len - noise::kTagSize;
    if (!rx.decrypt({}, ct, *dst)) throw NetError("noise: decryption failed");
  } else if (!rx.decrypt({}, ct, plain)) {
    throw NetError("noise: decryption failed");
  }
  raw_off += 2 + len;
  co_return direct;
}

void Conn::encrypt_into(ByteSpan pt, Bytes& wire) {
  for (size_t off = 0; off < pt.size() || (off == 0 && pt.empty()); ) {
    size_t n = std::min(pt.size() - off, noise::kMaxPlaintext);
    size_t at = wire.size();
    wire.resize(at + 2);
    tx.encrypt({}, pt.subspan(off, n), wire);
    size_t len = wire.size() - at - 2;
    wire[at] = uint8_t(len >> 8);
    wire[at + 1] = uint8_t(len);
    off += n;
    if (pt.empty()) break;
  }
}

awaitable<void> Conn::write_secure(Bytes pt) {
  Bytes wire;
  encrypt_into(pt, wire);
  co_await write_raw(std::move(wire));
}

void Conn::send_frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, ByteSpan payload, bool bulk) {
  if (closed || over_budget) return;
  uint8_t header[yamux::kHeaderSize];
  yamux::encode_header(header, {type, flags, sid, len});
  if (!bulk && payload.size() >= kSealDirect) {
    // A large payload is encrypted from the caller's buffer, after the priority frames
    // queued (nonces follow the order of the bytes on the wire), instead of copied first.
    out.push(false, ByteSpan(header, sizeof header));
    seal_queued();
    encrypt_into(payload, sealed);
  } else {
    out.push(bulk, ByteSpan(header, sizeof header), payload);
  }
  out_sig.notify();
  // Stream writers pause at kWriterHighWater of their class; what grows past the
  // budget is what nobody waits for (control frames for a peer that never reads).
  // Each class is held to the budget on its own.
  if (queued(bulk) > queue_budget(*this)) queue_over_budget(*this);
}

void Conn::seal_queued() {
  out.take_priority([this](ByteSpan pt) { encrypt_into(pt, sealed); });
}

void Conn::seal_next() {
  out.take(kBulkPiece, [this](ByteSpan pt) { encrypt_into(pt, sealed); });
}

namespace {

// A Noise handshake message with its two-byte big-endian length in front. (Built in
// a buffer of its final size: GCC 12 misjudges vector growth inlined into a
// coroutine and reports out-of-bounds copies.)
Bytes handshake_frame(ByteSpan m) {
  Bytes f(2 + m.size());
  f[0] = uint8_t(m.size() >> 8);
  f[1] = uint8_t(m.size());
  std::copy(m.begin(), m.end(), f.begin() + 2);
  return f;
}

// What the identity key signs to bind itself to the Noise static key.
Bytes static_key_binding(const noise::Key32& static_public) {
  std::string_view prefix = noise::kStaticKeyPrefix;
  Bytes out(prefix.size() + static_public.size());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy(static_public.begin(), static_public.end(), out.begin() + std::ptrdiff_t(prefix.size()));
  return out;
}

}  // namespace

// GCC 12 reports a mismatched operator delete for this coroutine's frame, whose
// allocation and release are both Asio's: a known false positive of its coroutine
// lowering.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Upgrades the socket; on success the connection is established and served.
awaitable<std::shared_ptr<Conn>> Host::Impl::upgrade(std::shared_ptr<Conn> c) {
  std::weak_ptr<Conn> weak = c;
  auto give_up = [weak] {
    if (auto c = weak.lock()) {
      c->handshake_timed_out = true;
      boost::system::error_code ec;
      c->sock.close(ec);
    }
  };
  Watchdog wd(io.get_executor(), cfg.handshake_timeout, give_up);
  boost::system::error_code ec;
  c->sock.set_option(tcp::no_delay(true), ec);
  RawChannel rawch(*c);
  if (!c->outbound) {
    // A dialer speaks first; one that does not, soon, only holds a pending slot.
    Watchdog first(io.get_executor(), cfg.first_message_timeout, give_up);
    co_await c->fill_raw(1);
  }
  if (c->outbound) {
    if ((co_await ms_select(rawch, protos(kNoiseProtocol))).empty()) throw NetError("remote does not support /noise", ErrorKind::UnsupportedProtocol);
  } else {
    auto p = co_await ms_listen(rawch, [](const std::string& p) { return p == kNoiseProtocol; });
    (void)p;
  }
  // Noise XX with the libp2p payload.
  noise::DhKeyPair st = noise::DhKeyPair::generate();
  noise::Handshake hs(c->outbound, st);
  auto sig = ed::sign(key, static_key_binding(st.public_key));
  Bytes payload = noise::make_payload(encoded_key, sig);
  auto send_hs = [&](Bytes m) -> awaitable<void> { co_await c->write_raw(handshake_frame(m)); };
  auto read_hs = [&]() -> awaitable<Bytes> {
    co_await c->fill_raw(2);
    size_t len = (size_t(c->raw[c->raw_off]) << 8) | c->raw[c->raw_off + 1];
    co_await c->fill_raw(2 + len);
    auto p = hs.read_message(ByteSpan(c->raw).subspan(c->raw_off + 2, len));
    c->raw_off += 2 + len;
    if (!p) throw NetError("noise: handshake message rejected", ErrorKind::Handshake);
    co_return std::move(*p);
  };
  Bytes remote_payload;
  if (c->outbound) {
    co_await send_hs(hs.write_message({}));
    remote_payload = co_await read_hs();
    auto v = noise::verify_payload(remote_payload, hs.remote_static());
    if (!v) throw NetError("noise: " + v.error(), ErrorKind::Handshake);
    c->peer = v->peer;
    if (c->expected_peer && *c->expected_peer != c->peer)
      throw NetError("noise: peer id mismatch: expected " + c->expected_peer->to_base58() + ", got " + c->peer.to_base58(),
                     ErrorKind::PeerIdMismatch);
    co_await send_hs(hs.write_message(payload));
  } else {
    co_await read_hs();
    co_await send_hs(hs.write_message(payload));
    remote_payload = co_await read_hs();
    auto v = noise::verify_payload(remote_payload, hs.remote_static());
    if (!v) throw NetError("noise: " + v.error(), ErrorKind::Handshake);
    c->peer = v->peer;
  }
  if (c->peer == local) throw NetError("dialled ourselves", ErrorKind::Handshake);
  auto [send, recv] = hs.split();
  c->tx = send;
  c->rx = recv;
  // Bytes that arrived after the last handshake message are Noise transport frames.
  SecureChannel sec(*c);
  if (c->outbound) {
    if ((co_await ms_select(sec, protos(kYamuxProtocol))).empty()) throw NetError("remote does not support /yamux/1.0.0", ErrorKind::UnsupportedProtocol);
  } else {
    co_await ms_listen(sec, [](const std::string& p) { return p == kYamuxProtocol; });
  }
  if (c->handshake_timed_out) throw NetError("handshake timed out", ErrorKind::Timeout);
  co_return c;
}
#pragma GCC diagnostic pop

awaitable<void> Host::Impl::writer(std::shared_ptr<Conn> c) {
  Bytes wire;
  asio::steady_timer deadline(io);
  while (!c->closed) {
    if (c->out.empty() && c->sealed.empty()) {
      co_await c->out_sig.wait();
      continue;
    }
    // Swap buffers so both keep their capacity: no re-growth of large vectors. Bulk
    // frames go a piece at a time, so priority frames queued meanwhile go next.
    c->seal_next();
    wire.clear();
    wire.swap(c->sealed);
    c->drained_sig.notify();
    // Each piece races a timer: a peer that stops reading cannot hold the writer
    // (and everything queued behind it) for longer than the write time-out.
    for (size_t off = 0; off < wire.size() && !c->closed;) {
      size_t n = std::min(kWritePiece, wire.size() - off);
      deadline.expires_after(cfg.write_timeout);
      auto r = co_await (asio::async_write(c->sock, asio::buffer(wire.data() + off, n), use_nothrow) ||
                         deadline.async_wait(use_nothrow));
      if (r.index() == 1) {
        close_conn(c, "write timed out", ErrorKind::Timeout);
        co_return;
      }
      auto [ec, written] = std::get<0>(r);
      if (ec) {
        close_conn(c, "write failed: " + ec.message(), ErrorKind::Io);
        co_return;
      }
      off += written;
    }
  }
}

}  // namespace vesk_p2p
