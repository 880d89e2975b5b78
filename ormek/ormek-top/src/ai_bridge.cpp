// The assistant routes while no model is built into this dashboard (mode
// "none"): the status says so, a key cannot be checked, and a chat is answered
// "503 Service Unavailable" once its body is a valid request.
#include "ormek_top/ai_bridge.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ormek_top::ai_bridge {

namespace {

// Characters of a chat message, counted as code points.
constexpr size_t kChatMaxMessage = 8'000;

size_t chat_code_points(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void chat_send(int fd, std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client left; nobody to tell
    left.remove_prefix(size_t(n));
  }
}

// The chat's refusal of its body, or none when the body is a chat request.
std::optional<std::string_view> chat_body_error(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "body must be JSON";
  const auto *message = v.as_object().if_contains("message");
  const std::string_view text = message && message->is_string() ? std::string_view(message->as_string()) : "";
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "message is empty";
  if (chat_code_points(text) > kChatMaxMessage) return "message is longer than 8,000 characters";
  return std::nullopt;
}

}  // namespace

std::string status_json() {
  return R"({"claude_key_saved":false,"mirrors_to":null,"mode":"none","ok":true,"provider":"none"})";
}

std::pair<int, std::string> claude_key_json(std::string_view) {
  return {400, R"({"error":"no assistant in this build","ok":false})"};
}

void serve_chat(int fd, std::string_view body) {
  if (const auto refused = chat_body_error(body)) {
    chat_send(fd, "400 Bad Request", R"({"error":")" + std::string(*refused) + R"(","ok":false})");
    return;
  }
  chat_send(fd, "503 Service Unavailable", R"({"error":"no model is set up","ok":false})");
}

}  // namespace ormek_top::ai_bridge
