// The loopback web surface over raw sockets: one server on a free port with a
// temporary HOME and UI directory and a fake wallet, requests written byte by
// byte as a client would, answers read to the close and compared whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_serve/serve.hpp"
#include "stand_in.hpp"
#include "vesk_core/atomic_file.hpp"
#include "wallet_fake.hpp"

namespace ormek_top::serve {
namespace {

namespace fs = std::filesystem;

// Returns a connected blocking socket that the caller must close, or -1 once the failed one is
// closed. TokenFileAndRestart also uses it as a probe: a failed connect there means the listener
// is gone.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A send may take only part of the bytes, so the view shrinks by what was taken until it is empty.
// On failure it returns without a word, because the answer sent before an early close is still to
// be read and compared.
void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (431, 413)
    s.remove_prefix(size_t(n));
  }
}

// Collects bytes until the peer closes (0) or the read fails (below 0), and in both cases returns
// what came so far. There is no timeout, so a server that neither answers nor closes would hang
// the test here.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

// One exchange: the parts are written in turn, then the sending side is shut
// unless `keep_open` (a client that waits for its answer).
std::string exchange(uint16_t port, const std::vector<std::string> &parts, bool keep_open = false) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  // Each part is a send of its own, but TCP keeps no such borders: the server may see two parts
  // joined or one part split.
  for (const auto &p : parts) send_all(fd, p);
  // Shutting only the sending side gives the server an end of input while the answer can still
  // come back. Rows with a body shorter than announced need it: the server would otherwise keep
  // waiting for the rest.
  if (!keep_open) ::shutdown(fd, SHUT_WR);
  std::string got = read_all(fd);
  ::close(fd);
  return got;
}

// Answers are compared byte for byte, so the order of the header lines is part of what is tested.
// `extra` lands between Content-Length and Connection and must be empty or whole lines, each with
// its own CR LF.
std::string json_answer(std::string_view status, std::string_view body, std::string_view extra) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n" + std::string(body);
}
// The status text doubles as the message: "400 Bad Request" gives the body
// {"ok":false,"error":"400 Bad Request"}, hence Content-Length: 38.
std::string error_answer(std::string_view status) {
  return json_answer(status, R"({"ok":false,"error":")" + std::string(status) + "\"}", "");
}
// Differs from error_answer in its fixed 403 status, its free message and the Vary line. A gate
// that refuses with the right text but without Vary fails the comparison.
std::string refusal(std::string_view message) {
  return json_answer("403 Forbidden", R"({"ok":false,"error":")" + std::string(message) + "\"}", "Vary: Origin\r\n");
}
// `cors`: the cross-origin lines an answer to a listed Origin carries.
std::string static_answer(std::string_view status, std::string_view type, std::string_view body,
                          std::string_view cors = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(cors) +
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}
const std::string kListedCors = "Access-Control-Allow-Origin: http://localhost:9800\r\nVary: Origin\r\n";
const std::string kNotFound = static_answer("404 Not Found", "text/plain", "404 Not Found\n");

// Answers two paths itself, as a local JSON API would.
class FakeApi : public local_api::LocalApi {
 public:
  // nullopt means "not mine" and leaves the request to the server's other routes. The object is
  // shared with the running server, so it keeps no state.
  std::optional<std::string> handle(std::string_view target) const override {
    // The whole target is compared, query included: the "local API" rows get {"s":1} only if the
    // server hands over "?x=1" uncut.
    if (target == "/api/v1/status?x=1") return std::string(R"({"s":1})");
    if (target.starts_with("/api/v1/mine-wallet")) return std::string(R"({"w":2})");
    return std::nullopt;
  }
};

// All tests of the suite talk to one server and share its wallet, directories and environment. A
// test that depends on the wallet's answer or its recorded paths must set or clear them first, and
// one that changes the environment must put it back.
class ServeSocket : public ::testing::Test {
 protected:
  // The order matters: files, environment and fake wallet are all in place before the server
  // starts, because a start already uses HOME for the token file and calls on the wallet.
  static void SetUpTestSuite() {
    // The process id keeps parallel runs apart; the remove_all that follows clears what an earlier
    // process with the same id may have left.
    root_ = new fs::path(fs::temp_directory_path() / ("serve-test-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    const fs::path ui = *root_ / "ui";
    fs::create_directories(ui / "sub");
    // A directory literally named "%2e%2e". The file in it is found only if the server takes the
    // name undecoded; decoded, the same request would mean the parent directory.
    fs::create_directories(ui / "%2e%2e");
    fs::create_directories(*root_ / "home");
    write(ui / "ormek-wallet-dude.html", "<p>wallet</p>");
    write(ui / "x", "X-FILE");
    write(ui / "a.JS", "js();");
    write(ui / "sub" / "index.html", "<p>index</p>");
    write(ui / "%2e%2e" / "x", "ESCAPED");
    // Lies beside the UI directory, not in it, and the link in the UI directory points to it. The
    // "/link" row expects a 404, so following the link would show up as the text SECRET.
    write(*root_ / "secret", "SECRET");
    fs::create_symlink(*root_ / "secret", ui / "link");
    ::setenv("HOME", (*root_ / "home").c_str(), 1);
    ::unsetenv("ORMEK_MINE_SEED");
    // The pages on disk here stand in for the carried ones.
    ::setenv("ORMEK_UI_PREFER_DISK", "1", 1);
    interfaces::use_wallet_for_tests(&wallet_);
    // Port 0 lets the kernel choose a free port; the tests learn which one from started_->port.
    auto s = start_with_api(ui.string(), 0, std::make_shared<FakeApi>());
    ASSERT_TRUE(s.ok()) << s.error();
    // Kept on the heap behind a static pointer, since the server must outlive this function and
    // end at a chosen moment in TearDownTestSuite, not at static destruction.
    started_ = new Started(std::move(s).value());
  }
  static void TearDownTestSuite() {
    // The stop is raised while the Started object still exists; deleting it first would leave
    // nothing to raise it through.
    started_->stop->raise();
    delete started_;
    fs::remove_all(*root_);
    delete root_;
    interfaces::use_wallet_for_tests(nullptr);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the next step. Binary mode keeps the bytes, and with them the expected Content-Length,
  // exact.
  static void write(const fs::path &p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
  static uint16_t port() { return started_->port; }

  static fs::path *root_;
  static Started *started_;
  static ormek_top::testing::FakeWallet wallet_;
};
fs::path *ServeSocket::root_ = nullptr;
Started *ServeSocket::started_ = nullptr;
ormek_top::testing::FakeWallet ServeSocket::wallet_;

// One table row: `what` labels a failure, `parts` are the bytes to send, `want` is the entire
// answer. An empty `want` means the server closes without writing anything.
struct Case {
  const char *what;
  std::vector<std::string> parts;
  std::string want;
  bool keep_open = false;
};

// EXPECT rather than ASSERT, so a failing row doesn't hide the ones after it. Rows run in order,
// one connection each.
void run_cases(uint16_t port, const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(exchange(port, c.parts, c.keep_open), c.want) << c.what;
}

// The target /wallet has no file behind it, so kNotFound in this table means that the request was
// read to its end and routed. The error answers mean that reading itself stopped.
TEST_F(ServeSocket, ReadingLimits) {
  // Stops after the Host line without the blank one, so that rows can add headers and then end the
  // head themselves.
  const std::string get = "GET /wallet HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A head of exactly 65,536 bytes before its last CR LF, so the crossing chunk
  // ends it.
  std::string long_head = get + "X-Pad: ";
  // The head so far is 46 bytes (39 of `get`, 7 of "X-Pad: "), so the padding is 65,536 - 46 - 2 =
  // 65,488 bytes, and its CR LF brings the total to 65,536. The row sends the closing CR LF as a
  // second part.
  long_head += std::string(65'536 - long_head.size() - 2, 'a') + "\r\n";
  // 16 * 1024 * 1024 bytes, the largest body accepted. The row one byte above sends no body at
  // all, so its 413 must come from the announced number alone.
  const std::string body16(16'777'216, 'b');
  // keep_open gives the length rows their force. With "-5", "5x" or 2^64 announced and the sending
  // side open, an answer comes only if the length counts as 0; read as 5, it would leave the
  // server waiting for a body. In the same way "+5" with five bytes must be answered without an
  // end of input, while four bytes and a shutdown give 400.
  run_cases(port(),
            {
                {"an empty head is GET /",
                 {"\r\n\r\n"},
                 static_answer("200 OK", "text/html; charset=utf-8", "<p>wallet</p>")},
                {"+5 reads five bytes", {get + "Content-Length: +5\r\n\r\nhello"}, kNotFound, true},
                {"+5 with four bytes", {get + "Content-Length: +5\r\n\r\nhell"}, error_answer("400 Bad Request")},
                {"-5 counts as 0", {get + "Content-Length: -5\r\n\r\n"}, kNotFound, true},
                {"5x counts as 0", {get + "Content-Length: 5x\r\n\r\n"}, kNotFound, true},
                {"past 64 bits counts as 0", {get + "Content-Length: 18446744073709551616\r\n\r\n"}, kNotFound, true},
                {"16 MiB exactly", {get + "Content-Length: 16777216\r\n\r\n", body16}, kNotFound, true},
                {"16 MiB + 1", {get + "Content-Length: 16777217\r\n\r\n"}, error_answer("413 Payload Too Large"), true},
                {"10 announced, 4 sent, closed",
                 {get + "Content-Length: 10\r\n\r\n", "1234"},
                 error_answer("400 Bad Request")},
                {"70,000 bytes without a blank line",
                 {get + std::string(70'000, 'h')},
                 error_answer("431 Request Header Fields Too Large"),
                 true},
                {"blank line in the crossing chunk", {long_head, "\r\n"}, kNotFound, true},
                {"a 70 KiB head in one piece",
                 {get + "X-Pad: " + std::string(70 * 1024, 'h') + "\r\n\r\n"},
                 error_answer("431 Request Header Fields Too Large"),
                 true},
                {"header names in any case", {get + "CONTENT-LENGTH: 4\r\n\r\nab"}, error_answer("400 Bad Request")},
                {"the first length wins", {get + "content-length: 0\r\nContent-Length: 9\r\n\r\n"}, kNotFound, true},
                {"a chunked body is not read", {get + "Transfer-Encoding: chunked\r\n\r\n"}, kNotFound, true},
                {"one answer per connection", {get + "\r\n" + get + "\r\n"}, kNotFound},
                {"opened and closed", {}, ""},
            });
}

// One table for redirects, file names, content types and cross-origin lines. Several rows differ
// from a neighbour by a single character or header, which shows exactly what the outcome hangs on.
TEST_F(ServeSocket, PagesAndNames) {
  // Completes a request line, so a row is just method, target and this tail. It names port 9800
  // whatever port the server really got.
  const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1:9800\r\n\r\n";
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: "
      "0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::string x = static_answer("200 OK", "application/octet-stream", "X-FILE");
  // "/../x" and "/..\x" (one backslash on the wire) look alike, but the first gives 404 and the
  // second serves the file x. The /w row with a foreign Host is refused, not redirected, so the
  // host check comes before the redirect. An origin that isn't listed still gets the file, only
  // without the lines that let a browser show it to that page.
  run_cases(port(), {
                        {"/w?x=1", {"GET /w?x=1" + h}, redirect},
                        {"/w/", {"GET /w/" + h}, redirect},
                        {"/w from another name",
                         {"GET /w HTTP/1.1\r\nHost: rebound.example\r\n\r\n"},
                         refusal("host is not the loopback")},
                        {"/wallet is a page name", {"GET /wallet" + h}, kNotFound},
                        {"/../x is the absolute name /x", {"GET /../x" + h}, kNotFound},
                        {"/..\\x", {"GET /..\\x" + h}, x},
                        {"HEAD gets the body", {"HEAD /x" + h}, x},
                        {"query cut", {"GET /x?v=2" + h}, x},
                        {"/.\\./.\\./etc/passwd", {"GET /.\\./.\\./etc/passwd" + h}, kNotFound},
                        {"%2e%2e is a name",
                         {"GET /%2e%2e/x" + h},
                         static_answer("200 OK", "application/octet-stream", "ESCAPED")},
                        {"a link out of the UI directory", {"GET /link" + h}, kNotFound},
                        {"a directory", {"GET /sub" + h}, kNotFound},
                        {"index.html of the folder",
                         {"GET /sub/missing.html" + h},
                         static_answer("200 OK", "text/html; charset=utf-8", "<p>index</p>")},
                        {"type by lower-cased extension",
                         {"GET /a.JS" + h},
                         static_answer("200 OK", "application/javascript; charset=utf-8", "js();")},
                        // Another site's page reads no file here; a listed origin does.
                        {"an asset asked by another site",
                         {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:9800\r\nOrigin: http://127.0.0.1:8080\r\n\r\n"},
                         x},
                        {"an asset asked by a listed origin",
                         {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:9800\r\nOrigin: http://localhost:9800\r\n\r\n"},
                         static_answer("200 OK", "application/octet-stream", "X-FILE", kListedCors)},
                        {"a page never carries them",
                         {"GET /sub/index.html HTTP/1.1\r\nHost: 127.0.0.1:9800\r\nOrigin: http://localhost:9800\r\n\r\n"},
                         static_answer("200 OK", "text/html; charset=utf-8", "<p>index</p>")},
                    });
}

TEST_F(ServeSocket, SignerEndpointsAndPreflight) {
  // No model anywhere: no tab snapshot, no choice, no local model server.
  ormek_top::ai_bridge::reset_for_tests();
  const ormek_top::testing::ScopedEnv no_choice{"ORMEK_AI_MODEL", nullptr},
      no_server{"ORMEK_OLLAMA", "http://127.0.0.1:9"}, no_saved{"ORMEK_TOP_HOME", "/nonexistent/ormek-top-home"};
  // Server and test run in one process, so this is the very token the server compares with.
  const std::string &token = signer_token();
  const std::string pay = "POST /api/v1/pay HTTP/1.1\r\n";
  const std::string loop = "Host: 127.0.0.1:9800\r\n";
  const std::string missing_key_body =
      R"j({"ok":false,"error":"no local wallet key: open the wallet from ormek-top ([W], or localhost:9800/w on this computer)"})j";
  // Pins the expected text itself: the Content-Length in the wanted answer is computed from it, so
  // a slip in this literal would otherwise shift both together.
  ASSERT_EQ(missing_key_body.size(), 118u);
  const std::string allowed_preflight =
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: "
      "http://127.0.0.1:9800\r\nVary: Origin\r\n"
      "Access-Control-Allow-Methods: POST, "
      "OPTIONS\r\nAccess-Control-Allow-Headers: content-type, "
      "x-ormek-signer\r\n"
      "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: "
      "600\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  // Has neither a cross-origin line nor a body, so a browser takes it as a no.
  const std::string refused_preflight =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  // The wallet's answer to a signing request, as this process's wallet gives it without a
  // seed: written as given.
  const std::string pay_reply = R"x({"error":"no local mining seed configured (ORMEK_MINE_SEED unset)","ok":false})x";
  // Status line and body of the fake's reply. The 404 here is the wallet's own and must come
  // through unchanged, as the "token" row checks.
  wallet_.answer = {"404 Not Found", pay_reply};
  // The wallet is shared by the suite, and the list is compared whole after the table, so paths
  // left by another test would spoil it.
  wallet_.signer_paths.clear();
  run_cases(
      port(),
      {
          {"preflight from a listed origin",
           {"OPTIONS /api/v1/pay HTTP/1.1\r\nOrigin: "
            "http://127.0.0.1:9800\r\n\r\n"},
           allowed_preflight},
          {"preflight from another origin",
           {"OPTIONS /api/v1/pay HTTP/1.1\r\nOrigin: "
            "http://LOCALHOST:9800\r\n\r\n"},
           refused_preflight},
          {"preflight without origin", {"OPTIONS /api/v1/mine-sign HTTP/1.1\r\n\r\n"}, refused_preflight},
          {"token, no Origin, Host not the loopback",
           {pay + "Host: rebound.example\r\nx-ormek-signer: " + token + "\r\n\r\n"},
           refusal("host is not the loopback")},
          {"other site",
           {pay + loop + "Origin: https://evil.example\r\n\r\n"},
           refusal("origin not allowed to use the local signer")},
          {"no token", {pay + loop + "\r\n"}, json_answer("403 Forbidden", missing_key_body, "Vary: Origin\r\n")},
          {"no token, listed origin",
           {pay + loop + "Origin: http://localhost:9800\r\n\r\n"},
           json_answer("403 Forbidden", missing_key_body,
                       "Access-Control-Allow-Origin: "
                       "http://localhost:9800\r\nVary: Origin\r\n")},
          {"token",
           {pay + loop + "x-ormek-signer: " + token + "\r\nContent-Length: 2\r\n\r\n{}"},
           json_answer("404 Not Found", pay_reply,
                       "Access-Control-Allow-Origin: *\r\nVary: "
                       "Origin\r\nAccess-Control-Allow-Private-Network: true\r\n")},
          {"AI route without token",
           {"GET /api/v1/ai/status HTTP/1.1\r\n" + loop + "\r\n"},
           json_answer("403 Forbidden",
                       R"j({"ok":false,"error":"no local wallet key: open ORMEK OS from ormek-top ([W])"})j",
                       "Cache-Control: no-store\r\n")},
          {"chat, not JSON",
           {"POST /api/v1/ai/chat HTTP/1.1\r\n" + loop + "x-ormek-signer: " + token + "\r\nContent-Length: 1\r\n\r\nx"},
           json_answer("400 Bad Request", R"({"error":"body must be JSON","ok":false})", "")},
          {"chat without a model",
           {"POST /api/v1/ai/chat HTTP/1.1\r\n" + loop + "x-ormek-signer: " + token +
            "\r\nContent-Length: 16\r\n\r\n{\"message\":\"hi\"}"},
           json_answer("503 Service Unavailable",
                       R"({"error":"no AI model here yet: open ormek-top's AI tab (it sets one up), or type `claude key` there to use Claude","ok":false})",
                       "")},
          {"AI route unknown",
           {"GET /api/v1/ai/x HTTP/1.1\r\n" + loop + "x-ormek-signer: " + token + "\r\n\r\n"},
           json_answer("404 Not Found", R"({"ok":false,"error":"no such AI route"})", "Cache-Control: no-store\r\n")},
      });
  // Only the request past every gate reached the wallet.
  EXPECT_EQ(wallet_.signer_paths, std::vector<std::string>{"/api/v1/pay"});
}

TEST_F(ServeSocket, PrivateBalanceIsSameOriginOnly) {
  const std::string scanning = json_answer("200 OK", R"({"ok":false,"scanning":true})", "Cache-Control: no-store\r\n");
  const std::string refused =
      json_answer("403 Forbidden", R"({"ok":false,"error":"same-origin only"})", "Cache-Control: no-store\r\n");
  const std::string get = "GET /api/v1/private-balance?x=1 HTTP/1.1\r\n";
  // The last row has no Origin, which alone would pass as in the first row, so its refusal comes
  // from the host check and carries that check's message and Vary line.
  run_cases(port(),
            {
                {"no origin", {get + "Host: localhost:9800\r\n\r\n"}, scanning},
                {"own origin", {get + "Host: localhost:9800\r\nOrigin: http://localhost:9800\r\n\r\n"}, scanning},
                {"127.0.0.1 origin, localhost host",
                 {get + "Host: localhost:9800\r\nOrigin: http://127.0.0.1:9800\r\n\r\n"},
                 refused},
                {"rebound name", {get + "Host: rebound.example\r\n\r\n"}, refusal("host is not the loopback")},
            });
}

TEST_F(ServeSocket, ApiArea) {
  // A node that must never be asked: the seed text and the wallet switch stay
  // here.
  const int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port stays 0, so bind picks a free one and getsockname then writes it back into `a` for
  // ORMEK_NODE_URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(node, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // From here the kernel completes connections by itself, so a stray request would sit in the
  // queue until the accept after the table finds it.
  ASSERT_EQ(::listen(node, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(node, reinterpret_cast<sockaddr *>(&a), &len);
  ::setenv("ORMEK_NODE_URL", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  const std::string loop = "Host: 127.0.0.1:9800\r\n";
  const std::string token = "x-ormek-signer: " + signer_token() + "\r\n";
  // The local API answers other sites too, but without cross-origin lines. A write from another
  // site is refused before any forwarding, and use-wallet and adopt-seed end in a local 404,
  // use-wallet even with a valid token.
  run_cases(port(),
            {
                {"local API", {"GET /api/v1/status?x=1 HTTP/1.1\r\n" + loop + "\r\n"}, json_answer("200 OK", R"({"s":1})", "")},
                {"local API, another site",
                 {"GET /api/v1/status?x=1 HTTP/1.1\r\n" + loop + "Origin: http://127.0.0.1:8080\r\n\r\n"},
                 json_answer("200 OK", R"({"s":1})", "")},
                {"local API, listed origin",
                 {"GET /api/v1/status?x=1 HTTP/1.1\r\n" + loop + "Origin: http://localhost:9800\r\n\r\n"},
                 json_answer("200 OK", R"({"s":1})", kListedCors)},
                {"wallet setting, listed origin",
                 {"GET /api/v1/mine-wallet HTTP/1.1\r\n" + loop + "Origin: http://127.0.0.1:9800\r\n\r\n"},
                 json_answer("200 OK", R"({"w":2})",
                             "Access-Control-Allow-Origin: "
                             "http://127.0.0.1:9800\r\nVary: Origin\r\n")},
                {"wallet setting, other origin",
                 {"GET /api/v1/mine-wallet HTTP/1.1\r\n" + loop + "Origin: https://evil.example\r\n\r\n"},
                 json_answer("200 OK", R"({"w":2})", "")},
                {"rebound name",
                 {"GET /api/v1/status?x=1 HTTP/1.1\r\nHost: "
                  "rebound.example\r\n\r\n"},
                 refusal("host is not the loopback")},
                {"cross-site write",
                 {"POST /v1/tx HTTP/1.1\r\n" + loop + "Origin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}"},
                 refusal("origin not allowed to use the local signer")},
                {"use-wallet without token",
                 {"GET /api/v1/use-wallet?w=1 HTTP/1.1\r\n" + loop + "\r\n"},
                 refusal("no local wallet key")},
                {"use-wallet never proxied",
                 {"GET /api/v1/use-wallet?w=1 HTTP/1.1\r\n" + loop + token + "\r\n"},
                 error_answer("404 Not Found")},
                {"adopt-seed",
                 {"POST /api/v1/adopt-seed HTTP/1.1\r\n" + loop + "Content-Length: 9\r\n\r\nword word"},
                 error_answer("404 Not Found")},
            });
  // The listening socket is non-blocking: with an empty queue accept returns -1 at once, while any
  // connection made during the table would give a descriptor of 0 or more.
  EXPECT_LT(::accept(node, nullptr, nullptr), 0) << "a request reached the node";
  ::close(node);
  // The rest goes to the proxy (here to a closed port), whose answer keeps
  // its form: cross-origin lines only for a listed origin.
  for (const std::string origin : {"", "Origin: https://evil.example\r\n"}) {
    // The query makes the difference: OPTIONS on plain /api/v1/pay is answered as a preflight,
    // with 204 or 403, while "/api/v1/pay?x" goes on to the proxy.
    const std::string got = exchange(port(), {"OPTIONS /api/v1/pay?x HTTP/1.1\r\n" + loop + origin + "\r\n"});
    EXPECT_EQ(got.find("Access-Control"), std::string::npos) << got;
    // Only the proxy's answer is expected to carry this header, so finding it shows which route
    // was taken. The answer is searched, not compared whole, as the rest of it isn't under test
    // here.
    EXPECT_NE(got.find("\r\nX-Ormek-Node: "), std::string::npos) << got;
  }
  const std::string listed =
      exchange(port(), {"GET /v1/health HTTP/1.1\r\n" + loop + "Origin: http://localhost:9800\r\n\r\n"});
  // kListedCors ends in CR LF, so this asks for both lines, in order, directly before
  // X-Ormek-Node.
  EXPECT_NE(listed.find("\r\n" + kListedCors + "X-Ormek-Node: "), std::string::npos) << listed;
  ::unsetenv("ORMEK_NODE_URL");
}

// First checks the file the suite's server wrote at its start, then runs servers of its own to see
// what a restart on a known port does.
TEST_F(ServeSocket, TokenFileAndRestart) {
  const fs::path file = token_file_path(port());
  // The port is part of the name, so servers on different ports keep separate files: port 40000
  // would give ormek-top-signer-40000.token.
  EXPECT_EQ(file, *root_ / "home" / ".vesk" / ("ormek-top-signer-" + std::to_string(port()) + ".token"));
  auto content = vesk_core::read_file(file);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(std::string(content->begin(), content->end()), signer_token());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else. The directory needs the execute bit as well, hence 0700 below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second server on a fixed port: a link planted at the ".tmp" name is not
  // written through, the token is the same, and a stop closes its port.
  auto first = start(root_->string(), 0);
  ASSERT_TRUE(first.ok()) << first.error();
  // This server runs only to find a free port number; it is stopped so that the next start can ask
  // for that port by name.
  const uint16_t p = first->port;
  first->stop->raise();
  // The accept thread closes the port once it sees the stop.
  for (int i = 0, c; i < 500 && (c = connect_to(p)) >= 0; ++i) {
    ::close(c);
    ::usleep(10'000);
  }
  const fs::path again = token_file_path(p);
  // Without the removal, the token found later could be the one the first server wrote, and the
  // check would prove nothing about the second start.
  fs::remove(again);
  write(*root_ / "victim", "VICTIM");
  // Must be in place before the second start. If that start wrote through the link, the token
  // would replace the text VICTIM, which is read back below.
  fs::create_symlink(*root_ / "victim", again.string() + ".tmp");
  auto second = start(root_->string(), p);
  ASSERT_TRUE(second.ok()) << second.error();
  auto bytes = vesk_core::read_file(again);
  ASSERT_TRUE(bytes.ok());
  // The same token as before the restart, so a page that already holds it can go on using it while
  // this process lives.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), signer_token());
  auto victim = vesk_core::read_file(*root_ / "victim");
  EXPECT_EQ(std::string(victim->begin(), victim->end()), "VICTIM");
  // The port is taken: the third start says so.
  auto third = start(root_->string(), p);
  ASSERT_FALSE(third.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is left open and printed on failure.
  EXPECT_EQ(third.error().rfind("bind :" + std::to_string(p) + ": ", 0), 0u) << third.error();
  second->stop->raise();
}

}  // namespace
}  // namespace ormek_top::serve
