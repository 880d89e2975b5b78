// The swap: new file, mode, backup, leftovers, and refusals that leave the target alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "ormek_updater/apply.hpp"
#include "support.hpp"

namespace ormek_updater {
namespace {

namespace fs = std::filesystem;
using test::Publisher;

// Each test starts with an empty directory and no target file; a test that needs an old executable
// writes it itself. The process id in the name keeps parallel test processes apart.
class SwapExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormek-updater-apply-" + std::to_string(::getpid()));
    // Clears what an interrupted earlier run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "ormek-node";
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The mode is set after the content, so it is exact whatever the umask is, and writing cannot
  // clear the set-user-ID bit again.
  static void write(const fs::path& p, const std::string& body, mode_t mode) {
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-user-ID bit as well as the permissions, which the 04755 case below
    // depends on.
    return st.st_mode & 07777;
  }
  Publisher pub_;
  fs::path dir_, target_;
  const vesk_core::Bytes new_bin_ = test::bytes_of("#!/bin/sh\necho new\n");
};

// The suffix goes after the whole file name and does not replace an extension.
TEST_F(SwapExecutable, SiblingNames) {
  EXPECT_EQ(apply::sibling_with_suffix("node.exe", ".new"), fs::path("node.exe.new"));
  EXPECT_EQ(apply::sibling_with_suffix("/opt/ormek/node.exe", ".bak"), fs::path("/opt/ormek/node.exe.bak"));
  EXPECT_EQ(apply::sibling_with_suffix("/opt/ormek/ormek-node", ".bak"), fs::path("/opt/ormek/ormek-node.bak"));
}

TEST_F(SwapExecutable, MissingTargetIsWrittenWithoutBackupAsExecutable) {
  ::umask(077);  // the new file's mode does not depend on the umask
  auto r = apply::apply_to_target(pub_.announce(new_bin_), new_bin_, target_);
  ::umask(022);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->target, target_);
  // The backup path is filled in even when no backup was made; backed_up tells the two cases
  // apart.
  EXPECT_EQ(r->backup, dir_ / "ormek-node.bak");
  EXPECT_FALSE(r->backed_up);
  EXPECT_EQ(read(target_), "#!/bin/sh\necho new\n");
  // Under umask 077 a plain create with 0755 would end up as 0700.
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak"));
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new"));
}

TEST_F(SwapExecutable, ExistingTargetIsBackedUpAndItsModeKept) {
  // Each round writes the old text again, because the round before left the new executable in
  // place.
  for (mode_t mode : {mode_t(0700), mode_t(0755), mode_t(0750), mode_t(04755)}) {
    write(target_, "old executable", mode);
    // The leftovers have mode 0600, which none of the rounds uses, so a mode taken from them and
    // not from the old target would show.
    write(dir_ / "ormek-node.bak", "older backup", 0600);
    write(dir_ / "ormek-node.new", "stale partial download", 0600);
    auto r = apply::apply_to_target(pub_.announce(new_bin_), new_bin_, target_);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->backed_up);
    EXPECT_EQ(read(target_), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(target_), mode) << std::oct << mode;
    EXPECT_EQ(read(r->backup), "old executable");
    EXPECT_EQ(mode_of(r->backup), mode);
    EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new"));
  }
}

TEST_F(SwapExecutable, TheRunningExecutableKeepsWorkingFromItsBackup) {
  // An open descriptor stands in for the running process: its file moves, it is not rewritten.
  write(target_, "running code", 0755);
  // Opened before the swap, the stream stays tied to the old file. Had the swap rewritten that
  // file in place, the new script would be read here.
  std::ifstream running(target_, std::ios::binary);
  ASSERT_TRUE(apply::apply_to_target(pub_.announce(new_bin_), new_bin_, target_).ok());
  std::stringstream s;
  s << running.rdbuf();
  EXPECT_EQ(s.str(), "running code");
}

// What a crash just before the final rename would leave at the target's name, on both
// roads: the bytes handed over and the streamed download.
fs::path g_crash_target;
// Global because the hook lambda captures nothing. An empty value means that no file had the
// target's name when the hook ran.
std::optional<std::string> g_left_at_crash;

TEST_F(SwapExecutable, ACrashBeforeTheFinalRenameLeavesTheOldExecutableInPlace) {
  const auto a = pub_.announce(new_bin_);
  // Each road performs one complete swap and returns whether it succeeded.
  const std::function<bool()> roads[] = {
      [&] { return apply::apply_to_target(a, new_bin_, target_).ok(); },
      [&] {
        // The descriptor belongs to the caller, who fills it, hands it to apply_file_to_target and
        // still has to close it afterwards.
        auto fd = apply::create_download(target_);
        if (!fd.ok()) return false;
        const bool written = ::write(*fd, new_bin_.data(), new_bin_.size()) == ssize_t(new_bin_.size());
        const bool ok = written && apply::apply_file_to_target(a, *fd, target_).ok();
        ::close(*fd);
        return ok;
      },
  };
  g_crash_target = target_;
  // Removes the hook even when an ASSERT leaves the test early, so that later tests do not run it.
  struct Unhook {
    ~Unhook() { apply::set_before_final_rename_for_tests(nullptr); }
  } unhook;
  apply::set_before_final_rename_for_tests([] {
    // Reset first, so a missing target is recorded as empty and does not keep the value set before
    // the road ran.
    g_left_at_crash.reset();
    if (fs::exists(g_crash_target)) g_left_at_crash = read(g_crash_target);
  });
  for (size_t road = 0; road < std::size(roads); ++road) {
    write(target_, "old executable", 0755);
    // This marker makes the comparison fail if a road never calls the hook.
    g_left_at_crash = "(hook not reached)";
    ASSERT_TRUE(roads[road]()) << road;
    EXPECT_EQ(g_left_at_crash, std::optional<std::string>("old executable")) << road;
    EXPECT_EQ(read(target_), "#!/bin/sh\necho new\n") << road;
    EXPECT_EQ(read(dir_ / "ormek-node.bak"), "old executable") << road;
    EXPECT_EQ(mode_of(dir_ / "ormek-node.bak"), 0755u) << road;
  }
}

TEST_F(SwapExecutable, BadBytesLeaveEverythingUntouched) {
  write(target_, "old executable", 0755);
  const auto a = pub_.announce(new_bin_);
  // The script has 19 bytes. The copies with 20 and 18 fail on size, while the flipped one keeps
  // its length and can only fail on the digest.
  auto longer = new_bin_, shorter = new_bin_, flipped = new_bin_;
  longer.push_back('x');
  shorter.pop_back();
  flipped[3] ^= 1;
  for (const auto& bytes : {longer, shorter, flipped}) {
    auto r = apply::apply_to_target(a, bytes, target_);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a starts-with test; the size message and the BLAKE3 message both
    // begin with "binary ".
    EXPECT_EQ(r.error().to_string().rfind("binary ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(read(target_), "old executable");
    EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new"));
    EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak"));
  }
}

TEST_F(SwapExecutable, BackupThatCannotBeReplacedAbortsBeforeTheTargetMoves) {
  // A non-empty directory where the backup goes: neither removed nor renamed over.
  write(target_, "old executable", 0755);
  // The inner directory matters: an empty one could simply be removed, and the swap would go
  // through.
  fs::create_directories(dir_ / "ormek-node.bak" / "keep");
  auto r = apply::apply_to_target(pub_.announce(new_bin_), new_bin_, target_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "io error: rename " + target_.string() + ": Is a directory");
  EXPECT_EQ(read(target_), "old executable");
  // The new file had been prepared by then, so a failed swap must also clear it away.
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new"));
}

TEST_F(SwapExecutable, UnwritableNewFileIsAnIoError) {
  // The ".new" name taken by a directory that cannot be removed: the write fails cleanly.
  write(target_, "old executable", 0755);
  fs::create_directories(dir_ / "ormek-node.new" / "keep");
  auto r = apply::apply_to_target(pub_.announce(new_bin_), new_bin_, target_);
  ASSERT_FALSE(r.ok());
  // "File exists" is what an exclusive create reports for a name already taken; a plain open for
  // writing would complain about a directory instead.
  EXPECT_EQ(r.error().to_string(), "io error: create " + (dir_ / "ormek-node.new").string() + ": File exists");
  EXPECT_EQ(read(target_), "old executable");
  // No backup yet: creating the new file comes before the old executable is touched.
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak"));
}

}  // namespace
}  // namespace ormek_updater
