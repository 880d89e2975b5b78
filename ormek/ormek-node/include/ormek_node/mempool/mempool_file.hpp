// The mempool file: the transactions a node held (waiting in its mempool, or in its own
// blocks that were not final yet) when it last wrote them, so that a stop or a crash
// loses none. The node writes it at its stop and, while it runs, at a bounded cadence;
// its start reads it back and hands the transactions to the mempool's usual checks (the
// applied registry refuses what did land).
//
// Layout: magic "ORMKMPL1" (8 bytes), entry count (u32 LE); then each entry: length
// (u32 LE), check (the first 4 bytes of the BLAKE3 of the payload), payload (one
// SignedTx as named MessagePack). A damaged entry is skipped; a damaged header, a count
// above the bound or a length running past the end stops the read there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::mempool_file {

inline constexpr const char* kFileName = "mempool.bin";
inline constexpr char kMagic[8] = {'O', 'R', 'M', 'K', 'M', 'P', 'L', '1'};
inline constexpr size_t kHeaderSize = 12;      // magic, count
inline constexpr size_t kEntryHeadSize = 8;    // length, check
// Most entries a file may hold: the mempool's lane and as many again in unsettled blocks.
inline constexpr uint32_t kMaxEntries = 200'000;
// Largest payload: one gossip message.
inline constexpr uint32_t kMaxEntryBytes = uint32_t(1) << 20;
// Largest file read at all.
inline constexpr uint64_t kMaxFileBytes = uint64_t(512) << 20;

// One entry's bytes (length, check, payload) appended to `out`; the mempool journal's
// records are entries of the same layout.
void put_entry(vesk_core::Bytes& out, vesk_core::ByteSpan payload);
// The entry that starts at `at` in `bytes`.
struct EntryAt {
  enum class Kind { ok, short_head, bad_length, bad_check } kind = Kind::ok;
  uint32_t length = 0;                 // the length field, once the head is there
  vesk_core::ByteSpan payload;         // ok, bad_check: the payload's bytes
  size_t next = 0;                     // ok, bad_check: where the next entry starts
};
EntryAt entry_at(vesk_core::ByteSpan bytes, size_t at);

// The file's bytes for `txs`, at most kMaxEntries of them (the first ones).
vesk_core::Bytes encode(const std::vector<ormek_tx::SignedTx>& txs);

struct ReadResult {
  std::vector<ormek_tx::SignedTx> txs;
  uint64_t skipped = 0;               // entries dropped for a bad check or payload
  std::optional<std::string> error;   // why the read stopped early, if it did
};

// Reads the bytes of a mempool file. Never throws on any input.
ReadResult decode(vesk_core::ByteSpan bytes);

// Writes `txs` to `dir`/mempool.bin through the atomic file writer.
vesk_core::Result<void, std::string> write(const std::filesystem::path& dir,
                                           const std::vector<ormek_tx::SignedTx>& txs);
// Reads `dir`/mempool.bin; a missing file is an empty result without an error.
ReadResult read(const std::filesystem::path& dir);

// Writes mempool files off the caller's thread: one worker, one waiting job (a newer one
// replaces it). A file holds what `pending` returns when it is written (the mempool's
// lane, copied on the writing thread) followed by the job's transactions (those held in
// unsettled blocks). `write_now` waits for the worker and writes on the caller (the stop).
// Thread safety: every member may be called from any thread; so must `pending`.
class Saver {
 public:
  using Pending = std::function<std::vector<ormek_tx::SignedTx>()>;
  Saver(std::filesystem::path dir, std::FILE* err, Pending pending = {});
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;
  ~Saver();
  void offer(std::vector<ormek_tx::SignedTx> txs);
  // The stop's write; returns whether it landed (a failure is logged).
  bool write_now(const std::vector<ormek_tx::SignedTx>& txs);
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  void run();
  std::vector<ormek_tx::SignedTx> with_pending(const std::vector<ormek_tx::SignedTx>& held) const;
  std::filesystem::path dir_;
  std::FILE* err_;
  Pending pending_;
  std::mutex mu_;           // guards job_ and stop_
  std::mutex write_mu_;     // one write at a time
  std::condition_variable cv_;
  std::optional<std::vector<ormek_tx::SignedTx>> job_;
  uint64_t job_seq_ = 0;    // guarded by mu_: the order jobs were given in
  uint64_t next_seq_ = 1;   // guarded by mu_
  uint64_t written_seq_ = 0;  // guarded by write_mu_: an older job is not written after it
  bool stop_ = false;
  bool failed_ = false;     // the last write failed (said once until one lands)
  std::thread worker_;      // last: started once the rest is constructed
};

}  // namespace ormek_node::mempool_file
