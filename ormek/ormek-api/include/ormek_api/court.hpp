// The node's privacy court as the API holds it: `CourtBridge` owns the one in-memory
// court, the archive of sealed block events disclosures are cut from, and the store of
// exported packets behind their share links. The node builds it once at start-up
// (`CourtBridge::create`) and feeds `record_block` after every block it mints or applies;
// every court handler reaches the court only through it.
//
// Locks: each of the four parts sits behind a reader-writer lock (`Locked`), taken in the
// order court, archive, packets; `store_seq` is never held with another. A write section
// left by an exception marks its lock poisoned for the life of the process, and each
// operation then takes its documented poisoned path instead of failing harder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ormek_api/envelope.hpp"
#include "ormek_api/shapes/court.hpp"
#include "ormek_court/lib.hpp"
#include "ormek_court/packet.hpp"
#include "ormek_court/records.hpp"
#include "ormek_events/event.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {
struct AppState;
}

namespace ormek_api::court {

using ormek_court::BlockEvents;
using ormek_court::DisclosurePacket;
using ormek_court::DisclosureRequest;
using ormek_court::SupremeCourt;

// A value behind a reader-writer lock with a poison mark. `read` runs fn(const T&) under
// the shared side, `write` fn(T&) under the exclusive side; both answer none (false for
// a void fn) without running fn once the lock is poisoned. An exception leaving a write
// section marks the lock poisoned and propagates.
template <class T>
class Locked {
  template <class F, class V>
  using Out = std::conditional_t<std::is_void_v<std::invoke_result_t<F, V>>, bool,
                                 std::optional<std::invoke_result_t<F, V>>>;

 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  Out<F, const T&> read(F&& fn) const {
    std::shared_lock lock(mu_);
    if (poisoned_.load(std::memory_order_acquire)) return Out<F, const T&>{};
    if constexpr (std::is_void_v<std::invoke_result_t<F, const T&>>) {
      std::forward<F>(fn)(value_);
      return true;
    } else {
      return Out<F, const T&>(std::forward<F>(fn)(value_));
    }
  }

  template <class F>
  Out<F, T&> write(F&& fn) {
    std::unique_lock lock(mu_);
    if (poisoned_.load(std::memory_order_acquire)) return Out<F, T&>{};
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        std::forward<F>(fn)(value_);
        return true;
      } else {
        return Out<F, T&>(std::forward<F>(fn)(value_));
      }
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Tests: the mark a writer failing inside its section would leave.
  void poison_for_test() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  mutable std::shared_mutex mu_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

// Archived blocks by height (entries shared, never changed after sealing) and how many
// of them carry no events.
struct Archive {
  std::map<uint64_t, std::shared_ptr<const BlockEvents>> blocks;
  uint64_t empty_blocks = 0;
  uint64_t generation = 0;  // grows with every change of `blocks`
};

// A roots answer's data as written for one window of one archive state and node name.
struct RootsMemo {
  uint64_t from = 0, to = 0, generation = 0;
  std::string node;
  std::shared_ptr<const std::string> data;
};

// One packet of the store: the sealed packet and its insertion sequence.
struct StoredPacket {
  DisclosurePacket packet;
  uint64_t seq = 0;
};
struct HashOf32 {
  size_t operator()(const Hash32& h) const noexcept;
};
// Stored packets by order id.
using PacketStore = std::unordered_map<Hash32, StoredPacket, HashOf32>;

inline constexpr uint64_t kDefaultArchiveBlocks = 50000;
inline constexpr size_t kMaxPackets = 512;
// Exports out at once, waiting for the "court-export" pool or on it. Each holds its
// connection and the archive's entries of its range, and the pool seals far fewer a
// minute than the court's gate admits, so past this an export is refused as busy.
inline constexpr size_t kMaxExportJobs = 32;

// One place among the kMaxExportJobs exports, given back when destroyed. Move-only;
// thread-safe (one count for the process, as the pool is).
class ExportTicket {
 public:
  // A place, or none when all are out.
  static std::optional<ExportTicket> take();
  ExportTicket(ExportTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ExportTicket& operator=(ExportTicket&&) = delete;
  ExportTicket(const ExportTicket&) = delete;
  ~ExportTicket();

 private:
  ExportTicket() = default;
  bool held_ = true;
};
// The refusal of an export while every place is out.
std::string export_busy_text();

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t now_s();

// The line the minting path prints (to standard error) for a block the archive refused.
std::string refused_block_line(uint64_t height);

// How the bridge is built besides the environment.
struct BridgeOptions {
  // The share-link base when ORMEK_COURT_PUBLIC_BASE is unset ("http://" and the API's
  // bind address on a node).
  std::string default_public_base = "http://127.0.0.1:8645";
  // Makes the seal key pair for a seed; unset: ormek_court::CourtKeys::from_seed (slow,
  // ~0.5 s). Tests hand in a pair made once per binary.
  std::function<ormek_court::CourtKeys(const Hash32& seed)> keys;
  // Where the "⚠" lines of the seat and honours lists go.
  std::FILE* warnings = stderr;
};

class CourtBridge {
 public:
  // Reads the six court variables once: the seal seed (ORMEK_COURT_SEAL_SEED_FILE, then
  // ORMEK_COURT_SEAL_SEED, else the derived seed), ORMEK_COURT_BENCH, ORMEK_COURT_HONOURS,
  // ORMEK_COURT_ARCHIVE_BLOCKS and ORMEK_COURT_PUBLIC_BASE. Never fails.
  static std::shared_ptr<CourtBridge> create(BridgeOptions options = {});

  // Whether the court would run on the derived seal now: both seed sources evaluated
  // afresh, true when neither gives a seed.
  static bool derived_seal();
  // The seed every node without a configured one shares.
  static Hash32 derived_seed();

  CourtBridge(const CourtBridge&) = delete;
  CourtBridge& operator=(const CourtBridge&) = delete;

  // ---- the block-event archive (the node's block pipeline is its only writer)
  // Seals `events` (no lock held) and archives them under `height` when their root equals
  // `event_log_root`; evicts the lowest heights beyond the capacity. False: refused (the
  // roots differ, or the archive lock is poisoned), the archive untouched.
  bool record_block(uint64_t height, const Hash32& event_log_root, std::vector<ormek_events::OrmekEvent> events);
  // The same for an applied block whose leaves the chain already checked each event
  // against (its transition's event hashes, in event order): the seal takes the Merkle
  // root of `leaves` instead of hashing every event again. Leaves of another count than
  // the events are ignored and the events hashed.
  bool record_block(uint64_t height, const Hash32& event_log_root, std::vector<ormek_events::OrmekEvent> events,
                    std::span<const Hash32> leaves);
  // (lowest, highest) archived height; none when empty or poisoned.
  std::optional<std::pair<uint64_t, uint64_t>> coverage() const;
  // The archived blocks with from <= height <= to, ascending (shared entries); empty when
  // none or poisoned. Callers pass from <= to (a reversed range answers empty).
  std::vector<std::shared_ptr<const BlockEvents>> blocks_in(uint64_t from, uint64_t to) const;
  // The court's time for case acts: the highest archived height, 0 when none.
  uint64_t court_time() const;

  // ---- the packet store
  // Stores the packet under its order id; its root, or "packet store poisoned" or the
  // already-held refusal. Evicts the lowest seqs beyond 512.
  vesk_core::Result<Hash32, std::string> store(DisclosurePacket packet);
  // (order id, lowest subject wallet of its scope) of every stored packet with this root,
  // newest stored first; empty when none or poisoned.
  std::vector<std::pair<Hash32, std::optional<Hash32>>> orders_by_root(const Hash32& root) const;
  // Removes the stored packets of these order ids (absent ones are skipped); false when
  // the packet store is poisoned (nothing removed).
  bool remove_packets(std::span<const Hash32> order_ids);

  // ---- the parts, for the handlers (lock order: court, archive, packets)
  Locked<SupremeCourt>& court() noexcept { return court_; }
  const Locked<SupremeCourt>& court() const noexcept { return court_; }
  const Locked<Archive>& archive() const noexcept { return archive_; }
  Locked<PacketStore>& packets() noexcept { return packets_; }
  const Locked<PacketStore>& packets() const noexcept { return packets_; }
  // Tests: the archive's lock, to poison it.
  Locked<Archive>& archive_for_test() noexcept { return archive_; }
  // Tests: the insertion counter's lock, to poison it.
  Locked<uint64_t>& store_seq_for_test() noexcept { return store_seq_; }

  uint64_t archive_capacity() const noexcept { return archive_capacity_; }
  const std::string& public_base() const noexcept { return public_base_; }
  uint64_t named_seats() const noexcept { return named_seats_; }
  uint64_t derived_seats() const noexcept { return derived_seats_; }

  // The roots view's last answers (8), so a window asked again of an unchanged archive is
  // not written again; none when this one is not held.
  std::shared_ptr<const std::string> roots_memo(uint64_t from, uint64_t to, uint64_t generation,
                                                std::string_view node) const;
  void remember_roots(RootsMemo memo) const;

  // The bridge's clock in Unix seconds (now_s unless a test set one).
  uint64_t now() const;
  // Tests: a fixed or scripted clock for expiry checks; an empty function restores now_s.
  void set_clock_for_test(std::function<uint64_t()> clock);

 private:
  CourtBridge(SupremeCourt court, uint64_t capacity, std::string public_base, uint64_t named, uint64_t derived);
  bool archive_sealed(uint64_t height, const Hash32& event_log_root, std::shared_ptr<const BlockEvents> sealed);

  Locked<SupremeCourt> court_;
  Locked<Archive> archive_;
  Locked<PacketStore> packets_;
  Locked<uint64_t> store_seq_{uint64_t{0}};
  uint64_t archive_capacity_;
  std::string public_base_;
  uint64_t named_seats_;
  uint64_t derived_seats_;
  mutable std::mutex memo_mu_;
  mutable std::array<RootsMemo, 8> memo_;
  mutable size_t memo_next_ = 0;
  mutable std::mutex clock_mu_;
  std::function<uint64_t()> clock_;
};

// ---- construction steps (each prints its "⚠" lines to `warnings`)
// Seats the members of a seat list ("wallet[:rank]" entries, comma separated); the count seated.
uint64_t seat_from_roll(SupremeCourt& court, std::string_view roll, std::FILE* warnings = stderr);
// Adds Magistrates derived from the seed until three members may sit; the count added.
uint64_t top_up_bench(SupremeCourt& court, const Hash32& seed);
// Confers the honours of an honours list ("wallet[:order[:grade[:citation]]]"); the count.
uint64_t confer_from_roll(SupremeCourt& court, std::string_view roll, std::FILE* warnings = stderr);

// ---- disclosure packets and share links
// The share link of a stored packet (base with every trailing "/" removed), `now` the
// clock for expires_in_secs.
shapes::PacketLink build_link(std::string_view public_base, const DisclosurePacket& packet,
                              bool counterparties_in_clear, uint64_t now);
shapes::PacketLink build_link(std::string_view public_base, const DisclosurePacket& packet,
                              bool counterparties_in_clear);
// The live packet under a root written as text: a copy, or the refusal text (bad root,
// none stored, expired, court lock poisoned, revoked), checks in that order.
vesk_core::Result<DisclosurePacket, std::string> fetch_live(const CourtBridge& bridge, std::string_view root);
// Orders and exports the request through the court as one job on the "court-export" pool
// (2 threads; never cancelled, the job stores the packet itself), then answers the
// envelope with the PacketLink, or with `ok` false and the refusal. The job holds
// `ticket` until it ends; without one it takes its own, answering export_busy_text()
// when none is left. Never throws.
boost::asio::awaitable<vesk_http::Response> export_through_court(std::shared_ptr<CourtBridge> bridge,
                                                                 DisclosureRequest request,
                                                                 std::optional<Hash32> case_id,
                                                                 bool counterparties_in_clear, ExportTicket ticket);
boost::asio::awaitable<vesk_http::Response> export_through_court(std::shared_ptr<CourtBridge> bridge,
                                                                 DisclosureRequest request,
                                                                 std::optional<Hash32> case_id,
                                                                 bool counterparties_in_clear);
// Tests: the export job's own steps, run in place (no pool): the stored packet's link or
// the refusal text.
vesk_core::Result<shapes::PacketLink, std::string> export_job(const std::shared_ptr<CourtBridge>& bridge,
                                                              const DisclosureRequest& request,
                                                              const std::optional<Hash32>& case_id,
                                                              bool counterparties_in_clear);

// ---- the view routes
// status, constitution, bench, precedents, roots, docket, packet, packet_csv; the answers
// as handlers build them (for tests and benchmarks).
vesk_http::Response court_status(const CourtBridge& bridge);
vesk_http::Response court_constitution();
vesk_http::Response court_bench(const CourtBridge& bridge);
vesk_http::Response court_precedents(const CourtBridge& bridge);
vesk_http::Response court_roots(const CourtBridge& bridge, const vesk_http::Request& request);
vesk_http::Response court_docket(const CourtBridge& bridge, const vesk_http::Request& request);
vesk_http::Response court_packet(const CourtBridge& bridge, const vesk_http::Request& request);
vesk_http::Response court_packet_csv(const CourtBridge& bridge, const vesk_http::Request& request);

// The view routes' handlers by table name, when the state holds a court; none otherwise.
std::optional<vesk_http::SyncHandler> court_view_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::court
