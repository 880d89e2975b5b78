// A program in a real terminal for the tests: tmux on a server of its own (-L, a name
// unique to this process and object), one session "top" of the given size. The program
// runs with a clean environment (HOME, TERM=xterm, PATH and the given variables; first
// the assignments of `source`, when given, as a shell reads them with `set -a`, then the given
// variables again over them); a script
// records its pid and, when it ends, its exit status and its terminal's text (at-exit.txt).
// The server goes with the object.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ormek_top::testing {

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The standard output of a shell command.
inline std::string run_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The number on the dashboard's highlighted tab of the tab bar (cyan background) in a styled
// capture, or 0.
inline int active_tab(const std::string& styled) {
  const size_t bar = styled.find("Tab cycles");
  if (bar == std::string::npos) return 0;
  const size_t from = styled.rfind('\n', bar);
  const size_t begin = from == std::string::npos ? 0 : from;
  const std::string row = styled.substr(begin, bar - begin);
  const size_t at = row.find("48;2;34;245;255m");
  if (at == std::string::npos) return 0;
  size_t i = at + 16;
  while (i < row.size() && row[i] == '\x1b') i = row.find('m', i) + 1;
  while (i < row.size() && row[i] == ' ') ++i;
  return i < row.size() && row[i] >= '1' && row[i] <= '6' ? row[i] - '0' : 0;
}

inline bool has_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

struct TmuxProgram {
  std::filesystem::path dir;  // the script, pid and rc files
  std::map<std::string, std::string> env;  // must hold HOME
  std::vector<std::string> argv;
  unsigned cols = 160, rows = 30;
  std::optional<std::filesystem::path> source;
};

class Tmux {
 public:
  explicit Tmux(const TmuxProgram& p)
      : name_("ormek-top-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)), dir_(p.dir) {
    std::filesystem::create_directories(dir_);
    std::string envs = "HOME=" + sh_quote(p.env.at("HOME")) + " TERM=xterm PATH=/usr/bin:/bin";
    for (const auto& [k, v] : p.env)
      if (k != "HOME") envs += " " + k + "=" + sh_quote(v);
    // The dashboard sets up its assistant at start unless told not to, and that setup talks
    // to the release channel and may install a model server: no test run does unless it asks.
    if (!p.env.contains("ORMEK_AI_AUTOSETUP")) envs += " ORMEK_AI_AUTOSETUP=0";
    std::string cmd;
    // The file's assignments first, then this program's own settings over them: a test's
    // stand-ins win over what the file names.
    if (p.source)
      cmd = "sh -c " + sh_quote("set -a; . " + sh_quote(p.source->string()) + "; set +a; exec env " + envs + " \"$@\"") +
            " -";
    for (const auto& a : p.argv) cmd += " " + sh_quote(a);
    std::ofstream(dir_ / "run.sh") << "#!/bin/sh\n"
                                   << "sh -c 'echo $$ > " << (dir_ / "pid").string() << "; exec env -i " << "\"$@\"' - "
                                   << envs << " " << cmd << "\n"
                                   << "echo $? > " << (dir_ / "rc.tmp").string() << "\n"
                                   << "mv " << (dir_ / "rc.tmp").string() << " " << (dir_ / "rc").string() << "\n"
                                   // What the program left on its terminal (a sanitizer's
                                   // report at exit, say) outlives the test's server.
                                   << "tmux capture-pane -p -S - > " << (dir_ / "at-exit.txt").string() << " 2>/dev/null\n"
                                   << "sleep 600\n";
    started_ = std::system(("tmux -L " + name_ + " new-session -d -s top -x " + std::to_string(p.cols) + " -y " +
                            std::to_string(p.rows) + " 'sh " + (dir_ / "run.sh").string() + "'")
                               .c_str()) == 0;
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  // The server goes, which hangs the program's terminal up; a program still there a few
  // seconds later (stuck in its exit, say a sanitizer's leak check whose tracer the hang-up
  // took) is killed with its terminal's process group, so no test leaves one behind.
  ~Tmux() {
    const pid_t p = pid();
    const pid_t group = p > 0 ? ::getpgid(p) : -1;
    (void)std::system(("tmux -L " + name_ + " kill-server 2>/dev/null").c_str());
    if (p <= 0) return;
    for (int i = 0; i < 50 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::kill(p, 0) != 0) return;
    ::kill(p, SIGKILL);
    if (group > 1) ::killpg(group, SIGKILL);
  }
  bool started() const { return started_; }
  // The screen's text, and the same with its colours and attributes as SGR sequences.
  std::string screen() { return run_out("tmux -L " + name_ + " capture-pane -p -t top"); }
  std::string styled() { return run_out("tmux -L " + name_ + " capture-pane -p -e -t top"); }
  // The main screen's text with every line scrolled off it before.
  std::string with_history() { return run_out("tmux -L " + name_ + " capture-pane -p -S - -t top"); }
  // tmux send-keys arguments (key names, or text with -l).
  // Appends every byte the program writes to its terminal from now on to `path`.
  bool record(const std::filesystem::path& path) {
    return std::system(("tmux -L " + name_ + " pipe-pane -o -t top " + sh_quote("cat >> " + sh_quote(path.string())))
                           .c_str()) == 0;
  }
  bool keys(const std::string& k) { return std::system(("tmux -L " + name_ + " send-keys -t top " + k).c_str()) == 0; }
  // Pastes `text` from a tmux buffer, as a terminal's paste command does (bracketed when the
  // program asked for that).
  bool paste(const std::string& text) {
    return std::system(("tmux -L " + name_ + " set-buffer -b paste -- " + sh_quote(text) + " && tmux -L " + name_ +
                        " paste-buffer -p -d -b paste -t top")
                           .c_str()) == 0;
  }
  // The pane's terminal device (for `stty -F` once the program has ended).
  std::string tty() {
    std::string t = run_out("tmux -L " + name_ + " display -p -t top '#{pane_tty}'");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }
  pid_t pid() {
    std::ifstream in(dir_ / "pid");
    pid_t p = 0;
    in >> p;
    return p;
  }
  std::optional<int> rc() {
    std::ifstream in(dir_ / "rc");
    int v = -1;
    if (in >> v) return v;
    return std::nullopt;
  }

 private:
  static inline int count_ = 0;
  std::string name_;
  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace ormek_top::testing
