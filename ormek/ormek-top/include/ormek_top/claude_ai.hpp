// Which model names mean the cloud assistant, and which Claude model id a short name
// stands for. Used by the assistant tab's commands, each question's worker, the web chat
// bridge and the cloud turn. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ormek_top::claude_ai {

// The model id to send for `name`: "claude", "claude-opus", "claude-sonnet" and
// "claude-haiku" (trimmed, ASCII case ignored) give their full ids; any other name comes
// back trimmed and ASCII lower-cased (an empty name gives an empty text).
std::string resolve_alias(std::string_view name);

// True when `name`, trimmed and ASCII lower-cased, is "claude" or begins with "claude-".
bool is_claude_model(std::string_view name);

}  // namespace ormek_top::claude_ai
