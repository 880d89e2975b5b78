// The one chain-log rule every road that applies a block follows: the record is encoded
// before the block is applied, appended before the block is published, and a failed
// append stops minting and applying until what the log lacks has been appended. The log
// never receives an empty or partial record: the chain log cuts a failed append back.
//
// Owner: the main loop (no locking).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::arms {

class ChainLogAppend {
 public:
  // Appends one whole record to the log; an error text on failure.
  using AppendFn = std::function<vesk_core::Result<void, std::string>(vesk_core::ByteSpan)>;
  using Record = std::pair<uint64_t, vesk_core::Bytes>;  // height, record bytes

  // Forces what was appended to stable storage; an error text on failure.
  using SyncFn = std::function<vesk_core::Result<void, std::string>()>;

  ChainLogAppend(AppendFn append, std::FILE* err, SyncFn sync = {})
      : append_(std::move(append)), sync_(std::move(sync)), err_(err) {}

  // Appends the record of the block just applied at `height`, after any records the log
  // still lacks. Returns the records the log received by this call, in order; when an
  // append failed the rest wait (`blocked()`), and "🔴 chain log append FAILED at H={} —
  // {}" was written.
  std::vector<Record> append(uint64_t height, vesk_core::Bytes record);
  // Retries what the log lacks. Returns the records appended now; `blocked()` tells
  // whether some are still missing.
  std::vector<Record> retry();
  // Puts a record behind those the log still lacks without trying the log again: a run
  // applied as a whole before its first append failed leaves the rest of its records
  // here, in order, and the failure is not written once per record.
  void queue(uint64_t height, vesk_core::Bytes record) { backlog_.emplace_back(height, std::move(record)); }
  // True while applied blocks wait for their records: no minting, no applying.
  bool blocked() const noexcept { return !backlog_.empty(); }
  // Group commit: one sync for everything appended since the last one (nothing to do
  // when nothing was appended or no sync is wired). A producer calls it once per tick,
  // before it publishes, so that no peer holds a block the log could lose.
  vesk_core::Result<void, std::string> sync();
  uint64_t syncs() const noexcept { return syncs_; }
  uint64_t failures() const noexcept { return failures_; }

 private:
  std::vector<Record> flush();

  AppendFn append_;
  SyncFn sync_;
  std::FILE* err_;
  bool unsynced_ = false;
  uint64_t syncs_ = 0;
  std::deque<Record> backlog_;
  uint64_t failures_ = 0;
};

}  // namespace ormek_node::arms
