// The mempool journal: every transaction the node's API answered "accepted" for, on
// stable storage before that answer, until the chain applies it or the node lets it go.
// Appends are group-committed: one writer thread writes whatever arrived while the last
// fsync ran, in one write and one fdatasync, then releases every waiter of that batch.
// The start reads the journal back and hands it to the mempool's usual checks; what
// leaves it is dropped from memory at once and from the file when the file is rewritten
// (.tmp + fsync + rename) once most of its records are gone.
//
// Layout: magic "ORMKJNL1" (8 bytes), then records, each a mempool-file entry: length
// (u32 LE), check (the first 4 bytes of the BLAKE3 of the payload), payload (one SignedTx
// as named MessagePack). The read stops at the first record whose head, length or check
// fails (a torn tail, cut off when the file is opened); a record whose payload does not
// decode is skipped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::mempool_journal {

inline constexpr const char* kFileName = "mempool.journal";
inline constexpr char kMagic[8] = {'O', 'R', 'M', 'K', 'J', 'N', 'L', '1'};
inline constexpr size_t kMagicSize = 8;
// Most transactions the journal holds; an append past it is refused (not durable).
inline constexpr size_t kMaxLive = 200'000;
// Largest file read at all; records past it are not read, so none is ever written past
// it either (an append that does not fit is refused).
inline constexpr uint64_t kMaxFileBytes = uint64_t(512) << 20;
// The file is rewritten once it holds at least this many records that left, and more
// of them than records that stay.
inline constexpr uint64_t kCompactMin = 1024;

struct ReadResult {
  std::vector<ormek_tx::SignedTx> txs;  // in the order they were appended
  uint64_t good_bytes = 0;              // where the last whole record ends (at least the magic)
  uint64_t torn_bytes = 0;              // bytes after it, not read (a torn or damaged tail)
  uint64_t skipped = 0;                 // whole records whose payload did not decode
  std::optional<std::string> error;     // not a journal at all (bad magic)
};

// Reads a journal's bytes. Never throws on any input. An empty input, or a prefix of the
// magic (a file torn as it was created), is an empty journal.
ReadResult decode(vesk_core::ByteSpan bytes);

// One record for `tx`, made on the caller's thread before the transaction is handed on.
struct Record {
  vesk_core::Hash32 id{};
  vesk_core::Bytes bytes;  // the whole entry: length, check, payload
};
// Errors when the transaction's payload is above the mempool file's entry bound.
vesk_core::Result<Record, std::string> record_of(const ormek_tx::SignedTx& tx);

// The file's bytes for `records`: the magic, then each record as given.
vesk_core::Bytes encode(const std::vector<const Record*>& records);

// The journal of one data directory. Thread safety: every member may be called from any
// thread; `done` callbacks run on the writer thread (or on the caller, when the answer is
// known at once) and must not call back into the journal.
class Journal {
 public:
  using Done = std::function<void(bool durable)>;
  using Keep = std::function<bool(const vesk_core::Hash32& id)>;

  // Opens `dir`/mempool.journal: reads what it holds (recovered()), writes it back with
  // only its whole records (a torn tail is dropped, never an error) and opens it for
  // appending. A file that is not a journal is moved aside to "<name>.damaged" and a new
  // one begun. Errors: the text of a failed write or open. `max_file_bytes`: the most
  // the open reads and the appends write (kMaxFileBytes; tests pass less).
  static vesk_core::Result<std::unique_ptr<Journal>, std::string> open(const std::filesystem::path& dir,
                                                                        std::FILE* err,
                                                                        uint64_t max_file_bytes = kMaxFileBytes);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Writes what is queued, then stops the writer.
  ~Journal();

  // The transactions the file held when it was opened, oldest first (once; later calls
  // return nothing). They stay in the journal until a settle lets them go.
  std::vector<ormek_tx::SignedTx> take_recovered();

  // Queues `record`; `done(true)` once it is on stable storage, `done(false)` when it
  // could not be written or the journal is full. A record whose id the journal already
  // holds is durable at once.
  void append(Record record, Done done);
  // The same, waiting for the answer.
  bool append_wait(Record record);

  // Every record `keep` refuses leaves the journal; the file is rewritten when most of
  // its records have left (on the writer thread, after what is queued).
  void settle(const Keep& keep);

  struct Stats {
    uint64_t live = 0;       // transactions held
    uint64_t records = 0;    // records in the file (held and left)
    uint64_t file_bytes = 0;
    uint64_t syncs = 0;      // fdatasyncs of appended batches
    uint64_t appended = 0;   // records appended since the open
    uint64_t rewrites = 0;   // compactions
  };
  Stats stats() const;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct Pending {
    Record record;
    Done done;
  };
  struct Live {
    vesk_core::Hash32 id{};
    vesk_core::Bytes bytes;
  };
  Journal(std::filesystem::path path, std::FILE* err, int fd, uint64_t file_bytes, uint64_t max_file_bytes);
  void run();
  void write_batch(std::vector<Pending>& batch);
  void rewrite();
  bool rewrite_due() const;  // under mu_
  // Whether `batch` would take the file past max_file_bytes_ while most of the file's bytes
  // are records that left, so a rewrite comes first. Under mu_, on the writer thread.
  bool compact_first(const std::vector<Pending>& batch) const;

  std::filesystem::path path_;
  std::FILE* err_;
  const uint64_t max_file_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> queue_;                 // guarded by mu_
  std::map<uint64_t, Live> live_;              // guarded by mu_: by append order
  std::map<vesk_core::Hash32, uint64_t> by_id_;  // guarded by mu_: id -> key in live_
  uint64_t next_seq_ = 0;                      // guarded by mu_
  uint64_t records_ = 0;                       // guarded by mu_: records in the file
  uint64_t rewrite_floor_ = kCompactMin;       // guarded by mu_: records gone before a rewrite
  std::vector<ormek_tx::SignedTx> recovered_;  // guarded by mu_
  Stats stats_;                                // guarded by mu_ (live and records derived)
  bool stop_ = false;                          // guarded by mu_
  bool full_said_ = false;                     // guarded by mu_
  bool bytes_full_said_ = false;               // guarded by mu_: until the next rewrite
  bool broken_ = false;                        // writer thread: appends fail from here on
  int fd_ = -1;                                // writer thread (and the constructor)
  uint64_t file_bytes_ = 0;                    // writer thread: the length of whole records
  std::thread worker_;                         // last: started once the rest is built
};

}  // namespace ormek_node::mempool_journal
