// The shared client answers many threads at once, each on its own handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ormek_top_host/shared_http.hpp"
#include "stand_in.hpp"

namespace {

// Eight threads fetch through the one shared client from a server that echoes the request path, so
// a reply handed to another thread fails the body comparison.
TEST(SharedHttp, ConcurrentGetsAllAnswer) {
  ormek_top::testing::StandIn node([](const ormek_top::testing::Seen& seen) {
    ormek_top::testing::Scripted s;
    s.body = "{\"path\":\"" + seen.target + "\"}";
    return s;
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = ormek_top::top_core::HTTP().get(node.base() + "/v1/x" + std::to_string(t));
        if (r.ok() && r.value().status == 200 && r.value().body == "{\"path\":\"/v1/x" + std::to_string(t) + "\"}") ++ok;
      }
    });
  // Joining first makes the count final: 8 threads times 5 requests gives 40.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  // A failed connection must come back as an error result.
  EXPECT_FALSE(ormek_top::top_core::HTTP().get("http://127.0.0.1:1/none").ok());
}

}  // namespace
