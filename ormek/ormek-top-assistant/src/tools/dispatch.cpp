// What the model may do with a step's tool calls: unknown names and scopes not granted are
// refused, actions go to the tab for the person's yes, a payment proposal runs only with the
// person's own recipient and amount, and read results go back cut and (off-device) masked.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "tools/detail.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::ai_tools {

namespace {

using Kind = JsonValue::Kind;

// Both reasons go to two readers: the person sees them in a notice and the model gets them as the
// tool's result, which is why they tell it what to ask next.
constexpr std::string_view kRecipientReason =
    "that address was not typed by the user in this conversation; ask the user to paste the recipient's address";
constexpr std::string_view kAmountReason = "that amount was not typed by the user; ask the user for the exact amount";
// In bytes of compact JSON, applied before masking. A longer result ends somewhere inside its JSON
// and reaches the model as plain text content.
constexpr size_t kToolResultCap = 2000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only; the bytes of other characters pass through, so both sides of a
// comparison are treated alike.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A refusal is packed as an ordinary tool result, {"error": reason}, so the model can react to it
// in the next step and the turn does not have to stop.
std::string refusal_content(std::string_view reason) {
  JsonValue v = JsonValue::object();
  v.members["error"] = JsonValue::string(std::string(reason));
  return vesk_moe::detail::compact(v);
}

JsonValue tool_message(std::string_view name, std::string content) {
  JsonValue m = JsonValue::object();
  m.members["role"] = JsonValue::string("tool");
  m.members["tool_name"] = JsonValue::string(std::string(name));
  m.members["content"] = JsonValue::string(std::move(content));
  return m;
}

// Looks two levels down and gives null when either member is absent. The result points into v and
// is valid only as long as v is unchanged.
const JsonValue* pointer(const JsonValue& v, std::string_view a, std::string_view b) {
  const JsonValue* x = vesk_codec::member_of(v, a);
  return x ? vesk_codec::member_of(*x, b) : nullptr;
}

std::mutex g_veil_mu;
// Agent turns run on detached threads and may read the veil's seams while the process
// exits: they are never destroyed.
VeilSeams& veil_cell() {
  static VeilSeams& v = *new VeilSeams;
  return v;
}

}  // namespace

void install_veil_seams(VeilSeams seams) {
  std::lock_guard l(g_veil_mu);
  veil_cell() = std::move(seams);
}

// Returns a copy made under the lock, so the seams are called without holding it and a later
// install does not change a turn that has already started.
VeilSeams veil_seams() {
  std::lock_guard l(g_veil_mu);
  return veil_cell();
}

// The text the person is asked to confirm. An action without a line here would show its bare tool
// name.
std::string action_summary(std::string_view name) {
  if (name == "ormek_create_wallet") return "create a NEW ORMEK wallet on this node";
  if (name == "ormek_start_mining") return "START mining ORMEK on this node";
  if (name == "ormek_stop_mining") return "STOP mining on this node";
  return std::string(name);
}

// Reads the unsigned numbers out of free text, with at most one decimal point or comma each. "send
// 1,5 now" gives 1.5, and "1.2.3" gives 1.2 and 3, because the second point ends the first token.
std::vector<double> numbers_in(std::string_view text) {
  // Only ASCII bytes are digits, points or commas, so a byte walk sees the same tokens as a
  // walk over characters: no byte of a multi-byte character is below 0x80.
  std::vector<double> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::string token(1, text[i++]);
    bool point = false;
    while (i < text.size()) {
      const char c = text[i];
      if (is_digit(c)) {
        token += c;
        ++i;
      } else if ((c == '.' || c == ',') && !point && i + 1 < text.size() && is_digit(text[i + 1])) {
        // A comma is stored as a point because from_chars reads only the point as decimal
        // separator, whatever the locale.
        token += '.';
        point = true;
        ++i;
      } else {
        break;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // A run of digits too long for a double still reads as its nearest value.
    if (ec == std::errc::result_out_of_range) d = HUGE_VAL;
    (void)p;
    out.push_back(d);
  }
  return out;
}

// Gives nothing when the proposal may go ahead, otherwise the reason for refusing it. The
// recipient has to occur in one of the user's texts, ignoring ASCII case, and the amount has to
// equal a number in one of them; the two may come from different messages.
std::optional<std::string> proposal_matches_user(std::string_view to, double amount,
                                                 const std::vector<std::string>& user_texts) {
  const std::string want = lower_ascii(vesk_moe::detail::utrim(to));
  // An empty string is found in every text, so without this check a proposal with no recipient
  // would pass the search below.
  if (want.empty()) return std::string(kRecipientReason);
  bool found = false;
  for (const std::string& t : user_texts) {
    if (lower_ascii(t).find(want) != std::string::npos) {
      found = true;
      break;
    }
  }
  if (!found) return std::string(kRecipientReason);
  // An infinite amount would make the tolerance infinite as well, and then any number the user
  // typed would match.
  if (!std::isfinite(amount)) return std::string(kAmountReason);
  // Allows for rounding in doubles: up to an amount of 1 the margin is 1e-9, above that it grows
  // in proportion, so 5000 allows 0.000005.
  const double tolerance = std::max(std::fabs(amount), 1.0) * 1e-9;
  for (const std::string& t : user_texts) {
    for (double n : numbers_in(t))
      if (std::fabs(n - amount) <= tolerance) return std::nullopt;
  }
  return std::string(kAmountReason);
}

// Steps back while the byte at the cut is a UTF-8 continuation byte. With a cap of 2000 and a
// three-byte character starting at byte 1999, the cut moves from 2000 to 1999 and the character is
// dropped whole.
std::string_view cut_on_char(std::string_view text, size_t cap) {
  if (text.size() <= cap) return text;
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Works on a copy and goes down through arrays and objects. Object keys, numbers and other values
// stay as they are.
JsonValue restore_strings(const JsonValue& value, const ormek_veil::VeilMap& map) {
  JsonValue out = value;
  switch (out.kind) {
    case Kind::String:
      out.text = ormek_veil::rehydrate(out.text, map);
      break;
    case Kind::Array:
      for (JsonValue& item : out.items) item = restore_strings(item, map);
      break;
    case Kind::Object:
      for (auto& [k, v] : out.members) v = restore_strings(v, map);
      break;
    default:
      break;
  }
  return out;
}

// Works through the calls in order and appends one tool message for each call it refuses or runs,
// so the model finds an answer to each. When it returns ended, the remaining calls are dropped,
// and the caller must not send another request.
Dispatched dispatch_calls(const std::vector<JsonValue>& calls, DispatchCtx& ctx) {
  for (const JsonValue& call : calls) {
    const JsonValue* n = pointer(call, "function", "name");
    // A missing name, or one that is not a string, becomes empty and is refused as unknown just
    // below.
    const std::string name = n && n->kind == Kind::String ? n->text : std::string();
    if (!is_known_tool(name)) {
      if (!ctx.events.send(vesk_moe::EvNotice{"🔒 the model asked for a tool that does not exist — refused"}))
        return Dispatched::ended;
      ctx.messages.push_back(tool_message("unknown", refusal_content("no such tool; use only the tools you were given")));
      continue;
    }
    // Arguments may arrive as an object or as a string holding JSON; both end up as a value here.
    // A string that does not parse leaves an empty object, and the tool then runs as if no
    // arguments were given.
    JsonValue args = JsonValue::object();
    if (const JsonValue* a = pointer(call, "function", "arguments")) {
      if (a->kind == Kind::String) {
        auto parsed = vesk_moe::detail::parse_json(a->text);
        if (parsed) args = std::move(*parsed);
      } else {
        args = *a;
      }
    }
    const Scope scope = scope_of(name);
    // The model was offered only granted tools, but it can still name another one from the
    // catalogue, so the scope is checked again on the call itself.
    if (std::find(ctx.granted.begin(), ctx.granted.end(), scope) == ctx.granted.end()) {
      const std::string reason =
          fmt::format("not permitted: the '{}' scope is not granted to a model off this device", scope_name(scope));
      if (!ctx.events.send(vesk_moe::EvNotice{fmt::format("🔒 {} refused — {}", name, reason)})) return Dispatched::ended;
      ctx.messages.push_back(tool_message(name, refusal_content(reason)));
      continue;
    }
    // The model saw placeholders, while the node, the confirmation and the check against the
    // user's own words need the real values. It therefore comes before all three, and after the
    // refusals, which do not need the arguments.
    if (ctx.veil) args = restore_strings(args, *ctx.veil);
    if (scope_of(name) == kActions) {
      // Nothing is carried out here: the tab gets the action with its summary and arguments, and
      // the turn ends without a tool result. Whether the event arrived makes no difference, as the
      // turn is over either way.
      ctx.events.send(vesk_moe::EvAction{name, action_summary(name), vesk_moe::detail::compact(args)});
      return Dispatched::ended;
    }
    if (name == "ormek_propose_private_send") {
      if (auto reason = proposal_matches_user(proposal_recipient(args), proposal_amount(args), ctx.user_texts)) {
        if (!ctx.events.send(vesk_moe::EvNotice{fmt::format("🔒 payment proposal refused — {}", *reason)}))
          return Dispatched::ended;
        ctx.messages.push_back(tool_message(name, refusal_content(*reason)));
        continue;
      }
    }
    ReadResult r = ctx.run(name, args, ctx.node_base);
    if (!ctx.events.send(vesk_moe::EvNotice{r.note})) return Dispatched::ended;
    const std::string full = vesk_moe::detail::compact(r.value);
    std::string content(cut_on_char(full, kToolResultCap));
    if (ctx.veil) {
      // Uses the turn's own map, the one that restores the streamed answer, so placeholders put in
      // here can be turned back when the model repeats them. The replacements are collected for
      // the ledger entry of the next request.
      ormek_veil::Masked m = ormek_veil::pseudonymize(content, *ctx.veil);
      content = std::move(m.text);
      for (auto& p : m.replaced) ctx.masked.push_back(std::move(p));
    }
    ctx.messages.push_back(tool_message(name, std::move(content)));
  }
  return Dispatched::go_on;
}

}  // namespace ormek_top::ai_tools
