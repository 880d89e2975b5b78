// The loopback web surface's rules without sockets: header lookup, served
// names, page names, lengths, the reader's decisions, text repair, the gates
// and the signer token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ormek_top/serve.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "serve_detail.hpp"

namespace ormek_top::serve {
namespace {

TEST(ServeRules, RequestHeader) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost:  localhost:9800 \r\nCONTENT-LENGTH: "
      "5\r\ncontent-length: 7\r\nno colon here\r\n"
      "X-Empty:\r\nX-Colon: a:b\nX-Bare-LF: yes\r\n\r\nAfter: blank";
  struct Row {
    const char *name;
    std::optional<std::string_view> want;
  };
  const Row rows[] = {
      {"host", "localhost:9800"},  // trimmed
      {"Content-Length", "5"},     // any case; the first line wins
      {"x-empty", ""},
      {"x-colon", "a:b"},                // split at the first colon
      {"x-bare-lf", "yes"},              // lines end at LF
      {"after", std::nullopt},           // past the blank line
      {"get / http/1.1", std::nullopt},  // the request line is no header
      {"no colon here", std::nullopt},
  };
  for (const Row &r : rows) EXPECT_EQ(request_header(head, r.name), r.want) << r.name;
  EXPECT_EQ(request_header("Host: x", "host"),
            std::nullopt);  // only a request line
}

TEST(ServeRules, NamesAndPageNames) {
  EXPECT_TRUE(names("ormek-wallet-dude.html", "ormek-wallet-dude.html"));
  EXPECT_TRUE(names("any/where/ormek-wallet-dude.html", "ormek-wallet-dude.html"));
  EXPECT_FALSE(names("xormek-wallet-dude.html", "ormek-wallet-dude.html"));
  EXPECT_FALSE(names("dude.html", "ormek-wallet-dude.html"));
  struct Row {
    const char *path;
    const char *name;
  };
  const Row rows[] = {
      {"/", "ormek-wallet-dude.html"},
      {"//x", "x"},
      {"/../x", "/x"},  // absolute: never read from disk; the carried names match it
      {"/..\\x", "x"},
      {"/.\\./.\\./etc/passwd", "../../etc/passwd"},  // refused later by the file rule
      {"/%2e%2e/x", "%2e%2e/x"},                      // escapes are not decoded
      {"/a/.../b", "a/./b"},
      {"/send-v1/ormek-send.js", "send-v1/ormek-send.js"},
      {"/wallet", "wallet"},
  };
  for (const Row &r : rows) EXPECT_EQ(page_name(r.path), r.name) << r.path;
}

TEST(ServeRules, ContentLengthReading) {
  struct Row {
    const char *text;
    std::optional<uint64_t> want;
  };
  const Row rows[] = {{"5", 5},
                      {"+5", 5},
                      {"-5", std::nullopt},
                      {"5x", std::nullopt},
                      {"", std::nullopt},
                      {"+", std::nullopt},
                      {"++5", std::nullopt},
                      {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", std::nullopt},
                      {"0016777216", 16'777'216}};
  for (const Row &r : rows) EXPECT_EQ(parse_length(r.text), r.want) << r.text;
}

// What the reader makes of the bytes a connection gave before it stopped.
TEST(ServeRules, ReaderDecisions) {
  struct Row {
    std::string received;
    std::string status;  // "" : a request
    std::string method = {}, path = {}, body = {}, content_type = {};
  };
  const std::string big_head(70'000, 'a');
  const std::string at_cap = "GET / HTTP/1.1\r\nX-Pad: " + std::string(65'536 - 23, 'p');
  const Row rows[] = {
      {"\r\n\r\n", "", "GET", "/", "", "application/json"},
      {"POST /p HTTP/1.1\r\nContent-Length: +5\r\nContent-Type: "
       "text/plain\r\n\r\nhello!",
       "", "POST", "/p", "hello", "text/plain"},
      {"POST /p\r\ncontent-length: -5\r\n\r\nhello", "", "POST", "/p", "", "application/json"},
      {"POST /p\r\ncontent-length: 99999999999999999999\r\n\r\nx", "", "POST", "/p", "", "application/json"},
      {"POST /p\r\nContent-Length: 10\r\n\r\n1234", "400 Bad Request"},
      {"POST /p\r\nContent-Length: 3", "400 Bad Request"},  // a head that never ended
      {"GET /q?x HTTP/1.1\r\nHost: a", "", "GET", "/q?x", "", "application/json"},
      {"POST /p\r\nContent-Length: 16777217\r\n\r\n", "413 Payload Too Large"},
      {big_head, "431 Request Header Fields Too Large"},
      // The head counts whole once it has ended too: 65,536 bytes before the blank line
      // pass, one more does not.
      {at_cap + "\r\n\r\n", "", "GET", "/", "", "application/json"},
      {at_cap + "a\r\n\r\n", "431 Request Header Fields Too Large"},
      {big_head + "\r\n\r\n", "431 Request Header Fields Too Large"},
      {"OPTIONS", "", "OPTIONS", "/", "", "application/json"},
      {"\r\nHost: x\r\n\r\n", "", "GET", "/", "", "application/json"},
  };
  for (const Row &r : rows) {
    const auto got = read_request(r.received);
    if (!r.status.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string_view>(got)) << r.received.substr(0, 40);
      EXPECT_EQ(std::get<std::string_view>(got), r.status);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Request>(got)) << r.received.substr(0, 40);
    const Request &q = std::get<Request>(got);
    EXPECT_EQ(q.method, r.method);
    EXPECT_EQ(q.path, r.path);
    EXPECT_EQ(q.body, r.body);
    EXPECT_EQ(q.content_type, r.content_type);
  }
  // The completeness rule stops reading exactly where the reader can decide.
  EXPECT_FALSE(request_complete(vesk_core::as_bytes("GET / HTTP/1.1\r\n")));
  EXPECT_TRUE(request_complete(vesk_core::as_bytes("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(request_complete(vesk_core::as_bytes("POST /\r\nContent-Length: 2\r\n\r\n1")));
  EXPECT_TRUE(request_complete(vesk_core::as_bytes("POST /\r\nContent-Length: 2\r\n\r\n12")));
  EXPECT_TRUE(request_complete(vesk_core::as_bytes("POST /\r\nContent-Length: 16777217\r\n\r\n")));
  EXPECT_FALSE(request_complete(vesk_core::as_bytes(std::string(65'536, 'a'))));
  EXPECT_TRUE(request_complete(vesk_core::as_bytes(std::string(65'537, 'a'))));
  // An ended head over the limit is decided at once, its announced body never awaited.
  EXPECT_TRUE(request_complete(vesk_core::as_bytes(big_head + "\r\nContent-Length: 9\r\n\r\n")));
}

// The example of the Unicode standard's "U+FFFD substitution of maximal
// subparts".
TEST(ServeRules, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy_utf8("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            "a" + r + r + r + "b" + r + "c" + r + r + "d");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"),
            r + r + r);                                      // a surrogate: no subpart is valid
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), r + r);                  // overlong
  EXPECT_EQ(lossy_utf8("\xF4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(lossy_utf8("h\xC3\xA9 \xF0\x9F\x94\x92"), "h\xC3\xA9 \xF0\x9F\x94\x92");
}

std::string head_with(std::string_view lines) { return "POST /api/v1/pay HTTP/1.1\r\n" + std::string(lines) + "\r\n"; }

TEST(ServeRules, LoopbackHosts) {
  for (const char *h : {"127.0.0.1", "LOCALHOST:9800", "localhost:1", "[::1]:9800", "[::1]", "[::1"}) {
    EXPECT_TRUE(host_is_loopback(head_with(std::string("Host: ") + h + "\r\n"))) << h;
  }
  for (const char *h : {"::1", "127.0.0.2", "localhost.example:9800", "", "evil.example"}) {
    EXPECT_FALSE(host_is_loopback(head_with(std::string("Host: ") + h + "\r\n"))) << h;
  }
  EXPECT_FALSE(host_is_loopback(head_with("")));
}

TEST(ServeRules, SigningRefusalAndAllowedOrigins) {
  constexpr std::string_view kOrigin = "origin not allowed to use the local signer";
  constexpr std::string_view kHost = "host is not the loopback";
  struct Row {
    const char *lines;
    std::optional<std::string_view> refusal;
    bool listed;  // the Origin is on the allowed list (preflight)
  };
  const Row rows[] = {
      {"Host: localhost:9800\r\nOrigin: http://LOCALHOST:9800\r\n", std::nullopt, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", std::nullopt, false},
      {"Host: 127.0.0.1:9800\r\nOrigin: http://127.0.0.1:8080\r\n", kOrigin, false},
      {"Host: 127.0.0.1:4000\r\nOrigin: http://127.0.0.1:9800\r\n", std::nullopt, true},
      {"Host: evil.example\r\nOrigin: https://ormek.network\r\n", kHost, true},
      {"Host: localhost\r\nOrigin: https://www.ormek.network\r\n", std::nullopt, true},
      {"Host: localhost\r\nOrigin: null\r\n", kOrigin, false},
      {"Host: localhost\r\nOrigin: https://ormek.network.evil\r\n", kOrigin, false},
      {"Host: localhost\r\n", std::nullopt, false},
      {"Host: localhost.example\r\n", kHost, false},
      {"", kHost, false},
  };
  for (const Row &r : rows) {
    const std::string head = head_with(r.lines);
    EXPECT_EQ(refuse_local_signing(head), r.refusal) << r.lines;
    EXPECT_EQ(handle_conn::pna_allowed_origin(head).has_value(), r.listed) << r.lines;
  }
}

TEST(ServeRules, SignerKey) {
  std::string token;
  // First users on two threads at once see one token.
  std::string other;
  std::thread t([&] { other = signer_token(); });
  token = signer_token();
  t.join();
  EXPECT_EQ(token, other);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = token;
  for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);  // 64 random hex digits hold a letter
  struct Row {
    std::string lines;
    bool carries;
  };
  const Row rows[] = {
      {"x-ormek-signer: " + token + "\r\n", true},
      {"X-Ormek-Signer: \t" + token + "  \r\n", true},
      {"x-ormek-signer: " + upper + "\r\n", false},
      {"x-ormek-signer: " + token.substr(1) + "\r\n", false},
      {"x-ormek-signer: " + token + "0\r\n", false},
      {"x-ormek-signer: \r\n", false},
      {"", false},
  };
  for (const Row &r : rows) EXPECT_EQ(carries_signer_key(head_with(r.lines)), r.carries) << r.lines;
}

// Links are followed wherever they lead inside the UI directory (relative or
// absolute, through ".." that stays inside) and never out of it.
TEST(ServeRules, UiFilesStayInsideTheirDirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("serve-ui-files-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path ui = root / "ui";
  fs::create_directories(ui / "sub" / "deep");
  fs::create_directories(root / "out");
  std::ofstream(ui / "a.js", std::ios::binary) << "A";
  std::ofstream(ui / "sub" / "deep" / "b.js", std::ios::binary) << "B";
  std::ofstream(ui / "empty.js", std::ios::binary);
  std::ofstream(root / "out" / "secret", std::ios::binary) << "SECRET";
  std::ofstream(root / "ui-sibling", std::ios::binary) << "SIBLING";
  fs::create_symlink("a.js", ui / "rel-link");
  fs::create_symlink(ui / "a.js", ui / "abs-link-inside");
  fs::create_symlink("../a.js", ui / "sub" / "up-inside");
  fs::create_symlink("sub/deep", ui / "dir-link");
  fs::create_symlink(root / "out" / "secret", ui / "abs-link-out");
  fs::create_symlink("../out/secret", ui / "rel-link-out");
  fs::create_symlink("../ui-sibling", ui / "sibling-link");
  fs::create_symlink(root / "out", ui / "out-dir");
  fs::create_symlink("missing.js", ui / "dangling");
  fs::create_symlink("/proc/self/root/etc/hostname", ui / "magic");
  struct Row {
    const char *name;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"a.js", "A"},
      {"sub/deep/b.js", "B"},
      {"empty.js", ""},
      {"rel-link", "A"},
      {"abs-link-inside", "A"},
      {"sub/up-inside", "A"},
      {"dir-link/b.js", "B"},
      {"./a.js", "A"},
      {"sub/../a.js", std::nullopt},  // a ".." part is refused before any lookup
      {"abs-link-out", std::nullopt},
      {"rel-link-out", std::nullopt},
      {"sibling-link", std::nullopt},
      {"out-dir/secret", std::nullopt},
      {"dangling", std::nullopt},
      {"magic", std::nullopt},
      {"sub", std::nullopt},  // a directory
      {"missing.js", std::nullopt},
      {"a.js/", std::nullopt},
  };
  for (const Row &r : rows) EXPECT_EQ(read_ui_file(ui.string(), r.name), r.want) << r.name;
  // The directory itself may be reached through a link.
  fs::create_symlink(ui, root / "ui-link");
  EXPECT_EQ(read_ui_file((root / "ui-link").string(), "a.js"), "A");
  EXPECT_EQ(read_ui_file((root / "ui-link").string(), "abs-link-inside"), "A");
  EXPECT_EQ(read_ui_file((root / "missing-dir").string(), "a.js"), std::nullopt);
  EXPECT_EQ(read_ui_file((ui / "a.js").string(), "a.js"), std::nullopt);  // not a directory
  fs::remove_all(root);
}

TEST(ServeRules, PrivateBalanceBody) {
  shield_setup::ShieldedSnapshot s;
  EXPECT_EQ(balance_body(s), R"({"ok":true,"balance":"0","notes":0,"spent":0})");
  s.shielded = ~status_u128(0);
  s.own_notes = 3;
  s.own_spent = 18446744073709551615u;
  s.notes = 99;  // the pool's, not the wallet's
  EXPECT_EQ(
      balance_body(s),
      R"({"ok":true,"balance":"340282366920938463463374607431768211455","notes":3,"spent":18446744073709551615})");
}

}  // namespace
}  // namespace ormek_top::serve
