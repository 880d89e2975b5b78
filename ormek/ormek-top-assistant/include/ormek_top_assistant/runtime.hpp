// vesk-moe, the on-device assistant: where its model server is and the route a request
// takes (AiRoute), the settings every AI piece asks before it talks to a model, one chat
// turn with the model server (whole, or streamed as StreamEv events over a channel), the
// stream-line reader and text hygiene of model answers, and the person's saved model choice.
//
// Settings are environment variables read afresh on every call; nothing is cached except
// the once-per-process remote-server warning and the context-window high-water mark. A
// server on this machine is reached on a loopback address only, whatever its name resolves
// to. Requests to a model off this machine pass the prompt veil first (ormek_top_assistant/veil.hpp):
// masked, recorded in the egress ledger, their answers restored.
//
// Threading: every function may run on any thread at once. The chat turns block (up to the
// chat time-out per request, plus a model pull) and belong on a worker thread, never on the
// thread that draws the dashboard. The HTTP-client pieces and the JSON request pieces are in
// src/runtime/detail.hpp (they carry the client's and the JSON reader's types).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::vesk_moe {

// ---------------------------------------------------------------------------- route

// Where an AI request may go.
struct RouteLocal {
  bool operator==(const RouteLocal&) const = default;
};
struct RouteProxy {
  std::string url;  // socks5h:// or socks5://
  bool operator==(const RouteProxy&) const = default;
};
struct RouteDirect {
  bool operator==(const RouteDirect&) const = default;
};
struct RouteBlocked {
  std::string reason;  // shown to the person unchanged
  bool operator==(const RouteBlocked&) const = default;
};
// Local: the server is on this machine, no proxy. Proxy: off this machine through a SOCKS
// proxy. Direct: off this machine, the provider sees this machine's address. Blocked:
// nothing may be sent.
using AiRoute = std::variant<RouteLocal, RouteProxy, RouteDirect, RouteBlocked>;

inline constexpr std::string_view kDefaultBase = "http://localhost:11434";

// The model server's base URL without a trailing "/": ORMEK_OLLAMA trimmed when its host is this machine (or
// ORMEK_OLLAMA_ALLOW_REMOTE is exactly "1"), else the default; a remote host is warned about
// in the dashboard log once per process.
std::string ollama_base();
// The host part of a URL, as written (brackets of an IPv6 literal kept); always present.
std::optional<std::string> host_of(std::string_view url);
// True when the host names this machine: localhost, *.localhost, ::1 (also bracketed and in
// full form), 127.b.b.b with three byte parts. Nothing else (127.1, 0.0.0.0, ::ffff:...).
bool is_loopback_host(std::string_view host);
bool ollama_is_local();
// One GET of "{base}/api/version" answered with a 2xx status.
bool ollama_reachable();
// The "version" member of "{base}/api/version"; none on any failure.
std::optional<std::string> ollama_version();
// The installed model names, newest first ("modified_at" compared as text, stable); names
// that are not model names (resolve_model_choice's rule) are skipped; empty on any failure.
std::vector<std::string> list_models();
std::vector<std::string> list_models_at(const std::string& base);

// Seconds of a chat request: ORMEK_OLLAMA_TIMEOUT (a positive whole number), else 900.
uint64_t chat_timeout_secs();
// The SOCKS proxy for off-device traffic: ORMEK_AI_PROXY when it is a socks5h:// or
// socks5:// URL (an error text for any other value), else a Tor port that answers on
// 127.0.0.1 (9050, then 9150; 150 ms each), else none.
vesk_core::Result<std::optional<std::string>, std::string> ai_proxy();

// The pure route decision (first match wins): local; a proxy; Tor required and none ->
// blocked naming `target`; direct.
AiRoute decide_ai_route(bool local, std::optional<std::string> proxy, bool require_tor, std::string_view target);
// The route of requests to the model server (no proxy looked at when it is local).
AiRoute current_ai_route();
// "{label} via Tor ({url})", "{label} (direct: provider sees this IP)", or the label.
std::string route_label(std::string_view label, const AiRoute& route);

// ORMEK_TOP_HOME unchanged, else HOME or USERPROFILE joined with ".ormek-top", else the
// temporary directory. Not created here.
std::string top_home_dir();
// The saved choice in "{top_home_dir}/ai-model", trimmed; none when missing, blank or not a
// model name.
std::optional<std::string> saved_model();
// ORMEK_AI_MODEL trimmed; none when unset, blank or not a model name.
std::optional<std::string> env_model_choice();
// ORMEK_OLLAMA_THINK trimmed: "1"/"yes"/"true" on, "0"/"no"/"false" off, else none.
std::optional<bool> think_override();

// The context-window high-water mark of chat requests in this process (only grows).
extern std::atomic<uint32_t> CTX_FLOOR;

// --------------------------------------------------------------------------- events

// The events of one assistant turn, in this order. A turn ends with exactly one Done,
// Action or Error, or silently when the receiver is gone.
struct EvThinking {
  std::string text;
  bool operator==(const EvThinking&) const = default;
};
struct EvText {
  std::string text;
  bool operator==(const EvText&) const = default;
};
struct EvDone {
  std::string reason;
  uint64_t eval_count = 0;
  uint64_t eval_duration = 0;  // nanoseconds
  uint64_t prompt_eval_count = 0;
  bool operator==(const EvDone&) const = default;
};
struct EvToolCalls {
  std::vector<std::string> calls;  // each call as compact JSON text (keys in ascending order)
  bool operator==(const EvToolCalls&) const = default;
};
struct EvNotice {
  std::string text;
  bool operator==(const EvNotice&) const = default;
};
struct EvAction {
  std::string tool;
  std::string summary;
  std::string args_json;  // compact JSON
  bool operator==(const EvAction&) const = default;
};
// A whole text that ends the turn: a refusal, an error, or a whole (not streamed) answer.
struct EvError {
  std::string text;
  bool operator==(const EvError&) const = default;
};
using StreamEv = std::variant<EvThinking, EvText, EvDone, EvToolCalls, EvNotice, EvAction, EvError>;

namespace detail {
struct EvState;
}  // namespace detail

// The sending end of a turn's unbounded event channel; copyable (the channel counts its
// senders). send() never blocks beyond the lock and says whether the receiver is still there:
// its closing is the turn's only cancellation.
class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<detail::EvState> s);
  StreamSender(const StreamSender& o);
  StreamSender& operator=(const StreamSender&) = delete;
  ~StreamSender();
  bool send(StreamEv ev) const;

 private:
  std::shared_ptr<detail::EvState> s_;
};

// The receiving end; dropping it closes the channel for the senders. One thread.
class StreamReceiver {
 public:
  StreamReceiver() = default;
  explicit StreamReceiver(std::shared_ptr<detail::EvState> s) : s_(std::move(s)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& o) noexcept;
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;
  ~StreamReceiver();
  // The next event without waiting.
  std::optional<StreamEv> try_recv();
  // The next event, waiting until one comes or every sender is gone.
  std::optional<StreamEv> recv();
  // True once every sender is gone and nothing is queued.
  bool closed() const;

 private:
  std::shared_ptr<detail::EvState> s_;
};

// A new channel. `on_send` (may be empty) runs after each queued event on the sending
// thread, for a frame loop that waits on a wake-up descriptor.
std::pair<StreamSender, StreamReceiver> stream_channel(std::function<void()> on_send = {});

// ---------------------------------------------------------------- stream lines, text

// One line of the model server's streamed chat answer: Thinking, Text and ToolCalls from a
// non-empty "message" member each, then Done when "done" is true; nothing for a line that is
// not JSON. Never fails.
std::vector<StreamEv> parse_stream_line(std::string_view line);
// The text without "<think>…</think>" blocks (an unclosed one runs to the end), trimmed.
std::string strip_think_blocks(std::string_view text);
// Tabs to a space, line feeds kept, other controls, C1 and bidirectional controls to U+FFFD
// (bytes that are not UTF-8 read as U+FFFD too).
std::string sanitize_for_terminal(std::string_view text);

// ----------------------------------------------------------------------- chat turns

// What the chat turns use of the AI setup, installed once at start-up before any worker
// thread (empty members: the server is never started, no model is pulled).
struct ChatSeams {
  // Starts the local model server when it does not answer; true when it answers now.
  std::function<bool()> ensure_running;
  // Pulls a model into the local server (its progress dropped); nothing or the error text.
  std::function<vesk_core::Result<void, std::string>(const std::string& model)> pull_model;
  // True for the short names of the community model ("mythos", "qwythos").
  std::function<bool(std::string_view)> mythos_alias;
};
void install_seams(ChatSeams seams);

using History = std::vector<std::pair<std::string, std::string>>;  // (role, content), oldest first

// The assistant's system prompt (the extra system text is appended to it directly).
extern const std::string_view kSystemPrompt;

// One whole chat turn with the local model server: the answer, or the text to show. Repairs
// a stopped server (ensure_running), a missing model (pull_model) and a refused "think"
// setting by one more request each.
vesk_core::Result<std::string, std::string> chat(const std::string& model, const History& history,
                                                 const std::string& question, const std::string& extra_system);
// The text for an answer whose status is not a success.
std::string http_error_message(uint16_t status, std::string_view body, std::string_view model);
// One streamed chat turn: every piece goes out as soon as its line is read; the turn ends
// with one Done or Error, or as soon as the receiver is gone. Off this machine the request
// is veiled (a stop is the Error), its ledger line written just before it is sent (a line
// that cannot be written is a Notice), and the pieces come back restored.
void chat_stream(const std::string& model, const History& history, const std::string& question,
                 const std::string& extra_system, const StreamSender& events);

// ------------------------------------------------------------------- saved choice

inline constexpr std::string_view kCommunityLocalName = "qwythos-9b:vesk";

// A `model` argument: the community short name, a position in `options` (from 1), or a
// model name (1..128 bytes of letters, digits, "-._/:", no ".." and no leading "/").
vesk_core::Result<std::string, std::string> resolve_model_choice(std::string_view argument,
                                                                 const std::vector<std::string>& options);
// ORMEK_AI_MODEL, else the saved file, with the reason text; none otherwise.
std::optional<std::pair<std::string, std::string>> explicit_model_choice();
// A name saves it ("ai-model.tmp" written and renamed over "ai-model"); none forgets it.
vesk_core::Result<void, std::string> save_model_choice(const std::optional<std::string>& choice);
// The line for the conversation when a saved choice that is not `active` was dropped.
std::optional<std::string> reconcile_saved_model(std::string_view active);
bool enabled_from_setting(const std::optional<std::string>& value);
bool autosetup_enabled();
bool autosetup_at_boot();

}  // namespace ormek_top::vesk_moe
