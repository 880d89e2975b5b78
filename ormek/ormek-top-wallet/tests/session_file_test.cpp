// The wallet session file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_wallet/session.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace fs = std::filesystem;
namespace ss = ormek_top::session;

TEST(SessionFile, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"wallet_id":"omkab","ts":1})", "omkab"},
      {R"({"ts":1,"wallet_id":"omkab","extra":[1,2]})", "omkab"},
      {R"({"wallet_id":7})", std::nullopt},
      {R"({"wallet_id":null})", std::nullopt},
      {R"({"ts":1})", std::nullopt},
      {R"(["wallet_id","omk"])", std::nullopt},
      {"", std::nullopt},
      {"{\"wallet_id\":\"omk\"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"wallet_id":"a\u0041"})", "aA"},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::parse_session(c.text), c.want) << c.text;
}

TEST(SessionFile, WriteReadClear) {
  const fs::path home = fs::temp_directory_path() / ("ormek-top-session-" + std::to_string(::getpid()));
  ScopedEnv h("HOME", home.c_str());
  EXPECT_EQ(ss::session_path(), home.string() + "/.vesk/ormek-session.json");
  EXPECT_FALSE(ss::read_session());
  ss::clear_session();  // nothing there: silent
  ss::write_session("omk00ff");
  std::ifstream in(ss::session_path());
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(body.rfind("{\"wallet_id\":\"omk00ff\",\"ts\":", 0), 0u) << body;
  EXPECT_EQ(body.back(), '}');
  EXPECT_EQ(body.find(' '), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ss::session_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ss::read_session(), "omk00ff");
  ss::clear_session();
  EXPECT_FALSE(fs::exists(ss::session_path()));
  fs::remove_all(home);
}

}  // namespace
