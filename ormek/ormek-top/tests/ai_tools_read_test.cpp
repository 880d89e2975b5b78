// The payment proposal check, the read tools against a scripted node on 127.0.0.1, and the
// dispatch of a step's tool calls.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Tests what lies between a model's tool calls and the node, in three layers. The proposal
// functions compare a payment's recipient and amount with the texts the user typed; run_read asks
// a scripted HTTP node and returns a JSON value for the model with a one-line note for the screen;
// dispatch_calls turns a step's calls into tool messages and stream events. The scripted node
// hands out its replies in the order they were pushed, so pushes must follow the order in which a
// tool asks its routes. The dispatch tests put in their own runner and need no node.
const std::string kAddr = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
// These two refusals are checked both at the proposal function and in the dispatch result, which
// must pass them on word for word.
const std::string kRecipientReason =
    "that address was not typed by the user in this conversation; ask the user to paste the recipient's address";
const std::string kAmountReason = "that amount was not typed by the user; ask the user for the exact amount";

// Bad JSON marks the test as failed and gives an empty value, so the caller never reads through a
// failed result.
JsonValue parse(std::string_view text) {
  auto v = vm::detail::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue{};
}

// One comma or point between digits is a decimal mark and a second one ends the number, so
// "1,234,567" reads as 1.234 and 567. Signs, exponents and spaces are not part of a number: "-5"
// gives 5, "1e3" gives 1 and 3. Digits outside ASCII are passed over.
TEST(AiProposal, NumbersInText) {
  struct Case {
    std::string text;
    std::vector<double> want;
  } cases[] = {
      {"-5", {5}},         {"1e3", {1, 3}},        {"0,5", {0.5}},  {"1,234,567", {1.234, 567}},
      {"1 000", {1, 0}},   {"12.", {12}},          {"a1.2.3", {1.2, 3}}, {"٣ 7", {7}},
      {"", {}},            {"x 2.00001 y", {2.00001}},
  };
  for (const auto& c : cases) EXPECT_EQ(at::numbers_in(c.text), c.want) << c.text;
}

TEST(AiProposal, RecipientThenAmountFromThePersonsWords) {
  const std::string upper = [] {
    std::string u = kAddr;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  // The amounts the user typed are 0.5, written with a comma, and 2026 from the second text. The
  // amount may come from a different text than the recipient.
  const std::vector<std::string> typed = {"pay " + kAddr + " 0,5 please", "it is 2026 now"};
  const double inf = std::numeric_limits<double>::infinity();
  // The allowed difference grows with the amount, by a factor of 1e-9. For 1,000,000 that is
  // 0.001, so a typed 1000000.0005 matches; for 2 it is 0.000000002, so 2.00001 does not. A
  // negative amount can't match, because the numbers read from text carry no sign.
  struct Case {
    std::string what, to;
    double amount;
    std::vector<std::string> texts;
    // Empty means the proposal is accepted; otherwise it holds the reason, with the recipient
    // checked before the amount.
    std::optional<std::string> want;
  } cases[] = {
      {"other letter case", upper, 0.5, typed, std::nullopt},
      {"spaces only", "   ", 0.5, typed, kRecipientReason},
      {"a part of the pasted text", kAddr.substr(0, 20), 0.5, typed, std::nullopt},
      {"not typed", std::string(64, 'f'), 0.5, typed, kRecipientReason},
      {"both wrong: recipient first", std::string(64, 'f'), 9, typed, kRecipientReason},
      {"amount from any text", kAddr, 2026, typed, std::nullopt},
      {"amount not typed", kAddr, 3, typed, kAmountReason},
      {"negative never matches", kAddr, -0.5, typed, kAmountReason},
      {"infinite", kAddr, inf, typed, kAmountReason},
      {"within 1e-9 of a million", kAddr, 1000000, {kAddr + " 1000000.0005"}, std::nullopt},
      {"outside 2e-9", kAddr, 2, {kAddr + " 2.00001"}, kAmountReason},
      {"no texts", kAddr, 1, {}, kRecipientReason},
  };
  for (const auto& c : cases) EXPECT_EQ(at::proposal_matches_user(c.to, c.amount, c.texts), c.want) << c.what;

  // The amount as the model sends it.
  struct Arg {
    std::string json;
    // 0 stands for an amount that can't be used: missing, not a number, or with grouped thousands,
    // as in "1,000.50".
    double want;
  } args[] = {{R"({"amount":0.5})", 0.5},     {R"({"amount":"0,5"})", 0.5}, {R"({"amount":" 0.5 "})", 0.5},
              {R"({"amount":"1,000.50"})", 0}, {R"({"amount":true})", 0},   {R"({})", 0}};
  for (const auto& a : args) EXPECT_EQ(at::proposal_amount(parse(a.json)), a.want) << a.json;
  for (const char* t : {"inf", "Infinity", "NaN"}) {
    const double d = at::proposal_amount(parse(std::string(R"({"amount":")") + t + "\"}"));
    // These words come through as non-finite numbers, not as 0, so the proposal check has to
    // refuse them itself. Comparisons with NaN are false, and a tolerance that grows with the
    // amount would be infinite too.
    EXPECT_FALSE(std::isfinite(d)) << t;
    EXPECT_EQ(at::proposal_matches_user(kAddr, d, typed), kAmountReason) << t;
  }
}

// Gives a test its own scripted node and a machine without a wallet: the home directory doesn't
// exist, the seed variable is unset and the environment overlay is empty. The overlay outlives a
// single test, so it is cleared both before and after.
class AiReadTools : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("ORMEK_MINE_SEED");
    env.set("HOME", "/nonexistent-ai-read-home");
    ormek_top::env_overlay::clear_for_tests();
  }
  void TearDown() override { ormek_top::env_overlay::clear_for_tests(); }
  at::ReadResult run(std::string_view name, std::string_view args) { return at::run_read(name, parse(args), node.base()); }
  // Method and route of request i, counted from the start of the test: "GET /v1/supply HTTP/1.1"
  // gives "GET /v1/supply". A missing request gives "(none)", so the comparison fails instead of
  // reading past the end.
  std::string path(size_t i) {
    auto reqs = node.requests();
    if (i >= reqs.size()) return "(none)";
    const std::string& h = reqs[i].head;
    return h.substr(0, h.find(" HTTP/"));
  }
  EnvGuard env;
  ModelServerStub node;
};

TEST_F(AiReadTools, BalanceWalletChoice) {
  // A wallet text with a blank, an underscore, or none reads the node's own wallet, and
  // this node has none.
  for (const char* args : {R"({})", R"({"wallet":"my wallet"})", R"({"wallet":"own_wallet"})"}) {
    auto r = run("ormek_balance", args);
    EXPECT_EQ(vm::detail::compact(r.value),
              R"({"error":"no wallet given and this node has none — ask the user for their 64-hex address"})")
        << args;
  }
  // One character short. This text looks like an attempt at an address, so it is refused with its
  // length instead of falling back to the node's own wallet, as "my wallet" does above.
  auto r = run("ormek_balance", R"({"wallet":")" + kAddr.substr(1) + "\"}");
  EXPECT_EQ(r.value.members.at("error").text,
            "'" + kAddr.substr(1) + "' is not a 64-hex wallet (63 chars) — ask the user to paste the full address");
  // The wallet is checked before the node is asked, so none of the calls so far sent a request.
  EXPECT_EQ(node.requests().size(), 0u);

  std::string upper(64, 'A');
  // The balance is a string in the smallest unit: 25,000,000,000 divided by 10,000,000,000 is 2.5
  // ORMEK.
  node.push(StubReply::json(200, R"({"data":{"balance":"25000000000"}})"));
  // The spaces around the address are cut off, but its letter case goes to the node unchanged.
  r = run("ormek_balance", R"({"wallet":" )" + upper + " \"}");
  EXPECT_EQ(path(0), "GET /v1/balance?wallet=" + upper);
  EXPECT_EQ(vm::detail::compact(r.value),
            R"({"balance_ormek":2.5,"note":"transparent balance; shielded notes are private and not shown here",)"
            R"("wallet":")" + upper + "\"}");
  EXPECT_EQ(r.note, "🔧 balance AAAAAAAA…AAAA → 2.5 ORMEK");

  // An answer without a balance counts as zero, not as an error.
  node.push(StubReply::json(200, R"({"data":{}})"));
  r = run("ormek_balance", R"({"wallet":")" + kAddr + "\"}");
  EXPECT_EQ(r.value.members.at("balance_ormek").text, "0.0");
  EXPECT_EQ(r.note, "🔧 balance ab12cd34…ab12 → 0 ORMEK");
}

TEST_F(AiReadTools, ProposalValidation) {
  const std::string bad = "no positive amount — ask the user how much";
  for (const char* amount : {R"(0)", R"(-1)", R"("lots")"}) {
    // The amount is pasted in as raw JSON, so the loop covers two numbers and a string that holds
    // no number.
    auto r = run("ormek_propose_private_send", R"({"to":")" + kAddr + R"(","amount":)" + amount + "}");
    EXPECT_EQ(r.value.members.at("error").text, bad) << amount;
  }
  auto r = run("ormek_propose_private_send", R"({"to":")" + kAddr + "\"}");
  EXPECT_EQ(r.value.members.at("error").text, bad);
  // An invalid recipient comes first, also with no amount.
  const std::string three = "ormek1s:" + kAddr + ":" + kAddr + ":" + kAddr;
  for (const std::string& to : {three, "ormek1s:" + kAddr, std::string("bob")}) {
    // No amount is given either, so the recipient's error shows which check runs first. The
    // shielded form needs exactly two keys after the prefix: three or one are refused, and the
    // error gives the length of the whole text although it shows a shortened one.
    r = run("ormek_propose_private_send", R"({"to":")" + to + "\"}");
    EXPECT_EQ(r.value.members.at("error").text,
              "recipient '" + at::short_text(to) + "' is not a valid address (" + std::to_string(to.size()) +
                  " chars; need 64 hex or ormek1s:…) — ask the user to paste it")
        << to;
  }
  const std::string shielded = "ormek1s:" + kAddr + ":" + kAddr;
  r = run("ormek_propose_private_send", R"({"to":")" + shielded + R"(","amount":"1.5"})");
  EXPECT_EQ(vm::detail::compact(r.value),
            R"({"next":"the user signs it in the wallet [W]; nothing has been sent","status":"shown to the user"})");
  EXPECT_EQ(r.note, "🔧 PROPOSED private send · 1.5 ORMEK → " + shielded + "  (not sent — sign it in the wallet [W])");
  // A proposal is just shown to the user; even the valid one sends nothing to the node.
  EXPECT_EQ(node.requests().size(), 0u);
}

// Sixteen characters stay whole; from seventeen on, the first eight and last four remain around
// the ellipsis. Characters are counted, not bytes: sixteen "ä" take 32 bytes and are not cut, and
// a cut can't fall inside one.
TEST_F(AiReadTools, ShortText) {
  EXPECT_EQ(at::short_text("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(at::short_text("0123456789abcdefg"), "01234567…defg");
  EXPECT_EQ(at::short_text("ääääääääääääääää"), "ääääääääääääääää");
}

TEST_F(AiReadTools, NodeAnswers) {
  // The first reply answers the supply request and the second the mining challenge, as the paths
  // below confirm. 52,500,000,000,000,000 smallest units are 5,250,000 ORMEK, which is 25% of the
  // 21,000,000 maximum.
  node.push(StubReply::json(200, R"({"data":{"native_supply":"52500000000000000","minted_pct":25.0}})"));
  node.push(StubReply::json(200, R"({"height":1234,"difficulty":"x"})"));
  auto r = run("ormek_network_status", "{}");
  EXPECT_EQ(path(0), "GET /v1/supply");
  EXPECT_EQ(path(1), "GET /v1/mining/challenge");
  EXPECT_EQ(vm::detail::compact(r.value),
            R"({"height":1234,"max_supply_ormek":21000000,"minted_pct":25.0,"native_supply_ormek":5250000.0})");
  EXPECT_EQ(r.note, "🔧 network → height 1234 · supply 5250000 ORMEK (25.000%)");

  // The challenge route failing while supply works reports the challenge's error.
  node.push(StubReply::json(200, R"({"data":{}})"));
  StubReply html = StubReply::json(404, "<html></html>");
  // The content type decides: an HTML page is reported as a missing route, not as bad JSON.
  html.content_type = "text/html";
  node.push(html);
  r = run("ormek_network_status", "{}");
  EXPECT_EQ(r.value.members.at("error").text,
            "/v1/mining/challenge answered text/html, not JSON — route missing on this node");
  EXPECT_EQ(r.note, "🔧 ormek_network_status → ⚠ /v1/mining/challenge answered text/html, not JSON — route missing on "
                    "this node");

  node.push(html);
  r = run("ormek_pools", "{}");
  EXPECT_EQ(r.value.members.at("error").text, "/v1/pools answered text/html, not JSON — route missing on this node");
  // This number is 2^128 - 1, too large for a 64-bit integer and not exact as a double. It must
  // reach the model digit for digit, so numbers have to be kept as their text.
  node.push(StubReply::json(200, R"({"pools":[{"a":1},{"b":2}],"n":340282366920938463463374607431768211455})"));
  r = run("ormek_pools", "{}");
  EXPECT_EQ(r.note, "🔧 pools → 2 pool(s)");
  EXPECT_NE(vm::detail::compact(r.value).find("340282366920938463463374607431768211455"), std::string::npos);

  // This answer has no "data" wrapper, unlike some others here; both forms are read. Fields the
  // node left out come back as null, so the model can tell unknown from zero.
  node.push(StubReply::json(200, R"({"notes":7,"epoch":3,"capacity":65536})"));
  r = run("ormek_shielded_status", "{}");
  EXPECT_EQ(vm::detail::compact(r.value), R"({"capacity":65536,"epoch":3,"notes":7,"nullifiers":null,"registered":null})");
  EXPECT_EQ(r.note, "🔧 shielded pool → 7 notes");

  node.push(StubReply::json(200, R"({"data":{"live_miners":3,"net_hps":2500000,"height":9}})"));
  r = run("ormek_mining_network", "{}");
  EXPECT_EQ(vm::detail::compact(r.value), R"({"blocks_accepted":null,"height":9,"live_miners":3,"net_mhps":2.5})");
  EXPECT_EQ(r.note, "🔧 mining network → 3 miners · 2.5 MH/s");

  // The status code alone doesn't make this an error: the body is JSON without a treasury, which
  // reads as 0.00.
  node.push(StubReply::json(500, R"({"error":"down"})"));
  r = run("ormek_nation_status", "{}");
  EXPECT_EQ(r.note, "🔧 nation → treasury 0.00 ORMEK");
  // 123,456,000,000 smallest units are 12.3456 ORMEK. The model gets the exact value, while the
  // note rounds it to 12.35.
  node.push(StubReply::json(200, R"({"data":{"treasury_glyphs":"123456000000","active":true}})"));
  r = run("ormek_nation_status", "{}");
  EXPECT_EQ(vm::detail::compact(r.value),
            R"({"active":true,"claim_interval_blocks":null,"payout_asset":null,"treasury_ormek":12.3456})");
  EXPECT_EQ(r.note, "🔧 nation → treasury 12.35 ORMEK");

  node.push(StubReply::json(200, "{not json"));
  r = run("ormek_pools", "{}");
  // Compares just the beginning, since the rest is the parser's own wording.
  EXPECT_EQ(r.value.members.at("error").text.rfind("bad JSON from /v1/pools: ", 0), 0u);

  r = run("ormek_my_wallet", "{}");
  EXPECT_EQ(vm::detail::compact(r.value),
            R"({"hint":"no wallet on this node yet — offer ormek_create_wallet","wallet":null})");
  EXPECT_EQ(r.note, "🔧 my wallet → none yet");
  // Creating a wallet changes something, so it is no read tool: run_read doesn't know the name,
  // and dispatch_calls hands it to the user as an action.
  r = run("ormek_create_wallet", "{}");
  EXPECT_EQ(r.value.members.at("error").text, "unknown tool ormek_create_wallet");

  // Has to come last, as the node answers nothing after this.
  node.stop_listening();
  r = run("ormek_pools", "{}");
  EXPECT_EQ(r.value.members.at("error").text.rfind("node unreachable: ", 0), 0u);
}

// ---------------------------------------------------------------------- dispatch

struct Dispatch {
  // Receives the tool messages in call order. Like the other fields it lives on between runs, so a
  // second run would add to it.
  std::vector<JsonValue> messages;
  // Holds four scopes unless a test narrows them before run().
  std::vector<at::Scope> granted = {0, 1, 2, 3};
  // The words that payment proposals are checked against: kAddr as recipient and 5 as amount.
  std::vector<std::string> user_texts = {"pay " + kAddr + " 5"};
  std::vector<ormek_veil::Replacement> masked;
  std::vector<std::string> ran;
  std::string result = R"({"ok":1})";
  // While empty, arguments and results pass through as they are. When set, placeholders in
  // arguments are resolved and private values in results are masked.
  std::optional<ormek_veil::VeilMap> veil;

  // Dispatches the calls on this thread and then empties the channel, which doesn't wait: whatever
  // was sent is there when dispatch_calls returns. The context refers to this object's fields, so
  // a test sets them first and reads them afterwards.
  std::pair<at::Dispatched, std::vector<vm::StreamEv>> run(const std::vector<std::string>& calls) {
    auto [tx, rx] = vm::stream_channel();
    at::DispatchCtx ctx{messages, granted, user_texts, "http://node", veil ? &*veil : nullptr, masked, tx};
    ctx.run = [this](std::string_view name, const JsonValue& args, std::string_view) {
      // Records the arguments as the tool would get them, after decoding and placeholder
      // replacement, so tests can compare those and the order of the runs.
      ran.push_back(std::string(name) + " " + vm::detail::compact(args));
      return at::ReadResult{parse(result), "note " + std::string(name)};
    };
    std::vector<JsonValue> parsed;
    for (const auto& c : calls) parsed.push_back(parse(c));
    const auto end = at::dispatch_calls(parsed, ctx);
    std::vector<vm::StreamEv> evs;
    while (auto e = rx.try_recv()) evs.push_back(std::move(*e));
    return {end, evs};
  }
};

// The arguments are pasted in as raw JSON, so a caller can pass an object or a quoted string that
// itself holds JSON. Both forms are tested.
std::string call(std::string_view name, std::string_view args = "{}") {
  return R"({"function":{"name":")" + std::string(name) + R"(","arguments":)" + std::string(args) + "}}";
}

TEST(AiDispatch, RefusalsAndArguments) {
  Dispatch d;
  // Just the first scope: enough for ormek_pools, but not for the wallet and actions tools.
  d.granted = {0};
  auto [end, evs] = d.run({R"({"function":{}})", call("nope"), call("ormek_balance"), call("ormek_create_wallet"),
                           call("ormek_pools", R"("{\"a\":1}")"), call("ormek_pools", R"("{broken")"),
                           call("ormek_pools", R"({"b":2})")});
  EXPECT_EQ(end, at::Dispatched::go_on);
  // One message for each of the seven calls. A refused call is answered too, so the model learns
  // why it got no result.
  ASSERT_EQ(d.messages.size(), 7u);
  EXPECT_EQ(vm::detail::compact(d.messages[0]),
            R"({"content":"{\"error\":\"no such tool; use only the tools you were given\"}","role":"tool","tool_name":"unknown"})");
  // The name the model made up is not repeated back to it; "unknown" stands in its place.
  EXPECT_EQ(d.messages[1].members.at("tool_name").text, "unknown");
  EXPECT_EQ(d.messages[2].members.at("content").text,
            R"({"error":"not permitted: the 'wallet' scope is not granted to a model off this device"})");
  EXPECT_EQ(d.messages[3].members.at("content").text,
            R"({"error":"not permitted: the 'actions' scope is not granted to a model off this device"})");
  // Arguments sent as a string are decoded, and a string that doesn't parse becomes an empty
  // object, so the tool still runs. The four refused calls never reached the runner.
  EXPECT_EQ(d.ran, (std::vector<std::string>{R"(ormek_pools {"a":1})", "ormek_pools {}", R"(ormek_pools {"b":2})"}));
  EXPECT_EQ(evs[0], vm::StreamEv(vm::EvNotice{"🔒 the model asked for a tool that does not exist — refused"}));
  EXPECT_EQ(evs[2], vm::StreamEv(vm::EvNotice{
                        "🔒 ormek_balance refused — not permitted: the 'wallet' scope is not granted to a model off "
                        "this device"}));
  EXPECT_EQ(evs[4], vm::StreamEv(vm::EvNotice{"note ormek_pools"}));
  EXPECT_EQ(d.messages[4].members.at("content").text, R"({"ok":1})");
}

TEST(AiDispatch, ActionsEndTheStep) {
  Dispatch d;
  // The read before the action runs as usual. The action then ends the step: it gets no tool
  // message, as the user has to decide first, and the call after it is dropped.
  auto [end, evs] = d.run({call("ormek_network_status"), call("ormek_start_mining"), call("ormek_pools")});
  EXPECT_EQ(end, at::Dispatched::ended);
  EXPECT_EQ(d.ran, (std::vector<std::string>{"ormek_network_status {}"}));
  ASSERT_EQ(d.messages.size(), 1u);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1], vm::StreamEv(vm::EvAction{"ormek_start_mining", "START mining ORMEK on this node", "{}"}));

  Dispatch e;
  auto [end2, evs2] = e.run({call("ormek_start_mining"), call("ormek_network_status")});
  EXPECT_EQ(end2, at::Dispatched::ended);
  // Here the action comes first, so not even the read that follows it may run.
  EXPECT_TRUE(e.ran.empty());
  EXPECT_EQ(evs2.size(), 1u);
  EXPECT_EQ(at::action_summary("ormek_create_wallet"), "create a NEW ORMEK wallet on this node");
  EXPECT_EQ(at::action_summary("ormek_stop_mining"), "STOP mining on this node");
  // A name without a summary of its own is given back unchanged.
  EXPECT_EQ(at::action_summary("x"), "x");
}

TEST(AiDispatch, ProposalCheckedAndResultsCut) {
  Dispatch d;
  // 1,999 ASCII bytes, then a two-byte character across byte 2,000.
  d.result = R"({"a":")" + std::string(1999 - 6, 'x') + "é" + std::string(500, 'y') + "\"}";
  // The user typed 5, so the proposal over 6 is refused before the runner sees it, and the one
  // over "5" passes although its amount is a string.
  auto [end, evs] = d.run({call("ormek_propose_private_send", R"({"to":")" + kAddr + R"(","amount":6})"),
                           call("ormek_propose_private_send", R"({"to":")" + kAddr + R"(","amount":"5"})"),
                           call("ormek_pools")});
  EXPECT_EQ(end, at::Dispatched::go_on);
  EXPECT_EQ(evs[0], vm::StreamEv(vm::EvNotice{"🔒 payment proposal refused — " + kAmountReason}));
  EXPECT_EQ(d.messages[0].members.at("content").text, R"({"error":")" + kAmountReason + "\"}");
  ASSERT_EQ(d.ran.size(), 2u);
  // Results are cut at 2,000 bytes. The opening {"a":" takes 6 bytes and the x's 1,993, so "é"
  // fills bytes 2,000 and 2,001. Cutting through it would leave broken UTF-8, so the cut moves
  // back to 1,999.
  EXPECT_EQ(d.messages[2].members.at("content").text.size(), 1999u);
}

TEST(AiDispatch, OffDeviceArgumentsRestoredAndResultsMasked) {
  Dispatch d;
  d.veil.emplace();
  // The model off the device sees this placeholder in place of the address and sends it back in
  // its calls.
  const std::string ph = d.veil->placeholder_for(ormek_veil::Kind::HEX, kAddr);
  d.result = R"({"mail":"alice@example.org"})";
  auto [end, evs] = d.run({call("ormek_balance", R"({"wallet":")" + ph + "\"}"), call("ormek_create_wallet",
                                                                                    R"({"x":")" + ph + "\"}")});
  // The tool must get the real address, since a node can't look up a placeholder.
  EXPECT_EQ(d.ran, (std::vector<std::string>{R"(ormek_balance {"wallet":")" + kAddr + "\"}"}));
  // Masking happens on the way back, before the result enters the messages that go to the model.
  // The replacement is also recorded in masked.
  EXPECT_EQ(d.messages[0].members.at("content").text, R"({"mail":"[EMAIL_1]"})");
  ASSERT_EQ(d.masked.size(), 1u);
  EXPECT_EQ(d.masked[0].first, ormek_veil::Kind::EMAIL);
  // The action's arguments are restored as well, because the action is carried out on this device,
  // where the placeholder means nothing.
  EXPECT_EQ(evs.back(), vm::StreamEv(vm::EvAction{"ormek_create_wallet", "create a NEW ORMEK wallet on this node",
                                                  R"({"x":")" + kAddr + "\"}"}));
}

}  // namespace
