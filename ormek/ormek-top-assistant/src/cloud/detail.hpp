// The cloud turn's pieces that carry the JSON value's types: one round's decoded answer
// (`Turn`, fed one server-sent event at a time), the reader of a round's streamed body,
// the tool list and schema map built once per turn, the input check and the tool round.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/tools.hpp"
#include "ormek_top_assistant/cloud.hpp"
#include "ormek_veil/veil.hpp"

namespace ormek_top::claude_ai::detail {

// The most an answer may hold: a longer stream line ends the answer as a read error, a
// tool input longer than this is a bad input, an index above kMaxIndex is no index.
inline constexpr size_t kMaxLine = 1u << 20;
inline constexpr size_t kMaxToolInput = 1u << 20;
inline constexpr uint64_t kMaxIndex = 1023;
inline constexpr size_t kReadBuffer = 8192;
inline constexpr size_t kToolsPerRound = 4;
inline constexpr size_t kResultCut = 2000;
inline constexpr int kMaxRounds = 4;

// A piece of streamed text: a view into the event it came from, valid as long as that event.
struct Piece {
  enum class Kind { Text, Thinking } kind = Kind::Text;
  std::string_view text;
  bool operator==(const Piece&) const = default;
};

// One round's answer as the stream built it.
struct Turn {
  std::vector<std::optional<boost::json::object>> blocks;
  std::map<uint64_t, std::string> partial_inputs;
  std::map<std::string, std::string> bad_inputs;  // tool-use id -> raw input
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  // The round's text, thinking and signatures passed vesk_moe::detail::kMaxAnswerBytes: what
  // would pass it was dropped, and the round is over.
  bool too_long = false;

  // Applies one decoded event; the text pieces it carried, in order (views into `event`).
  std::vector<Piece> feed(const boost::json::value& event);
  // What a text_delta event for block `index` does: its text appended to that block (when
  // the block was started); the piece it carried (a view of `text`), none when empty.
  std::optional<Piece> text_delta(uint64_t index, std::string_view text);

 private:
  // Counts `n` more bytes of text kept for the round; false (and too_long) past the cap.
  bool take(size_t n);

  std::set<uint64_t> overlong_;  // indices whose joined input passed the limit
  size_t input_bytes_ = 0;       // joined input bytes of this round
  size_t answer_bytes_ = 0;      // text, thinking and signature bytes kept in `blocks`
};

// The index of an event: a non-negative integer up to kMaxIndex, else none.
std::optional<uint64_t> event_index(const boost::json::value& event);

// What reading a round's body gave.
struct RoundRead {
  Turn turn;
  bool receiver_gone = false;
};
// A text delta payload in the exact compact form the Messages API streams, read without
// building the event: {"type":"content_block_delta","index":N,"delta":{"type":"text_delta",
// "text":"..."}} with N at most kMaxIndex and a text of valid UTF-8 whose only escapes are the
// one-character ones. Anything else gives none (the caller then parses the event whole).
// `text` views the payload, or `scratch` when the text held escapes.
struct TextDelta {
  uint64_t index = 0;
  std::string_view text;
};
std::optional<TextDelta> compact_text_delta(std::string_view payload, std::string& scratch);

// Feeds one body line into the round: data lines only, trimmed, JSON only. False once
// reading should stop (message_stop or a receiver gone).
class RoundReader {
 public:
  RoundReader(const ormek_veil::VeilMap& map, const vesk_moe::StreamSender& events) : map_(map), events_(events) {}
  bool line(std::string_view line);
  // Releases the rehydrator's tail; the round's result.
  RoundRead finish();
  Turn& turn() { return read_.turn; }

 private:
  // The piece restored and sent; false when the receiver is gone.
  bool emit(const Piece& p);

  const ormek_veil::VeilMap& map_;
  const vesk_moe::StreamSender& events_;
  ormek_veil::StreamRehydrator rehydrator_;
  RoundRead read_;
  std::string scratch_;  // an escaped text delta's text
};

// The Messages API's tool list and the parameter schema of each tool, from the catalogue.
struct CloudTools {
  boost::json::array list;
  std::map<std::string, boost::json::value, std::less<>> schemas;
};
CloudTools cloud_tools(const boost::json::array& defs);

// The first problem of `input` against `schema`, or none.
std::optional<std::string> input_problem(const boost::json::value& input, const boost::json::value& schema);

// The text cut to at most `limit` bytes, ending on a character boundary.
std::string cut_on_char(std::string_view text, size_t limit);

// A proposal's amount: a number, or a text such as "1,5" read with "," as "."; 0 otherwise.
double proposal_amount(const boost::json::value* amount);

// The cloud messages of the masked message list (the first being the system message).
boost::json::array cloud_messages(const boost::json::array& masked);

// What a tool round left behind.
struct ToolRoundOutcome {
  bool ended = false;  // an Action was sent, or a send failed: the turn is over
  std::vector<ormek_veil::Replacement> masked;
};
struct ToolRoundInputs {
  const Turn& turn;
  boost::json::array& messages;
  const std::vector<ai_tools::Scope>& granted;
  const CloudTools& tools;
  ormek_veil::VeilMap& map;
  const std::vector<std::string>& user_texts;
  std::string_view node_api_base;
  const vesk_moe::StreamSender& events;
};
ToolRoundOutcome tool_round(const ToolRoundInputs& in);

// The request body of one round (members in ascending order).
boost::json::object request_body(const std::string& model, std::string_view system, const boost::json::array& messages,
                                 const boost::json::array& tools, bool fallback);
bool takes_fallback(std::string_view model);

// The installed seams, each empty member filled with its stand-in.
TurnSeams turn_seams();

// The veil step of the first request: every message masked in place (the system message
// pseudonymized, the others gated), the send recorded; the map, or the refusal text.
std::variant<ormek_veil::VeilMap, std::string> veil_messages(boost::json::array& messages, std::string_view destination,
                                                             const std::optional<std::string>& ledger_path);
// One more request of the turn recorded in the egress ledger (nothing without a path).
void ledger_step(const boost::json::array& messages, std::string_view destination,
                 const std::vector<ormek_veil::Replacement>& redacted, const std::optional<std::string>& ledger_path);
// "{top_home_dir}/veil-egress.jsonl".
std::string ledger_path();

// The key replaced by its masked form wherever a peer's text repeats it.
std::string without_key(std::string text, std::string_view key);

// ORMEK_AI_REWRITE: 0 off, 1 on (the default), 2 required.
int rewrite_mode();

// The base keeps the key off the wire in the clear: https://, or a host on this machine.
bool safe_api_base(std::string_view base);

// The route decision of route() for a given API base and proxy answer.
vesk_moe::AiRoute decide_route(std::string_view api_base, vesk_core::Result<std::optional<std::string>, std::string> proxy,
                               bool require_tor);

}  // namespace ormek_top::claude_ai::detail
