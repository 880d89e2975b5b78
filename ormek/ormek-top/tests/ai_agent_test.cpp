// The tool-calling turn against a scripted model server and a scripted node on 127.0.0.1:
// the request, tool steps, the step limit, the plain-chat fallback, and the routes that
// send nothing.

#include <gtest/gtest.h>

#include "tools/detail.hpp"
#include "model_server_stub.hpp"
#include "runtime/detail.hpp"
#include "ormek_top_host/env_overlay.hpp"

namespace {

namespace at = ormek_top::ai_tools;
namespace vm = ormek_top::vesk_moe;
using ormek_top::testing::EnvGuard;
using ormek_top::testing::ModelServerStub;
using ormek_top::testing::StubReply;
using vesk_codec::JsonValue;

const char* const kSettings[] = {"ORMEK_OLLAMA_ALLOW_REMOTE", "ORMEK_AI_REQUIRE_TOR", "ORMEK_AI_PROXY",
                                 "ORMEK_OLLAMA_TIMEOUT",      "ORMEK_AI_MODEL",       "ORMEK_OLLAMA_THINK",
                                 "ORMEK_AI_NUM_CTX",          "ORMEK_AI_REMOTE_SCOPES", "ORMEK_MINE_SEED"};

std::string piece(std::string_view content) { return R"({"message":{"content":")" + std::string(content) + "\"}}"; }
const std::string kStop = R"({"done":true,"done_reason":"stop","eval_count":3})";

std::string calls_line(const std::vector<std::string>& names) {
  std::string s = R"({"message":{"content":"","tool_calls":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ",";
    s += R"({"function":{"arguments":{},"name":")" + names[i] + "\"}}";
  }
  return s + "]}}";
}

class AiAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kSettings) env.unset(n);
    env.set("ORMEK_OLLAMA", server.base());
    env.set("ORMEK_TOP_HOME", "/nonexistent-ai-agent-home");
    env.set("HOME", "/nonexistent-ai-agent-home");
    vm::install_seams({});
    at::install_veil_seams({});
    ormek_top::env_overlay::clear_for_tests();
  }
  void TearDown() override { at::install_veil_seams({}); }

  std::vector<vm::StreamEv> turn(const vm::AiRoute& route = vm::RouteLocal{}, const vm::History& history = {},
                                 const std::string& question = "How high is my devnet?") {
    auto [tx, rx] = vm::stream_channel();
    at::chat_agent_at("m:1", history, question, "SKILLS", node.base(), server.base(), route, "", tx);
    std::vector<vm::StreamEv> out;
    while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
    return out;
  }
  JsonValue body(size_t i) {
    auto reqs = server.requests();
    if (i >= reqs.size()) return {};
    auto v = vm::detail::parse_json(reqs[i].body);
    return v.ok() ? *v : JsonValue{};
  }
  void push_height(uint64_t h) {
    node.push(StubReply::json(200, R"({"data":{"native_supply":"10000000000","minted_pct":0.5}})"));
    node.push(StubReply::json(200, R"({"height":)" + std::to_string(h) + "}"));
  }

  EnvGuard env;
  ModelServerStub server;
  ModelServerStub node;
};

TEST_F(AiAgent, AToolStepThenTheAnswer) {
  server.push(StubReply::stream({R"({"message":{"content":"checking","tool_calls":[{"function":{"name":"ormek_network_status","arguments":{}}}]}})",
                                 R"({"done":true,"done_reason":"stop","eval_count":9})"}));
  push_height(42);
  server.push(StubReply::stream({piece("height "), piece("42"), kStop, piece("never read")}));
  const auto evs = turn(vm::RouteLocal{}, {{"user", "hi"}, {"assistant", "hello"}});
  EXPECT_EQ(evs, (std::vector<vm::StreamEv>{vm::EvText{"checking"},
                                            vm::EvNotice{"🔧 network → height 42 · supply 1 ORMEK (0.500%)"},
                                            vm::EvText{"height "}, vm::EvText{"42"}, vm::EvDone{"stop", 3, 0, 0}}));
  ASSERT_EQ(server.requests().size(), 2u);
  JsonValue first = body(0);
  EXPECT_EQ(first.members.size(), 5u);
  for (const char* k : {"model", "messages", "stream", "tools", "options"}) EXPECT_TRUE(first.members.count(k)) << k;
  EXPECT_EQ(first.members.at("tools").items.size(), 11u) << "all four scopes on this device";
  const std::string system = first.members.at("messages").items[0].members.at("content").text;
  EXPECT_EQ(system.substr(0, vm::kSystemPrompt.size() + 6), std::string(vm::kSystemPrompt) + "SKILLS");
  EXPECT_EQ(system.size(), 2625u + 6 + 471);
  EXPECT_EQ(system.substr(2625 + 6, 9), "\n\nTOOLS: ");
  EXPECT_EQ(first.members.at("messages").items.size(), 4u);

  JsonValue second = body(1);
  const auto& msgs = second.members.at("messages").items;
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(vm::detail::compact(msgs[4]),
            R"({"content":"checking","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"ormek_network_status"}}]})");
  EXPECT_EQ(vm::detail::compact(msgs[5]),
            R"({"content":"{\"height\":42,\"max_supply_ormek\":21000000,\"minted_pct\":0.5,\"native_supply_ormek\":1.0}",)"
            R"("role":"tool","tool_name":"ormek_network_status"})");
  EXPECT_EQ(second.members.at("tools"), first.members.at("tools"));
}

TEST_F(AiAgent, SixCallsKeepFourAndFourStepsStop) {
  for (int i = 0; i < 4; ++i)
    server.push(StubReply::stream({calls_line({"ormek_my_wallet", "ormek_my_wallet", "ormek_my_wallet",
                                               "ormek_my_wallet", "ormek_my_wallet", "ormek_my_wallet"}),
                                   kStop}));
  const auto evs = turn();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(evs.front(), vm::StreamEv(vm::EvNotice{"🔒 the model asked for 6 tools at once; only the first 4 ran"}));
  size_t notes = 0;
  for (const auto& e : evs)
    if (e == vm::StreamEv(vm::EvNotice{"🔧 my wallet → none yet"})) ++notes;
  EXPECT_EQ(notes, 16u) << "the fourth step's calls still run";
  EXPECT_EQ(evs.back(), vm::StreamEv(vm::EvError{"⚠ stopped after 4 tool steps without a final answer — ask more narrowly."}));
  for (const auto& e : evs) EXPECT_FALSE(std::holds_alternative<vm::EvDone>(e)) << "a tool step's done never shows";
  const JsonValue second = body(1);
  const auto& msgs = second.members.at("messages").items;
  EXPECT_EQ(msgs[2].members.at("tool_calls").items.size(), 4u);
  EXPECT_EQ(msgs.size(), 3u + 4u);
}

TEST_F(AiAgent, FirstStepRefusalsFallBackToThePlainChat) {
  server.push(StubReply::json(400, R"({"error":"registry.ollama.ai/library/m does not support tools"})"));
  server.push(StubReply::stream({piece("plain"), kStop}));
  auto evs = turn();
  EXPECT_EQ(evs, (std::vector<vm::StreamEv>{
                     vm::EvNotice{"🔧 m:1 cannot use the ORMEK tools (registry.ollama.ai/library/m does not support "
                                  "tools), so it answers without live numbers from your node. `model mythos` can use "
                                  "them."},
                     vm::EvText{"plain"}, vm::EvDone{"stop", 3, 0, 0}}));
  EXPECT_EQ(body(1).members.count("tools"), 0u);

  server.push(StubReply::json(500, "boom"));
  server.push(StubReply::stream({piece("plain"), kStop}));
  evs = turn();
  EXPECT_EQ(evs, (std::vector<vm::StreamEv>{vm::EvText{"plain"}, vm::EvDone{"stop", 3, 0, 0}}));

  // A later step's 500 ends the turn.
  server.push(StubReply::stream({calls_line({"ormek_my_wallet"}), kStop}));
  server.push(StubReply::json(500, "boom"));
  evs = turn();
  EXPECT_EQ(evs.back(), vm::StreamEv(vm::EvError{"⚠ model error 500 Internal Server Error after a tool call"}));

  const std::string long_body(300, 'z');
  EXPECT_EQ(at::no_tools_notice("q", "  " + long_body + " "),
            "🔧 q cannot use the ORMEK tools (" + std::string(160, 'z') +
                "), so it answers without live numbers from your node. `model mythos` can use them.");
}

TEST_F(AiAgent, StreamWithoutDoneIsInterrupted) {
  server.push(StubReply::stream({piece("half")}));
  EXPECT_EQ(turn(), (std::vector<vm::StreamEv>{vm::EvText{"half"}, vm::EvDone{"interrupted", 0, 0, 0}}));
}

TEST_F(AiAgent, RoutesThatSendNothing) {
  EXPECT_EQ(turn(vm::RouteBlocked{"no Tor"}), (std::vector<vm::StreamEv>{vm::EvError{"no Tor"}}));
  // Off this device without the veil nothing leaves.
  const auto evs = turn(vm::RouteDirect{});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<vm::EvError>(evs[0]));
  EXPECT_EQ(server.requests().size(), 0u);

  // With the veil: required rewriting and no rewriter stops before any request.
  at::VeilSeams veil;
  int outbound = 0;
  veil.outbound = [&](std::vector<JsonValue>&, const std::string&, const std::string&, ormek_veil::VeilMap&) {
    ++outbound;
    return std::optional<std::string>();
  };
  veil.rewrite_mode = [] { return 2; };
  at::install_veil_seams(veil);
  EXPECT_EQ(turn(vm::RouteDirect{}),
            (std::vector<vm::StreamEv>{vm::EvError{
                "🕶 Not sent: ORMEK_AI_REWRITE=require and no on-device model could rewrite the question (none "
                "installed on this device, or it failed). Install a small local model (e.g. qwen3:1.7b) or relax the "
                "setting."}}));
  EXPECT_EQ(outbound, 0);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AiAgent, OffDeviceMasksScopesAndRestores) {
  at::VeilSeams veil;
  std::vector<size_t> ledger_steps;
  veil.outbound = [](std::vector<JsonValue>& messages, const std::string&, const std::string&,
                     ormek_veil::VeilMap& map) {
    for (size_t i = 1; i < messages.size(); ++i) {
      auto& c = messages[i].members["content"].text;
      c = ormek_veil::pseudonymize(c, map).text;
    }
    return std::optional<std::string>();
  };
  veil.ledger_step = [&](const std::vector<JsonValue>& m, const std::string&, const std::vector<ormek_veil::Replacement>&,
                         const std::string&) { ledger_steps.push_back(m.size()); };
  at::install_veil_seams(veil);
  server.push(StubReply::stream({calls_line({"ormek_balance", "ormek_network_status"}), kStop}));
  push_height(7);
  server.push(StubReply::stream({piece("mail [EMA"), piece("IL_1] ok"), kStop}));
  const auto evs = turn(vm::RouteDirect{}, {}, "write to alice@example.org");
  EXPECT_EQ(evs[0], vm::StreamEv(vm::EvNotice{"🕶 no on-device rewriter — sending your words with identifiers hidden "
                                              "(install qwen3:1.7b locally to send an anonymous rewrite instead)"}));
  EXPECT_EQ(evs[1], vm::StreamEv(vm::EvNotice{
                        "🔒 ormek_balance refused — not permitted: the 'wallet' scope is not granted to a model off "
                        "this device"}));
  std::string shown;
  for (const auto& e : evs)
    if (auto* t = std::get_if<vm::EvText>(&e)) shown += t->text;
  EXPECT_EQ(shown, "mail alice@example.org ok");
  EXPECT_EQ(body(0).members.at("tools").items.size(), 5u) << "network only";
  EXPECT_EQ(body(0).members.at("messages").items[1].members.at("content").text, "write to [EMAIL_1]");
  EXPECT_EQ(ledger_steps, (std::vector<size_t>{5u}));
}

}  // namespace
