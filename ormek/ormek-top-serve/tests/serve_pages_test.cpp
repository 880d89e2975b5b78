#include "ormek_top_serve/serve_pages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serve_pages_assembly.hpp"
#include "stand_in.hpp"

namespace {

namespace serve = ormek_top::serve;
using ormek_top::testing::ScopedEnv;

constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kWasm = "application/wasm";
constexpr std::string_view kJson = "application/json; charset=utf-8";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every served name with its content type, and the name rule or exact entries
// around them.
TEST(ServePages, NameTable) {
  struct Case {
    std::string_view path;
    std::string_view type;  // empty: not served
  };
  const Case cases[] = {
      {"ormek-wallet-codex.css", kCss},
      {"ormek-wallet-dude.html", kHtml},
      {"ormek-wallet-dude-embedded.html", kHtml},
      {"enter-ormek.html", kHtml},
      {"ormek-explorer.html", kHtml},
      {"kelvo-engine.html", kHtml},
      {"ormek-dude-p2p.js", kJs},
      {"wasm/ormek_shield.js", kJs},
      {"wasm/ormek_shield_bg.wasm", kWasm},
      {"vesk-os.html", kHtml},
      {"ormek-nation-whitepaper.html", kHtml},
      {"ormek-wallet-phrase.mjs", kJs},
      {"wasm/ormek_wallet_phrase.wasm", kWasm},
      {"ormek-argon2.mjs", kJs},
      {"ormek-ed25519.mjs", kJs},
      {"ormek-sha3.mjs", kJs},
      {"ormek-sha512.mjs", kJs},
      {"ormek-pq.mjs", kJs},
      {"ormek-metamask.js", kJs},
      {"ormek-address-book.js", kJs},
      {"ormek-send.js", kJs},
      {"ormek-exchange.js", kJs},
      {"ormek-swap.js", kJs},
      {"ormek-swap.css", kCss},
      {"ormek-swap-networks.json", kJson},
      {"ormek-qrscan.js", kJs},
      {"jsQR-1.4.0.js", kJs},
      {"ormek-ble.js", kJs},
      {"ormek-netmap.js", kJs},
      {"three/three.core.min.js", kJs},
      {"three/three.module.min.js", kJs},
      {"wormek-market.js", kJs},
      // The name rule: the name itself or a "/" before it.
      {"send-v1/ormek-send.js", kJs},
      {"exchange-v2/ormek-swap.js", kJs},
      {"address-book-v1/ormek-address-book.js", kJs},
      {"x/ormek-wallet-dude-embedded.html", kHtml},
      {"a/b/wasm/ormek_shield_bg.wasm", kWasm},
      {"xormek-send.js", {}},
      {"wallet-dude.html", {}},
      {"ormek-send.js/", {}},
      {"ormek-send.jsx", {}},
      {"shield_bg.wasm", {}},
      {"ormek_shield.js", {}},
      // Exact entries: nothing before the name.
      {"assets/ormek-ble.js", {}},
      {"assets/ormek-netmap.js", {}},
      {"x/three/three.core.min.js", {}},
      {"x/three/three.module.min.js", {}},
      {"three.core.min.js", {}},
      // Not carried at all.
      {"", {}},
      {"/", {}},
      {"one-action-send.html", {}},
      {"wasm/ormek_veil_wasm.js", {}},
      {"ORMEK-SEND.JS", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto got = serve::embedded_surface(c.path);
    if (c.type.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content_type, c.type);
  }
}

// The published libraries go out byte for byte as npm has them; our own builds
// of the noble libraries are ES modules.
TEST(ServePages, PublishedLibrariesAreCarriedAsPublished) {
  const std::filesystem::path npm = std::filesystem::path(ORMEK_TEST_DIR) / ".." / "web" / "node_modules";
  struct Case {
    std::string_view name;
    std::filesystem::path file;
    size_t size;  // as published
  };
  const Case cases[] = {
      {"jsQR-1.4.0.js", npm / "jsqr/dist/jsQR.js", 256885},
      {"three/three.core.min.js", npm / "three/build/three.core.min.js", 381124},
      {"three/three.module.min.js", npm / "three/build/three.module.min.js", 338908},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = serve::embedded_surface(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes().size(), c.size);
    EXPECT_TRUE(got->bytes() == read_file(c.file));
  }
  // three.module.min.js imports ./three.core.min.js, which the exact entry
  // serves.
  EXPECT_NE(serve::embedded_surface("three/three.module.min.js")->bytes().find("./three.core.min.js"),
            std::string_view::npos);
  for (const char* name : {"ormek-argon2.mjs", "ormek-ed25519.mjs", "ormek-sha3.mjs", "ormek-sha512.mjs"}) {
    SCOPED_TRACE(name);
    auto got = serve::embedded_surface(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_GT(got->bytes().size(), 1000u);
    EXPECT_NE(got->bytes().find("export"), std::string_view::npos);
  }
}

// The two browser modules are real WebAssembly where this tree builds them.
TEST(ServePages, BrowserModules) {
  for (const char* name : {"wasm/ormek_shield_bg.wasm", "wasm/ormek_wallet_phrase.wasm"}) {
    SCOPED_TRACE(name);
    auto got = serve::embedded_surface(name);
    ASSERT_TRUE(got.has_value());
#if ORMEK_TOP_CARRIES_WASM
    EXPECT_EQ(got->bytes().substr(0, 8), std::string_view("\0asm\1\0\0\0", 8));
#else
    EXPECT_TRUE(got->bytes().empty());
#endif
  }
  EXPECT_NE(serve::embedded_surface("ormek-wallet-phrase.mjs")->bytes().find("./wasm/ormek_wallet_phrase.wasm?v=1"),
            std::string_view::npos);
}

TEST(ServePages, WalletPageAssembly) {
  const std::string from = "shortHex(mw.data&&mw.data.mining_wallet)";
  const std::string to = "shortHex(mw.data&&(mw.data.payout||mw.data.mining_wallet))";
  const std::string s = "<S>";
  struct Case {
    std::string page, want;
  };
  const Case cases[] = {
      {"<body>" + from + "</body>", "<body>" + to + s + "</body>"},
      {from + "|" + from + "</body></html>", to + "|" + to + s + "</body></html>"},
      {"a</body>b</body>c", "a</body>b" + s + "</body>c"},
      {"no end " + from, "no end " + to + s},
      {"", s},
      {"shortHex(mw.data&&mw.data.mining_walle", "shortHex(mw.data&&mw.data.mining_walle" + s},
      {"</BODY>", "</BODY>" + s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(serve::assemble_wallet_page(c.page, s), c.want);
  }

  // As served: both names give the same assembled page, with the one-action
  // send script (a script element beginning with a newline) directly before its
  // last "</body>".
  auto a = serve::embedded_surface("ormek-wallet-dude.html");
  auto b = serve::embedded_surface("x/ormek-wallet-dude-embedded.html");
  ASSERT_TRUE(a && b);
  std::string page(a->bytes());
  EXPECT_EQ(page, b->bytes());
  EXPECT_EQ(page.find(from), std::string::npos);
  const size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  const size_t start = page.rfind("\n<script>", end);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(page.substr(end - 10, 10), "</script>\n");
  const std::string script = page.substr(start, end - start);
  EXPECT_NE(script.find("window.__ormekOneActionSend"), std::string::npos);
  EXPECT_NE(script.find("'/api/v1/pay'"), std::string::npos);
  EXPECT_EQ(script.find("</script>"), script.size() - 10);
}

TEST(ServePages, IsWalletPage) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ormek-wallet-dude.html", true},
      {"ormek-wallet-dude-embedded.html", true},
      {"x/ormek-wallet-dude-embedded.html", true},
      {"vesk-os.html", true},
      {"a/vesk-os.html", true},
      {"xvesk-os.html", false},
      {"enter-ormek.html", false},
      {"wallet-dude.html", false},
      {"ormek-wallet-dude.htm", false},
      {"", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(serve::is_wallet_page(path), want) << path;
}

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHex64Upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
constexpr std::string_view kSignerOpen =
    "<script>/* ormek-top 10.8.3: this page's own signing calls carry the "
    "local session key */";

TEST(ServePages, SignerBlockPlacement) {
  const std::string list = "<script>window.__ORMEK_OWN_WALLETS=[];</script>";
  struct Case {
    std::string body;
    size_t point;  // where the block goes
  };
  const Case cases[] = {
      {"<html><head><title>t</title></head><body></body></html>", 12},
      {"<html><head lang=\"en\">x</head>", 22},
      {"<html><header>x</header><head>", 14},  // the first "<head" is the header tag's
      {"<body>no head tag</body>", 0},
      {"<html><head", 0},  // no ">" after it
      {"", 0},
      {"<head>", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got = serve::inject_signer_key(c.body, "tok", {});
    ASSERT_GT(got.size(), c.body.size());
    const size_t block = got.size() - c.body.size();
    EXPECT_EQ(got.substr(0, c.point), c.body.substr(0, c.point));
    EXPECT_EQ(got.substr(c.point + block), c.body.substr(c.point));
    EXPECT_EQ(got.substr(c.point, list.size()), list);
    EXPECT_EQ(got.substr(c.point + list.size(), kSignerOpen.size()), kSignerOpen);
    EXPECT_EQ(got.substr(c.point + block - 9, 9), "</script>");
  }
  // Bytes that are not UTF-8 are served as they came.
  const std::string bad = "<head>\xff\xfe</head>";
  EXPECT_EQ(serve::inject_signer_key(bad, "tok", {kHex64}), bad);
}

TEST(ServePages, SignerBlockContents) {
  struct Case {
    std::vector<std::string> own;
    std::string list;
  };
  const Case cases[] = {
      {{kHex64Upper, "", "not hex at all"},
       "<script>window.__ORMEK_OWN_WALLETS=["
       "\"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\"];"
       "</script>"},
      {{}, "<script>window.__ORMEK_OWN_WALLETS=[];</script>"},
      {{kHex64, kHex64.substr(1), kHex64 + "0", kHex64Upper},
       "<script>window.__ORMEK_OWN_WALLETS=[\"" + kHex64 +
           "\","
           "\"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"
           "\"];</script>"},
      {{" " + kHex64.substr(1), "0x" + kHex64.substr(2), std::string(64, 'g')},
       "<script>window.__ORMEK_OWN_WALLETS=[];</script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string got = serve::inject_signer_key("", "tok", c.own);
    EXPECT_EQ(got.substr(0, c.list.size()), c.list);
  }

  const std::string token(64, 'e');
  std::string block = serve::inject_signer_key("", token, {});
  const std::vector<std::string> parts = {
      "var K=\"" + token + "\"",
      "P=/\\/api\\/v1\\/(mine-sign|mine-shield|mine-send-private|pay(\\/"
      "status)?|use-wallet|ai\\/"
      "(chat|status|claude-key))$/",
      "L=/^(127\\.0\\.0\\.1|localhost|\\[::1\\])$/",
      "\"X-Ormek-Signer\"",
  };
  for (const auto& part : parts) EXPECT_NE(block.find(part), std::string::npos) << part;
  // A token that is not plain text cannot end the script or its string early.
  block = serve::inject_signer_key("", "\"</script><b>\\\n", {});
  EXPECT_EQ(block.find("</script><b>"), std::string::npos);
  EXPECT_NE(block.find("var "
                       "K=\"\\u0022\\u003c/script\\u003e\\u003cb\\u003e\\u005c\\u000a\""),
            std::string::npos);
}

// The fetch wrapper as a browser runs it (Node.js has the same fetch, URL,
// Headers and Request): signer paths on a loopback host get the header,
// everything else goes as it came.
TEST(ServePages, SignerBlockRunsInJavaScript) {
  const std::string block = serve::inject_signer_key("", "k123", {kHex64});
  const std::string js = block.substr(block.find(kSignerOpen) + 8, block.size() - block.find(kSignerOpen) - 8 - 9);
  const std::string list = block.substr(8, block.find("</script>") - 8);
  auto dir = std::filesystem::temp_directory_path() / ("ormek-signer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "run.mjs";
  std::ofstream(script) << R"(
globalThis.window = globalThis;
globalThis.location = { href: process.argv[2] };
const seen = [];
globalThis.fetch = async function (input, init) {
  const h = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
  seen.push((h.get('x-ormek-signer') || '-') + ' ' + (h.get('content-type') || '-'));
  return 'ok';
};
)" << list << ";\n" << js
                        << R"(
const calls = [
  ['/api/v1/pay', { method: 'POST', headers: { 'Content-Type': 'application/json' } }],
  ['/api/v1/pay/status', undefined],
  ['http://127.0.0.1:9800/api/v1/mine-sign', {}],
  ['http://[::1]:9800/api/v1/ai/chat', {}],
  [new Request('http://localhost:9800/api/v1/use-wallet', { headers: { 'Content-Type': 'text/plain' } }), undefined],
  ['/api/v1/status', {}],
  ['/api/v1/pay/x', {}],
  ['http://example.com/api/v1/pay', {}],
  ['http://localhost.evil/api/v1/pay', {}],
  ['/v1/balance', {}],
];
for (const [a, b] of calls) await fetch(a, b);
console.log(seen.join('|'));
console.log(JSON.stringify(window.__ORMEK_OWN_WALLETS));
)";
  auto run = [&](const std::string& page) {
    std::string cmd = std::string(ORMEK_TOP_NODE_JS) + " " + script.string() + " '" + page + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  EXPECT_EQ(run("http://localhost:9800/ormek-wallet-dude.html"),
            "k123 application/json|k123 -|k123 -|k123 -|k123 text/plain|- -|- "
            "-|- -|- -|- -\n"
            "[\"" +
                kHex64 + "\"]\n");
  // Loaded from another host, relative calls are not the loopback's and carry
  // nothing.
  EXPECT_EQ(run("http://ormek.example/ormek-wallet-dude.html"),
            "- application/json|- -|k123 -|k123 -|k123 text/plain|- -|- -|- "
            "-|- -|- -\n"
            "[\"" +
                kHex64 + "\"]\n");
  std::filesystem::remove_all(dir);
}

TEST(ServePages, ShortLink) {
  EXPECT_EQ(serve::short_link_location(),
            "/");  // nothing remembered yet in this process
  struct Case {
    std::string addr, want;
  };
  const Case cases[] = {
      {kHex64, "/?addr=" + kHex64},
      {kHex64Upper, "/?addr=" + kHex64Upper},  // as stored
      {kHex64.substr(1), "/"},
      {kHex64 + "a", "/"},
      {"", "/"},
      {std::string(63, 'a') + "g", "/"},
      {" " + kHex64.substr(1), "/"},
  };
  for (const auto& c : cases) {
    serve::remember_wallet_addr(c.addr);
    EXPECT_EQ(serve::short_link_location(), c.want) << c.addr;
  }
  serve::remember_wallet_addr("");
}

TEST(ServePages, PreferDiskUi) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"1", true},  {"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},  {"true ", false},
      {"01", false},    {"0", false}, {"", false},    {"on", false},  {" 1", false},  {"\xff", false}, {"false", false},
  };
  for (auto [value, want] : cases) {
    ScopedEnv env("ORMEK_UI_PREFER_DISK", value);
    EXPECT_EQ(serve::prefer_disk_ui(), want) << (value ? value : "(unset)");
  }
}

}  // namespace
