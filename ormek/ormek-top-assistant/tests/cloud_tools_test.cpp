// The cloud tool round: the tool list, the input check and the answers to tool calls.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cloud/detail.hpp"

namespace {

namespace json = boost::json;
namespace d = ormek_top::claude_ai::detail;
namespace vm = ormek_top::vesk_moe;
namespace ca = ormek_top::claude_ai;

// Checks the cloud tool round from its small steps up to whole rounds. The first tests feed JSON
// straight to the helpers that build the tool list, check an input, read an amount and cut a text.
// The later ones go through Round, which turns content blocks into a turn, swaps the read tool,
// the proposal check and the action summary for recording lambdas, runs one round and then drains
// its event channel. A test reads the outcome from the same Round, and the VeilMap it passes in
// keeps its placeholders after the round.
TEST(CloudTools, ListAndSchemasFromTheCatalogue) {
  // Five entries go in and three come out: the one without a function and the one without a name
  // are dropped. Both entries named "a" stay in the list.
  const json::array defs = json::parse(R"([
    {"type":"function","function":{"name":"a","description":"A","parameters":{"type":"object","properties":{"x":{"type":"string"}}}}},
    {"type":"function","function":{"name":"b"}},
    {"type":"function"},
    {"type":"function","function":{"description":"no name"}},
    {"type":"function","function":{"name":"a","parameters":{"type":"object","required":["y"]}}}
  ])").as_array();
  const d::CloudTools t = d::cloud_tools(defs);
  EXPECT_EQ(json::serialize(t.list), json::serialize(json::parse(R"([
    {"description":"A","eager_input_streaming":true,"input_schema":{"type":"object","properties":{"x":{"type":"string"}}},"name":"a"},
    {"description":"","eager_input_streaming":true,"input_schema":{"type":"object","properties":{}},"name":"b"},
    {"description":"","eager_input_streaming":true,"input_schema":{"type":"object","required":["y"]},"name":"a"}
  ])")));
  // One schema fewer than list entries, because the schemas are keyed by name and "a" occurs
  // twice.
  ASSERT_EQ(t.schemas.size(), 2u);
  EXPECT_EQ(t.schemas.at("a"), json::parse(R"({"type":"object","required":["y"]})"));  // the later entry wins
  // A tool without parameters gets an empty schema here, while the list above gives it an object
  // type with empty properties. An empty schema demands nothing of the input.
  EXPECT_EQ(t.schemas.at("b"), json::object());
  // The real catalogue: every tool streams its input eagerly.
  for (const auto& tool : d::cloud_tools(ormek_top::ai_tools::tool_defs()).list)
    EXPECT_EQ(tool.at("eager_input_streaming"), true);
}

TEST(CloudTools, InputCheck) {
  // Two entries are odd on purpose: the 3 among the required names is no string and is passed
  // over, and the unknown type of `free` lets the number 1 through.
  const json::value schema = json::parse(R"({"type":"object","required":["to","amount",3],
    "properties":{"to":{"type":"string"},"amount":{"type":"number"},"n":{"type":"integer"},"ok":{"type":"boolean"},
                  "o":{"type":"object"},"l":{"type":"array"},"free":{"type":"whatever"}}})");
  // The integer cases turn on how the JSON parser stores a number: 1.0 becomes a double and is
  // refused, while -4 and 18446744073709551615 (2^64 - 1, which fits only an unsigned 64-bit
  // value) both count as integers.
  struct Case {
    const char* input;
    const char* problem;  // "" for none
  } cases[] = {
      {R"([1])", "the input is not a JSON object"},
      {R"({})", "missing required field `to`"},
      {R"({"to":"x"})", "missing required field `amount`"},
      {R"({"to":5,"amount":1})", "field `to` should be a string"},
      {R"({"to":"x","amount":"1"})", "field `amount` should be a number"},
      {R"({"to":"x","amount":1,"n":1.0})", "field `n` should be a integer"},
      {R"({"to":"x","amount":1,"n":18446744073709551615})", ""},
      {R"({"to":"x","amount":1,"n":-4})", ""},
      {R"({"to":"x","amount":1,"ok":1})", "field `ok` should be a boolean"},
      {R"({"to":"x","amount":1,"o":[]})", "field `o` should be a object"},
      {R"({"to":"x","amount":1,"l":{}})", "field `l` should be a array"},
      {R"({"to":"x","amount":1,"free":1,"extra":null})", ""},
      // Members are checked in byte order of their names: "amount" before "to".
      {R"({"to":1,"amount":"1"})", "field `amount` should be a number"},
  };
  for (const auto& c : cases) {
    const auto got = d::input_problem(json::parse(c.input), schema);
    // No problem comes back as an empty optional, which value_or turns into the "" of the table.
    // The input is printed on failure to tell the cases apart.
    EXPECT_EQ(got.value_or(""), c.problem) << c.input;
  }
  EXPECT_FALSE(d::input_problem(json::object(), json::object()));
}

TEST(CloudTools, ProposalAmounts) {
  // An amount may be a number or a text, with a comma or a point for the decimals and spaces
  // around it. Whatever does not read as one number, such as "1,5,0" with its two commas, gives 0.
  // The expected values are exact in binary, so plain equality works.
  struct Case {
    const char* json;
    double amount;
  } cases[] = {{"1.5", 1.5}, {"\"1,5\"", 1.5}, {"\" 2.25 \"", 2.25}, {"\"1,5,0\"", 0}, {"\"x\"", 0}, {"\"\"", 0},
               {"true", 0}, {"7", 7}};
  for (const auto& c : cases) {
    const json::value v = json::parse(c.json);
    EXPECT_EQ(d::proposal_amount(&v), c.amount) << c.json;
  }
  // A missing field arrives as a null pointer and counts as 0, like an unreadable amount.
  EXPECT_EQ(d::proposal_amount(nullptr), 0);
}

TEST(CloudTools, CutEndsOnACharacter) {
  // The é takes two bytes in UTF-8. A plain cut after 2000 bytes would keep the first and lose the
  // second, which is no longer valid text, so the whole character goes and 1999 bytes remain.
  std::string text(1999, 'a');
  text += "é";  // bytes 1999 and 2000
  text += std::string(1000, 'b');
  const std::string cut = d::cut_on_char(text, d::kResultCut);
  EXPECT_EQ(cut.size(), 1999u);
  EXPECT_EQ(d::cut_on_char("short", 2000), "short");
}

// One tool round over blocks given as JSON, with recorded seams.
struct Round {
  std::vector<std::string> ran;  // tool name and restored input, as the read tool saw them
  // Stays empty until the proposal check is called, so comparing it with a number also proves that
  // the call happened.
  std::optional<double> amount;
  // The answer of every stubbed read; a test that needs another one sets it before run().
  std::string result = R"({"height":42})";
  std::vector<vm::StreamEv> events;
  json::array messages;
  d::ToolRoundOutcome outcome;

  void run(const char* blocks, std::vector<ormek_top::ai_tools::Scope> granted, ormek_veil::VeilMap& map,
           std::map<std::string, std::string> bad = {}) {
    // The lambdas capture this Round, and the seams outlive the call, so they are cleared at the
    // end of run(). Left in place, they would point to a Round that is gone once its test ends.
    ca::install_turn_seams({.find_rewriter = {},
                            .run_read =
                                [this](std::string_view name, const std::string& input, std::string_view base) {
                                  ran.push_back(std::string(name) + " " + input + " " + std::string(base));
                                  return std::pair<std::string, std::string>(result, "🔎 read " + std::string(name));
                                },
                            .proposal_check =
                                [this](std::string_view, double a, const std::vector<std::string>&) {
                                  // Returning a text means refusal, so each proposal that gets
                                  // this far is turned down with this reason.
                                  amount = a;
                                  return std::optional<std::string>("the amount is not in your words");
                                },
                            .action_summary = [](std::string_view n) { return "Run " + std::string(n) + "? Type yes"; }});
    d::Turn turn;
    const json::value parsed = json::parse(blocks);
    for (const auto& b : parsed.as_array()) turn.blocks.emplace_back(b.as_object());
    turn.bad_inputs = std::move(bad);
    const d::CloudTools tools = d::cloud_tools(ormek_top::ai_tools::tool_defs());
    const std::vector<std::string> words{"send 1,5 to them"};
    auto [tx, rx] = vm::stream_channel();
    outcome = d::tool_round({.turn = turn, .messages = messages, .granted = granted, .tools = tools, .map = map,
                             .user_texts = words, .node_api_base = "http://127.0.0.1:1", .events = tx});
    while (auto ev = rx.try_recv()) events.push_back(std::move(*ev));
    ca::install_turn_seams({});
  }
  std::string results() const { return messages.size() < 2 ? "" : json::serialize(messages.at(1).at("content")); }
  // Other events are skipped, so an index into the result counts notices alone, in the order they
  // were sent.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* n = std::get_if<vm::EvNotice>(&e)) out.push_back(n->text);
    return out;
  }
};

// The input is pasted in unquoted and must be valid JSON itself. The number gives the id: 1
// becomes "t1", which is what the results and the `bad` map refer to.
std::string tool_use(int i, const char* name, const char* input = "{}") {
  return std::string(R"({"type":"tool_use","id":"t)") + std::to_string(i) + R"(","name":")" + name + R"(","input":)" + input + "}";
}

TEST(CloudToolRound, LimitRefusalsAndResults) {
  ormek_veil::VeilMap map;
  Round r;
  std::string blocks = R"([{"type":"text","text":"Let me look."})";
  // Six calls against a limit of four: t1 to t4 run, t5 and t6 are refused.
  for (int i = 1; i <= 6; ++i) blocks += "," + tool_use(i, "ormek_network_status");
  blocks += "]";
  r.run(blocks.c_str(), {0}, map);
  EXPECT_FALSE(r.outcome.ended);
  EXPECT_EQ(r.ran.size(), 4u);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].at("role"), "assistant");
  // The text block and all six calls, including those that were not run.
  EXPECT_EQ(r.messages[0].at("content").as_array().size(), 7u);
  const auto& res = r.messages[1].at("content").as_array();
  // Every call needs its own tool_result with the matching id, so the two over the limit are
  // answered as well, as errors.
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(json::serialize(res[0]), R"({"content":"{\"height\":42}","tool_use_id":"t1","type":"tool_result"})");
  EXPECT_EQ(json::serialize(res[4]),
            R"({"content":"not run: at most 4 tools per step","is_error":true,"tool_use_id":"t5","type":"tool_result"})");
  EXPECT_EQ(res[5].at("tool_use_id"), "t6");
  // As many notices as reads that ran, not as many as calls.
  EXPECT_EQ(r.notices().size(), 4u);

  Round refused;
  // Each call meets a different check: t1 has unparsed input, t2 an unknown name, t3 a scope that
  // is not granted, and t4 passes, since a field the schema does not know is no fault.
  const std::string b2 = "[" + tool_use(1, "ormek_network_status", "{}") + "," + tool_use(2, "no_such_tool") + "," +
                         tool_use(3, "ormek_start_mining") + "," + tool_use(4, "ormek_network_status", R"({"x":[1]})") + "]";
  refused.run(b2.c_str(), {0, 1}, map, {{"t1", "[1,2]"}});
  EXPECT_TRUE(refused.ran.size() == 1u);  // only the fourth call runs
  EXPECT_EQ(refused.notices()[0], "🔒 ormek_network_status: the tool input was not valid JSON — not run");
  EXPECT_EQ(refused.notices()[1], "🔒 Claude asked for a tool that does not exist — refused");
  EXPECT_EQ(refused.notices()[2],
            "🔒 ormek_start_mining refused — not permitted: the 'actions' scope is not granted to a model off this device");
  const auto& rr = refused.messages[1].at("content").as_array();
  // The model gets its own broken text back, wrapped in valid JSON, so it can see what it sent.
  EXPECT_EQ(rr[0].at("content"), R"({"INVALID_JSON":"[1,2]"})");
  EXPECT_EQ(rr[1].at("content"), "no such tool; use only the tools you were given");
  EXPECT_EQ(rr[2].at("is_error"), true);
}

TEST(CloudToolRound, SchemaErrorsProposalsAndActions) {
  ormek_veil::VeilMap map;
  Round proposal;
  // The amount passes the schema as a number and reaches the check as 1.5. The refusal comes from
  // the seam, and the read tool is never called for a proposal.
  proposal.run(("[" + tool_use(1, "ormek_propose_private_send", R"({"to":"ab","amount":1.5})") + "]").c_str(), {0, 1, 2},
               map);
  EXPECT_EQ(proposal.amount, 1.5);
  EXPECT_TRUE(proposal.ran.empty());
  EXPECT_EQ(proposal.notices().at(0), "🔒 payment proposal refused — the amount is not in your words");

  Round bad_type;
  bad_type.run(("[" + tool_use(1, "ormek_propose_private_send", R"({"to":5,"amount":1})") + "]").c_str(), {0, 1, 2}, map);
  EXPECT_EQ(bad_type.notices().at(0), "🔒 ormek_propose_private_send: field `to` should be a string — not run");
  // The same fault is worded twice: the notice names the tool for the person, the result tells the
  // model only what is wrong with the input.
  EXPECT_EQ(bad_type.messages[1].at("content").at(0).at("content"), "invalid input: field `to` should be a string");

  // A read tool, then an action: the read runs, the action waits for the person, nothing goes back.
  Round action;
  action.run(("[" + tool_use(1, "ormek_network_status") + "," + tool_use(2, "ormek_create_wallet") + "]").c_str(),
             {0, 1, 2, 3}, map);
  EXPECT_TRUE(action.outcome.ended);
  EXPECT_EQ(action.ran.size(), 1u);
  // The read did run, but its result is not sent: an ended round adds no message with tool
  // results.
  ASSERT_EQ(action.messages.size(), 1u);  // the assistant message only
  ASSERT_TRUE(std::holds_alternative<vm::EvAction>(action.events.back()));
  EXPECT_EQ(std::get<vm::EvAction>(action.events.back()),
            (vm::EvAction{"ormek_create_wallet", "Run ormek_create_wallet? Type yes", "{}"}));
}

TEST(CloudToolRound, PlaceholdersRestoredForTheToolAndResultsMasked) {
  ormek_veil::VeilMap map;
  // Registering this address first gives it [EMAIL_1], so the masked result must reuse that number
  // and the unknown address gets [EMAIL_2].
  const std::string ph = map.placeholder_for(ormek_veil::Kind::EMAIL, "ann@example.org");
  Round r;
  // The padding pushes the result over 2000 bytes so that it has to be cut. The addresses stand
  // before it and survive the cut.
  std::string big(2990, 'x');
  r.result = R"({"contact":"ann@example.org","other":"bob@example.org","pad":")" + big + "\"}";
  r.run(("[" + tool_use(1, "ormek_network_status", (R"({"note":")" + ph + "\"}").c_str()) + "]").c_str(), {0}, map);
  ASSERT_EQ(r.ran.size(), 1u);
  // The model wrote only the placeholder; the tool must receive the real address in its place.
  EXPECT_NE(r.ran[0].find("ann@example.org"), std::string::npos);
  const std::string sent(r.messages[1].at("content").at(0).at("content").as_string());
  EXPECT_EQ(sent.find("example.org"), std::string::npos);
  EXPECT_NE(sent.find("[EMAIL_1]"), std::string::npos);
  EXPECT_NE(sent.find("[EMAIL_2]"), std::string::npos);
  EXPECT_LE(sent.size(), 2000u);
  ASSERT_EQ(r.outcome.masked.size(), 2u);
}

TEST(CloudToolRound, AssistantContentAroundAFallbackBlock) {
  ormek_veil::VeilMap map;
  Round r;
  r.run(R"([{"type":"thinking","thinking":"a","signature":"s"},{"type":"text","text":"x"},{"type":"fallback","model":"m"},
            {"type":"thinking","thinking":"b","signature":"s"},{"type":"tool_use","id":"t1","name":"ormek_network_status","input":{}}])",
        {0}, map);
  const auto& content = r.messages[0].at("content").as_array();
  // Five blocks become four: the thinking block before the fallback is left out, the one after it
  // stays.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0].at("type"), "text");
  EXPECT_EQ(content[1].at("type"), "fallback");
  EXPECT_EQ(content[2].at("type"), "thinking");
}

}  // namespace
