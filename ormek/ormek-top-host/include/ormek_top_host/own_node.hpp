// The dashboard's own node: its settings and data directory (prepare), hosting it in this
// process (run_headless, run_here) or as a supervised child of this executable
// (screen_start, NodeHost), its status record, and setting its chain data aside.
//
// Threading: prepare runs on one thread at a time; it writes the settings through the
// environment overlay (env_overlay.hpp), which the headless run applies to the process
// before the node starts and the child receives as its environment. The host slot and
// each host's child slot are mutex-guarded (lock order: host slot, then child slot). The
// status record's scalars are relaxed atomics; its texts have their own mutexes.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::own_node {

namespace fs = std::filesystem;

inline constexpr std::string_view kNetworkId = "ormek-g3";
inline constexpr std::string_view kVersion = "10.8.4";

// Exit codes of a process that runs the node.
inline constexpr int kExitPrepareFailed = 1;
inline constexpr int kExitLockHeld = 75;
inline constexpr int kExitRelaunchFailed = 76;
inline constexpr int kExitDisk = 77;

// ---- settings and data directory

struct Plan {
  fs::path data_dir;
  std::string api;  // "http://127.0.0.1:<port>", or empty
  fs::path log;     // data_dir / "ormek-top-node.log"
  bool filled = false;
};

// ORMEK_TOP_NODE: nothing when unset or not UTF-8; false for exactly "0", "no", "off",
// "false" after trimming (case-sensitive), true otherwise (empty included).
std::optional<bool> env_choice();
// env_choice, else the mode file (trimmed "light" = off), else on.
bool enabled();
fs::path mode_file();
// Writes the mode file through its ".mode.tmp" sibling; errors are dropped.
void write_mode(std::string_view text);
fs::path default_data_dir();
// The dashboard's block store path (ORMEK_TOP_DB, else LOCALAPPDATA/HOME/USERPROFILE
// joined with "ormek-top-blocks.db").
fs::path top_db_path();

// Fills the node's unset settings (or takes the user's), see the module's tests for the
// table. Errors: creating the default data directory.
vesk_core::Result<Plan, std::string> prepare();
// Sets `name` when it does not exist (in the overlay or the environment) and notes it.
void set_default(std::string_view name, std::string_view value);
void note_filled(std::string_view name);
std::vector<std::string> filled_names();
std::vector<std::pair<std::string, fs::path>> follower_secret_paths(const fs::path& dir);
void own_keys(const fs::path& dir);
// "http://127.0.0.1:" + the text after the last ':' of trimmed ORMEK_MONEY_API, or "".
std::string api_from_money_api();
// The defaults table, in order (34 entries).
const std::vector<std::pair<std::string_view, std::string>>& defaults_table();
// The 15 names a relaunch without ORMEK_TOP_FILLED clears before the table's.
const std::vector<std::string_view>& fallback_names();
// Free-port searches (tests call them with a relay port of their choice).
uint16_t pick_p2p_port();
uint16_t pick_money_port(uint16_t relay_port);

// ---- hosting

extern std::atomic<bool> DISK_STOP;

// A child process of this executable: its pid (also its process group), a pidfd to wait
// on, and the writing end of its standard input.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child() { close_handles(); }  // does not stop the process
  void close_handles();
  // Without waiting: the exit status (the code, or 128 + signal) once it has ended.
  std::optional<int> try_wait();
};

bool is_child();
int run_child();
int run_here();
int run_headless(const std::vector<std::string>& args);
vesk_core::Result<Child, std::string> spawn_child(const Plan& plan);
// Tests: the program spawn_child starts (empty: the install path again).
void set_child_program_for_tests(fs::path program);
void stop_child(Child& child, std::chrono::milliseconds timeout);
bool screen_alive(uint32_t pid);
// Sends one console break (Ctrl-Break) to this process's node, once per process.
void request_own_stop();

struct ChildSlot {
  std::mutex mu;
  std::optional<Child> child;
};

class NodeHost {
 public:
  NodeHost(Plan plan, std::shared_ptr<ChildSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
           std::optional<std::thread> thread);
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;
  ~NodeHost();  // stop(30 s)
  void stop(std::chrono::milliseconds timeout);
  void raise_stop() { stop_->store(true); }
  const Plan& plan() const { return plan_; }

 private:
  Plan plan_;
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
};

void screen_start();
void screen_stop_at_exit();
std::optional<std::string> screen_log();
void stop_before_update();
bool hosting();

// One headless update step: nothing when no newer release, the installed release's
// description, or an error text.
vesk_core::Result<std::optional<std::string>, std::string> headless_update_once();
// The installed release waiting for the restart (first writer wins).
bool set_update_pending(std::string description);
std::optional<std::string> update_pending();
// Takes the host out of the slot (nothing when empty).
std::unique_ptr<NodeHost> take_host();

// Supervisor timing, scaled down only by tests (1 = real time).
struct SupervisorClock {
  std::chrono::milliseconds slice{200};
  int backoff_divisor = 1;  // the 5/15/60/300 s delays are divided by this
};
void set_supervisor_clock_for_tests(SupervisorClock c);
// 5, 15, 60, then 300 seconds.
uint64_t backoff_secs(uint32_t restart_index);
// "exit code: {}", in hex with 0x when the top bit is set.
std::string exit_status_text(int code);
// The supervisor's loop (thread "own-node").
void supervise(Plan plan, std::shared_ptr<ChildSlot> slot, std::shared_ptr<std::atomic<bool>> stop);

// ---- the child's parent watch

// Reasons are returned for tests; the real watcher then stops the node and exits.
std::optional<uint32_t> screen_pid_from_env();
std::string watch_parent_input(int fd, std::optional<uint32_t> screen_pid);

// ---- status polling

std::optional<std::string> get_json_text(const std::string& url);
bool poll(const std::string& api, bool fetch_settled);
// What a poll does with the answers it got (each the body text, or none when that request
// failed; `recent` none when settled blocks were not asked for): false, and nothing
// changed, when the integrity answer is missing or is not JSON.
bool apply_poll_answers(const std::string& api, const std::optional<std::string>& integrity,
                        const std::optional<std::string>& topology, const std::optional<std::string>& certificate,
                        const std::optional<std::string>& queue, const std::optional<std::string>& recent);
std::string api();
std::optional<std::string> caught_up_api();
void read_boot_progress(const fs::path& data_dir);
std::string last_log_line_full(const fs::path& log);
std::string last_log_line(const fs::path& log);
// The node name kept in a node-id file ("ormek-top-" and 64 hex digits, spaces around it
// ignored), none when the file is missing or holds anything else.
std::optional<std::string> read_node_id(const fs::path& file);
// The local node's peer id from its peer-id file ("12D3Koo…", at least 46 letters and
// digits), none when the file is missing or holds anything else.
std::optional<std::string> read_peer_id(const fs::path& file);

// ---- chain data aside, light and full mode

vesk_core::Result<fs::path, std::string> move_chain_aside(const fs::path& data_dir);
vesk_core::Result<fs::path, std::string> set_damaged_chain_aside(const fs::path& data_dir, std::string_view said);
bool damaged_block_file(std::string_view text, bool filled);
std::string toggle_light_mode();
// Whether toggle_light_mode would now stop a node this dashboard runs.
bool light_mode_stops_node();

}  // namespace ormek_top::own_node

namespace ormek_top::own_node::status {

uint8_t phase();
void set_phase(uint8_t v);
uint64_t pid();
void set_pid(uint64_t v);
uint64_t peers();
void set_peers(uint64_t v);
uint64_t height();
void set_height(uint64_t v);
uint64_t settled();
void set_settled(uint64_t v);
uint64_t retry_at();
void set_retry_at(uint64_t v);
std::pair<uint64_t, uint64_t> boot();
void set_boot(uint64_t done, uint64_t total);
uint64_t restarts();
void add_restart();
uint64_t net_tip();
void raise_net_tip(uint64_t v);
void request_resync();
bool take_resync();
uint64_t lag();

void set_identity(std::string v);
std::string identity();
void set_message(std::string v);
std::string message();
void set_log(std::string v);
std::string log();
void set_polled_api(std::string v);
std::string polled_api();
// The queue report as JSON text.
void set_queue(std::optional<std::string> v);
std::optional<std::string> queue();

inline constexpr size_t kSettledCap = 8192;
void push_settled(uint64_t height, const std::array<uint8_t, 32>& hash);
uint64_t settled_top();
std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height);
size_t settled_count();

std::optional<std::string> line();

// Tests: everything back to the start (phase 0, zeros, empty texts).
void reset_for_tests();

}  // namespace ormek_top::own_node::status
