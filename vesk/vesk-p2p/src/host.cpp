// The host: one network thread running Boost.Asio coroutines. Each TCP connection is
// upgraded (multistream-select -> Noise XX -> multistream-select -> Yamux) and then
// served by a reader coroutine (Noise frames -> Yamux frames -> streams) and a writer
// coroutine (queued Yamux frames -> Noise frames). Protocol handlers run as one
// coroutine per stream. All state below is owned by the network thread.
#include <sys/mman.h>

#include <boost/asio.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "gossip_router.hpp"
#include "kad.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/noise.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "yamux.hpp"

namespace vesk_p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
namespace ed = vesk_sqisign::ed25519;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Internal failure of one connection or stream; caught at the coroutine's top.
struct NetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr char kMultistream[] = "/multistream/1.0.0";
constexpr char kNoiseProtocol[] = "/noise";
constexpr char kYamuxProtocol[] = "/yamux/1.0.0";
constexpr size_t kMaxMultistreamMessage = 1024;
constexpr size_t kMaxIdentifyMessage = 64 * 1024;
// Queued plaintext before writers wait; small enough that a batch stays in cache
// between the copy in, the encryption and the send.
constexpr size_t kWriterHighWater = 512u << 10;
constexpr size_t kSealDirect = 16u << 10;  // payloads from this size skip the plaintext queue
constexpr size_t kGossipQueueBytes = 32u << 20;
constexpr size_t kMaxAddressBookPeers = 4096;

// Wake-up for coroutines on the one network thread: waiters check their condition,
// then wait; notify() wakes every waiter. No lost wake-ups because nothing runs
// between the check and the wait on a single thread.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : t_(ex, Clock::time_point::max()) {}
  awaitable<void> wait() { co_await t_.async_wait(use_nothrow); }
  void notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

// Runs `fire` once after `d` unless destroyed first.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::chrono::milliseconds d, std::function<void()> fire)
      : t_(std::make_shared<asio::steady_timer>(ex, d)) {
    t_->async_wait([f = std::move(fire)](boost::system::error_code ec) {
      if (!ec) f();
    });
  }
  ~Watchdog() { t_->cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> t_;
};

void compact(Bytes& buf, size_t& off) {
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off > (1u << 20) && off * 2 > buf.size()) {
    buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(off));
    off = 0;
  }
}

// Makes room for `extra` more bytes at the end of a receive buffer that may grow to
// many megabytes (a large answer). Growth is done by hand so that a big new block can
// be marked for huge pages before anything touches it (a 16 MiB answer then costs a
// handful of page faults instead of thousands), and past 2 MiB it quadruples, so the
// bytes moved by regrowth stay a third of the answer. Capacity never written is
// address space only.
void reserve_more(Bytes& buf, size_t extra) {
  size_t need = buf.size() + extra;
  if (need <= buf.capacity()) return;
  constexpr size_t kHuge = 2u << 20;
  size_t cap = std::max(need, buf.capacity() * (buf.capacity() >= kHuge ? 4 : 2));
  if (cap < kHuge) {
    buf.reserve(cap);
    return;
  }
  Bytes fresh;
  fresh.reserve(cap);
  auto first = (reinterpret_cast<uintptr_t>(fresh.data()) + kHuge - 1) & ~uintptr_t(kHuge - 1);
  auto last = (reinterpret_cast<uintptr_t>(fresh.data()) + cap) & ~uintptr_t(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  fresh.insert(fresh.end(), buf.begin(), buf.end());
  buf.swap(fresh);
}

Bytes lp_frame(ByteSpan msg) {
  Bytes out;
  put_uvarint(out, msg.size());
  vesk_core::append(out, msg);
  return out;
}

Bytes ms_message(std::string_view proto) {
  Bytes out;
  put_uvarint(out, proto.size() + 1);
  vesk_core::append(out, vesk_core::as_bytes(proto));
  out.push_back('\n');
  return out;
}

std::string now_error(const std::exception& e) { return e.what(); }

// Protocol lists built outside coroutine frames (GCC 12 mishandles braced char-array
// initialisers there).
template <class... Names>
std::vector<std::string> protos(const Names&... names) {
  return std::vector<std::string>{std::string(names)...};
}

}  // namespace

struct Conn;
struct Stream;

// A buffered byte source/sink that multistream-select and length-prefixed framing
// run over: the raw socket, the Noise channel before Yamux, or a Yamux stream.
struct Channel {
  virtual ~Channel() = default;
  // Waits until at least n bytes are buffered; throws at end of stream.
  virtual awaitable<void> need(size_t n) = 0;
  virtual ByteSpan avail() = 0;
  virtual void consume(size_t n) = 0;
  virtual awaitable<void> send(Bytes b) = 0;
};

awaitable<std::string> ms_read(Channel& ch) {
  co_await ch.need(1);
  VarintRead v;
  while ((v = read_uvarint(ch.avail())).status == VarintStatus::Incomplete) co_await ch.need(ch.avail().size() + 1);
  if (v.status != VarintStatus::Ok || v.value == 0 || v.value > kMaxMultistreamMessage)
    throw NetError("multistream: bad message length");
  co_await ch.need(v.length + size_t(v.value));
  auto body = ch.avail().subspan(v.length, size_t(v.value));
  if (body.back() != '\n') throw NetError("multistream: message without newline");
  std::string msg(vesk_core::as_chars(body.first(body.size() - 1)));
  ch.consume(v.length + size_t(v.value));
  co_return msg;
}

// Dialer side, lazy: header and proposal go out together.
awaitable<bool> ms_select(Channel& ch, const std::vector<std::string>& protos) {
  Bytes out = ms_message(kMultistream);
  for (size_t i = 0; i < protos.size(); ++i) {
    if (i == 0) vesk_core::append(out, ms_message(protos[0]));
    else out = ms_message(protos[i]);
    co_await ch.send(std::move(out));
    if (i == 0 && co_await ms_read(ch) != kMultistream) throw NetError("multistream: bad header");
    std::string answer = co_await ms_read(ch);
    if (answer == protos[i]) co_return true;
    if (answer != "na") throw NetError("multistream: unexpected answer");
  }
  co_return false;
}

// Listener side; returns the agreed protocol, or "" when the dialer gave up.
template <class Supported>
awaitable<std::string> ms_listen(Channel& ch, Supported&& supported) {
  co_await ch.send(ms_message(kMultistream));
  if (co_await ms_read(ch) != kMultistream) throw NetError("multistream: bad header");
  for (int tries = 0; tries < 32; ++tries) {
    std::string p = co_await ms_read(ch);
    if (supported(p)) {
      co_await ch.send(ms_message(p));
      co_return p;
    }
    co_await ch.send(ms_message("na"));
  }
  throw NetError("multistream: too many proposals");
}

awaitable<Bytes> read_lp(Channel& ch, size_t cap) {
  co_await ch.need(1);
  VarintRead v;
  while ((v = read_uvarint(ch.avail())).status == VarintStatus::Incomplete) co_await ch.need(ch.avail().size() + 1);
  if (v.status != VarintStatus::Ok) throw NetError("bad length prefix");
  if (v.value > cap) throw NetError("message too large");
  co_await ch.need(v.length + size_t(v.value));
  auto body = ch.avail().subspan(v.length, size_t(v.value));
  Bytes out(body.begin(), body.end());
  ch.consume(v.length + size_t(v.value));
  co_return out;
}

// ------------------------------------------------------------------ streams

struct Stream : Channel, std::enable_shared_from_this<Stream> {
  Stream(std::shared_ptr<Conn> c, uint32_t sid, asio::any_io_executor ex);
  std::shared_ptr<Conn> conn;
  uint32_t id;
  std::string protocol;
  bool inbound = false;
  Bytes rx;
  size_t rx_off = 0;
  bool rx_fin = false, tx_fin = false, reset = false;
  std::string reset_reason;
  uint32_t send_window = yamux::kInitialWindow;
  uint32_t recv_credit = yamux::kInitialWindow;  // bytes the peer may still send
  uint32_t window_max = yamux::kInitialWindow;
  uint32_t consumed = 0;
  Clock::time_point last_update = Clock::now();
  bool keep_alive = false;
  Signal rx_sig, tx_sig;

  awaitable<void> need(size_t n) override;
  ByteSpan avail() override { return ByteSpan(rx).subspan(rx_off); }
  void consume(size_t n) override;
  // Returns receive window to the peer for n bytes the reader has taken.
  void credit(size_t n);
  awaitable<void> send(Bytes b) override { co_await write(b); }
  awaitable<void> write(ByteSpan data);
  // Reads until the remote half-closes or `cap` bytes are held; returns what it has.
  awaitable<Bytes> read_to_end(size_t cap);
  void close_write();
  void do_reset(std::string why);
  void set_keep_alive(bool on);
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Host::Impl& h, tcp::socket s, bool out);
  Host::Impl& host;
  tcp::socket sock;
  ConnectionId id;
  bool outbound;
  Multiaddr remote_addr;
  std::optional<PeerId> expected_peer;
  PeerId peer;
  bool established = false, closed = false, closing = false;
  bool handshake_timed_out = false;
  std::string local_cause;  // why we are closing, once a graceful close began
  bool registered = false;  // listed in Host::Impl::every_conn
  Bytes raw;
  size_t raw_off = 0;
  noise::CipherState tx, rx;
  Bytes plain;
  size_t plain_off = 0;
  uint32_t next_sid;
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  uint32_t inbound_streams = 0;
  uint32_t request_streams = 0;
  uint32_t keep_alive = 0;
  Clock::time_point idle_since = Clock::now();
  Bytes out;     // queued plaintext Yamux frames, sealed by the writer
  Bytes sealed;  // Noise frames ready for the socket; everything in `out` follows them
  Signal out_sig, drained_sig;
  size_t queued() const { return out.size() + sealed.size(); }

  // Raw socket phase.
  awaitable<void> fill_raw(size_t n) {
    while (raw.size() - raw_off < n) {
      compact(raw, raw_off);
      size_t old = raw.size();
      raw.resize(old + std::max<size_t>(n, 64 * 1024));
      auto [ec, got] = co_await sock.async_read_some(asio::buffer(raw.data() + old, raw.size() - old), use_nothrow);
      raw.resize(old + got);
      if (ec) throw NetError(handshake_timed_out ? "handshake timed out" : ec == asio::error::eof ? "connection closed by peer" : ec.message());
    }
  }
  awaitable<void> write_raw(Bytes b) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(b), use_nothrow);
    (void)n;
    if (ec) throw NetError(handshake_timed_out ? "handshake timed out" : ec.message());
  }
  // Noise transport phase.
  awaitable<void> fill_plain(size_t n) {
    while (plain.size() - plain_off < n) {
      compact(plain, plain_off);
      co_await next_noise_frame(nullptr, 0);
    }
  }
  // Reads and decrypts one Noise frame. Its plaintext is appended to *dst when that
  // is given and the whole of it fits in `room` bytes (payload bytes go straight to
  // the stream that wants them); otherwise it lands in `plain`. Returns the number
  // of bytes appended to *dst.
  awaitable<size_t> next_noise_frame(Bytes* dst, size_t room) {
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
  void encrypt_into(ByteSpan pt, Bytes& wire) {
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
  awaitable<void> write_secure(Bytes pt) {
    Bytes wire;
    encrypt_into(pt, wire);
    co_await write_raw(std::move(wire));
  }
  void send_frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, ByteSpan payload = {}) {
    if (closed) return;
    size_t at = out.size();
    out.resize(at + yamux::kHeaderSize);
    yamux::encode_header(out.data() + at, {type, flags, sid, len});
    if (payload.size() >= kSealDirect) {
      // A large payload is encrypted from the caller's buffer, after what is queued
      // (nonces follow the order of the bytes on the wire), instead of copied first.
      seal_queued();
      encrypt_into(payload, sealed);
    } else {
      vesk_core::append(out, payload);
    }
    out_sig.notify();
  }
  void seal_queued() {
    if (out.empty()) return;
    encrypt_into(out, sealed);
    out.clear();
  }
  std::shared_ptr<Stream> new_stream(uint32_t sid);
  void remove_stream_if_done(const std::shared_ptr<Stream>& s) {
    if (s->reset || (s->rx_fin && s->tx_fin)) {
      auto it = streams.find(s->id);
      if (it != streams.end() && it->second == s) {
        if (s->inbound && inbound_streams) --inbound_streams;
        streams.erase(it);
      }
    }
  }
};

struct RawChannel : Channel {
  explicit RawChannel(Conn& c) : c(c) {}
  Conn& c;
  awaitable<void> need(size_t n) override { co_await c.fill_raw(n); }
  ByteSpan avail() override { return ByteSpan(c.raw).subspan(c.raw_off); }
  void consume(size_t n) override { c.raw_off += n; }
  awaitable<void> send(Bytes b) override { co_await c.write_raw(std::move(b)); }
};

struct SecureChannel : Channel {
  explicit SecureChannel(Conn& c) : c(c) {}
  Conn& c;
  awaitable<void> need(size_t n) override { co_await c.fill_plain(n); }
  ByteSpan avail() override { return ByteSpan(c.plain).subspan(c.plain_off); }
  void consume(size_t n) override { c.plain_off += n; }
  awaitable<void> send(Bytes b) override { co_await c.write_secure(std::move(b)); }
};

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
    if (reset) throw NetError(reset_reason.empty() ? "stream reset" : reset_reason);
    if (rx_fin) throw NetError("unexpected end of stream");
    co_await rx_sig.wait();
  }
}

void Stream::consume(size_t n) {
  rx_off += n;
  compact(rx, rx_off);
  credit(n);
}

void Stream::credit(size_t n) {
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
    while (send_window == 0 || conn->queued() > kWriterHighWater) {
      if (reset || conn->closed) throw NetError(reset_reason.empty() ? "stream reset" : reset_reason);
      if (send_window == 0) co_await tx_sig.wait();
      else co_await conn->drained_sig.wait();
    }
    if (reset || conn->closed) throw NetError(reset_reason.empty() ? "stream reset" : reset_reason);
    if (tx_fin) throw NetError("write after close");
    uint32_t n = uint32_t(std::min<size_t>({data.size() - off, send_window, yamux::kInitialWindow}));
    conn->send_frame(yamux::kData, 0, id, n, data.subspan(off, n));
    send_window -= n;
    off += n;
  }
  if (reset || conn->closed) throw NetError("stream reset");
}

awaitable<Bytes> Stream::read_to_end(size_t cap) {
  // The receive buffer itself becomes the message: bytes are credited back to the
  // sender as they arrive but stay in place, so a large answer is copied once.
  const size_t start = rx_off;
  while (rx_off - start < cap) {
    if (size_t fresh = rx.size() - rx_off) {
      credit(fresh);
      rx_off = rx.size();
      continue;
    }
    if (rx_fin) break;
    if (reset) throw NetError(reset_reason.empty() ? "stream reset" : reset_reason);
    co_await rx_sig.wait();
  }
  size_t total = std::min(rx_off - start, cap);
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
  conn->send_frame(yamux::kWindowUpdate, yamux::kFin, id, 0);
  conn->remove_stream_if_done(shared_from_this());
}

void Stream::do_reset(std::string why) {
  if (reset) return;
  if (!conn->closed && !(rx_fin && tx_fin)) conn->send_frame(yamux::kWindowUpdate, yamux::kRst, id, 0);
  reset = true;
  reset_reason = std::move(why);
  set_keep_alive(false);
  rx_sig.notify();
  tx_sig.notify();
  conn->remove_stream_if_done(shared_from_this());
}

// ------------------------------------------------------------------ the host

struct PendingInbound {
  std::shared_ptr<Stream> stream;
  PeerId peer;
  bool done = false;
};

struct GossipIO {
  std::shared_ptr<Stream> out;
  std::deque<Bytes> queue;
  size_t queued_bytes = 0;
  std::shared_ptr<Signal> sig;
  bool opening = false;
};

struct Host::Impl {
  HostConfig cfg;
  ed::KeyPair key;
  Bytes encoded_key;
  PeerId local;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<Event> events;
  std::function<void()> notifier;

  ConnectionId next_conn = 1;
  RequestId next_out_req = 1, next_in_req = 1;
  uint32_t pending_incoming = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<Multiaddr> listen_addrs;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;
  std::set<std::shared_ptr<Conn>> all_conns;  // every open socket, pending or established
  std::vector<std::weak_ptr<Conn>> every_conn;  // to break stream<->connection cycles at exit
  std::unordered_map<PeerId, std::vector<Multiaddr>> addr_book;
  std::unordered_map<PeerId, std::shared_ptr<Signal>> dialing;
  std::unordered_map<PeerId, IdentifyInfo> identified;
  std::unordered_map<RequestId, PendingInbound> inbound;
  std::unique_ptr<GossipRouter> gossip;
  std::unordered_map<PeerId, GossipIO> gossip_io;
  std::unique_ptr<kad::RoutingTable> routing;
  std::unique_ptr<kad::Store> store;
  bool stopping = false;

  Impl(HostConfig c) : cfg(std::move(c)) {
    key = ed::keypair_from_seed(cfg.identity_seed);
    encoded_key = encode_ed25519_public_key(key.public_key);
    local = PeerId::from_public_key(encoded_key);
  }

  template <class F>
  auto run_sync(F&& f) -> decltype(f()) {
    if (io.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  void emit(Event e) {
    std::function<void()> n;
    {
      std::lock_guard lk(ev_mu);
      events.push_back(std::move(e));
      n = notifier;
    }
    ev_cv.notify_all();
    if (n) n();
  }

  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr) {});
  }

  std::vector<std::string> supported_protocols() const {
    std::vector<std::string> p = {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol};
    for (auto& r : cfg.request_protocols) p.push_back(r);
    if (gossip) {
      p.push_back(kMeshsub11);
      p.push_back(kMeshsub10);
    }
    if (routing) p.push_back(kKadProtocol);
    return p;
  }

  bool supports(const std::string& p) const {
    auto all = supported_protocols();
    return std::find(all.begin(), all.end(), p) != all.end();
  }

  // ---------------------------------------------------------------- connections

  void remember_address(const PeerId& peer, const Multiaddr& a) {
    // Peers learn addresses from others (identify, Kademlia answers): keep the book
    // bounded by forgetting an arbitrary peer that has no connection.
    if (addr_book.size() >= kMaxAddressBookPeers && !addr_book.count(peer)) {
      for (auto it = addr_book.begin(); it != addr_book.end(); ++it)
        if (!conns.count(it->first)) {
          addr_book.erase(it);
          break;
        }
    }
    auto& v = addr_book[peer];
    Multiaddr plain = a.without_peer_id();
    if (std::find(v.begin(), v.end(), plain) == v.end()) {
      v.push_back(plain);
      if (v.size() > 16) v.erase(v.begin());
    }
  }

  std::optional<std::string> admit(const Conn& c) {
    auto& lim = cfg.limits;
    size_t total = 0, incoming = 0;
    for (auto& [p, list] : conns)
      for (auto& x : list) {
        ++total;
        if (!x->outbound) ++incoming;
      }
    size_t per_peer = conns.count(c.peer) ? conns[c.peer].size() : 0;
    if (lim.max_established_total && total >= *lim.max_established_total) return "connection limit exceeded: established total";
    if (!c.outbound && lim.max_established_incoming && incoming >= *lim.max_established_incoming)
      return "connection limit exceeded: established incoming";
    if (lim.max_established_per_peer && per_peer >= *lim.max_established_per_peer)
      return "connection limit exceeded: established per peer";
    return std::nullopt;
  }

  // Upgrades the socket; on success the connection is established and served.
  awaitable<std::shared_ptr<Conn>> upgrade(std::shared_ptr<Conn> c) {
    std::weak_ptr<Conn> weak = c;
    Watchdog wd(io.get_executor(), cfg.handshake_timeout, [weak] {
      if (auto c = weak.lock()) {
        c->handshake_timed_out = true;
        boost::system::error_code ec;
        c->sock.close(ec);
      }
    });
    boost::system::error_code ec;
    c->sock.set_option(tcp::no_delay(true), ec);
    RawChannel rawch(*c);
    if (c->outbound) {
      if (!co_await ms_select(rawch, protos(kNoiseProtocol))) throw NetError("remote does not support /noise");
    } else {
      auto p = co_await ms_listen(rawch, [](const std::string& p) { return p == kNoiseProtocol; });
      (void)p;
    }
    // Noise XX with the libp2p payload.
    noise::DhKeyPair st = noise::DhKeyPair::generate();
    noise::Handshake hs(c->outbound, st);
    Bytes to_sign = vesk_core::to_bytes(noise::kStaticKeyPrefix);
    vesk_core::append(to_sign, st.public_key);
    auto sig = ed::sign(key, to_sign);
    Bytes payload = noise::make_payload(encoded_key, sig);
    auto send_hs = [&](Bytes m) -> awaitable<void> {
      Bytes f{uint8_t(m.size() >> 8), uint8_t(m.size())};
      vesk_core::append(f, m);
      co_await c->write_raw(std::move(f));
    };
    auto read_hs = [&]() -> awaitable<Bytes> {
      co_await c->fill_raw(2);
      size_t len = (size_t(c->raw[c->raw_off]) << 8) | c->raw[c->raw_off + 1];
      co_await c->fill_raw(2 + len);
      auto p = hs.read_message(ByteSpan(c->raw).subspan(c->raw_off + 2, len));
      c->raw_off += 2 + len;
      if (!p) throw NetError("noise: handshake message rejected");
      co_return std::move(*p);
    };
    Bytes remote_payload;
    if (c->outbound) {
      co_await send_hs(hs.write_message({}));
      remote_payload = co_await read_hs();
      auto v = noise::verify_payload(remote_payload, hs.remote_static());
      if (!v) throw NetError("noise: " + v.error());
      c->peer = v->peer;
      if (c->expected_peer && *c->expected_peer != c->peer)
        throw NetError("noise: peer id mismatch: expected " + c->expected_peer->to_base58() + ", got " + c->peer.to_base58());
      co_await send_hs(hs.write_message(payload));
    } else {
      co_await read_hs();
      co_await send_hs(hs.write_message(payload));
      remote_payload = co_await read_hs();
      auto v = noise::verify_payload(remote_payload, hs.remote_static());
      if (!v) throw NetError("noise: " + v.error());
      c->peer = v->peer;
    }
    if (c->peer == local) throw NetError("dialled ourselves");
    auto [send, recv] = hs.split();
    c->tx = send;
    c->rx = recv;
    // Bytes that arrived after the last handshake message are Noise transport frames.
    SecureChannel sec(*c);
    if (c->outbound) {
      if (!co_await ms_select(sec, protos(kYamuxProtocol))) throw NetError("remote does not support /yamux/1.0.0");
    } else {
      co_await ms_listen(sec, [](const std::string& p) { return p == kYamuxProtocol; });
    }
    if (c->handshake_timed_out) throw NetError("handshake timed out");
    co_return c;
  }

  // After the upgrade: admission, events, and the connection's coroutines.
  std::optional<std::string> establish(const std::shared_ptr<Conn>& c) {
    if (auto deny = admit(*c)) return deny;
    c->established = true;
    auto& list = conns[c->peer];
    list.push_back(c);
    if (c->outbound) remember_address(c->peer, c->remote_addr);
    emit(event::ConnectionEstablished{c->peer, c->id, c->remote_addr, c->outbound, uint32_t(list.size())});
    spawn(writer(c));
    spawn(reader(c));
    spawn(ping_loop(c));
    spawn(identify_outbound(c));
    spawn(idle_watch(c));
    return std::nullopt;
  }

  void close_conn(const std::shared_ptr<Conn>& c, std::string cause) {
    if (c->closed) return;
    if (!c->local_cause.empty()) cause = c->local_cause;
    c->closed = true;
    boost::system::error_code ec;
    c->sock.close(ec);
    auto streams = std::move(c->streams);
    c->streams.clear();
    for (auto& [id, s] : streams) {
      s->reset = true;
      if (s->reset_reason.empty()) s->reset_reason = "connection closed";
      s->rx_sig.notify();
      s->tx_sig.notify();
    }
    c->out_sig.notify();
    c->drained_sig.notify();
    all_conns.erase(c);
    if (!c->established) return;
    auto& list = conns[c->peer];
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    uint32_t remaining = uint32_t(list.size());
    if (list.empty()) {
      conns.erase(c->peer);
      identified.erase(c->peer);
      if (gossip) gossip->peer_removed(c->peer);
      if (auto it = gossip_io.find(c->peer); it != gossip_io.end()) {
        if (it->second.sig) it->second.sig->notify();
        gossip_io.erase(it);
      }
    }
    emit(event::ConnectionClosed{c->peer, c->id, remaining, cause});
  }

  void graceful_close(const std::shared_ptr<Conn>& c, const std::string& cause) {
    if (c->closed || c->closing) return;
    c->closing = true;
    c->local_cause = cause;
    c->send_frame(yamux::kGoAway, 0, 0, yamux::kGoAwayNormal);
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    t->async_wait([this, c, cause, t](boost::system::error_code) { close_conn(c, cause); });
  }

  awaitable<void> writer(std::shared_ptr<Conn> c) {
    Bytes wire;
    while (!c->closed) {
      if (c->out.empty() && c->sealed.empty()) {
        co_await c->out_sig.wait();
        continue;
      }
      // Swap buffers so both keep their capacity: no re-growth of large vectors.
      c->seal_queued();
      wire.clear();
      wire.swap(c->sealed);
      c->drained_sig.notify();
      auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(wire), use_nothrow);
      (void)n;
      if (ec) {
        close_conn(c, "write failed: " + ec.message());
        co_return;
      }
    }
  }

  awaitable<void> reader(std::shared_ptr<Conn> c) {
    try {
      while (!c->closed) {
        co_await c->fill_plain(yamux::kHeaderSize);
        auto h = yamux::decode_header(ByteSpan(c->plain).subspan(c->plain_off, yamux::kHeaderSize));
        if (!h) throw NetError("yamux: invalid frame header");
        c->plain_off += yamux::kHeaderSize;
        co_await handle_frame(c, *h);
      }
    } catch (const std::exception& e) {
      close_conn(c, now_error(e));
    }
  }

  awaitable<void> handle_frame(std::shared_ptr<Conn> c, yamux::Header h) {
    using namespace yamux;
    if (h.type == kPing) {
      if (h.flags & kSyn) c->send_frame(kPing, kAck, 0, h.length);
      co_return;
    }
    if (h.type == kGoAway) {
      close_conn(c, h.length == kGoAwayNormal ? "remote closed the connection" : "remote GoAway with error " + std::to_string(h.length));
      co_return;
    }
    if (h.stream_id == 0) throw NetError("yamux: frame on stream 0");
    std::shared_ptr<Stream> s;
    if (auto it = c->streams.find(h.stream_id); it != c->streams.end()) s = it->second;
    if (h.flags & kSyn) {
      bool remote_parity_ok = (h.stream_id % 2 == 0) == c->outbound;  // dialer uses odd ids
      if (s || !remote_parity_ok) throw NetError("yamux: invalid stream id");
      if (c->inbound_streams >= cfg.max_streams_per_connection || c->closing) {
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
      if (h.length > (s ? s->recv_credit : kMaxWindow)) throw NetError("yamux: frame exceeds the receive window");
      if (s && !s->reset && s->rx_fin) throw NetError("yamux: data after end of stream");
      if (s) s->recv_credit -= h.length;
      // The payload goes to the stream as it is decrypted, whole Noise frames
      // straight into its buffer; a stream reset meanwhile gets nothing more.
      for (size_t left = h.length; left > 0;) {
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
        uint64_t w = uint64_t(s->send_window) + h.length;
        if (w > 0xffffffffu) throw NetError("yamux: window overflow");
        s->send_window = uint32_t(w);
        if (h.length) s->tx_sig.notify();
      }
    } else {
      throw NetError("yamux: unknown frame type");
    }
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

  awaitable<void> idle_watch(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(250), cfg.idle_timeout / 4);
    while (!c->closed) {
      t.expires_after(period);
      co_await t.async_wait(use_nothrow);
      if (c->closed || stopping) co_return;
      if (c->keep_alive == 0 && Clock::now() - c->idle_since >= cfg.idle_timeout) {
        graceful_close(c, "idle timeout");
        co_return;
      }
    }
  }

  // Opens a stream and negotiates one of `protos`; throws when refused.
  awaitable<std::shared_ptr<Stream>> open_stream(std::shared_ptr<Conn> c, std::vector<std::string> protos) {
    if (c->closed || c->closing) throw NetError("connection closed");
    uint32_t sid = c->next_sid;
    c->next_sid += 2;
    auto s = c->new_stream(sid);
    c->send_frame(yamux::kWindowUpdate, yamux::kSyn, sid, 0);
    // (No rethrow inside a coroutine's catch block: GCC 12 leaks the frame.)
    std::string err;
    try {
      if (!co_await ms_select(*s, protos)) err = "protocol not supported: " + protos[0];
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      s->do_reset("negotiation failed");
      throw NetError(err);
    }
    for (auto& p : protos)
      if (s->protocol.empty()) s->protocol = p;
    co_return s;
  }

  awaitable<void> serve_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    try {
      std::string proto;
      {
        Watchdog wd(io.get_executor(), std::chrono::milliseconds(10000), [s] { s->do_reset("negotiation timed out"); });
        proto = co_await ms_listen(*s, [this](const std::string& p) { return supports(p); });
      }
      s->protocol = proto;
      if (proto == kIdentifyProtocol) {
        co_await s->write(lp_frame(identify_message(*c)));
        s->close_write();
      } else if (proto == kIdentifyPushProtocol) {
        Bytes msg = co_await read_lp(*s, kMaxIdentifyMessage);
        on_identify(c, msg, true);
      } else if (proto == kPingProtocol) {
        while (true) {
          co_await s->need(32);
          Bytes echo(s->avail().begin(), s->avail().begin() + 32);
          s->consume(32);
          co_await s->write(echo);
        }
      } else if (proto == kMeshsub11 || proto == kMeshsub10) {
        co_await gossip_inbound(c, s, proto == kMeshsub11);
      } else if (proto == kKadProtocol) {
        co_await kad_inbound(c, s);
      } else {
        co_await serve_request(c, s);
      }
    } catch (const std::exception& e) {
      s->do_reset(e.what());
    }
  }

  // ---------------------------------------------------------------- dialling

  awaitable<std::shared_ptr<Conn>> dial_addr(Multiaddr addr) {
    auto expected = addr.peer_id();
    emit(event::Dialing{expected});
    std::string err;
    try {
      co_return co_await dial_addr_inner(addr, expected);
    } catch (const std::exception& e) {
      err = e.what();
    }
    emit(event::OutgoingConnectionFailed{expected, err});
    throw NetError(err);
  }

  awaitable<std::shared_ptr<Conn>> dial_addr_inner(Multiaddr addr, std::optional<PeerId> expected) {
    {
      auto target = addr.tcp_target();
      if (!target) throw NetError("unsupported address " + addr.to_string());
      tcp::resolver resolver(io);
      auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), use_nothrow);
      if (rec) throw NetError("resolve failed: " + rec.message());
      tcp::socket sock(io);
      {
        Watchdog wd(io.get_executor(), cfg.handshake_timeout, [&sock] {
          boost::system::error_code ec;
          sock.close(ec);
        });
        auto [cec, ep] = co_await asio::async_connect(sock, results, use_nothrow);
        (void)ep;
        if (cec) throw NetError("connect failed: " + cec.message());
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock), true);
      c->remote_addr = addr.without_peer_id();
      c->expected_peer = expected;
      all_conns.insert(c);
      std::string err;
      try {
        co_await upgrade(c);
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) {
        all_conns.erase(c);
        boost::system::error_code ec;
        c->sock.close(ec);
        throw NetError(err);
      }
      if (auto deny = establish(c)) {
        close_conn(c, *deny);
        throw NetError(*deny);
      }
      co_return c;
    }
  }

  // A live connection to the peer, dialling its known addresses when there is none.
  awaitable<std::shared_ptr<Conn>> connection_to(PeerId peer) {
    for (int round = 0; round < 2; ++round) {
      if (auto it = conns.find(peer); it != conns.end() && !it->second.empty())
        for (auto& c : it->second)
          if (!c->closing && !c->closed) co_return c;
      if (auto d = dialing.find(peer); d != dialing.end()) {
        auto sig = d->second;
        co_await sig->wait();
        continue;
      }
      auto addrs = addr_book[peer];
      if (addrs.empty()) throw NetError("dial failure: no known address for " + peer.to_base58());
      auto sig = std::make_shared<Signal>(io.get_executor());
      dialing[peer] = sig;
      std::string last = "dial failure";
      std::shared_ptr<Conn> got;
      for (auto& a : addrs) {
        try {
          got = co_await dial_addr(a.with_peer_id(peer));
          break;
        } catch (const std::exception& e) {
          last = std::string("dial failure: ") + e.what();
        }
      }
      dialing.erase(peer);
      sig->notify();
      if (got) co_return got;
      throw NetError(last);
    }
    throw NetError("dial failure");
  }

  // ---------------------------------------------------------------- listening

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
    while (!stopping) {
      auto [ec, sock] = co_await acc->async_accept(use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) co_return;
        continue;
      }
      boost::system::error_code e2;
      auto ep = sock.remote_endpoint(e2);
      Multiaddr from = e2 ? Multiaddr() : Multiaddr::tcp(ep.address().to_string(), ep.port());
      if (cfg.limits.max_pending_incoming && pending_incoming >= *cfg.limits.max_pending_incoming) {
        sock.close(e2);
        emit(event::IncomingConnectionFailed{from, "connection limit exceeded: pending incoming"});
        continue;
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock), false);
      c->remote_addr = from;
      all_conns.insert(c);
      ++pending_incoming;
      spawn([this, c]() -> awaitable<void> {
        std::optional<std::string> err;
        try {
          co_await upgrade(c);
        } catch (const std::exception& e) {
          err = e.what();
        }
        --pending_incoming;
        if (!err) err = establish(c);
        if (err) {
          all_conns.erase(c);
          if (c->established) close_conn(c, *err);
          boost::system::error_code ec;
          c->sock.close(ec);
          emit(event::IncomingConnectionFailed{c->remote_addr, *err});
        }
      });
    }
  }

  vesk_core::Result<Multiaddr, std::string> do_listen(const Multiaddr& addr) {
    auto t = addr.tcp_target();
    if (!t || t->is_dns) return vesk_core::Err("unsupported listen address " + addr.to_string());
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return vesk_core::Err("bad listen address: " + ec.message());
    auto acc = std::make_shared<tcp::acceptor>(io);
    tcp::endpoint ep(ip, t->port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(1024, ec);
    if (ec) return vesk_core::Err("listen on " + addr.to_string() + " failed: " + ec.message());
    auto bound = acc->local_endpoint(ec);
    Multiaddr m = Multiaddr::tcp(bound.address().to_string(), bound.port());
    acceptors.push_back(acc);
    listen_addrs.push_back(m);
    emit(event::NewListenAddr{m});
    spawn(accept_loop(acc));
    return m;
  }

  // ---------------------------------------------------------------- identify & ping

  Bytes identify_message(const Conn& c) {
    ProtoWriter w;
    w.bytes(1, encoded_key);
    for (auto& a : listen_addrs) w.bytes(2, a.to_bytes());
    for (auto& p : supported_protocols()) w.string(3, p);
    if (!c.remote_addr.empty()) w.bytes(4, c.remote_addr.to_bytes());
    w.string(5, cfg.protocol_version);
    w.string(6, cfg.agent_version);
    return w.take();
  }

  void on_identify(const std::shared_ptr<Conn>& c, ByteSpan msg, bool push) {
    IdentifyInfo info;
    if (push && identified.count(c->peer)) info = identified[c->peer];
    ProtoReader r(msg);
    bool got_listen = false, got_protos = false;
    while (r.next()) {
      switch (r.field()) {
        case 1:
          if (r.is_bytes() && PeerId::from_public_key(r.as_bytes()) != c->peer) throw NetError("identify: public key does not match the peer");
          break;
        case 2:
          if (!r.is_bytes()) break;
          if (!got_listen) info.listen_addrs.clear();
          got_listen = true;
          if (auto a = Multiaddr::from_bytes_lenient(r.as_bytes()); a && info.listen_addrs.size() < 64) info.listen_addrs.push_back(*a);
          break;
        case 3:
          if (!r.is_bytes()) break;
          if (!got_protos) info.protocols.clear();
          got_protos = true;
          if (info.protocols.size() < 256) info.protocols.push_back(r.as_string());
          break;
        case 4:
          if (r.is_bytes()) info.observed_addr = Multiaddr::from_bytes_lenient(r.as_bytes());
          break;
        case 5:
          if (r.is_bytes()) info.protocol_version = r.as_string();
          break;
        case 6:
          if (r.is_bytes()) info.agent_version = r.as_string();
          break;
        default:
          break;
      }
    }
    if (!r.ok()) throw NetError("identify: malformed message");
    identified[c->peer] = info;
    for (auto& a : info.listen_addrs)
      if (a.tcp_target()) remember_address(c->peer, a);
    emit(event::Identified{c->peer, info});
    auto has = [&](const char* p) { return std::find(info.protocols.begin(), info.protocols.end(), p) != info.protocols.end(); };
    if (gossip) {
      if (has(kMeshsub11) || has(kMeshsub10)) ensure_gossip_stream(c);
      else if (!gossip_io.count(c->peer)) emit(event::GossipNotSupported{c->peer});
    }
    if (routing && has(kKadProtocol)) {
      std::vector<Multiaddr> addrs;
      for (auto& a : info.listen_addrs)
        if (a.tcp_target()) addrs.push_back(a);
      if (addrs.empty() && c->outbound) addrs.push_back(c->remote_addr);
      bool fresh = !routing->contains(c->peer);
      if (routing->insert(c->peer, addrs) && fresh) emit(event::KadRoutingUpdated{c->peer, addrs});
    }
  }

  awaitable<void> identify_outbound(std::shared_ptr<Conn> c) {
    std::shared_ptr<Stream> s;
    try {
      s = co_await open_stream(c, protos(kIdentifyProtocol));
      Watchdog wd(io.get_executor(), std::chrono::milliseconds(10000), [s] { s->do_reset("identify timed out"); });
      Bytes msg = co_await read_lp(*s, kMaxIdentifyMessage);
      on_identify(c, msg, false);
      s->close_write();
    } catch (const std::exception&) {
      if (s) s->do_reset("identify failed");
    }
  }

  awaitable<void> ping_loop(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    std::shared_ptr<Stream> s;
    while (!c->closed && !stopping) {
      auto start = Clock::now();
      std::string error;
      try {
        bool timed_out = false;
        std::shared_ptr<Stream>* sp = &s;
        Watchdog wd(io.get_executor(), cfg.ping_timeout, [sp, &timed_out] {
          timed_out = true;
          if (*sp) (*sp)->do_reset("ping timed out");
        });
        if (!s || s->reset) s = co_await open_stream(c, protos(kPingProtocol));
        auto payload = vesk_core::os_random_array<32>();
        co_await s->write(payload);
        co_await s->need(32);
        bool same = std::equal(payload.begin(), payload.end(), s->avail().begin());
        s->consume(32);
        if (timed_out) throw NetError("ping timed out");
        if (!same) throw NetError("ping payload mismatch");
      } catch (const std::exception& e) {
        error = e.what();
        if (s) s->do_reset(error);
        s.reset();
      }
      if (c->closed) co_return;
      if (error.empty())
        emit(event::Ping{c->peer, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start), {}});
      else
        emit(event::Ping{c->peer, std::nullopt, error});
      t.expires_after(cfg.ping_interval);
      co_await t.async_wait(use_nothrow);
    }
  }

  // ---------------------------------------------------------------- request-response

  awaitable<void> serve_request(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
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
      emit(event::InboundFailure{it->second.peer, id, "Timeout"});
      st->do_reset("request timed out");
      finish_inbound(id);
    });
    try {
      Bytes req = co_await s->read_to_end(cfg.request_read_cap);
      auto it = inbound.find(id);
      if (it == inbound.end() || it->second.done) co_return;
      emit(event::InboundRequest{c->peer, id, s->protocol, std::move(req)});
    } catch (const std::exception& e) {
      auto it = inbound.find(id);
      if (it == inbound.end() || it->second.done) co_return;
      it->second.done = true;
      emit(event::InboundFailure{c->peer, id, e.what()});
      finish_inbound(id);
    }
  }

  void finish_inbound(RequestId id) {
    auto it = inbound.find(id);
    if (it == inbound.end()) return;
    auto s = it->second.stream;
    if (s->conn->request_streams) --s->conn->request_streams;
    s->set_keep_alive(false);
    // Keep a tombstone only while done-but-unanswered ids can still be referred to.
    inbound.erase(it);
  }

  bool do_respond(RequestId id, Bytes resp) {
    auto it = inbound.find(id);
    if (it == inbound.end() || it->second.done) return false;
    it->second.done = true;
    auto s = it->second.stream;
    PeerId peer = it->second.peer;
    spawn([this, id, s, peer, resp = std::move(resp)]() -> awaitable<void> {
      try {
        co_await s->write(resp);
        s->close_write();
        emit(event::ResponseSent{peer, id});
      } catch (const std::exception& e) {
        emit(event::InboundFailure{peer, id, e.what()});
        s->do_reset("response failed");
      }
      finish_inbound(id);
    });
    return true;
  }

  awaitable<void> run_request(RequestId id, PeerId peer, std::string proto, Bytes req) {
    auto done = std::make_shared<bool>(false);
    auto stream = std::make_shared<std::shared_ptr<Stream>>();
    auto timer = std::make_shared<asio::steady_timer>(io, cfg.request_timeout);
    timer->async_wait([this, id, peer, done, stream, timer](boost::system::error_code ec) {
      if (ec || *done) return;
      *done = true;
      emit(event::OutboundFailure{peer, id, "Timeout"});
      if (*stream) (*stream)->do_reset("request timed out");
    });
    try {
      auto c = co_await connection_to(peer);
      if (*done) co_return;
      *stream = co_await open_stream(c, protos(proto));
      (*stream)->set_keep_alive(true);
      co_await (*stream)->write(req);
      Bytes().swap(req);
      (*stream)->close_write();
      Bytes resp = co_await (*stream)->read_to_end(cfg.request_read_cap);
      (*stream)->set_keep_alive(false);
      // A cut answer: the rest is not read, so stop the sender.
      if (!(*stream)->rx_fin) (*stream)->do_reset("answer exceeds the read cap");
      if (*done) co_return;
      *done = true;
      timer->cancel();
      emit(event::Response{peer, id, std::move(resp)});
    } catch (const std::exception& e) {
      if (*stream) (*stream)->set_keep_alive(false);
      if (*done) co_return;
      *done = true;
      timer->cancel();
      emit(event::OutboundFailure{peer, id, e.what()});
    }
  }

  // ---------------------------------------------------------------- gossipsub

  void ensure_gossip_stream(const std::shared_ptr<Conn>& c) {
    auto& io_state = gossip_io[c->peer];
    if (io_state.out || io_state.opening) return;
    io_state.opening = true;
    if (!io_state.sig) io_state.sig = std::make_shared<Signal>(io.get_executor());
    spawn(gossip_writer(c));
  }

  awaitable<void> gossip_writer(std::shared_ptr<Conn> c) {
    PeerId peer = c->peer;
    std::shared_ptr<Stream> s;
    try {
      s = co_await open_stream(c, protos(kMeshsub11, kMeshsub10));
      s->set_keep_alive(true);
      auto it = gossip_io.find(peer);
      if (it == gossip_io.end()) throw NetError("peer gone");
      it->second.out = s;
      it->second.opening = false;
      auto sig = it->second.sig;
      if (!gossip->has_peer(peer)) gossip->peer_added(peer, c->outbound, s->protocol == kMeshsub11);
      while (true) {
        auto it2 = gossip_io.find(peer);
        if (it2 == gossip_io.end() || it2->second.out != s) break;
        if (it2->second.queue.empty()) {
          co_await sig->wait();
          continue;
        }
        Bytes frame = std::move(it2->second.queue.front());
        it2->second.queue.pop_front();
        it2->second.queued_bytes -= frame.size();
        co_await s->write(frame);
      }
    } catch (const std::exception&) {
    }
    if (s) s->do_reset("gossip stream ended");
    auto it = gossip_io.find(peer);
    if (it != gossip_io.end() && (it->second.out == s || it->second.opening)) {
      if (!s) emit(event::GossipNotSupported{peer});
      gossip_io.erase(it);
      // The connection that carried the stream closed but another one to the peer
      // lives on: carry gossip over that one.
      if (s && c->closed && !stopping)
        if (auto live = conns.find(peer); live != conns.end())
          for (auto& other : live->second)
            if (!other->closed && !other->closing) {
              ensure_gossip_stream(other);
              break;
            }
    }
  }

  void gossip_send(const PeerId& peer, const PubsubRpc& rpc) {
    auto it = gossip_io.find(peer);
    if (it == gossip_io.end()) return;
    Bytes frame = lp_frame(encode_rpc(rpc));
    if (it->second.queued_bytes + frame.size() > kGossipQueueBytes) return;  // slow peer: drop
    it->second.queued_bytes += frame.size();
    it->second.queue.push_back(std::move(frame));
    it->second.sig->notify();
  }

  awaitable<void> gossip_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s, bool v11) {
    s->set_keep_alive(true);
    if (!gossip_io.count(c->peer)) ensure_gossip_stream(c);
    if (!gossip->has_peer(c->peer)) gossip->peer_added(c->peer, c->outbound, v11);
    while (true) {
      // Frames above the transmit limit end the stream: they are never buffered.
      Bytes frame = co_await read_lp(*s, gossip_limit());
      auto rpc = decode_rpc(frame);
      if (!rpc) continue;  // junk is dropped, the stream stays
      if (gossip->has_peer(c->peer)) gossip->handle_rpc(c->peer, *rpc);
    }
  }

  size_t gossip_limit() const { return cfg.gossipsub ? cfg.gossipsub->max_transmit_size : 0; }

  awaitable<void> heartbeat_loop() {
    asio::steady_timer t(io);
    t.expires_after(cfg.gossipsub->heartbeat_initial_delay);
    co_await t.async_wait(use_nothrow);
    while (!stopping) {
      gossip->heartbeat();
      t.expires_after(cfg.gossipsub->heartbeat_interval);
      co_await t.async_wait(use_nothrow);
    }
  }

  // ---------------------------------------------------------------- kademlia

  awaitable<void> kad_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    while (true) {
      Bytes req;
      try {
        req = co_await read_lp(*s, kad::kMaxMessage);
      } catch (const NetError&) {
        if (s->rx_fin && s->avail().empty()) {
          s->close_write();
          co_return;
        }
        throw;
      }
      auto m = kad::decode(req);
      if (!m) throw NetError("kad: " + m.error());
      auto resp = kad::handle_request(*m, c->peer, *routing, *store, local);
      if (!resp) throw NetError("kad: " + resp.error());
      if (*resp) co_await s->write(lp_frame(kad::encode(**resp)));
    }
  }

  awaitable<std::vector<kad::PeerRecord>> kad_find_node(PeerId peer, Bytes key) {
    auto c = co_await connection_to(peer);
    auto s = co_await open_stream(c, protos(kKadProtocol));
    Watchdog wd(io.get_executor(), std::chrono::milliseconds(10000), [s] { s->do_reset("kad request timed out"); });
    kad::Message req;
    req.type = kad::MessageType::FindNode;
    req.key = std::move(key);
    co_await s->write(lp_frame(kad::encode(req)));
    Bytes resp = co_await read_lp(*s, kad::kMaxMessage);
    s->close_write();
    auto m = kad::decode(resp);
    if (!m) throw NetError("kad: " + m.error());
    co_return m->closer_peers;
  }

  // Iterative FIND_NODE for our own id: alpha 3 in flight, stops when the 20 closest
  // known peers have all answered or failed.
  awaitable<void> kad_bootstrap_query() {
    Bytes target = local.bytes();
    kad::Key tkey = kad::key_of(target);
    struct Cand { PeerId id; kad::Key key; int state = 0; };  // 0 new, 1 asked, 2 ok, 3 failed
    std::vector<Cand> cands;
    auto add = [&](const PeerId& p) {
      if (p == local) return;
      for (auto& x : cands)
        if (x.id == p) return;
      cands.push_back({p, kad::key_of(p.bytes())});
    };
    for (auto& r : routing->closest(tkey, kad::kBucketSize)) add(r.id);
    if (cands.empty()) {
      emit(event::KadBootstrapDone{false, 0, "no known peers"});
      co_return;
    }
    size_t in_flight = 0, ok_count = 0;
    auto sig = std::make_shared<Signal>(io.get_executor());
    while (true) {
      std::sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) { return kad::closer(tkey, a.key, b.key); });
      size_t considered = 0;
      bool pending_new = false;
      for (auto& x : cands) {
        if (x.state == 3) continue;
        if (++considered > kad::kBucketSize) break;
        if (x.state == 0) {
          pending_new = true;
          if (in_flight < 3) {
            x.state = 1;
            ++in_flight;
            PeerId id = x.id;
            spawn([this, id, target, &cands, &in_flight, &ok_count, sig, &add]() -> awaitable<void> {
              int result = 3;
              std::vector<kad::PeerRecord> found;
              try {
                found = co_await kad_find_node(id, target);
                result = 2;
              } catch (const std::exception&) {
              }
              if (stopping) co_return;
              for (auto& x : cands)
                if (x.id == id) x.state = result;
              if (result == 2) ++ok_count;
              for (auto& f : found) {
                for (auto& a : f.addrs)
                  if (a.tcp_target()) remember_address(f.id, a);
                add(f.id);
              }
              --in_flight;
              sig->notify();
            });
          }
        }
      }
      if (!pending_new && in_flight == 0) break;
      co_await sig->wait();
    }
    emit(event::KadBootstrapDone{ok_count > 0, ok_count, ok_count ? "" : "no peer answered"});
  }

  void shutdown() {
    stopping = true;
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    auto all = all_conns;
    for (auto& c : all) close_conn(c, "host shutting down");
    for (auto& [p, g] : gossip_io)
      if (g.sig) g.sig->notify();
  }
};

std::shared_ptr<Stream> Conn::new_stream(uint32_t sid) {
  if (!registered) {
    registered = true;
    auto& reg = host.every_conn;
    reg.erase(std::remove_if(reg.begin(), reg.end(), [](auto& w) { return w.expired(); }), reg.end());
    reg.push_back(weak_from_this());
  }
  auto s = std::make_shared<Stream>(shared_from_this(), sid, host.io.get_executor());
  streams[sid] = s;
  return s;
}

Conn::Conn(Host::Impl& h, tcp::socket s, bool out)
    : host(h), sock(std::move(s)), id(h.next_conn++), outbound(out), next_sid(out ? 1 : 2),
      out_sig(h.io.get_executor()), drained_sig(h.io.get_executor()) {}

// ------------------------------------------------------------------ public surface

ConnectionLimits ConnectionLimits::from_env() {
  ConnectionLimits l;
  auto read = [](const char* name, std::optional<uint32_t>& slot) {
    auto v = vesk_core::env_unsigned(name);
    if (v && *v <= 0xffffffffu) slot = uint32_t(*v);
  };
  read("VESK_P2P_MAX_PENDING_IN", l.max_pending_incoming);
  read("VESK_P2P_MAX_INCOMING", l.max_established_incoming);
  read("VESK_P2P_MAX_PER_PEER", l.max_established_per_peer);
  read("VESK_P2P_MAX_ESTABLISHED", l.max_established_total);
  return l;
}

vesk_core::Result<std::unique_ptr<Host>, std::string> Host::create(HostConfig config) {
  if (config.gossipsub) {
    auto v = config.gossipsub->validate();
    if (!v) return vesk_core::Err("Gossipsub config: " + v.error());
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl* p = impl.get();
  if (p->cfg.gossipsub) {
    GossipRouter::Output out;
    out.send = [p](const PeerId& peer, const PubsubRpc& rpc) { p->gossip_send(peer, rpc); };
    out.emit = [p](Event e) { p->emit(std::move(e)); };
    out.sign = [p](ByteSpan msg) {
      auto s = ed::sign(p->key, msg);
      return Bytes(s.begin(), s.end());
    };
    p->gossip = std::make_unique<GossipRouter>(*p->cfg.gossipsub, p->local, p->encoded_key, std::move(out));
  }
  if (p->cfg.kademlia) {
    p->routing = std::make_unique<kad::RoutingTable>(p->local);
    p->store = std::make_unique<kad::Store>(p->cfg.kad_max_records, p->cfg.kad_max_value_bytes, p->cfg.kad_max_providers);
  }
  p->work.emplace(p->io.get_executor());
  if (p->gossip) p->spawn(p->heartbeat_loop());
  p->thread = std::thread([p] {
    vesk_core::set_current_thread_name("vesk-p2p");
    p->io.run();
  });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() {
  impl_->run_sync([this] { impl_->shutdown(); });
  // Let the closing coroutines unwind before the context stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  for (auto& w : impl_->every_conn)
    if (auto c = w.lock()) c->streams.clear();
}

const PeerId& Host::local_peer_id() const { return impl_->local; }
const std::array<uint8_t, 32>& Host::public_key() const { return impl_->key.public_key; }

vesk_core::Result<Multiaddr, std::string> Host::listen(const Multiaddr& addr) {
  return impl_->run_sync([&] { return impl_->do_listen(addr); });
}

void Host::dial(const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), addr] {
    if (auto id = addr.peer_id()) p->remember_address(*id, addr);
    p->spawn([p, addr]() -> awaitable<void> {
      try {
        co_await p->dial_addr(addr);
      } catch (const std::exception&) {
      }
    });
  });
}

void Host::add_address(const PeerId& peer, const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), peer, addr] { p->remember_address(peer, addr); });
}

void Host::disconnect(const PeerId& peer) {
  asio::post(impl_->io, [p = impl_.get(), peer] {
    auto it = p->conns.find(peer);
    if (it == p->conns.end()) return;
    auto list = it->second;
    for (auto& c : list) p->graceful_close(c, "closed by local request");
  });
}

RequestId Host::send_request(const PeerId& peer, const std::string& protocol, Bytes request) {
  return impl_->run_sync([&] {
    RequestId id = impl_->next_out_req++;
    impl_->spawn(impl_->run_request(id, peer, protocol, std::move(request)));
    return id;
  });
}

bool Host::respond(RequestId id, Bytes response) {
  return impl_->run_sync([&] { return impl_->do_respond(id, std::move(response)); });
}

vesk_core::Result<void, std::string> Host::subscribe(const std::string& topic) {
  return impl_->run_sync([&]() -> vesk_core::Result<void, std::string> {
    if (!impl_->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
    return impl_->gossip->subscribe(topic);
  });
}

vesk_core::Result<void, std::string> Host::unsubscribe(const std::string& topic) {
  return impl_->run_sync([&]() -> vesk_core::Result<void, std::string> {
    if (!impl_->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
    return impl_->gossip->unsubscribe(topic);
  });
}

vesk_core::Result<std::string, std::string> Host::publish(const std::string& topic, Bytes data) {
  return impl_->run_sync([&]() -> vesk_core::Result<std::string, std::string> {
    if (!impl_->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
    return impl_->gossip->publish(topic, std::move(data));
  });
}

std::vector<PeerId> Host::gossip_mesh_peers(const std::string& topic) {
  return impl_->run_sync([&] { return impl_->gossip ? impl_->gossip->mesh_peers(topic) : std::vector<PeerId>{}; });
}

void Host::kad_add_address(const PeerId& peer, const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), peer, addr] {
    if (!p->routing) return;
    p->remember_address(peer, addr);
    bool fresh = !p->routing->contains(peer);
    if (p->routing->insert(peer, {addr.without_peer_id()}) && fresh)
      p->emit(event::KadRoutingUpdated{peer, {addr.without_peer_id()}});
  });
}

void Host::kad_bootstrap() {
  asio::post(impl_->io, [p = impl_.get()] {
    if (!p->routing) {
      p->emit(event::KadBootstrapDone{false, 0, "kademlia disabled"});
      return;
    }
    p->spawn(p->kad_bootstrap_query());
  });
}

std::vector<PeerId> Host::kad_routing_peers() {
  return impl_->run_sync([&] { return impl_->routing ? impl_->routing->all() : std::vector<PeerId>{}; });
}

std::vector<PeerId> Host::connected_peers() {
  return impl_->run_sync([&] {
    std::vector<PeerId> out;
    for (auto& [p, list] : impl_->conns)
      if (!list.empty()) out.push_back(p);
    return out;
  });
}

std::optional<Event> Host::next_event(std::chrono::milliseconds wait) {
  std::unique_lock lk(impl_->ev_mu);
  if (!impl_->ev_cv.wait_for(lk, wait, [&] { return !impl_->events.empty(); })) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::vector<Event> Host::take_events() {
  std::lock_guard lk(impl_->ev_mu);
  std::vector<Event> out(std::make_move_iterator(impl_->events.begin()), std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

void Host::set_event_notifier(std::function<void()> notify) {
  std::lock_guard lk(impl_->ev_mu);
  impl_->notifier = std::move(notify);
}

}  // namespace vesk_p2p
