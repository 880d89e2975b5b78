#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "ormek_emission/coinbase.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_emission::coinbase {
namespace {

namespace fs = std::filesystem;

class CoinbaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormek-emission-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  void write(std::string_view text) { std::ofstream(dir_ / kFileName) << text; }
  fs::path dir_;
};

TEST_F(CoinbaseFile, OffTouchesNoFile) {
  write("garbage");
  auto off = load_controller(dir_, 7, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);  // off: the file is not even read
}

TEST_F(CoinbaseFile, MissingFileGivesAFreshController) {
  auto c = load_controller(dir_, 1'700'000'000, true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c);
  EXPECT_EQ(**c, EmissionController(1'700'000'000));
  EXPECT_EQ((*c)->correction_factor(), 1.0);
}

TEST_F(CoinbaseFile, DamagedFileIsAnError) {
  for (const char* text : {"{not json", "", R"({"genesis_timestamp":1})"}) {
    write(text);
    auto c = load_controller(dir_, 5, true);
    ASSERT_FALSE(c) << text;
    EXPECT_NE(c.error().message.find("emission-controller.json"), std::string::npos);
    EXPECT_NE(c.error().message.find("damaged"), std::string::npos);
  }
}

TEST_F(CoinbaseFile, UnreadableFileIsAnError) {
  fs::create_directory(dir_ / kFileName);  // a directory where the file should be
  auto c = load_controller(dir_, 5, true);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("cannot read"), std::string::npos);
}

TEST_F(CoinbaseFile, SaveAndLoadRestoresEveryField) {
  EmissionController c(1'700'000'000);
  c.calculate_block_reward(1'700'000'100, 0);
  c.add_paid_reward(831'812'305);
  c.add_block(32, 1'700'000'100, 1'700'000'100);
  c.add_block(33, 1'700'000'100, 1'700'000'400);
  ASSERT_TRUE(save_controller_now(dir_, c));
  EXPECT_FALSE(fs::exists(dir_ / "emission-controller.json.tmp"));
  auto back = load_controller(dir_, 1, true);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, c);
}

TEST_F(CoinbaseFile, BackgroundSaveAndReadOnlyDirectory) {
  EmissionController c(42);
  c.add_block(1, 5, 5);
  save_controller(dir_, c);
  c.add_block(2, 6, 6);  // the caller may go on at once
  for (int i = 0; i < 500 && !fs::exists(dir_ / kFileName); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The rename makes the file appear whole; give the thread a moment to finish anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto back = load_controller(dir_, 0, true);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->rate_samples().size(), 1u);

  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(save_controller_now(dir_, c));
    save_controller(dir_, c);  // silent
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The stop's save while the background save of an earlier block still runs: the older
// totals must not land over the newer ones, or the rewards paid between them would be
// paid again after the restart.
TEST_F(CoinbaseFile, BackgroundSaveNeverReplacesANewerSave) {
  auto go = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> go_now = go->get_future().share();
  // A detached save of an earlier test may pass the hook too: the first "end" is taken.
  auto said = std::make_shared<std::atomic<bool>>(false);
  set_save_hook([go_now, ended, said](std::string_view step) {
    if (step == "start") go_now.wait();
    if (step == "end" && !said->exchange(true)) ended->set_value();
  });
  EmissionController older(42);
  older.add_paid_reward(100);
  older.add_block(32, 5, 5);
  save_controller(dir_, older);  // its thread waits at "start"
  EmissionController newer = older;
  newer.add_paid_reward(900);
  newer.add_block(33, 6, 6);
  ASSERT_TRUE(save_controller_now(dir_, newer));
  go->set_value();
  ended->get_future().wait();
  set_save_hook({});
  auto back = load_controller(dir_, 0, true);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, newer);
  EXPECT_EQ((*back)->total_cumulative_emission(), 1000u);
}

}  // namespace
}  // namespace ormek_emission::coinbase
