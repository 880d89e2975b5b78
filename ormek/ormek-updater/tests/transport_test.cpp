// Version reading, and the curl fetcher against a stand-in program (tests/fake_curl) and,
// where installed, the real curl on file:// addresses.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ormek_updater/transport.hpp"

namespace ormek_updater {
namespace {

namespace fs = std::filesystem;
using transport::CurlFetcher;
using transport::Semver;

TEST(Semver, Readings) {
  struct Row {
    const char* text;
    Semver want;
  };
  // 4294967295 is the largest part that is kept; one more reads as 0 while the parts after it
  // still count. A capital V, a space or a plus sign is not a digit, so the first part becomes 0.
  const Row rows[] = {
      {"5.1.1", {5, 1, 1}},          {"v5.1.2", {5, 1, 2}},        {"vvv5.1.2", {5, 1, 2}},
      {"5.1.1-beta", {5, 1, 1}},     {"5.2", {5, 2, 0}},           {"6.x", {6, 0, 0}},
      {"6", {6, 0, 0}},              {"", {0, 0, 0}},              {"v", {0, 0, 0}},
      {"5.1.1.9", {5, 1, 1}},        {"5..3", {5, 0, 3}},          {"V5.1.2", {0, 1, 2}},
      {" 5.1.2", {0, 1, 2}},         {"+5.1.2", {0, 1, 2}},        {"05.01.002", {5, 1, 2}},
      {"4294967295.0.1", {4294967295u, 0, 1}}, {"4294967296.7.1", {0, 7, 1}},
      {"99999999999999999999.1.1", {0, 1, 1}}, {"1.2.3rc4", {1, 2, 3}},
  };
  for (const auto& row : rows) EXPECT_EQ(transport::semver_tuple(row.text), row.want) << row.text;
}

TEST(Semver, StrictlyNewerThanTheNodeVersion) {
  struct Row {
    const char* version;
    bool newer;
  };
  const Row rows[] = {
      {"v5.1.2", true},  {"5.1.1-beta", false}, {"5.2", true},    {"6.x", true},   {"5.1.1", false},
      {"v5.1.1", false}, {"5.1.0", false},      {"5.0.9", false}, {"4.9.9", false}, {"5.1.10", true},
      {"", false},       {"5.1", false},        {"5.1.1.1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(transport::is_strictly_newer(row.version, "5.1.1"), row.newer) << row.version;
}

class CurlFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormek-updater-fetch-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "record-args") << "";
    // Stays empty when HOME was not set, so that TearDown can unset it again and not leave it as
    // an empty string.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(dir_);
  }
  std::optional<std::string> old_home_;
  std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path write(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name, std::ios::binary) << body;
    return dir_ / name;
  }
  // secs ends up as the value after --max-time.
  CurlFetcher fake(uint64_t secs = 120) { return CurlFetcher(std::string(ORMEK_TEST_DIR "/fake_curl"), secs); }
  fs::path dir_;
};

TEST_F(CurlFetch, RunsExactlyFourArgumentsAndReturnsStandardOutput) {
  // The length 14 is given because the text contains a NUL, at which a plain C string would end
  // after 4 bytes. The literal is split so that the E is not read as another hex digit of \x7f.
  const auto body = write("bin", std::string("\x7f" "ELF\0\1\2 binary", 14));
  const std::string url = "file:" + body.string();
  auto r = fake().fetch(url, 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), std::string("\x7f" "ELF\0\1\2 binary", 14));
  // One argument per line, without the program's name. The URL comes last and unchanged.
  EXPECT_EQ(read(dir_ / "args"), "-fsSL\n--max-time\n120\n" + url + "\n");
  // The URL stays one argument whatever it holds: no shell sees it.
  const std::string odd = "file:" + body.string() + "; touch " + (dir_ / "pwned").string();
  (void)fake(7).fetch(odd, 1000);
  EXPECT_EQ(read(dir_ / "args"), "-fsSL\n--max-time\n7\n" + odd + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(CurlFetch, KeepsAtMostTheAskedBytes) {
  const auto body = write("big", std::string(100'000, 'b'));
  struct Row {
    uint64_t max;
    size_t got;
  };
  // 11 lies below the 4096 bytes that are captured at the least, so the body has to be cut after
  // the run. The others sit one below, at and one above the body's length.
  for (const Row row : {Row{11, 11}, Row{99'999, 99'999}, Row{100'000, 100'000}, Row{100'001, 100'000}}) {
    auto r = fake().fetch("file:" + body.string(), row.max);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), row.got) << row.max;
  }
}

TEST_F(CurlFetch, FailureTexts) {
  struct Row {
    const char* url;
    std::string error;
  };
  // 500 two-byte characters are 1000 bytes, so a cut that counted bytes would keep only half of
  // them.
  std::string long_err;
  for (int i = 0; i < 500; ++i) long_err += "\xc3\xa9";
  // An invalid byte turns into the replacement character, ef bf bd in UTF-8. The killed program
  // has no exit code, hence -1 and no error text.
  const Row rows[] = {
      {"http-404", "curl exit 22: curl: (22) The requested URL returned error: 404\n"},
      // Cut at 500 characters, not bytes.
      {"long-error", "curl exit 7: " + long_err},
      {"bad-utf8", "curl exit 6: bad \xef\xbf\xbd byte"},
      {"killed", "curl exit -1: "},
  };
  for (const auto& row : rows) {
    auto r = fake().fetch(row.url, 10);  // a tiny body cap leaves standard error whole
    ASSERT_FALSE(r.ok()) << row.url;
    EXPECT_EQ(r.error(), row.error) << row.url;
  }
}

TEST_F(CurlFetch, StreamsIntoAFileUpToTheCap) {
  const auto body = write("big", std::string(3'000'000, 'b'));
  struct Row {
    uint64_t max;
    uint64_t got;
  };
  // Past the cap the program is stopped: what was written counts, a size mismatch later.
  for (const Row row : {Row{1, 1}, Row{100'001, 100'001}, Row{3'000'000, 3'000'000}, Row{3'000'001, 3'000'000}}) {
    const fs::path out = dir_ / "out";
    // The file is opened with O_EXCL, so the one from the round before must be gone. A fresh file
    // also means its size counts this round's bytes alone.
    fs::remove(out);
    const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto r = fake().fetch_to("file:" + body.string(), row.max, fd);
    ::close(fd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, row.got) << row.max;
    // Checked besides the returned count, so the reported number and the bytes on disk have to
    // agree.
    EXPECT_EQ(fs::file_size(out), row.got) << row.max;
  }
  const int fd = ::open((dir_ / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto failed = fake().fetch_to("http-404", 10, fd);
  ::close(fd);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "curl exit 22: curl: (22) The requested URL returned error: 404\n");
  // A failed request must leave nothing in the file, and its message is the same as from fetch.
  EXPECT_EQ(fs::file_size(dir_ / "err"), 0u);
}

TEST_F(CurlFetch, UrlThatLooksLikeAnOptionIsNotRun) {
  // A lone "-" is refused too, since only the first character is looked at.
  for (const char* url : {"-o/tmp/x", "--config=/etc/passwd", "-"}) {
    auto r = fake().fetch(url, 10);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), std::string("refusing a URL that starts with '-': ") + url);
  }
  // No recorded arguments means the program was never started.
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(CurlFetch, ProgramThatCannotStart) {
  auto r = CurlFetcher(std::string("/nonexistent/curl"), 120).fetch("https://x", 10);
  ASSERT_FALSE(r.ok());
  // A program that never started has no exit code, so the message comes from the spawn step and
  // lacks the "curl exit" prefix.
  EXPECT_EQ(r.error(), "spawn /nonexistent/curl: No such file or directory");
}

TEST_F(CurlFetch, RealCurlOnFileAddresses) {
  // Runs through the shell, whose command -v fails when curl cannot be found.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const auto body = write("real", "real curl body");
  // Without a program path the fetcher falls back to the plain name "curl".
  CurlFetcher curl(std::nullopt, 120);
  auto r = curl.fetch("file://" + body.string(), 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "real curl body");
  auto missing = curl.fetch("file://" + (dir_ / "absent").string(), 1000);
  ASSERT_FALSE(missing.ok());
  // 37 is curl's code for a file it could not read. Only the start is compared, because the rest
  // of the wording belongs to the installed curl.
  EXPECT_EQ(missing.error().rfind("curl exit 37: curl: (37) ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace ormek_updater
