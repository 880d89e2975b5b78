// What the web surface asks of the wallet, against a fake one: the signing routes hand
// their path and body to the wallet only past the loopback, origin and signer-key gates,
// and write its answer as given; a start starts the scanner and reads the payments back
// once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ormek_top_serve/serve.hpp"
#include "serve_detail.hpp"
#include "wallet_fake.hpp"

namespace ormek_top::serve {
namespace {

namespace fs = std::filesystem;

Request post(std::string path, std::string head_lines, std::string body) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.head = "POST " + r.path + " HTTP/1.1\r\n" + head_lines;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

TEST(ServeWalletSeam, SigningRoutesReachTheWalletOnlyPastTheirGates) {
  testing::FakeWallet fake;
  fake.answer = {"202 Accepted", R"({"ok":true,"job":"j1"})"};
  const testing::ScopedFakeWallet in_place(fake);
  const Context ctx{"/nonexistent", nullptr};
  const std::string key = "x-ormek-signer: " + signer_token() + "\r\n";
  const std::string loopback = "Host: 127.0.0.1:9800\r\n";
  const std::string body = R"({"to":"a","amount":"1"})";

  // Every signing path with the key from this computer's own page: the wallet answers.
  for (const std::string path :
       {"/api/v1/pay", "/api/v1/pay/status", "/api/v1/mine-sign", "/api/v1/mine-shield", "/api/v1/mine-send-private"}) {
    fake.signer_paths.clear();
    const auto out = route(post(path, loopback + "Origin: http://127.0.0.1:9800\r\n" + key, body), ctx, -1);
    ASSERT_TRUE(out) << path;
    EXPECT_EQ(*out, form::signer("202 Accepted", "http://127.0.0.1:9800", fake.answer.second)) << path;
    EXPECT_EQ(fake.signer_paths, std::vector<std::string>{path});
  }

  // Without the key, from another site, or to another name for this computer: refused
  // before the wallet is asked.
  struct Row {
    std::string head;
    std::string why;
  };
  const std::vector<Row> refused = {
      {loopback, "no signer key"},
      {loopback + "x-ormek-signer: " + signer_token() + "0\r\n", "a wrong key"},
      {loopback + "Origin: https://evil.example\r\n" + key, "another site's page"},
      {"Host: rebound.example:9800\r\n" + key, "a name that is not the loopback"},
  };
  for (const Row& r : refused) {
    fake.signer_paths.clear();
    const auto out = route(post("/api/v1/pay", r.head, body), ctx, -1);
    ASSERT_TRUE(out) << r.why;
    EXPECT_EQ(out->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.why << "\n" << *out;
    EXPECT_TRUE(fake.signer_paths.empty()) << r.why;
  }
}

TEST(ServeWalletSeam, AStartStartsTheScannerAndReadsThePaymentsBackOnce) {
  const fs::path root = fs::temp_directory_path() / ("serve-seam-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", (root / "home").c_str(), 1);
  testing::FakeWallet fake;
  {
    const testing::ScopedFakeWallet in_place(fake);
    auto s = start(root.string(), 0);
    ASSERT_TRUE(s.ok()) << s.error();
    s->stop->raise();
  }
  EXPECT_EQ(fake.scanner_starts, 1);
  EXPECT_EQ(fake.payment_restores, 1);
  if (old_home) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ormek_top::serve
