// A web chat over any request body: never a crash or a hang; the answer is one refusal or a
// 200 head followed by NDJSON lines, each a JSON object; the history keeps at most 40 usable
// entries of at most 8,000 characters. The turn is a stand-in that echoes the question.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "ormek_top/ai_bridge.hpp"

namespace ab = ormek_top::ai_bridge;
namespace vm = ormek_top::vesk_moe;

namespace {
int sv[2] = {-1, -1};

std::string drain() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    ab::CloudSeams s;
    s.chat_agent_claude = [](const std::string&, const vm::History& h, const std::string& q, const std::string&,
                             std::string_view, const vm::StreamSender& ev) {
      ev.send(vm::EvText{q});
      ev.send(vm::EvNotice{std::to_string(h.size())});
      ev.send(vm::EvDone{"end_turn", 1, 2'000'000, 3});
    };
    ab::install_cloud(std::move(s));
    ab::publish("claude", "http://127.0.0.1:1");
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) __builtin_trap();
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return true;
  }();
  (void)init;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto history = ab::select_history(body);
  if (history.size() > ab::kHistoryLooked) __builtin_trap();
  for (const auto& [role, text] : history) {
    if ((role != "user" && role != "assistant") || text.empty()) __builtin_trap();
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (n > 8'000) __builtin_trap();
  }
  ab::serve_chat(sv[0], body);
  const std::string out = drain();
  (void)ab::take_mirrored();
  const size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) __builtin_trap();
  if (!out.starts_with("HTTP/1.1 200 OK\r\n")) return 0;
  std::string_view rest = std::string_view(out).substr(head_end + 4);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) __builtin_trap();
    boost::system::error_code ec;
    const auto v = boost::json::parse(rest.substr(0, nl), ec);
    if (ec || !v.is_object()) __builtin_trap();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
