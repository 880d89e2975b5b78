// WalletQuery: the one-field query record of the wallet lookups, by value and as the
// framework's refusal over a real socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "ormek_api/wallet_query.hpp"
#include "support.hpp"

namespace ormek_api {
namespace {

TEST(WalletQuery, DecodesTheFormAndRefusesMissingOrRepeatedWallet) {
  struct Case {
    const char* query;
    const char* wallet;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"wallet=abc", "abc", nullptr},
      {"wallet=", "", nullptr},
      {"wallet", "", nullptr},
      {"wallet=ab%20c", "ab c", nullptr},
      {"wallet=a+b", "a b", nullptr},
      {"x=1&&wallet=w&y", "w", nullptr},
      {"%77allet=z", "z", nullptr},  // the name counts after decoding
      {"wallet=%FF", "\xEF\xBF\xBD", nullptr},
      {"Wallet=abc", nullptr, "missing field `wallet`"},
      {"", nullptr, "missing field `wallet`"},
      {"other=1", nullptr, "missing field `wallet`"},
      {"wallet=a&wallet=a", nullptr, "duplicate field `wallet`"},
      {"wallet=a&x=2&wallet", nullptr, "duplicate field `wallet`"},
  };
  for (const auto& c : cases) {
    auto q = WalletQuery::from_query(c.query);
    if (c.wallet) {
      ASSERT_TRUE(q.ok()) << c.query << ": " << q.error();
      EXPECT_EQ(q->wallet, c.wallet) << c.query;
    } else {
      ASSERT_FALSE(q.ok()) << c.query;
      EXPECT_EQ(q.error(), c.error) << c.query;
    }
  }
}

// A wallet route mounted with the record in front of its handler (as the shielded
// address and citizen routes are): a refusal never reaches the handler.
TEST(WalletQuery, RefusalIsThePlainTextAnswerOverHttp) {
  auto state = AppState::with_defaults(nullptr);
  std::atomic<int> handled{0};
  FeatureHandlers features;
  features["nation_citizen"] = [&handled](const vesk_http::Request& req) -> boost::asio::awaitable<vesk_http::Response> {
    auto q = WalletQuery::extract(req);
    if (!q.ok()) co_return q.error();
    ++handled;
    co_return answer_ok("\"" + q->wallet + "\"");
  };
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto server = serve(io, "127.0.0.1:0", state, features, vesk_http::Options{});
  ASSERT_TRUE(server.ok()) << server.error();
  std::thread runner([&] { io.run(); });
  const uint16_t port = (*server)->port();

  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/v1/nation/citizen", 400, "Failed to deserialize query string: missing field `wallet`"},
      {"/v1/nation/citizen?wallet=a&wallet=b", 400, "Failed to deserialize query string: duplicate field `wallet`"},
      {"/v1/nation/citizen?wallet=ab%20c&z=9", 200, R"("data":"ab c")"},
  };
  for (const auto& c : cases) {
    auto r = test::http(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_TRUE(r.has_header("text/plain; charset=utf-8")) << r.head;
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(handled.load(), 1);
  (*server)->stop();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace ormek_api
