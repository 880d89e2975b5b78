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

#include "ormek_top_assistant/runtime.hpp"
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

// Creates a new wallet (recovery phrase and seed files, 0600), hands its seed to this
// process through the shell's overlay (never the process environment, which children and
// /proc/<pid>/environ would see) and saves it as the mining wallet: (address, seed file
// path), or the reason it failed. Nothing is written when the node already has a wallet.
vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet();

// The last known native balance of the mining wallet in base units (none before the
// first value); start_balance_poller starts its two threads once per process.
std::optional<unsigned __int128> polled_balance();
void start_balance_poller();

// ---------------------------------------------------------------- the agent turn

// The one-line summary of an action tool ("create a NEW ORMEK wallet on this node", ...);
// the name itself for any other tool.
std::string action_summary(std::string_view name);
// The notice shown when the model server refused a request with tools.
std::string no_tools_notice(std::string_view model, std::string_view body);
// The numbers written in a text (no signs, no exponents; "," or "." as the decimal point).
std::vector<double> numbers_in(std::string_view text);
// Nothing when the recipient occurs in the person's own words and the amount equals a
// number they wrote; otherwise the reason to give the model.
std::optional<std::string> proposal_matches_user(std::string_view to, double amount,
                                                 const std::vector<std::string>& user_texts);

// One assistant turn of a local-server model, the AI tab's worker body: the model may call
// the tools for up to four steps; actions come back as an Action event for the tab to
// confirm. Every outside setting is read here and handed to chat_agent_at.
void chat_agent(const std::string& model, const vesk_moe::History& history, const std::string& question,
                const std::string& skills, std::string_view node_api_base, const vesk_moe::StreamSender& events);
// The turn with its outside settings given: the model server's base, its route and the
// egress ledger's path.
void chat_agent_at(const std::string& model, const vesk_moe::History& history, const std::string& question,
                   const std::string& skills, std::string_view node_api_base, std::string_view server_base,
                   const vesk_moe::AiRoute& route, const std::string& ledger_path,
                   const vesk_moe::StreamSender& events);

}  // namespace ormek_top::ai_tools
