// The browser's side of the assistant: the three routes the loopback web surface forwards
// ("/api/v1/ai/status", "/api/v1/ai/claude-key", "/api/v1/ai/chat"), a web question run as
// the same kind of turn the AI tab runs and streamed back as NDJSON lines, and the mirror
// that carries web conversations into the AI tab and tells the web side the tab's model and
// node. A web chat never runs an action: it only reports one for the tab to confirm.
//
// Threads: the routes run on the surface's connection threads (a chat holds its thread for
// the whole turn, at most four at once); `mirror` on any thread; the dashboard's frame
// takes the queue and publishes the snapshot once per frame. Process-wide state: the mirror
// queue (at most 5,000 waiting events), its wake-up and the published snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ormek_top_assistant/runtime.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::ai_bridge {

// ------------------------------------------------------------------------- routes

// The "/api/v1/ai/status" JSON.
std::string status_json();
// Status and JSON for "/api/v1/ai/claude-key".
std::pair<uint16_t, std::string> claude_key_json(std::string_view body);
// Writes the whole "/api/v1/ai/chat" answer on the connection `fd` itself.
void serve_chat(int fd, std::string_view body);
// The model for web chats: the AI tab's, else the explicit choice, else the first installed.
std::optional<std::string> model_for_web();

inline constexpr size_t kMaxWebChats = 4;
inline constexpr size_t kHistoryLooked = 40;
inline constexpr size_t kMirrorQueueMax = 5'000;
inline constexpr std::string_view kWebTurnNote =
    "\n\nThis conversation is in the ORMEK OS web console; ormek-top shows it in its AI tab too.";

// The usable (role, text) pairs of a chat body's "history": the last 40 elements looked at,
// roles "user" and "assistant" only, empty texts skipped, texts cut to 8,000 characters.
vesk_moe::History select_history(std::string_view body_json);

struct ChatRequest {
  std::string message;  // trimmed, 1 to 8,000 characters
  vesk_moe::History history;
};
// A chat body read: the request, or the 400 text that refuses it.
vesk_core::Result<ChatRequest, std::string_view> read_chat_body(std::string_view body);

// What the bridge uses of the cloud assistant: its key store and its turn. Installed once
// at start-up before any connection thread; until then there is no key and a cloud model's
// turn ends with a text saying the cloud assistant is not in this build.
struct CloudSeams {
  std::function<std::optional<std::string>()> key;  // the environment's or the saved key
  std::function<vesk_core::Result<void, std::string>(const std::string& vesk_home, std::string_view key)> save_key_in;
  std::function<vesk_core::Result<void, std::string>(const std::string& vesk_home)> forget_key_in;
  std::function<vesk_core::Result<void, std::string>(std::string_view key)> verify_key;  // nothing: accepted
  std::function<std::string(std::string_view key)> mask;
  std::function<std::optional<std::string>()> take_key_check;  // the key check's verdict, once
  std::function<void(const std::string& model, const vesk_moe::History& history, const std::string& question,
                     const std::string& extra, std::string_view node_api_base, const vesk_moe::StreamSender& events)>
      chat_agent_claude;
};
void install_cloud(CloudSeams seams);
// The key check's verdict, once (none without a cloud assistant or a verdict).
std::optional<std::string> take_key_check();

// One web turn on the calling thread: the cloud turn for a Claude model, the local agent
// otherwise. The one place a web question meets a model.
void run_web_turn(const std::string& model, const vesk_moe::History& history, const std::string& question,
                  std::string_view node_api_base, const vesk_moe::StreamSender& events);

// ------------------------------------------------------------------------- mirror

struct WebUser {
  std::string text;
};
struct WebReply {
  std::string text;
};
struct WebTool {
  std::string text;
};
struct WebNote {
  std::string text;
};
struct WebEnd {};
using WebEv = std::variant<WebUser, WebReply, WebTool, WebNote, WebEnd>;

// What `mirror` calls after it queued an event, so that the frame loop's wait returns
// (none: nothing is called). Any thread.
void install_mirror_wake(void (*wake)());
// Queues an event for the tab; dropped while 5,000 wait. Any thread, never blocks for long.
void mirror(WebEv event);
// Takes every waiting event out at once (the dashboard's frame; tests).
std::vector<WebEv> take_mirrored();
// The web side's view of the dashboard, published each frame.
void publish(std::optional<std::string> model, std::string node_api_base);
// The published tab model: none before the first frame, then the tab's model or none.
std::optional<std::optional<std::string>> published_model();
// The published node API base, when there is one and it is not empty.
std::optional<std::string> published_api_base();
// Empties the snapshot and the queue (tests).
void reset_for_tests();

// The open web reply line of the conversation: none when closed.
using WebReplyMarker = std::optional<size_t>;
// Writes the events into the conversation: "🌐 " lines, one growing answer line per reply.
void apply_mirrored(std::vector<std::pair<std::string, std::string>>& lines, WebReplyMarker& marker,
                    const std::vector<WebEv>& events);

}  // namespace ormek_top::ai_bridge
