// The lock-feed file: lines read back at open, a torn tail cut, bad lines refused with
// their line number, appends durable and ids continuing across reopenings.
#include "ormek_api/lock_feed_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using ormek_api::lock_feed::LockFeedFile;

namespace {

// Each test gets its own temporary directory, and path_ names a feed that does not exist until
// put() or LockFeedFile::open creates it. Tests plant raw bytes, open the feed, then compare
// contents() with the expected bytes, so both what the reader reports and what it leaves on disk
// are checked.
class LockFeedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ormek-feed-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of t, and dir_ is
    // taken from t only afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    path_ = dir_ / "feed.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& bytes) {
    // Truncation replaces what an earlier put() or open left, and the stream closes on return, so
    // the bytes are in the file before the next open reads it.
    std::ofstream o(path_, std::ios::binary | std::ios::trunc);
    o << bytes;
  }
  std::string contents() const {
    std::ifstream i(path_, std::ios::binary);
    std::stringstream s;
    s << i.rdbuf();
    return s.str();
  }

  fs::path dir_, path_;
};

TEST_F(LockFeedFileTest, CreatesAnEmptyOwnerOnlyFile) {
  auto f = LockFeedFile::open(path_);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->last_id(), 0u);
  EXPECT_TRUE(f->take_lines().empty());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LockFeedFileTest, AppendsSurviveReopeningAndIdsContinue) {
  {
    // The inner scope destroys the first handle, so the second open can learn the ids and lines
    // only from the disk.
    auto f = LockFeedFile::open(path_);
    ASSERT_TRUE(f.ok()) << f.error();
    // The amount is 2^128 - 1, which neither a 64-bit integer nor a double holds; the line has to
    // come back as text, digit for digit.
    ASSERT_TRUE(f->append(1, R"({"id":1,"amount":340282366920938463463374607431768211455})").ok());
    ASSERT_TRUE(f->append(2, R"({"id":2,"x":"a"})").ok());
    EXPECT_EQ(f->last_id(), 2u);
  }
  auto f = LockFeedFile::open(path_);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->last_id(), 2u);
  auto lines = f->take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, 1u);
  EXPECT_EQ(lines[0].text, R"({"id":1,"amount":340282366920938463463374607431768211455})");
  EXPECT_EQ(lines[1].text, R"({"id":2,"x":"a"})");
  ASSERT_TRUE(f->append(3, R"({"id":3})").ok());
  EXPECT_EQ(contents(), "{\"id\":1,\"amount\":340282366920938463463374607431768211455}\n{\"id\":2,\"x\":\"a\"}\n{\"id\":3}\n");
}

TEST_F(LockFeedFileTest, ATornLastLineIsDroppedAndCut) {
  put("{\"id\":1}\n{\"id\":2,\"fr");
  {
    auto f = LockFeedFile::open(path_);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->torn_dropped(), 1u);
    EXPECT_EQ(f->last_id(), 1u);
    EXPECT_EQ(f->take_lines().size(), 1u);
    // The cut happens at open, before any append; otherwise the next record would be glued onto
    // the torn bytes.
    EXPECT_EQ(contents(), "{\"id\":1}\n");
    // The next record takes the torn one's id: that lock was never answered.
    ASSERT_TRUE(f->append(2, R"({"id":2})").ok());
  }
  EXPECT_EQ(contents(), "{\"id\":1}\n{\"id\":2}\n");
  // Even a whole, valid object without its line end is torn: it was never fsynced whole.
  put("{\"id\":1}");
  auto f = LockFeedFile::open(path_);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->last_id(), 0u);
  EXPECT_EQ(contents(), "");
}

// Ids must rise strictly from 0, so a first id of 0 is refused like a repeated 2.
// 18446744073709551616 is 2^64, one past the range. The 70,000 spaces are valid JSON, so that line
// fails on its length alone.
TEST_F(LockFeedFileTest, BadWholeLinesAreClearErrorsAndTouchNothing) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"{\"id\":1}\nnot json\n", "line 2: not JSON"},
      {"[1,2]\n", "line 1: not a JSON object"},
      {"{\"x\":1}\n", "line 1: no \"id\" member"},
      {"{\"id\":\"1\"}\n", "line 1: \"id\" is not an unsigned 64-bit number"},
      {"{\"id\":-1}\n", "line 1: \"id\" is not an unsigned 64-bit number"},
      {"{\"id\":1.5}\n", "line 1: \"id\" is not an unsigned 64-bit number"},
      {"{\"id\":18446744073709551616}\n", "line 1: \"id\" is not an unsigned 64-bit number"},
      {"{\"id\":2}\n{\"id\":2}\n", "line 2: id 2 does not follow id 2"},
      {"{\"id\":0}\n", "line 1: id 0 does not follow id 0"},
      {"{\"id\":1}\n\n", "line 2: not JSON"},
      {"{\"id\":1," + std::string(70000, ' ') + "}\n", "line 1: longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto f = LockFeedFile::open(path_);
    ASSERT_FALSE(f.ok()) << c.bytes.substr(0, 40);
    EXPECT_NE(f.error().find(path_.string() + ": " + c.error), std::string::npos) << f.error();
    // Unlike a torn tail, a bad line that has its line end is never cut: the file must stay byte
    // for byte as it was.
    EXPECT_EQ(contents(), c.bytes);
  }
}

TEST_F(LockFeedFileTest, AppendRefusesWhatWouldBreakTheFile) {
  auto f = LockFeedFile::open(path_);
  ASSERT_TRUE(f.ok());
  // The first id need not be 1; a gap is accepted as long as the id is above last_id().
  ASSERT_TRUE(f->append(5, R"({"id":5})").ok());
  EXPECT_FALSE(f->append(5, R"({"id":5})").ok());
  EXPECT_FALSE(f->append(4, R"({"id":4})").ok());
  // The id passed in and the id inside the text must agree. The next two calls try a text holding
  // a line break, which would read back as two records, and an unclosed object.
  EXPECT_FALSE(f->append(6, R"({"id":7})").ok());
  EXPECT_FALSE(f->append(6, "{\"id\":6}\n{\"id\":7}").ok());
  EXPECT_FALSE(f->append(6, "{\"id\":6").ok());
  EXPECT_EQ(f->last_id(), 5u);
  EXPECT_EQ(contents(), "{\"id\":5}\n");
}

TEST_F(LockFeedFileTest, OnlyRegularFilesAreFeeds) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A device is refused at open rather than written to.
  auto f = LockFeedFile::open("/dev/full");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().find("not a regular file"), std::string::npos) << f.error();
}

TEST_F(LockFeedFileTest, ASymlinkIsNotFollowed) {
  // The target exists and is a regular file, so the refusal comes from the link itself.
  const auto target = dir_ / "elsewhere";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, path_);
  EXPECT_FALSE(LockFeedFile::open(path_).ok());
}

}  // namespace
