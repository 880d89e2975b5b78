// Release announcements from gossip: a message on the release topic is checked against
// the release keys the operator pinned in ORMEK_TRUSTED_RELEASE_KEYS (read again for every
// message), compared with the node's own version, downloaded, checked and swapped in place
// of the running executable with a ".bak" backup. The node never restarts itself. Every
// outcome is one line (three on success) on the error stream.
//
// An announcement whose digest is already the executable's is skipped before any
// download, so a replayed announcement neither downloads again nor overwrites the backup
// of the executable it replaced.
//
// The download streams into "<executable>.new", created 0700, never more than one byte
// past the announced size, and is checked from that file; the file is never whole in
// memory. A download that failed (the URL, or bytes that are not the announced ones) is
// remembered by URL and digest with a doubling back-off (1 min to 1 h), so a replayed
// announcement does not download again until its back-off has passed.
//
// Threads: the main loop only posts a message to the `ReleaseWorker` (a decode, no I/O),
// whose one thread, "ormek-release", handles one job at a time; at most one job waits
// behind it, and a later message replaces the waiting one only when it announces a newer
// version (others are dropped). The failure memory belongs to the worker's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ormek_updater/transport.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::arms {

inline constexpr const char* kReleaseTopic = "/ormek/g3/release";
// The version announcements are compared with; it stays until the process restarts.
inline constexpr const char* kNodeVersion = "5.1.1";
inline constexpr uint64_t kReleaseFetchSecs = 120;

using ReleaseClock = std::chrono::steady_clock;

// Downloads that failed, by URL and announced digest, with their back-off. At most 64
// entries; the one due soonest goes first when full. One thread at a time.
class FailedDownloads {
 public:
  struct Entry {
    uint32_t failures = 0;
    ReleaseClock::time_point retry_at{};
    std::string reason;
  };
  static constexpr size_t kMaxEntries = 64;
  static constexpr std::chrono::seconds kFirstDelay{60};
  static constexpr std::chrono::seconds kMaxDelay{3600};

  // The entry while its back-off has not passed; none otherwise.
  const Entry* blocked(const std::string& key, ReleaseClock::time_point now) const;
  // One more failure: the delay doubles from 1 min up to 1 h.
  void failed(const std::string& key, std::string reason, ReleaseClock::time_point now);
  void succeeded(const std::string& key) { map_.erase(key); }
  size_t size() const { return map_.size(); }

 private:
  std::map<std::string, Entry> map_;
};

// Everything the handling reaches outside itself; tests replace each.
struct ReleasePorts {
  // The executable's path, or the system error's text.
  std::function<vesk_core::Result<std::filesystem::path, std::string>()> current_exe;
  // The raw value of ORMEK_TRUSTED_RELEASE_KEYS (nullopt when unset).
  std::function<std::optional<std::string>()> trusted_keys;
  std::shared_ptr<ormek_updater::transport::BinaryFetcher> fetcher;
  std::FILE* err = stderr;
  // Failed downloads and their back-off; none: every announcement is tried.
  std::shared_ptr<FailedDownloads> failures = {};
  std::function<ReleaseClock::time_point()> now = [] { return ReleaseClock::now(); };
  // The newest version these ports swapped in (empty: none yet). Until the restart the
  // running version is older than the file on disk, and an older release replayed in the
  // meantime must not replace it. None: only the running version counts.
  std::shared_ptr<std::string> applied = {};
};

// The process's own ports: the executable from /proc/self/exe as first resolved (a swap
// moves the running file to ".bak", and later announcements must still aim at the
// original path), the environment, curl with the 120-second limit.
ReleasePorts process_release_ports(std::FILE* err);

// One message of the release topic from the peer whose id text is `from`, handled in
// place (the worker's job).
void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, const ReleasePorts& ports);
void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, std::FILE* err);

// The release handling off the main loop: one thread, one job in flight, one waiting.
class ReleaseWorker {
 public:
  // Starts "ormek-release". Without a failure memory in `ports` the worker makes its own.
  explicit ReleaseWorker(ReleasePorts ports);
  // Drops the waiting job. The thread is joined when idle; a job in flight is left to
  // end on its own (a download ends within its time limit), so shutdown never waits.
  ~ReleaseWorker();
  ReleaseWorker(const ReleaseWorker&) = delete;
  ReleaseWorker& operator=(const ReleaseWorker&) = delete;

  // The loop's call: never waits for a job. False when the message was dropped (a job
  // announcing the same or a newer version already waits).
  bool post(vesk_core::Bytes payload, std::string from);
  // Waits until no job waits or runs (tests and shutdown).
  void wait_idle();

  struct Counts {
    uint64_t posted = 0, superseded = 0, dropped = 0, handled = 0;
  };
  Counts counts() const;

 private:
  struct Job {
    vesk_core::Bytes payload;
    std::string from;
    std::string version;  // "" when the payload does not decode
  };
  // Shared with the thread, so a worker destroyed mid-download need not wait for it.
  struct Shared {
    ReleasePorts ports;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Job> waiting;
    bool running = false;
    bool stop = false;
    Counts counts;
  };
  static void run(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace ormek_node::arms
