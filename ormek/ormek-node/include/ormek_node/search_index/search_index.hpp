// The node's chain search: every block of chain.log becomes one search document in one
// engine, which the HTTP search route reads and the indexer feeds, and which is kept in
// <data>/search-index/vesk-search.idx with the checkpoint indexed-to-height beside it.
//
// - load_or_new: the engine from the index file at start-up, or an empty one (never fails).
// - index_pass: one pass over the log after the checkpoint (at most ORMEK_SEARCH_BATCH
//   blocks), documents added under the engine's mutex, then one save: the index file,
//   then the checkpoint, both replaced whole (tmp + fsync + rename). The checkpoint only
//   moves when the index file holding its blocks is on disk.
// - spawn_indexer: the passes on a thread of their own ("ormek-search"), off the async
//   workers, 200 ms apart after a full batch and 5 s otherwise.
//
// Crash safety: an index file that was missing or unreadable at start-up makes the first
// pass ignore the checkpoint and start at 0, so earlier blocks never vanish from search.
// A log cut below the checkpoint (a rewind) is noticed by comparing the stored document
// at the checkpoint with the log's block there; the pass steps back to the last height
// that agrees (at most one batch, else starts again from 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/search.hpp"
#include "ormek_chain_log/block.hpp"
#include "ormek_node/search_index/search_index_text.hpp"
#include "vesk_search/engine.hpp"

namespace ormek_node::search_index {

namespace fs = std::filesystem;
using vesk_search::Document;

inline constexpr char kDirName[] = "search-index";
inline constexpr char kIndexName[] = "vesk-search.idx";
inline constexpr char kCheckpointName[] = "indexed-to-height";
inline constexpr uint64_t kDefaultBatch = 25000;
inline constexpr uint64_t kDefaultRssMaxMib = 6144;
inline constexpr std::chrono::milliseconds kCatchUpPause{200};
inline constexpr std::chrono::milliseconds kIdlePause{5000};

// The one search document of a block; a pure function of the block.
Document block_document(const ormek_chain_log::block::Block& block);

// The engine the node shares with its search route: the search engine itself, plus what
// the indexer knows about the index file it came from.
class ChainSearchEngine final : public ormek_api::search::SearchEngine {
 public:
  ChainSearchEngine() = default;
  explicit ChainSearchEngine(vesk_search::SearchEngine engine, bool from_file)
      : engine_(std::move(engine)), checkpoint_trusted_(from_file) {}

  // Queries read the engine only (its ranked cache locks itself): they run side by side.
  bool concurrent_queries() const noexcept override { return true; }
  ormek_api::search::SearchResponse search(const ormek_api::search::SearchRequest& request) override;
  ormek_api::search::SearchResponse literal_search(std::string_view text, uint64_t page, uint64_t per_page,
                                                   bool case_sensitive) override;

  vesk_search::SearchEngine& engine() noexcept { return engine_; }
  // False until the engine holds what an index file held: while false, the checkpoint
  // (written for another index) is ignored and indexing starts at 0.
  bool checkpoint_trusted() const noexcept { return checkpoint_trusted_; }
  void set_checkpoint_trusted(bool t) noexcept { checkpoint_trusted_ = t; }
  // Set when an engine call under the lock threw: its state is not trusted any more, so
  // documents are dropped and nothing is saved, as with a poisoned lock.
  bool poisoned() const noexcept { return poisoned_; }
  void set_poisoned() noexcept { poisoned_ = true; }

 private:
  vesk_search::SearchEngine engine_;
  bool checkpoint_trusted_ = false;
  bool poisoned_ = false;
};

// Start-up: <data>/search-index is created (failure ignored), the index file loaded, or an
// empty engine when it is missing or unreadable.
std::unique_ptr<ChainSearchEngine> load_or_new(const fs::path& data_dir);

// The checkpoint, or none when missing or unparsable.
std::optional<uint64_t> read_checkpoint(const fs::path& data_dir);

struct IndexPassOutcome {
  uint64_t indexed = 0;     // blocks handed to the engine by this pass
  uint64_t height = 0;      // the last of them, or the height carried over
  uint64_t batch_size = 0;  // the B used
  bool operator==(const IndexPassOutcome&) const = default;
};

// One pass (blocking: file reads, decoding, lock waits). `err` gets the PAUSED, the
// replay_range and the save-failed lines.
IndexPassOutcome index_pass(const fs::path& data_dir, ormek_api::search::SharedSearch& shared,
                            std::FILE* err = stderr);

// How long the loop rests after a pass.
inline std::chrono::milliseconds rest_after(const IndexPassOutcome& o) {
  return o.indexed > 0 && o.indexed >= o.batch_size ? kCatchUpPause : kIdlePause;
}

// The indexer thread. Dropping the handle leaves it running until the process ends;
// stop() ends it after the pass under way and joins it.
class IndexerHandle {
 public:
  struct State;
  IndexerHandle() = default;
  explicit IndexerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void stop();

 private:
  std::shared_ptr<State> state_;
};
IndexerHandle spawn_indexer(fs::path data_dir, std::shared_ptr<ormek_api::search::SharedSearch> shared,
                            std::FILE* err = stderr);

// Tests only: called on the saving thread at "lock", before the engine's mutex is taken for
// PageRank and the snapshot, "index", before the index file is replaced,
// "checkpoint", between the index file and the checkpoint, and "saved", after both.
void set_save_hook(std::function<void(std::string_view)> hook);

}  // namespace ormek_node::search_index
