// The scanner thread and its note listener: the wake channel between them, the event-line
// rule, the listener's reconnecting stream and the scanner's cycle-publish-wait loop.
#include <algorithm>
#include <thread>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "shield/shield_answers.hpp"
#include "shield/shield_keep.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace ormek_top::shield_setup {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ wake channel

bool WakeChannel::send() {
  // The count carries the message, not the notification: a wake sent while nobody waits stays in
  // queued_ for the next wait.
  std::lock_guard lock(mu_);
  if (receiver_gone_) return false;
  ++queued_;
  cv_.notify_one();
  return true;
}

WakeChannel::Waited WakeChannel::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Queued wakes win over the end flag, so one sent just before the listener ended is still
  // reported as Woken; the call after that gives SenderGone.
  if (queued_ == 0 && sender_gone_) return Waited::SenderGone;
  const bool woken = cv_.wait_for(lock, limit, [&] { return queued_ > 0 || sender_gone_; });
  if (queued_ == 0 && sender_gone_) return Waited::SenderGone;
  queued_ = 0;  // several queued wakes make one early cycle
  return woken ? Waited::Woken : Waited::TimedOut;
}

void WakeChannel::sender_gone() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
  // Frees a scanner blocked in wait, which would otherwise sit out its full limit.
  cv_.notify_all();
}

void WakeChannel::receiver_gone() {
  std::lock_guard lock(mu_);
  // No notification is needed here: send does not wait on the condition and reads the flag at its
  // next call.
  receiver_gone_ = true;
}

LoopClock real_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            return true;
          }};
}

// ------------------------------------------------------------------ note listener

void run_note_listener(const std::array<uint8_t, 32>& seed, WakeEnd wake, const ListenerSeams& seams) {
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(seed);
  vesk_http_client::ClientOptions o;
  o.timeout = 0ms;  // the stream stays open as long as the node keeps it open
  o.connect_timeout = seams.connect_timeout;
  o.allow_private = true;
  auto client = vesk_http_client::Client::create(std::move(o));
  if (!client.ok()) return;
  std::chrono::milliseconds delay = 2s;
  for (;;) {
    const std::string remembered = seams.read_url();
    const std::string url = trim_slashes(remembered) + "/v1/events?kinds=note";
    auto last_check = seams.clock.now();
    bool scanner_gone = false;
    auto on_line = [&](std::string_view line) {
      // The node choice is looked up again at most every 15 s, and only as lines arrive. A changed
      // URL ends this stream, and the outer loop then connects to the new one.
      if (seams.clock.now() - last_check >= 15s) {
        if (seams.read_url() != remembered) return false;
        last_check = seams.clock.now();
      }
      if (!valid_utf8(line)) return false;
      // The scanner's end shows only when a wake is sent, so the listener stays on its stream
      // until the next line that wakes.
      if (note_line_wakes(line, identity) && !wake->send()) {
        scanner_gone = true;
        return false;
      }
      return true;
    };
    auto r = client->get_lines(url, {{"Accept", "text/event-stream"}}, on_line);
    if (scanner_gone) return;
    // Without a stream that was read, the waits run 2, 4, 8, 16, 32 and then 60 s, as 64 is
    // capped. One that was read puts the next wait back to 2 s, whatever failures came before it.
    if (r.ok() && r->end != vesk_http_client::LinesEnd::not_read) delay = 2s;  // an open stream ended
    if (!seams.clock.sleep(delay)) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, 60s);
  }
}

void spawn_note_listener(const std::string& base, const std::array<uint8_t, 32>& seed,
                         std::shared_ptr<WakeChannel> wake) {
  // The thread holds its own copies, because the caller's references may be gone by the time it
  // runs. The WakeEnd is released as run_note_listener finishes, which tells the scanner that no
  // more wakes will come; this thread's seed copy is wiped after that.
  std::thread([base, seed = std::array<uint8_t, 32>(seed), wake = std::move(wake)]() mutable {
    ListenerSeams seams;
    seams.clock = real_clock();
    seams.read_url = [base] { return top_core::wallet_read_url(base); };
    run_note_listener(seed, WakeEnd(std::move(wake), true), seams);
    vesk_core::secure_wipe(seed);
  }).detach();
}

// ------------------------------------------------------------------ scanner thread

namespace {

ShieldedSnapshot to_snapshot(const shield_scan::CycleSummary& s) {
  ShieldedSnapshot out;
  out.shielded = s.balance;
  out.pool_locked = s.value_locked;
  out.shielded_v7 = s.balance_v7;
  out.own_notes = s.notes;
  out.own_spent = s.spent;
  out.notes = s.pool_notes;
  out.capacity = s.capacity;
  out.sealed_epochs = s.sealed_epochs;
  out.registered = s.registered;
  out.nullifiers = s.nullifiers;
  out.v7_notes = s.v7_notes;
  out.scan_bytes = s.bytes;
  out.epoch = s.epoch;
  out.v7_epoch = s.v7_epoch;
  out.view_tags = s.view_tags;
  return out;
}

}  // namespace

void run_scanner(const std::string& base, const std::array<uint8_t, 32>& seed, WakeEnd wake,
                 const ScannerSeams& seams) {
  vesk_http_client::ClientOptions o;
  o.timeout = 180s;
  o.allow_private = true;
  o.max_body = shield_scan::kMaxBodyBytes;
  auto client = vesk_http_client::Client::create(std::move(o));
  if (!client.ok()) return;
  // Comes after the client check, so a scanner that cannot run starts no listener.
  if (seams.start_listener) seams.start_listener();
  shield_scan::ShieldedScanner scanner(base, seed, seams.clock.now);
  const auto fetch = shield_scan::http_getter(*client);
  while (!seams.keep_going || seams.keep_going()) {
    const std::string url = seams.read_url();
    if (scanner.set_base(url) && seams.trace) seams.trace("private scan: now reading from " + url);
    // A cycle without a summary publishes nothing, and the previous snapshot stays in place.
    if (auto summary = scanner.cycle(fetch)) publish_snapshot(seed, to_snapshot(*summary));
    // The wait doubles as the pause between cycles. SenderGone comes back at once, so a plain
    // sleep takes over then; without it the loop would query the node without a break once the
    // listener had ended. After a wake or a time-out the sleep is skipped.
    if (wake->wait(seams.pause) == WakeChannel::Waited::SenderGone && !seams.clock.sleep(seams.pause)) return;
  }
}

}  // namespace ormek_top::shield_setup
