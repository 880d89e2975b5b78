// vesk-moe's pieces that carry the HTTP client's and the JSON value's types: the clients
// of the status requests and of chat requests, the options object of a chat request, and
// the small text and setting helpers the vesk_moe sources share. Test hooks at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/runtime.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::vesk_moe {

// A blocking client: the whole request `seconds`, connecting 2 s, the system's proxy
// settings. Falls back to the client's defaults with a 30 s request time-out; fails only
// when even that handle cannot be made.
vesk_core::Result<vesk_http_client::Client, std::string> client_with_timeout(uint64_t seconds);
// The client of model calls on `route`, or the text to show as the answer. Local: loopback
// peers only (a name that resolves elsewhere is refused before connecting), no proxy of any
// kind. Proxy: every request through the SOCKS proxy, connecting 45 s. Direct: the system's
// proxy settings. The whole request takes at most chat_timeout_secs().
vesk_core::Result<vesk_http_client::Client, std::string> chat_client(const AiRoute& route);
// The "options" member of a chat request: {"num_ctx": n}.
vesk_codec::JsonValue chat_options(const std::vector<vesk_codec::JsonValue>& messages,
                                   const std::vector<vesk_codec::JsonValue>* tools);
// The text for a request that got no answer: timed out, not opened, or anything else.
std::string transport_error_message(const vesk_http_client::Failure& error);

namespace detail {

inline constexpr size_t kMaxBody = 16u << 20;  // a chat or status answer
inline constexpr size_t kMaxLine = 1u << 20;   // one streamed line
// The text and thinking one streamed answer may bring; the stream is cut where it passes.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;
inline constexpr std::string_view kAnswerCutText = "\n\n⚠ the answer reached its length limit.";

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Without Unicode white space at both ends.
std::string_view utrim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool contains(std::string_view hay, std::string_view needle);
// The first `n` characters (code points) of valid UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string first_chars(std::string_view s, size_t n);
// The model-name rule: 1..128 bytes of ASCII letters, digits and "-._/:", no "..", no leading "/".
bool is_model_name(std::string_view name);

// The installed seams (copies; empty members when none were installed).
ChatSeams seams();

// The system prompt followed by `extra`, the history, then the question as a user message.
std::vector<vesk_codec::JsonValue> chat_messages(const History& history, const std::string& question,
                                                 const std::string& extra_system);
// {"model", "messages", "stream", "options"} and "think" when think_override() says so.
vesk_codec::JsonValue chat_body(const std::string& model, std::vector<vesk_codec::JsonValue> messages, bool stream);
std::string compact(const vesk_codec::JsonValue& v);
// The parsed value, or the reader's error text.
vesk_core::Result<vesk_codec::JsonValue, std::string> parse_json(std::string_view text);
// The installed names of a "/api/tags" body, newest first (empty for anything unreadable).
std::vector<std::string> models_from_tags(std::string_view body);
// A chat answer of a success status: the answer without think blocks, the reasoning so far
// when there is only that, or the text saying why there is none.
vesk_core::Result<std::string, std::string> answer_from_body(std::string_view body, std::string_view model);

// The standard reason phrase of an HTTP status ("Internal Server Error").
std::string_view reason_phrase_of(uint16_t status);

// ai_proxy with the Tor ports to probe given (tests probe their own listeners).
vesk_core::Result<std::optional<std::string>, std::string> ai_proxy_probing(const std::vector<uint16_t>& ports);
AiRoute current_ai_route_probing(const std::vector<uint16_t>& ports);

// Tests: the remote-server warning may fire again; the context-window mark back to 0.
void reset_remote_warning_for_tests();
void reset_ctx_floor_for_tests();

}  // namespace detail
}  // namespace ormek_top::vesk_moe
