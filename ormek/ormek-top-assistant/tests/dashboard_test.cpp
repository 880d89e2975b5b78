// The assistant's view of the dashboard around it: with nothing installed, or with only some
// services, every service is callable and the missing ones answer as absent, so a build or
// a test without a host or a wallet never calls an empty function.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/tools.hpp"

namespace oa = ormek_top_assistant;

namespace {

struct DashboardSeam : ::testing::Test {
  void TearDown() override { oa::install_dashboard({}); }
};

void expect_absent_wallet(const oa::Dashboard& d) {
  EXPECT_EQ(d.wallet_seed(), std::nullopt);
  EXPECT_EQ(d.wallet_public_key(), std::nullopt);
  EXPECT_EQ(d.mining_address(), "");
}

}  // namespace

TEST_F(DashboardSeam, NothingInstalledAnswersAsAbsent) {
  oa::install_dashboard({});
  const oa::Dashboard& d = oa::dashboard();
  EXPECT_EQ(d.version(), "");
  EXPECT_EQ(d.community_upload_ref(), "");
  EXPECT_EQ(d.community_upload_sha256(), "");
  EXPECT_EQ(d.community_repaired_sha256(), "");
  const auto fetched = d.fetch_signed_text("https://127.0.0.1:9/rel", "ormek-ai-latest.json");
  ASSERT_FALSE(fetched.ok());
  EXPECT_NE(fetched.error().find("ormek-ai-latest.json"), std::string::npos) << fetched.error();
  EXPECT_EQ(d.release_ca_file(), "");
  EXPECT_EQ(d.measured_free("/"), std::nullopt);
  EXPECT_EQ(d.public_node(), "");
  EXPECT_EQ(d.wallet_node(), "");
  expect_absent_wallet(d);
}

TEST_F(DashboardSeam, AGivenServiceIsUsedAndTheOthersStayAbsent) {
  oa::Dashboard some;
  some.version = [] { return std::string_view("10.8.4"); };
  some.wallet_public_key = [] { return std::optional<std::array<uint8_t, 32>>(std::array<uint8_t, 32>{7}); };
  oa::install_dashboard(std::move(some));
  const oa::Dashboard& d = oa::dashboard();
  EXPECT_EQ(d.version(), "10.8.4");
  EXPECT_EQ(d.wallet_public_key(), (std::array<uint8_t, 32>{7}));
  EXPECT_EQ(d.wallet_seed(), std::nullopt);
  EXPECT_EQ(d.measured_free("/"), std::nullopt);
  // (The wallet tool's making of a wallet is the wallet's own: its refusals are tested
  // with the real wallet files.)

  // Installing again replaces every service, the given ones and the absent ones.
  oa::install_dashboard({});
  EXPECT_EQ(oa::dashboard().version(), "");
  expect_absent_wallet(oa::dashboard());
}
