// The terminal dashboard in a real terminal (tmux), without a node or network: the tabs
// follow the keys, and q, Ctrl-C and SIGTERM end it with status 0 and the terminal's
// settings put back (canonical mode and echo).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `probe` until it holds or 20 s pass.
template <class F>
bool eventually(F probe) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The dashboard in a tmux session of its own; after it ends, its status and `stty -a`
// land in files.
class Pane {
 public:
  explicit Pane(const std::string& tag, const std::string& extra_env = "")
      : name_("ormek-top-" + tag + "-" + std::to_string(::getpid())), dir_(fs::temp_directory_path() / name_) {
    fs::create_directories(dir_);
    // A mining wallet is set, so the first-run wallet question does not come up.
    const std::string cmd = "env -i HOME=" + dir_.string() + " TERM=xterm ORMEK_TOP_NODE=0 ORMEK_TOP_NO_AUTOUPDATE=1 " +
                            extra_env + " " +
                            "ORMEK_MINE_WALLET=" + std::string(64, 'a') + " " +
                            ORMEK_TOP_EXE + " --tui; echo $? > " + (dir_ / "rc.tmp").string() + "; stty -a > " +
                            (dir_ / "stty").string() + "; mv " + (dir_ / "rc.tmp").string() + " " + (dir_ / "rc").string() +
                            "; sleep 600";
    started_ = std::system(("tmux -L " + name_ + " new-session -d -s top -x 120 -y 30 '" + cmd + "'").c_str()) == 0;
  }
  ~Pane() {
    (void)std::system(("tmux -L " + name_ + " kill-server 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  const fs::path& dir() const { return dir_; }
  std::string screen() { return run("tmux -L " + name_ + " capture-pane -p -t top"); }
  std::string styled() { return run("tmux -L " + name_ + " capture-pane -p -e -t top"); }
  void keys(const std::string& k) { ASSERT_EQ(std::system(("tmux -L " + name_ + " send-keys -t top " + k).c_str()), 0); }
  // The dashboard's pid: the pane shell's child.
  pid_t program() {
    const std::string shell = run("tmux -L " + name_ + " display -p -t top '#{pane_pid}'");
    const std::string kids = slurp("/proc/" + std::to_string(std::stoi(shell)) + "/task/" + std::to_string(std::stoi(shell)) + "/children");
    return kids.empty() ? 0 : std::stoi(kids);
  }
  bool ended() { return fs::exists(dir_ / "rc"); }
  std::string rc() { return slurp(dir_ / "rc"); }
  std::string stty() { return slurp(dir_ / "stty"); }
  // The number on the highlighted tab (the one with the cyan background), or 0.
  int active_tab() {
    // The tab bar's row (the header's badge has the same background).
    const std::string all = styled();
    const size_t bar = all.find("Tab cycles");
    if (bar == std::string::npos) return 0;
    const size_t from = all.rfind('\n', bar);
    const std::string s = all.substr(from == std::string::npos ? 0 : from, bar - (from == std::string::npos ? 0 : from));
    const size_t at = s.find("48;2;34;245;255m");
    if (at == std::string::npos) return 0;
    size_t i = at + 16;
    while (i < s.size() && s[i] == '\x1b') i = s.find('m', i) + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    return i < s.size() && s[i] >= '1' && s[i] <= '6' ? s[i] - '0' : 0;
  }

 private:
  std::string name_;
  fs::path dir_;
  bool started_ = false;
};

void expect_restored(Pane& p) {
  ASSERT_TRUE(eventually([&] { return p.ended(); }));
  EXPECT_EQ(p.rc(), "0\n");
  const std::string stty = p.stty();
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find("isig"), std::string::npos) << stty;
  EXPECT_EQ(p.screen().find("Tab cycles"), std::string::npos);  // the main screen is back
}

TEST(TuiInTmux, KeysSwitchTabsThenQQuits) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Pane p("keys");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] { return p.screen().find("Tab cycles") != std::string::npos; })) << p.screen();
  EXPECT_TRUE(eventually([&] { return p.active_tab() == 1; }));
  const std::pair<const char*, int> steps[] = {{"2", 2}, {"3", 3}, {"4", 4}, {"6", 6}, {"Tab", 1}, {"BTab", 2},
                                               {"5", 5}, {"q", 5},  // typed into the AI input line
                                               {"Escape", 1}, {"x", 1}, {"1", 1}};
  for (const auto& [k, tab] : steps) {
    p.keys(k);
    EXPECT_TRUE(eventually([&, want = tab] { return p.active_tab() == want; })) << k << " -> " << p.active_tab();
  }
  p.keys("q");
  expect_restored(p);
}

TEST(TuiInTmux, CtrlCEndsWithZeroAndPutsTheTerminalBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Pane p("ctrlc");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] { return p.screen().find("Tab cycles") != std::string::npos; })) << p.screen();
  p.keys("C-c");
  expect_restored(p);
}

TEST(TuiInTmux, SigtermEndsWithZeroAndPutsTheTerminalBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Pane p("term");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] { return p.screen().find("Tab cycles") != std::string::npos; })) << p.screen();
  const pid_t pid = p.program();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_restored(p);
}

// With ORMEK_TOP_TRAY set and a session bus, the dashboard shows its tray icon: our stand-in
// panel sees the item, its menu and the start notice, and the menu's Quit ends the dashboard
// by force and takes the icon away. Registered under dbus-run-session.
TEST(TuiInTmux, TrayIconOnTheSessionBusQuitsTheDashboard) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "run under dbus-run-session";
  const fs::path out = fs::temp_directory_path() / ("ormek-top-tray-watch-" + std::to_string(::getpid()));
  const std::string watch = std::string(VESK_TRAY_WATCH) + " --timeout-ms 60000 --want-notice --click " +
                            "'Quit ORMEK node' --wait-gone > " + out.string() + " 2>&1; echo \"exit $?\" >> " +
                            out.string();
  ASSERT_EQ(std::system(("(" + watch + ") &").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return slurp(out).find("ready\n") != std::string::npos; })) << slurp(out);

  Pane p("tray", "ORMEK_TOP_TRAY=1 DBUS_SESSION_BUS_ADDRESS='\"'\"'" + std::string(bus) + "'\"'\"'");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] { return slurp(out).find("exit ") != std::string::npos; })) << slurp(out);
  const std::string seen = slurp(out);
  for (const char* line :
       {"id ormek-top\n", "tooltip ORMEK node \u2014 ormek-top\n", "icon dialog-information\n",
        "entry 1 action - Open Wallet\n", "entry 2 action - Open Block Explorer\n", "entry 3 separator -\n",
        "entry 4 check off Start at login\n", "entry 5 separator -\n", "entry 6 action - Quit ORMEK node\n",
        "clicked Quit ORMEK node\n",
        "notice ormek-top | dialog-information | ORMEK node running | Right-click the tray icon for wallet, "
        "explorer, and start-at-login. | 2500\n",
        "gone\n", "exit 0\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
  // Stopped by force: the shell saw the dashboard end by SIGKILL.
  ASSERT_TRUE(eventually([&] { return p.ended(); }));
  EXPECT_EQ(p.rc(), std::to_string(128 + SIGKILL) + "\n");
  std::error_code ec;
  fs::remove(out, ec);
}

}  // namespace
