// The store path and the network id.
#include "ormek_top_sync/store_lifecycle.hpp"

#include "support.hpp"

namespace {

using namespace ormek_top_sync::store_lifecycle;

TEST(StoreLifecycle, NetworkId) { EXPECT_EQ(build_network_id(), "ormek-g3"); }

TEST(StoreLifecycle, DbPathTable) {
  using O = std::optional<std::string>;
  struct Case {
    O db, local, home, profile;
    std::string want;
  };
  const std::string tmp = [] {
    std::string t = std::filesystem::temp_directory_path().string();
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.pop_back();
    return t + "/ormek-top-blocks.db";
  }();
  const std::vector<Case> cases = {
      {"/data/store", "/l", "/h", "/p", "/data/store"},
      {"  /data/store ", "/l", "/h", "/p", "  /data/store "},  // used with its blanks
      {"   ", "/l", "/h", "/p", "/l/ormek-top-blocks.db"},       // blanks only: ignored
      {"", std::nullopt, "/h", "/p", "/h/ormek-top-blocks.db"},
      {"\xff", std::nullopt, std::nullopt, "/p//", "/p/ormek-top-blocks.db"},
      {std::nullopt, "C:\\Users\\x\\AppData\\Local\\\\/", "/h", "/p", "C:\\Users\\x\\AppData\\Local/ormek-top-blocks.db"},
      {std::nullopt, "", "/h", "/p", "/ormek-top-blocks.db"},  // set but empty still wins
      {std::nullopt, "\xfe", "/h", "/p", "/h/ormek-top-blocks.db"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp},
  };
  for (const auto& c : cases) {
    sv_test::EnvGuard a("ORMEK_TOP_DB", c.db), b("LOCALAPPDATA", c.local), h("HOME", c.home),
        p("USERPROFILE", c.profile);
    EXPECT_EQ(ormek_top_db_path(), c.want);
  }
}

}  // namespace
