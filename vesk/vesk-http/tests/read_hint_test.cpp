#include "read_hint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vesk_http::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using detail::mark_read_drained;
using detail::reads_at_once;

// Runs `io` until `done` holds (false after 10 s: the test fails instead of hanging).
template <class Done>
bool run_until(net::io_context& io, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The hint on a real socket of a single-threaded io_context: a socket marked drained
// is woken by the next bytes that come; marked while bytes still wait (what the server
// never does), a read waits for more instead of taking them, which shows the mark reached
// the reactor. Fails when the Asio in use is not the one the hint was written against.
TEST(ReadHint, AMarkedSocketWaitsForItsNextBytes) {
  ASSERT_TRUE(detail::read_hint_supported())
      << "Asio is not the one read_hint.cpp was written against: check its reactor and update the hint";
  net::io_context io{1};
  auto work = net::make_work_guard(io);
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  net::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(io);
  acceptor.accept(server);
  server.non_blocking(true);

  EXPECT_TRUE(reads_at_once(server));  // a new socket's read is tried at once
  mark_read_drained(server);
  EXPECT_FALSE(reads_at_once(server));

  // Bytes after the mark wake the socket: its next read is tried at once again.
  net::write(client, net::buffer("abc", 3));
  ASSERT_TRUE(run_until(io, [&] { return reads_at_once(server); }));

  // Marked with "abc" unread and nothing else coming: the read waits.
  mark_read_drained(server);
  char buf[64];
  bool done = false;
  boost::system::error_code read_ec;
  std::size_t got = 0;
  server.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
    done = true;
    read_ec = ec;
    got = n;
  });
  io.poll();
  EXPECT_FALSE(done);

  // The next bytes wake it, and it reads all that is there.
  net::write(client, net::buffer("def", 3));
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_FALSE(read_ec);
  EXPECT_EQ(std::string(buf, got), "abcdef");
}

}  // namespace
}  // namespace vesk_http::test
