#include <gtest/gtest.h>

#include <set>

#include "ormek_api/routes.hpp"

namespace ormek_api {
namespace {

TEST(RouteTable, CountsAliasesAndDescriptors) {
  auto table = route_table();
  EXPECT_EQ(table.size(), 100u);
  size_t aliases = 0;
  std::set<std::string> paths;
  for (const auto& r : table) {
    aliases += r.alias;
    paths.insert(r.path);
    EXPECT_EQ(std::string_view(r.path).rfind("/v1/", 0), 0u) << r.path;
  }
  EXPECT_EQ(aliases, 32u);
  EXPECT_EQ(paths.size(), 99u);  // "/v1/webhooks/:id" carries GET and DELETE

  auto d = descriptors();
  ASSERT_EQ(d.size(), 81u);
  for (const auto& x : d) {
    EXPECT_EQ(x.component, "ormek-api");
    EXPECT_EQ(x.path.rfind("/v1/court", 0), std::string_view::npos) << x.path;
  }
  EXPECT_EQ(d[0].handler, "health");
  EXPECT_EQ(d[0].summary, "Liveness probe");
}

TEST(RouteTable, RegistryHoldsEveryDescriptorOnce) {
  register_descriptors();
  register_descriptors();
  std::set<std::string> seen;
  size_t n = 0;
  for (auto* node = registry_head(); node; node = node->next, ++n)
    seen.insert(std::string(node->descriptor.method) + " " + std::string(node->descriptor.path));
  EXPECT_EQ(n, 81u);
  EXPECT_EQ(seen.size(), 81u);
}

TEST(Router, CoreRoutesAliasesAndMountedFeatures) {
  auto state = AppState::with_defaults(nullptr);
  FeatureHandlers features;
  features["webhook_get"] = [](const vesk_http::Request&) -> boost::asio::awaitable<vesk_http::Response> { co_return vesk_http::Response{}; };
  features["webhook_delete"] = features["webhook_get"];
  auto router = build_router(state, features);
  using K = vesk_http::RouteMatch::Kind;
  struct Case {
    const char* method;
    const char* path;
    K kind;
  } cases[] = {
      {"GET", "/v1/health", K::found},
      {"GET", "/api/v1/health", K::not_found},
      {"POST", "/v1/health", K::method_not_allowed},
      {"POST", "/api/v1/transactions", K::not_found},
      {"GET", "/api/v1/transactions/anything", K::found},
      {"GET", "/api/v1/transactions/x/wait", K::found},
      {"GET", "/api/v1/events", K::found},
      {"GET", "/v1/webhooks/abc", K::found},
      {"DELETE", "/v1/webhooks/abc", K::found},
      {"POST", "/v1/webhooks/abc", K::method_not_allowed},
      {"GET", "/v1/pools", K::found},           // a view of the ledger copy: always served
      {"GET", "/api/v1/usds/quote", K::found},
      {"POST", "/v1/usds/mint", K::not_found},  // the node built no stablecoin queue
      {"POST", "/v1/swap", K::not_found},       // feature not mounted
  };
  for (const auto& c : cases) EXPECT_EQ(router.match(c.method, c.path).kind, c.kind) << c.method << " " << c.path;
}

}  // namespace
}  // namespace ormek_api
