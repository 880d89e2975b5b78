// ormek-top-ai-cloud-bench: how long a cloud answer's event takes from the Messages API
// stand-in to the person, on both ways it reaches them, in one run. The stand-in streams one
// answer of `--events` text deltas on a fixed schedule of 200 a second and logs the
// steady-clock time it handed each event to the socket. Then:
//  - the terminal: the real dashboard (`ormek-top --tui`, tab 5, model claude) on a
//    pseudo-terminal of this program's own (200 x 60) that stamps when each piece's text
//    appears among the bytes written to it;
//  - the browser's socket: `ormek-top serve` (port 9800) asked through its web chat route by
//    a plain socket client that stamps when each piece's text arrives in the NDJSON stream.
// Latency = seen - sent per piece; p50, p99 and max of each way (goal: p99 < 20 ms for
// both). A plain main; exits 1 with "ERROR OCCURRED" when the run cannot be made.
//   ormek-top-ai-cloud-bench [--events N] [--rounds R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "stamped.hpp"

using namespace ormek_top::bench_ai;

namespace {

constexpr uint16_t kServePort = 9800;
constexpr size_t kFirstPiece = 2;  // message_start and content_block_start come first
// Shaped like a key; the stand-in takes any.
constexpr const char* kKey = "sk-ant-bench-000000000000000000000000";

// One answer: a text block of `events` deltas, one piece each.
void write_transcript(const fs::path& p, size_t events) {
  std::ofstream s(p, std::ios::binary);
  auto ev = [&](const char* type, const std::string& payload) { s << "event: " << type << "\ndata: " << payload << "\n\n"; };
  ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":100}}})");
  ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (size_t i = 0; i < events; ++i)
    ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                  piece(i) + R"("}})");
  ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
  ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":)" +
                          std::to_string(events) + "}}");
  ev("message_stop", R"({"type":"message_stop"})");
}

// Per piece: seen - sent, in ms; the pieces' rate in the round's printout.
std::vector<double> latencies(const std::vector<int64_t>& seen, const fs::path& sent_log, const char* way, size_t round) {
  std::this_thread::sleep_for(200ms);
  const size_t n = seen.size();
  const std::vector<int64_t> sent = sent_times(sent_log, n + kFirstPiece);
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    if (sent[i + kFirstPiece] == 0) fail("the stand-in logged no time for piece " + std::to_string(i));
    out.push_back(ms(seen[i] - sent[i + kFirstPiece]));
  }
  const double span = ms(sent[n - 1 + kFirstPiece] - sent[kFirstPiece]);
  std::printf("%s round %zu: %zu pieces in %.0f ms (%.0f/s); %s\n", way, round + 1, n, span,
              span > 0 ? static_cast<double>(n - 1) * 1000.0 / span : 0.0, summary(out).c_str());
  return out;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  size_t events = 200, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--events") events = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (events < 2 || events > 99999 || rounds == 0) fail("--events 2..99999, --rounds >= 1");
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-ai-cloud-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_transcript(dir / "answer.sse", events);
  std::ofstream(dir / "script.json") << R"({"messages": [{"transcript": "answer.sse", "event_ms": 5}]})";
  const pid_t srv = spawn({ORMEK_TOP_CLOUDSRV_EXE, "--script", (dir / "script.json").string(), "--port-file",
                           (dir / "port").string(), "--sent-log", (dir / "sent.log").string()},
                          {"HOME=" + dir.string()});
  const std::string port = wait_line(dir / "port");
  auto env = [&](const fs::path& home) {
    return std::vector<std::string>{"HOME=" + home.string(), "TERM=xterm-256color", "LANG=C.UTF-8",
                                    "PATH=/usr/bin:/bin", "ORMEK_TOP_NODE=0", "ORMEK_TOP_NO_AUTOUPDATE=1",
                                    "ORMEK_AI_AUTOSETUP=0", "ORMEK_AI_REWRITE=0", "ORMEK_AI_MODEL=claude",
                                    "ORMEK_OLLAMA=http://127.0.0.1:9", std::string("ANTHROPIC_API_KEY=") + kKey,
                                    "ORMEK_CLAUDE_API_BASE=http://127.0.0.1:" + port,
                                    "ORMEK_MINE_WALLET=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
  };
  // Emptied, not removed: the stand-in keeps it open for appending.
  auto clear_sent = [&] {
    if (fs::exists(dir / "sent.log")) fs::resize_file(dir / "sent.log", 0);
  };
  std::printf("stand-in answer of %zu text deltas at 200/s, %zu rounds each way\n", events, rounds);

  std::vector<double> tty;
  for (size_t round = 0; round < rounds; ++round) {
    clear_sent();
    const fs::path home = dir / ("tty-home-" + std::to_string(round));
    fs::create_directories(home);
    Pty pty({ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", "http://127.0.0.1:9/api/v1/status", "--feed",
             "http://127.0.0.1:9/feed.json"},
            env(home));
    if (!pty.out().wait_for("Tab cycles", 0, 60s)) fail("the dashboard did not draw");
    pty.type("5");
    if (!pty.out().wait_for("Claude at Anthropic", 0, 60s)) fail("tab 5 did not take the cloud model");
    std::this_thread::sleep_for(500ms);
    const size_t from = pty.out().size();
    pty.type("go\r");
    const auto here = latencies(seen_times(pty.out(), from, events, 30s), dir / "sent.log", "terminal", round);
    tty.insert(tty.end(), here.begin(), here.end());
  }

  const fs::path serve_home = dir / "serve-home";
  fs::create_directories(serve_home);
  const pid_t serve = spawn({ORMEK_TOP_EXE, "serve"}, env(serve_home));
  const fs::path token_file = serve_home / ".vesk" / ("ormek-top-signer-" + std::to_string(kServePort) + ".token");
  for (int i = 0; i < 600 && slurp(token_file).empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::string token = slurp(token_file);
  if (token.empty()) fail("ormek-top serve did not start on port 9800 (is another one running?)");
  std::vector<double> web;
  for (size_t round = 0; round < rounds; ++round) {
    clear_sent();
    const int fd = connect_loopback(kServePort);
    if (fd < 0) fail("cannot connect to port 9800");
    const std::string body = R"({"message":"go","history":[]})";
    const std::string req = "POST /api/v1/ai/chat HTTP/1.1\r\nHost: 127.0.0.1:9800\r\nOrigin: http://127.0.0.1:9800\r\n"
                            "X-Ormek-Signer: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) fail("sending the chat");
    Stamped in(fd);
    if (!in.wait_for("\"t\":\"start\"", 0, 30s)) fail("no start line: " + in.text().substr(0, 400));
    const auto here = latencies(seen_times(in, 0, events, 30s), dir / "sent.log", "socket", round);
    if (!in.wait_for("\"t\":\"done\"", 0, 30s)) fail("no done line");
    ::close(fd);
    web.insert(web.end(), here.begin(), here.end());
  }
  stop(serve);
  stop(srv);
  std::printf("terminal, all %zu pieces: %s (goal p99 < 20 ms: %s)\n", tty.size(), summary(tty).c_str(),
              p99(tty) < 20.0 ? "met" : "missed");
  std::printf("socket, all %zu pieces: %s (goal p99 < 20 ms: %s)\n", web.size(), summary(web).c_str(),
              p99(web) < 20.0 ? "met" : "missed");
  fs::remove_all(dir);
  return 0;
}
