// The assistant's modules joined to each other: each module reaches the others only
// through the seams it declares, so that each can be tested with fakes in its place.
#include "wiring/join.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>

#include "ormek_top_assistant/assistant.hpp"
#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/models.hpp"
#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/tools.hpp"
#include "ormek_top_assistant/veil.hpp"
#include "runtime/detail.hpp"
#include "runtime/models_detail.hpp"
#include "tools/detail.hpp"

namespace ormek_top_assistant {

namespace ai_bridge = ormek_top::ai_bridge;
namespace ai_setup = ormek_top::ai_setup;
namespace ai_tools = ormek_top::ai_tools;
namespace claude_ai = ormek_top::claude_ai;
namespace vesk_moe = ormek_top::vesk_moe;

void add_tool_seams(vesk_moe::detail::ModelSeams& seams) {
  seams.granted_scopes = [](bool off_device, std::optional<std::string> remote) {
    return ai_tools::granted_scopes(off_device, remote ? std::optional<std::string_view>(*remote) : std::nullopt);
  };
  seams.tool_defs_for = [](const std::vector<uint8_t>& scopes) {
    auto defs = vesk_moe::detail::parse_json(boost::json::serialize(ai_tools::tool_defs_for(scopes)));
    return defs ? std::move(*defs) : vesk_codec::JsonValue::array();
  };
  seams.tool_counts = [](const std::vector<uint8_t>& scopes) {
    std::array<std::size_t, 4> counts{};
    for (const auto& [scope, n] : ai_tools::tool_counts(scopes))
      if (scope < counts.size()) counts[scope] = n;
    return counts;
  };
}

void join_modules() {
  static std::once_flag once;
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
    setup.chat = [](const std::string& model, const ai_setup::Seams::History& history, const std::string& question,
                    const std::string& extra) { return vesk_moe::chat(model, history, question, extra); };
    setup.approx_model_bytes = [](std::string_view name) { return vesk_moe::approx_model_bytes(name); };
    ai_setup::set_seams(std::move(setup));

    // The local agent's turns off this machine go through the prompt veil.
    ai_tools::VeilSeams veil;
    veil.outbound = [](std::vector<vesk_codec::JsonValue>& messages, const std::string& label,
                       const std::string& ledger, ormek_veil::VeilMap& map) -> std::optional<std::string> {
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
    veil.rewrite_mode = [] { return int(vesk_moe::rewrite_mode()); };
    veil.rewrite = [](const vesk_moe::History& history, const std::string& question) -> std::optional<std::string> {
      const auto rewriter = vesk_moe::find_rewriter();
      if (!rewriter) return std::nullopt;
      return vesk_moe::rewrite_with(*rewriter, history, question);
    };
    ai_tools::install_veil_seams(std::move(veil));

    // The cloud turn's tools, proposal check and rewriter are the local agent's own.
    claude_ai::TurnSeams turn;
    turn.find_rewriter = []() -> std::optional<claude_ai::TurnSeams::Rewrite> {
      auto rewriter = vesk_moe::find_rewriter();
      if (!rewriter) return std::nullopt;
      return claude_ai::TurnSeams::Rewrite(
          [r = std::move(*rewriter)](const vesk_moe::History& history, const std::string& latest) {
            return vesk_moe::rewrite_with(r, history, latest);
          });
    };
    turn.run_read = [](std::string_view name, const std::string& input_json, std::string_view base) {
      auto args = vesk_moe::detail::parse_json(input_json.empty() ? std::string_view("{}") : std::string_view(input_json));
      ai_tools::ReadResult r = ai_tools::run_read(name, args ? *args : vesk_codec::JsonValue::object(), base);
      return std::pair<std::string, std::string>(vesk_moe::detail::compact(r.value), std::move(r.note));
    };
    turn.proposal_check = [](std::string_view to, double amount, const std::vector<std::string>& user_texts) {
      return ai_tools::proposal_matches_user(to, amount, user_texts);
    };
    turn.action_summary = [](std::string_view name) { return ai_tools::action_summary(name); };
    claude_ai::install_turn_seams(std::move(turn));

    // The web console's cloud questions take the tab's key store and cloud turn.
    ai_bridge::CloudSeams cloud;
    cloud.key = []() -> std::optional<std::string> {
      auto k = claude_ai::key();
      if (!k) return std::nullopt;
      return std::move(k->key);
    };
    cloud.save_key_in = [](const std::string& home, std::string_view key) { return claude_ai::save_key_in(home, key); };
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

void run_turn(const std::string& model, const vesk_moe::History& history, const std::string& question,
              const std::string& extra_system, const vesk_moe::StreamSender& events) {
  // The read tools of either turn ask the node the wallet reads from.
  std::string node = dashboard().wallet_node();
  while (!node.empty() && node.back() == '/') node.pop_back();
  if (claude_ai::is_claude_model(model)) {
    claude_ai::chat_agent_claude(model, history, question, extra_system, node, events);
    return;
  }
  ai_tools::chat_agent(model, history, question, extra_system, node, events);
}

}  // namespace ormek_top_assistant
