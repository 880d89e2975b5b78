// The connection layer under the host's protocols: a TCP connection upgraded to
// Noise and Yamux (Conn), its streams (Stream), the byte channels multistream-select
// runs over, and the framing helpers. Everything here belongs to the host's network
// thread; nothing is thread-safe.
#pragma once

#include <sys/mman.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "send_queue.hpp"
#include "timeout.hpp"
#include "vesk_core/shared_bytes.hpp"
#include "vesk_p2p/error.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/noise.hpp"
#include "yamux.hpp"

namespace vesk_p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);


// Internal failure of one connection or stream; caught at the coroutine's top. Its
// kind travels with it into the event that reports it.
struct NetError : std::runtime_error {
  explicit NetError(const std::string& what, ErrorKind k = ErrorKind::ProtocolViolation)
      : std::runtime_error(what), kind(k) {}
  ErrorKind kind;
};

// The kind of a caught failure: a NetError's own, anything else is the socket's.
inline ErrorKind kind_of(const std::exception& e) {
  auto* n = dynamic_cast<const NetError*>(&e);
  return n ? n->kind : ErrorKind::Io;
}

inline constexpr char kMultistream[] = "/multistream/1.0.0";
inline constexpr char kNoiseProtocol[] = "/noise";
inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";
inline constexpr size_t kMaxMultistreamMessage = 1024;
// Queued plaintext before writers wait; small enough that a batch stays in cache
// between the copy in, the encryption and the send.
inline constexpr size_t kWriterHighWater = 512u << 10;
inline constexpr size_t kSealDirect = 16u << 10;  // payloads from this size skip the plaintext queue
inline constexpr size_t kMaxAddressBookPeers = 4096;
// Small gossip frames queued for one peer are written together up to this size.
inline constexpr size_t kGossipBatchBytes = 64u << 10;
inline constexpr size_t kMaxAddressesPerPeer = 16;
// Socket writes go out in pieces of this size, each under the write time-out, so the
// time-out measures progress, not the size of what was queued.
inline constexpr size_t kWritePiece = 1u << 20;
// Bulk frames (vote gossip) are sealed at most this much at a time: a request queued
// behind them waits for one such piece, not for everything queued.
inline constexpr size_t kBulkPiece = 64u << 10;
// Protocol negotiation and one-shot exchanges (identify, Kademlia) on a stream.
inline constexpr auto kStreamExchangeTimeout = std::chrono::milliseconds(10000);
// After a GoAway, the connection stays open this long for frames in flight.
inline constexpr auto kGoAwayLinger = std::chrono::milliseconds(200);
// Queued events in all, across peers: past it, events caused by peers are dropped.
inline constexpr size_t kMaxQueuedEventsTotal = 1u << 18;

// A receive buffer is compacted once this much of its front has been consumed (and
// that is more than half of it), so large buffers are not moved for every message.
inline constexpr size_t kCompactAfter = 1u << 20;

// A buffer whose resize leaves new bytes uninitialised: the socket buffer grows by a
// whole read chunk before every read, and zeroing what the read overwrites (or never
// reaches) would cost more than the read itself for small frames.
using SocketBuffer = vesk_core::UninitBytes;

template <class Buf>
inline void compact(Buf& buf, size_t& off) {
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off > kCompactAfter && off * 2 > buf.size()) {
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
inline void reserve_more(Bytes& buf, size_t extra) {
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

inline Bytes lp_frame(ByteSpan msg) {
  Bytes out;
  put_uvarint(out, msg.size());
  vesk_core::append(out, msg);
  return out;
}

inline Bytes ms_message(std::string_view proto) {
  Bytes out;
  put_uvarint(out, proto.size() + 1);
  vesk_core::append(out, vesk_core::as_bytes(proto));
  out.push_back('\n');
  return out;
}

inline std::string now_error(const std::exception& e) { return e.what(); }


// Protocol lists built outside coroutine frames (GCC 12 mishandles braced char-array
// initialisers there).
template <class... Names>
inline std::vector<std::string> protos(const Names&... names) {
  return std::vector<std::string>{std::string(names)...};
}

struct Conn;
struct Stream;
struct GossipInflow;
// Reports a connection whose queue broke the budget (defined with the host).
void queue_over_budget(Conn& c);
size_t queue_budget(const Conn& c);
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

// Multistream-select 1.0 and length-prefixed messages over a channel.
awaitable<std::string> ms_read(Channel& ch);
// Dialer side, lazy: header and proposal go out together. Returns the agreed
// protocol, or "" when the listener refused them all.
awaitable<std::string> ms_select(Channel& ch, const std::vector<std::string>& protos);
// Listener side; returns the agreed protocol.
awaitable<std::string> ms_listen(Channel& ch, std::function<bool(const std::string&)> supported);
// One unsigned-varint length-prefixed message of at most `cap` bytes.
awaitable<Bytes> read_lp(Channel& ch, size_t cap);

// ------------------------------------------------------------------ streams

struct Stream : Channel, std::enable_shared_from_this<Stream> {
  Stream(std::shared_ptr<Conn> c, uint32_t sid, asio::any_io_executor ex);
  std::shared_ptr<Conn> conn;
  uint32_t id;
  std::string protocol;
  bool inbound = false;
  // Its data, FIN and RST frames queue in the connection's bulk class (the gossip stream,
  // when the host has bulk topics), so they keep their order; set once, before any data.
  bool bulk = false;
  Bytes rx;
  size_t rx_off = 0;
  bool rx_fin = false, tx_fin = false, reset = false;
  std::string reset_reason;
  ErrorKind reset_kind = ErrorKind::StreamReset;
  uint32_t send_window = yamux::kInitialWindow;
  uint32_t recv_credit = yamux::kInitialWindow;  // bytes the peer may still send
  uint32_t window_max = yamux::kInitialWindow;
  uint32_t consumed = 0;
  // Credit granted beyond the window for one frame larger than it; paid back from
  // the bytes consumed before any of them count towards a window update.
  uint32_t extra_credit = 0;
  bool truncated = false;  // read_to_end stopped at its cap
  Clock::time_point last_update = Clock::now();
  bool keep_alive = false;
  Signal rx_sig, tx_sig;

  awaitable<void> need(size_t n) override;
  ByteSpan avail() override { return ByteSpan(rx).subspan(rx_off); }
  void consume(size_t n) override;
  // Returns receive window to the peer for n bytes the reader has taken.
  void credit(size_t n);
  // Lets the peer send `more` bytes beyond the window (for one large frame).
  void grant(size_t more);
  awaitable<void> send(Bytes b) override { co_await write(b); }
  awaitable<void> write(ByteSpan data);
  // Reads until the remote half-closes or more than `cap` bytes arrived; returns at
  // most `cap` bytes (`truncated` tells when there were more). `on_bytes` is told of
  // every fresh byte count and may refuse it (false): the read then fails.
  awaitable<Bytes> read_to_end(size_t cap, const std::function<bool(size_t)>& on_bytes = {});
  void close_write();
  void do_reset(std::string why, ErrorKind kind = ErrorKind::StreamReset);
  // Throws the failure that ended the stream.
  [[noreturn]] void throw_reset() const;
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
  ErrorKind local_kind = ErrorKind::None;
  bool registered = false;  // listed in Host::Impl::every_conn
  SocketBuffer raw;
  size_t raw_off = 0;
  noise::CipherState tx, rx;
  Bytes plain;
  size_t plain_off = 0;
  uint32_t next_sid;
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  // The inbound gossip streams' RPCs read but not yet handed to the router: handed over
  // before the connection's close is acted on.
  std::vector<std::weak_ptr<GossipInflow>> gossip_inflows;
  uint32_t inbound_streams = 0;
  uint32_t request_streams = 0;
  uint32_t keep_alive = 0;
  uint32_t ping_failures = 0;          // consecutive
  size_t inbound_request_bytes = 0;    // held by inbound requests being read
  bool over_budget = false;            // being dropped: nothing more is queued
  std::string pending_ip;              // counted against the per-address handshake limit
  Clock::time_point idle_since = Clock::now();
  SendQueue out;  // queued plaintext Yamux frames, by class, sealed by the writer
  Bytes sealed;   // Noise frames ready for the socket; everything in `out` follows them
  Signal out_sig, drained_sig;
  // Queued bytes of one class (sealed bytes count as priority: only priority frames are
  // sealed ahead of the writer). Each class has its own high water and budget.
  size_t queued(bool bulk = false) const { return bulk ? out.bulk_bytes() : out.priority_bytes() + sealed.size(); }

  // Raw socket phase.
  awaitable<void> fill_raw(size_t n);
  awaitable<void> write_raw(Bytes b);
  // Noise transport phase.
  awaitable<void> fill_plain(size_t n);
  // Reads and decrypts one Noise frame. Its plaintext is appended to *dst when that
  // is given and the whole of it fits in `room` bytes (payload bytes go straight to
  // the stream that wants them); otherwise it lands in `plain`. Returns the number
  // of bytes appended to *dst.
  awaitable<size_t> next_noise_frame(Bytes* dst, size_t room);
  // Appends `pt` to `wire` as Noise transport frames (one empty frame for empty pt).
  void encrypt_into(ByteSpan pt, Bytes& wire);
  // Before Yamux: one message over Noise, written straight to the socket.
  awaitable<void> write_secure(Bytes pt);
  // Queues one Yamux frame for the writer; nothing once closed or over budget. A
  // connection whose queue passes the budget is reported (queue_over_budget).
  void send_frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, ByteSpan payload = {}, bool bulk = false);
  // Encrypts the queued priority frames onto `sealed`, keeping their order.
  void seal_queued();
  // Encrypts what the writer sends next onto `sealed`: the priority frames, then at most
  // a piece of bulk frames.
  void seal_next();
  std::shared_ptr<Stream> new_stream(uint32_t sid);
  // Forgets a stream that is reset or closed in both directions.
  void remove_stream_if_done(const std::shared_ptr<Stream>& s);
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

}  // namespace vesk_p2p
