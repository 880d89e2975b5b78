// The veil step of requests to a model server off this machine, against a scripted server
// reached as "127.1" (not a loopback name, so the route is off-device): what the server
// sees, what the tab is shown, the egress ledger's lines, the stops, the rewrite request
// and the privacy report.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model_server_stub.hpp"
#include "ormek_top_assistant/commands.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/veil.hpp"
#include "ormek_veil/veil.hpp"
#include "vesk_core/hex.hpp"
#include "runtime/detail.hpp"

namespace vm = ormek_top::vesk_moe;
namespace fs = std::filesystem;
using ormek_top::testing::EnvGuard;
using ormek_top::testing::ModelServerStub;
using ormek_top::testing::StubReply;
using vesk_codec::JsonValue;

namespace {

// SetUp clears these before it sets its own values, so that settings of the shell running the
// tests cannot change the route, the scopes or the rewrite mode.
const char* const kSettings[] = {"ORMEK_OLLAMA",          "ORMEK_OLLAMA_ALLOW_REMOTE", "ORMEK_AI_REQUIRE_TOR",
                                 "ORMEK_AI_PROXY",        "ORMEK_OLLAMA_TIMEOUT",      "ORMEK_OLLAMA_THINK",
                                 "ORMEK_AI_NUM_CTX",      "ORMEK_MINE_SEED",           "ORMEK_AI_REWRITE",
                                 "ORMEK_AI_REWRITE_URL",  "ORMEK_AI_REWRITE_MODEL",    "ORMEK_AI_REMOTE_SCOPES"};

// Twelve words. The tests below give them as plain text, as a JSON array and as a numbered list,
// and all three forms must be recognised.
const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
// What stands before these digits decides their fate: after "about key" they are masked as
// [HEX_1], after "seed:" they stop the message.
const std::string kHex(64, 'b');
const std::string kMail = "ann@example.org";

// One line of the server's streamed answer. The content is not escaped, so it must hold no quotes,
// backslashes or line breaks.
std::string piece(std::string_view content) { return R"({"message":{"content":")" + std::string(content) + "\"}}"; }
const std::string kDone = R"({"message":{"content":""},"done":true,"done_reason":"stop"})";

// A file that cannot be opened reads as an empty string, so ledger_lines() gives an empty list
// when no ledger has been written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own home directory, stub server and settings, with the route set to
// off-device. Tests that need the local route or another home override the setting after SetUp.
// The installed dashboard is shared by the whole process, which is why TearDown replaces it.
class AiVeil : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the env.set calls below, since ORMEK_OLLAMA and ORMEK_OLLAMA_ALLOW_REMOTE
    // are in the list too.
    for (const char* n : kSettings) env.unset(n);
    char tmpl[] = "/tmp/ormek-ai-veil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    env.set("ORMEK_TOP_HOME", home.string());
    env.set("HOME", home.string());  // no wallet seed of the machine running the tests
    env.set("ORMEK_OLLAMA", "http://127.1:" + std::to_string(server.port()));
    env.set("ORMEK_OLLAMA_ALLOW_REMOTE", "1");
    vm::install_seams({});
    // The wallet's seed as the dashboard gives it: ORMEK_MINE_SEED's 64 hex digits.
    ormek_top_assistant::Dashboard wallet;
    // Reads the variable at each call, so a test can set ORMEK_MINE_SEED after SetUp. An unset
    // variable or one that does not decode to 32 bytes means there is no seed.
    wallet.wallet_seed = []() -> std::optional<std::array<uint8_t, 32>> {
      const char* hex = std::getenv("ORMEK_MINE_SEED");
      if (!hex) return std::nullopt;
      auto seed = vesk_core::hex_decode_array<32>(hex);
      if (!seed) return std::nullopt;
      return *seed;
    };
    ormek_top_assistant::install_dashboard(std::move(wallet));
  }
  void TearDown() override {
    // Drops this test's wallet_seed, so that later tests in the process do not find it installed.
    ormek_top_assistant::install_dashboard({});
    fs::remove_all(home);
  }

  // Runs one streamed turn to its end on this thread and only then drains the channel. This relies
  // on the events being queued by the time chat_stream returns: try_recv does not wait, and the
  // first empty read ends the loop.
  std::vector<vm::StreamEv> stream(const vm::History& history, const std::string& question,
                                   const std::string& extra = "") {
    auto [tx, rx] = vm::stream_channel();
    vm::chat_stream("m:1", history, question, extra, tx);
    std::vector<vm::StreamEv> out;
    while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
    return out;
  }
  // An index past the last request gives an empty string, in which a search for a private value
  // finds nothing. Tests that check for absence therefore also check the number of messages or
  // requests.
  std::string sent_body(size_t i) {
    const auto reqs = server.requests();
    return i < reqs.size() ? reqs[i].body : std::string();
  }
  // Message 0 is the system text; history and the question follow it. A body that does not parse
  // fails the test and gives an empty list, so check the size before indexing.
  std::vector<JsonValue> sent_messages(size_t i) {
    auto v = vm::detail::parse_json(sent_body(i));
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->members["messages"].items : std::vector<JsonValue>{};
  }
  std::vector<std::string> ledger_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(home / "veil-egress.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The stop message, the ledger and the privacy report all name the route with this text. It is
  // built at run time because it holds the stub's port.
  std::string destination() const {
    return "http://127.1:" + std::to_string(server.port()) + " (direct: provider sees this IP)";
  }

  // Declared first and so destroyed last: the settings guard outlives the server.
  EnvGuard env;
  ModelServerStub server;
  fs::path home;
};

// Joins the text events and skips the other kinds, so a test can check the answer without
// depending on how it was cut into events.
std::string joined_text(const std::vector<vm::StreamEv>& events) {
  std::string out;
  for (const auto& ev : events)
    if (const auto* t = std::get_if<vm::EvText>(&ev)) out += t->text;
  return out;
}

}  // namespace

TEST_F(AiVeil, StreamLeavesMaskedComesBackRestoredAndIsRecorded) {
  // The first two lines cut [EMAIL_1] after "[EMA". That tail has to be held back until the next
  // line completes it, or the tab would show half a placeholder.
  server.push(StubReply::stream(
      {piece("Mailed [EMA"), piece("IL_1] about [HEX_1]."),
       R"({"message":{"content":"","tool_calls":[{"function":{"name":"x","arguments":{"to":"[EMAIL_1]","n":5}}}]}})",
       kDone}));
  const std::string question = "Write to " + kMail + " about key " + kHex + " please";
  const auto events = stream({{"user", "earlier: " + kMail}}, question);

  // The server saw placeholders only, the same one for the same value in every message.
  const std::string body = sent_body(0);
  EXPECT_EQ(body.find(kMail), std::string::npos) << body;
  EXPECT_EQ(body.find(kHex), std::string::npos) << body;
  const auto msgs = sent_messages(0);
  // The system text, the earlier message and the question.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].members.at("content").text, "earlier: [EMAIL_1]");
  EXPECT_EQ(msgs[2].members.at("content").text, "Write to [EMAIL_1] about key [HEX_1] please");

  // The tab sees the real values, also across a placeholder split between two lines.
  EXPECT_EQ(joined_text(events), "Mailed " + kMail + " about " + kHex + ".");
  for (const auto& ev : events) {
    if (const auto* t = std::get_if<vm::EvText>(&ev)) {
      EXPECT_EQ(t->text.find("[EMA"), std::string::npos);
    }
  }
  // Arguments of tool calls are restored as well. The keys come out sorted, "arguments" before
  // "name" and "n" before "to", although the server sent them the other way round.
  const vm::EvToolCalls calls{{R"({"function":{"arguments":{"n":5,"to":"ann@example.org"},"name":"x"}})"}};
  EXPECT_NE(std::find(events.begin(), events.end(), vm::StreamEv(calls)), events.end());
  EXPECT_EQ(events.back(), vm::StreamEv(vm::EvDone{"stop", 0, 0, 0}));

  // One ledger line: where, the kinds hidden, and exactly the messages that left.
  const auto lines = ledger_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto summary = ormek_veil::ledger_summary(lines[0] + "\n", 5);
  EXPECT_EQ(summary.by_destination, (std::map<std::string, uint64_t>{{destination(), 1}}));
  // EMAIL counts 1 although the address stood in two messages, because both share one placeholder.
  EXPECT_EQ(summary.by_kind, (std::map<std::string, uint64_t>{{"EMAIL", 1}, {"HEX", 1}}));
  EXPECT_NE(lines[0].find(R"("redacted":["HEX","EMAIL"])"), std::string::npos) << lines[0];
  // Rebuilt from what the server received, so the ledger is held against the request itself. The
  // "sent" field is a JSON string that contains the message list as JSON text, hence the second
  // quoting by json_str.
  JsonValue list = JsonValue::array();
  list.items = msgs;
  EXPECT_TRUE(lines[0].ends_with(",\"sent\":" + ormek_veil::json_str(vm::detail::compact(list)) + "}")) << lines[0];
  // The ledger holds conversation text, so its mode must be exactly owner read and write.
  EXPECT_EQ(fs::status(home / "veil-egress.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AiVeil, PhrasesAndKeysStopTheSend) {
  env.set("ORMEK_MINE_SEED", std::string(64, 'c'));
  const std::string stop_head = "🕶 Veil stopped this message: it contains ";
  const std::string stop_tail = ", and the model is OFF this machine (" + destination() +
                                "). Nothing was sent. Remove it — or use the on-device model (unset "
                                "ORMEK_OLLAMA_ALLOW_REMOTE), where nothing ever leaves.";
  std::string json_array = "[";
  {
    std::istringstream words(kPhrase);
    // A size above 1 means that a word already follows the bracket, so a comma is due: ["abandon"
    // and then ,"ability" and so on.
    for (std::string w; words >> w;) json_array += (json_array.size() > 1 ? ",\"" : "\"") + w + "\"";
    json_array += "]";
  }
  struct Case {
    vm::History history;
    std::string question;
    std::string what;
  };
  // The first case has the phrase in an earlier message that was answered normally. History is
  // sent again with each turn, so it stops a harmless question too.
  const Case cases[] = {
      {{{"user", "my words: " + kPhrase}, {"assistant", "ok"}}, "what is a block?", "a recovery phrase"},
      {{}, kPhrase + " and seed: " + kHex, "a recovery phrase and a secret key"},
      {{}, "is " + json_array + " safe?", "a recovery phrase"},
      {{}, "numbered: 1. abandon 2. ability 3. able 4. about 5. above 6. absent 7. absorb 8. abstract 9. absurd "
           "10. abuse 11. access 12. accident",
       "a recovery phrase"},
      // The machine's own seed, in any case, is a secret whatever stands before it.
      {{}, "what is " + std::string(64, 'C') + "?", "a secret key"},
  };
  for (const auto& c : cases) {
    // The stop is the single event of the turn, and chat() below must refuse with the same words.
    EXPECT_EQ(stream(c.history, c.question), std::vector<vm::StreamEv>{vm::EvError{stop_head + c.what + stop_tail}})
        << c.question;
    auto r = vm::chat("m", c.history, c.question, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), stop_head + c.what + stop_tail);
  }
  // The stop comes before both the connection and the ledger entry, since a ledger line stands for
  // a request that left.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home / "veil-egress.jsonl"));

  // veil_outbound leaves stopped messages as they were.
  std::vector<JsonValue> msgs = vm::detail::chat_messages({{"user", kMail}}, kPhrase, "");
  // The history holds an address that could be masked. The comparison would fail if masking had
  // already changed it when the phrase in the question was found.
  const auto before = msgs;
  EXPECT_FALSE(vm::veil_outbound(msgs, "d", (home / "l.jsonl").string()).ok());
  EXPECT_EQ(msgs, before);
}

TEST_F(AiVeil, AStoppedMessageStopsOnlyItself) {
  // The tab keeps the stopped line and the stop in its conversation; the next question,
  // "clear" or any other, goes without them.
  const vm::History history = {
      {"user", "my words: " + kPhrase},
      {"assistant", "🕶 Veil stopped this message: it contains a recovery phrase, and the model is OFF this machine"}};
  for (const std::string question : {"clear", "what is a block?"}) {
    server.push(StubReply::stream({piece("fine"), kDone}));
    EXPECT_EQ(joined_text(stream(history, question)), "fine") << question;
  }
  ASSERT_EQ(server.requests().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto msgs = sent_messages(i);
    ASSERT_EQ(msgs.size(), 2u);  // the system text and the question
    EXPECT_EQ(msgs[1].members.at("role").text, "user");
  }
}

TEST_F(AiVeil, SystemTextIsMaskedButNeverStops) {
  server.push(StubReply::stream({piece("fine"), kDone}));
  // The extra text goes to the end of the system text. The same phrase would stop the turn in a
  // user message; here it becomes [MNEMONIC_1] and the request goes out.
  const auto events = stream({}, "hi", "\n\nXQZ: " + kPhrase + " " + kMail);
  EXPECT_EQ(joined_text(events), "fine");
  const auto msgs = sent_messages(0);
  ASSERT_FALSE(msgs.empty());
  const std::string& system = msgs[0].members.at("content").text;
  EXPECT_TRUE(system.ends_with("XQZ: [MNEMONIC_1] [EMAIL_1]")) << system;
  EXPECT_NE(ledger_lines().at(0).find(R"("redacted":["MNEMONIC","EMAIL"])"), std::string::npos);
}

TEST_F(AiVeil, FallBackIsVeiledAndRecordedAgain) {
  // A 500 to the streamed request leads to a second request, whose answer comes as one whole
  // object.
  server.push(StubReply::json(500, "{}"));
  server.push(StubReply::json(200, R"({"message":{"content":"Wrote [EMAIL_1]."}})"));
  // The fallback's answer reaches the tab as an EvError, with its placeholders restored like
  // streamed text.
  EXPECT_EQ(stream({}, "mail " + kMail), std::vector<vm::StreamEv>{vm::EvError{"Wrote " + kMail + "."}});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(sent_body(1).find(kMail), std::string::npos);
  EXPECT_EQ(ledger_lines().size(), 2u) << "one line per request that left";
}

TEST_F(AiVeil, LedgerThatCannotBeWrittenIsSaidAndTheRequestGoesAhead) {
  // A regular file stands where a directory would be needed, so creating "file/sub" fails whatever
  // rights the user running the tests has.
  std::ofstream(home / "file") << "x";
  env.set("ORMEK_TOP_HOME", (home / "file" / "sub").string());
  server.push(StubReply::stream({piece("ok"), kDone}));
  const auto events = stream({}, "q");
  ASSERT_GE(events.size(), 2u);
  // The notice has to be the first event, ahead of the answer. Its start and end are checked,
  // while the reason between the brackets is left open.
  const auto* notice = std::get_if<vm::EvNotice>(&events[0]);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text.rfind("⚠ the egress ledger could not be written (", 0), 0u) << notice->text;
  EXPECT_TRUE(notice->text.ends_with(") — `privacy` will not list this request")) << notice->text;
  EXPECT_EQ(joined_text(events), "ok");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AiVeil, LocalServerHasNoVeilAndNoLedger) {
  // The stub's own address counts as local, so this replaces the off-device one from SetUp. The
  // phrase then goes out unmasked, and a literal "[EMAIL_1]" in the answer stays as it is.
  env.set("ORMEK_OLLAMA", server.base());
  server.push(StubReply::stream({piece("[EMAIL_1] " + kMail), kDone}));
  EXPECT_EQ(joined_text(stream({}, kPhrase)), "[EMAIL_1] " + kMail);
  EXPECT_NE(sent_body(0).find(kPhrase), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "veil-egress.jsonl"));
}

TEST_F(AiVeil, RewrittenTurnSendsOnlyTheRewrite) {
  server.push(StubReply::stream({piece("a"), kDone}));
  auto [tx, rx] = vm::stream_channel();
  vm::chat_stream_rewritten("m", "How is a node reset?", "", tx);
  const auto msgs = sent_messages(0);
  // The system text and the rewrite; no history goes along.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].members.at("content").text, "How is a node reset?");
  const auto s = ormek_veil::ledger_summary(read_file(home / "veil-egress.jsonl"), 5);
  // The ledger marks such a turn by a suffix on the destination, so rewritten and plain turns are
  // counted apart.
  EXPECT_EQ(s.by_destination.begin()->first, destination() + " [rewritten on-device]");
}

TEST(AiVeilJson, RehydrateWalksValuesNotKeys) {
  ormek_veil::VeilMap map;
  // Asking for a placeholder is what enters the address in the map, as [EMAIL_1]. [EMAIL_2] has no
  // entry and must come through unchanged, as must the object key that looks like a placeholder.
  const std::string ph = map.placeholder_for(ormek_veil::Kind::EMAIL, kMail);
  auto v = vm::detail::parse_json(R"({"[EMAIL_1]":["x [EMAIL_1]",{"k":"[EMAIL_1]","n":1,"b":true,"z":null}],"u":"[EMAIL_2]"})");
  ASSERT_TRUE(v.ok());
  vm::rehydrate_json(*v, map);
  EXPECT_EQ(vm::detail::compact(*v),
            R"({"[EMAIL_1]":["x ann@example.org",{"b":true,"k":"ann@example.org","n":1,"z":null}],"u":"[EMAIL_2]"})");
}

TEST(AiVeilLedger, StepWritesOneLineOrNothing) {
  char tmpl[] = "/tmp/ormek-ai-veil-step-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::vector<JsonValue> msgs = vm::detail::chat_messages({}, "q", "");
  // Without a ledger path the step writes nothing.
  vm::veil_ledger_step(msgs, "dest", {}, std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir));
  const std::vector<ormek_veil::Replacement> red = {{ormek_veil::Kind::HEX, "[HEX_1]"}};
  // The directory "deep" does not exist yet; the step has to create it.
  vm::veil_ledger_step(msgs, "dest", red, (dir / "deep" / "l.jsonl").string());
  const auto s = ormek_veil::ledger_summary(read_file(dir / "deep" / "l.jsonl"), 5);
  EXPECT_EQ(s.sends, 1u);
  EXPECT_EQ(s.by_kind, (std::map<std::string, uint64_t>{{"HEX", 1}}));
  fs::remove_all(dir);
}

TEST(AiVeilRewrite, ModeSetting) {
  EnvGuard env;
  // Values are trimmed and compared without regard to letter case. An empty value means on, the
  // same as an unset one.
  const std::pair<const char*, vm::RewriteMode> cases[] = {
      {" Required ", vm::RewriteMode::required}, {"strict", vm::RewriteMode::required},
      {"require", vm::RewriteMode::required},    {"OFF", vm::RewriteMode::off},
      {"0", vm::RewriteMode::off},               {"false", vm::RewriteMode::off},
      {"no", vm::RewriteMode::off},              {"true", vm::RewriteMode::on},
      {"yes", vm::RewriteMode::on},              {"", vm::RewriteMode::on},
  };
  for (const auto& [value, want] : cases) {
    env.set("ORMEK_AI_REWRITE", value);
    EXPECT_EQ(vm::rewrite_mode(), want) << value;
  }
  env.unset("ORMEK_AI_REWRITE");
  EXPECT_EQ(vm::rewrite_mode(), vm::RewriteMode::on);
}

TEST(AiVeilRewrite, RewriterOnThisMachineOnly) {
  EnvGuard env;
  ModelServerStub server;
  env.unset("ORMEK_AI_REWRITE_MODEL");
  // An address on a private network is still another machine, so it cannot serve as the rewriter.
  env.set("ORMEK_AI_REWRITE_URL", "http://10.0.0.7:11434");
  EXPECT_EQ(vm::find_rewriter(), std::nullopt);
  env.set("ORMEK_AI_REWRITE_URL", "http://127.1:" + std::to_string(server.port()));
  EXPECT_EQ(vm::find_rewriter(), std::nullopt) << "127.1 is not a loopback name";

  // Spaces around both settings and the slashes at the end of the address are removed, so the
  // result equals server.base() and "my:model".
  env.set("ORMEK_AI_REWRITE_URL", " " + server.base() + "/// ");
  env.set("ORMEK_AI_REWRITE_MODEL", "  my:model  ");
  EXPECT_EQ(vm::find_rewriter(), (vm::Rewriter{server.base(), "my:model"}));
  EXPECT_TRUE(server.requests().empty()) << "a named model is not looked up";

  env.unset("ORMEK_AI_REWRITE_MODEL");
  // With no model named, the server's list is asked. The second entry is chosen here, so the
  // choice does not simply take the first; an empty list gives no rewriter.
  server.push(StubReply::json(200, R"({"models":[{"name":"llama3.2:3b"},{"name":"qwen3:0.6b-q8_0"}]})"));
  EXPECT_EQ(vm::find_rewriter(), (vm::Rewriter{server.base(), "qwen3:0.6b-q8_0"}));
  server.push(StubReply::json(200, R"({"models":[]})"));
  EXPECT_EQ(vm::find_rewriter(), std::nullopt);
}

TEST(AiVeilRewrite, RequestAndAnswers) {
  ModelServerStub server;
  const vm::Rewriter rw{server.base(), "qwen3:1.7b"};
  const std::string latest = "Yesterday Ilvara broke her node, how to reset it?";
  server.push(StubReply::json(
      200, R"({"message":{"content":"<think>x</think>Rewritten question: \"How can Ilvara reset a node?\""}})"));
  // Three things are removed from the answer: the think block, the "Rewritten question:" label and
  // the quotes. The name, which also stands in the latest request, becomes [NAME].
  EXPECT_EQ(vm::rewrite_with(rw, {{"user", "hello"}}, latest), "How can [NAME] reset a node?");
  auto body = vm::detail::parse_json(server.requests().at(0).body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(server.requests()[0].head.substr(0, 19), "POST /api/chat HTTP");
  EXPECT_EQ(body->members["model"].text, "qwen3:1.7b");
  EXPECT_FALSE(body->members["stream"].boolean);
  EXPECT_EQ(body->members["think"], JsonValue::boolean_(false));
  EXPECT_EQ(vm::detail::compact(body->members["options"]), R"({"num_predict":160,"temperature":0.2})");
  const auto& msgs = body->members["messages"].items;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].members.at("content").text, vm::kRewriteInstruction);
  // Pins the length in bytes, so an edit to the instruction that changes its length fails here and
  // has to be made on purpose.
  EXPECT_EQ(vm::kRewriteInstruction.size(), 490u);
  // The history is flattened into the one user message, a "role: text" line per entry, ahead of
  // the latest request.
  EXPECT_EQ(msgs[1].members.at("content").text,
            "Conversation so far (private context, do not repeat personal details):\nuser: hello\n\n"
            "Latest request:\n" + latest);

  // A refusal, missing content, content that is not a string, a body that is not JSON, and an
  // error status even with a usable body: each gives no rewrite.
  const StubReply unusable[] = {
      StubReply::json(200, R"({"message":{"content":"Sorry, I cannot."}})"),
      StubReply::json(200, R"({"message":{}})"),
      StubReply::json(200, R"({"message":{"content":7}})"),
      StubReply::json(200, "not json"),
      StubReply::json(500, R"({"message":{"content":"How?"}})"),
  };
  for (const auto& r : unusable) {
    server.push(r);
    EXPECT_EQ(vm::rewrite_with(rw, {}, latest), std::nullopt) << r.body;
  }
  // Comes last because the stub answers nothing after it. A connection that fails also gives no
  // rewrite instead of an error.
  server.stop_listening();
  EXPECT_EQ(vm::rewrite_with(rw, {}, latest), std::nullopt);
}

TEST_F(AiVeil, PrivacyReport) {
  // The local route comes first, while no ledger exists; the second half switches to the
  // off-device route and sends one request to report on.
  env.set("ORMEK_OLLAMA", server.base());
  const std::string path = (home / "veil-egress.jsonl").string();
  EXPECT_EQ(vm::privacy_report(),
            "Your model runs ON THIS DEVICE (" + server.base() +
                ") — conversations never leave it.\n   permissions: everything — the model is on this device, so "
                "nothing it sees leaves.\n🕶 Nothing has ever left this machine for an AI model.\n   ledger: " +
                path);

  env.set("ORMEK_OLLAMA", "http://127.1:" + std::to_string(server.port()));
  // Only payments is named, yet the report lists network as well, since an off-device model has
  // that scope without a grant.
  env.set("ORMEK_AI_REMOTE_SCOPES", "payments");
  server.push(StubReply::stream({piece("ok"), kDone}));
  (void)stream({}, "mail " + kMail);
  const std::string report = vm::privacy_report();
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Guards the fixed indexes below. The ledger path is read with back(), so lines may be added
  // before it.
  ASSERT_GE(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], "⚠ Your model is OFF this device (http://127.1:" + std::to_string(server.port()) +
                          "). Every message passes ORMEK Veil first — but the connection is DIRECT, so the provider "
                          "sees this machine's IP. Start Tor (port 9050) and it is used automatically; "
                          "ORMEK_AI_REQUIRE_TOR=1 refuses to send without it.");
  EXPECT_EQ(lines[1],
            "   permissions of the off-device model: network, payments (wallet, payments and actions only if granted: "
            "ORMEK_AI_REMOTE_SCOPES=wallet,payments,actions)");
  EXPECT_EQ(lines[2].rfind("🕶 1 request(s) left this machine for an off-device model — ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "   to: " + destination() + " ×1");
  EXPECT_EQ(lines[4], "   hidden before sending (as placeholders, restored only here): EMAIL in 1");
  EXPECT_EQ(lines.back(), "   ledger: " + path);
}
