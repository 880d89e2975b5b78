// The own-node supervisor (thread "own-node"): starts the child, restarts it with back-off,
// handles the codes of another window's node (75) and of a full disk (77), sets a damaged
// block file aside once, re-syncs on request and polls the node's API every two seconds.
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_base/text_util.hpp"

namespace ormek_top::own_node {

namespace {

// Guards the clock settings. A Supervisor copies them once when it is built, so a test has to set
// them before it calls supervise.
std::mutex g_clock_mu;
SupervisorClock g_clock;

SupervisorClock clock_now() {
  std::lock_guard l(g_clock_mu);
  return g_clock;
}

uint64_t unix_now() { return static_cast<uint64_t>(std::time(nullptr)); }

using Steady = std::chrono::steady_clock;

// The loop state of one supervising thread, used without locks. Only slot, under its mutex, and
// the atomic stop flag are shared with other threads.
struct Supervisor {
  Supervisor(Plan p, std::shared_ptr<ChildSlot> s, std::shared_ptr<std::atomic<bool>> f)
      : plan(std::move(p)), slot(std::move(s)), stop(std::move(f)) {}
  Plan plan;
  std::shared_ptr<ChildSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
  SupervisorClock clk = clock_now();
  // Position on the back-off schedule for a child that ran and exited. It goes back to 0 after a
  // long run, a re-sync, a full disk or a damaged block file set aside.
  uint32_t restart_index = 0;
  // Back-off positions of failed starts and of starts refused by another window's lock
  // (each on the same 5/15/60/300 s schedule, back to the start once a child runs).
  uint32_t spawn_failures = 0;
  uint32_t lock_refusals = 0;
  Steady::time_point run_started = Steady::now();
  Steady::time_point next_start = Steady::now();
  std::optional<Steady::time_point> last_full_poll;
  // Set while the node of another window holds the lock. Polls then go to that address, and a
  // re-sync is refused because the data is in use there.
  std::optional<std::string> foreign_api;
  // Not reset anywhere, so one supervisor tries at most once to set a damaged block file aside,
  // and repeated damage cannot cause download after download.
  bool set_aside_tried = false;
  std::string log_text = plan.log.string();

  // Shortens the waits for tests: 5 s with a divisor of 100 becomes 50 ms. A divisor below 1
  // counts as 1.
  std::chrono::milliseconds scaled(uint64_t secs) const {
    return std::chrono::milliseconds(secs * 1000 / static_cast<uint64_t>(std::max(1, clk.backoff_divisor)));
  }

  // Waits `slices` slices; false when the stop flag ended the wait.
  bool wait_slices(uint64_t slices) {
    // Sleeping in slices lets a stop request take effect within about one slice, however long the
    // whole wait is.
    for (uint64_t i = 0; i < slices; ++i) {
      if (stop->load()) return false;
      std::this_thread::sleep_for(clk.slice);
    }
    return !stop->load();
  }

  void resync() {
    if (foreign_api) {
      ormek_top_base::log_line("[own-node] re-sync asked, but this node runs from another ormek-top window");
      return;
    }
    std::optional<Child> c;
    {
      std::lock_guard l(slot->mu);
      // The child is taken out under the lock but stopped after its release, so other users of the
      // slot do not wait for the shutdown. It must be stopped before its chain data is moved.
      c = std::move(slot->child);
      slot->child.reset();
    }
    if (c) stop_child(*c, std::chrono::seconds(60));
    status::set_pid(0);
    auto moved = move_chain_aside(plan.data_dir);
    if (!moved.ok())
      ormek_top_base::log_line(fmt::format(
          "[own-node] re-sync: could not move the chain data aside ({}) — restarting on what it has", moved.error()));
    else
      ormek_top_base::log_line(fmt::format("[own-node] re-sync from block 0 — the previous chain data is kept in {}",
                                           moved.value().string()));
    status::set_height(0);
    status::set_settled(0);
    status::set_phase(1);
    // Makes the next round start the child at once, whether or not the move worked.
    next_start = Steady::now();
    restart_index = 0;
  }

  // False when the thread must end.
  bool handle_exit(int code) {
    if (code == kExitLockHeld) {
      std::ifstream in(plan.data_dir / "ormek-top-node.api", std::ios::binary);
      std::string a((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string t(text::trim(a));
      // Without an address in the file, foreign_api stays empty and the polls go to plan.api.
      foreign_api = t.empty() ? std::nullopt : std::optional<std::string>(t);
      status::set_log(fmt::format("{} · this node runs from another ormek-top window", log_text));
      // Lock refusals wait on their own counter (5, 15, 60, then 300 s) and do not count as
      // restarts. The wait is only noted in next_start, so polling goes on meanwhile.
      next_start = Steady::now() + scaled(backoff_secs(lock_refusals));
      lock_refusals += 1;
      return true;
    }
    if (code == kExitDisk) {
      foreign_api.reset();
      status::set_log(log_text);
      status::set_height(0);
      status::set_peers(0);
      status::set_phase(3);
      const auto v = env_overlay::get(disk_guard::kFloorVar);
      const auto floor = v ? disk_guard::start_floor(std::string_view(*v)) : disk_guard::start_floor(std::nullopt);
      if (auto free = disk_guard::measured_free(plan.data_dir))
        status::set_message(disk_guard::refusal_short(*free, floor.value_or(disk_guard::kDefaultFloor)));
      else
        status::set_message("the node stopped: the disk that holds its data is nearly full");
      // A full disk is checked again at a fixed 60 s without growing back-off. next_start uses the
      // steady clock, while retry_at is wall-clock time for the countdown in the status line.
      next_start = Steady::now() + scaled(60);
      status::set_retry_at(unix_now() + 60);
      restart_index = 0;
      return true;
    }
    lock_refusals = 0;
    foreign_api.reset();
    status::set_log(log_text);
    // A run of more than 600 s counts as a good one, so the next exit starts again at the 5 s
    // delay.
    if (Steady::now() - run_started >= scaled(600) + std::chrono::milliseconds(1)) restart_index = 0;
    status::add_restart();
    // Clears the figures of the ended process so that they are not shown as current.
    status::set_height(0);
    status::set_peers(0);
    status::set_boot(0, 0);
    const std::string last = last_log_line(plan.log);
    const std::string exit_text = exit_status_text(code);
    std::string msg = fmt::format("exited ({}){}", exit_text, last.empty() ? "" : ": " + last);
    // The damage test gets the longer text because the cut at 160 characters could lose the part
    // it needs. The short line goes into the status message.
    const std::string full = last_log_line_full(plan.log);
    if (!set_aside_tried && damaged_block_file(full, plan.filled)) {
      // Set before the attempt, so a failed one is not repeated either.
      set_aside_tried = true;
      auto kept = set_damaged_chain_aside(plan.data_dir, full);
      if (kept.ok()) {
        ormek_top_base::log_line(fmt::format(
            "[own-node] block file damaged — set aside as {} (kept); syncing again from the network. The node said: {}",
            kept.value().string(), full));
        status::set_message(
            fmt::format("your block file was damaged — kept as {} · downloading the chain again", kept.value().string()));
        status::set_phase(1);
        next_start = Steady::now();
        restart_index = 0;
        return true;
      }
      ormek_top_base::log_line(
          fmt::format("[own-node] block file damaged but NOT set aside: {}. The node said: {}", kept.error(), full));
      msg = fmt::format(
          "your block file is damaged and was not set aside: {} — free some disk space, then press [Y] twice",
          kept.error());
    }
    status::set_phase(3);
    status::set_message(msg);
    const uint64_t delay = backoff_secs(restart_index);
    status::set_retry_at(unix_now() + delay);
    ormek_top_base::log_line(
        fmt::format("[own-node] node exited ({}) — restarting in {}s; last log line: {}", exit_text, delay, last));
    const auto wait = scaled(delay);
    // Turns the delay into slices: 5 s in slices of 100 ms makes 50. The minimum of 1 ms avoids a
    // division by zero.
    const uint64_t slices = static_cast<uint64_t>(wait / std::max(clk.slice, std::chrono::milliseconds(1)));
    if (!wait_slices(slices)) return false;
    // Raised after the wait, so the first exit waits 5 s and the next one 15 s.
    restart_index += 1;
    return true;
  }

  // Each round starts a child if one is due, looks for an exit, polls the API, waits ten slices
  // and then serves a re-sync request.
  void run() {
    if (stop->load()) return;
    // A request made before the start is served before the first child opens the chain data.
    if (status::take_resync()) resync();
    for (;;) {
      {
        std::lock_guard l(slot->mu);
        // The slot is tested and filled under one lock, so a second child is not started beside a
        // running one.
        if (!slot->child && Steady::now() >= next_start) {
          auto c = spawn_child(plan);
          if (!c.ok()) {
            status::set_phase(3);
            status::set_message("could not start: " + c.error());
            const uint64_t delay = backoff_secs(spawn_failures++);
            next_start = Steady::now() + scaled(delay);
            status::set_retry_at(unix_now() + delay);
          } else {
            spawn_failures = 0;
            status::set_pid(static_cast<uint64_t>(c.value().pid));
            slot->child.emplace(std::move(c).value());
            // While another window's node is in use, the phase set by its polls stays, since this
            // child may be refused by the lock again.
            if (!foreign_api) status::set_phase(1);
            status::set_retry_at(0);
            run_started = Steady::now();
          }
        }
      }
      std::optional<int> exited;
      {
        std::lock_guard l(slot->mu);
        if (slot->child) {
          exited = slot->child->try_wait();
          if (exited) {
            slot->child.reset();
            status::set_pid(0);
          }
        }
      }
      if (exited) {
        // An exit during shutdown is expected, so it is neither reported nor followed by a
        // restart.
        if (stop->load()) return;
        if (!handle_exit(*exited)) return;
        continue;
      }
      const std::string target = foreign_api.value_or(plan.api);
      if (!target.empty()) {
        // The recent blocks are asked for at most once in five seconds; the other answers are
        // fetched every round.
        bool full = !last_full_poll || Steady::now() - *last_full_poll >= std::chrono::seconds(5);
        if (full) last_full_poll = Steady::now();
        if (poll(target, full)) {
          status::set_boot(0, 0);
        } else if (!foreign_api) {
          read_boot_progress(plan.data_dir);
          // No answer normally means the node is still starting. Phase 3 is kept, so the stop
          // message and countdown stay visible until the next start.
          if (status::phase() != 3) status::set_phase(1);
        } else {
          // The other window's node no longer answers, so the wait for the lock is cut short and
          // this window tries to start its own child at once.
          foreign_api.reset();
          status::set_log(log_text);
          next_start = Steady::now();
          lock_refusals = 0;
        }
      }
      if (!wait_slices(10)) return;
      if (status::take_resync()) resync();
    }
  }
};

}  // namespace

void set_supervisor_clock_for_tests(SupervisorClock c) {
  std::lock_guard l(g_clock_mu);
  g_clock = c;
}

// Gives 5, 15 and 60 seconds for positions 0 to 2 and 300 from there on, so the counters may grow
// freely.
uint64_t backoff_secs(uint32_t restart_index) {
  static constexpr uint64_t kDelays[] = {5, 15, 60};
  return restart_index < 3 ? kDelays[restart_index] : 300;
}

// A code with the top bit set is shown in hexadecimal: -1 gives "0xffffffff", while 77 stays "77".
std::string exit_status_text(int code) {
  const auto u = static_cast<uint32_t>(code);
  if (u & 0x80000000u) return fmt::format("exit code: 0x{:x}", u);
  return fmt::format("exit code: {}", code);
}

// Runs on the calling thread and returns only once the stop flag is seen. It does not stop a child
// still in the slot; that is left to whoever shares the slot.
void supervise(Plan plan, std::shared_ptr<ChildSlot> slot, std::shared_ptr<std::atomic<bool>> stop) {
  Supervisor s(std::move(plan), std::move(slot), std::move(stop));
  s.run();
}

}  // namespace ormek_top::own_node
