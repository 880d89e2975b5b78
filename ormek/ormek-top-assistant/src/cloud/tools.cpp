// The cloud turn's tools: the Messages API's tool list, the input check against each
// tool's schema, and the round that answers the model's tool calls.
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdlib>

#include "cloud/detail.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::claude_ai::detail {

namespace json = boost::json;

namespace {

// A missing key and a value that is not a string both give an empty view, so callers cannot tell
// them apart. The view points into the object and lasts only as long as the object does.
std::string_view str_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// These tools are not run here: tool_round sends the call out as an EvAction and ends the round.
bool is_action_tool(std::string_view name) {
  return name == "ormek_start_mining" || name == "ormek_stop_mining" || name == "ormek_create_wallet";
}

// An integer must have been parsed as one: 5 passes for "integer", 5.0 is held as a double and
// passes only for "number". A type name not listed accepts any value.
bool accepted_as(std::string_view type, const json::value& v) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_int64() || v.is_uint64();
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return true;
}

}  // namespace

// Takes a number or a numeric string and gives 0 for everything it cannot read. A comma counts as
// the decimal point: "0,5" becomes "0.5" and gives 0.5, while "1,000.5" becomes "1.000.5" and
// gives 0.
double proposal_amount(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return 0;
  std::string t(vesk_core::trim_unicode_whitespace(v->get_string()));
  for (char& c : t)
    if (c == ',') c = '.';
  if (t.empty()) return 0;
  double out = 0;
  // from_chars ignores the locale and stops at the first character that does not fit, so the end
  // pointer must reach the end of the text: "5 coins" gives 0, not 5.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() ? out : 0;
}

namespace {

json::object tool_result(std::string_view id, std::string_view content, bool is_error) {
  json::object r;
  r["content"] = content;
  if (is_error) r["is_error"] = true;
  r["tool_use_id"] = id;
  r["type"] = "tool_result";
  return r;
}

// The assistant message's content: the blocks there are, in order; with a "fallback" block
// only text and fallback blocks before the last one stay.
json::array assistant_content(const Turn& turn) {
  // Blocks may be unset; the indices below count only the ones that are present.
  std::vector<const json::object*> present;
  for (const auto& b : turn.blocks)
    if (b) present.push_back(&*b);
  // The size stands for "no fallback block", since no index can reach it.
  size_t last_fallback = present.size();
  for (size_t i = 0; i < present.size(); ++i)
    if (str_of(*present[i], "type") == "fallback") last_fallback = i;
  json::array content;
  for (size_t i = 0; i < present.size(); ++i) {
    const std::string_view type = str_of(*present[i], "type");
    // With tool_use, text, fallback, tool_use the last fallback is at 2: the tool_use at 0 is left
    // out, the other three stay.
    if (last_fallback < present.size() && i < last_fallback && type != "text" && type != "fallback") continue;
    content.emplace_back(*present[i]);
  }
  return content;
}

// Every string inside the value with the placeholders restored.
void rehydrate_value(json::value& v, const ormek_veil::VeilMap& map) {
  // Only values change: object keys, numbers, booleans and nulls stay as they are. Arrays and
  // objects are walked recursively and edited in place.
  if (v.is_string()) {
    v = json::string(ormek_veil::rehydrate(v.get_string(), map));
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) rehydrate_value(item, map);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) rehydrate_value(m.value(), map);
  }
}

}  // namespace

// Gives at most limit bytes without splitting a UTF-8 character. Bytes of the form 10xxxxxx
// continue a character, so the cut moves back to a lead byte: "abc€" is 6 bytes, and with limit 4
// the cut moves from 4 to 3 and leaves "abc".
std::string cut_on_char(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// Turns definitions nested under "function" into the flat form of the Messages API and keeps each
// schema by tool name for input_problem. Entries without a function object or a name are skipped.
CloudTools cloud_tools(const json::array& defs) {
  CloudTools out;
  for (const auto& entry : defs) {
    const auto* e = entry.if_object();
    const auto* fv = e != nullptr ? e->if_contains("function") : nullptr;
    const auto* f = fv != nullptr ? fv->if_object() : nullptr;
    if (f == nullptr) continue;
    const auto* name = f->if_contains("name");
    if (name == nullptr) continue;
    const auto* desc = f->if_contains("description");
    const auto* params = f->if_contains("parameters");
    json::object tool;
    tool["description"] = desc != nullptr ? *desc : json::value(json::string());
    tool["eager_input_streaming"] = true;
    tool["input_schema"] = params != nullptr ? *params : json::value(json::object{{"type", "object"}, {"properties", json::object()}});
    tool["name"] = *name;
    out.list.emplace_back(std::move(tool));
    // A tool without parameters is listed with an empty object schema but stored as {}, against
    // which input_problem accepts any JSON object.
    if (name->is_string()) out.schemas[std::string(name->get_string())] = params != nullptr ? *params : json::value(json::object());
  }
  return out;
}

// Returns nullopt when the input passes, otherwise the first problem as text for the notice and
// for the model. Only the top level is checked: nested values are not looked into, and fields the
// schema does not name pass.
std::optional<std::string> input_problem(const json::value& input, const json::value& schema) {
  if (!input.is_object()) return "the input is not a JSON object";
  const json::object& in = input.get_object();
  const auto* s = schema.if_object();
  if (s == nullptr) return std::nullopt;
  if (const auto* req = s->if_contains("required"); req != nullptr && req->is_array())
    for (const auto& field : req->get_array())
      if (field.is_string() && !in.contains(field.get_string()))
        return "missing required field `" + std::string(field.get_string()) + "`";
  const auto* pv = s->if_contains("properties");
  const auto* props = pv != nullptr ? pv->if_object() : nullptr;
  if (props == nullptr) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& m : in) names.push_back(m.key());
  // Sorted, so that with several wrong fields the one reported does not depend on the order in
  // which the model wrote them.
  std::sort(names.begin(), names.end());
  for (std::string_view field : names) {
    const auto* dv = props->if_contains(field);
    const auto* d = dv != nullptr ? dv->if_object() : nullptr;
    if (d == nullptr) continue;
    const std::string_view type = str_of(*d, "type");
    // A "type" that is missing, a list of types or an unknown word is not checked.
    if (type != "string" && type != "number" && type != "integer" && type != "boolean" && type != "object" && type != "array")
      continue;
    if (!accepted_as(type, in.at(field))) return "field `" + std::string(field) + "` should be a " + std::string(type);
  }
  return std::nullopt;
}

// Appends the assistant message, then one user message with a result for each tool call. When a
// notice cannot be sent or an action tool comes up, it returns early with ended set; the user
// message is then not appended, so the conversation is left with unanswered calls.
ToolRoundOutcome tool_round(const ToolRoundInputs& in) {
  ToolRoundOutcome out;
  const TurnSeams seams = turn_seams();
  in.messages.emplace_back(json::object{{"content", assistant_content(in.turn)}, {"role", "assistant"}});
  json::array results;
  size_t number = 0;
  auto notice = [&](std::string text) { return in.events.send(vesk_moe::EvNotice{std::move(text)}); };
  for (const auto& b : in.turn.blocks) {
    if (!b || str_of(*b, "type") != "tool_use") continue;
    // Refused calls count towards the limit too. Calls beyond it still get an error result,
    // because the API expects one for every tool_use block.
    ++number;
    const std::string id(str_of(*b, "id"));
    const std::string name(str_of(*b, "name"));
    if (number > kToolsPerRound) {
      results.emplace_back(tool_result(id, "not run: at most " + std::to_string(kToolsPerRound) + " tools per step", true));
      continue;
    }
    // Looked up by call id, before the block's own input is used; the text stored for it goes back
    // to the model as the error.
    if (auto bad = in.turn.bad_inputs.find(id); bad != in.turn.bad_inputs.end()) {
      if (!notice("🔒 " + name + ": the tool input was not valid JSON — not run")) return {.ended = true, .masked = {}};
      results.emplace_back(tool_result(id, json::serialize(json::object{{"INVALID_JSON", bad->second}}), true));
      continue;
    }
    if (!ai_tools::is_known_tool(name)) {
      if (!notice("🔒 Claude asked for a tool that does not exist — refused")) return {.ended = true, .masked = {}};
      results.emplace_back(tool_result(id, "no such tool; use only the tools you were given", true));
      continue;
    }
    const ai_tools::Scope scope = ai_tools::scope_of(name);
    // The scope is checked at the call itself, whatever tool list the model was given.
    if (std::find(in.granted.begin(), in.granted.end(), scope) == in.granted.end()) {
      const std::string reason = "not permitted: the '" + std::string(ai_tools::scope_name(scope)) +
                                 "' scope is not granted to a model off this device";
      if (!notice("🔒 " + name + " refused — " + reason)) return {.ended = true, .masked = {}};
      results.emplace_back(tool_result(id, reason, true));
      continue;
    }
    const auto* iv = b->if_contains("input");
    // A copy, so restoring the placeholders below leaves the turn's block untouched. A call
    // without input is treated as {}.
    json::value input = iv != nullptr ? *iv : json::value(json::object());
    const auto schema = in.tools.schemas.find(name);
    static const json::value kEmptySchema = json::object();
    if (auto problem = input_problem(input, schema != in.tools.schemas.end() ? schema->second : kEmptySchema)) {
      if (!notice("🔒 " + name + ": " + *problem + " — not run")) return {.ended = true, .masked = {}};
      results.emplace_back(tool_result(id, "invalid input: " + *problem, true));
      continue;
    }
    // Comes after the schema check, so the refusals above are worded from the input as the model
    // wrote it, placeholders included. From here on the input holds the restored values.
    rehydrate_value(input, in.map);
    // The result of send is ignored because the round ends either way; later calls in the same
    // turn are not looked at.
    if (is_action_tool(name)) {
      (void)in.events.send(vesk_moe::EvAction{name, seams.action_summary(name), json::serialize(input)});
      return {.ended = true, .masked = {}};
    }
    if (name == "ormek_propose_private_send") {
      // input_problem has already made sure that the input is an object, so get_object cannot
      // fail.
      const json::object& o = input.get_object();
      const std::string to(str_of(o, "to"));
      // A returned reason refuses the proposal; without one the call goes on to run_read like the
      // other tools. An unreadable amount arrives here as 0.
      if (auto reason = seams.proposal_check(to, proposal_amount(o.if_contains("amount")), in.user_texts)) {
        if (!notice("🔒 payment proposal refused — " + *reason)) return {.ended = true, .masked = {}};
        results.emplace_back(tool_result(id, *reason, true));
        continue;
      }
    }
    auto [result, status] = seams.run_read(name, json::serialize(input), in.node_api_base);
    if (!notice(std::move(status))) return {.ended = true, .masked = {}};
    // The cut comes first, so kResultCut limits the raw result, and the masked text may differ in
    // length. What was replaced is gathered over all calls of the round for the caller.
    ormek_veil::Masked masked = ormek_veil::pseudonymize(cut_on_char(result, kResultCut), in.map);
    out.masked.insert(out.masked.end(), masked.replaced.begin(), masked.replaced.end());
    results.emplace_back(tool_result(id, masked.text, false));
  }
  in.messages.emplace_back(json::object{{"content", std::move(results)}, {"role", "user"}});
  return out;
}

}  // namespace ormek_top::claude_ai::detail
