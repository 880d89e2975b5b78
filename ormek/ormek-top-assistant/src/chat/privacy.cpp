// The privacy command's report: where the model runs, what an off-device model may use, and
// the egress ledger's summary.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "ormek_top_assistant/commands.hpp"
#include "ormek_top_assistant/tools.hpp"
#include "ormek_top_assistant/veil.hpp"
#include "ormek_veil/veil.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::vesk_moe {

// Builds the report from the current route, the granted scopes and the ledger file, all read anew
// on each call. It only reads the ledger.
std::string privacy_report() {
  const std::string base = ollama_base();
  const AiRoute route = current_ai_route();
  std::string where;
  // The final else uses std::get<RouteBlocked>, so a new route alternative needs its own branch
  // here; without one, std::get would throw at run time.
  if (std::holds_alternative<RouteLocal>(route)) {
    where = fmt::format("Your model runs ON THIS DEVICE ({}) — conversations never leave it.", base);
  } else if (const auto* p = std::get_if<RouteProxy>(&route)) {
    where = fmt::format(
        "Your model is OFF this device ({}). Every message passes ORMEK Veil first, and travels through Tor ({}) — "
        "the provider does not see your IP.",
        base, p->url);
  } else if (std::holds_alternative<RouteDirect>(route)) {
    where = fmt::format(
        "⚠ Your model is OFF this device ({}). Every message passes ORMEK Veil first — but the connection is DIRECT, "
        "so the provider sees this machine's IP. Start Tor (port 9050) and it is used automatically; "
        "ORMEK_AI_REQUIRE_TOR=1 refuses to send without it.",
        base);
  } else {
    where = std::get<RouteBlocked>(route).reason;
  }

  std::string permissions;
  if (!std::holds_alternative<RouteLocal>(current_ai_route())) {
    const auto remote = vesk_core::env_get("ORMEK_AI_REMOTE_SCOPES");
    // Holds a view into `remote`, which therefore has to stay alive through the loop below. An
    // unset variable and one that is not valid UTF-8 both leave this empty, so granted_scopes sees
    // no setting in either case.
    std::optional<std::string_view> scopes;
    if (remote && vesk_core::is_valid_utf8(*remote)) scopes = *remote;
    std::string names;
    for (const ai_tools::Scope s : ai_tools::granted_scopes(true, scopes)) {
      if (!names.empty()) names += ", ";
      names += ai_tools::scope_name(s);
    }
    permissions = fmt::format(
        "   permissions of the off-device model: {} (wallet, payments and actions only if granted: "
        "ORMEK_AI_REMOTE_SCOPES=wallet,payments,actions)",
        names);
  } else {
    permissions = "   permissions: everything — the model is on this device, so nothing it sees leaves.";
  }

  const std::string path = veil_ledger_path();
  // Stays empty when the ledger cannot be opened, for instance before a first entry exists; the
  // summary is then made from empty text and the report still comes out.
  std::string text;
  if (std::ifstream in(path, std::ios::binary); in) {
    std::ostringstream all;
    all << in.rdbuf();
    // Calling str() on the moved stream takes over its buffer instead of copying the whole ledger.
    if (in.good() || in.eof()) text = std::move(all).str();
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The summary takes an unsigned time, so a clock set before 1970 is passed as 0 rather than
  // wrapping to a huge value.
  const std::string summary =
      ormek_veil::render_summary(ormek_veil::ledger_summary(text, 5), now > 0 ? static_cast<uint64_t>(now) : 0);
  return fmt::format("{}\n{}\n{}\n   ledger: {}", where, permissions, summary, path);
}

}  // namespace ormek_top::vesk_moe
