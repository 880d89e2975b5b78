// One chat turn and one streamed turn against a scripted model server on 127.0.0.1: the
// request bodies, the three repairs (server started, model pulled, think dropped), the
// answer texts, streams cut or abandoned, and a refused route that sends nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model_server_stub.hpp"
#include "ormek_top_assistant/runtime.hpp"
#include "vesk_http_client/client.hpp"
#include "runtime/detail.hpp"

namespace vm = ormek_top::vesk_moe;
namespace hc = vesk_http_client;
using ormek_top::testing::EnvGuard;
using ormek_top::testing::Gate;
using ormek_top::testing::ModelServerStub;
using ormek_top::testing::StubReply;
using vesk_codec::JsonValue;

namespace {

// SetUp clears these names before each test, so a value in the shell that runs the tests cannot
// change the route, the model options or the request body. A setting the runtime starts to read
// has to be added here too.
const char* const kSettings[] = {"ORMEK_OLLAMA", "ORMEK_OLLAMA_ALLOW_REMOTE", "ORMEK_AI_REQUIRE_TOR", "ORMEK_AI_PROXY",
                                 "ORMEK_OLLAMA_TIMEOUT", "ORMEK_AI_MODEL", "ORMEK_OLLAMA_THINK", "ORMEK_AI_NUM_CTX"};

// `extra` is spliced in front of the closing brace and the comma is added here, so pass raw
// members without one: answer("ok", "\"done\":true") gives
// {"message":{"content":"ok"},"done":true}. `content` goes in as a JSON string value, so it may
// hold quotes or tags.
std::string answer(std::string_view content, std::string_view extra = "") {
  JsonValue m = JsonValue::object();
  m.members["content"] = JsonValue::string(std::string(content));
  JsonValue v = JsonValue::object();
  v.members["message"] = std::move(m);
  std::string text = vm::detail::compact(v);
  if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

// Unlike answer(), this pastes `content` between the quotes as it is, so it must hold no quote,
// backslash or control character or the line stops being JSON.
std::string piece(std::string_view content) { return R"({"message":{"content":")" + std::string(content) + "\"}}"; }

class VeskMoeChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clearing has to come before the sets below, because ORMEK_OLLAMA is itself in the list.
    for (const char* n : kSettings) env.unset(n);
    env.set("ORMEK_OLLAMA", server.base());
    env.set("ORMEK_TOP_HOME", "/nonexistent-vesk-moe-home");
    vm::ChatSeams seams;
    // start_result is looked up at the time of the call, so a test can assign a new one after
    // SetUp and it takes effect on the next turn.
    seams.ensure_running = [this] {
      ++starts;
      return start_result();
    };
    // The name is recorded before the outcome is chosen, so `pulls` counts failed attempts as well
    // as good ones.
    seams.pull_model = [this](const std::string& m) -> vesk_core::Result<void, std::string> {
      pulls.push_back(m);
      if (pull_ok) return {};
      return vesk_core::Err(std::string("pull failed"));
    };
    vm::install_seams(seams);
  }
  // Both seams capture `this`; left installed, they would point at a destroyed fixture once the
  // test ends.
  void TearDown() override { vm::install_seams({}); }

  // The parsed body of request i.
  JsonValue body(size_t i) {
    // Requests are numbered from the start of the test, not from the latest push. ASSERT_* cannot
    // be used in a function that returns a value, so a missing request is recorded as a failure
    // and an empty value is returned.
    auto reqs = server.requests();
    EXPECT_LT(i, reqs.size());
    if (i >= reqs.size()) return {};
    auto v = vm::detail::parse_json(reqs[i].body);
    EXPECT_TRUE(v.ok()) << reqs[i].body;
    return v.ok() ? *v : JsonValue{};
  }
  // Runs the turn to its end on this thread and collects the events afterwards, which works
  // because the channel keeps them until they are read. `tx` is still open during the loop;
  // try_recv ends it by returning nothing once the queue is empty.
  std::vector<vm::StreamEv> stream(const vm::History& history, const std::string& question) {
    auto [tx, rx] = vm::stream_channel();
    vm::chat_stream("m:1", history, question, "", tx);
    std::vector<vm::StreamEv> out;
    while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
    return out;
  }

  EnvGuard env;
  ModelServerStub server;
  // By default a stopped server stays stopped; tests that want the repair to work assign a
  // function that listens again and returns true.
  std::function<bool()> start_result = [] { return false; };
  int starts = 0;
  std::vector<std::string> pulls;
  bool pull_ok = true;
};

}  // namespace

TEST_F(VeskMoeChat, RequestBodyAndAnswerTexts) {
  server.push(StubReply::json(200, answer("<think>plan</think>Hello")));
  auto r = vm::chat("qwen3:4b", {}, "hi?", "");
  ASSERT_TRUE(r.ok()) << r.error();
  // The <think> block inside the content is removed, and what follows it is the answer.
  EXPECT_EQ(*r, "Hello");
  JsonValue b = body(0);
  EXPECT_EQ(b.members.at("model").text, "qwen3:4b");
  EXPECT_FALSE(b.members.at("stream").boolean);
  // With the setting unset the field is absent, which differs from sending false; the same goes
  // for `tools` when there are none.
  EXPECT_EQ(b.members.count("think"), 0u);
  EXPECT_EQ(b.members.count("tools"), 0u);
  EXPECT_TRUE(b.members.at("options").members.count("num_ctx"));
  const auto& msgs = b.members.at("messages").items;
  ASSERT_EQ(msgs.size(), 2u) << "system and user";
  EXPECT_EQ(msgs[0].members.at("role").text, "system");
  EXPECT_EQ(msgs[0].members.at("content").text, vm::kSystemPrompt);
  // Pins the prompt's length, so an edit that adds or removes even one character has to be made
  // here as well.
  EXPECT_EQ(vm::kSystemPrompt.size(), 2625u);
  EXPECT_EQ(msgs[1].members.at("content").text, "hi?");
  // 19 is the length of the expected text, so the HTTP version after it is left open.
  EXPECT_EQ(server.requests()[0].head.substr(0, 19), "POST /api/chat HTTP");

  // History in order, the extra text straight after the prompt, think when asked.
  env.set("ORMEK_OLLAMA_THINK", " no ");
  server.push(StubReply::json(200, answer("ok")));
  ASSERT_TRUE(vm::chat("m", {{"user", "a"}, {"assistant", "b"}}, "c", "\n\nSKILLS").ok());
  b = body(1);
  // The setting was " no ": the blanks around it are ignored and the word reads as false, so think
  // is sent as false instead of being left out.
  EXPECT_FALSE(b.members.at("think").boolean);
  ASSERT_EQ(b.members.count("think"), 1u);
  const auto& m2 = b.members.at("messages").items;
  // One system message, two from the history and the question make four.
  ASSERT_EQ(m2.size(), 4u);
  EXPECT_EQ(m2[0].members.at("content").text, std::string(vm::kSystemPrompt) + "\n\nSKILLS");
  EXPECT_EQ(m2[1].members.at("role").text, "user");
  EXPECT_EQ(m2[2].members.at("role").text, "assistant");
  EXPECT_EQ(m2[3].members.at("content").text, "c");
  env.unset("ORMEK_OLLAMA_THINK");

  // This hint belongs to done_reason "length"; the other one below serves "stop" as well as a
  // reply that gives no reason.
  const std::string budget =
      "It hit its output budget while thinking and never got to an answer. Ask a narrower question, or try "
      "ORMEK_OLLAMA_THINK=0 so it answers directly.";
  const std::string empty = "The model returned no text. Ask again, or press F5 to re-check the setup.";
  // 401 characters of thinking, two bytes each: cut at 400 characters, never inside one.
  std::string long_thinking;
  // 401 times two bytes is 802 bytes. Cutting at 400 characters leaves 800, hence the substr(0,
  // 800) in the last case.
  for (int i = 0; i < 401; ++i) long_thinking += "é";
  // `text` is compared with the answer when `ok` is true and with the error when it is false.
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  // Thinking without an answer still counts as success and is shown, trimmed, under a note; with
  // neither there is an error naming the model. In the second case the content is only blanks once
  // its <think> block is gone, so it counts as empty, and the reasoning shown is "t" from the
  // thinking field, not the "x" from the tag.
  const Case cases[] = {
      {R"({"message":{"content":"","thinking":"  step one  "},"done_reason":"length"})", true,
       "(no final answer — " + budget + ")\n\nIts reasoning so far:\nstep one"},
      {R"({"message":{"content":"<think>x</think>  ","thinking":"t"},"done_reason":"stop"})", true,
       "(no final answer — " + empty + ")\n\nIts reasoning so far:\nt"},
      {R"({"message":{},"done_reason":"length"})", false, "`m` produced no answer. " + budget},
      {R"({"done":true})", false, "`m` produced no answer. " + empty},
      {R"({"message":{"content":"","thinking":")" + long_thinking + "\"}}", true,
       "(no final answer — " + empty + ")\n\nIts reasoning so far:\n" + long_thinking.substr(0, 800)},
  };
  for (const Case& c : cases) {
    server.push(StubReply::json(200, c.body));
    auto got = vm::chat("m", {}, "q", "");
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    EXPECT_EQ(got.ok() ? *got : got.error(), c.text);
  }
  // A body that breaks off in the middle. What follows the prefix is the parser's own wording, so
  // just the start is compared; rfind(prefix, 0) == 0 means "begins with".
  server.push(StubReply::json(200, "{\"message\":"));
  auto bad = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("bad model response: ", 0), 0u) << bad.error();
}

TEST_F(VeskMoeChat, MissingModelIsPulledOnceAndAskedAgain) {
  server.push(StubReply::json(404, R"({"error":"model 'm' not found"})"));
  server.push(StubReply::json(200, answer("pulled and answered")));
  auto r = vm::chat("m", {}, "q", "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "pulled and answered");
  EXPECT_EQ(pulls, std::vector<std::string>{"m"});
  ASSERT_EQ(server.requests().size(), 2u);
  // The repeat after the pull sends the same bytes as the first attempt.
  EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);

  // A second 404 ends the turn with the not-pulled text, without a second pull.
  const std::string not_pulled =
      "the model `m` is not pulled on this machine.\nPress F5 to let vesk-moe pull it from the signed manifest, or "
      "run `ollama pull m` yourself.";
  server.push(StubReply::json(404, "{}"));
  server.push(StubReply::json(404, "{}"));
  r = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), not_pulled);
  // The count runs over the whole test: one pull from the first turn and one from this turn,
  // although this turn met two 404s.
  EXPECT_EQ(pulls.size(), 2u);
  EXPECT_EQ(server.requests().size(), 4u);

  // A pull that fails (or no download allowed): the not-pulled text, nothing sent again.
  pull_ok = false;
  // The status is not 404, so the words have to decide, and they match in spite of the capitals.
  // The text also contains "think", so it would fit the other repair if that were tried first.
  server.push(StubReply::json(500, "Model Not Found, think about it"));
  r = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), not_pulled) << "404 or \"not found\" takes the pull path, before think";
  // Four requests before and one now: a failed pull is not followed by a repeat.
  EXPECT_EQ(server.requests().size(), 5u);
  // Takes away the start seam as well as the pull seam; the server is listening, so the start seam
  // is not needed here.
  vm::install_seams({});
  server.push(StubReply::json(404, "{}"));
  r = vm::chat("m", {}, "q", "");
  EXPECT_EQ(r.error(), not_pulled) << "without a pull seam nothing is downloaded";
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(VeskMoeChat, RefusedThinkSettingIsDroppedOnce) {
  env.set("ORMEK_OLLAMA_THINK", "1");
  // The refusal is recognised by the word in the error text, whatever its case.
  server.push(StubReply::json(400, R"({"error":"\"m\" does not support THINKING"})"));
  server.push(StubReply::json(200, answer("direct")));
  auto r = vm::chat("m", {}, "q", "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "direct");
  EXPECT_TRUE(body(0).members.at("think").boolean);
  JsonValue second = body(1);
  EXPECT_EQ(second.members.count("think"), 0u);
  // Taking think out of the first body and comparing the whole values shows that model, messages
  // and options came through the repair unchanged.
  JsonValue first = body(0);
  first.members.erase("think");
  EXPECT_EQ(second, first) << "only think is dropped";

  // Without a think field the repeated body is the same; a second refusal is the error text.
  env.unset("ORMEK_OLLAMA_THINK");
  // The word in the reply sets off the repeat, not the presence of the field, so a request that
  // never had think is sent a second time as it was.
  server.push(StubReply::json(400, "think"));
  server.push(StubReply::json(502, "  upstream think failure  "));
  r = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(r.ok());
  // The second reply mentions think too, yet no third request follows: its text is trimmed and
  // reported along with the name of the status.
  EXPECT_EQ(r.error(), "ollama returned 502 Bad Gateway: upstream think failure\n(press F5 to re-run auto-setup)");
  EXPECT_EQ(server.requests()[3].body, server.requests()[2].body);
  EXPECT_TRUE(pulls.empty());
}

TEST_F(VeskMoeChat, StoppedServerIsStartedThroughTheSeam) {
  server.stop_listening();
  // ORMEK_OLLAMA is not set again, so the stub has to come back at the address it had before for
  // the repeated request to find it.
  start_result = [this] {
    server.listen_again();
    return true;
  };
  // Scripted while nothing is listening; the reply waits until the start seam has opened the port
  // again.
  server.push(StubReply::json(200, answer("up again")));
  auto r = vm::chat("m", {}, "q", "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "up again");
  EXPECT_EQ(starts, 1);

  // It would not start: the cannot-reach text, one request attempt only.
  server.stop_listening();
  start_result = [] { return false; };
  r = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot reach ollama at " + server.base() +
                           ".\nIt is not running (or is listening elsewhere). Press F5 to let vesk-moe start it, or "
                           "run `ollama serve` yourself. Point elsewhere with ORMEK_OLLAMA=http://host:11434.");
  // One start from the turn above and one from this one: a start that fails is not tried again
  // within the turn.
  EXPECT_EQ(starts, 2);

  // Started, then a missing model: the third request is the one after the pull.
  start_result = [this] {
    server.listen_again();
    return true;
  };
  // The port is still closed from the previous turn, so the first attempt reaches nobody. The stub
  // sees two requests, the 404 and the one after the pull, while the client makes three attempts.
  server.push(StubReply::json(404, "{}"));
  server.push(StubReply::json(200, answer("third")));
  r = vm::chat("m", {}, "q", "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "third");
  EXPECT_EQ(pulls.size(), 1u);
}

TEST_F(VeskMoeChat, LocalNameThatResolvesElsewhereIsRefused) {
  // "ollama.localhost" is a loopback name, so the route is local; made to resolve to a
  // documentation address, the client refuses it before a packet leaves.
  const std::string port = std::to_string(server.port());
  env.set("ORMEK_OLLAMA", "http://ollama.localhost:" + port);
  // The override reads host:port:address, so it applies to this name on the stub's port.
  hc::set_resolve_for_tests({"ollama.localhost:" + port + ":192.0.2.1"});
  auto r = vm::chat("m", {}, "q", "");
  // Undone before the first assertion, because a failing ASSERT leaves the test at once and the
  // override, which lives outside the fixture, would then reach later tests.
  hc::set_resolve_for_tests({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("talking to ollama at http://ollama.localhost:" + port + " failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(hc::kNotLoopbackPeer), std::string::npos) << r.error();
  // Treating the refusal as "cannot connect" would launch a server that is already running.
  EXPECT_EQ(starts, 0) << "a refused peer is not a stopped server";

  // Resolving to this machine, the same name is reached.
  hc::set_resolve_for_tests({"ollama.localhost:" + port + ":127.0.0.1"});
  server.push(StubReply::json(200, answer("here")));
  r = vm::chat("m", {}, "q", "");
  hc::set_resolve_for_tests({});
  ASSERT_TRUE(r.ok()) << r.error();
  // The single request belongs to this second turn; the refused one left no trace at the stub.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(VeskMoeChat, ErrorTexts) {
  const std::string body300(300, 'x');
  // Blanks are trimmed before the cut: the text is 304 characters with them, and all 300 x's
  // survive.
  EXPECT_EQ(vm::http_error_message(500, "  " + body300 + "  ", "m"),
            "ollama returned 500 Internal Server Error: " + body300 + "\n(press F5 to re-run auto-setup)");
  // 302 characters are cut to 300, so the trailing "yz" is missing from the message.
  EXPECT_EQ(vm::http_error_message(500, body300 + "yz", "m"),
            "ollama returned 500 Internal Server Error: " + body300 + "\n(press F5 to re-run auto-setup)");
  // The word "memory" selects this text even in capitals, while ollama's own sentence is quoted
  // with its case kept.
  EXPECT_EQ(vm::http_error_message(500, "model requires more system MEMORY than is available", "big"),
            "`big` does not fit in this machine's memory.\nollama said: model requires more system MEMORY than is "
            "available\nType `model` to see what fits, or `model auto` to go back to automatic. Or set "
            "ORMEK_AI_MODEL=qwen3:4b (or qwen3:0.6b) then press F5.");
  // Detail made only of blanks is handled as no detail at all.
  EXPECT_EQ(vm::http_error_message(503, " \n ", "m"),
            "ollama returned 503 Service Unavailable with no detail. Check `ollama serve` output; press F5 to re-run "
            "setup.");
  // 599 has no standard reason phrase, so the comparison ends after the number and its space.
  EXPECT_EQ(vm::http_error_message(599, "", "m").substr(0, 20), "ollama returned 599 ");

  env.set("ORMEK_OLLAMA_TIMEOUT", "77");
  // The limit shown is taken from the setting when the message is made; 39 characters reach just
  // into the second line.
  EXPECT_EQ(vm::transport_error_message({hc::FailKind::timed_out, "x"}).substr(0, 39),
            "the model did not finish within 77s.\nIt");
  EXPECT_EQ(vm::transport_error_message({hc::FailKind::other, "boom"}),
            "talking to ollama at " + server.base() + " failed: boom");
}

// Building a client sends nothing, so no proxy has to be running for this test.
TEST_F(VeskMoeChat, ClientsPerRoute) {
  env.set("ORMEK_OLLAMA_TIMEOUT", "60");
  auto local = vm::chat_client(vm::RouteLocal{});
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_TRUE(local->options().loopback_only);
  EXPECT_EQ(local->options().proxy, hc::ProxyMode::off);
  EXPECT_EQ(local->options().timeout, std::chrono::seconds(60));
  // The overall limit comes from the setting, but the connect limit depends on the route: 2
  // seconds locally against 45 through the proxy.
  EXPECT_EQ(local->options().connect_timeout, std::chrono::seconds(2));
  auto tor = vm::chat_client(vm::RouteProxy{"socks5h://127.0.0.1:9050"});
  ASSERT_TRUE(tor.ok()) << tor.error();
  EXPECT_EQ(tor->options().proxy, hc::ProxyMode::socks);
  EXPECT_EQ(tor->options().connect_timeout, std::chrono::seconds(45));
  // A proxy that is not SOCKS fails while the client is being built, so the caller gets an error
  // and never a client that would connect directly.
  auto bad = vm::chat_client(vm::RouteProxy{"http://127.0.0.1:9"});
  ASSERT_FALSE(bad.ok());
  // The cause stands between the brackets and may vary, so the start and the end are compared
  // separately.
  EXPECT_EQ(bad.error().rfind("🕶 Not sent: the Tor proxy http://127.0.0.1:9 could not be configured (", 0), 0u);
  EXPECT_TRUE(bad.error().ends_with("), and Veil does not fall back to a direct connection.")) << bad.error();
  auto direct = vm::chat_client(vm::RouteDirect{});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->options().proxy, hc::ProxyMode::system);
}

TEST_F(VeskMoeChat, BlockedRouteSendsNothing) {
  // The remote address is permitted by the next setting, which leaves the malformed proxy value as
  // the reason for the refusal.
  env.set("ORMEK_OLLAMA", "http://10.0.0.5:11434");
  env.set("ORMEK_OLLAMA_ALLOW_REMOTE", "1");
  env.set("ORMEK_AI_PROXY", "http://not-socks");
  auto r = vm::chat("m", {}, "q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("🕶 Not sent: ORMEK_AI_PROXY must be", 0), 0u);
  const auto events = stream({}, "q");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<vm::EvError>(events[0]));
  // The stream reports the refusal as it stands, without the warning sign that the fall-back puts
  // before its errors.
  EXPECT_EQ(std::get<vm::EvError>(events[0]).text.rfind("🕶 Not sent: ORMEK_AI_PROXY must be", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VeskMoeChat, StreamedAnswer) {
  // The blank line, the line that is not JSON and the error object give no events and do not stop
  // the reading. The line with "done" does stop it, so the piece scripted after it never shows up,
  // and its own empty content adds no text event.
  server.push(StubReply::stream({R"({"message":{"thinking":"hmm"}})", "", "not json", R"({"error":"ignored"})",
                                 piece("Hel"), piece("lo"),
                                 R"({"message":{"content":""},"done":true,"done_reason":"stop","eval_count":2})",
                                 piece("after done")}));
  const auto events = stream({{"user", "a"}}, "q");
  // eval_count 2 becomes the first count in EvDone; the figures the server left out are 0.
  EXPECT_EQ(events, (std::vector<vm::StreamEv>{vm::EvThinking{"hmm"}, vm::EvText{"Hel"}, vm::EvText{"lo"},
                                                vm::EvDone{"stop", 2, 0, 0}}));
  JsonValue b = body(0);
  EXPECT_TRUE(b.members.at("stream").boolean);
  EXPECT_EQ(b.members.count("think"), 0u);
  // System prompt, one history message and the question.
  EXPECT_EQ(b.members.at("messages").items.size(), 3u);
}

TEST_F(VeskMoeChat, StreamCutAfterThreePiecesIsInterrupted) {
  server.push(StubReply::stream({piece("a"), piece("b"), piece("c")}, StubReply::End::cut));
  // The pieces that arrived are kept, and the turn still closes with an EvDone, so the tab always
  // learns that it is over.
  EXPECT_EQ(stream({}, "q"), (std::vector<vm::StreamEv>{vm::EvText{"a"}, vm::EvText{"b"}, vm::EvText{"c"},
                                                        vm::EvDone{"interrupted", 0, 0, 0}}));
  // Ending whole without a done line is cut short the same way.
  server.push(StubReply::stream({piece("a")}));
  EXPECT_EQ(stream({}, "q"), (std::vector<vm::StreamEv>{vm::EvText{"a"}, vm::EvDone{"interrupted", 0, 0, 0}}));
  // A line past the cap ends the stream there.
  server.push(StubReply::stream({piece("a"), piece(std::string((1u << 20) + 1, 'x')), piece("never")}));
  // The middle piece holds 1,048,577 x's, one more than 1 MiB before its JSON wrapping is counted.
  // Neither it nor the piece after it is delivered.
  EXPECT_EQ(stream({}, "q"), (std::vector<vm::StreamEv>{vm::EvText{"a"}, vm::EvDone{"interrupted", 0, 0, 0}}));
  EXPECT_EQ(server.requests().size(), 3u) << "no fall-back after pieces came";
}

TEST_F(VeskMoeChat, StreamPastTheAnswerCapIsCut) {
  // A server that streams pieces past the cap (text, or thinking the tab never shows): the
  // turn ends at the cap with the length note, whatever the server sends after it.
  const std::string chunk(64u << 10, 'x');
  // As many whole 64 KiB chunks as fit in the cap, plus eight, so the server sends more than seven
  // chunks too many whatever the cap is.
  const size_t pieces = vm::detail::kMaxAnswerBytes / chunk.size() + 8;
  for (const std::string_view member : {"content", "thinking"}) {
    std::vector<std::string> lines(pieces, R"({"message":{")" + std::string(member) + R"(":")" + chunk + "\"}}");
    // The server ends with "stop"; the turn must report "length" instead, because the cap is
    // reached first.
    lines.push_back(R"({"message":{"content":""},"done":true,"done_reason":"stop"})");
    server.push(StubReply::stream(std::move(lines)));
    const auto events = stream({}, "q");
    ASSERT_GE(events.size(), 2u) << member;
    size_t bytes = 0;
    // Leaves out the last two events, the cut note and EvDone, so that only the server's own bytes
    // are held against the cap. Adding 2 to i avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 2 < events.size(); ++i)
      std::visit([&](const auto& e) {
        // Events without a `text` member add nothing; both answer text and thinking have one and
        // are counted.
        if constexpr (requires { e.text; }) bytes += e.text.size();
      }, events[i]);
    EXPECT_LE(bytes, vm::detail::kMaxAnswerBytes) << member;
    // The note is sent as answer text even when it was thinking that filled the cap, so the user
    // sees why the turn ended.
    EXPECT_EQ(events[events.size() - 2], vm::StreamEv(vm::EvText{std::string(vm::detail::kAnswerCutText)})) << member;
    EXPECT_EQ(events.back(), vm::StreamEv(vm::EvDone{"length", 0, 0, 0})) << member;
  }
  EXPECT_EQ(server.requests().size(), 2u) << "no fall-back after a cut";
}

TEST_F(VeskMoeChat, StreamFallsBackToOneWholeAnswer) {
  // No event at all: the whole-answer request runs once and its answer is the reply.
  server.push(StubReply::stream({"", R"({"error":"x"})"}));
  server.push(StubReply::json(200, answer("whole")));
  // The fall-back delivers its whole reply in one EvError even when it succeeded; a failure is
  // told apart by the warning sign in front.
  EXPECT_EQ(stream({}, "q"), std::vector<vm::StreamEv>{vm::EvError{"whole"}});
  EXPECT_TRUE(body(0).members.at("stream").boolean);
  EXPECT_FALSE(body(1).members.at("stream").boolean);

  // A 404: the one-shot chat pulls, repeats, answers.
  server.push(StubReply::json(404, "{}"));
  server.push(StubReply::json(404, "{}"));
  server.push(StubReply::json(200, answer("after pull")));
  // The first 404 answers the stream and the second the one-shot request, which then pulls. A
  // single pull shows that the stream itself does not pull.
  EXPECT_EQ(stream({}, "q"), std::vector<vm::StreamEv>{vm::EvError{"after pull"}});
  EXPECT_EQ(pulls.size(), 1u);

  // Down and not startable: the one-shot chat's error behind the warning sign.
  server.stop_listening();
  // start_result still has its default here, so the start fails and the one-shot error is what
  // comes back.
  const auto events = stream({}, "q");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<vm::EvError>(events[0]));
  EXPECT_EQ(std::get<vm::EvError>(events[0]).text.rfind("⚠ cannot reach ollama at ", 0), 0u);
}

TEST_F(VeskMoeChat, StreamStopsWhenTheTabHasGone) {
  // Two pieces, then (once the receiver is dropped) one more, and the connection held open
  // for ever: the turn must end at the next event instead of reading on.
  auto gate = std::make_shared<Gate>();
  StubReply r = StubReply::stream({piece("one"), piece("two"), piece("three"), piece("four")}, StubReply::End::hold);
  r.gate = gate;
  // Counting from 0, the gate stands before "three", so the first two pieces are sent freely.
  r.gate_before = 2;
  server.push(r);
  auto [tx, rx] = vm::stream_channel();
  std::atomic<bool> returned{false};
  // The turn needs its own thread because it has to be still reading while this one drops the
  // receiver.
  std::thread worker([&, tx = tx] {
    vm::chat_stream("m", {}, "q", "", tx);
    returned = true;
  });
  // recv waits, so having both events proves that the turn is in the middle of its stream before
  // the receiver goes.
  auto first = rx.recv();
  auto second = rx.recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, vm::StreamEv(vm::EvText{"one"}));
  EXPECT_EQ(*second, vm::StreamEv(vm::EvText{"two"}));
  { vm::StreamReceiver gone(std::move(rx)); }
  // Opened only after the receiver is destroyed; the other way round, "three" could still be
  // accepted by a live channel.
  gate->open();
  // The stub holds the connection open, so a turn that went on reading would show up as a hang
  // here, not as a failed assertion.
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(server.requests().size(), 1u) << "no fall-back either";
}

TEST(VeskMoeChannel, SendersCountAndTheReceiverClosing) {
  int woken = 0;
  // The callback runs for an accepted event, so a tab can sleep until there is something to read.
  auto [tx, rx] = vm::stream_channel([&] { ++woken; });
  {
    vm::StreamSender copy = tx;
    EXPECT_TRUE(copy.send(vm::EvNotice{"n"}));
  }
  EXPECT_EQ(woken, 1);
  // The copy was destroyed at the end of its block, but `tx` still lives, and the channel closes
  // only with its last sender.
  EXPECT_FALSE(rx.closed()) << "one sender left";
  EXPECT_EQ(rx.try_recv(), std::optional<vm::StreamEv>(vm::EvNotice{"n"}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { vm::StreamReceiver gone(std::move(rx)); }
  // A false return tells a sender that the tab has gone; the event is dropped and, as the next
  // check shows, nobody is woken for it.
  EXPECT_FALSE(tx.send(vm::EvText{"late"}));
  EXPECT_EQ(woken, 1);
}
