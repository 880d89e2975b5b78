// The web chat bridge and its mirror: chat answers byte for byte over a socket pair (heads,
// NDJSON lines, refusals, the four-chat bound), the history selection, the status and key
// routes over stand-in cloud seams, and the mirror's queue and "🌐 " lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "stand_in.hpp"

namespace {

namespace ab = ormek_top::ai_bridge;
namespace vm = ormek_top::vesk_moe;
namespace json = boost::json;
using ormek_top::testing::ScopedEnv;
using Lines = std::vector<std::pair<std::string, std::string>>;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// One chat request answered on a socket pair; everything the browser would read.
std::string chat(std::string_view body) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto reader = std::async(std::launch::async, [fd = sv[1]] { return read_all(fd); });
  ab::serve_chat(sv[0], body);
  ::close(sv[0]);
  std::string got = reader.get();
  ::close(sv[1]);
  return got;
}

std::string refusal(std::string_view status, std::string_view text) {
  const std::string body = R"({"error":")" + std::string(text) + R"(","ok":false})";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string ok_head(std::string_view model) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson; charset=utf-8\r\nCache-Control: "
         "no-store\r\nX-Ormek-AI-Model: " +
         std::string(model) + "\r\nConnection: close\r\n\r\n";
}

// A cloud turn that plays a script, recording what it was asked.
struct ScriptedCloud {
  std::mutex mu;
  std::vector<vm::StreamEv> script;
  std::string model, question, extra, base;
  vm::History history;
  std::function<void()> before;  // runs first (a gate)

  ab::CloudSeams seams(std::optional<std::string> key = std::nullopt) {
    ab::CloudSeams s;
    s.key = [key] { return key; };
    s.chat_agent_claude = [this](const std::string& m, const vm::History& h, const std::string& q,
                                 const std::string& x, std::string_view b, const vm::StreamSender& ev) {
      if (before) before();
      std::vector<vm::StreamEv> evs;
      {
        std::lock_guard l(mu);
        model = m, history = h, question = q, extra = x, base = std::string(b);
        evs = script;
      }
      for (auto& e : evs)
        if (!ev.send(e)) return;
    };
    return s;
  }
};

struct Bridge : ::testing::Test {
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("ormek-bridge-" + std::to_string(::getpid()));
  ScopedEnv top_home{"ORMEK_TOP_HOME", nullptr}, model{"ORMEK_AI_MODEL", nullptr},
      ollama{"ORMEK_OLLAMA", "http://127.0.0.1:9"};
  ScriptedCloud cloud;
  void SetUp() override {
    std::filesystem::create_directories(home);
    ::setenv("ORMEK_TOP_HOME", home.c_str(), 1);
    ab::reset_for_tests();
    ab::install_cloud(cloud.seams());
    // The dashboard names the operators' public node, the fallback of a web turn's reads.
    ormek_top_assistant::Dashboard node;
    node.public_node = [] { return std::string("https://ormek.network"); };
    ormek_top_assistant::install_dashboard(std::move(node));
  }
  void TearDown() override {
    ormek_top_assistant::install_dashboard({});
    ab::install_cloud({});
    ab::reset_for_tests();
    std::filesystem::remove_all(home);
  }
};

TEST_F(Bridge, RefusalsAreExactAndMirrorNothing) {
  const std::string long_msg = std::string(7'999, 'a') + "é";  // 8,000 characters, 8,001 bytes
  struct Case {
    std::string body, status, text;
  };
  const std::vector<Case> cases = {
      {"x", "400 Bad Request", "body must be JSON"},
      {"[1,2]", "400 Bad Request", "message is empty"},
      {R"({"message":7})", "400 Bad Request", "message is empty"},
      {R"({"message":" \n\t "})", "400 Bad Request", "message is empty"},
      {R"({"message":")" + std::string(7'999, 'a') + "éé\"}", "400 Bad Request",
       "message is longer than 8,000 characters"},
      // no tab, no choice, no local server
      {R"({"message":"  )" + long_msg + R"(  "})", "503 Service Unavailable",
       "no AI model here yet: open ormek-top's AI tab (it sets one up), or type `claude key` there to use Claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat(c.body), refusal(c.status, c.text)) << c.body.substr(0, 40);
  EXPECT_TRUE(ab::take_mirrored().empty());
  EXPECT_EQ(ab::status_json(),
            R"({"claude_key_saved":false,"mirrors_to":"ormek-top AI tab","mode":"none","model":null,"ok":true,"provider":"none"})");
}

TEST_F(Bridge, CloudTurnStreamsLinesAndMirrors) {
  ab::publish("claude", "http://127.0.0.1:18300");
  cloud.script = {vm::EvThinking{"hm"}, vm::EvText{"Height is "}, vm::EvNotice{"🔧 ormek_network_status"},
                  vm::EvToolCalls{{"{}"}}, vm::EvText{"<img src=x onerror=alert(1)>"},
                  vm::EvDone{"end_turn", 87, 153'999'999, 410}, vm::EvText{"after the end"}};
  const std::string body = json::serialize(json::object{
      {"message", " How high? "},
      {"history", json::array{json::array{"user", "hi", "extra"}, json::array{"assistant", "hello"}}}});
  EXPECT_EQ(chat(body), ok_head("claude") +
                            "{\"model\":\"claude\",\"t\":\"start\"}\n"
                            "{\"t\":\"token\",\"v\":\"Height is \"}\n"
                            "{\"t\":\"tool\",\"v\":\"🔧 ormek_network_status\"}\n"
                            "{\"t\":\"token\",\"v\":\"<img src=x onerror=alert(1)>\"}\n"
                            "{\"ms\":153,\"prompt_tokens\":410,\"reason\":\"end_turn\",\"t\":\"done\",\"tokens\":87}\n");
  {
    std::lock_guard l(cloud.mu);
    EXPECT_EQ(cloud.question, "How high?");
    EXPECT_EQ(cloud.extra, ab::kWebTurnNote);
    EXPECT_EQ(cloud.base, "http://127.0.0.1:18300");
    EXPECT_EQ(cloud.history, (vm::History{{"user", "hi"}, {"assistant", "hello"}}));
  }
  Lines lines;
  ab::WebReplyMarker marker;
  ab::apply_mirrored(lines, marker, ab::take_mirrored());
  EXPECT_EQ(lines, (Lines{{"user", "🌐 How high?"},
                          {"assistant", "🌐 Height is "},
                          {"tool", "🌐 🔧 ormek_network_status"},
                          {"assistant", "🌐 <img src=x onerror=alert(1)>"}}));
  EXPECT_FALSE(marker.has_value());  // End closed it
  EXPECT_EQ(ab::status_json(),
            R"({"claude_key_saved":false,"mirrors_to":"ormek-top AI tab","mode":"claude","model":"claude","ok":true,"provider":"claude"})");
}

TEST_F(Bridge, ActionsAreOnlyReportedAndErrorsAreWhole) {
  ab::publish("claude-sonnet", "");
  cloud.script = {vm::EvAction{"start_mining", "start mining with 4 threads", R"({"threads":4})"},
                  vm::EvText{"never sent"}};
  EXPECT_EQ(chat(R"({"message":"start mining"})"),
            ok_head("claude-sonnet") + "{\"model\":\"claude-sonnet\",\"t\":\"start\"}\n" +
                "{\"t\":\"confirm\",\"v\":\"start mining with 4 threads — confirm this in ormek-top's AI tab; the web "
                "console never runs it\"}\n");
  {
    std::lock_guard l(cloud.mu);
    EXPECT_EQ(cloud.base, "https://ormek.network");  // nothing published: the public node
  }
  cloud.script = {vm::EvError{"no key: type `claude key`"}};
  EXPECT_EQ(chat(R"({"message":"hi"})"), ok_head("claude-sonnet") +
                                             "{\"model\":\"claude-sonnet\",\"t\":\"start\"}\n"
                                             "{\"t\":\"whole\",\"v\":\"no key: type `claude key`\"}\n");
  Lines lines;
  ab::WebReplyMarker marker;
  ab::apply_mirrored(lines, marker, ab::take_mirrored());
  EXPECT_EQ(lines, (Lines{{"user", "🌐 start mining"},
                          {"assistant",
                           "🌐 the web console's AI asked to: start mining with 4 threads. Nothing was run; type it "
                           "here if you want it."},
                          {"user", "🌐 hi"},
                          {"assistant", "🌐 no key: type `claude key`"}}));

  // Without the cloud assistant built in, a Claude model's turn says so as a whole line.
  ab::install_cloud({});
  EXPECT_EQ(chat(R"({"message":"hi"})"), ok_head("claude-sonnet") +
                                             "{\"model\":\"claude-sonnet\",\"t\":\"start\"}\n"
                                             "{\"t\":\"whole\",\"v\":\"the cloud assistant is not part of this build\"}\n");
}

TEST_F(Bridge, ModelNamesThatCouldBreakTheHeadAreNotUsed) {
  ab::publish("claude\r\nSet-Cookie: x=1", "");
  EXPECT_EQ(chat(R"({"message":"hi"})"),
            refusal("503 Service Unavailable",
                    "no AI model here yet: open ormek-top's AI tab (it sets one up), or type `claude key` there to use "
                    "Claude"));
  // The explicit choice is next in line.
  ScopedEnv chosen{"ORMEK_AI_MODEL", "claude-haiku"};
  EXPECT_EQ(ab::model_for_web(), "claude-haiku");
}

TEST_F(Bridge, AFifthWebChatWaits) {
  ab::publish("claude", "");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t started = 0;
  cloud.before = [&] {
    std::unique_lock l(mu);
    ++started;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  };
  cloud.script = {vm::EvDone{"end_turn", 1, 0, 1}};
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::async(std::launch::async, [] { return chat(R"({"message":"q"})"); }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return started == 4; }));
  }
  EXPECT_EQ(chat(R"({"message":"fifth"})"),
            refusal("503 Service Unavailable", "the assistant is busy with 4 web chats; try again in a moment"));
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& f : held) EXPECT_TRUE(f.get().ends_with("\"t\":\"done\",\"tokens\":1}\n"));
  // The places are free again.
  EXPECT_TRUE(chat(R"({"message":"again"})").ends_with("\"t\":\"done\",\"tokens\":1}\n"));
}

TEST(BridgeHistory, SelectionTable) {
  auto body = [](const json::array& h) { return json::serialize(json::object{{"message", "q"}, {"history", h}}); };
  json::array fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(json::array{i % 2 ? "assistant" : "user", "t" + std::to_string(i)});
  const auto got = ab::select_history(body(fifty));
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), (std::pair<std::string, std::string>{"user", "t10"}));

  json::array stale;  // valid entries first, then 40 malformed ones
  for (int i = 0; i < 5; ++i) stale.push_back(json::array{"user", "old"});
  for (int i = 0; i < 40; ++i) stale.push_back(json::array{"User", "x"});
  EXPECT_TRUE(ab::select_history(body(stale)).empty());

  const json::array mixed{json::array{"User", "capital"},   json::array{"user", ""},
                          json::object{{"role", "user"}},  json::array{"user"},
                          json::array{"system", "no"},     json::array{1, "no"},
                          json::array{"assistant", std::string(8'001, 'b')}, "plain",
                          json::array{"user", "kept", 3}};
  EXPECT_EQ(ab::select_history(body(mixed)),
            (vm::History{{"assistant", std::string(8'000, 'b')}, {"user", "kept"}}));
  EXPECT_TRUE(ab::select_history(R"({"history":{"a":1}})").empty());
  EXPECT_TRUE(ab::select_history("not json").empty());
}

TEST_F(Bridge, KeyRouteTable) {
  std::vector<std::string> calls;
  auto seams = cloud.seams();
  seams.save_key_in = [&](const std::string&, std::string_view k) -> vesk_core::Result<void, std::string> {
    calls.push_back("save " + std::string(k));
    if (k.empty()) return vesk_core::Err(std::string("that is not an Anthropic key (sk-ant-…)"));
    return {};
  };
  seams.forget_key_in = [&](const std::string&) -> vesk_core::Result<void, std::string> {
    calls.push_back("forget");
    return {};
  };
  seams.verify_key = [&](std::string_view k) -> vesk_core::Result<void, std::string> {
    if (k.ends_with("good")) return {};
    return vesk_core::Err(std::string("Anthropic said 401: the key was not accepted"));
  };
  seams.mask = [](std::string_view k) { return std::string(k.substr(0, 7)) + "…" + std::string(k.substr(k.size() - 4)); };
  ab::install_cloud(seams);
  struct Case {
    std::string body;
    uint16_t status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"{", 400, R"({"error":"body must be JSON","ok":false})"},
      {R"({"forget":true,"key":"sk-ant-zzgood"})", 200, R"({"ok":true})"},
      {R"({"forget":false})", 400, R"j({"error":"that is not an Anthropic key (sk-ant-…)","ok":false})j"},
      {R"({"forget":"yes","key":5})", 400, R"j({"error":"that is not an Anthropic key (sk-ant-…)","ok":false})j"},
      {R"({"key":"sk-ant-12good"})", 200, R"({"accepted":true,"key":"sk-ant-…good","ok":true})"},
      {R"({"key":"sk-ant-12bad!"})", 200,
       R"({"accepted":false,"key":"sk-ant-…bad!","ok":true,"warning":"Anthropic said 401: the key was not accepted"})"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = ab::claude_key_json(c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, c.json) << c.body;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"forget", "save ", "save ", "save sk-ant-12good", "save sk-ant-12bad!"}));
  Lines lines;
  ab::WebReplyMarker marker;
  ab::apply_mirrored(lines, marker, ab::take_mirrored());
  EXPECT_EQ(lines, (Lines{{"assistant", "🌐 the web console removed the saved Anthropic key"},
                          {"assistant", "🌐 the web console saved an Anthropic key (sk-ant-…good), and Anthropic accepted it"},
                          {"assistant", "🌐 the web console saved an Anthropic key (sk-ant-…bad!)"}}));
}

TEST(BridgeMirror, ReplyLinesGrowAndClose) {
  using E = std::vector<ab::WebEv>;
  Lines lines;
  ab::WebReplyMarker marker;
  ab::apply_mirrored(lines, marker, E{ab::WebReply{"a"}, ab::WebReply{"b"}, ab::WebTool{"t"}, ab::WebReply{"c"},
                                      ab::WebEnd{}, ab::WebReply{"d"}});
  EXPECT_EQ(lines, (Lines{{"assistant", "🌐 ab"}, {"tool", "🌐 t"}, {"assistant", "🌐 c"}, {"assistant", "🌐 d"}}));
  ASSERT_TRUE(marker.has_value());

  lines.clear();  // the conversation was emptied while the line was open
  ab::apply_mirrored(lines, marker, E{ab::WebReply{"e"}});
  EXPECT_EQ(lines, (Lines{{"assistant", "🌐 e"}}));

  lines.emplace_back("assistant", "a local answer");  // appended in between
  marker = 1;
  ab::apply_mirrored(lines, marker, E{ab::WebReply{"f"}, ab::WebNote{"n"}, ab::WebUser{"u"}, ab::WebReply{"g"}});
  EXPECT_EQ(lines, (Lines{{"assistant", "🌐 e"},
                          {"assistant", "a local answer"},
                          {"assistant", "🌐 f"},
                          {"assistant", "🌐 n"},
                          {"user", "🌐 u"},
                          {"assistant", "🌐 g"}}));
}

TEST(BridgeMirror, QueueHoldsFiveThousand) {
  ab::reset_for_tests();
  for (size_t i = 0; i < ab::kMirrorQueueMax; ++i) ab::mirror(ab::WebReply{std::to_string(i)});
  ab::mirror(ab::WebUser{"dropped"});
  auto taken = ab::take_mirrored();
  ASSERT_EQ(taken.size(), 5'000u);
  EXPECT_EQ(std::get<ab::WebReply>(taken.back()).text, "4999");
  ab::mirror(ab::WebUser{"queued again"});
  taken = ab::take_mirrored();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(std::get<ab::WebUser>(taken[0]).text, "queued again");
}

}  // namespace
