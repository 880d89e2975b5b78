// The cloud assistant: which model names mean Claude (and the ids short names stand for),
// the person's Anthropic API key (environment or an owner-only file, shown only masked),
// the `claude` commands and their status report, the route and base URL of cloud traffic,
// the texts for Anthropic's HTTP errors, and one cloud turn (`chat_agent_claude`): the
// question and conversation behind the prompt veil, streamed round by round, with the tools
// an off-device model is granted. The stream decoding and the tool round are in
// src/cloud/detail.hpp (they carry the JSON value's types).
//
// Threading: every function may run on any thread. The turn and verify_key block (the
// network); they belong on a worker thread. The key is never cached: every caller reads it
// afresh, so a save or forget counts from the next question on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_assistant/runtime.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::claude_ai {

// ------------------------------------------------------------------------ names

// The model id to send for `name`: "claude", "claude-opus", "claude-sonnet" and
// "claude-haiku" (trimmed, ASCII case ignored) give their full ids; any other name comes
// back trimmed and ASCII lower-cased (an empty name gives an empty text).
std::string resolve_alias(std::string_view name);

// True when `name`, trimmed and ASCII lower-cased, is "claude" or begins with "claude-".
bool is_claude_model(std::string_view name);

// -------------------------------------------------------------------------- key

// The seven characters every Anthropic API key begins with.
inline constexpr std::string_view kKeyPrefix = "sk-ant-";
// The Messages API's own origin, used unless ORMEK_CLAUDE_API_BASE says otherwise.
inline constexpr std::string_view kDefaultApiBase = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2026-10-21";

// Trimmed: 24..300 bytes, the key prefix, every byte 0x21..0x7E.
bool looks_like_key(std::string_view text);

struct SourcedKey {
  std::string key;     // trimmed
  std::string source;  // "ANTHROPIC_API_KEY" or "saved on this computer"
};
// ANTHROPIC_API_KEY when it looks like a key, else the key file when its content does.
std::optional<SourcedKey> key();
// "{home}/.vesk/ormek-ai-anthropic.key".
std::string key_path_in(std::string_view home);
// Saves the trimmed key owner-only (the ".vesk" directory made 0700), replacing the old
// file whole; or the text saying why not.
vesk_core::Result<void, std::string> save_key_in(std::string_view home, std::string_view key);
// true: a saved key was removed; false: there was none.
vesk_core::Result<bool, std::string> forget_key_in(std::string_view home);
// GET "{api_base}/v1/models?limit=1" on the cloud route with a 30 s client: nothing when
// Anthropic answers 200, else the text for the person (never holding the key).
vesk_core::Result<void, std::string> verify_key(std::string_view key);
// The key prefix, "…" and the last four characters of the trimmed key.
std::string mask(std::string_view key);
// The text shown for an answer of `status` with `body`.
std::string friendly_error(uint16_t status, std::string_view body);

// Starts the key-check thread for a key just saved: its verdict lands in KEY_CHECK.
void start_key_check(std::string key);
// Takes the latest key-check verdict out of KEY_CHECK (the frame tick shows it).
std::optional<std::string> take_key_check();

// ---------------------------------------------------------------- commands, route

enum class ClaudeCommand { Status, Key, Forget };
std::optional<ClaudeCommand> parse_command(std::string_view line);
// The status report of the `claude` command for the tab's model (none: no model).
std::string status_text(std::optional<std::string_view> model);

// ORMEK_CLAUDE_API_BASE when set and not blank (untrimmed), else the built-in origin; all
// trailing "/" removed.
std::string api_base();
// The route of cloud traffic: through a SOCKS proxy, direct, or refused. Refused also when
// the API base is neither https:// nor on this machine, so the key never travels in the clear.
vesk_moe::AiRoute route();
// The refusal for an API base that would carry the key in the clear.
inline constexpr std::string_view kCleartextRefusal =
    "🕶 Not sent: the API base must be https:// or on this machine, or the key would travel in the clear.";

// -------------------------------------------------------------------------- turn

// What the turn uses of the tool agent and the rewriter. Installed once at start-up,
// before any worker thread; each empty member has a safe stand-in: no rewriter, read tools
// and payment proposals answered as unavailable, the action's name as its summary.
struct TurnSeams {
  // The on-device rewrite of the question: none when it could not be rewritten.
  using Rewrite = std::function<std::optional<std::string>(const vesk_moe::History& history, const std::string& latest)>;
  // The local rewrite model, when one is available on this machine.
  std::function<std::optional<Rewrite>()> find_rewriter;
  // A read tool: (result as compact JSON, status line).
  std::function<std::pair<std::string, std::string>(std::string_view name, const std::string& input_json,
                                                    std::string_view node_api_base)>
      run_read;
  // A payment proposal against the person's own words: none when it passes, else the reason.
  std::function<std::optional<std::string>(std::string_view to, double amount, const std::vector<std::string>& user_texts)>
      proposal_check;
  // The question the tab asks before it runs an ACTION tool.
  std::function<std::string(std::string_view name)> action_summary;
};
void install_turn_seams(TurnSeams seams);

// One cloud turn on the calling thread: the key, the model id, the route, the rewriter and
// the ledger are looked up, then the turn runs; every outcome reaches `events`.
void chat_agent_claude(const std::string& model, const vesk_moe::History& history, const std::string& question,
                       const std::string& extra, std::string_view node_api_base, const vesk_moe::StreamSender& events);

// The turn with everything given (rewrite mode: 0 off, 1 on, 2 required).
void chat_agent_claude_at(const std::string& model, const vesk_moe::History& history, const std::string& question,
                          const std::string& extra, std::string_view node_api_base, std::string_view api_base,
                          const std::string& api_key, const vesk_moe::AiRoute& route,
                          const std::optional<std::string>& ledger_path,
                          const std::optional<TurnSeams::Rewrite>& rewriter, int rewrite_mode,
                          const vesk_moe::StreamSender& events);

}  // namespace ormek_top::claude_ai
