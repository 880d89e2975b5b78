// The tray against vesk-tray-watch, our stand-in for a desktop panel and notification daemon,
// on the session bus that dbus-run-session gives this test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_platform/spawn.hpp"
#include "vesk_platform/tray.hpp"

namespace {

using namespace std::chrono_literals;
using vesk_platform::tray::After;
using vesk_platform::tray::MenuEntry;
using vesk_platform::tray::Tray;
using vesk_platform::tray::TrayOptions;

// The watcher as a child process whose output is read line by line.
class Watcher {
 public:
  explicit Watcher(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    args.insert(args.begin(), VESK_TRAY_WATCH);
    vesk_platform::SpawnOptions opt;
    opt.output_fd = fds[1];
    opt.environment = environment();
    auto pid = vesk_platform::spawn_program(args, opt);
    ::close(fds[1]);
    EXPECT_TRUE(pid.ok());
    if (pid) pid_ = *pid;
  }
  ~Watcher() {
    if (pid_ > 0) vesk_platform::stop_program(pid_, 1000ms);
    ::close(read_fd_);
  }

  // Reads until a line equal to `line` (true) or the end of the output or 10 s (false).
  bool wait_line(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string got = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(got);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // The exit code, once every line was read.
  int finish() {
    while (wait_line("\x01")) {
    }
    const int code = vesk_platform::wait_program(pid_);
    pid_ = -1;
    return code;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string text() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  static std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "PATH", "HOME"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
  }
  int read_fd_ = -1;
  pid_t pid_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

bool has_line(const Watcher& w, const std::string& line) {
  for (const auto& l : w.lines())
    if (l == line) return true;
  return false;
}

struct Counts {
  std::atomic<int> opened{0}, activated{0}, quit{0};
  std::atomic<int> last_check{-1};
};

TrayOptions options(Counts& c, pid_t watched = 0) {
  TrayOptions o;
  o.id = "tray-test";
  o.tooltip = "A node \u2014 tray-test";
  o.icon_name = "dialog-information";
  o.watched_pid = watched;
  o.check_every = 100ms;
  o.notice = vesk_platform::tray::Notice{"Node running", "Right-click for more.", 2500ms};
  o.on_activate = [&c] { ++c.activated; };
  o.menu = {
      {MenuEntry::Kind::action, "Open", false, [&c](bool) { ++c.opened; return After::keep; }},
      {MenuEntry::Kind::separator, "", false, nullptr},
      {MenuEntry::Kind::check, "Start at login", false,
       [&c](bool on) { c.last_check = on ? 1 : 0; return After::keep; }},
      {MenuEntry::Kind::separator, "", false, nullptr},
      {MenuEntry::Kind::action, "Quit", false, [&c](bool) { ++c.quit; return After::end; }},
  };
  return o;
}

TEST(Tray, PanelSeesItemMenuAndNoticeAndClicksReachTheEntries) {
  Watcher w({"--activate", "--click", "Start at login", "--click", "Open", "--click", "Start at login",
             "--want-notice"});
  ASSERT_TRUE(w.wait_line("ready")) << w.text();
  Counts c;
  auto tray = Tray::start(options(c));
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ(w.finish(), 0) << w.text();
  const std::string name = (*tray)->bus_name();
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  for (const std::string& line :
       {"registered " + name, std::string("id tray-test"), std::string("title A node \u2014 tray-test"),
        std::string("tooltip A node \u2014 tray-test"), std::string("icon dialog-information"),
        std::string("menu /MenuBar"), std::string("entry 1 action - Open"), std::string("entry 2 separator -"),
        std::string("entry 3 check off Start at login"), std::string("entry 4 separator -"),
        std::string("entry 5 action - Quit"), std::string("activated"),
        std::string("notice tray-test | dialog-information | Node running | Right-click for more. | 2500")})
    EXPECT_TRUE(has_line(w, line)) << line << "\n" << w.text();
  // The listing after each click shows the tick as the click left it.
  const auto& l = w.lines();
  std::vector<std::string> ticks;
  for (const auto& s : l)
    if (s.rfind("entry 3 ", 0) == 0) ticks.push_back(s);
  EXPECT_EQ(ticks, (std::vector<std::string>{"entry 3 check off Start at login", "entry 3 check on Start at login",
                                             "entry 3 check on Start at login", "entry 3 check off Start at login"}));
  EXPECT_EQ(c.activated.load(), 1);
  EXPECT_EQ(c.opened.load(), 1);
  EXPECT_EQ(c.last_check.load(), 0);
  EXPECT_EQ(c.quit.load(), 0);
  EXPECT_TRUE((*tray)->running());
}

TEST(Tray, AnEntryThatEndsTheTrayTakesTheItemOffThePanel) {
  Watcher w({"--click", "Quit", "--wait-gone"});
  ASSERT_TRUE(w.wait_line("ready")) << w.text();
  Counts c;
  auto tray = Tray::start(options(c));
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ(w.finish(), 0) << w.text();
  EXPECT_TRUE(has_line(w, "gone")) << w.text();
  EXPECT_TRUE((*tray)->wait_ended(5s));
  EXPECT_EQ(c.quit.load(), 1);
}

TEST(Tray, RegistersWithAPanelThatStartsLaterAndEndsWithTheWatchedProcess) {
  auto child = vesk_platform::spawn_program({"sleep", "60"});
  ASSERT_TRUE(child.ok()) << child.error();
  Counts c;
  auto tray = Tray::start(options(c, *child));
  ASSERT_TRUE(tray.ok()) << tray.error();
  Watcher w({"--wait-gone"});
  ASSERT_TRUE(w.wait_line("registered " + (*tray)->bus_name())) << w.text();
  EXPECT_TRUE((*tray)->running());
  vesk_platform::stop_program(*child, 100ms);
  EXPECT_TRUE((*tray)->wait_ended(5s));
  EXPECT_EQ(w.finish(), 0) << w.text();
  EXPECT_TRUE(has_line(w, "gone")) << w.text();
}

TEST(Tray, WithoutASessionBusStartIsAnError) {
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesk-tray-test-bus", 1);
  Counts c;
  auto tray = Tray::start(options(c));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_FALSE(tray.ok());
  EXPECT_EQ(tray.error().rfind("no session bus: ", 0), 0u) << tray.error();
}

}  // namespace
