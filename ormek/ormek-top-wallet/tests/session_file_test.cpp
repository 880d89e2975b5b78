// The wallet session file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_wallet/login.hpp"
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
  // Nothing here has created the home directory, so the write has to make the missing parent
  // directories itself.
  ss::write_session("omk00ff");
  std::ifstream in(ss::session_path());
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  // rfind with position 0 is a prefix test; the "ts" value after it is left open because it varies
  // from run to run.
  EXPECT_EQ(body.rfind("{\"wallet_id\":\"omk00ff\",\"ts\":", 0), 0u) << body;
  EXPECT_EQ(body.back(), '}');
  EXPECT_EQ(body.find(' '), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ss::session_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ss::read_session(), "omk00ff");
  ss::clear_session();
  EXPECT_FALSE(fs::exists(ss::session_path()));
  fs::remove_all(home);
}

// "logged in" is said only once the session is on disk: a file that cannot be saved ends the
// verb with 1 and the error, and leaves what was there.
TEST(SessionFile, LoginThatCannotSaveTheSessionFails) {
  const fs::path home = fs::temp_directory_path() / ("ormek-top-login-" + std::to_string(::getpid()));
  fs::remove_all(home);
  ScopedEnv h("HOME", home.c_str());
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  ormek_top::top_core::do_login(seed);
  const auto id = ss::read_session();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rfind("omk", 0), 0u) << *id;

  // The session's place taken by a directory: the rename over it fails.
  ss::clear_session();
  fs::create_directories(ss::session_path());
  // write_session reports failure through its returned text, which is empty on success.
  EXPECT_FALSE(ss::write_session("omk00ff").empty());
  // EXPECT_EXIT runs the login in a child process, so its exit does not end the test run, and
  // matches the message against the child's stderr.
  EXPECT_EXIT(ormek_top::top_core::do_login(seed), ::testing::ExitedWithCode(1), "the session could not be saved");
  EXPECT_TRUE(fs::is_directory(ss::session_path()));
  // A failed rename must not leave the temporary file beside the target.
  EXPECT_FALSE(fs::exists(ss::session_path() + ".tmp"));
  fs::remove_all(home);
}

}  // namespace
