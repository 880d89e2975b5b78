#include "ormek_node/search_index/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <new>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "search_index_log.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_search/index_file.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_node::search_index {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex32(std::string& out, const std::array<uint8_t, 32>& b) {
  char s[64];
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = kHexDigits[b[i] >> 4];
    s[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  out.append(s, 64);
}

void append_decimal(std::string& out, uint64_t v) {
  char s[20];
  const auto r = std::to_chars(s, s + sizeof s, v);
  out.append(s, size_t(r.ptr - s));
}

std::string block_url(uint64_t height) {
  std::string url("ormek://block/");
  append_decimal(url, height);
  return url;
}

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}
void at_save_point(std::string_view name) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(hook_mu());
    h = hook();
  }
  if (h) h(name);
}

// The chain engine behind the shared handle, or null when the handle holds another kind
// (then the pass reads blocks but its documents go nowhere).
ChainSearchEngine* chain_engine(ormek_api::search::SearchEngine& e) { return dynamic_cast<ChainSearchEngine*>(&e); }

}  // namespace

Document block_document(const ormek_chain_log::block::Block& block) {
  const auto& h = block.header;
  const std::string events = render_block_events(block.events);
  Document d;
  // The short texts appended, not formatted: a few of them for every block.
  d.id.append("block-");
  append_decimal(d.id, h.height);
  d.url = block_url(h.height);
  d.title.append("ORMEK block ");
  append_decimal(d.title, h.height);
  d.title.append(" \u00b7 ");
  append_decimal(d.title, h.tx_count);
  d.title.append(" tx \u00b7 ");
  append_decimal(d.title, block.events.size());
  d.title.append(" events");
  // The content in one buffer: the split copy is about an eighth longer at most.
  std::string& c = d.content;
  c.reserve(160 + 2 * events.size() + events.size() / 8);
  c.append("ORMEK block height ");
  append_decimal(c, h.height);
  c.append(" timestamp ");
  append_decimal(c, h.timestamp_ms);
  c.append(" tx_count ");
  append_decimal(c, h.tx_count);
  c.append(" producer ");
  append_hex32(c, h.producer);
  c.append(" events ");
  c.append(events);
  c.push_back(' ');
  append_split_camel_case(c, events);
  std::string& meta = d.meta_description.emplace("Block ");
  append_decimal(meta, h.height);
  meta.append(" at ts ");
  append_decimal(meta, h.timestamp_ms);
  d.language = "en";
  d.category = block.events.empty() ? "block" : "block-events";
  d.page_rank = 0.0;
  d.readability_score = 1.0;
  d.word_count = count_words(d.content);
  // Milliseconds, the unit freshness reads, so chain documents age by their block time.
  d.last_crawled = h.timestamp_ms;
  d.content_hash = vesk_core::hex_encode(vesk_blake3::hash(std::string_view(d.content)));
  return d;
}

namespace {

ormek_api::search::SearchResponse to_api(vesk_search::SearchResponse r) {
  ormek_api::search::SearchResponse out;
  out.results.reserve(r.results.size());
  for (auto& h : r.results) {
    ormek_api::search::SearchResult a;
    a.doc_id = std::move(h.doc_id);
    a.url = std::move(h.url);
    a.title = std::move(h.title);
    a.snippet = std::move(h.snippet);
    a.score = h.score;
    if (h.ranking_factors) {
      const auto& f = *h.ranking_factors;
      a.ranking_factors = ormek_api::search::RankingFactors{f.tf_idf_score, f.page_rank_score, f.freshness_score,
                                                            f.quality_score, f.sap_boost, f.final_score};
    }
    a.meta_description = std::move(h.meta_description);
    a.last_crawled = h.last_crawled;
    if (h.line) a.line = *h.line;
    a.line_text = std::move(h.line_text);
    out.results.push_back(std::move(a));
  }
  out.total_results = r.total_results;
  out.page = r.page;
  out.total_pages = r.total_pages;
  out.query_time_ms = r.query_time_ms;
  out.corrected_query = std::move(r.corrected_query);
  return out;
}

}  // namespace

ormek_api::search::SearchResponse ChainSearchEngine::search(const ormek_api::search::SearchRequest& request) {
  vesk_search::SearchRequest r;
  r.query = request.query;
  r.category = request.category;
  r.language = request.language;
  r.page = request.page;
  r.per_page = request.per_page;
  return to_api(engine_.search(r));
}

ormek_api::search::SearchResponse ChainSearchEngine::literal_search(std::string_view text, uint64_t page,
                                                                    uint64_t per_page, bool case_sensitive) {
  return to_api(engine_.literal_search(text, page, per_page, case_sensitive));
}

std::unique_ptr<ChainSearchEngine> load_or_new(const fs::path& data_dir) {
  const fs::path dir = data_dir / kDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto snapshot = vesk_search::load_index_file(dir / kIndexName);
  if (!snapshot.ok()) return std::make_unique<ChainSearchEngine>();
  return std::make_unique<ChainSearchEngine>(vesk_search::SearchEngine::from_snapshot(std::move(*snapshot)), true);
}

std::optional<uint64_t> read_checkpoint(const fs::path& data_dir) {
  auto bytes = vesk_core::read_file(data_dir / kDirName / kCheckpointName);
  if (!bytes.ok()) return std::nullopt;
  return parse_checkpoint(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void set_save_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lock(hook_mu());
  hook() = std::move(h);
}

namespace {

using detail::LogDocument;
using detail::LogRead;

// Hands documents to the engine in three stages that overlap: the reading thread reads
// and decodes chunks of the log (on every core) and queues their documents; two preparing
// threads of the feed's own do the slices' per-document work (on every core, outside the
// shared mutex; each slice's last step, grouping its windows, is one thread's, so two
// slices are prepared at once); a merging thread merges the prepared slices in the order
// they were read, one slice per hold of the mutex (searches wait for one slice's merge at
// most). Bounded queues between the stages bound the memory.
class DocumentFeed {
 public:
  explicit DocumentFeed(ormek_api::search::SharedSearch& shared) : shared_(shared) {
    wanted_ = shared_.with([](ormek_api::search::SearchEngine& e) {
      auto* ce = chain_engine(e);
      return ce && !ce->poisoned();
    });
    if (!wanted_) return;
    merger_ = std::thread([this] { merge_loop(); });
    try {
      for (size_t i = 0; i < kPreparers; ++i) {
        preparers_.emplace_back([this] { prepare_loop(); });
        std::lock_guard lock(mu_);
        ++preparing_;
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        reading_done_ = true;
        if (preparing_ == 0) preparing_done_ = true;
      }
      cv_.notify_all();
      for (std::thread& t : preparers_) t.join();
      merger_.join();
      throw;
    }
  }
  ~DocumentFeed() { finish(); }
  DocumentFeed(const DocumentFeed&) = delete;
  DocumentFeed& operator=(const DocumentFeed&) = delete;

  void push(std::vector<LogDocument>& docs) {
    if (!wanted_) return;
    for (size_t first = 0; first < docs.size(); first += kSliceDocs) {
      const size_t end = std::min(docs.size(), first + kSliceDocs);
      std::vector<Document> batch;
      batch.reserve(end - first);
      for (size_t i = first; i < end; ++i) batch.push_back(std::move(docs[i].document));
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return read_.size() < kDepth; });
      read_.push_back({next_read_++, std::move(batch)});
      cv_.notify_all();
    }
  }

  // Waits until every pushed chunk is merged.
  void finish() {
    if (!merger_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      reading_done_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : preparers_) t.join();
    preparers_.clear();
    merger_.join();
  }

 private:
  static constexpr size_t kSliceDocs = 256;  // documents merged per hold of the lock
  static constexpr size_t kDepth = 8;        // slices waiting in each queue
  static constexpr size_t kPreparers = 2;

  struct Slice {
    uint64_t number;  // in reading order
    std::vector<Document> docs;
  };

  void prepare_loop() {
    for (;;) {
      Slice slice;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return reading_done_ || !read_.empty(); });
        if (read_.empty()) {
          if (--preparing_ == 0) preparing_done_ = true;
          cv_.notify_all();
          return;
        }
        slice = std::move(read_.front());
        read_.pop_front();
      }
      cv_.notify_all();
      std::optional<vesk_search::PreparedDocuments> prepared;
      try {
        prepared = vesk_search::SearchEngine::prepare_documents(std::move(slice.docs));
      } catch (...) {
      }
      std::unique_lock lock(mu_);
      // The slice the merger waits for goes in even when the queue is full (of later ones).
      cv_.wait(lock, [&] { return prepared_.size() < kDepth || slice.number == next_merged_; });
      prepared_.emplace(slice.number, std::move(prepared));
      cv_.notify_all();
    }
  }

  void merge_loop() {
    for (;;) {
      std::optional<vesk_search::PreparedDocuments> prepared;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return preparing_done_ || prepared_.count(next_merged_) > 0; });
        auto it = prepared_.find(next_merged_);
        if (it == prepared_.end()) return;  // every slice prepared and merged
        prepared = std::move(it->second);
        prepared_.erase(it);
        ++next_merged_;
      }
      cv_.notify_all();
      shared_.with([&](ormek_api::search::SearchEngine& e) {
        auto* ce = chain_engine(e);
        if (!ce || ce->poisoned()) return;
        try {
          if (!prepared) throw std::bad_alloc();  // the preparation failed
          // The spent batch stays here and is freed after the lock, at the loop's turn.
          ce->engine().add_prepared(std::move(*prepared), vesk_search::Replace::kRebuildAtFinish);
        } catch (...) {
          ce->set_poisoned();
        }
      });
    }
  }

  ormek_api::search::SharedSearch& shared_;
  bool wanted_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slice> read_;                                                  // read, to prepare
  std::map<uint64_t, std::optional<vesk_search::PreparedDocuments>> prepared_;  // prepared, to merge, by number
  uint64_t next_read_ = 0;    // the next slice's number
  uint64_t next_merged_ = 0;  // the slice the merger takes next
  size_t preparing_ = 0;      // preparing threads still running
  bool reading_done_ = false;
  bool preparing_done_ = false;
  std::thread merger_;
  std::vector<std::thread> preparers_;
};

// Where the log and the stored documents agree again below a checkpoint that the log no
// longer holds: the highest height of [cp - B, cp] whose stored document equals the
// log's, else none.
std::optional<uint64_t> last_agreeing(const fs::path& dir, ormek_api::search::SharedSearch& shared, uint64_t cp,
                                      uint64_t batch) {
  const uint64_t lo = cp - std::min(cp, batch);
  // A height the log holds twice (braid siblings) is stored as its last record: compare that.
  std::map<uint64_t, std::string> log_hashes;
  detail::read_log_documents(dir, lo, cp, [&](std::vector<LogDocument>& docs) {
    for (auto& d : docs) log_hashes[d.height] = std::move(d.document.content_hash);
    return true;
  });
  return shared.with([&](ormek_api::search::SearchEngine& e) -> std::optional<uint64_t> {
    auto* ce = chain_engine(e);
    if (!ce) return std::nullopt;
    std::optional<uint64_t> best;
    for (const auto& [h, hash] : log_hashes) {
      const auto stored = ce->engine().document(block_url(h));
      if (stored && stored->content_hash == hash) best = h;
    }
    return best;
  });
}

}  // namespace

IndexPassOutcome index_pass(const fs::path& data_dir, ormek_api::search::SharedSearch& shared, std::FILE* err) {
  const uint64_t batch = parse_setting(vesk_core::env_get("ORMEK_SEARCH_BATCH"), kDefaultBatch);
  const bool trusted = shared.with([](ormek_api::search::SearchEngine& e) {
    auto* ce = chain_engine(e);
    return ce && ce->checkpoint_trusted();
  });
  const std::optional<uint64_t> checkpoint = trusted ? read_checkpoint(data_dir) : std::nullopt;
  uint64_t start = checkpoint ? (*checkpoint == UINT64_MAX ? UINT64_MAX : *checkpoint + 1) : 0;
  uint64_t height = start == 0 ? 0 : start - 1;

  // Memory guard, where the system shows resident memory.
  if (auto statm = vesk_core::read_file("/proc/self/statm"); statm.ok()) {
    const auto rss = resident_mib(std::string_view(reinterpret_cast<const char*>(statm->data()), statm->size()));
    if (rss) {
      const uint64_t ceiling = parse_setting(vesk_core::env_get("ORMEK_SEARCH_RSS_MAX_MB"), kDefaultRssMaxMib);
      if (*rss >= ceiling) {
        fmt::print(err, "\U0001f50e search index: PAUSED at height {} \u2014 RSS {} MiB >= ORMEK_SEARCH_RSS_MAX_MB {}\n",
                   height, *rss, ceiling);
        std::fflush(err);
        return {0, height, batch};
      }
    }
  }

  // A rewound log: the block at the checkpoint is no longer the one indexed there.
  bool rewound = false;
  if (checkpoint) {
    std::optional<std::string> log_hash;
    const auto r = detail::read_log_documents(data_dir, *checkpoint, *checkpoint, [&](std::vector<LogDocument>& d) {
      log_hash = d.back().document.content_hash;  // the last record of the height is the stored one
      return true;
    });
    if (r.status == LogRead::NoLog) return {0, height, batch};
    const bool agrees = shared.with([&](ormek_api::search::SearchEngine& e) {
      auto* ce = chain_engine(e);
      if (!ce) return true;  // nothing stored to compare with
      const auto stored = ce->engine().document(block_url(*checkpoint));
      return log_hash && stored && stored->content_hash == *log_hash;
    });
    if (!agrees && r.status == LogRead::Done) {
      rewound = true;
      const auto back = last_agreeing(data_dir, shared, *checkpoint, batch);
      // Stored blocks past the agreeing height are dropped; without one within a batch
      // the engine starts over empty.
      shared.with([&](ormek_api::search::SearchEngine& e) {
        auto* ce = chain_engine(e);
        if (!ce) return;
        if (!back) {
          ce->engine() = vesk_search::SearchEngine();
        } else {
          for (uint64_t h = *back + 1; h <= *checkpoint; ++h) ce->engine().remove_document(block_url(h));
          ce->engine().finish_pass();
        }
      });
      start = back ? *back + 1 : 0;
      height = back ? *back : 0;
      // Without an agreeing height nothing indexed stands: the checkpoint goes until this
      // pass has saved what it re-indexes.
      if (!back) {
        std::error_code rm;
        fs::remove(data_dir / kDirName / kCheckpointName, rm);
      }
    }
  }

  const uint64_t end = start > UINT64_MAX - (batch - 1) ? UINT64_MAX : start + batch - 1;
  uint64_t indexed = 0;
  DocumentFeed feed(shared);
  const auto read = detail::read_log_documents(data_dir, start, end, [&](std::vector<LogDocument>& docs) {
    height = docs.back().height;
    indexed += docs.size();
    feed.push(docs);
    return true;
  });
  feed.finish();
  if (read.status == LogRead::NoLog) return {0, height, batch};
  if (read.status == LogRead::Failed) {
    fmt::print(err, "\U0001f50e search index: replay_range({}..={}) failed: {}\n", start, end, read.error);
    std::fflush(err);
    return {0, height, batch};
  }
  if (indexed == 0 && !rewound) return {0, height, batch};
  const bool have_height = indexed > 0 || (rewound && start > 0);

  // The save: PageRank and a snapshot under the lock, the file written outside it.
  std::optional<vesk_search::SharedSnapshot> snap;
  at_save_point("lock");
  shared.with([&](ormek_api::search::SearchEngine& e) {
    auto* ce = chain_engine(e);
    if (!ce || ce->poisoned()) return;
    try {
      ce->engine().recalculate_pagerank();
      snap = ce->engine().share_snapshot();
    } catch (...) {
      ce->set_poisoned();
    }
  });
  if (!snap) return {indexed, height, batch};

  const fs::path dir = data_dir / kDirName;
  std::string failure;
  at_save_point("index");
  if (auto w = vesk_search::save_index_file(dir / kIndexName, *snap); !w.ok()) failure = w.error();
  snap.reset();
  if (!failure.empty()) {
    fmt::print(err, "\U0001f50e search index: save failed ({}) \u2014 checkpoint stays at {}\n", failure,
               checkpoint ? *checkpoint : 0);
    std::fflush(err);
    return {indexed, height, batch};
  }
  at_save_point("checkpoint");
  if (have_height) (void)vesk_core::write_file_atomic(dir / kCheckpointName, std::string_view(std::to_string(height)));
  // The engine now matches a file on disk, so the checkpoint beside it counts.
  shared.with([&](ormek_api::search::SearchEngine& e) {
    if (auto* ce = chain_engine(e)) ce->set_checkpoint_trusted(true);
  });
  at_save_point("saved");
  return {indexed, height, batch};
}

struct IndexerHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

void IndexerHandle::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

IndexerHandle spawn_indexer(fs::path data_dir, std::shared_ptr<ormek_api::search::SharedSearch> shared,
                            std::FILE* err) {
  auto state = std::make_shared<IndexerHandle::State>();
  state->thread = std::thread([dir = std::move(data_dir), shared = std::move(shared), err, state]() {
    vesk_core::set_current_thread_name("ormek-search");
    for (;;) {
      std::chrono::milliseconds rest = kIdlePause;
      try {
        const auto o = index_pass(dir, *shared, err);
        if (o.indexed > 0) {
          fmt::print(err, "\U0001f50e search index: indexed {} new block(s), now at height {} (checkpointed)\n",
                     o.indexed, o.height);
          std::fflush(err);
        }
        rest = rest_after(o);
      } catch (...) {
        // A pass that fails abnormally is passed over quietly; the next comes later.
      }
      std::unique_lock lock(state->mu);
      if (state->cv.wait_for(lock, rest, [&] { return state->stop; })) return;
    }
  });
  return IndexerHandle(std::move(state));
}

}  // namespace ormek_node::search_index
