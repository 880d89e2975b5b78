// The handle's other request shapes against a scripted upstream: every method as it goes out
// on the wire, bodies from a reader, line streams of a POST, capped downloads into new
// files, what kind of failure a caller is told, and the peer, redirect and TLS rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scripted_upstream.hpp"
#include "vesk_http_client/client.hpp"

namespace vesk_http_client {
namespace {

using testing::ScriptedUpstream;
using testing::TestAuthority;

Client make(ClientOptions o) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(c).value();
}

Client local(ClientOptions o = {}) {
  o.allow_private = true;
  return make(std::move(o));
}

std::string base(const ScriptedUpstream& up, std::string_view host = "127.0.0.1") {
  return "http://" + std::string(host) + ":" + std::to_string(up.port());
}

std::string reply(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The body of a recorded request: what follows its head.
std::string body_of(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The last recorded request whose request line starts with `start` (connections that were
// given up may be recorded late, out of order).
std::string request_starting(ScriptedUpstream& up, std::string_view start) {
  const auto all = up.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->rfind(start, 0) == 0) return *it;
  return {};
}

// A reader that hands out `text` in pieces of at most `piece` bytes.
BodyReader reader_of(std::string text, std::size_t piece) {
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), piece, at](std::span<char> into) -> vesk_core::Result<std::size_t, std::string> {
    const std::size_t n = std::min({piece, into.size(), text.size() - *at});
    std::memcpy(into.data(), text.data() + *at, n);
    *at += n;
    return n;
  };
}

TEST(Fetch, EveryMethodGoesOutAsAsked) {
  ScriptedUpstream up;
  up.script(reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "{\"ok\":true}"));
  Client c = local();
  const std::string big(300'000, 'g');  // larger than one read buffer of libcurl
  struct Case {
    const char* what;
    Request request;
    std::string request_line;
    std::string sent_body;
    std::string head_has;  // a line the request head must carry
  } cases[] = {
      {"get",
       {.method = Method::get, .url = base(up) + "/api/tags", .headers = {{"Accept", "application/json"}}},
       "GET /api/tags HTTP/1.1",
       "",
       "\r\nAccept: application/json\r\n"},
      {"head",
       {.method = Method::head, .url = base(up) + "/api/blobs/sha256:ab"},
       "HEAD /api/blobs/sha256:ab HTTP/1.1",
       "",
       ""},
      {"post",
       {.method = Method::post,
        .url = base(up) + "/api/chat",
        .body = "{\"stream\":true}",
        .content_type = "application/json"},
       "POST /api/chat HTTP/1.1",
       "{\"stream\":true}",
       "\r\nContent-Type: application/json\r\n"},
      {"delete with a body",
       {.method = Method::del,
        .url = base(up) + "/api/delete",
        .body = "{\"model\":\"m\"}",
        .content_type = "application/json"},
       "DELETE /api/delete HTTP/1.1",
       "{\"model\":\"m\"}",
       "\r\nContent-Length: 13\r\n"},
      {"delete without a body",
       {.method = Method::del, .url = base(up) + "/api/delete"},
       "DELETE /api/delete HTTP/1.1",
       "",
       ""},
      {"post from a reader, size known",
       {.method = Method::post,
        .url = base(up) + "/api/blobs/sha256:ab",
        .content_type = "application/octet-stream",
        .reader = reader_of(big, 777),
        .body_size = big.size()},
       "POST /api/blobs/sha256:ab HTTP/1.1",
       big,
       "\r\nContent-Length: 300000\r\n"},
  };
  for (const auto& k : cases) {
    auto got = c.fetch(k.request);
    ASSERT_TRUE(got.ok()) << k.what << ": " << got.error().why;
    EXPECT_EQ(got.value().status, 200) << k.what;
    EXPECT_EQ(got.value().content_type, "application/json") << k.what;
    EXPECT_EQ(got.value().body, k.request.method == Method::head ? "" : "{\"ok\":true}") << k.what;
    const std::string q = up.requests().back();
    EXPECT_EQ(q.rfind(k.request_line + "\r\n", 0), 0u) << k.what << ": " << q.substr(0, 200);
    EXPECT_EQ(body_of(q), k.sent_body) << k.what;
    if (!k.head_has.empty()) {
      EXPECT_NE(q.find(k.head_has), std::string::npos) << k.what << ": " << q.substr(0, 400);
    }
    if (k.sent_body.empty()) {
      EXPECT_EQ(q.find("Content-Type:"), std::string::npos) << k.what;
    }
  }
  // A HEAD's announced length describes a body that never comes: no cap applies to it.
  up.script("HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n");
  auto head = c.fetch({.method = Method::head, .url = base(up) + "/api/blobs/sha256:ab"});
  ASSERT_TRUE(head.ok()) << head.error().why;
  EXPECT_EQ(head.value().status, 200);
  up.script(reply("HTTP/1.1 404 Not Found\r\n", ""));
  head = c.fetch({.method = Method::head, .url = base(up) + "/api/blobs/sha256:cd"});
  ASSERT_TRUE(head.ok()) << head.error().why;
  EXPECT_EQ(head.value().status, 404);
}

TEST(Fetch, AReaderOfUnknownSizeIsSentChunkedAndItsFailuresEndTheRequest) {
  ScriptedUpstream up;
  up.script(reply("HTTP/1.1 201 Created\r\n", ""));
  Client c = local();
  Request r{.method = Method::post,
            .url = base(up) + "/api/blobs/sha256:ab",
            .content_type = "application/octet-stream",
            .reader = reader_of("0123456789", 4)};
  auto got = c.fetch(r);
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(got.value().status, 201);
  const std::string q = up.requests().back();
  EXPECT_NE(q.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << q;
  EXPECT_EQ(body_of(q), "4\r\n0123\r\n4\r\n4567\r\n2\r\n89\r\n0\r\n\r\n");

  // The reader's own text is the failure; the handle serves the next request whole.
  r.reader = [](std::span<char>) -> vesk_core::Result<std::size_t, std::string> {
    return vesk_core::Err(std::string("reading the repaired model: disk gone"));
  };
  r.body_size = 10;
  got = c.fetch(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FailKind::other);
  EXPECT_EQ(got.error().why, "reading the repaired model: disk gone");
  // A reader that ends before the size it promised, or would run past it.
  r.reader = reader_of("short", 5);
  got = c.fetch(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().why, "the body reader ended 5 bytes before its size");
  r.reader = reader_of("0123456789ABCDEF", 16);
  r.url = base(up) + "/sized";
  got = c.fetch(r);
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(body_of(request_starting(up, "POST /sized ")), "0123456789");
  r.reader = [](std::span<char>) -> vesk_core::Result<std::size_t, std::string> {
    throw std::runtime_error("caller's own");
  };
  EXPECT_THROW((void)c.fetch(r), std::runtime_error);
  r.method = Method::del;
  EXPECT_EQ(c.fetch(r).error().why, "only a POST takes its body from a reader");
  auto after = c.fetch({.method = Method::get, .url = base(up) + "/api/version"});
  ASSERT_TRUE(after.ok()) << after.error().why;
  EXPECT_EQ(after.value().status, 201);
}

TEST(Fetch, APostsAnswerStreamsLineByLine) {
  ScriptedUpstream up;
  ClientOptions o;
  o.max_line = 24;
  Client c = local(o);
  const std::string ndjson = "{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n";
  up.script("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n" + ndjson);
  std::vector<std::string> lines;
  LineFn keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  auto got = c.fetch_lines({.method = Method::post,
                            .url = base(up) + "/api/pull",
                            .body = "{\"name\":\"m\",\"stream\":true}",
                            .content_type = "application/json"},
                           keep);
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(got.value().end, LinesEnd::closed);
  EXPECT_EQ(got.value().content_type, "application/x-ndjson");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"pulling\"}", "{\"status\":\"success\"}"}));
  EXPECT_EQ(up.requests().back().rfind("POST /api/pull HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(body_of(up.requests().back()), "{\"name\":\"m\",\"stream\":true}");
  // The line cap, at its boundary.
  for (std::size_t n : {o.max_line, o.max_line + 1}) {
    lines.clear();
    up.script("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(n, 'x') + "\nnext\n");
    got = c.fetch_lines(
        {.method = Method::post, .url = base(up) + "/api/chat", .body = "{}", .content_type = "application/json"},
        keep);
    ASSERT_TRUE(got.ok()) << got.error().why;
    if (n == o.max_line) {
      EXPECT_EQ(got.value().end, LinesEnd::closed);
      EXPECT_EQ(lines, (std::vector<std::string>{std::string(n, 'x'), "next"}));
    } else {
      EXPECT_EQ(got.value().end, LinesEnd::line_too_long);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(Fetch, ALineStreamThatIsNotTwoHundredKeepsTheStartOfItsBody) {
  ScriptedUpstream up;
  Client c = local({});
  LineFn never = [](std::string_view) {
    ADD_FAILURE() << "an error body is not handed over as lines";
    return true;
  };
  const std::string at_cap(kMaxErrorBody, 'e');
  for (const std::string& body : {std::string("pull model manifest: file does not exist\n"), at_cap, at_cap + "tail"}) {
    up.script("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
              body);
    auto got = c.fetch_lines(
        {.method = Method::post, .url = base(up) + "/api/pull", .body = "{}", .content_type = "application/json"}, never);
    ASSERT_TRUE(got.ok()) << got.error().why;
    EXPECT_EQ(got.value().status, 404);
    EXPECT_EQ(got.value().end, LinesEnd::not_read);
    EXPECT_EQ(got.value().error_body, body.substr(0, kMaxErrorBody));
  }
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vesk-http-client-download-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(Download, TheCapIsExactAndAFailedDownloadLeavesNoFile) {
  ScriptedUpstream up;
  Client c = local();
  constexpr std::uint64_t kCap = 200'000;
  for (bool announced : {true, false}) {
    for (std::uint64_t n : {kCap, kCap + 1}) {
      SCOPED_TRACE((announced ? "announced, " : "unannounced, ") + std::to_string(n));
      const std::string body(n, 'i');
      up.script(announced ? reply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", body)
                          : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      const std::string to = path("installer.part");
      auto got = c.fetch_to_file({.method = Method::get, .url = base(up) + "/OllamaSetup"}, to, kCap);
      if (n == kCap) {
        ASSERT_TRUE(got.ok()) << got.error().why;
        EXPECT_EQ(got.value().status, 200);
        EXPECT_EQ(got.value().bytes, n);
        EXPECT_EQ(read(to), body);
        struct stat st {};
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::filesystem::remove(to);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().why, "answer body longer than the cap (200000 bytes)");
        EXPECT_FALSE(std::filesystem::exists(to));
      }
    }
  }
  // Not 2xx: the status comes back, the body is not written and no file is left.
  up.script(reply("HTTP/1.1 404 Not Found\r\n", "no such file"));
  auto missing = c.fetch_to_file({.method = Method::get, .url = base(up) + "/gone"}, path("gone.part"), kCap);
  ASSERT_TRUE(missing.ok()) << missing.error().why;
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(path("gone.part")));
  // Cut short: a failure, and no file.
  const std::string whole = reply("HTTP/1.1 200 OK\r\n", "0123456789");
  up.script(whole.substr(0, whole.size() - 4));
  auto cut = c.fetch_to_file({.method = Method::get, .url = base(up) + "/cut"}, path("cut.part"), kCap);
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(std::filesystem::exists(path("cut.part")));
}

TEST_F(Download, AnExistingFileOrALinkIsNeverWrittenThrough) {
  ScriptedUpstream up;
  up.script(reply("HTTP/1.1 200 OK\r\n", "payload"));
  Client c = local();
  { std::ofstream(path("there")) << "keep"; }
  std::filesystem::create_symlink(path("target"), path("link"));
  for (const char* name : {"there", "link"}) {
    auto got = c.fetch_to_file({.method = Method::get, .url = base(up) + "/x"}, path(name), 1 << 20);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().why.rfind("cannot create " + path(name) + ": ", 0), 0u) << got.error().why;
  }
  EXPECT_EQ(read(path("there")), "keep");
  EXPECT_FALSE(std::filesystem::exists(path("target")));
  EXPECT_TRUE(up.requests().empty());  // refused before anything was sent
}

// A listener whose accept queue is full: new connection attempts get no answer at all.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
      throw std::runtime_error("listener");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue, never accepting.
    for (int i = 0; i < 4; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(s);
    }
  }
  ~FullListener() {
    for (int s : fillers_) ::close(s);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(Fetch, FailuresSayWhatKindTheyAre) {
  ScriptedUpstream up;
  FullListener full;
  // Each handle runs short of one time only, with room to spare for the other on a busy machine.
  ClientOptions short_connect;
  short_connect.connect_timeout = std::chrono::milliseconds(300);
  short_connect.timeout = std::chrono::milliseconds(60'000);
  ClientOptions short_answer;
  short_answer.connect_timeout = std::chrono::milliseconds(30'000);
  short_answer.timeout = std::chrono::milliseconds(1'500);
  Client c = local(short_connect);
  {
    auto got = c.fetch({.method = Method::get, .url = "http://127.0.0.1:1/api/version"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::not_opened) << got.error().why;
  }
  {
    auto got =
        c.fetch({.method = Method::get, .url = "http://127.0.0.1:" + std::to_string(full.port()) + "/api/version"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::not_opened) << got.error().why;
  }
  {
    Client slow = local(short_answer);
    up.script("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nsome", true);  // then stalls
    auto got = slow.fetch(
        {.method = Method::post, .url = base(up) + "/api/chat", .body = "{}", .content_type = "application/json"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::timed_out) << got.error().why;
    up.script("", true);  // not even a head
    got = slow.fetch({.method = Method::get, .url = base(up) + "/api/chat"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::timed_out) << got.error().why;
  }
  {
    Client strict = make(ClientOptions{});
    auto got = strict.fetch({.method = Method::get, .url = base(up) + "/api/version"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::other);
    EXPECT_EQ(got.error().why, kPrivatePeer);
  }
  {
    up.script("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20'000, 'p') + "\r\n\r\n");
    auto got = c.fetch({.method = Method::get, .url = base(up) + "/api/version"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::other);
    EXPECT_EQ(got.error().why, "response head longer than 16384 bytes");
  }
}

// A name made to resolve somewhere, for this test only.
class Resolving {
 public:
  explicit Resolving(std::vector<std::string> entries) { set_resolve_for_tests(std::move(entries)); }
  ~Resolving() { set_resolve_for_tests({}); }
};

TEST(Fetch, ALoopbackOnlyHandleReachesNothingElse) {
  ScriptedUpstream up;
  up.script(reply("HTTP/1.1 200 OK\r\n", "{\"version\":\"0.9\"}"));
  ClientOptions o;
  o.loopback_only = true;  // allow_private stays off: loopback is allowed by this rule alone
  Client c = make(o);
  const std::string port = std::to_string(up.port());
  {
    Resolving r({"ollama.test:" + port + ":127.0.0.1"});
    auto got = c.fetch({.method = Method::get, .url = "http://ollama.test:" + port + "/api/version"});
    ASSERT_TRUE(got.ok()) << got.error().why;
    EXPECT_EQ(got.value().body, "{\"version\":\"0.9\"}");
  }
  const std::size_t seen = up.requests().size();
  // A name that resolves elsewhere (as a hosts file could make "localhost" do) is refused
  // before any packet, private or public alike.
  for (const char* elsewhere : {"10.1.2.3", "192.168.1.20", "8.8.8.8", "[2001:4860:4860::8888]"}) {
    Resolving r({"localhost:" + port + ":" + elsewhere});
    auto got = c.fetch({.method = Method::get, .url = "http://localhost:" + port + "/api/version"});
    ASSERT_FALSE(got.ok()) << elsewhere;
    EXPECT_EQ(got.error().why, kNotLoopbackPeer) << elsewhere;
    EXPECT_EQ(got.error().kind, FailKind::other) << elsewhere;
  }
  for (const char* url : {"http://10.0.0.5:11434/api/version", "http://[::ffff:127.0.0.1]:11434/api/version"}) {
    auto got = c.fetch({.method = Method::get, .url = url});
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().why, kNotLoopbackPeer) << url;
  }
  EXPECT_EQ(up.requests().size(), seen);
  o.proxy = ProxyMode::system;
  EXPECT_EQ(Client::create(o).error(), "a loopback-only client takes no proxy");
}

TEST(Fetch, RedirectsAreFollowedToHttpsOnly) {
  TestAuthority ca;
  ScriptedUpstream secure(&ca);
  ScriptedUpstream plain;
  ScriptedUpstream start;
  secure.script(reply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", "the installer"));
  plain.script(reply("HTTP/1.1 200 OK\r\n", "from plain http"));
  const std::string secure_url = "https://localhost:" + std::to_string(secure.port()) + "/OllamaSetup";
  ClientOptions o;
  o.ca_file = ca.ca_file();
  o.follow_redirects = 3;
  Client c = local(o);
  // To https: followed, the final answer's body and type (the redirect's body is dropped).
  start.script(reply("HTTP/1.1 302 Found\r\nLocation: " + secure_url + "\r\nContent-Type: text/html\r\n", "moved"));
  auto got = c.fetch({.method = Method::get, .url = base(start) + "/download"});
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, "the installer");
  EXPECT_EQ(got.value().content_type, "application/octet-stream");
  // The same through a download and a line stream.
  const std::string to =
      (std::filesystem::temp_directory_path() / ("vesk-redirect-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(to);
  auto file = c.fetch_to_file({.method = Method::get, .url = base(start) + "/download"}, to, 1 << 20);
  ASSERT_TRUE(file.ok()) << file.error().why;
  EXPECT_EQ(file.value().bytes, 13u);
  std::filesystem::remove(to);
  // To http (or a relative one, which stays on http): refused, the target never asked.
  for (const std::string& location : {base(plain) + "/elsewhere", std::string("/elsewhere")}) {
    start.script(reply("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\n", ""));
    got = c.fetch({.method = Method::get, .url = base(start) + "/download"});
    ASSERT_FALSE(got.ok()) << location;
    EXPECT_EQ(got.error().why, kRedirectNotHttps) << location;
    std::vector<std::string> lines;
    auto streamed = c.fetch_lines({.method = Method::get, .url = base(start) + "/download"}, [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
    ASSERT_FALSE(streamed.ok()) << location;
    EXPECT_EQ(streamed.error().why, kRedirectNotHttps);
  }
  EXPECT_TRUE(plain.requests().empty());
  // Not asked to follow: the redirect is the answer.
  Client stay = local(ClientOptions{});
  start.script(reply("HTTP/1.1 302 Found\r\nLocation: " + secure_url + "\r\n", ""));
  got = stay.fetch({.method = Method::get, .url = base(start) + "/download"});
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(got.value().status, 302);
}

// An OpenSSL configuration that lets every handshake of this process go down to TLS 1.0 at
// security level 0, so that the 1.2 floor seen below is the client's own.
void allow_old_tls_in_this_process() {
  static const std::string conf = [] {
    const auto p = std::filesystem::temp_directory_path() / ("vesk-old-tls-" + std::to_string(::getpid()) + ".cnf");
    std::ofstream(p) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                        "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
    return p.string();
  }();
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
}

// Whether a plain OpenSSL client of this process completes a handshake with the server.
bool openssl_default_client_connects(std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// A program may end while a request still runs on a thread it did not join (the dashboard's
// refresh and poll threads): the end must not pull TLS state out from under that request.
// Four threads keep handshaking with a local TLS server while the child process exits.
TEST(Fetch, AProcessMayEndWhileTlsRequestsRunOnOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through exit() with the upstream's finished connection threads never
  // joined (exit runs no destructors), which is the point: ThreadSanitizer would report them
  // as leaked threads and turn the exit status into its own. The child is this binary run
  // again, so it reads its sanitizer options from the environment set here; races are
  // still reported.
  const char* had = std::getenv("TSAN_OPTIONS");
  struct Restore {
    bool was_set;
    std::string kept;
    ~Restore() { was_set ? ::setenv("TSAN_OPTIONS", kept.c_str(), 1) : ::unsetenv("TSAN_OPTIONS"); }
  } restore{had != nullptr, had ? had : ""};
  ::setenv("TSAN_OPTIONS", (restore.kept + (restore.kept.empty() ? "" : ":") + "report_thread_leaks=0").c_str(), 1);
  EXPECT_EXIT(
      {
        TestAuthority ca;
        ScriptedUpstream up(&ca);
        up.script(reply("HTTP/1.1 200 OK\r\n", "hello"));
        const std::string url = "https://localhost:" + std::to_string(up.port()) + "/";
        const std::string ca_file = ca.ca_file();
        for (int i = 0; i < 4; ++i)
          std::thread([url, ca_file] {
            ClientOptions o;
            o.ca_file = ca_file;
            Client c = local(o);
            for (;;) (void)c.fetch({.method = Method::get, .url = url});
          }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Fetch, ATls11ServerIsRefused) {
  allow_old_tls_in_this_process();  // before this process's first handshake
  TestAuthority ca;
  ScriptedUpstream old(&ca, TLS1_1_VERSION);
  ScriptedUpstream current(&ca);
  old.script(reply("HTTP/1.1 200 OK\r\n", "old"));
  current.script(reply("HTTP/1.1 200 OK\r\n", "current"));
  ClientOptions o;
  o.ca_file = ca.ca_file();
  Client c = local(o);
  auto fine = c.fetch({.method = Method::get, .url = "https://localhost:" + std::to_string(current.port()) + "/"});
  ASSERT_TRUE(fine.ok()) << fine.error().why;
  EXPECT_EQ(fine.value().body, "current");
  auto refused = c.fetch({.method = Method::get, .url = "https://localhost:" + std::to_string(old.port()) + "/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, FailKind::other) << refused.error().why;
  EXPECT_TRUE(old.requests().empty());
  // When this test runs alone in its process (as CTest runs it), the process's own default
  // would have spoken TLS 1.1 to that server: the refusal above is the client's floor.
  if (!openssl_default_client_connects(old.port())) {
    std::printf("note: OpenSSL was set up before this test; its default refuses TLS 1.1 as well\n");
  }
}

// An answer that opens with a folded header line, after an earlier answer on the same
// handle: libcurl 7.88 would fold it into the earlier answer's freed header (the sanitizer
// build stops on that), unless every request starts on a fresh easy handle.
TEST(Fetch, AFoldedFirstHeaderAfterAnEarlierAnswerIsHarmless) {
  ScriptedUpstream up;
  Client c = local();
  const std::string folded[] = {
      "HTTP/1.1 200 OK\r\n folded: onto nothing\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nNoColon\n -n: chunked\r\nContent-Length: 2\r\n\r\nok",
  };
  for (const auto& answer : folded) {
    for (int mode = 0; mode < 2; ++mode) {
      up.script(reply("HTTP/1.1 200 OK\r\nX-First: " + std::string(64, 'a') + "\r\n", "{}"));
      ASSERT_TRUE(c.fetch({.url = base(up) + "/first"}).ok());
      up.script(answer);
      if (mode == 0) {
        (void)c.fetch({.url = base(up) + "/second"});
      } else {
        (void)c.fetch_lines({.url = base(up) + "/second"}, [](std::string_view) { return true; });
      }
    }
  }
  up.script(reply("HTTP/1.1 200 OK\r\n", "after"));
  auto after = c.fetch({.url = base(up) + "/after"});
  ASSERT_TRUE(after.ok()) << after.error().why;
  EXPECT_EQ(after.value().body, "after");
}

}  // namespace
}  // namespace vesk_http_client
