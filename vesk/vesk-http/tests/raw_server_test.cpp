// The raw mode's deadlines and file answers over real sockets on 127.0.0.1: a client that
// never reads its answer is cut off once the answer time is over, and a file answer goes
// out whole in bounded pieces after its head.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "vesk_http/raw_server.hpp"

namespace vesk_http {
namespace {

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

bool whole(vesk_core::ByteSpan b) { return b.size() >= 4; }

TEST(RawListener, AClientThatNeverReadsIsCutOffAfterTheAnswerTime) {
  auto l = RawListener::bind_loopback(0);
  ASSERT_TRUE(l.ok()) << l.error();
  // Far more than the socket buffers take, so the server has to wait for the client.
  const vesk_core::Bytes big(64u << 20, 'x');
  RawListener::Limits limits;
  limits.answer_time = std::chrono::milliseconds(200);
  limits.answer_rate = 0;  // no allowance for the answer's size
  std::promise<void> done;
  std::thread server([&] {
    l->serve_one(whole, [&](vesk_core::Bytes) { return RawAnswer(big); }, limits);
    done.set_value();
  });
  const int c = connect_to(l->port());
  ASSERT_EQ(::send(c, "ping", 4, 0), 4);
  // The bound only keeps a server that waits for ever from hanging the test.
  const bool freed = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(c);
  server.join();
  EXPECT_TRUE(freed) << "the server waited on a client that never reads";
}

TEST(RawListener, FileAnswerFollowsItsHeadInPieces) {
  const auto path = std::filesystem::temp_directory_path() / ("raw-file-" + std::to_string(::getpid()));
  std::string content;
  for (int i = 0; i < 300'000; ++i) content += char('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  auto l = RawListener::bind_loopback(0);
  ASSERT_TRUE(l.ok()) << l.error();
  struct Row {
    uint64_t length;  // announced to the listener
    size_t sent;      // what the client receives after the head
  };
  // A file shorter than announced ends the answer where the file ends.
  for (const Row row : {Row{300'000, 300'000}, Row{1, 1}, Row{0, 0}, Row{400'000, 300'000}}) {
    RawListener::Limits limits;
    limits.file_chunk = 4096;
    std::thread server([&] {
      l->serve_one(whole, [&](vesk_core::Bytes) {
        RawAnswer a(vesk_core::Bytes{'h', 'e', 'a', 'd'});
        a.file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        a.file_length = row.length;
        return a;
      }, limits);
    });
    const int c = connect_to(l->port());
    ASSERT_EQ(::send(c, "ping", 4, 0), 4);
    const std::string got = read_all(c);
    ::close(c);
    server.join();
    EXPECT_EQ(got, "head" + content.substr(0, row.sent)) << row.length;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vesk_http
