// The swarm's loggers under the process's log filter.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "log.hpp"
#include "vesk_core/log_filter.hpp"
#include "vesk_p2p/network/logging.hpp"

namespace vesk_p2p::network {
namespace {

TEST(LogFilterInForce, EachTargetAtItsLevelExistingAndFuture) {
  auto early = log::get("vesk_p2p::swarm");  // made before the filter is in force
  ASSERT_TRUE(vesk_core::install_log_filter(*vesk_core::parse_log_filter("warn,vesk_p2p::swarm=debug")));
  use_installed_log_filter();
  EXPECT_EQ(early->level(), spdlog::level::debug);
  EXPECT_EQ(log::get("vesk_p2p")->level(), spdlog::level::warn);
  EXPECT_EQ(log::get("vesk_p2p::swarm::dial")->level(), spdlog::level::debug);
  EXPECT_EQ(log::get("vesk_p2p::host")->level(), spdlog::level::warn);
  // The library's default logger admits the most verbose level any target has.
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
}

}  // namespace
}  // namespace vesk_p2p::network
