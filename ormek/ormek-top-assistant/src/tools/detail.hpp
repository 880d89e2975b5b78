// The assistant tools' pieces that carry JSON values: the read tools, the dispatch of a
// step's tool calls, the balance events, and the seam through which an off-device turn is
// masked and recorded. Shared by the ai_* sources and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_assistant/tools.hpp"
#include "ormek_veil/veil.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::ai_tools {

using vesk_codec::JsonValue;

// ------------------------------------------------------------------ read tools

inline constexpr size_t kReadBodyCap = 4u << 20;  // one node answer
inline constexpr uint64_t kReadTimeoutSecs = 15;

// A tool's JSON result for the model and its one-line note for the person.
struct ReadResult {
  JsonValue value;
  std::string note;
};

// One GET of base + path (15 s, body <= 4 MiB): the parsed JSON answer, or the error text.
vesk_core::Result<JsonValue, std::string> get(std::string_view base, std::string_view path);
// At most 16 characters unchanged; longer: the first 8, "…", the last 4.
std::string short_text(std::string_view text);
// A coin amount from base units (a decimal string or a JSON number), 10^10 a coin.
std::optional<double> glyphs_to_ormek(const JsonValue& value);
// Runs a read tool or the proposal tool; every failure is an error result.
ReadResult run_read(std::string_view name, const JsonValue& args, std::string_view base);
// The same over another GET (the fuzz target's answers).
using Getter = std::function<vesk_core::Result<JsonValue, std::string>(std::string_view base, std::string_view path)>;
ReadResult run_read_with(std::string_view name, const JsonValue& args, std::string_view base, const Getter& get);

// The proposal's recipient (`to` when a string) and amount (a number, or a decimal text
// with "," as a point; 0 otherwise).
std::string proposal_recipient(const JsonValue& args);
double proposal_amount(const JsonValue& args);

// ------------------------------------------------------------------- dispatch

// What an off-device turn needs of the prompt veil, installed once before any turn. Without
// `outbound` nothing is sent off this machine.
struct VeilSeams {
  // Masks every message in place with `map` and records the send; a refusal text stops it.
  std::function<std::optional<std::string>(std::vector<JsonValue>& messages, const std::string& label,
                                           const std::string& ledger, ormek_veil::VeilMap& map)>
      outbound;
  // Records the next request of the turn (after a tool step).
  std::function<void(const std::vector<JsonValue>& messages, const std::string& label,
                     const std::vector<ormek_veil::Replacement>& masked, const std::string& ledger)>
      ledger_step;
  // The egress ledger's path (empty: none).
  std::function<std::string()> ledger_path;
  // 0 off, 1 on, 2 required (empty: on).
  std::function<int()> rewrite_mode;
  // The question rewritten by an on-device model; none when no rewriter answered.
  std::function<std::optional<std::string>(const vesk_moe::History& history, const std::string& question)> rewrite;
};
void install_veil_seams(VeilSeams seams);
VeilSeams veil_seams();

// The turn state a dispatch reads and extends.
struct DispatchCtx {
  std::vector<JsonValue>& messages;
  const std::vector<Scope>& granted;
  const std::vector<std::string>& user_texts;
  std::string_view node_base;
  ormek_veil::VeilMap* veil;  // the turn's map when the veil is active
  std::vector<ormek_veil::Replacement>& masked;
  const vesk_moe::StreamSender& events;
  // The read tools (run_read unless a test gives its own).
  std::function<ReadResult(std::string_view, const JsonValue&, std::string_view)> run = run_read;
};

enum class Dispatched { go_on, ended };
// Handles a step's kept calls in order; ended after an Action or an undeliverable event.
Dispatched dispatch_calls(const std::vector<JsonValue>& calls, DispatchCtx& ctx);
// Placeholders of `map` restored in every string of the value.
JsonValue restore_strings(const JsonValue& value, const ormek_veil::VeilMap& map);
// The longest prefix of at most `cap` bytes that ends on a character boundary.
std::string_view cut_on_char(std::string_view text, size_t cap);

// ------------------------------------------------------------------ balance

// The event's `balance` when it is a decimal string ("+" allowed) that fits in 64 bits.
std::optional<uint64_t> pushed_balance(const JsonValue& event);
// Stores a value in the process's balance cell.
void store_balance(uint64_t base_units);

}  // namespace ormek_top::ai_tools

namespace ormek_top::ai_tools::detail {

// The balance stream's outside world: the base and wallet it reads, its sleeps and its
// check clock (tests scale both), and whether to go on after a sleep.
struct BalanceStreamDeps {
  std::function<std::string()> base;
  std::function<std::string()> wallet;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool()> keep_going;
};
BalanceStreamDeps real_balance_deps();
// The stream loop over `deps`; returns when its client cannot be built or keep_going says no.
void balance_stream_with(const BalanceStreamDeps& deps);
// Tests: the balance cell back to empty.
void reset_balance_for_tests();

}  // namespace ormek_top::ai_tools::detail
