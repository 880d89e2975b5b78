/*
 * Builds the list of tools a model may be offered and decides which of them a given turn gets.
 * Each tool belongs to one scope, found from its name, and a turn's granted scopes filter the list
 * before it goes into the request. The same name lookup serves the dispatch of calls, which checks
 * name and scope again when the model answers. Nothing is cached: the definitions are built anew
 * on each use, so callers may move them out. A new tool needs its definition and, unless it
 * belongs to the wallet scope, a line in the name-to-scope mapping.
 */
#include "ormek_top_assistant/tools.hpp"

#include <algorithm>
#include <boost/json.hpp>


namespace ormek_top::ai_tools {

namespace json = boost::json;

namespace {

// A parameter of a tool definition: {"description", "type"}, in key order.
json::object param(std::string_view type, std::string_view description) {
  json::object o;
  o["description"] = description;
  o["type"] = type;
  return o;
}

// Stands for "no required parameters"; it comes out as an empty "required" array, so the key is
// present in each definition.
constexpr std::array<std::string_view, 0> kNoneRequired{};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The wallet scope has no case of its own and shares the default with any unexpected value. The
// word appears in the refusal that the model and the person read.
std::string_view scope_name(Scope scope) {
  switch (scope) {
    case kNetwork:
      return "network";
    case kPayments:
      return "payments";
    case kActions:
      return "actions";
    default:
      return "wallet";
  }
}

// Wraps a parameter list in the function-tool shape. Boost.JSON objects keep insertion order, so
// adding the keys alphabetically on each level gives the same sorted text every time.
json::value tool(std::string_view name, std::string_view description, const json::object& properties,
                 std::span<const std::string_view> required) {
  json::array req;
  for (std::string_view r : required) req.emplace_back(r);
  json::object parameters;
  parameters["properties"] = properties;
  parameters["required"] = std::move(req);
  parameters["type"] = "object";
  json::object function;
  function["description"] = description;
  function["name"] = name;
  function["parameters"] = std::move(parameters);
  json::object def;
  def["function"] = std::move(function);
  def["type"] = "function";
  return def;
}

// The full catalogue of 11 tools, whatever the scopes. The descriptions are instructions to the
// model; the rules they mention, such as a confirmed action or a recipient typed by the user, are
// applied in dispatch_calls.
json::array tool_defs() {
  json::object balance;
  balance["wallet"] = param("string", "64-hex ORMEK wallet id. Omit to use this node's own wallet.");
  json::object send;  // keys in byte order: amount, memo, to
  send["amount"] = param("number", "amount in ORMEK, as the user said it");
  send["memo"] = param("string", "optional private memo");
  send["to"] = param("string", "64-hex wallet or ormek1s:\u2026 shielded address, exactly as the user wrote it");
  // memo is left out here, which is what makes it optional for the model.
  constexpr std::array<std::string_view, 2> kSendRequired = {"to", "amount"};
  const json::object none;

  json::array defs;
  defs.push_back(tool("ormek_balance", "Live transparent balance of a ORMEK wallet, in ORMEK.", balance, kNoneRequired));
  defs.push_back(tool("ormek_network_status", "Live ORMEK chain height, native supply and node health.", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_pools", "Live DEX liquidity pools on ORMEK.", none, kNoneRequired));
  defs.push_back(tool("ormek_shielded_status",
                      "Live shielded pool: note count (the real privacy number), nullifiers, capacity.", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_mining_network",
                      "Live mining network: live miners, network hashrate, blocks and shares accepted.", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_nation_status", "Live ORMEK Vuzozu: welfare treasury, stipend, claim interval.", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_my_wallet", "This node's own wallet address and whether this node is mining.", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_propose_private_send",
                      "PROPOSE a private ORMEK payment. Does not move money \u2014 the user signs it in the wallet. "
                      "Only call when the user gave BOTH a full recipient address and an amount; otherwise ask.",
                      send, kSendRequired));
  defs.push_back(tool("ormek_create_wallet",
                      "ACTION: create a new ORMEK wallet on this node (the user confirms; the seed is saved to a "
                      "private file, never shown to you).",
                      none, kNoneRequired));
  defs.push_back(tool("ormek_start_mining",
                      "ACTION: start mining ORMEK on this node to this node's wallet (the user confirms).", none,
                      kNoneRequired));
  defs.push_back(tool("ormek_stop_mining", "ACTION: stop mining on this node (the user confirms).", none,
                      kNoneRequired));
  return defs;
}

namespace {

// The tool name of a definition ("/function/name"), or nothing when it is not a string.
std::optional<std::string_view> def_name(const json::value& def) {
  // With an error code given, a definition without this path yields a null pointer instead of an
  // exception.
  json::error_code ec;
  const json::value* name = def.find_pointer("/function/name", ec);
  if (!name || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
}

}  // namespace

// Keeps catalogue order, not the order of granted, and a scope listed twice does not repeat its
// tools. An empty grant gives an empty array. The definitions can be moved because tool_defs()
// returned a fresh array.
json::array tool_defs_for(std::span<const Scope> granted) {
  json::array out;
  for (json::value& def : tool_defs()) {
    const auto name = def_name(def);
    if (!name) continue;
    if (std::find(granted.begin(), granted.end(), scope_of(*name)) != granted.end()) out.push_back(std::move(def));
  }
  return out;
}

// Counts the offered tools per scope; scopes that are not granted stay at 0. With all four granted
// the counts are 5 network, 2 wallet, 1 payments and 3 actions.
std::array<std::pair<Scope, size_t>, 4> tool_counts(std::span<const Scope> granted) {
  // The rows are reached below by the numeric value of Scope, so their order has to follow the
  // enum's values.
  std::array<std::pair<Scope, size_t>, 4> counts = {{{kNetwork, 0}, {kWallet, 0}, {kPayments, 0}, {kActions, 0}}};
  for (const json::value& def : tool_defs_for(granted)) {
    const auto name = def_name(def);
    if (!name) continue;
    const Scope s = scope_of(*name);
    if (s < counts.size()) ++counts[s].second;
  }
  return counts;
}

// Has to be asked before scope_of, which gives an answer for any name. An empty name matches no
// definition.
bool is_known_tool(std::string_view name) {
  for (const json::value& def : tool_defs()) {
    if (def_name(def) == name) return true;
  }
  return false;
}

// Any name not listed falls to the wallet scope, which an off-device model does not get unless it
// was granted by name.
Scope scope_of(std::string_view name) {
  if (name == "ormek_network_status" || name == "ormek_pools" || name == "ormek_shielded_status" ||
      name == "ormek_mining_network" || name == "ormek_nation_status")
    return kNetwork;
  if (name == "ormek_propose_private_send") return kPayments;
  if (name == "ormek_create_wallet" || name == "ormek_start_mining" || name == "ormek_stop_mining") return kActions;
  return kWallet;
}

// A model on this device gets all four scopes. Off the device the network scope is always there
// and the setting can only add to it: " Wallet, action,foo,wallet" gives network, wallet and
// actions, with the unknown word and the repeat skipped. No setting, or an empty one, leaves
// network alone.
std::vector<Scope> granted_scopes(bool off_device, std::optional<std::string_view> remote_scopes) {
  if (!off_device) return {kNetwork, kWallet, kPayments, kActions};
  std::vector<Scope> out = {kNetwork};
  std::string_view rest = remote_scopes.value_or("");
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    std::string word(piece);
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<Scope> scope;
    if (word == "wallet") scope = kWallet;
    if (word == "payments" || word == "payment") scope = kPayments;
    if (word == "actions" || word == "action") scope = kActions;
    if (scope && std::find(out.begin(), out.end(), *scope) == out.end()) out.push_back(*scope);
    // Tested after the piece was handled, so the last word, which has no comma behind it, still
    // counts. Going on would add 1 to npos, which wraps to 0, and the loop would read the same
    // piece forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Checks the form alone: exactly 64 hex digits in either case, with no spaces trimmed and no
// prefix accepted. A shielded address is therefore not a wallet here.
bool is_wallet(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace ormek_top::ai_tools
