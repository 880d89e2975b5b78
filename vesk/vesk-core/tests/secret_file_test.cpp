#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/secret_file.hpp"

using namespace vesk_core;
namespace fs = std::filesystem;

namespace {
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("vesk-secret-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
}  // namespace

TEST(SecretFile, CreatesOwnerOnlyFileOnceAndNeverOverwrites) {
  auto d = fresh_dir("once");
  auto p = d / "key.sk";
  const Bytes first = {1, 2, 3, 4};
  ASSERT_TRUE(create_secret_file_once(p, first).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(p), first);
  EXPECT_FALSE(fs::exists(tmp_sibling(p)));

  const Bytes second = {9, 9};
  auto again = create_secret_file_once(p, second);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().errno_value, EEXIST);
  EXPECT_EQ(*read_file(p), first);
  fs::remove_all(d);
}

TEST(SecretFile, LeftoverTemporaryIsReplacedAndMissingDirectoryFails) {
  auto d = fresh_dir("leftover");
  auto p = d / "key.sk";
  ASSERT_TRUE(write_file_atomic(tmp_sibling(p), std::string_view("stale")).ok());
  ASSERT_TRUE(create_secret_file_once(p, as_bytes("fresh")).ok());
  EXPECT_EQ(*read_file(p), to_bytes("fresh"));
  EXPECT_FALSE(fs::exists(tmp_sibling(p)));

  auto missing = create_secret_file_once(d / "no" / "such" / "key.sk", as_bytes("x"));
  EXPECT_FALSE(missing.ok());
  fs::remove_all(d);
}

TEST(SecretFile, ReplaceWritesOwnerOnlyOverTheOldFileAndIgnoresAPlantedTemporary) {
  auto d = fresh_dir("replace");
  auto p = d / "api.key";
  ASSERT_TRUE(write_file_atomic(p, std::string_view("old"), 0644u).ok());
  // A link planted at the temporary's name must not be written through.
  auto victim = d / "victim";
  ASSERT_TRUE(write_file_atomic(victim, std::string_view("untouched"), 0644u).ok());
  fs::create_symlink(victim, tmp_sibling(p));

  const Bytes key = {'n', 'e', 'w'};
  ASSERT_TRUE(replace_secret_file(p, key).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(p), key);
  EXPECT_EQ(*read_file(victim), (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_sibling(p))));

  // No directory: the create step fails and names the temporary.
  auto bad = replace_secret_file(d / "missing" / "k", key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().errno_value, ENOENT);
  EXPECT_TRUE(bad.error().message.starts_with("create "));
  fs::remove_all(d);
}
