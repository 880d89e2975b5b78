// The assistant routes the loopback web surface forwards ("/api/v1/ai/..."). Until the
// assistant is built into this dashboard its mode is "none".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ormek_top::ai_bridge {

// The "/api/v1/ai/status" JSON.
std::string status_json();
// Numeric status and JSON for "/api/v1/ai/claude-key".
std::pair<int, std::string> claude_key_json(std::string_view body);
// Writes the whole "/api/v1/ai/chat" answer on the connection `fd` itself.
void serve_chat(int fd, std::string_view body);

}  // namespace ormek_top::ai_bridge
