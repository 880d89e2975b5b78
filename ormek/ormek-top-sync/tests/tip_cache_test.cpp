// The tip cache file: where it lives, what reads as a tip, and that it never fails.
#include <fstream>

#include "ormek_top_sync/block_sync/commit.hpp"
#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync::commit;

TEST(TipCache, ReadRule) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {" 123\n", 123},     {"123", 123},   {"+77", 77},      {"\t18446744073709551615\r\n", UINT64_MAX},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt},
      {"\xc2\xa0" "9\xe2\x80\x83", 9},  // Unicode white space around it
  };
  for (const auto& c : cases) EXPECT_EQ(parse_persisted_tip(c.text), c.want) << c.text;
}

class TipCacheFile : public ::testing::Test {
 protected:
  sv_test::StoreDir dir;  // only its path: a home of its own
};

TEST_F(TipCacheFile, LocationRule) {
  {
    sv_test::EnvGuard t("ORMEK_TOP_HOME", dir.path().string()), h("HOME", "/nowhere");
    EXPECT_EQ(tip_cache_path(), dir.path() / "last-tip");
  }
  {
    sv_test::EnvGuard t("ORMEK_TOP_HOME", std::nullopt), h("HOME", dir.path().string());
    EXPECT_EQ(tip_cache_path(), dir.path() / ".ormek-top" / "last-tip");
  }
  {
    sv_test::EnvGuard t("ORMEK_TOP_HOME", "\xff"), h("HOME", std::nullopt);  // not UTF-8: unset
    EXPECT_EQ(tip_cache_path(), std::filesystem::temp_directory_path() / "last-tip");
  }
}

TEST_F(TipCacheFile, PersistReadClear) {
  sv_test::EnvGuard t("ORMEK_TOP_HOME", std::nullopt), h("HOME", dir.path().string());
  EXPECT_EQ(read_persisted_tip(), std::nullopt);  // no file
  persist_tip(4242);                               // creates .ormek-top
  std::ifstream f(dir.path() / ".ormek-top" / "last-tip", std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(body, "4242");
  EXPECT_EQ(read_persisted_tip(), 4242u);
  persist_tip(7);
  EXPECT_EQ(read_persisted_tip(), 7u);
  clear_persisted_tip();
  EXPECT_EQ(read_persisted_tip(), std::nullopt);
  clear_persisted_tip();  // a missing file is fine
  {
    std::ofstream o(dir.path() / ".ormek-top" / "last-tip");
    o << " 123\n";
  }
  EXPECT_EQ(read_persisted_tip(), 123u);
}

TEST_F(TipCacheFile, UnwritableOrOddLocationsNeverFail) {
  std::filesystem::create_directories(dir.path());
  { std::ofstream o(dir.path() / "file"); }
  sv_test::EnvGuard t("ORMEK_TOP_HOME", (dir.path() / "file").string());  // a file where the directory goes
  persist_tip(5);
  EXPECT_EQ(read_persisted_tip(), std::nullopt);
  clear_persisted_tip();
  sv_test::EnvGuard t2("ORMEK_TOP_HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / "last-tip");  // a directory where the file goes
  persist_tip(5);
  EXPECT_EQ(read_persisted_tip(), std::nullopt);
  clear_persisted_tip();
}

}  // namespace
