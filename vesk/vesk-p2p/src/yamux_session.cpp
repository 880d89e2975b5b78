// The Yamux session over a connection: the frame reader and handler (pings, GoAway,
// window updates, data straight into stream buffers), opening streams and
// negotiating their protocol, and handing inbound streams to their protocol.
#include "host_impl.hpp"

namespace vesk_p2p {

// The stream and the connection own each other from here on, until remove_stream_if_done or
// close_conn takes the stream out of the map.
std::shared_ptr<Stream> Conn::new_stream(uint32_t sid) {
  if (!registered) {
    registered = true;
    auto& reg = host.every_conn;
    // Expired entries are dropped whenever a connection registers, which it does once, with its
    // first stream.
    reg.erase(std::remove_if(reg.begin(), reg.end(), [](auto& w) { return w.expired(); }), reg.end());
    reg.push_back(weak_from_this());
  }
  auto s = std::make_shared<Stream>(shared_from_this(), sid, host.io.get_executor());
  streams[sid] = s;
  return s;
}

// A reset ends a stream at once; otherwise both directions must have finished. Comparing the
// pointer as well as the id makes repeated calls harmless, so inbound_streams falls once per
// stream.
void Conn::remove_stream_if_done(const std::shared_ptr<Stream>& s) {
  if (s->reset || (s->rx_fin && s->tx_fin)) {
    auto it = streams.find(s->id);
    if (it != streams.end() && it->second == s) {
      if (s->inbound && inbound_streams) --inbound_streams;
      streams.erase(it);
    }
  }
}

awaitable<void> Host::Impl::reader(std::shared_ptr<Conn> c) {
  try {
    while (!c->closed) {
      co_await c->fill_plain(yamux::kHeaderSize);
      auto h = yamux::decode_header(ByteSpan(c->plain).subspan(c->plain_off, yamux::kHeaderSize));
      if (!h) throw NetError("yamux: invalid frame header");
      // Advanced before the frame is handled, because handle_frame takes the payload from
      // plain_off.
      c->plain_off += yamux::kHeaderSize;
      co_await handle_frame(c, *h);
    }
  } catch (const std::exception& e) {
    close_conn(c, now_error(e), kind_of(e));
  }
}

awaitable<void> Host::Impl::handle_frame(std::shared_ptr<Conn> c, yamux::Header h) {
  using namespace yamux;
  if (h.type == kPing) {
    // Echoes the value so the sender can match the answer. An ACK needs no reply.
    if (h.flags & kSyn) c->send_frame(kPing, kAck, 0, h.length);
    co_return;
  }
  if (h.type == kGoAway) {
    close_conn(c, h.length == kGoAwayNormal ? "remote closed the connection" : "remote GoAway with error " + std::to_string(h.length),
               ErrorKind::ConnectionClosed);
    co_return;
  }
  if (h.stream_id == 0) throw NetError("yamux: frame on stream 0");
  std::shared_ptr<Stream> s;
  if (auto it = c->streams.find(h.stream_id); it != c->streams.end()) s = it->second;
  if (h.flags & kSyn) {
    // If we dialled, the remote must use even ids: 4 gives true == true. If it dialled, they must
    // be odd: 3 gives false == false.
    bool remote_parity_ok = (h.stream_id % 2 == 0) == c->outbound;  // dialer uses odd ids
    if (s || !remote_parity_ok) throw NetError("yamux: invalid stream id");
    if (c->inbound_streams >= cfg.max_streams_per_connection || c->closing) {
      // s stays null here, so a payload in the same frame is still read and dropped below.
      c->send_frame(kWindowUpdate, kRst, h.stream_id, 0);
    } else {
      s = c->new_stream(h.stream_id);
      s->inbound = true;
      ++c->inbound_streams;
      c->send_frame(kWindowUpdate, kAck, h.stream_id, 0);
      spawn(serve_inbound(c, s));
    }
  }
  if (h.type == kData) {
    // Data for an unknown stream, such as one we have just reset, is not an error: it must be read
    // to reach the next header, up to kMaxWindow.
    if (h.length > (s ? s->recv_credit : kMaxWindow)) throw NetError("yamux: frame exceeds the receive window");
    if (s && !s->reset && s->rx_fin) throw NetError("yamux: data after end of stream");
    if (s) s->recv_credit -= h.length;
    // The payload goes to the stream as it is decrypted, whole Noise frames
    // straight into its buffer; a stream reset meanwhile gets nothing more.
    for (size_t left = h.length; left > 0;) {
      // Chosen anew on every pass, since the stream can be reset while the read below is
      // suspended.
      Bytes* dst = s && !s->reset ? &s->rx : nullptr;
      if (size_t have = c->plain.size() - c->plain_off) {
        size_t n = std::min(have, left);
        if (dst) {
          reserve_more(*dst, left);
          auto from = c->plain.begin() + std::ptrdiff_t(c->plain_off);
          dst->insert(dst->end(), from, from + std::ptrdiff_t(n));
        }
        c->plain_off += n;
        left -= n;
        continue;
      }
      compact(c->plain, c->plain_off);
      if (dst) reserve_more(*dst, left);
      left -= co_await c->next_noise_frame(dst, left);
    }
    if (s && !s->reset && h.length) s->rx_sig.notify();
  } else if (h.type == kWindowUpdate) {
    if (s) {
      // Added in 64 bits to catch the overflow: 0xfffffff0 + 0x20 is 0x100000010, which would wrap
      // to 0x10 in 32 bits and shrink the window.
      uint64_t w = uint64_t(s->send_window) + h.length;
      if (w > 0xffffffffu) throw NetError("yamux: window overflow");
      s->send_window = uint32_t(w);
      if (h.length) s->tx_sig.notify();
    }
  } else {
    throw NetError("yamux: unknown frame type");
  }
  // Flags come after the payload, so data sent along with a FIN is in the buffer before the reader
  // sees the end. The reset is applied by hand because do_reset would answer with a RST of its
  // own.
  if (s && (h.flags & kRst)) {
    s->reset = true;
    s->reset_reason = "stream reset by remote";
    s->set_keep_alive(false);
    s->rx_sig.notify();
    s->tx_sig.notify();
    c->remove_stream_if_done(s);
  } else if (s && (h.flags & kFin)) {
    s->rx_fin = true;
    s->rx_sig.notify();
    c->remove_stream_if_done(s);
  }
}

// Opens a stream (SYN) without negotiating anything on it yet.
std::shared_ptr<Stream> Host::Impl::new_outbound_stream(const std::shared_ptr<Conn>& c) {
  if (c->closed || c->closing) throw NetError("connection closed", ErrorKind::ConnectionClosed);
  uint32_t sid = c->next_sid;
  // Steps of two keep our ids on our side's parity, apart from those the remote opens.
  c->next_sid += 2;
  auto s = c->new_stream(sid);
  c->send_frame(yamux::kWindowUpdate, yamux::kSyn, sid, 0);
  return s;
}

// Negotiates one of `protos` on a fresh outbound stream; throws when refused.
awaitable<void> Host::Impl::select_protocol(std::shared_ptr<Stream> s, std::vector<std::string> protos) {
  // (No rethrow inside a coroutine's catch block: GCC 12 leaks the frame.)
  std::string err, agreed;
  ErrorKind kind = ErrorKind::UnsupportedProtocol;
  try {
    agreed = co_await ms_select(*s, protos);
    if (agreed.empty()) err = "protocol not supported: " + protos[0];
  } catch (const std::exception& e) {
    err = e.what();
    kind = kind_of(e);
  }
  if (!err.empty()) {
    // The caller of open_stream gets an exception and no stream, so the stream must be ended here.
    s->do_reset("negotiation failed");
    throw NetError(err, kind);
  }
  s->protocol = agreed;
}

// Opens a stream and negotiates one of `protos`; throws when refused.
awaitable<std::shared_ptr<Stream>> Host::Impl::open_stream(std::shared_ptr<Conn> c, std::vector<std::string> protos) {
  auto s = new_outbound_stream(c);
  co_await select_protocol(s, std::move(protos));
  co_return s;
}

awaitable<void> Host::Impl::serve_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
  try {
    std::string proto;
    {
      // Limits the negotiation only; the guard is gone before the protocol runs. do_reset wakes a
      // negotiation waiting on the stream's signals, which then throws.
      Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("negotiation timed out", ErrorKind::Timeout); });
      proto = co_await ms_listen(*s, [this](const std::string& p) { return supports(p); });
    }
    s->protocol = proto;
    if (proto == kIdentifyProtocol) {
      co_await serve_identify(c, s);
    } else if (proto == kIdentifyPushProtocol) {
      co_await serve_identify_push(c, s);
    } else if (proto == kPingProtocol) {
      co_await serve_ping(s);
    } else if (proto == kMeshsub11 || proto == kMeshsub10) {
      co_await gossip_inbound(c, s, proto == kMeshsub11);
    } else if (proto == kKadProtocol) {
      co_await kad_inbound(c, s);
    } else {
      // What remains are the configured request protocols, which supports() accepts too.
      co_await serve_request(c, s);
    }
  } catch (const std::exception& e) {
    // A failure ends this stream and leaves the connection open. If the stream is already reset,
    // do_reset keeps the first reason.
    s->do_reset(e.what(), kind_of(e));
  }
}

}  // namespace vesk_p2p
