// The assistant's settings, route, stream lines, text hygiene and saved model choice, with
// the environment set per case.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "model_server_stub.hpp"
#include "ormek_top_assistant/runtime.hpp"
#include "ormek_top_base/log.hpp"
#include "runtime/detail.hpp"

namespace vm = ormek_top::vesk_moe;
namespace fs = std::filesystem;
using ormek_top::testing::EnvGuard;
using ormek_top::testing::ModelServerStub;
using ormek_top::testing::StubReply;

namespace {

// SetUp clears these names before each fixture case, so values inherited from the shell that runs
// the tests cannot change a result. HOME and USERPROFILE are not among them, so the cases that
// depend on those set or unset them themselves.
const char* const kSettings[] = {"ORMEK_OLLAMA", "ORMEK_OLLAMA_ALLOW_REMOTE", "ORMEK_AI_REQUIRE_TOR", "ORMEK_AI_PROXY",
                                 "ORMEK_OLLAMA_TIMEOUT", "ORMEK_TOP_HOME", "ORMEK_AI_MODEL", "ORMEK_OLLAMA_THINK",
                                 "ORMEK_AI_NUM_CTX", "ORMEK_AI_AUTOSETUP"};

// Every assistant setting unset, and a fresh home of its own.
class VeskMoeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // This loop has to run before ORMEK_TOP_HOME is set below, because that name is in the list
    // too and would be cleared again.
    for (const char* n : kSettings) env.unset(n);
    // The process id and the test name together keep runs that overlap from sharing a directory.
    home = fs::temp_directory_path() /
           ("vesk-moe-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an earlier run may carry the same name.
    // Neither home nor its "top" directory is created here; a case that needs one to exist makes
    // it or has the code under test make it.
    fs::remove_all(home);
    env.set("ORMEK_TOP_HOME", (home / "top").string());
  }
  void TearDown() override { fs::remove_all(home); }
  EnvGuard env;
  fs::path home;
};

// A listener on an ephemeral loopback port (a stand-in Tor port); closed with the object.
struct Listener {
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one on bind;
  // getsockname then reads back which. The checks are EXPECT because gtest's ASSERT macros cannot
  // be used in a constructor.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections for a listening socket by itself, so a probe can connect
    // although accept is never called.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The object owns the descriptor and must not be copied, or two destructors would close the same
  // number.
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  // The kernel hands out a port that was free, and l closes it on return, after the number has
  // been copied out. A fixed number might be in use on the machine that runs the tests.
  Listener l;
  return l.port;
}

}  // namespace

TEST(VeskMoeHost, HostOfAndLoopbackHosts) {
  const std::pair<const char*, const char*> hosts[] = {
      {"http://localhost:11434/api", "localhost"}, {"a://user:pw@[::1]:8080/x", "[::1]"},
      {"127.0.0.1:11434/api", "127.0.0.1"},       {"a://b?x=1#y", "b"},
      {"", ""},                                   {"http://u@h@127.0.0.1:1", "127.0.0.1"},
  };
  // The empty url must give an optional that holds an empty string; nullopt would not compare
  // equal.
  for (auto [url, host] : hosts) EXPECT_EQ(vm::host_of(url), std::optional<std::string>(host)) << url;

  // Case and surrounding blanks are ignored, names below .localhost count, and so does 127.x.x.x
  // up to 127.255.255.255. An octet may carry a plus sign.
  for (const char* yes : {"LOCALHOST", "ollama.localhost", "[::1]", "0:0:0:0:0:0:0:1", "127.0.0.1",
                          "127.255.255.255", " localhost ", "127.+1.0.1"})
    EXPECT_TRUE(vm::is_loopback_host(yes)) << yes;
  // An IPv4 address needs exactly four parts of at most 255, so the short form 127.1 is refused,
  // as is the IPv4-mapped IPv6 form. A name that merely begins with localhost is not loopback
  // either.
  for (const char* no : {"127.1", "127.0.0.256", "127.0.0.1.5", "0.0.0.0", "::ffff:127.0.0.1", "localhost.evil.com",
                         "localhostx", "", "127..0.1", "10.0.0.5"})
    EXPECT_FALSE(vm::is_loopback_host(no)) << no;
}

TEST_F(VeskMoeEnv, BaseUrlAndItsRemoteRule) {
  EXPECT_EQ(vm::ollama_base(), "http://localhost:11434");
  struct Case {
    const char* value;
    const char* allow;  // null: unset
    const char* base;
  };
  // Blanks and trailing slashes are trimmed first, so "/" becomes empty and yields the default. A
  // host that is not loopback is replaced by the default unless the allow setting is exactly "1";
  // "true" and "yes" do not count.
  const Case cases[] = {
      {"", nullptr, "http://localhost:11434"},
      {" \t ", nullptr, "http://localhost:11434"},
      {"  http://127.0.0.1:9999//  ", nullptr, "http://127.0.0.1:9999"},
      {"/", nullptr, "http://localhost:11434"},
      {"http://me@localhost:1", nullptr, "http://me@localhost:1"},
      {"http://[::1]:11434", nullptr, "http://[::1]:11434"},
      {"http://10.0.0.5:11434", nullptr, "http://localhost:11434"},
      {"http://10.0.0.5:11434", "1", "http://10.0.0.5:11434"},
      {"http://10.0.0.5:11434", "true", "http://localhost:11434"},
      {"http://10.0.0.5:11434", "yes", "http://localhost:11434"},
      {"http://127.1:11434", nullptr, "http://localhost:11434"},
  };
  for (const Case& c : cases) {
    env.set("ORMEK_OLLAMA", c.value);
    // The rows share one environment, so a null allow must unset the name, or the value from the
    // row before would still apply.
    if (c.allow) env.set("ORMEK_OLLAMA_ALLOW_REMOTE", c.allow);
    else env.unset("ORMEK_OLLAMA_ALLOW_REMOTE");
    EXPECT_EQ(vm::ollama_base(), c.base) << c.value << " / " << (c.allow ? c.allow : "unset");
  }
  // The last row left the allow setting unset, so these two are local on their own merit: neither
  // the brackets nor the user part may hide the loopback host.
  env.set("ORMEK_OLLAMA", "http://[::1]:1");
  EXPECT_TRUE(vm::ollama_is_local());
  env.set("ORMEK_OLLAMA", "http://x@localhost:1");
  EXPECT_TRUE(vm::ollama_is_local());
}

TEST_F(VeskMoeEnv, RemoteRefusalIsLoggedOncePerProcess) {
  // The log goes to the home's file while a dashboard owns the screen.
  env.set("HOME", home.string());
  // The fixture only removes its home, so the directory is made here, before anything is logged to
  // a file under it.
  fs::create_directories(home);
  ormek_top_base::IN_TUI = true;
  // The once-only mark lasts as long as the process. BaseUrlAndItsRemoteRule also has hosts
  // refused, and if it ran first in this process the line expected here would not be written
  // again.
  vm::detail::reset_remote_warning_for_tests();
  env.set("ORMEK_OLLAMA", "http://10.0.0.5:11434");
  // Three refusals give the same fallback each time but must leave a single line in the log.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vm::ollama_base(), "http://localhost:11434");
  env.set("ORMEK_OLLAMA_ALLOW_REMOTE", "1");
  EXPECT_EQ(vm::ollama_base(), "http://10.0.0.5:11434");
  // This flag is global, so it is put back before the later cases run.
  ormek_top_base::IN_TUI = false;
  std::ifstream in(ormek_top_base::log_path());
  std::stringstream log;
  log << in.rdbuf();
  const std::string expected =
      "⚠ ORMEK_OLLAMA points at the REMOTE host 10.0.0.5 — REFUSED, using http://localhost:11434 instead." +
      std::string(14, ' ') + "vesk-moe is on-device by design: nothing leaves your machine." + std::string(14, ' ') +
      "Set ORMEK_OLLAMA_ALLOW_REMOTE=1 as well if you really intend to send conversations off-box.";
  EXPECT_NE(log.str().find(expected), std::string::npos) << log.str();
  // The first and last positions are equal when the phrase occurs once. They would also be equal
  // if it were absent, which the check above rules out. The allowed call after the loop must not
  // add the phrase either.
  EXPECT_EQ(log.str().find("REMOTE host"), log.str().rfind("REMOTE host")) << "logged more than once";
}

TEST_F(VeskMoeEnv, TimeoutSetting) {
  EXPECT_EQ(vm::chat_timeout_secs(), 900u);
  // Blanks are trimmed and a leading plus is accepted. Zero, negative, fractional and non-numeric
  // values fall back to 900 seconds, and so does a number too large for 64 bits, which is not
  // clamped.
  const std::pair<const char*, uint64_t> cases[] = {{" 1800 ", 1800}, {"+60", 60}, {"0", 900}, {"-5", 900},
                                                    {"1.5", 900}, {"abc", 900}, {"", 900},
                                                    {"99999999999999999999", 900}};
  for (auto [v, want] : cases) {
    env.set("ORMEK_OLLAMA_TIMEOUT", v);
    EXPECT_EQ(vm::chat_timeout_secs(), want) << v;
  }
}

TEST_F(VeskMoeEnv, ProxySettingAndTorProbe) {
  const uint16_t none = closed_port();
  // The scheme is matched without regard to case, but the value comes back trimmed with its
  // spelling kept. The one port offered for probing is closed, so the result can come only from
  // the setting.
  const std::pair<const char*, const char*> accepted[] = {
      {" SOCKS5H://127.0.0.1:9050 ", "SOCKS5H://127.0.0.1:9050"},
      {"socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050"}};
  for (auto [v, want] : accepted) {
    env.set("ORMEK_AI_PROXY", v);
    auto p = vm::detail::ai_proxy_probing({none});
    ASSERT_TRUE(p.ok()) << v;
    EXPECT_EQ(*p, std::optional<std::string>(want));
  }
  // A malformed setting is an error and does not fall through to the probe, so a typing mistake
  // cannot quietly turn into a direct connection. The quote and backslash check that the message
  // escapes what it repeats.
  env.set("ORMEK_AI_PROXY", "http://proxy:8\"0\\");
  auto bad = vm::detail::ai_proxy_probing({none});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "ORMEK_AI_PROXY must be socks5h://host:port (got \"http://proxy:8\\\"0\\\\\") — e.g. "
            "socks5h://127.0.0.1:9050 for Tor");

  // Blank is unset: the Tor ports are probed in order, the first that answers wins.
  env.set("ORMEK_AI_PROXY", "   ");
  Listener first, second;
  auto both = vm::detail::ai_proxy_probing({first.port, second.port});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, "socks5h://127.0.0.1:" + std::to_string(first.port));
  // A closed port is skipped and the next one tried, so the order of the list decides only among
  // ports that answer.
  auto later = vm::detail::ai_proxy_probing({none, second.port});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, "socks5h://127.0.0.1:" + std::to_string(second.port));
  // Finding no proxy is a success with an empty optional, distinct from the error above. The route
  // decision later turns it into blocked or direct, depending on whether Tor is required.
  auto nothing = vm::detail::ai_proxy_probing({none});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, std::nullopt);
}

TEST_F(VeskMoeEnv, RouteDecision) {
  const std::string tor_text =
      "🕶 Not sent: ORMEK_AI_REQUIRE_TOR=1 and no Tor proxy is reachable, so T would see this machine's IP address. "
      "Start Tor (port 9050), or set ORMEK_AI_PROXY=socks5h://host:port.";
  // The order of the checks matters: local wins over everything, then a proxy is used if there is
  // one, and only without a proxy does the Tor requirement choose between blocked and direct.
  EXPECT_EQ(vm::decide_ai_route(true, "socks5h://p:1", true, "T"), vm::AiRoute(vm::RouteLocal{}));
  EXPECT_EQ(vm::decide_ai_route(false, "socks5h://p:1", true, "T"), vm::AiRoute(vm::RouteProxy{"socks5h://p:1"}));
  EXPECT_EQ(vm::decide_ai_route(false, std::nullopt, true, "T"), vm::AiRoute(vm::RouteBlocked{tor_text}));
  EXPECT_EQ(vm::decide_ai_route(false, std::nullopt, false, "T"), vm::AiRoute(vm::RouteDirect{}));

  // On this machine nothing else is looked at.
  env.set("ORMEK_AI_REQUIRE_TOR", "1");
  // This value is malformed, yet the local route ignores it. The same value blocks the route
  // further down, once the base is remote.
  env.set("ORMEK_AI_PROXY", "http://nope");
  EXPECT_EQ(vm::current_ai_route(), vm::AiRoute(vm::RouteLocal{}));

  env.set("ORMEK_OLLAMA", "http://10.0.0.5:11434");
  env.set("ORMEK_OLLAMA_ALLOW_REMOTE", "1");
  const auto blocked = vm::current_ai_route();
  // The proxy error is carried into the reason behind the "Not sent" prefix, so the user learns
  // which setting to correct.
  ASSERT_TRUE(std::holds_alternative<vm::RouteBlocked>(blocked));
  EXPECT_EQ(std::get<vm::RouteBlocked>(blocked).reason,
            "🕶 Not sent: ORMEK_AI_PROXY must be socks5h://host:port (got \"http://nope\") — e.g. "
            "socks5h://127.0.0.1:9050 for Tor");

  env.unset("ORMEK_AI_PROXY");
  const uint16_t none = closed_port();
  // With the proxy unset and the probed port closed, nothing but the Tor requirement is left to
  // decide.
  for (const char* v : {"1", "yes", "true"}) {
    env.set("ORMEK_AI_REQUIRE_TOR", v);
    const auto r = vm::detail::current_ai_route_probing({none});
    ASSERT_TRUE(std::holds_alternative<vm::RouteBlocked>(r)) << v;
    EXPECT_NE(std::get<vm::RouteBlocked>(r).reason.find("so http://10.0.0.5:11434 would see"), std::string::npos);
  }
  // This setting is compared exactly, with no trimming or case folding, unlike the timeout or the
  // proxy. These values therefore do not require Tor, and the route is direct.
  for (const char* v : {"True", "on", " 1"}) {
    env.set("ORMEK_AI_REQUIRE_TOR", v);
    EXPECT_EQ(vm::detail::current_ai_route_probing({none}), vm::AiRoute(vm::RouteDirect{})) << v;
  }
  // The last value of the loop, " 1", is still set, so a proxy that answers is used even when Tor
  // is not required.
  Listener tor;
  EXPECT_EQ(vm::detail::current_ai_route_probing({tor.port}),
            vm::AiRoute(vm::RouteProxy{"socks5h://127.0.0.1:" + std::to_string(tor.port)}));

  EXPECT_EQ(vm::route_label("http://h:1", vm::RouteProxy{"socks5h://127.0.0.1:9050"}),
            "http://h:1 via Tor (socks5h://127.0.0.1:9050)");
  EXPECT_EQ(vm::route_label("http://h:1", vm::RouteDirect{}), "http://h:1 (direct: provider sees this IP)");
  EXPECT_EQ(vm::route_label("http://h:1", vm::RouteLocal{}), "http://h:1");
  // A blocked route gets the bare address, like a local one; its reason is not part of the label.
  EXPECT_EQ(vm::route_label("http://h:1", vm::RouteBlocked{"x"}), "http://h:1");
}

TEST_F(VeskMoeEnv, ContextWindowSizing) {
  vm::detail::reset_ctx_floor_for_tests();
  // A message list whose compact JSON is `bytes` long.
  auto of_size = [](size_t bytes) {
    vesk_codec::JsonValue m = vesk_codec::JsonValue::string("");
    const size_t overhead = vm::detail::compact(vesk_codec::JsonValue::array()).size() + 2;  // [] and ""
    m.text.assign(bytes - overhead, 'x');
    std::vector<vesk_codec::JsonValue> list{m};
    vesk_codec::JsonValue arr = vesk_codec::JsonValue::array();
    arr.items = list;
    EXPECT_EQ(vm::detail::compact(arr).size(), bytes);
    return list;
  };
  auto n_ctx = [](const std::vector<vesk_codec::JsonValue>& list) {
    return vm::chat_options(list, nullptr).members.at("num_ctx").text;
  };
  // The window grows in steps with the size of the messages, and the largest step reached is kept
  // for the whole process. That is why the small list gives 8192 here but 32768 after the
  // 120000-byte one, and why the mark is reset at the top.
  EXPECT_EQ(n_ctx(of_size(5)), "8192");
  EXPECT_EQ(n_ctx(of_size(36000)), "16384");
  EXPECT_EQ(n_ctx(of_size(120000)), "32768");
  EXPECT_EQ(n_ctx(of_size(5)), "32768") << "the mark never shrinks";
  // An explicit size overrides the mark, even when it is smaller.
  env.set("ORMEK_AI_NUM_CTX", " 4096 ");
  EXPECT_EQ(n_ctx(of_size(5)), "4096");
  // Rejected values are 2047 as too small, a negative, one with a suffix, and 4294967296, which
  // does not fit in 32 bits. Each falls back to the kept mark of 32768, not to the 8192 a small
  // list starts with.
  for (const char* ignored : {"2047", "-5", "4k", "4294967296"}) {
    env.set("ORMEK_AI_NUM_CTX", ignored);
    EXPECT_EQ(n_ctx(of_size(5)), "32768") << ignored;
  }
  // Tools count towards the size.
  vm::detail::reset_ctx_floor_for_tests();
  // The last rejected value is still set at this point and is cleared so that the size alone
  // decides.
  env.unset("ORMEK_AI_NUM_CTX");
  const auto tools = of_size(36000);
  // The 5-byte messages alone would give 8192, so 16384 shows that the tools were counted.
  EXPECT_EQ(vm::chat_options(of_size(5), &tools).members.at("num_ctx").text, "16384");
}

TEST_F(VeskMoeEnv, ThinkHomeAndChoiceSettings) {
  // Blanks are trimmed but case matters, so "YES" is not an answer. An unrecognised value gives
  // nullopt, which keeps "no override" apart from an explicit false.
  const std::pair<const char*, std::optional<bool>> think[] = {
      {" yes ", true}, {"1", true}, {"true", true}, {"0", false}, {"no", false}, {"false", false},
      {"YES", std::nullopt}, {"off", std::nullopt}, {"", std::nullopt}};
  for (auto [v, want] : think) {
    env.set("ORMEK_OLLAMA_THINK", v);
    EXPECT_EQ(vm::think_override(), want) << v;
  }

  // An empty ORMEK_TOP_HOME is taken as given and yields an empty path; only an unset one moves on
  // to HOME, then USERPROFILE, then the temp directory. The steps below unset each name in turn to
  // reach the next.
  env.set("ORMEK_TOP_HOME", "");
  EXPECT_EQ(vm::top_home_dir(), "");
  env.unset("ORMEK_TOP_HOME");
  env.set("HOME", "/h");
  EXPECT_EQ(vm::top_home_dir(), "/h/.ormek-top");
  env.unset("HOME");
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(vm::top_home_dir(), "/u/.ormek-top");
  env.unset("USERPROFILE");
  EXPECT_EQ(vm::top_home_dir(), fs::temp_directory_path().string());

  env.set("ORMEK_AI_MODEL", "  qwen3:4b ");
  EXPECT_EQ(vm::env_model_choice(), "qwen3:4b");
  // A value that cannot be a model name, such as one with parent path steps, a leading slash or an
  // inner blank, is treated as if no choice had been made.
  for (const char* no : {"", "   ", "../../etc", "/abs:1", "a b"}) {
    env.set("ORMEK_AI_MODEL", no);
    EXPECT_EQ(vm::env_model_choice(), std::nullopt) << no;
  }
}

TEST(VeskMoeLines, StreamLines) {
  using V = std::vector<vm::StreamEv>;
  // Whole event lists are compared, so count and order matter: thinking, text, tool calls, then
  // done, whatever the order in the line. Tool calls come out as compact JSON with sorted keys.
  // Only a boolean true ends the stream, so "true" and 1 give nothing. Counters accept plain
  // unsigned 64-bit integers: 18446744073709551615 is kept, while one more, 12.0, -1 and 1e3
  // become 0. Empty text gives no event, and broken JSON gives an empty list, not an error.
  const std::pair<const char*, V> cases[] = {
      {R"({"message":{"role":"assistant","content":"Hi"},"done":false})", V{vm::EvText{"Hi"}}},
      {R"({"message":{"content":""},"done":true,"done_reason":"stop","eval_count":12,"eval_duration":340,)"
       R"("prompt_eval_count":80})",
       V{vm::EvDone{"stop", 12, 340, 80}}},
      {R"({"done":true})", V{vm::EvDone{}}},
      {R"({"done":"true"})", V{}},
      {R"({"done":1})", V{}},
      {R"({"done":true,"eval_count":12.0,"eval_duration":-1,"prompt_eval_count":18446744073709551616})",
       V{vm::EvDone{}}},
      {R"({"done":true,"done_reason":7,"eval_count":18446744073709551615,"eval_duration":1e3})",
       V{vm::EvDone{"", UINT64_MAX, 0, 0}}},
      {R"({"message":{"tool_calls":[]}})", V{}},
      {"   ", V{}},
      {R"({"message":{"content":"Hi")", V{}},
      {"plain text", V{}},
      {R"({"error":"model not found"})", V{}},
      {R"(  {"message":{"thinking":"t","content":" a ",)"
       R"("tool_calls":[{"function":{"name":"f","arguments":{"b":1,"a":2}}}]},"done":true}  )",
       V{vm::EvThinking{"t"}, vm::EvText{" a "},
         vm::EvToolCalls{{R"({"function":{"arguments":{"a":2,"b":1},"name":"f"}})"}}, vm::EvDone{}}},
      {R"({"message":{"thinking":5,"content":["x"]}})", V{}},
      {R"({"message":"hi","done":false})", V{}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(vm::parse_stream_line(line), want) << line;
}

TEST(VeskMoeLines, TextHygiene) {
  // A block ends at the first closing tag, with no nesting, so "<think>a<think>b</think>c" leaves
  // "c". A block never closed takes the rest of the text with it, while a closing tag on its own
  // stays. The result is trimmed.
  const std::pair<const char*, const char*> strip[] = {
      {"a<think>x</think>b<think>y</think>c", "abc"}, {"answer <think>unfinished", "answer"},
      {"  plain  ", "plain"},                        {"x</think>y", "x</think>y"},
      {"<think>a<think>b</think>c", "c"},            {"<think>only</think>", ""},
  };
  for (auto [in, out] : strip) EXPECT_EQ(vm::strip_think_blocks(in), out) << in;

  EXPECT_EQ(vm::sanitize_for_terminal("a\tb\nc"), "a b\nc");
  const std::string fffd = "\xEF\xBF\xBD";
  // Each input becomes exactly one replacement character, so a sequence of several bytes is
  // replaced as a whole and not byte by byte. The failure message prints the first byte as a
  // number, since the raw characters could disturb the terminal showing it.
  for (const char* bad : {"\x1B", "\x7F", "\xC2\x85", "\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\xAE", "\xE2\x81\xA6",
                          "\xE2\x81\xA9", "\r", "\xFF"})
    EXPECT_EQ(vm::sanitize_for_terminal(bad), fffd) << "byte " << static_cast<int>(static_cast<unsigned char>(bad[0]));
  // The last character here starts with the same byte as some replaced above, so the decision has
  // to look at the whole character.
  EXPECT_EQ(vm::sanitize_for_terminal("Φ × Ω \xE2\x80\x8D"), "Φ × Ω \xE2\x80\x8D") << "other characters stay";
}

TEST_F(VeskMoeEnv, ResolveModelChoice) {
  vm::ChatSeams seams;
  // The alias test is supplied through a seam, so this case decides which words count. Trimming
  // and lowercasing let "QWYTHOS" match as well.
  seams.mythos_alias = [](std::string_view t) {
    const std::string l = vm::detail::ascii_lower(vm::detail::utrim(t));
    return l == "mythos" || l == "qwythos";
  };
  vm::install_seams(seams);
  const std::vector<std::string> options = {"a", "b", "c"};
  const std::string no_name_tail = "` does not look like a model name. Type `model` to see the list.";
  // Numbers are positions counted from 1, so "2" gives "b". A digit string too long for an integer
  // is taken as a name instead, and names may be up to 128 characters long.
  const std::pair<std::string, std::string> ok[] = {
      {"2", "b"}, {"+2", "b"}, {"mythos", "qwythos-9b:vesk"}, {"QWYTHOS", "qwythos-9b:vesk"},
      {"qwen3:4b", "qwen3:4b"}, {"org/model-name:Q4_K_M", "org/model-name:Q4_K_M"},
      {"99999999999999999999", "99999999999999999999"}, {std::string(128, 'm'), std::string(128, 'm')},
  };
  for (const auto& [arg, want] : ok) {
    auto r = vm::resolve_model_choice(arg, options);
    ASSERT_TRUE(r.ok()) << arg << ": " << r.error();
    EXPECT_EQ(*r, want);
  }
  // A number outside 1 to 3 is an error and is not tried as a name; the message shows the parsed
  // value, so "+004" reports 4. Anything else has to pass as a name, which 129 characters, blanks
  // or path steps do not.
  const std::pair<std::string, std::string> failed[] = {
      {"0", "There is no number 0 in the list. Type `model` to see it."},
      {"4", "There is no number 4 in the list. Type `model` to see it."},
      {"+004", "There is no number 4 in the list. Type `model` to see it."},
      {"my model", "`my model" + no_name_tail},
      {"model!", "`model!" + no_name_tail},
      {"", "`" + no_name_tail},
      {std::string(129, 'm'), "`" + std::string(129, 'm') + no_name_tail},
      {"../../x", "`../../x" + no_name_tail},
      {"/abs", "`/abs" + no_name_tail},
  };
  for (const auto& [arg, want] : failed) {
    auto r = vm::resolve_model_choice(arg, options);
    ASSERT_FALSE(r.ok()) << arg;
    EXPECT_EQ(r.error(), want);
  }
  // The seams are shared by the process, so they are emptied again to keep this alias test out of
  // other cases.
  vm::install_seams({});
}

TEST_F(VeskMoeEnv, SavedChoiceFile) {
  // Neither of these two levels exists yet, so the first real save has to create both.
  const fs::path top = home / "top" / "deeper";
  env.set("ORMEK_TOP_HOME", top.string());
  EXPECT_EQ(vm::explicit_model_choice(), std::nullopt);
  ASSERT_TRUE(vm::save_model_choice(std::nullopt).ok()) << "forgetting nothing succeeds";
  EXPECT_FALSE(fs::exists(top)) << "and creates nothing";

  ASSERT_TRUE(vm::save_model_choice("qwen3:8b").ok());
  std::ifstream in(top / "ai-model");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "qwen3:8b\n");
  // No temporary file may be left beside the saved choice after a successful save.
  EXPECT_FALSE(fs::exists(top / "ai-model.tmp"));
  EXPECT_EQ(vm::saved_model(), "qwen3:8b");
  EXPECT_EQ(vm::explicit_model_choice(),
            std::make_pair(std::string("qwen3:8b"),
                           std::string("qwen3:8b (you chose it with `model`; `model auto` goes back to automatic)")));
  EXPECT_FALSE(vm::save_model_choice("../x").ok()) << "only names are saved";

  // The environment's choice comes first and is never reconciled away.
  env.set("ORMEK_AI_MODEL", "llama3.2:3b");
  EXPECT_EQ(vm::explicit_model_choice(),
            std::make_pair(std::string("llama3.2:3b"),
                           std::string("ORMEK_AI_MODEL=llama3.2:3b (your explicit choice)")));
  // The saved qwen3:8b differs from the model passed in and would normally be cleared, but the
  // environment's choice stops that, so the file stays.
  EXPECT_EQ(vm::reconcile_saved_model("qwen3:4b"), std::nullopt);
  EXPECT_TRUE(fs::exists(top / "ai-model"));
  // Reconciling does nothing while this is set, so it has to go before the checks below.
  env.unset("ORMEK_AI_MODEL");

  // The names are compared without regard to case, so Qwen3:4B counts as the model in use and is
  // kept.
  ASSERT_TRUE(vm::save_model_choice("Qwen3:4B").ok());
  EXPECT_EQ(vm::reconcile_saved_model("qwen3:4b"), std::nullopt);
  EXPECT_TRUE(fs::exists(top / "ai-model"));
  ASSERT_TRUE(vm::save_model_choice("qwen3:8b").ok());
  // A different name is reported once and its file deleted; the second call below then finds
  // nothing saved and stays silent.
  EXPECT_EQ(vm::reconcile_saved_model("qwen3:4b"),
            "⚠ `qwen3:8b` did not work on this machine, so vesk-moe went back to qwen3:4b. Your choice is cleared; "
            "type `model` to pick again.");
  EXPECT_FALSE(fs::exists(top / "ai-model"));
  EXPECT_EQ(vm::reconcile_saved_model("qwen3:4b"), std::nullopt);

  // Blank or unnamed content is no choice.
  std::ofstream(top / "ai-model") << "  \n";
  // The stream above is a temporary that closes at the end of its statement, so its text is on
  // disk before this reads it.
  EXPECT_EQ(vm::saved_model(), std::nullopt);
  std::ofstream(top / "ai-model") << "  ../../etc/passwd \n";
  EXPECT_EQ(vm::saved_model(), std::nullopt);
}

TEST_F(VeskMoeEnv, AutosetupSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool enabled, at_boot;
  };
  // Case and blanks are ignored. "tab" keeps setup enabled but not at boot, the four refusing
  // words switch off both, and an unknown word leaves both on, as if unset.
  const Case cases[] = {{nullptr, true, true}, {"", true, true},     {" Tab ", true, false}, {"TAB", true, false},
                        {"OFF", false, false}, {" no ", false, false}, {"0", false, false},  {"false", false, false},
                        {"yes", true, true},   {"whatever", true, true}};
  for (const Case& c : cases) {
    if (c.value) env.set("ORMEK_AI_AUTOSETUP", c.value);
    else env.unset("ORMEK_AI_AUTOSETUP");
    EXPECT_EQ(vm::autosetup_enabled(), c.enabled) << (c.value ? c.value : "unset");
    EXPECT_EQ(vm::autosetup_at_boot(), c.at_boot) << (c.value ? c.value : "unset");
  }
  EXPECT_TRUE(vm::enabled_from_setting(std::nullopt));
}

TEST_F(VeskMoeEnv, StatusRequests) {
  ModelServerStub server;
  // The remote allow setting is unset here, so the stub is reached only because its address is a
  // loopback one.
  env.set("ORMEK_OLLAMA", server.base());
  server.push(StubReply::json(200, R"({"version":"0.6.2"})"));
  EXPECT_EQ(vm::ollama_version(), "0.6.2");
  server.push(StubReply::json(200, R"({"version":7})"));
  EXPECT_EQ(vm::ollama_version(), std::nullopt);
  // A server that answers with an error status counts as unreachable; the 200 below is enough even
  // with an empty object.
  server.push(StubReply::json(503, "{}"));
  EXPECT_FALSE(vm::ollama_reachable());
  server.push(StubReply::json(200, "{}"));
  EXPECT_TRUE(vm::ollama_reachable());

  server.push(StubReply::json(200, R"({"models":[
      {"name":"old:1","modified_at":"2024-01-01"},
      {"model":"mid:1","modified_at":"2025-01-01"},
      {"name":7,"model":"skipped:1"},
      {"name":"../../evil","modified_at":"2026-01-01"},
      {"name":"same-a","modified_at":"2025-01-01"},
      {"name":"nodate"},
      {"name":"prefix","modified_at":"2025-01-01T"}]})"));
  // The newest comes first, with dates compared as text, so "2025-01-01T" sorts ahead of
  // "2025-01-01". Equal dates keep the server's order, and a missing date sorts last. "model"
  // stands in only when "name" is absent, so the entry with the numeric name is dropped, as is the
  // one with a path for a name despite its newest date.
  EXPECT_EQ(vm::list_models(), (std::vector<std::string>{"prefix", "mid:1", "same-a", "old:1", "nodate"}));
  for (const char* body : {"not json", R"({"models":{}})", R"([1])"}) {
    server.push(StubReply::json(200, body));
    EXPECT_TRUE(vm::list_models().empty()) << body;
  }
  // The body is a valid list, but the status makes the result empty.
  server.push(StubReply::json(404, R"({"models":[{"name":"a"}]})"));
  EXPECT_TRUE(vm::list_models().empty());
  // Two version calls, two reachability checks and five listings make nine, so no call retried or
  // sent an extra request. Index 4 below is therefore the first listing.
  EXPECT_EQ(server.requests().size(), 9u);
  EXPECT_EQ(server.requests()[0].head.substr(0, 22), "GET /api/version HTTP/");
  EXPECT_EQ(server.requests()[4].head.substr(0, 19), "GET /api/tags HTTP/");

  // With the listener gone, a failed connection gives the same plain results as a bad answer:
  // false and an empty list.
  server.stop_listening();
  EXPECT_FALSE(vm::ollama_reachable());
  EXPECT_TRUE(vm::list_models().empty());
}
