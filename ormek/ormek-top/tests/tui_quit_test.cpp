// The terminal dashboard in a real terminal (tmux): its status line shows, q quits with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

// Polls `probe` until it holds or 10 s pass.
template <class F>
bool eventually(F probe) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(TuiInTmux, StatusLineThenQQuits) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  const std::string name = "ormek-top-q-" + std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / name;
  fs::create_directories(dir);
  const fs::path rc = dir / "rc";
  const std::string cmd = "env -i HOME=" + dir.string() + " TERM=xterm ORMEK_TOP_NODE=0 ORMEK_TOP_NO_AUTOUPDATE=1 " + ORMEK_TOP_EXE +
                          "; echo $? > " + rc.string();
  ASSERT_EQ(std::system(("tmux new-session -d -s " + name + " -x 120 -y 20 '" + cmd + "'").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return run("tmux capture-pane -p -t " + name).find("q quits") != std::string::npos; }));
  ASSERT_EQ(std::system(("tmux send-keys -t " + name + " q").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }));
  std::ifstream in(rc);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0\n");
  (void)std::system(("tmux kill-session -t " + name + " 2>/dev/null").c_str());
  fs::remove_all(dir);
}

TEST(TuiInTmux, CtrlCPutsTheTerminalBackAndEndsWithZero) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  const std::string name = "ormek-top-c-" + std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / name;
  fs::create_directories(dir);
  const fs::path rc = dir / "rc";
  const std::string cmd = "env -i HOME=" + dir.string() + " TERM=xterm ORMEK_TOP_NODE=0 ORMEK_TOP_NO_AUTOUPDATE=1 " + ORMEK_TOP_EXE +
                          "; echo $? > " + rc.string() + "; stty -a | grep -o -- -icanon > " + (dir / "stty").string();
  ASSERT_EQ(std::system(("tmux new-session -d -s " + name + " -x 120 -y 20 '" + cmd + "'").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return run("tmux capture-pane -p -t " + name).find("q quits") != std::string::npos; }));
  ASSERT_EQ(std::system(("tmux send-keys -t " + name + " C-c").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "stty"); }));
  std::ifstream in(rc);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0\n");
  EXPECT_EQ(fs::file_size(dir / "stty"), 0u);  // canonical mode is back
  (void)std::system(("tmux kill-session -t " + name + " 2>/dev/null").c_str());
  fs::remove_all(dir);
}

}  // namespace
