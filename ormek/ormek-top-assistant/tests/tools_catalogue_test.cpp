/*
 * Pins the tool catalogue shown to the model: the exact serialized text, the order, and the split
 * into four scopes numbered 0 to 3. The name list kAll holds the expected order, and later tests
 * compare the unfiltered list with it or walk it by index. Granted scopes come from whether the
 * model is off the device and an optional setting text; a scope list then selects the definitions
 * and the counts. The wallet id check at the end stands apart from the catalogue.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ormek_top_assistant/tools.hpp"

namespace {

namespace json = boost::json;
using namespace ormek_top::ai_tools;

// Reads function.name out of each definition in list order. at() throws on a missing key, so a
// misshapen definition ends the test instead of yielding an empty name.
std::vector<std::string> names(const json::array& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.emplace_back(d.at("function").at("name").as_string());
  return out;
}

// Position matters here: NamesAndScopes pairs entry i with scopes[i], and the unfiltered list must
// match element for element. A new tool has to take the same place in both tables and in the
// byte-exact list.
const std::vector<std::string> kAll = {"ormek_balance",       "ormek_network_status", "ormek_pools",
                                       "ormek_shielded_status", "ormek_mining_network", "ormek_nation_status",
                                       "ormek_my_wallet",     "ormek_propose_private_send", "ormek_create_wallet",
                                       "ormek_start_mining",  "ormek_stop_mining"};

// Expected text of a tool without parameters. The description is spliced in unescaped, so it must
// not contain a quote or a backslash.
std::string bare(const std::string& name, const std::string& description) {
  return R"({"function":{"description":")" + description + R"(","name":")" + name +
         R"(","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})";
}

TEST(AiToolsCatalogue, DefinitionsByteExact) {
  const std::vector<std::string> expected = {
      R"({"function":{"description":"Live transparent balance of a ORMEK wallet, in ORMEK.","name":"ormek_balance",)"
      R"("parameters":{"properties":{"wallet":{"description":"64-hex ORMEK wallet id. Omit to use this node's own )"
      R"(wallet.","type":"string"}},"required":[],"type":"object"}},"type":"function"})",
      bare("ormek_network_status", "Live ORMEK chain height, native supply and node health."),
      bare("ormek_pools", "Live DEX liquidity pools on ORMEK."),
      bare("ormek_shielded_status", "Live shielded pool: note count (the real privacy number), nullifiers, capacity."),
      bare("ormek_mining_network", "Live mining network: live miners, network hashrate, blocks and shares accepted."),
      bare("ormek_nation_status", "Live ORMEK Vuzozu: welfare treasury, stipend, claim interval."),
      bare("ormek_my_wallet", "This node's own wallet address and whether this node is mining."),
      R"({"function":{"description":"PROPOSE a private ORMEK payment. Does not move money — the user signs it in )"
      R"(the wallet. Only call when the user gave BOTH a full recipient address and an amount; otherwise ask.",)"
      R"("name":"ormek_propose_private_send","parameters":{"properties":{"amount":{"description":"amount in ORMEK, )"
      R"(as the user said it","type":"number"},"memo":{"description":"optional private memo","type":"string"},)"
      R"("to":{"description":"64-hex wallet or ormek1s:… shielded address, exactly as the user wrote it",)"
      R"("type":"string"}},"required":["to","amount"],"type":"object"}},"type":"function"})",
      bare("ormek_create_wallet",
           "ACTION: create a new ORMEK wallet on this node (the user confirms; the seed is saved to a private file, "
           "never shown to you)."),
      bare("ormek_start_mining", "ACTION: start mining ORMEK on this node to this node's wallet (the user confirms)."),
      bare("ormek_stop_mining", "ACTION: stop mining on this node (the user confirms)."),
  };
  const json::array defs = tool_defs();
  // Must stop the test on a mismatch, because the loop below indexes expected by the position in
  // defs.
  ASSERT_EQ(defs.size(), expected.size());
  // JSON objects compare equal whatever the order of their keys, so the serialized text is
  // compared to catch a moved key as well.
  for (size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(json::serialize(defs[i]), expected[i]) << i;
}

TEST(AiToolsCatalogue, ToolKeepsPropertiesAndRequiredOrder) {
  // Both the properties and the required list run z before a, so sorting either one would change
  // the text: insertion order has to survive.
  json::object props;
  props["z"] = 1;
  props["a"] = 2;
  const std::string_view req[] = {"z", "a"};
  EXPECT_EQ(json::serialize(tool("t", "d", props, req)),
            R"({"function":{"description":"d","name":"t","parameters":{"properties":{"z":1,"a":2},)"
            R"("required":["z","a"],"type":"object"}},"type":"function"})");
}

TEST(AiToolsCatalogue, GrantedScopes) {
  struct Case {
    bool off_device;
    std::optional<std::string_view> remote;
    std::vector<Scope> expected;
  };
  // On the device the setting has no effect: even "wallet" alone leaves all four scopes. Off the
  // device the list starts with 0 and names add to it in the order written, trimmed and in any
  // letter case. " Payments ,wallet,, ACTION,wallet" adds 2, then 1, skips the empty item, adds 3
  // and drops the repeated wallet, giving {0, 2, 1, 3}. Singular "payment" and "action" count too,
  // but "wallets" is no scope name and adds nothing.
  const Case cases[] = {
      {false, std::nullopt, {0, 1, 2, 3}},
      {false, "", {0, 1, 2, 3}},
      {false, "wallet", {0, 1, 2, 3}},
      {true, std::nullopt, {0}},
      {true, "", {0}},
      {true, " Payments ,wallet,, ACTION,wallet", {0, 2, 1, 3}},
      {true, "network,wallets", {0}},
      {true, "payment,payments,\tactions\n,action", {0, 2, 3}},
      {true, "WALLET", {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(granted_scopes(c.off_device, c.remote), c.expected) << c.remote.value_or("(absent)");
  }
}

TEST(AiToolsCatalogue, FilteredListsKeepCatalogueOrder) {
  EXPECT_EQ(names(tool_defs_for(std::vector<Scope>{0})),
            (std::vector<std::string>{"ormek_network_status", "ormek_pools", "ormek_shielded_status",
                                      "ormek_mining_network", "ormek_nation_status"}));
  // An empty grant means no tools; it is not read as "no filter".
  EXPECT_TRUE(tool_defs_for({}).empty());
  EXPECT_EQ(names(tool_defs_for(std::vector<Scope>{0, 1, 2, 3})), kAll);
  // Scopes given as {3, 1} still yield the two wallet tools first, since the catalogue decides the
  // order and not the grant.
  EXPECT_EQ(names(tool_defs_for(std::vector<Scope>{3, 1})),
            (std::vector<std::string>{"ormek_balance", "ormek_my_wallet", "ormek_create_wallet", "ormek_start_mining",
                                      "ormek_stop_mining"}));
  EXPECT_TRUE(tool_defs_for(std::vector<Scope>{9}).empty());
}

TEST(AiToolsCatalogue, Counts) {
  using Counts = std::array<std::pair<Scope, size_t>, 4>;
  // The result has an entry for each of the four scopes, with 0 for one that is not granted. With
  // all granted, 5 + 2 + 1 + 3 gives the eleven names of kAll.
  EXPECT_EQ(tool_counts(std::vector<Scope>{0, 1, 2, 3}), (Counts{{{0, 5}, {1, 2}, {2, 1}, {3, 3}}}));
  EXPECT_EQ(tool_counts(std::vector<Scope>{0, 2}), (Counts{{{0, 5}, {1, 0}, {2, 1}, {3, 0}}}));
  EXPECT_EQ(tool_counts({}), (Counts{{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}));
}

TEST(AiToolsCatalogue, NamesAndScopes) {
  for (const auto& n : kAll) EXPECT_TRUE(is_known_tool(n)) << n;
  // Names match exactly: another letter case or a trailing space makes a name unknown.
  EXPECT_FALSE(is_known_tool("ORMEK_BALANCE"));
  EXPECT_FALSE(is_known_tool(""));
  EXPECT_FALSE(is_known_tool("ormek_balance "));
  const std::vector<Scope> scopes = {1, 0, 0, 0, 0, 0, 1, 2, 3, 3, 3};
  for (size_t i = 0; i < kAll.size(); ++i) EXPECT_EQ(scope_of(kAll[i]), scopes[i]) << kAll[i];
  // An unknown name gets the wallet scope, not the network scope that an off-device model has
  // without any setting.
  EXPECT_EQ(scope_of("ormek_teleport"), kWallet);
  EXPECT_EQ(scope_of("ORMEK_POOLS"), kWallet);
  EXPECT_EQ(scope_of(""), kWallet);
  EXPECT_EQ(scope_name(kNetwork), "network");
  EXPECT_EQ(scope_name(kWallet), "wallet");
  EXPECT_EQ(scope_name(kPayments), "payments");
  EXPECT_EQ(scope_name(kActions), "actions");
}

TEST(AiToolsCatalogue, IsWallet) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    bool expected;
  };
  // Exactly 64 hex digits in either case pass. "0x" with 62 digits is also 64 characters long, so
  // that case fails on the x and not on the length.
  const Case cases[] = {
      {hex64, true},
      {std::string(32, 'A') + std::string(32, '9'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"0x" + std::string(62, 'a'), false},
      {"0x" + hex64, false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wallet(c.text), c.expected) << c.text;
}

}  // namespace
