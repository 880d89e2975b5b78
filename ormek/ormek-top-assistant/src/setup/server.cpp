// The local model server: finding its executable, the detached start with its log and model
// directory, the wait until it answers, the log's tail, the installed-model test, and the
// smoke test with its loading ticker.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "setup/detail.hpp"
#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_platform/process.hpp"
#include "vesk_platform/spawn.hpp"


namespace ormek_top::ai_setup {

namespace {

namespace fs = std::filesystem;
using vesk_core::Err;

// Runs the local model server for the setup: finds its executable, starts it detached, waits for
// an answer and tries a model out. A start empties the log, picks a model directory, trims the
// environment, spawns the program and then polls until it answers, exits or runs out of time; the
// failures after the spawn quote the log's tail. Both ways into a start hold the same process-wide
// lock, which start_locked relies on. The clock, sleep, chat and reachability come from seams(),
// while files and processes are used directly.
constexpr auto kAnswerWait = std::chrono::seconds(45);
// With the 45 s limit this makes at most about 60 passes.
constexpr auto kPassPause = std::chrono::milliseconds(750);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr std::string_view kNoOutput = "      (no output captured)";
constexpr size_t kTailReadBytes = size_t{1} << 20;  // the log's end that the tail is taken from

// One server start at a time in this process: two overlapping starts would share the log and
// race for the port.
std::mutex& start_lock() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex m;
  return m;
}

// Follows links, so a link to a regular file counts; an error reads as false.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The log, emptied, for the server's output; /dev/null when it cannot be made.
int open_log() {
  const fs::path path = serve_log_path();
  (void)vesk_core::create_private_dir(path.parent_path());
  // O_NONBLOCK: a FIFO put in its place never blocks the start (and is refused below).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    // Marks the log as unusable, so the code falls through to /dev/null.
    fd = -1;
  }
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);  // an older, wider file is narrowed
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag served only the open. It belongs to the open file description, which the spawned
    // server shares, so it is taken off before the descriptor is handed on.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

std::string tail_or_placeholder() {
  std::string t = serve_log_tail();
  return t.empty() ? std::string(kNoOutput) : t;
}

std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The caller must hold start_lock. Returns success only once the server answers, not merely once
// it was spawned.
vesk_core::Result<void, std::string> start_locked(const std::string& exe, const SetupSender& events) {
  const Seams s = seams();
  emit(events, "  ▶ starting ollama (" + exe + ")");
  const int log = open_log();
  const EnvFn env = [](const char* n) { return vesk_core::env_get(n); };
  const auto models = server_models_dir(env, ormek_top_assistant::dashboard().measured_free);
  vesk_platform::SpawnOptions opt;
  opt.new_session = true;
  opt.environment = server_environment(this_environment(), models);
  opt.output_fd = log;
  // Reached only when /dev/null could not be opened either.
  if (log < 0) opt.null_stdio = true;
  auto pid = vesk_platform::spawn_program({exe, "serve"}, opt);
  // The server has its own copy of the descriptor; this one would otherwise leak on each start.
  if (log >= 0) ::close(log);
  if (!pid) {
    std::string why = pid.error();
    // Drops the spawn error's own prefix, since the message below already names the executable.
    if (const std::string lead = "spawn " + exe + ": "; why.starts_with(lead)) why.erase(0, lead.size());
    return Err("could not start ollama: " + why + "\n  The binary is at " + exe +
               " — check it is executable, or start it yourself with `ollama serve`.");
  }
  const auto started = s.now();
  for (;;) {
    // The limit is tested at the top of each pass, and the program is stopped before returning, so
    // a failed start leaves no server that might answer later. The message spells out 45 s and
    // must change with kAnswerWait.
    if (s.now() - started >= kAnswerWait) {
      (void)vesk_platform::stop_program(*pid, kStopGrace);
      return Err("ollama started but never answered on " + s.ollama_base() + " within 45 s.\n" + tail_or_placeholder() +
                 "\n  Full log: " + serve_log_path().string() +
                 "\n  Try `ollama serve` in a terminal to see what it says.");
    }
    // Asked before the exit test: if something already answers at the address, the start succeeds
    // even when the new program has ended.
    if (s.ollama_reachable()) {
      // The server outlives this call, so its exit status is collected elsewhere and it does not
      // linger as a zombie.
      vesk_platform::reap_in_background(*pid);
      emit(events, "  ✓ ollama is up on :11434");
      return {};
    }
    if (auto end = vesk_platform::poll_program(*pid)) {
      return Err("ollama exited immediately (" + exit_status_text(end->exit_code, end->signal) + ").\n" +
                 tail_or_placeholder() + "\n  Full log: " + serve_log_path().string() +
                 "\n  Most often :11434 is already taken by another ollama — check with `curl " + s.ollama_base() +
                 "/api/version`.");
    }
    s.sleep(kPassPause);
  }
}

}  // namespace

// ---- the executable

std::optional<std::string> find_server(const EnvFn& env, const std::vector<fs::path>& fixed) {
  // These places come before the search path, HOME first. The first regular file wins and is
  // returned without a trial run.
  std::vector<fs::path> candidates;
  if (auto home = env("HOME"); home && !home->empty() && valid_utf8(*home))
    candidates.push_back(fs::path(*home) / ".local" / "bin" / "ollama");
  candidates.insert(candidates.end(), fixed.begin(), fixed.end());
  for (const auto& c : candidates)
    if (is_regular(c)) return c.string();
  // The search path, absolute entries only: an empty or relative entry would run whatever
  // `ollama` the current directory holds.
  const std::string path = env("PATH").value_or("");
  size_t start = 0;
  // `<=` lets the last entry, or an empty PATH, take one pass; `start` then moves past the end and
  // the loop stops. "/a::bin:/b" tries /a/ollama and /b/ollama only.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path exe = fs::path(dir) / "ollama";
    if (!is_regular(exe) || ::access(exe.c_str(), X_OK) != 0) continue;
    vesk_platform::ProcessOptions po;
    // Keeps a program that hangs or floods its output from holding up the search.
    po.timeout = std::chrono::seconds(20);
    po.max_output = 64 << 10;
    auto run = vesk_platform::run_process({exe.string(), "--version"}, po);
    if (run && run.value().exit_code == 0) return exe.string();
    return std::nullopt;  // the one the search path finds does not run
  }
  return std::nullopt;
}

std::optional<std::string> ollama_binary() {
  return find_server([](const char* n) { return vesk_core::env_get(n); },
                     {fs::path("/usr/local/bin/ollama"), fs::path("/usr/bin/ollama")});
}

// ---- start

std::optional<std::string> server_models_dir(const EnvFn& env, const FreeFn& free, const std::vector<fs::path>& fixed) {
  // The order matters: the dashboard's own setting goes before the server's.
  for (const char* name : {"ORMEK_OLLAMA_MODELS", "OLLAMA_MODELS"}) {
    auto v = env(name);
    if (v && valid_utf8(*v) && !vesk_core::trim_unicode_whitespace(*v).empty()) return v;
  }
  std::string home = "/root";
  if (auto h = env("HOME"); h && valid_utf8(*h))
    home = *h;
  else if (auto u = env("USERPROFILE"); u && valid_utf8(*u))
    home = *u;
  const fs::path default_dir = fs::path(home) / ".ollama" / "models";
  const auto home_free = free(default_dir);
  // The default stays when it has enough room, and also when its free space cannot be measured.
  if (!home_free || *home_free >= kServerMinFree) return std::nullopt;
  for (const auto& dir : fixed) {
    std::error_code ec;
    // A directory that does not exist yet is measured through its parent; if that is missing too,
    // the entry is skipped.
    const fs::path probe = fs::exists(dir, ec) ? dir : dir.parent_path();
    if (!fs::exists(probe, ec)) continue;
    const auto f = free(probe);
    if (!f || *f < kServerMinFree) continue;
    fs::create_directories(dir, ec);  // a failure is the server's to report
    return dir.string();
  }
  return std::nullopt;
}

std::optional<std::string> server_models_dir(const EnvFn& env, const FreeFn& free) {
  return server_models_dir(env, free, {fs::path(kExtraModelsDir), fs::path("/home/ollama-models")});
}

std::vector<std::string> server_environment(const std::vector<std::string>& parent,
                                            const std::optional<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& e : parent) {
    // An entry without '=' makes find return npos, and substr then takes the whole entry as the
    // name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    // The dashboard's settings carry its secrets (seeds, tokens, keys): none reach the server.
    if (name.starts_with("ORMEK_") || name.starts_with("VESK_") || name == "ANTHROPIC_API_KEY") continue;
    // The inherited value is dropped only when a new one is added below, so the server does not
    // see two. ORMEK_OLLAMA_MODELS is filtered out above, so its value arrives under this name.
    if (models && name == "OLLAMA_MODELS") continue;
    out.push_back(e);
  }
  if (models) out.push_back("OLLAMA_MODELS=" + *models);
  return out;
}

std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal) {
  if (exit_code) {
    const auto u = static_cast<uint32_t>(*exit_code);
    // A negative code has the top bit set and is shown in hex: -1 becomes 0xffffffff, while 1
    // stays 1.
    return (u & 0x80000000u) ? fmt::format("exit code: {:#x}", u) : fmt::format("exit code: {}", *exit_code);
  }
  if (signal) return fmt::format("signal: {}", *signal);
  return "exit status unknown";
}

// Waits for a start already under way in this process, up to that start's whole answer wait.
vesk_core::Result<void, std::string> start_ollama(const std::string& exe, const SetupSender& events) {
  std::lock_guard lk(start_lock());
  return start_locked(exe, events);
}

// Cheap when the server already answers. It may block for a whole start, and it reports only
// whether the server can be reached.
bool ensure_running() {
  const Seams s = seams();
  if (s.ollama_reachable()) return true;
  // A server elsewhere is not ours to start.
  if (!s.ollama_is_local()) return false;
  auto exe = ollama_binary();
  if (!exe) return false;
  {
    // Calls start_locked and not start_ollama, which would lock this same non-recursive mutex a
    // second time.
    std::lock_guard lk(start_lock());
    // Another thread may have started it while this one waited for the lock.
    if (s.ollama_reachable()) return true;
    // The receiving end is gone when the lambda returns, so the start's progress lines have no
    // reader.
    SetupSender unread = [] {
      auto [tx, rx] = setup_channel();
      return tx;
    }();
    (void)start_locked(*exe, unread);
  }
  // The start's result is dropped and the server is asked once more, so the answer reflects its
  // state now.
  return s.ollama_reachable();
}

// ---- the log

fs::path serve_log_path() { return fs::path(ormek_top_base::vesk_home()) / ".vesk" / "ormek-top-ollama-serve.log"; }

// Gives the last six lines that are not blank, each indented and cut to 200 code points. Text that
// is not valid UTF-8 gives an empty result.
std::string log_tail_of(std::string_view text) {
  if (!valid_utf8(text)) return {};
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (vesk_core::trim_unicode_whitespace(line).empty()) continue;
    kept.push_back(line);
  }
  // With nine kept lines `from` is 3, so the fourth to the ninth are shown; with six or fewer it
  // is 0, and the test keeps the unsigned subtraction from wrapping.
  const size_t from = kept.size() > 6 ? kept.size() - 6 : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += "      ";
    out += detail::first_chars(kept[i], 200);
  }
  return out;
}

std::string serve_log_tail() {
  // Never through a link, and never blocked by something that is not a file.
  const int fd = ::open(serve_log_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // A log of 3 MiB is read from offset 2 MiB; one of up to 1 MiB is read whole.
  const uint64_t from = size > kTailReadBytes ? size - kTailReadBytes : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    // An error or an early end, such as a log that shrank after fstat, keeps what was read so far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // Read from the middle: the first, partial line is not the log's.
  if (from > 0) {
    const size_t nl = text.find('\n');
    // This also removes a character split by the cut, which would make log_tail_of refuse the
    // whole text. With no newline in the part read, nothing is left.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return log_tail_of(text);
}

// ---- models

bool have_model(const std::vector<std::string>& installed, std::string_view wanted) {
  const std::string w = detail::ascii_lower(wanted);
  const bool untagged = w.find(':') == std::string::npos;
  for (const auto& name : installed) {
    const std::string n = detail::ascii_lower(name);
    if (n == w || (untagged && n == w + ":latest")) return true;
  }
  return false;
}

// ---- smoke test

void loading_ticker(const std::atomic<bool>& stop, SetupSender events, std::string model) {
  const Seams s = seams();
  const auto started = s.now();
  for (;;) {
    if (stop.load()) return;
    s.sleep(std::chrono::milliseconds(250));
    // Tested again after the sleep, so that no loading line is sent once the reply has arrived
    // during it.
    if (stop.load()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.now() - started).count();
    // Polling every 250 ms lands in each whole second; only 15, 30, 45 and so on print, and second
    // 0 is left out.
    if (secs <= 0 || secs % 15 != 0) continue;
    emit(events, fmt::format("    … still loading {} ({}s)", model, secs));
    // Moves past the second just reported, which further polls would print again.
    s.sleep(std::chrono::seconds(1));
  }
}

vesk_core::Result<void, std::string> smoke_test(const std::string& model, const SetupSender& events) {
  const Seams s = seams();
  emit(events,
       "  · loading " + model + " to prove it runs here (first load reads several GB — can take a few minutes)");
  const auto started = s.now();
  std::atomic<bool> stop{false};
  std::thread ticker;
  try {
    // Arguments are copied into the thread; cref passes the flag itself, as an atomic cannot be
    // copied.
    ticker = std::thread(loading_ticker, std::cref(stop), events, model);
  } catch (const std::system_error&) {
    // No thread: the test runs without its loading lines.
  }
  auto reply = s.chat(model, {}, "Reply with the single word: READY", "");
  // Set and joined before either outcome is handled, so no loading line follows the result and
  // `stop` outlives its reader. The join may wait for the ticker's current sleep.
  stop = true;
  if (ticker.joinable()) ticker.join();
  if (!reply) return Err(reply.error());
  // A reply that is not UTF-8 is shown as empty quotes. The text is only displayed, not compared
  // with READY: getting a reply is what passes the test.
  std::string shown(
      detail::first_chars(valid_utf8(reply.value()) ? std::string_view(reply.value()) : std::string_view(), 60));
  // Keeps the status on one line when the model answers with several.
  for (char& c : shown)
    if (c == '\n') c = ' ';
  const double secs = std::chrono::duration<double>(s.now() - started).count();
  emit(events, fmt::format("  ✓ {} answered in {:.0f}s — \"{}\"", model, secs, shown));
  return {};
}

}  // namespace ormek_top::ai_setup
