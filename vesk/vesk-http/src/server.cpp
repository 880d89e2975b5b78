#include "vesk_http/server.hpp"

#include "vesk_http/answer.hpp"
#include "vesk_http/sse.hpp"
#include "compression.hpp"
#include "cors.hpp"
#include "host_check.hpp"
#include "head.hpp"
#include "read_hint.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
// The most of a request body made room for ahead of one read (Beast reads at most 64 KiB
// at a time).
constexpr std::size_t kBodyReadChunk = 65536;
// An answer body up to this size is copied behind its head and the two sent as one buffer.
constexpr std::size_t kCopiedBody = 2048;

struct Server::Impl {
  Impl(net::io_context& io, Router r, Options o)
      : io(io), accept_strand(net::make_strand(io)), acceptor(io), router(std::move(r)), opt(std::move(o)) {}
  net::io_context& io;
  // The accept loop and the close that ends it run here: several threads may run `io`,
  // and an acceptor is not safe to use from two of them at once.
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  Router router;
  Options opt;
  detail::HostRule hosts;  // set once at bind
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> refused{0};
  // The connection loops' io_contexts while they run (empty without loops or once the
  // server is gone); guarded, since the server may end while the acceptor hands out.
  std::mutex loops_mu;
  std::vector<net::io_context*> loop_ios;
  std::size_t next_loop = 0;
  bool loops_gone = false;
};

// Single-threaded io_contexts, each run by a thread of its own. A connection stays on
// one, so its coroutine, timers and socket never meet another thread: no strand, and
// each thread waits on its own epoll set instead of four taking turns at one.
struct Server::Loops {
  // Throws std::system_error when a thread cannot be started (those started are ended).
  explicit Loops(std::size_t n) {
    try {
      for (std::size_t i = 0; i < n; ++i) {
        Loop* l = loops.emplace_back(std::make_unique<Loop>()).get();
        l->thread = std::thread([l] { l->io.run(); });
      }
    } catch (...) {
      end();
      throw;
    }
  }
  ~Loops() { end(); }
  void end() {
    for (auto& l : loops) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops) {
      if (!l->thread.joinable()) continue;  // never started
      if (l->thread.get_id() == std::this_thread::get_id())
        l->thread.detach();  // destroyed from one of its own handlers: nothing to wait for
      else
        l->thread.join();
    }
  }
  struct Loop {
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
};

namespace {

using ImplPtr = std::shared_ptr<Server::Impl>;

// Holds a share of the in-flight body budget for one request.
class Reservation {
 public:
  Reservation(std::atomic<std::size_t>& pool, std::size_t limit, std::size_t n) : pool_(pool) {
    std::size_t cur = pool_.load(std::memory_order_relaxed);
    do {
      if (n > limit || cur > limit - n) return;
    } while (!pool_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    n_ = n;
    ok_ = true;
  }
  ~Reservation() {
    if (ok_) pool_.fetch_sub(n_, std::memory_order_relaxed);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<std::size_t>& pool_;
  std::size_t n_ = 0;
  bool ok_ = false;
};

struct ConnectionCount {
  explicit ConnectionCount(std::atomic<std::size_t>& c) : c_(c) {}
  ~ConnectionCount() { c_.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<std::size_t>& c_;
};

template <class Body>
void copy_headers(http::response<Body>& out, const Response& in) {
  for (const auto& [k, v] : in.headers) out.insert(k, v);
}

// A connection's socket with its read and write time-outs on one timer. Setting a
// deadline is a store; the timer is re-armed only for a deadline earlier than the one it
// waits for, and when it runs out it closes the socket only if the deadline it then finds
// has passed, else it waits on for that one. A keep-alive request thus costs no timer
// operation (arming and cancelling one per request went through the reactor's timer
// queue and queued a cancelled wait every time). On the connection's executor only.
class Connection {
 public:
  explicit Connection(tcp::socket s) : socket_(std::move(s)), state_(std::make_shared<State>(socket_)) {}
  ~Connection() {
    state_->socket = nullptr;  // a completion still queued finds the connection gone
    state_->timer.cancel();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return socket_; }
  // Closes the socket once `d` has passed (replaces the deadline set before).
  void expires_after(std::chrono::milliseconds d) {
    auto now = Clock::now();
    state_->at = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
    if (state_->at != Clock::time_point::max() && (!state_->armed || state_->timer.expiry() > state_->at))
      arm(state_, state_->at);
  }
  void expires_never() { state_->at = Clock::time_point::max(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
    net::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point at = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress
    bool armed = false;
  };
  static void arm(const std::shared_ptr<State>& st, Clock::time_point when) {
    st->timer.expires_at(when);
    st->armed = true;
    st->timer.async_wait([st, generation = ++st->generation](const boost::system::error_code& ec) {
      if (ec || !st->socket || generation != st->generation) return;  // superseded, or the connection ended
      st->armed = false;
      if (st->at == Clock::time_point::max()) return;
      if (Clock::now() >= st->at) {
        boost::system::error_code ignored;
        st->socket->close(ignored);  // the pending read or write fails; nothing is answered
        return;
      }
      arm(st, st->at);
    });
  }
  tcp::socket socket_;
  std::shared_ptr<State> state_;
};

// What writing an answer at once did.
enum class Sent {
  all,     // the whole answer went
  failed,  // the connection failed
  rest,    // the socket took a part: the rest waits
  other,   // not tried: the answer goes through write_answer
};

// Writes `parts` as far as the socket takes them now, without waiting; `sent`: how far.
template <class Buffers>
Sent send_now(Connection& stream, const Buffers& parts, std::size_t& sent) {
  beast::error_code ec;
  auto& socket = stream.socket();
  sent = 0;
  if (socket.non_blocking()) {
    sent = socket.write_some(parts, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    if (ec) return Sent::failed;
  }
  return sent == net::buffer_size(parts) ? Sent::all : Sent::rest;
}

// Sends what send_now left of `parts` (from `sent` on), under the write time-out.
template <class Buffers>
net::awaitable<bool> send_rest(Connection& stream, const Options& opt, const Buffers& parts, std::size_t sent) {
  beast::error_code ec;
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(sent);
  stream.expires_after(opt.write_timeout);
  std::tie(ec, std::ignore) = co_await net::async_write(stream.socket(), rest, tuple_awaitable);
  stream.expires_never();
  co_return !ec;
}

// Sends `parts` whole: tried at once without waiting, only what the socket did not take
// waits, under the write time-out.
template <class Buffers>
net::awaitable<bool> send_parts(Connection& stream, const Options& opt, const Buffers& parts) {
  std::size_t sent = 0;
  const Sent now = send_now(stream, parts, sent);
  if (now != Sent::rest) co_return now == Sent::all;
  co_return co_await send_rest(stream, opt, parts, sent);
}

// An ordinary answer with its body in one string (or none, for HEAD), its head in
// `scratch` and `parts` (kept for a rest to send), tried at once: most answers go out
// whole here, with no coroutine frame for their write. Sent::other for the answers
// write_answer must take (framing Beast decides, shared pieces).
Sent answer_now(Connection& stream, const Response& resp, unsigned version, bool keep_alive, bool head,
                std::string& scratch, std::span<const detail::AddedField> added,
                std::array<net::const_buffer, 2>& parts, std::size_t& sent) {
  if (!resp.shared.empty() && !head) return Sent::other;
  if (!detail::write_head(scratch, resp, added, version, keep_alive, resp.body_size())) return Sent::other;
  if (head || resp.body.size() <= kCopiedBody) {
    // One buffer goes out by send(), cheaper in the kernel than sendmsg() of two.
    if (!head) scratch.append(resp.body);
    parts = {net::buffer(scratch), net::const_buffer()};
    return send_now(stream, parts[0], sent);
  }
  parts = {net::buffer(scratch), net::buffer(resp.body)};
  return send_now(stream, parts, sent);
}

// Writes an ordinary answer. For HEAD the body is left out but its length is announced.
// The head is written into the connection's own buffer and sent with the body in one
// gather write, tried at once without waiting: a small answer fits the socket's send
// buffer, so no write timer is armed for it. Only what the socket did not take waits,
// under the write time-out. A body of shared pieces is sent from them, piece by piece in
// the same gather write. Answers whose framing Beast must decide go through Beast.
// `added`: the outer layers' fields, put on the answer's head from views (add_fields would
// put them on the answer itself).
net::awaitable<bool> write_answer(Connection& stream, const Options& opt, Response resp,
                                  unsigned version, bool keep_alive, bool head, std::string& scratch,
                                  std::span<const detail::AddedField> added = {}) {
  beast::error_code ec;
  if (detail::write_head(scratch, resp, added, version, keep_alive, resp.body_size())) {
    if (resp.shared.empty() || head) {
      std::array<net::const_buffer, 2> parts{net::buffer(scratch),
                                             head ? net::const_buffer() : net::buffer(resp.body)};
      co_return co_await send_parts(stream, opt, parts);
    }
    std::vector<net::const_buffer> parts;
    parts.reserve(1 + resp.shared.size());
    parts.emplace_back(net::buffer(scratch));
    for (const auto& piece : resp.shared)
      if (!piece.bytes.empty()) parts.emplace_back(piece.bytes.data(), piece.bytes.size());
    co_return co_await send_parts(stream, opt, parts);
  }
  resp.join_shared();  // Beast frames this answer: it takes one string
  detail::add_fields(resp, added);
  stream.expires_after(opt.write_timeout);
  if (head) {
    http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
    copy_headers(res, resp);
    res.set(http::field::content_length, std::to_string(resp.body.size()));
    res.keep_alive(keep_alive);
    std::tie(ec, std::ignore) = co_await http::async_write(stream.socket(), res, tuple_awaitable);
  } else {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    copy_headers(res, resp);
    res.body() = std::move(resp.body);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    std::tie(ec, std::ignore) = co_await http::async_write(stream.socket(), res, tuple_awaitable);
  }
  stream.expires_never();
  co_return !ec;
}

// Answers a request that could not be read, then the connection closes.
net::awaitable<void> refuse(Connection& stream, const Options& opt, Response r) {
  r.set_header("Access-Control-Allow-Origin", "*");
  std::string scratch;
  co_await write_answer(stream, opt, std::move(r), 11, false, false, scratch);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends the stream's frames, with a keep-alive comment after every quiet interval.
net::awaitable<void> write_stream(Connection& stream, const Options& opt, Response resp,
                                  unsigned version, bool head) {
  http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
  copy_headers(res, resp);
  bool chunked = version >= 11;
  if (chunked) res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr(res);
  stream.expires_after(opt.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream.socket(), sr, tuple_awaitable);
  stream.expires_never();
  if (ec || head) co_return;
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<EventStream> source = std::move(resp.stream);
  // One quiet timer for the whole stream, armed for the end of the interval since the
  // last write and never touched per frame (re-arming it per frame took the reactor's
  // timer lock twice per frame). When it runs out while a frame is awaited it cancels
  // that wait, which then consumes nothing; if a frame was written meanwhile it sleeps
  // again until the interval since that write is over.
  struct Quiet {
    explicit Quiet(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    net::cancellation_signal signal;
    std::chrono::steady_clock::time_point last_write;
    std::chrono::milliseconds interval{};
    bool awaiting = false;  // a next_frame wait is in progress
    bool fired = false;     // that wait was cancelled for quiet
    bool done = false;      // the stream's writer has finished
  };
  auto quiet = std::make_shared<Quiet>(ex);
  quiet->interval = opt.keep_alive;
  quiet->last_write = std::chrono::steady_clock::now();
  struct Arm {
    static void at(const std::shared_ptr<Quiet>& q, std::chrono::steady_clock::time_point when) {
      q->timer.expires_at(when);
      q->timer.async_wait([q](const boost::system::error_code& e) {
        if (e || q->done) return;
        auto due = q->last_write + q->interval;
        if (std::chrono::steady_clock::now() < due || !q->awaiting) {
          auto recheck = std::max<std::chrono::milliseconds>(q->interval / 16, std::chrono::milliseconds(1));
          at(q, std::max(due, std::chrono::steady_clock::now() + recheck));
          return;
        }
        q->fired = true;
        q->signal.emit(net::cancellation_type::all);
        at(q, std::chrono::steady_clock::now() + q->interval);
      });
    }
  };
  Arm::at(quiet, quiet->last_write + quiet->interval);
  struct Finish {
    std::shared_ptr<Quiet> q;
    ~Finish() {
      q->done = true;
      q->timer.cancel();
    }
  } finish{quiet};
  // A signalling stream raises this; a one-token channel, so a raise while the writer
  // is busy is kept for its next wait, and a wait cancelled for quiet takes nothing.
  // The stream may keep the signal after the connection is gone (and past the
  // io_context), so the channel is dropped here when the writer ends and a late raise
  // finds nothing.
  struct Signal final : FrameSignal {
    using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Signal(const net::any_io_executor& ex) : ch(std::make_unique<Channel>(ex, 1)) {}
    void raise() override {
      std::lock_guard lock(mu);
      if (ch) ch->try_send(boost::system::error_code{});
    }
    void close() {
      std::unique_ptr<Channel> gone;
      std::lock_guard lock(mu);
      gone.swap(ch);
    }
    std::mutex mu;
    std::unique_ptr<Channel> ch;  // set until close(); waited on only by the writer
  };
  auto signal = std::make_shared<Signal>(ex);
  struct Close {
    std::shared_ptr<Signal> s;
    ~Close() { s->close(); }
  } close_signal{signal};
  Signal::Channel& wake = *signal->ch;
  const bool watched = source->watch(signal);
  constexpr std::size_t kBatch = 64;
  std::vector<std::shared_ptr<const std::string>> ready;
  std::string wire;
  for (bool ended = false; !ended;) {
    std::string first;  // a frame from the waiting form, or a keep-alive comment
    ready.clear();
    if (watched) {
      EventStream::Poll p = source->poll(ready, kBatch);
      ended = p == EventStream::Poll::ended;
      if (p == EventStream::Poll::waiting) {
        quiet->fired = false;
        quiet->awaiting = true;
        auto [woken] = co_await wake.async_receive(
            net::bind_cancellation_slot(quiet->signal.slot(), net::as_tuple(net::use_awaitable)));
        quiet->awaiting = false;
        if (!woken) continue;  // raised: poll again
        if (!quiet->fired) break;
        first = sse_comment("keep-alive");
      }
    } else {
      quiet->fired = false;
      quiet->awaiting = true;
      auto [failure, got] = co_await net::co_spawn(
          ex, source->next_frame(), net::bind_cancellation_slot(quiet->signal.slot(), net::as_tuple(net::use_awaitable)));
      quiet->awaiting = false;
      if (!failure && got)
        first = std::move(*got);  // a frame that came as the interval ran out is still sent
      else if (failure && quiet->fired)
        first = sse_comment("keep-alive");
      else
        break;  // the source ended or failed: end the body
    }
    wire.clear();
    auto add = [&](std::string_view frame) {
      if (frame.empty()) return;  // an empty chunk would end the body
      if (chunked) {
        char size[20];
        auto end = std::to_chars(size, size + sizeof size, frame.size(), 16).ptr;
        wire.append(size, end);
        wire += "\r\n";
      }
      wire += frame;
      if (chunked) wire += "\r\n";
    };
    add(first);
    for (const auto& f : ready) add(*f);
    ready.clear();  // shared bytes are not held while a write waits
    if (wire.empty()) continue;
    // Tried at once: the socket usually takes it all, and then nothing waits.
    auto& socket = stream.socket();
    std::size_t sent = 0;
    if (socket.non_blocking()) {
      sent = socket.write_some(net::buffer(wire), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
      if (ec) co_return;  // client gone
    }
    if (sent < wire.size()) {
      // Under the write time-out: a client that stops reading fills the socket, and the
      // write would otherwise hold the connection, its descriptor and this batch for ever.
      stream.expires_after(opt.write_timeout);
      std::tie(ec, n) = co_await net::async_write(socket, net::buffer(wire) + sent, tuple_awaitable);
      stream.expires_never();
      if (ec) co_return;
    }
    quiet->last_write = std::chrono::steady_clock::now();
    // A burst's buffer is not kept by a stream that goes quiet again.
    if (wire.capacity() > 4096) wire = std::string();
  }
  if (chunked) {
    stream.expires_after(opt.write_timeout);
    co_await net::async_write(stream.socket(), http::make_chunk_last(), tuple_awaitable);
    stream.expires_never();
  }
}

// Reads into `parser` until its head (`whole`: the whole request) is in, the way Beast's
// async_read_header and async_read do (what is buffered is parsed first, a read offers
// up to 64 KiB, the same errors, end_of_stream for a close before anything came), but
// straight from the socket: Beast's two composed operations around each read, with their
// executor and work bookkeeping, cost more than the rest of a small request's reading.
// `drain_hint` (the connection loops only: one thread, and a read is the socket's only
// operation): a read that waited for readiness and came back short has emptied the socket,
// so the reactor is told, and the read started after the answer waits for the next bytes
// instead of first trying and finding nothing (read_hint.hpp).
net::awaitable<beast::error_code> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser, bool whole,
                                               bool drain_hint) {
  beast::error_code ec;
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (!done()) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    beast::flat_buffer::mutable_buffers_type room;
    try {
      room = buffer.prepare(size);
    } catch (const std::length_error&) {
      co_return http::error::buffer_overflow;
    }
    beast::error_code rec;
    std::size_t n = 0;
    bool got = false;
    if (drain_hint) {
      // Asio's own read tried at once completes through a post, after which the loop may
      // already have taken the socket's next event, so the try is made here, where
      // nothing runs between it and the hint; a read that waited completes in line.
      if (detail::reads_at_once(socket)) {
        n = socket.read_some(room, rec);  // the socket is non-blocking
        if (rec == net::error::would_block || rec == net::error::try_again) {
          rec = {};
          detail::mark_read_drained(socket);
        } else if (rec == net::error::interrupted) {
          rec = {};  // left to the reactor's read, which tries again
        } else {
          got = true;
          if (!rec && n < size) detail::mark_read_drained(socket);
        }
      }
      if (!got) {
        const bool waits = !detail::reads_at_once(socket);
        std::tie(rec, n) = co_await socket.async_read_some(room, tuple_awaitable);
        if (waits && !rec && n < size) detail::mark_read_drained(socket);
      }
    } else {
      std::tie(rec, n) = co_await socket.async_read_some(room, tuple_awaitable);
    }
    buffer.commit(n);
    if (rec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;  // done unless the message was cut
    }
    if (rec) co_return rec;
  }
  co_return ec;
}

// Runs the routed handler under the time-out; 408 with no body when it runs out, 500
// when the handler throws. The handler runs as a child coroutine whose cancellation the
// timer trips: one coroutine and no exception per request when it answers in time
// (racing it against a timer coroutine cost a second coroutine and a thrown
// operation_aborted on every request).
net::awaitable<Response> run_handler(const Handler& h, const Request& req, std::chrono::milliseconds limit) {
  struct Watch {
    net::cancellation_signal signal;
    bool fired = false;
  };
  auto ex = co_await net::this_coro::executor;
  // Shared with the timer's completion, which may still be queued on the strand after
  // this frame is gone.
  auto watch = std::make_shared<Watch>();
  net::steady_timer timer(ex, limit);
  timer.async_wait([watch](const boost::system::error_code& ec) {
    if (ec) return;
    watch->fired = true;
    watch->signal.emit(net::cancellation_type::all);
  });
  auto [failure, response] = co_await net::co_spawn(
      ex, h(req), net::bind_cancellation_slot(watch->signal.slot(), net::as_tuple(net::use_awaitable)));
  timer.cancel();
  if (watch->fired) co_return empty_answer(408);
  if (failure) co_return text_answer(500, "internal error");
  co_return std::move(response);
}

void split_target(Request& r) {
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  r.path.assign(target.substr(0, q));
  if (q == std::string_view::npos)
    r.query.clear();
  else
    r.query.assign(target.substr(q + 1));
}

net::awaitable<void> session(ImplPtr self, tcp::socket socket) {
  ConnectionCount count(self->connections);
  const Options& opt = self->opt;
  Connection stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string head_bytes;  // the answer heads of this connection, one at a time
  {
    // Lets an answer be tried at once (write_answer); Asio's own waits work unchanged.
    beast::error_code ignored;
    stream.socket().non_blocking(true, ignored);
  }
  // One request record for the connection, each request's fields written over the last
  // one's: its strings and lists keep their room (a new record allocated its header list
  // every time). The client's address, for handlers that meter requests per peer, is set
  // once.
  Request req;
  // On a connection loop nothing but this coroutine uses the socket, on one thread.
  const bool drain_hint = opt.connection_threads > 0;
  {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) req.peer = ep.address().to_string();
  }
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.head_limit));
    parser.body_limit(opt.body_limit);
    stream.expires_after(opt.read_timeout);
    beast::error_code ec = co_await read_request(stream.socket(), buffer, parser, false, drain_hint);
    if (ec) {
      // A time-out has closed the socket already (idle, or a head too slow to come).
      if (ec == http::error::header_limit)
        co_await refuse(stream, opt, text_answer(431, "request head larger than " + std::to_string(opt.head_limit) + " bytes"));
      else if (ec == http::error::body_limit)
        co_await refuse(stream, opt, text_answer(413, "Failed to buffer the request body: length limit exceeded"));
      else if (ec != beast::error::timeout &&
               &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await refuse(stream, opt, text_answer(400, "malformed request"));
      co_return;  // idle close, client gone, or refused
    }
    auto length = parser.content_length();
    if (length && *length > opt.body_limit) {
      co_await refuse(stream, opt, text_answer(413, "Failed to buffer the request body: length limit exceeded"));
      co_return;
    }
    std::size_t want = length ? static_cast<std::size_t>(*length) : (parser.chunked() ? opt.body_limit : 0);
    Reservation reserved(self->in_flight, opt.in_flight_limit, want);
    if (!reserved.ok()) {
      co_await refuse(stream, opt, text_answer(503, "server busy: too many request bytes in flight"));
      co_return;
    }
    if (!parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, std::ignore) = co_await net::async_write(stream.socket(), net::buffer(cont), tuple_awaitable);
        if (ec) co_return;
      }
      // Room for the announced body (up to one read's most), so it comes in one read, not
      // in reads of the 512 bytes an empty buffer offers. The first request's head keeps
      // the small buffer: streams and bodiless requests hold no more than before.
      if (length) {
        const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(*length), kBodyReadChunk);
        if (buffer.capacity() - buffer.size() < room) buffer.reserve(buffer.size() + room);
      }
      ec = co_await read_request(stream.socket(), buffer, parser, true, drain_hint);
      if (ec) {
        if (ec == http::error::body_limit)
          co_await refuse(stream, opt, text_answer(413, "Failed to buffer the request body: length limit exceeded"));
        co_return;  // a body too slow to come: the time-out closed the socket
      }
    }
    stream.expires_never();

    auto& msg = parser.get();
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    split_target(req);
    req.headers.clear();
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.params.clear();
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();

    bool head = req.method == "HEAD";
    Response resp;
    detail::CorsVerdict cors;
    std::span<const detail::AddedField> added;  // the cross-origin fields, once decided
    std::array<detail::AddedField, 3> cors_fields;
    const bool host_ok = detail::host_allowed(self->hosts, req.header("Host"));
    if (host_ok) cors = detail::cors_check(req, opt.allowed_origins);
    if (!host_ok) {
      resp = text_answer(421, "unknown host");
    } else if (cors.early) {
      resp = std::move(*cors.early);
    } else {
      RouteMatch m = self->router.match(req.method, req.path);
      if (m.kind == RouteMatch::Kind::not_found) {
        resp = empty_answer(404);
      } else if (m.kind == RouteMatch::Kind::method_not_allowed) {
        resp = empty_answer(405);
        resp.set_header("Allow", m.allow);
      } else if (m.bad_param) {
        resp = text_answer(400, "Invalid URL: a path parameter is not valid UTF-8");
      } else {
        req.params = std::move(m.params);
        if (m.sync) {
          // An answer-at-once handler has nothing to time out or cancel: called in place.
          try {
            resp = (*m.sync)(req);
          } catch (...) {
            resp = text_answer(500, "internal error");
          }
        } else {
          resp = co_await run_handler(*m.handler, req, opt.handler_timeout);
        }
      }
      // Compression adds up to two fields: room for them at once, not growth by doubling.
      resp.headers.reserve(resp.headers.size() + 2);
      // HEAD is compressed too, so it announces the length and coding the GET would carry.
      detail::compress_response(resp, detail::choose_coding(req));
      // The cross-origin fields go into the head from views: three strings of the answer's
      // own, two of them too long to be kept in place, cost more than the rest of its head.
      cors_fields = detail::cors_fields(cors);
      added = cors_fields;
    }
    // An answer's own body stays in memory until its client has taken it, up to the write
    // time-out: one past a read's size counts against the bytes-in-flight budget until it
    // is written, or clients that do not read would hold any number of them at once.
    // Shared pieces belong to their owner and are not counted.
    std::optional<Reservation> held;
    if (!resp.stream && !head && resp.body.size() > kBodyReadChunk) {
      held.emplace(self->in_flight, opt.in_flight_limit, resp.body.size());
      if (!held->ok()) {
        resp = text_answer(503, "server busy: too many answer bytes in flight");
        keep_alive = false;
      }
    }
    if (resp.stream) {
      detail::add_fields(resp, added);
      co_await write_stream(stream, opt, std::move(resp), version, head);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    std::array<net::const_buffer, 2> parts;
    std::size_t sent = 0;
    switch (answer_now(stream, resp, version, keep_alive, head, head_bytes, added, parts, sent)) {
      case Sent::all:
        break;
      case Sent::failed:
        co_return;
      case Sent::rest:
        if (!co_await send_rest(stream, opt, parts, sent)) co_return;
        break;
      case Sent::other:
        if (!co_await write_answer(stream, opt, std::move(resp), version, keep_alive, head, head_bytes, added))
          co_return;
        break;
    }
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // The answered request's body leaves the in-flight budget here: a large one is not
    // kept by a connection that may now idle until its time-out, or many such connections
    // would hold far more than the budget allows.
    if (req.body.capacity() > kBodyReadChunk) std::string().swap(req.body);
  }
}

// An accepted descriptor on its way to a connection loop; closed if the loop ends
// before the connection starts there.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Registers the descriptor with the loop it now runs on (from that loop's own thread),
// then serves it.
net::awaitable<void> adopt(ImplPtr self, Descriptor d, tcp protocol) {
  tcp::socket socket(co_await net::this_coro::executor);
  beast::error_code ec;
  socket.assign(protocol, d.fd, ec);
  if (ec) {
    self->connections.fetch_sub(1, std::memory_order_relaxed);
    co_return;
  }
  d.fd = -1;
  co_await session(std::move(self), std::move(socket));
}

// Hands an accepted connection to the next loop in turn; false when there are no loops.
bool hand_to_loop(const ImplPtr& self, tcp::socket& socket) {
  std::lock_guard lock(self->loops_mu);
  if (self->loop_ios.empty() && !self->loops_gone) return false;
  beast::error_code ec;
  if (self->loops_gone) {
    socket.close(ec);
    self->connections.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  net::io_context& loop = *self->loop_ios[self->next_loop];
  self->next_loop = (self->next_loop + 1) % self->loop_ios.size();
  tcp protocol = socket.local_endpoint(ec).protocol();
  Descriptor d(ec ? -1 : socket.release(ec));
  if (ec || d.fd < 0) {
    socket.close(ec);
    self->connections.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  net::co_spawn(loop, adopt(self, std::move(d), protocol), net::detached);
  return true;
}

net::awaitable<void> accept_loop(ImplPtr self) {
  // With loops a connection's socket only passes through here: no strand for it.
  const bool strands = self->opt.connection_threads == 0;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(self->io);
    if (strands)
      std::tie(ec, socket) = co_await self->acceptor.async_accept(net::make_strand(self->io), tuple_awaitable);
    else
      std::tie(ec, socket) = co_await self->acceptor.async_accept(tuple_awaitable);
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      net::steady_timer pause(self->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (self->connections.load(std::memory_order_relaxed) >= self->opt.max_connections) {
      self->refused.fetch_add(1, std::memory_order_relaxed);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    self->connections.fetch_add(1, std::memory_order_relaxed);
    if (hand_to_loop(self, socket)) continue;
    auto ex = socket.get_executor();
    net::co_spawn(ex, session(self, std::move(socket)), net::detached);
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl, std::unique_ptr<Loops> loops)
    : impl_(std::move(impl)), loops_(std::move(loops)) {
  if (!loops_) return;
  std::lock_guard lock(impl_->loops_mu);
  for (auto& l : loops_->loops) impl_->loop_ios.push_back(&l->io);
}

Server::~Server() {
  stop();
  if (!loops_) return;
  {
    // From here the acceptor closes what it still accepts.
    std::lock_guard lock(impl_->loops_mu);
    impl_->loop_ios.clear();
    impl_->loops_gone = true;
  }
  loops_.reset();
}

vesk_core::Result<std::unique_ptr<Server>, std::string> Server::bind(net::io_context& io, std::string_view addr,
                                                                     Router router, Options options) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return vesk_core::Err(std::string("invalid socket address"));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return vesk_core::Err(ec.message());
  auto impl = std::make_shared<Impl>(io, std::move(router), std::move(options));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor& a = impl->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl->hosts = detail::make_host_rule(host, a.local_endpoint(ec).port(), impl->opt.allowed_hosts);
      ec = {};
      std::unique_ptr<Loops> loops;
      try {
        if (impl->opt.connection_threads > 0) loops = std::make_unique<Loops>(impl->opt.connection_threads);
      } catch (const std::system_error& e) {
        return vesk_core::Err("could not start the connection threads: " + std::string(e.what()));
      }
      return std::unique_ptr<Server>(new Server(std::move(impl), std::move(loops)));
    }
    last_error = ec.message();
    beast::error_code ignored;
    a.close(ignored);
  }
  return vesk_core::Err(std::move(last_error));
}

void Server::start() { net::co_spawn(impl_->accept_strand, accept_loop(impl_), net::detached); }

void Server::stop() {
  // On the accept loop's strand, never beside an accept under way on another thread.
  net::post(impl_->accept_strand, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Stats Server::stats() const {
  return Stats{impl_->connections.load(std::memory_order_relaxed), impl_->in_flight.load(std::memory_order_relaxed),
               impl_->refused.load(std::memory_order_relaxed)};
}

std::vector<std::string> parse_origin_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace vesk_http
