// The assistant's tools: their catalogue and scopes, and what the dashboard shell uses of the wallet tool.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top/vesk_moe.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::ai_tools {

// Permission classes of the assistant's tools; a model is granted a list of them.
using Scope = uint8_t;
inline constexpr Scope kNetwork = 0;
inline constexpr Scope kWallet = 1;
inline constexpr Scope kPayments = 2;
inline constexpr Scope kActions = 3;

// "network", "wallet", "payments", "actions" (the words of refusals and of
// ORMEK_AI_REMOTE_SCOPES); "wallet" for any other number.
std::string_view scope_name(Scope scope);

// One function-calling definition: {"function": {"description", "name", "parameters":
// {"properties", "required", "type": "object"}}, "type": "function"}, members in that order.
// `properties` is stored as given.
boost::json::value tool(std::string_view name, std::string_view description, const boost::json::object& properties,
                        std::span<const std::string_view> required);

// The eleven tools in catalogue order, built anew on every call.
boost::json::array tool_defs();
// The catalogue entries whose tool's scope is granted, in catalogue order.
boost::json::array tool_defs_for(std::span<const Scope> granted);
// (scope, number of tools of tool_defs_for(granted) in it) for scopes 0, 1, 2, 3.
std::array<std::pair<Scope, size_t>, 4> tool_counts(std::span<const Scope> granted);
// The name is, byte for byte, a catalogue tool's.
bool is_known_tool(std::string_view name);
// The tool's scope; wallet for every name the catalogue does not place elsewhere.
Scope scope_of(std::string_view name);
// All four scopes on this device; off it network plus the scopes named in the
// comma-separated remote list (the value of ORMEK_AI_REMOTE_SCOPES), each once, in the order
// first named.
std::vector<Scope> granted_scopes(bool off_device, std::optional<std::string_view> remote_scopes);
// Exactly 64 ASCII hex digits (either case).
bool is_wallet(std::string_view text);

// home + "/.vesk/ormek-wallet-seed".
std::string wallet_seed_path();

// Creates a new wallet (recovery phrase and seed files), puts its seed into this process's
// ORMEK_MINE_SEED and saves its address; the new address, or the reason it failed.
vesk_core::Result<std::string, std::string> create_wallet();

// One assistant turn of a local model, the AI tab's worker body. Until the tools and the
// prompt veil are built it is the plain streamed chat (`vesk_moe::chat_stream`, with the
// skills block as its extra system text); the node API base is not used yet.
void chat_agent(const std::string& model, const vesk_moe::History& history, const std::string& question,
                const std::string& skills, std::string_view node_api_base, const vesk_moe::StreamSender& events);

}  // namespace ormek_top::ai_tools
