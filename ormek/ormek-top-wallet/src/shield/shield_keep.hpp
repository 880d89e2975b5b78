// The background parts of the shielded wallet, with their clocks and node choice behind
// seams so tests can run them on a virtual clock: the wake channel between the note
// listener and the scanner thread, the listener's event-line rule and loop, the scanner
// thread's loop, and the registration keeper's loop.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_top_wallet/shield_setup.hpp"
#include "shield/shield_answers.hpp"
#include "vesk_core/result.hpp"

namespace vesk_swarm_secret {
struct SecretIdentity;
}  // namespace vesk_swarm_secret

namespace ormek_top::shield_setup {

// ------------------------------------------------------------------ wake channel

// Unbounded, data-free messages from one sender (the note listener) to one receiver (the
// scanner thread). Each end says when it is gone; the other end then sees it at once.
class WakeChannel {
 public:
  enum class Waited { Woken, TimedOut, SenderGone };

  // False when the receiver is gone (the message is dropped).
  bool send();
  // Waits up to `limit` for a message; on a message or a time-out every queued message is
  // discarded. SenderGone at once when the sender has ended and nothing is queued.
  Waited wait(std::chrono::milliseconds limit);
  void sender_gone();
  void receiver_gone();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t queued_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Ends one side of a channel when it is released (the thread that holds it returned).
class WakeEnd {
 public:
  WakeEnd(std::shared_ptr<WakeChannel> ch, bool sender) : ch_(std::move(ch)), sender_(sender) {}
  WakeEnd(const WakeEnd&) = delete;
  WakeEnd& operator=(const WakeEnd&) = delete;
  ~WakeEnd() {
    if (!ch_) return;
    if (sender_) ch_->sender_gone(); else ch_->receiver_gone();
  }
  WakeChannel& operator*() const { return *ch_; }
  WakeChannel* operator->() const { return ch_.get(); }

 private:
  std::shared_ptr<WakeChannel> ch_;
  bool sender_;
};

// ------------------------------------------------------------------ clocks

// The monotonic clock and the sleep of a background loop. `sleep` returning false ends the
// loop (tests); the real one always returns true.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::milliseconds)> sleep;
};
LoopClock real_clock();

// ------------------------------------------------------------------ note listener

struct ListenerSeams {
  LoopClock clock;
  std::function<std::string()> read_url;  // wallet_read_url(base)
  // Tests: the stream's connect time limit (10 s in use).
  std::chrono::milliseconds connect_timeout{10'000};
};
// The listener thread's body; returns when its client cannot be built, the scanner side
// is gone or the clock's sleep says stop.
void run_note_listener(const std::array<uint8_t, 32>& seed, WakeEnd wake, const ListenerSeams& seams);
// Starts the listener of a scanner thread on a detached thread of its own, listening to
// wallet_read_url(base).
void spawn_note_listener(const std::string& base, const std::array<uint8_t, 32>& seed,
                         std::shared_ptr<WakeChannel> wake);

// ------------------------------------------------------------------ scanner thread

struct ScannerSeams {
  LoopClock clock;
  std::function<std::string()> read_url;           // wallet_read_url(base)
  std::function<void(std::string_view)> trace;      // boot_trace
  std::function<bool()> keep_going;                 // tests: checked before each loop
  std::function<void()> start_listener;             // once the client is built
  std::chrono::milliseconds pause{45'000};          // the wait between cycles
};
// One scanner thread's loop over the wake channel's receiving end (the listener is started
// by the caller). Publishes into LATEST.
void run_scanner(const std::string& base, const std::array<uint8_t, 32>& seed, WakeEnd wake,
                 const ScannerSeams& seams);

// Adds `seed` to the seeds whose scanner runs; false when it was there already.
bool claim_scanner_seed(const std::array<uint8_t, 32>& seed);

// Replaces the latest snapshot of `seed`.
void publish_snapshot(const std::array<uint8_t, 32>& seed, const ShieldedSnapshot& snapshot);

// ------------------------------------------------------------------ registration keeper

// What a keeper thread owns.
struct KeeperJob {
  std::string wallet_hex;
  std::string node_url;
  std::string pk_shield_v7;
  std::string pk_shield_v1;
  std::string seed_text;  // wiped when the job is released
  Report report;
  KeeperJob() = default;
  KeeperJob(KeeperJob&&) = default;
  ~KeeperJob();
};
// The job for a seed text, or none when the text is no seed.
std::optional<KeeperJob> keeper_job(const std::string& node_url, const std::string& seed_text, Report report);
// The SQIsign proof of possession of a wallet: (public key hex, signature hex) or why it
// could not be made. Tests swap the real one (seconds of work a signature) for a quick one;
// an empty function puts the real one back.
using ProofFn = std::function<vesk_core::Result<std::pair<std::string, std::string>, std::string>(
    const std::array<uint8_t, 32>& seed, const std::string& wallet)>;
void set_proof_for_tests(ProofFn fn);

// The keeper loop; returns when the node holds another key for the wallet, the seed turns
// out invalid, or the clock's sleep says stop.
void run_keeper(const KeeperJob& job, const LoopClock& clock);

}  // namespace ormek_top::shield_setup
