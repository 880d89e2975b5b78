// The `update` verb's outputs and exit codes for each channel answer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cli_update.hpp"

namespace {

namespace cli = ormek_top::cli;
using ormek_top::Release;
using R = vesk_core::Result<Release, std::string>;

Release release_of(std::string version) {
  Release r;
  r.version = std::move(version);
  r.vesk_rev = "full:x";
  return r;
}
R same() { return release_of("10.8.4"); }
R older() { return release_of("10.8.3"); }
R newer() { return release_of("10.9.0"); }
R broken() { return vesk_core::Err(std::string("MANIFEST SIGNATURE INVALID (x) \u2014 refusing")); }

vesk_core::Result<std::string, std::string> install_fails(const Release&) {
  return vesk_core::Err(std::string("bad hash: want ab, got cd"));
}
vesk_core::Result<std::string, std::string> install_ok(const Release&) { return std::string("installed v10.9.0"); }
bool relaunch_returns(const std::string&, std::string*) { return false; }

const std::string kHeading = "\n  \x1b[38;5;245mchecking vesk release channel\x1b[0m \x1b[38;5;80m";

TEST(UpdateVerb, SameVersionIsGreenAndReturns) {
  ::testing::internal::CaptureStdout();
  cli::verb_update(same, install_fails, relaunch_returns);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(kHeading, 0), 0u) << out;
  EXPECT_NE(out.find("/ormek-top-latest.json\x1b[0m\n  \x1b[38;5;114m" +
                     ormek_top::channel_msg::release_channel_current_msg("10.8.4") + "\x1b[0m\n\n"),
            std::string::npos)
      << out;
}

TEST(UpdateVerb, OlderChannelIsRed) {
  ::testing::internal::CaptureStdout();
  cli::verb_update(older, install_fails, relaunch_returns);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n  \x1b[38;5;203m" + ormek_top::channel_msg::release_channel_current_msg("10.8.3") + "\x1b[0m\n\n"),
            std::string::npos)
      << out;
}

TEST(UpdateVerbDeathTest, FailedCheckExitsOne) {
  EXPECT_EXIT(cli::verb_update(broken, install_fails, relaunch_returns), ::testing::ExitedWithCode(1),
              "  \x1b\\[38;5;203m\u2717 update check: MANIFEST SIGNATURE INVALID");
}

TEST(UpdateVerbDeathTest, NewerReleaseFailedInstallExitsOne) {
  EXPECT_EXIT(
      {
        cli::verb_update(newer, install_fails, relaunch_returns);
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "  \x1b\\[38;5;203m\u2717 bad hash: want ab, got cd\x1b\\[0m\n\n");
}

TEST(UpdateVerbDeathTest, NewerReleaseInstalledRelaunchesAndExitsZero) {
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        cli::verb_update(newer, install_ok, relaunch_returns);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UpdateVerb, NewerReleaseLines) {
  char path[] = "/tmp/ormek-top-update-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    // The verb ends with exit(0). A forked child holds only this thread, so the leak
    // check's view of memory that the parent's other threads (an earlier test's server,
    // say) still use would be wrong: the child ends at that exit with the verb's status and
    // its output flushed, before the exit handlers that run the check.
    ::on_exit([](int status, void*) {
      std::fflush(nullptr);
      ::_exit(status);
    }, nullptr);
    cli::verb_update(newer, install_ok, relaunch_returns);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out(8192, '\0');
  out.resize(static_cast<size_t>(::pread(fd, out.data(), out.size(), 0)));
  ::close(fd);
  ::unlink(path);
  const auto tail = out.substr(out.find("ormek-top-latest.json"));
  EXPECT_EQ(tail,
            "ormek-top-latest.json\x1b[0m\n"
            "  \x1b[38;5;220m\u2191 v10.8.4 \u2192 v10.9.0\x1b[0m (linux-x64) \u2014 downloading + BLAKE3-verifying\u2026\n"
            "  \x1b[38;5;114minstalled v10.9.0\x1b[0m\n"
            "  \x1b[38;5;245mrelaunching v10.9.0\u2026\x1b[0m\n");
}

}  // namespace
