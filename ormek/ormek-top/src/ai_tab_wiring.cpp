// The assistant's modules joined at the dashboard's start, the AI tab's real workers, the
// view's real seams, and the wake-up descriptor the frame loop's input wait watches.
#include "ormek_top/ai_tab_wiring.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "ai_tools_detail.hpp"
#include "ormek_top/ai_bridge.hpp"
#include "ormek_top/ai_setup.hpp"
#include "ormek_top/ai_tab.hpp"
#include "ormek_top/ai_tools.hpp"
#include "ormek_top/claude_ai.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top/top_core.hpp"
#include "ormek_top/ai_veil.hpp"
#include "ormek_top/vesk_moe_models.hpp"
#include "vesk_moe_detail.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::tui_loop {

namespace {

// Fills tables of callbacks with lambdas that forward to the chat, setup, tool and cloud modules,
// and hands them to the code that calls them. install_ai_seams does this once per process;
// AiWorkers::production and ai_view_seams build the tab's own tables. A question runs on a
// detached thread through run_turn, which picks the cloud or the local agent and passes the event
// sender on. The wake functions share one eventfd, so a worker thread can end the reader's wait.
template <typename F>
void ai_detach(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread: the body and its sender are dropped, which closes the channel, and the
    // tab's intake ends the answer or the setup.
  }
}

// The view has its own capability type, and this and ai_model_caps_of convert between the two. The
// names are copied whatever the state is.
tabs_ui::AiCaps ai_view_caps(const vesk_moe::Caps& c) {
  tabs_ui::AiCaps out;
  switch (c.kind) {
    case vesk_moe::Caps::Kind::Checking: out.state = tabs_ui::AiCaps::State::Checking; break;
    case vesk_moe::Caps::Kind::Unknown: out.state = tabs_ui::AiCaps::State::Unknown; break;
    case vesk_moe::Caps::Kind::Known: out.state = tabs_ui::AiCaps::State::Known; break;
  }
  out.names = c.names;
  return out;
}

// The way back keeps the names for Known alone; Checking and Unknown are rebuilt without them. A
// state added to the enum needs a case here, or it would be passed on as Known.
vesk_moe::Caps ai_model_caps_of(const tabs_ui::AiCaps& c) {
  switch (c.state) {
    case tabs_ui::AiCaps::State::Checking: return vesk_moe::Caps::checking();
    case tabs_ui::AiCaps::State::Unknown: return vesk_moe::Caps::unknown();
    case tabs_ui::AiCaps::State::Known: break;
  }
  return vesk_moe::Caps::known(c.names);
}

}  // namespace

// Sets three fields and leaves the others as the caller filled them, so it can be laid over the
// default seams.
void add_tool_seams(vesk_moe::detail::ModelSeams& seams) {
  // The parameter owns its string, so the view made from it stays valid until granted_scopes
  // returns.
  seams.granted_scopes = [](bool off_device, std::optional<std::string> remote) {
    return ai_tools::granted_scopes(off_device, remote ? std::optional<std::string_view>(*remote) : std::nullopt);
  };
  seams.tool_defs_for = [](const std::vector<uint8_t>& scopes) {
    // The tools describe themselves in Boost.JSON while the model side takes vesk_codec values, so
    // the list goes through text. If that text does not parse, the model is offered an empty list.
    auto defs = vesk_moe::detail::parse_json(boost::json::serialize(ai_tools::tool_defs_for(scopes)));
    return defs ? std::move(*defs) : vesk_codec::JsonValue::array();
  };
  seams.tool_counts = [](const std::vector<uint8_t>& scopes) {
    // One slot for each scope number from 0 to 3. Scopes that are not reported stay 0, and a
    // number of 4 or more is dropped instead of being written past the array.
    std::array<std::size_t, 4> counts{};
    for (const auto& [scope, n] : ai_tools::tool_counts(scopes))
      if (scope < counts.size()) counts[scope] = n;
    return counts;
  };
}

void install_ai_seams() {
  static std::once_flag once;
  // Later calls do nothing, and a call made while the first is still running waits for it to
  // finish. If the body throws, the flag stays unset and the next call runs it again.
  std::call_once(once, [] {
    vesk_moe::ChatSeams chat;
    chat.ensure_running = [] { return ai_setup::ensure_running(); };
    // No pull seam: a model the server lacks gives the not-pulled text, and a download of
    // several GB starts only after the user said yes to it (setup, F5 or `model`).
    chat.mythos_alias = [](std::string_view t) { return vesk_moe::mythos_alias(t); };
    vesk_moe::install_seams(std::move(chat));

    // The route client stays the default one: a loopback-only client, so nothing about the
    // models is asked of a server off this machine.
    vesk_moe::detail::ModelSeams models = vesk_moe::detail::default_model_seams();
    // Starting from the default seams keeps the fields that are not assigned here. All changes
    // must come before set_model_seams, which takes the table by move.
    models.explicit_model_choice = [] { return vesk_moe::explicit_model_choice(); };
    models.ollama_base = [] { return vesk_moe::ollama_base(); };
    models.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
    models.have_model = [](const std::vector<std::string>& installed, std::string_view name) {
      return ai_setup::have_model(installed, name);
    };
    models.is_claude_model = [](std::string_view name) { return claude_ai::is_claude_model(name); };
    add_tool_seams(models);
    vesk_moe::detail::set_model_seams(std::move(models));

    ai_setup::Seams setup = ai_setup::seams();  // the community build and the bootstrap as they are
    setup.ollama_base = [] { return vesk_moe::ollama_base(); };
    setup.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
    setup.ollama_reachable = [] { return vesk_moe::ollama_reachable(); };
    setup.list_models = [] { return vesk_moe::list_models(); };
    // An adapter and not a plain forward: the setup side names its own History type, and the
    // chat's result goes back unchanged.
    setup.chat = [](const std::string& model, const ai_setup::Seams::History& history, const std::string& question,
                    const std::string& extra) { return vesk_moe::chat(model, history, question, extra); };
    setup.approx_model_bytes = [](std::string_view name) { return vesk_moe::approx_model_bytes(name); };
    ai_setup::set_seams(std::move(setup));

    // The local agent's turns off this machine go through the prompt veil.
    ai_tools::VeilSeams veil;
    // The returned string is the error text and nullopt means success. The map is assigned on
    // success alone, so after a refusal the caller's map holds what it held before.
    veil.outbound = [](std::vector<vesk_codec::JsonValue>& messages, const std::string& label,
                       const std::string& ledger, ormek_veil::VeilMap& map) -> std::optional<std::string> {
      // An empty ledger path crosses this seam as "no ledger", because the seam's type has a plain
      // string where the veil takes an optional.
      auto masked = vesk_moe::veil_outbound(messages, label, ledger.empty() ? std::nullopt : std::optional(ledger));
      if (!masked) return masked.error();
      map = std::move(*masked);
      return std::nullopt;
    };
    veil.ledger_step = [](const std::vector<vesk_codec::JsonValue>& messages, const std::string& label,
                          const std::vector<ormek_veil::Replacement>& masked, const std::string& ledger) {
      vesk_moe::veil_ledger_step(messages, label, masked, ledger.empty() ? std::nullopt : std::optional(ledger));
    };
    veil.ledger_path = [] { return vesk_moe::veil_ledger_path(); };
    // The mode crosses as its integer value, so renumbering the enum changes what the receiver
    // sees.
    veil.rewrite_mode = [] { return int(vesk_moe::rewrite_mode()); };
    veil.rewrite = [](const vesk_moe::History& history, const std::string& question) -> std::optional<std::string> {
      const auto rewriter = vesk_moe::find_rewriter();
      // Looks the rewriter up at each call, so one that appears or goes away is noticed at the
      // next question. With none found the answer is nullopt.
      if (!rewriter) return std::nullopt;
      return vesk_moe::rewrite_with(*rewriter, history, question);
    };
    ai_tools::install_veil_seams(std::move(veil));

    // The cloud turn's tools, proposal check and rewriter are the local agent's own.
    claude_ai::TurnSeams turn;
    // Unlike the veil's rewrite above, the lookup happens once and the result is a function that
    // can be called later. The rewriter is moved into that function, since the local one ends with
    // this call.
    turn.find_rewriter = []() -> std::optional<claude_ai::TurnSeams::Rewrite> {
      auto rewriter = vesk_moe::find_rewriter();
      if (!rewriter) return std::nullopt;
      return claude_ai::TurnSeams::Rewrite(
          [r = std::move(*rewriter)](const vesk_moe::History& history, const std::string& latest) {
            return vesk_moe::rewrite_with(r, history, latest);
          });
    };
    turn.run_read = [](std::string_view name, const std::string& input_json, std::string_view base) {
      // Empty input counts as {}, and input that does not parse becomes an empty object, so the
      // tool still runs and applies its own rule for absent arguments. For ormek_balance that
      // means this node's own wallet.
      auto args = vesk_moe::detail::parse_json(input_json.empty() ? std::string_view("{}") : std::string_view(input_json));
      ai_tools::ReadResult r = ai_tools::run_read(name, args ? *args : vesk_codec::JsonValue::object(), base);
      // The first half is the JSON for the model, the second the line for the person.
      return std::pair<std::string, std::string>(vesk_moe::detail::compact(r.value), std::move(r.note));
    };
    turn.proposal_check = [](std::string_view to, double amount, const std::vector<std::string>& user_texts) {
      return ai_tools::proposal_matches_user(to, amount, user_texts);
    };
    turn.action_summary = [](std::string_view name) { return ai_tools::action_summary(name); };
    claude_ai::install_turn_seams(std::move(turn));

    // The web console's cloud questions take the tab's key store and cloud turn.
    ai_bridge::CloudSeams cloud;
    // Hands on the key text alone; the rest of the stored record is not passed to the bridge.
    cloud.key = []() -> std::optional<std::string> {
      auto k = claude_ai::key();
      if (!k) return std::nullopt;
      return std::move(k->key);
    };
    cloud.save_key_in = [](const std::string& home, std::string_view key) { return claude_ai::save_key_in(home, key); };
    // The Result is rebuilt because the bridge expects void on success: it learns that the key was
    // forgotten, or the error text.
    cloud.forget_key_in = [](const std::string& home) -> vesk_core::Result<void, std::string> {
      auto forgot = claude_ai::forget_key_in(home);
      if (!forgot) return vesk_core::Err(forgot.error());
      return {};
    };
    cloud.verify_key = [](std::string_view key) { return claude_ai::verify_key(key); };
    cloud.mask = [](std::string_view key) { return claude_ai::mask(key); };
    cloud.take_key_check = [] { return claude_ai::take_key_check(); };
    cloud.chat_agent_claude = [](const std::string& model, const vesk_moe::History& history, const std::string& question,
                                 const std::string& extra, std::string_view node_api_base,
                                 const vesk_moe::StreamSender& events) {
      claude_ai::chat_agent_claude(model, history, question, extra, node_api_base, events);
    };
    ai_bridge::install_cloud(std::move(cloud));
  });
}

int ai_wake_fd() {
  // Created at the first call, and a static's initialisation is safe between threads. A failure is
  // kept as -1 for the life of the process and turns ai_wake and ai_wake_drain into no-ops.
  // EFD_NONBLOCK lets a drain with nothing pending return at once, and EFD_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Can be called from any thread. Writes add up in the counter: three wakes before a drain make it
// 3, and the reader still wakes once. The value must be eight bytes wide, as an eventfd demands.
void ai_wake() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can go wrong that matters here.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read takes the whole count and sets it back to 0. A reader that drains first and looks at
// its queues afterwards cannot lose a wake, because a later one makes the descriptor readable
// again.
void ai_wake_drain() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Blocks until the agent returns, which is why start_turn gives it a thread of its own. Trailing
// slashes come off the node base because the read tools append paths that begin with one: "base/"
// and "/v1/pools" would otherwise give "base//v1/pools".
void run_turn(const AiTurn& turn, const vesk_moe::StreamSender& events) {
  // The read tools of either turn ask the node the wallet reads from.
  std::string node = top_core::wallet_read_url(top_core::kPublicNodeBase);
  while (!node.empty() && node.back() == '/') node.pop_back();
  // The model's name alone decides the route; both agents get the same history, question, extra
  // text and node base.
  if (claude_ai::is_claude_model(turn.model)) {
    claude_ai::chat_agent_claude(turn.model, turn.history, turn.question, turn.extra_system, node, events);
    return;
  }
  ai_tools::chat_agent(turn.model, turn.history, turn.question, turn.extra_system, node, events);
}

AiWorkers AiWorkers::production() {
  AiWorkers w;
  w.now = [] { return std::chrono::steady_clock::now(); };
  w.start_setup = [](std::string base, ai_setup::SetupSender events) {
    // The lambda is mutable because its captures are moved on into setup_thread_main; in a const
    // closure std::move would ask for a copy instead.
    ai_detach([base = std::move(base), events = std::move(events)]() mutable {
      ai_setup::setup_thread_main(std::move(base), std::move(events));
    });
  };
  w.start_turn = [](AiTurn turn, vesk_moe::StreamSender events) {
    // The turn and the sender live in the closure, so the references run_turn takes stay valid for
    // as long as the thread runs.
    ai_detach([turn = std::move(turn), events = std::move(events)] { run_turn(turn, events); });
  };
  w.list_models = [] { return vesk_moe::list_models(); };
  w.download_base = [] { return release::active_base(); };
  w.load_skills = [](std::string base, std::function<void(vesk_core::Result<skills::SkillLoad, std::string>)> done) {
    std::thread([base = std::move(base), done = std::move(done)] {
      // The result is delivered before the wake, so a reader that wakes finds it there. In the
      // other order it could look, find nothing and go back to waiting.
      done(skills::load(base));
      ai_wake();
    }).detach();
  };
  // Hardware and free memory are read at each call, so the text fits the machine as it is when the
  // list is shown.
  w.model_list_text = [](const std::vector<std::string>& installed, const std::optional<std::string>& current) {
    return vesk_moe::model_list_text(installed, current, vesk_moe::detect_hardware(), vesk_moe::free_ram_bytes());
  };
  w.wake = ai_wake;
  return w;
}

// The view gets plain functions in place of the modules themselves. Capabilities are turned into
// the view's type on the way out and back into the model's type when the view asks for its
// abilities line.
tabs_ui::AiTabSeams ai_view_seams() {
  tabs_ui::AiTabSeams s;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
  s.model_caps = [](const std::string& model) { return ai_view_caps(vesk_moe::model_caps(model)); };
  s.abilities_line = [](const tabs_ui::AiCaps& caps, const std::vector<uint8_t>& scopes) {
    return vesk_moe::abilities_line(ai_model_caps_of(caps), scopes);
  };
  s.tool_names_text = [](const std::vector<uint8_t>& scopes) { return vesk_moe::tool_names_text(scopes); };
  // Goes to the same function as the model's granted_scopes seam, so the view shows the scopes by
  // the rule the model's tools are chosen with. A second rule here could make the two disagree.
  s.granted_scopes = [](bool off_device, const std::optional<std::string>& remote) {
    return ai_tools::granted_scopes(off_device, remote ? std::optional<std::string_view>(*remote) : std::nullopt);
  };
  // Builds the full definitions and counts them, so the number follows the list that the model
  // side is given for the same scopes.
  s.tool_def_count = [](const std::vector<uint8_t>& scopes) { return ai_tools::tool_defs_for(scopes).size(); };
  return s;
}

}  // namespace ormek_top::tui_loop
