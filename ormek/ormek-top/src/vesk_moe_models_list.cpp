// The "model" command's list of choices, one row per model with its fit on this machine.
#include <fmt/format.h>

#include "ormek_top_base/text_util.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::vesk_moe {
namespace {

// The list's own capability question, for an installed model the cache is still asking
// about: short, as the person waits for the list.
constexpr std::chrono::seconds kListCapsTimeout{2};

std::string tools_part(const detail::ModelSeams& seams, const std::string& name) {
  Caps caps = model_caps(name);
  if (caps.kind == Caps::Kind::Checking && seams.ollama_is_local()) {
    // The route of a server on this machine is the loopback-only one, so this question
    // cannot leave the machine either.
    auto client = seams.route_client(kListCapsTimeout);
    caps = client.ok() ? fetch_caps_at(*client, seams.ollama_base(), name) : Caps::unknown();
    detail::caps_cache().store(detail::caps_key(name), detail::CapsCache::Clock::now(), caps, false);
  }
  if (caps.kind != Caps::Kind::Known) return "";
  return caps.has("tools") ? " · tools ✓" : " · no tools";
}

}  // namespace

std::string model_list_text(const std::vector<std::string>& installed, const std::optional<std::string>& current,
                            const Hardware& hw, std::optional<uint64_t> free_now) {
  detail::ModelSeams seams = detail::model_seams();
  std::string out = fmt::format("Models vesk-moe can use ({}):\n", machine_text(hw, free_now));
  std::vector<std::string> options = model_options(installed);
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& name = options[i];
    auto size = approx_model_bytes(name);
    std::string size_text = size ? "needs ~" + detail::gb_text(*size) : std::string("size unknown");
    bool in_use = current && detail::same_name(*current, name);
    bool have = seams.have_model(installed, name);
    std::string_view status = in_use ? "in use" : have ? "installed" : "download first";
    std::string tools = have ? tools_part(seams, name) : std::string();
    out += fmt::format("{}{:>2}. {} · {} · {} · {}{}\n", in_use ? "▶" : " ", i + 1, name, size_text, status,
                       fit_verdict_text(model_fit(size, hw, free_now)), tools);
    if (detail::same_name(name, kCommunityTag)) {
      out +=
          "      mythos: Qwen 3.5 9B \"Claude Mythos\" fine-tune, refusals removed. Built here from a community "
          "upload and repaired so it runs and can use the ORMEK tools.\n";
    }
  }
  std::optional<std::string> remote = vesk_core::env_get("ORMEK_AI_REMOTE_SCOPES");
  if (remote && !vesk_core::is_valid_utf8(*remote)) remote.reset();
  auto scopes = seams.granted_scopes(!seams.ollama_is_local(), remote);
  out += fmt::format("🔧 a model with tools ✓ can call these ORMEK tools here (MCP): {} — actions ask you first.\n",
                     tool_names_text(scopes));
  out +=
      "Type `model 1`, `model mythos` or `model gpt-oss:120b` to switch, `model auto` to let ormek-top choose. "
      "Nothing downloads until you say yes.";
  return out;
}

}  // namespace ormek_top::vesk_moe
