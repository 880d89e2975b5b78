#include "ormek_top_sync/block_sync/session.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ormek_sync/settings.hpp"
#include "ormek_top_sync/block_sync/commit.hpp"
#include "ormek_top_sync/block_sync/ledger.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::block_sync {

namespace {

// Session threads started and not yet ended. A thread is counted before it starts; a
// thread that cannot start ends the process, so no count is left behind.
std::atomic<size_t> g_running{0};

[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace

SessionSeams SessionSeams::production() {
  SessionSeams s;
  s.driver = DriverSeams::production();
  s.oracle = [](std::shared_ptr<const std::atomic<bool>> stop) { return TipOracleSeams::production(std::move(stop)); };
  s.workers = ormek_sync::settings::worker_threads();
  s.start_ledger = ledger::ensure_running;
  const auto snap = vesk_core::env_get("ORMEK_SNAP");
  s.snap_set = recent_only_at_launch(false, snap && vesk_core::is_valid_utf8(*snap)
                                                ? std::optional<std::string_view>(*snap)
                                                : std::nullopt);
  return s;
}

P2PBlockSync P2PBlockSync::launch_src(StoreSource source, bool recent_only, SessionSeams seams) {
  P2PBlockSync h;
  h.flags_ = std::make_shared<SessionFlags>();
  h.flags_->recent_only = recent_only || seams.snap_set;
  h.oracle_stop_ = std::make_shared<std::atomic<bool>>(false);
  h.state_ = std::make_shared<SharedSyncState>();
  h.new_blocks_ = std::make_shared<NewBlocks>();
  if (seams.start_ledger) seams.start_ledger();
  if (seams.driver.read_tip_cache) {
    // The seed counts as unconfirmed until the oracle speaks.
    if (auto t = seams.driver.read_tip_cache()) h.state_->state.network_tip = *t;
  }
  try {
    if (seams.oracle) {
      TipOracleSeams os = seams.oracle(h.oracle_stop_);
      g_running.fetch_add(1, std::memory_order_relaxed);
      std::thread([state = h.state_, stop = h.oracle_stop_, os = std::move(os)]() mutable {
        {
          // What the oracle holds goes before the thread counts as ended.
          const auto seams = std::move(os);
          run_tip_oracle(state, *stop, seams);
          state.reset();
        }
        g_running.fetch_sub(1, std::memory_order_release);
      }).detach();
    }
    DriverInputs in{std::move(source), h.state_, h.flags_, h.new_blocks_, std::move(seams.driver)};
    const uint64_t workers = seams.workers;
    g_running.fetch_add(1, std::memory_order_relaxed);
    std::thread([in = std::move(in), workers]() mutable {
      run_sync_worker(std::move(in), workers);
      g_running.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    spawn_failed();
  }
  return h;
}

P2PBlockSync& P2PBlockSync::operator=(P2PBlockSync&& o) noexcept {
  if (this != &o) {
    stop();
    flags_ = std::move(o.flags_);
    oracle_stop_ = std::move(o.oracle_stop_);
    state_ = std::move(o.state_);
    new_blocks_ = std::move(o.new_blocks_);
  }
  return *this;
}

P2PBlockSync::~P2PBlockSync() { stop(); }

void P2PBlockSync::stop() noexcept {
  if (flags_) flags_->stop.store(true, std::memory_order_release);
  if (oracle_stop_) oracle_stop_->store(true, std::memory_order_release);
}

std::optional<P2PSyncState> P2PBlockSync::poll_state() const {
  std::unique_lock lock(state_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return state_->state;
}

void P2PBlockSync::set_known_tip(uint64_t height) {
  if (height == 0) return;
  std::unique_lock lock(state_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (height > state_->state.network_tip) state_->state.network_tip = height;
}

bool P2PBlockSync::is_recent_only() const { return flags_->recent_only.load(); }
void P2PBlockSync::set_light_monitor() { flags_->recent_only.store(true); }
void P2PBlockSync::request_full_resync() { flags_->full_resync_request.store(true); }

std::vector<ormek_block_store::StoredBlock> P2PBlockSync::drain_new_blocks() { return new_blocks_->try_drain(); }

size_t running_session_threads() { return g_running.load(std::memory_order_acquire); }

bool wait_for_session_threads(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (running_session_threads() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ormek_top_sync::block_sync
