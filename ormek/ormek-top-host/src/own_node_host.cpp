// Hosting the node: in this process under the folder's lock (run_here, run_headless,
// run_child), or as a child of this executable in its own process group (spawn_child,
// stop_child, NodeHost, screen_start).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <fstream>

#include <fmt/format.h>

#include "ormek_top_host/release_threads.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_node/cli/cli.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_platform/signals.hpp"

namespace ormek_top::own_node {

std::atomic<bool> DISK_STOP{false};

namespace {

std::once_flag g_own_stop_once;
std::mutex g_host_mu;
std::unique_ptr<NodeHost> g_host;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string err_text(int e) { return std::strerror(e); }

// The node's data directory as run_here sees it: ORMEK_DB_PATH unless unset or blank.
fs::path run_dir() {
  auto v = env_overlay::get("ORMEK_DB_PATH");
  if (!v || !valid_utf8(*v)) return ".";
  for (char c : *v)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return fs::path(*v);
  return ".";
}

// The folder's one-node lock: held (fd >= 0), held elsewhere (75), or unguarded (-1).
struct FolderLock {
  int fd = -1;
  bool held_elsewhere = false;
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

void take_lock(const fs::path& d, FolderLock& out) {
  const fs::path p = d / "ormek-top-node.lock";
  // The file may be deleted or replaced between open and lock; the lock counts only when
  // it is on the file the path names afterwards.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "⚠ ormek-top node: cannot open %s (%s) — running without the one-node-per-folder guard\n",
                   p.c_str(), err_text(errno).c_str());
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        std::fprintf(stderr, "⏸ ormek-top node: another node already runs on %s — not starting a second one (nothing written)\n",
                     d.c_str());
        out.held_elsewhere = true;
        return;
      }
      std::fprintf(stderr, "⚠ ormek-top node: cannot lock %s (%s) — running without the one-node-per-folder guard\n",
                   p.c_str(), err_text(e).c_str());
      return;
    }
    struct stat a{}, b{};
    if (::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      out.fd = fd;
      return;
    }
    ::close(fd);
  }
  std::fprintf(stderr, "⚠ ormek-top node: cannot lock %s (%s) — running without the one-node-per-folder guard\n",
               p.c_str(), "the lock file keeps being replaced");
}

std::mutex g_program_mu;
fs::path g_test_program;

fs::path child_program() {
  {
    std::lock_guard l(g_program_mu);
    if (!g_test_program.empty()) return g_test_program;
  }
  std::error_code ec;
  if (auto p = self_update::install_path(); p && fs::exists(*p, ec)) return *p;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
  return "ormek-top";
}

void parent_watch_thread(std::optional<uint32_t> screen_pid) {
  const std::string reason = watch_parent_input(STDIN_FILENO, screen_pid);
  std::fprintf(stderr, "⏹ ormek-top node: the screen closed (%s) — stopping (state snapshot first)\n", reason.c_str());
  request_own_stop();
  std::this_thread::sleep_for(std::chrono::seconds(40));
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

// ---- Child

Child::Child(Child&& o) noexcept : pid(o.pid), pidfd(o.pidfd), stdin_fd(o.stdin_fd) {
  o.pid = -1;
  o.pidfd = o.stdin_fd = -1;
}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_handles();
    pid = o.pid;
    pidfd = o.pidfd;
    stdin_fd = o.stdin_fd;
    o.pid = -1;
    o.pidfd = o.stdin_fd = -1;
  }
  return *this;
}
void Child::close_handles() {
  if (pidfd >= 0) ::close(pidfd);
  if (stdin_fd >= 0) ::close(stdin_fd);
  pidfd = stdin_fd = -1;
}

std::optional<int> Child::try_wait() {
  if (pid <= 0) return std::nullopt;
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r != pid) return std::nullopt;
  pid = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

// ---- the process's own stop

void request_own_stop() {
  std::call_once(g_own_stop_once, [] { vesk_platform::signals::dispatcher().deliver(vesk_platform::signals::kCtrlBreak); });
}

bool is_child() {
  const char* v = std::getenv("ORMEK_TOP_NODE_CHILD");
  return v && std::string_view(v) == "1";
}

bool screen_alive(uint32_t pid) {
  if (pid == 0) return false;
  const int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  ::close(fd);
  return r == 0;
}

int run_here() {
  const fs::path d = run_dir();
  FolderLock lock;
  take_lock(d, lock);
  if (lock.held_elsewhere) return kExitLockHeld;
  const bool filled = env_overlay::exists("ORMEK_TOP_FILLED");
  if (auto r = disk_guard::check_start(d, filled)) {
    std::fprintf(stderr, "⏸ ormek-top node: %s\n", r->c_str());
    return kExitDisk;
  }
  disk_guard::watch(d, filled);
  if (const std::string a = api_from_money_api(); !a.empty()) {
    std::ofstream out(d / "ormek-top-node.api", std::ios::binary | std::ios::trunc);
    out << a;
  }
  const int code = ormek_node::node_main({"ormek-node", "start"});
  return DISK_STOP.load() ? kExitDisk : code;
}

std::optional<uint32_t> screen_pid_from_env() {
  const char* v = std::getenv("ORMEK_TOP_SCREEN_PID");
  if (!v) return std::nullopt;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

int run_child() {
  const auto screen = screen_pid_from_env();
  try {
    std::thread(parent_watch_thread, screen).detach();
  } catch (const std::exception&) {
    // The node runs without the watch.
  }
  return run_here();
}

int run_headless(const std::vector<std::string>& args) {
  std::set_terminate([] {
    ormek_top_base::boot_trace("PANIC: " +
                               ormek_top_base::current_exception_text("terminate called", "unknown exception"));
    std::abort();
  });
  auto plan = prepare();
  if (!plan.ok()) {
    std::fprintf(stderr, "ormek-top: cannot prepare the node's data folder: %s\n", plan.error().c_str());
    return kExitPrepareFailed;
  }
  // This is the main thread and the node has not started: the node reads its settings
  // from the process environment.
  env_overlay::apply_to_process();
  const Plan& p = plan.value();
  std::fprintf(stderr, "ormek-top %s: running the node (%s) — data %s, API %s\n", std::string(kVersion).c_str(),
               p.filled ? "follower settings filled in by ormek-top" : "configured by the environment",
               p.data_dir.c_str(), p.api.empty() ? "off" : p.api.c_str());
  std::string reason;
  auto blank = [](const char* n) {
    auto v = env_overlay::get(n);
    if (!v || !valid_utf8(*v)) return true;
    for (char c : *v)
      if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
  };
  const auto producer = env_overlay::get("ORMEK_PRODUCER");
  std::error_code ec;
  const std::optional<fs::path> install = self_update::install_path();
  bool in_target = false;
  if (install)
    for (const auto& part : *install) in_target = in_target || part == "target";
  bool via_symlink = false;
  if (!args.empty()) {
    fs::path prog = args[0];
    if (std::distance(prog.begin(), prog.end()) < 2) {
      const char* path = std::getenv("PATH");
      std::string_view ps = path ? path : "";
      fs::path found;
      while (!ps.empty() && found.empty()) {
        const auto c = ps.find(':');
        const fs::path cand = fs::path(ps.substr(0, c)) / prog;
        if (fs::is_regular_file(cand, ec)) found = cand;
        ps = c == std::string_view::npos ? std::string_view() : ps.substr(c + 1);
      }
      prog = found;
    }
    via_symlink = !prog.empty() && fs::is_symlink(fs::symlink_status(prog, ec));
  }
  if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--no-update") != args.end()) reason = "--no-update";
  else if (env_overlay::get("ORMEK_TOP_NO_AUTOUPDATE") == std::optional<std::string>("1")) reason = "ORMEK_TOP_NO_AUTOUPDATE=1";
  else if (!p.filled) reason = "it is configured by its environment, so its operator deploys it";
  else if (!blank("ORMEK_PRODUCER_SQISIGN_SK_HEX") || !blank("ORMEK_FINALITY_SIGN_SEED") ||
           producer == std::optional<std::string>("1"))
    reason = "this process holds a block-maker key";
  else if (via_symlink) reason = "the program was started through a symlink";
  else if (!install || install->empty()) reason = "its install path is unknown";
  else if (in_target) reason = "the program lives in a build folder (target/)";
  std::atomic<bool> update_stop{false};
  std::optional<std::thread> updates;
  if (!reason.empty()) {
    std::fprintf(stderr, "ormek-top: no automatic updates on this node — %s\n", reason.c_str());
  } else {
    std::fprintf(stderr, "ormek-top: checks the signed release channel itself — first in ~10 min, then every ~6 h\n");
    try {
      updates.emplace([&update_stop] { release_threads::headless_update_loop(&update_stop); });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  const int result = run_here();
  // Read before the loop is told to end: a release installed after the node stopped for
  // another reason waits for the next start instead.
  const std::optional<std::string> staged = update_pending();
  update_stop.store(true);
  if (updates) updates->join();  // a check under way ends within its own time-outs
  if (!staged) return result;
  std::fprintf(stderr, "ormek-top: node stopped for the update — restarting as v%s\n", staged->c_str());
  self_update::relaunch_new_binary(*staged);
  std::fprintf(stderr, "ormek-top: could not start v%s in place — exiting so the service manager starts the program again\n",
               staged->c_str());
  return kExitRelaunchFailed;
}

// ---- the child process

void set_child_program_for_tests(fs::path program) {
  std::lock_guard l(g_program_mu);
  g_test_program = std::move(program);
}

vesk_core::Result<Child, std::string> spawn_child(const Plan& plan) {
  std::error_code ec;
  if (fs::exists(plan.log, ec) && fs::file_size(plan.log, ec) > (uint64_t{64} << 20) && !ec) {
    fs::path old = plan.log;
    old.replace_extension("log.1");
    fs::rename(plan.log, old, ec);
  }
  const int log = ::open(plan.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return vesk_core::Err(err_text(errno));
  const std::string banner = fmt::format("\n──── ormek-top {} starts its node ────\n", kVersion);
  [[maybe_unused]] auto w = ::write(log, banner.data(), banner.size());
  const int log2 = ::fcntl(log, F_DUPFD_CLOEXEC, 3);
  if (log2 < 0) {
    const int e = errno;
    ::close(log);
    return vesk_core::Err(err_text(e));
  }
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(log);
    ::close(log2);
    return vesk_core::Err(err_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, log, 1);
  posix_spawn_file_actions_adddup2(&fa, log2, 2);
  posix_spawn_file_actions_addchdir_np(&fa, plan.data_dir.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&at, &defaults);

  const std::string prog = child_program().string();
  // The child runs the node on the prepared settings; the mining wallet seed stays here.
  const auto env = env_overlay::child_environment(
      {{"ORMEK_TOP_NODE_CHILD", "1"}, {"ORMEK_TOP_SCREEN_PID", std::to_string(::getpid())}}, {"ORMEK_MINE_SEED"});
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &at, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  ::close(log);
  ::close(log2);
  if (rc != 0) {
    ::close(in[1]);
    return vesk_core::Err(err_text(rc));
  }
  Child c;
  c.pid = pid;
  c.pidfd = pidfd_open(pid);
  c.stdin_fd = in[1];
  return c;
}

namespace {

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this process: the
// signal is blocked on this thread for the write, and one the write raised is taken back
// (one that was already pending stays pending).
void write_without_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, n);
  if (w < 0 && errno == EPIPE && !was_pending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void stop_child(Child& child, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (child.pid > 0) ::kill(-child.pid, SIGTERM);
  if (child.stdin_fd >= 0) {
    // The TERM may already have ended the child and closed its end of the pipe.
    write_without_sigpipe(child.stdin_fd, "stop\n", 5);
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
  }
  while (child.pid > 0) {
    if (child.try_wait()) break;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      ::kill(child.pid, SIGKILL);
      int st = 0;
      while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
      }
      child.pid = -1;
      break;
    }
    if (child.pidfd >= 0) {
      pollfd p{child.pidfd, POLLIN, 0};
      ::poll(&p, 1, 200);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  child.close_handles();
}

// ---- the host

NodeHost::NodeHost(Plan plan, std::shared_ptr<ChildSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                   std::optional<std::thread> thread)
    : plan_(std::move(plan)), slot_(std::move(slot)), stop_(std::move(stop)), thread_(std::move(thread)) {}

NodeHost::~NodeHost() { stop(std::chrono::seconds(30)); }

void NodeHost::stop(std::chrono::milliseconds timeout) {
  stop_->store(true);
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  std::optional<Child> c;
  {
    std::lock_guard l(slot_->mu);
    c = std::move(slot_->child);
    slot_->child.reset();
  }
  if (c) stop_child(*c, timeout);
  status::set_phase(0);
}

void screen_start() {
  if (!enabled()) return;
  auto plan = prepare();
  if (!plan.ok()) {
    status::set_phase(3);
    status::set_message("cannot make the node's data folder: " + plan.error());
    return;
  }
  const Plan p = plan.value();
  status::set_log(p.log.string());
  ormek_top_base::boot_trace(fmt::format("own node: data {} · API {} · log {} · {}", p.data_dir.string(), p.api,
                                         p.log.string(), p.filled ? "user settings" : "configured by env"));
  auto slot = std::make_shared<ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> t;
  try {
    t.emplace([p, slot, stop] {
      pthread_setname_np(pthread_self(), "own-node");
      supervise(p, slot, stop);
    });
  } catch (const std::exception&) {
  }
  auto host = std::make_unique<NodeHost>(p, slot, stop, std::move(t));
  std::lock_guard l(g_host_mu);
  g_host = std::move(host);  // an earlier host stops here, under the lock
}

std::unique_ptr<NodeHost> take_host() {
  std::lock_guard l(g_host_mu);
  return std::move(g_host);
}

bool hosting() {
  std::lock_guard l(g_host_mu);
  return g_host != nullptr;
}

void screen_stop_at_exit() {
  auto h = take_host();
  if (h) h->stop(std::chrono::seconds(30));
}

std::optional<std::string> screen_log() {
  std::lock_guard l(g_host_mu);
  if (!g_host) return std::nullopt;
  return g_host->plan().log.string();
}

void stop_before_update() {
  if (!hosting()) return;
  std::printf("  stopping your node before the update (it writes its state first, up to 30 s)…\n");
  std::fflush(stdout);
  screen_stop_at_exit();
}

}  // namespace ormek_top::own_node
