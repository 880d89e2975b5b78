// Servers and an event-stream load client for bench/http_compare.sh (not a test).
//
//   http_bench api <port> <threads> [rate count when]
//       The node API on 127.0.0.1 over a seeded ledger (wallet 11..11), its
//       connections on <threads> loops (the acceptor on the main thread). With rate/count/when: once <when> streams are open, publishes
//       <count> tip events at <rate> per second, each carrying the steady clock in
//       microseconds as its height, so a reader can tell how late it arrived.
//   http_bench beast <port> <threads> <body>
//       A bare Beast loop: a coroutine per connection answering every request with
//       200, "Content-Type: application/json" and <body>.
//   http_bench sse <port> <path> <streams> <count> <rate> [publish_path] [hold_s]
//       Opens <streams> event streams (HTTP/1.0, so the body is the bare frames) and
//       counts the frames that carry a time stamp: "height":N in JSON data, or a data
//       line that is a bare number. With publish_path it also publishes <count> bare
//       numbers there by POST at <rate> per second. With hold_s it only holds the
//       streams open, idle, for that long after printing "connected". Prints one line
//       of figures; exits 0 when every stream got every event with no "lagged" frame.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/node_seam.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_state/ledger.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The steady clock counts the same for all processes on a Linux machine, so a stamp written by the
// api process can be subtracted from a reading taken in the sse process.
uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The calling thread is one of the loops: with threads = 4, three are started and the caller is
// the fourth, and with 1 or less only the caller runs. Returns once io is stopped or out of work
// and every started thread has ended.
void run_threads(net::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

int serve_api(int argc, char** argv) {
  std::string port = argv[2];
  int threads = std::atoi(argv[3]);
  net::io_context io(threads);
  auto backend = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  auto state = ormek_api::AppState::with_defaults(ormek_api::mempool_port(backend));
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ormek_api::Hash32 wallet{};
  wallet.fill(0x11);
  // The one seeded wallet holds the whole supply, so this balance and native_supply must be the
  // same number.
  ledger->set_balance(wallet, ormek_api::Hash32{}, (unsigned __int128)(1'000'000'000'000ULL));
  ledger->native_supply = (unsigned __int128)(1'000'000'000'000ULL);
  ormek_api::blocks_applied(state, ledger, 1);
  auto options = ormek_api::api_options();
  options.connection_threads = size_t(threads);
  auto server = ormek_api::serve(io, "127.0.0.1:" + port, state, {}, options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", server.error().c_str());
    return 1;
  }
  std::thread publisher;
  // The three publishing arguments come together; with only some of them given, nothing is
  // published.
  if (argc >= 7) {
    double rate = std::atof(argv[4]);
    long count = std::atol(argv[5]);
    size_t when = size_t(std::atol(argv[6]));
    // state is captured by reference and lives in this function's frame. That holds because from
    // here on the function doesn't return: it ends the process with _Exit.
    publisher = std::thread([&state, rate, count, when] {
      while (state.events->receiver_count() < when) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < count; ++i) {
        // Each event is due at a time counted from the start, not from the one before, so a late
        // publish doesn't shift the rest. At 200 per second, event 3 is due 15,000 µs after the
        // start.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(i) * 1e6 / rate)));
        state.events->publish(ormek_api::events::Event::tip(now_us(), ormek_api::now_ms()));
      }
    });
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %u\n", unsigned((*server)->port()));
  // A script waiting for this line through a pipe would not see it otherwise: stdout to a pipe is
  // held in a buffer, and _Exit doesn't flush it.
  std::fflush(stdout);
  io.run();  // the acceptor; connections run on the server's own threads
  // The publisher may still be waiting for streams that never open, so joining it could block for
  // good. _Exit then ends the process without running destructors, so state isn't destroyed under
  // the detached thread.
  if (publisher.joinable()) publisher.detach();
  std::_Exit(0);
}

// Socket and body are taken by value because the coroutine lives on after the accept loop has
// moved to the next connection. It answers one request at a time until a read or write fails or
// the client asks to close.
net::awaitable<void> beast_session(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop: a read may take in bytes of the next request as well, and they must
  // still be there for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    // as_tuple hands the error back as a value, so a client that closes the connection ends the
    // loop here instead of throwing.
    auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = *body;
    // Sets Content-Length from the body, so it must come after the body is assigned. A keep-alive
    // client needs that length to find the end of the answer.
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

net::awaitable<void> beast_accept(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body) {
  for (;;) {
    // Each connection gets a strand of its own, so its handlers never run at the same time
    // although several threads run the io_context.
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()),
                                                       net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    // Taken before the next line moves the socket away.
    auto ex = socket.get_executor();
    net::co_spawn(ex, beast_session(std::move(socket), body), net::detached);
  }
}

int serve_beast(char** argv) {
  int threads = std::atoi(argv[3]);
  net::io_context io(threads);
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), uint16_t(std::atoi(argv[2]))});
  auto body = std::make_shared<const std::string>(argv[4]);
  net::co_spawn(io, beast_accept(acceptor, body), net::detached);
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  // The port is read back from the socket, so with port 0 this prints the one the system chose.
  std::printf("listening on %u\n", unsigned(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  run_threads(io, threads);
  return 0;
}

// ---- the event-stream client

int connect_to(uint16_t port) {
  // Plain blocking socket to the loopback address. The caller owns the returned descriptor; -1
  // means that no connection was made and nothing is left open.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold a small write back until earlier data is acknowledged,
  // which would show up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the process. After false,
// part of s may already be out, so the connection can't carry a fresh request.
bool send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// One connection's parsing state, fed by a single reader. buf holds the response head until
// head_done, then just the tail of a frame still arriving. head_done with ok false means the
// server answered with a status other than 200.
struct Stream {
  int fd = -1;
  std::string buf;
  bool head_done = false;
  bool ok = false;
  long got = 0;
  long lagged = 0;
};

// Latency histogram in 10 µs steps up to 30 s.
struct Histogram {
  // 3,000,000 bins of 10 µs make 30 s, at 4 bytes a bin about 12 MB per histogram.
  static constexpr size_t kBins = 3'000'000;
  std::vector<uint32_t> bins = std::vector<uint32_t>(kBins, 0);
  uint64_t n = 0, max_us = 0;
  void add(uint64_t us) {
    // 12,345 µs goes to bin 1,234. Anything past 30 s lands in the last bin, while max_us keeps
    // the exact figure.
    bins[std::min<size_t>(us / 10, kBins - 1)]++;
    ++n;
    max_us = std::max(max_us, us);
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < kBins; ++i) bins[i] += o.bins[i];
    n += o.n;
    max_us = std::max(max_us, o.max_us);
  }
  // Returns the lower edge of the bin holding the wanted sample: with n = 5 and q = 0.5, want is 2
  // and the walk stops at the third smallest, and bin 1,234 reads as 12.34 ms. With no samples the
  // walk finds nothing and max_us gives 0.
  double quantile_ms(double q) const {
    uint64_t want = uint64_t(double(n) * q), seen = 0;
    for (size_t i = 0; i < kBins; ++i) {
      seen += bins[i];
      if (seen > want) return double(i) * 10 / 1000.0;
    }
    return double(max_us) / 1000.0;
  }
};

// Takes the complete frames off the stream's buffer.
void take_frames(Stream& s, Histogram& h) {
  // start moves over the finished frames and buf is cut once, after the loop. The views taken
  // below point into buf, so it must not change before then.
  size_t start = 0;
  for (;;) {
    // A blank line ends a frame. From "data: 5\n\ndata: 7" the first 9 bytes are taken and "data:
    // 7" waits for the next read.
    size_t end = s.buf.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string_view frame(s.buf.data() + start, end - start);
    start = end + 2;
    if (frame.rfind("event: lagged", 0) == 0) {
      ++s.lagged;
      continue;
    }
    size_t d = frame.find("data: ");
    if (d == std::string_view::npos) continue;
    std::string_view data = frame.substr(d + 6);
    uint64_t stamp = 0;
    size_t h0 = data.find("\"height\":");
    // 9 is the length of "height": with its quotes and colon. The digits must follow directly;
    // anything else leaves i at 0 and the frame uncounted.
    std::string_view digits = h0 == std::string_view::npos ? data : data.substr(h0 + 9);
    size_t i = 0;
    while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') stamp = stamp * 10 + uint64_t(digits[i++] - '0');
    if (i == 0) continue;
    uint64_t now = now_us();
    // The subtraction is unsigned, so a stamp ahead of now would wrap to a huge latency; it counts
    // as 0 instead.
    h.add(now > stamp ? now - stamp : 0);
    ++s.got;
  }
  s.buf.erase(0, start);
}

// stop is set by the main thread to end the readers. last_frame_us stays 0 until the first stamped
// frame arrives.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> last_frame_us{0};
};

void reader(std::vector<Stream*> streams, Histogram& h, Shared& sh) {
  int ep = epoll_create1(0);
  for (size_t i = 0; i < streams.size(); ++i) {
    epoll_event ev{};
    // Level-triggered, so one recv per wake-up is enough: whatever stays unread is reported again
    // by the next epoll_wait.
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, streams[i]->fd, &ev);
  }
  std::vector<epoll_event> evs(1024);
  char buf[65536];
  while (!sh.stop.load()) {
    // The 50 ms timeout lets the loop see stop even when no stream has data.
    int n = epoll_wait(ep, evs.data(), int(evs.size()), 50);
    for (int k = 0; k < n; ++k) {
      Stream& s = *streams[evs[size_t(k)].data.u64];
      ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
      if (r <= 0) {
        // A closed stream would be reported as readable on every wait, so it leaves the set. Its
        // descriptor stays open here; sse_client closes it.
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        continue;
      }
      s.buf.append(buf, size_t(r));
      if (!s.head_done) {
        size_t e = s.buf.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        s.ok = s.buf.compare(0, 12, "HTTP/1.0 200") == 0 || s.buf.compare(0, 12, "HTTP/1.1 200") == 0;
        s.head_done = true;
        // Bytes after the head are already frames. They stay in buf and are parsed just below, in
        // the same pass.
        s.buf.erase(0, e + 4);
      }
      long before = s.got;
      take_frames(s, h);
      // Only stamped frames move this time, so other traffic on a stream doesn't count as
      // progress.
      if (s.got != before) sh.last_frame_us.store(now_us(), std::memory_order_relaxed);
    }
  }
  ::close(ep);
}

// POSTs `count` bare numbers (the steady clock in µs) at `rate` per second over a
// keep-alive connection (opened again if the server closes it); returns the rate
// achieved, 0 when publishing failed.
double publish(uint16_t port, const std::string& path, long count, double rate) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  char buf[4096];
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(i) * 1e6 / rate)));
    std::string body = std::to_string(now_us());
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(fd, req)) {
      ::close(fd);
      // One retry on a new connection, with the whole request sent again; a second failure gives
      // up with 0.
      fd = connect_to(port);
      if (fd < 0 || !send_all(fd, req)) return 0;
    }
    // Read one whole answer (head plus Content-Length bytes).
    std::string got;
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return 0;
      }
      got.append(buf, size_t(r));
      size_t e = got.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      size_t cl = 0;
      size_t p = got.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and p < e keeps the match inside the head. The
      // answer must be read to its end, or its rest would be taken for the start of the next one.
      // Without the header the answer ends with its head.
      if (p != std::string::npos && p < e) cl = size_t(std::atol(got.c_str() + p + 16));
      if (got.size() >= e + 4 + cl) break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return secs > 0 ? double(count) / secs : 0;
}

int sse_client(int argc, char** argv) {
  uint16_t port = uint16_t(std::atoi(argv[2]));
  std::string path = argv[3];
  long n_streams = std::atol(argv[4]);
  long count = std::atol(argv[5]);
  double rate = std::atof(argv[6]);
  std::string pub = argc > 7 ? argv[7] : "";
  // "-" fills the publish_path position, so that hold_s can be given without publishing.
  if (pub == "-") pub.clear();
  double hold = argc > 8 ? std::atof(argv[8]) : 0;

  // Sized once and never grown, because the readers keep pointers to its elements.
  std::vector<Stream> streams(static_cast<size_t>(n_streams));
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (auto& s : streams) {
    s.fd = connect_to(port);
    if (s.fd < 0 || !send_all(s.fd, req)) {
      std::fprintf(stderr, "connect failed after %ld streams: %s\n", long(&s - streams.data()), std::strerror(errno));
      return 2;
    }
  }
  constexpr int kThreads = 4;
  std::vector<Histogram> hist(kThreads);
  Shared sh;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<Stream*> mine;
    // Streams are dealt out in turn: of 10 streams, reader 0 gets 0, 4 and 8, and reader 3 gets 3
    // and 7.
    for (size_t i = size_t(t); i < streams.size(); i += kThreads) mine.push_back(&streams[i]);
    threads.emplace_back(reader, std::move(mine), std::ref(hist[size_t(t)]), std::ref(sh));
  }
  // Every head in before anything is published.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto heads = [&] { return std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return s.head_done; }); };
  while (heads() < n_streams && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long ok_heads = std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return s.ok; });
  if (hold > 0) {
    std::printf("connected %ld/%ld\n", ok_heads, n_streams);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    sh.stop = true;
    for (auto& t : threads) t.join();
    return 0;
  }
  // Without a publish path the events come from elsewhere, and the printed "achieved" is just the
  // rate asked for.
  double achieved = rate;
  uint64_t t0 = now_us();
  if (!pub.empty()) achieved = publish(port, pub, count, rate);
  // Until every stream has every event, or nothing arrived for 2 s.
  auto done = [&] { return std::all_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.got >= count; }); };
  // Last moment to wait for, counted from before publishing began: 1,000 events at 200 per second
  // give 5 s plus 60 s of grace.
  uint64_t limit = t0 + uint64_t(double(count) / rate * 1e6) + 60'000'000;
  for (;;) {
    if (done()) break;
    uint64_t now = now_us(), last = sh.last_frame_us.load();
    if (last != 0 && now - last > 2'000'000 && now - t0 > uint64_t(double(count) / rate * 1e6)) break;
    if (now > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sh.stop = true;
  // The readers write to the histograms and streams until they end, so they are joined before
  // anything is added up.
  for (auto& t : threads) t.join();
  Histogram all;
  for (auto& h : hist) all.merge(h);
  long lost = 0, lagged = 0;
  for (auto& s : streams) {
    // Cut off at 0 per stream, so a surplus on one can't hide a loss on another: with count 100,
    // streams that got 98 and 102 give lost = 2.
    lost += std::max(0L, count - s.got);
    lagged += s.lagged;
    ::close(s.fd);
  }
  bool pass = ok_heads == n_streams && lost == 0 && lagged == 0;
  std::printf("streams=%ld ok_heads=%ld rate=%.0f achieved=%.0f frames=%llu lost=%ld lagged=%ld p50_ms=%.2f p99_ms=%.2f max_ms=%.2f %s\n",
              n_streams, ok_heads, rate, achieved, (unsigned long long)all.n, lost, lagged, all.quantile_ms(0.5),
              all.quantile_ms(0.99), double(all.max_us) / 1000.0, pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name and the mode too, so 4 means that port and threads are present.
  // serve_api checks for the optional three itself.
  if (mode == "api" && argc >= 4) return serve_api(argc, argv);
  if (mode == "beast" && argc >= 5) return serve_beast(argv);
  if (mode == "sse" && argc >= 7) return sse_client(argc, argv);
  std::fprintf(stderr,
               "usage: http_bench api <port> <threads> [rate count when]\n"
               "       http_bench beast <port> <threads> <body>\n"
               "       http_bench sse <port> <path> <streams> <count> <rate> [publish_path|-] [hold_s]\n");
  return 2;
}
