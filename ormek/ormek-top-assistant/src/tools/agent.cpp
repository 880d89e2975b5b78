// One tool-calling turn with a local-server model: the request with the tool definitions,
// the streamed answer, up to four steps of tool calls, and the plain chat when the server
// refuses tools. Off this device every message is masked through the veil first and the
// answer restored as it streams; without the veil nothing leaves.

#include <fmt/format.h>

#include <boost/json.hpp>

#include "tools/detail.hpp"
#include "ormek_top_assistant/commands.hpp"
#include "ormek_top_assistant/models.hpp"
#include "vesk_http_client/client.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::ai_tools {

namespace hc = vesk_http_client;

namespace {

constexpr std::string_view kToolsParagraph =
    "\n\nTOOLS: you can call ORMEK wallet tools. Use one whenever the user needs a LIVE number (balance, height, "
    "supply, pools, mining, privacy pool). Never invent a number. If the user's request is missing a wallet address "
    "or an amount, ASK — never guess, never use a placeholder. Copy addresses exactly, every character. Actions "
    "(create wallet, start/stop mining) are confirmed by the user, so just call them when asked. Never ask for, "
    "accept or repeat a seed or secret key.";

// Each step is one request plus the tool calls it brings back, so a turn makes at most 4 requests
// and runs at most 4 × 4 = 16 calls. The closing error in step() spells the number 4 out as text,
// so the two have to change together.
constexpr int kMaxSteps = 4;
constexpr size_t kMaxKeptCalls = 4;
// What one step keeps of an answer before it ends as on a read error.
constexpr size_t kMaxCallsPerStep = 64;
using vesk_moe::detail::kMaxAnswerBytes;

JsonValue message(std::string role, std::string content) {
  JsonValue m = JsonValue::object();
  m.members["role"] = JsonValue::string(std::move(role));
  m.members["content"] = JsonValue::string(std::move(content));
  return m;
}

// Carries the catalogue from Boost.JSON to JsonValue by way of its text, because the request body
// is built from JsonValue. If that text did not parse, the model would be offered an empty tool
// list and the turn would still go on.
JsonValue tools_json(const std::vector<Scope>& granted) {
  auto parsed = vesk_moe::detail::parse_json(boost::json::serialize(tool_defs_for(granted)));
  return parsed ? std::move(*parsed) : JsonValue::array();
}

int rewrite_mode_of(const VeilSeams& veil) { return veil.rewrite_mode ? veil.rewrite_mode() : 1; }

// What step() tells the loop: next means the messages now hold tool results the model has to see;
// over means the turn is finished, whether by an answer, an error, an action handed to the person
// or a tab that is gone. By then step() has sent whatever closing event was due.
enum class StepEnd { next, over };

// State of one turn across its steps. The reference members and node_base point into the caller's
// arguments and locals, so a Turn must not outlive the chat_agent_at call that builds it. It is
// filled by position there, so a change in the order of members has to be made in both places.
struct Turn {
  const std::string& model;
  const vesk_moe::History& filtered;
  const std::string& question;
  const std::string& skills;
  std::string_view node_base;
  const std::string& ledger;
  const vesk_moe::StreamSender& events;
  const VeilSeams& veil;
  hc::Client& client;
  std::string url;
  std::string label;
  std::vector<JsonValue> messages;
  // The person's own words before any masking: the earlier user messages and the current question.
  // A payment proposal is checked against these, so assistant text or masked text must not get in.
  std::vector<std::string> user_texts;
  std::vector<Scope> granted;
  JsonValue tools;
  JsonValue options;
  std::optional<ormek_veil::VeilMap> map;  // the veil is active

  // Starts over from the filtered history and the question and knows nothing of messages. That is
  // why step() calls it on the first request only, before tool results exist that it would lose.
  void fallback() const { vesk_moe::chat_stream(model, filtered, question, skills, events); }

  // Rebuilt for each step, since messages grows by the assistant's calls and their results. The
  // list is copied, not moved, because the next step still needs it.
  std::string body() const {
    JsonValue b = JsonValue::object();
    b.members["model"] = JsonValue::string(model);
    JsonValue list = JsonValue::array();
    list.items = messages;
    b.members["messages"] = std::move(list);
    b.members["stream"] = JsonValue::boolean_(true);
    b.members["tools"] = tools;
    b.members["options"] = options;
    return vesk_moe::detail::compact(b);
  }

  // Sends one request, streams the answer to the tab, then runs the tool calls the answer held.
  // counter starts at 1; the first step may still fall back to the plain chat, later ones end with
  // an error event.
  StepEnd step(int counter) {
    const bool first = counter == 1;
    const std::string text = body();
    hc::Request req;
    req.method = hc::Method::post;
    req.url = url;
    req.body = text;
    req.content_type = "application/json";

    // The answer as the model wrote it, placeholders included. Only the copy shown in the tab is
    // restored, so what goes back to the server in the next request stays masked.
    std::string raw;
    std::vector<JsonValue> calls;
    std::optional<vesk_moe::EvDone> done;
    ormek_veil::StreamRehydrator rehydrator;
    bool gone = false;  // the tab can no longer be reached
    // Returning false from this callback stops the read. That happens when an event cannot be
    // delivered, when a per-step cap is passed, or when the server has said it is done.
    auto r = client.fetch_lines(req, [&](std::string_view line) {
      bool saw_done = false;
      for (vesk_moe::StreamEv& ev : vesk_moe::parse_stream_line(line)) {
        if (auto* t = std::get_if<vesk_moe::EvThinking>(&ev)) {
          if (map) t->text = ormek_veil::rehydrate(t->text, *map);
          if (!events.send(std::move(ev))) gone = true;
        } else if (auto* x = std::get_if<vesk_moe::EvText>(&ev)) {
          raw += x->text;
          // A placeholder can be split over two chunks, so the rehydrator may hold text back and
          // give an empty string for now; nothing is sent in that case. What it still holds at the
          // end comes out through finish() below.
          std::string shown = map ? rehydrator.push(x->text, *map) : std::move(x->text);
          if (!shown.empty() && !events.send(vesk_moe::EvText{std::move(shown)})) gone = true;
        } else if (auto* c = std::get_if<vesk_moe::EvToolCalls>(&ev)) {
          for (const std::string& call : c->calls) {
            auto v = vesk_moe::detail::parse_json(call);
            // A call that does not parse is kept as an empty object. It has no function name, so
            // dispatch_calls refuses it as an unknown tool and the model gets an answer to it.
            calls.push_back(v ? std::move(*v) : JsonValue::object());
          }
        } else if (auto* d = std::get_if<vesk_moe::EvDone>(&ev)) {
          // Held back instead of sent on, because a done line only ends this request. If the step
          // also holds tool calls the turn continues, and the tab must not be told that it is
          // over.
          done = std::move(*d);
          saw_done = true;
        } else if (!events.send(std::move(ev))) {
          gone = true;
        }
        if (gone) return false;
      }
      if (calls.size() > kMaxCallsPerStep || raw.size() > kMaxAnswerBytes) return false;
      return !saw_done;
    });
    // Tested before the result of the read: once the tab is gone there is nobody to send an error
    // to, and a fallback would start a second request for nothing.
    if (gone) return StepEnd::over;
    if (!r) {
      if (first) {
        fallback();
      } else {
        events.send(vesk_moe::EvError{"⚠ " + vesk_moe::transport_error_message(r.error())});
      }
      return StepEnd::over;
    }
    if (r->end == hc::LinesEnd::not_read) {
      const uint16_t status = r->status;
      if (first) {
        // Only a 4xx answer is taken as the server refusing the tools and explained to the person.
        // Another status, such as 500, goes to the plain chat without a notice.
        if (status >= 400 && status <= 499) events.send(vesk_moe::EvNotice{no_tools_notice(model, r->error_body)});
        fallback();
      } else {
        events.send(vesk_moe::EvError{
            fmt::format("⚠ model error {} {} after a tool call", status, vesk_moe::detail::reason_phrase_of(status))});
      }
      return StepEnd::over;
    }
    if (map) {
      std::string rest = rehydrator.finish(*map);
      if (!rest.empty() && !events.send(vesk_moe::EvText{std::move(rest)})) return StepEnd::over;
    }
    if (calls.empty()) {
      // No calls means this was the final answer. Without a done line, as when the stream broke
      // off or a cap stopped it, the tab still gets a closing event, marked interrupted and with
      // zero counts.
      events.send(done ? vesk_moe::StreamEv(std::move(*done)) : vesk_moe::StreamEv(vesk_moe::EvDone{"interrupted", 0, 0, 0}));
      return StepEnd::over;
    }
    if (calls.size() > kMaxKeptCalls) {
      if (!events.send(vesk_moe::EvNotice{
              fmt::format("🔒 the model asked for {} tools at once; only the first {} ran", calls.size(), kMaxKeptCalls)}))
        return StepEnd::over;
      // Cut before the assistant message is built, so the calls recorded there are the same ones
      // dispatch_calls answers. With 6 calls asked for, the first 4 are recorded and run, and the
      // other 2 leave no trace in messages.
      calls.resize(kMaxKeptCalls);
    }
    JsonValue assistant = message("assistant", std::move(raw));
    JsonValue kept = JsonValue::array();
    kept.items = calls;
    assistant.members["tool_calls"] = std::move(kept);
    // The assistant message with its calls has to stand in front of the tool messages that
    // dispatch_calls appends.
    messages.push_back(std::move(assistant));
    std::vector<ormek_veil::Replacement> masked;
    DispatchCtx ctx{messages, granted, user_texts, node_base, map ? &*map : nullptr, masked, events};
    if (dispatch_calls(calls, ctx) == Dispatched::ended) return StepEnd::over;
    // Checked after the dispatch, so the calls of step 4 still run and an action among them still
    // reaches the tab; only a fifth request is ruled out.
    if (counter >= kMaxSteps) {
      events.send(vesk_moe::EvError{"⚠ stopped after 4 tool steps without a final answer — ask more narrowly."});
      return StepEnd::over;
    }
    // Runs only when another request will follow, and after the results are in messages, so the
    // record describes what the next step sends.
    if (map && veil.ledger_step) veil.ledger_step(messages, label, masked, ledger);
    return StepEnd::next;
  }
};

}  // namespace

// Takes the reason from a JSON body's "error" when that is a string: {"error":"no tools"} gives
// "no tools". With an object there, or a body that is not JSON, the first 160 characters of the
// trimmed body are shown instead.
std::string no_tools_notice(std::string_view model, std::string_view body) {
  std::string reason;
  auto parsed = vesk_moe::detail::parse_json(body);
  const JsonValue* err = parsed ? vesk_codec::member_of(*parsed, "error") : nullptr;
  if (err && err->kind == JsonValue::Kind::String) {
    reason = err->text;
  } else {
    reason = vesk_moe::detail::first_chars(vesk_moe::detail::utrim(body), 160);
  }
  return fmt::format(
      "🔧 {} cannot use the ORMEK tools ({}), so it answers without live numbers from your node. `model mythos` can "
      "use them.",
      model, reason);
}

// Prepares a turn in a fixed order: refuse a blocked route, rewrite the question, build the
// messages, mask them, then create the client and run the steps. Each check that fails sends one
// error and returns before the client exists.
void chat_agent_at(const std::string& model, const vesk_moe::History& history, const std::string& question,
                   const std::string& skills, std::string_view node_api_base, std::string_view server_base,
                   const vesk_moe::AiRoute& route, const std::string& ledger_path,
                   const vesk_moe::StreamSender& events) {
  if (const auto* b = std::get_if<vesk_moe::RouteBlocked>(&route)) {
    events.send(vesk_moe::EvError{b->reason});
    return;
  }
  const bool off = !std::holds_alternative<vesk_moe::RouteLocal>(route);
  const VeilSeams veil = veil_seams();
  // Off this device the veil masks every message; a build without it sends nothing.
  if (off && !veil.outbound) {
    events.send(vesk_moe::EvError{fmt::format("🕶 Not sent: the prompt veil is not in this build, so nothing goes to {}.",
                                              vesk_moe::route_label(server_base, route))});
    return;
  }
  const vesk_moe::History filtered =
      vesk_moe::conversation_only(history, vesk_moe::mythos_alias, vesk_moe::is_setup_command);
  std::vector<std::string> user_texts;
  for (const auto& [role, content] : filtered)
    if (role == "user") user_texts.push_back(content);
  user_texts.push_back(question);

  // A local route forces mode 0, so neither the rewrite notice nor the refusal for a required
  // rewrite can come up there.
  const int mode = off ? rewrite_mode_of(veil) : 0;
  std::optional<std::string> rewritten;
  if (off && mode != 0 && veil.rewrite) rewritten = veil.rewrite(filtered, question);
  if (mode == 2 && !rewritten) {
    events.send(vesk_moe::EvError{
        "🕶 Not sent: ORMEK_AI_REWRITE=require and no on-device model could rewrite the question (none installed on "
        "this device, or it failed). Install a small local model (e.g. qwen3:1.7b) or relax the setting."});
    return;
  }
  std::vector<JsonValue> messages;
  messages.push_back(message("system", std::string(vesk_moe::kSystemPrompt) + skills + std::string(kToolsParagraph)));
  if (!rewritten) {
    if (mode == 1)
      events.send(vesk_moe::EvNotice{
          "🕶 no on-device rewriter — sending your words with identifiers hidden (install qwen3:1.7b locally to send "
          "an anonymous rewrite instead)"});
    for (const auto& [role, content] : filtered) messages.push_back(message(role, content));
    messages.push_back(message("user", question));
  } else {
    events.send(vesk_moe::EvNotice{"🕶 rewritten on this device before it left — the model is asked only: " + *rewritten});
    // The rewritten question stands alone: the earlier conversation is left out, and the model
    // sees just the system message and this text.
    messages.push_back(message("user", *rewritten));
  }
  std::string label = vesk_moe::route_label(server_base, route);
  if (rewritten) label += " [rewritten on-device]";
  std::optional<ormek_veil::VeilMap> map;
  if (off) {
    // Having a map is also the sign for the later steps that the veil is active; a local turn
    // leaves it empty and skips masking, restoring and the ledger.
    map.emplace();
    // Must come after the last message is added and before messages moves into the turn, since it
    // masks the list in place. The label is complete by now, so the record also says whether the
    // question was rewritten.
    if (auto refusal = veil.outbound(messages, label, ledger_path, *map)) {
      events.send(vesk_moe::EvError{*refusal});
      return;
    }
  }
  auto client = vesk_moe::chat_client(route);
  if (!client) {
    events.send(vesk_moe::EvError{client.error()});
    return;
  }
  const std::optional<std::string> remote_scopes = vesk_moe::detail::env_text("ORMEK_AI_REMOTE_SCOPES");
  std::vector<Scope> granted = granted_scopes(off, remote_scopes);
  JsonValue tools = tools_json(granted);
  // Worked out while messages and tools are still here; the next statement moves both into the
  // turn.
  JsonValue options = vesk_moe::chat_options(messages, &tools.items);
  Turn turn{model,   filtered, question, skills,          node_api_base,      ledger_path,      events, veil, *client,
            std::string(server_base) + "/api/chat",      std::move(label),   std::move(messages), std::move(user_texts),
            std::move(granted),     std::move(tools),    std::move(options), std::move(map)};
  for (int counter = 1; counter <= kMaxSteps; ++counter)
    if (turn.step(counter) == StepEnd::over) return;
}

// The entry point for normal use: it looks up the current route, the server base and the ledger
// path, and leaves the rest to chat_agent_at, which takes them as arguments.
void chat_agent(const std::string& model, const vesk_moe::History& history, const std::string& question,
                const std::string& skills, std::string_view node_api_base, const vesk_moe::StreamSender& events) {
  const vesk_moe::AiRoute route = vesk_moe::current_ai_route();
  const VeilSeams veil = veil_seams();
  const std::string ledger = veil.ledger_path ? veil.ledger_path() : std::string();
  chat_agent_at(model, history, question, skills, node_api_base, vesk_moe::ollama_base(), route, ledger, events);
}

}  // namespace ormek_top::ai_tools
