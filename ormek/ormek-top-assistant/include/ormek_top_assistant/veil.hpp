// The veil step of the assistant's requests to a model off this machine: masking the
// messages (a recovery phrase or secret key stops the send, every other sensitive span
// becomes a placeholder), restoring placeholders in tool-call arguments, the egress
// ledger's path and lines, and the on-device rewrite of a question before it leaves.
//
// Every caller masks first, builds its HTTP client, then records the request in the
// ledger just before sending it, so the ledger lists only what left. Settings are read
// afresh on every call.
//
// Threading: every function may run on any thread at once; a VeilMap belongs to one turn.
// rewrite_with and find_rewriter block on a loopback request (up to 90 s).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/runtime.hpp"
#include "ormek_veil/veil.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::vesk_moe {

// ------------------------------------------------------------------------- veil

// A request's masking: the placeholder map of the turn and the (kind, placeholder) pairs
// replaced, in message order.
struct Veiled {
  ormek_veil::VeilMap map;
  std::vector<ormek_veil::Replacement> redacted;
};

// Masks every message's "content" string in place (system text masked, never stopping the
// send); nothing is written anywhere. A recovery phrase or secret key in any other
// message, this machine's own wallet seed included, gives the stop text and leaves the
// messages unchanged; so does any failure while masking.
vesk_core::Result<Veiled, std::string> veil_mask(std::vector<vesk_codec::JsonValue>& messages,
                                                 std::string_view destination);
// veil_mask, then (with a ledger path) the request's ledger line, an append error ignored.
vesk_core::Result<ormek_veil::VeilMap, std::string> veil_outbound(std::vector<vesk_codec::JsonValue>& messages,
                                                                  std::string_view destination,
                                                                  const std::optional<std::string>& ledger);
// Every string inside the value (object keys aside) with the map's placeholders restored.
void rehydrate_json(vesk_codec::JsonValue& value, const ormek_veil::VeilMap& map);

// "{top_home_dir}/veil-egress.jsonl".
std::string veil_ledger_path();
// One ledger line for a request of `messages` (compact JSON, as sent): nothing without a
// path, else the append's error text.
vesk_core::Result<void, std::string> veil_ledger_record(const std::vector<vesk_codec::JsonValue>& messages,
                                                        std::string_view destination,
                                                        std::span<const ormek_veil::Replacement> redacted,
                                                        const std::optional<std::string>& ledger);
// veil_ledger_record with its error dropped.
void veil_ledger_step(const std::vector<vesk_codec::JsonValue>& messages, std::string_view destination,
                      std::span<const ormek_veil::Replacement> redacted, const std::optional<std::string>& ledger);
// The notice shown when a ledger line could not be written.
std::string ledger_failure_notice(std::string_view error);

// ---------------------------------------------------------------------- rewrite

// The local model that rewrites a question before it leaves this machine.
struct Rewriter {
  std::string base;   // loopback base URL, no trailing "/"
  std::string model;  // model tag
  bool operator==(const Rewriter&) const = default;
};
enum class RewriteMode : uint8_t { off = 0, on = 1, required = 2 };

// ORMEK_AI_REWRITE trimmed, ASCII case ignored: "0", "no", "off", "false" off; "strict",
// "require", "required" required; anything else on.
RewriteMode rewrite_mode();
// ORMEK_AI_REWRITE_URL (default the local server), which must name this machine, and
// ORMEK_AI_REWRITE_MODEL or the best installed rewriter; none otherwise.
std::optional<Rewriter> find_rewriter();
// The latest request rewritten by the local model, cleaned and with carried-over names
// masked; none on any failure or an unusable answer.
std::optional<std::string> rewrite_with(const Rewriter& rewriter, const History& history, std::string_view latest);
// The system instruction of the rewrite request.
extern const std::string_view kRewriteInstruction;
// Appended to a ledger destination when the question was rewritten on this machine.
inline constexpr std::string_view kRewrittenSuffix = " [rewritten on-device]";

// A streamed turn that sends only an on-device rewrite of the question (no history), its
// ledger lines marked as rewritten; otherwise chat_stream.
void chat_stream_rewritten(const std::string& model, const std::string& rewritten, const std::string& extra_system,
                           const StreamSender& events);

}  // namespace ormek_top::vesk_moe
