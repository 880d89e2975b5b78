// The node's in-memory search engine over chain content.
//
// `SearchEngine` keeps two things as primary data, documents keyed by URL and a link
// list, plus the per-host boost table the ranked query reads; everything else (the
// inverted index, the page graph, the vocabulary, the embeddings, the literal search's
// folded texts and trigram index) is derived and rebuilt from them.
//
// Threading: the engine is owned by its creator and shared by the node behind one
// reader-writer lock. Operations marked "mutates" need exclusive access. The `const`
// queries (`search`, `literal_search`, `snapshot`, `share_snapshot`, lookups) may run
// concurrently with each other under a shared lock: the ranked response cache, the one
// thing a query writes, sits under a mutex of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_search/records.hpp"

namespace vesk_search {

// A stored document's fields as views, named as Document names them (PackedDocument::view).
struct DocumentView {
  std::string_view id, url, title, content;
  std::optional<std::string_view> meta_description, language, category;
  double page_rank = 0;
  double readability_score = 0;
  uint64_t word_count = 0;
  std::optional<uint64_t> last_crawled;
  std::string_view content_hash;
};

class PackedDocument;

// An owning reference to a PackedDocument, whose count sits in the document itself:
// 8 bytes, one heap block per document (a shared_ptr takes 16 and a control block).
// Copies may be made and dropped on any thread.
class DocumentRef {
 public:
  DocumentRef() = default;
  DocumentRef(const DocumentRef& other) noexcept;
  DocumentRef(DocumentRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  DocumentRef& operator=(DocumentRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~DocumentRef();
  const PackedDocument* get() const { return p_; }
  const PackedDocument& operator*() const { return *p_; }
  const PackedDocument* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class PackedDocument;
  explicit DocumentRef(PackedDocument* p) : p_(p) {}
  PackedDocument* p_ = nullptr;
};

// A document as the engine stores it: its numbers, then its texts end to end in the same
// heap block, about a third of a Document's own overhead; a content of some length that
// LZ4 shortens by at least an eighth is kept compressed (read through a buffer of the
// reader's). Immutable once made.
class PackedDocument {
 public:
  // Throws std::length_error when the texts together pass 4 GiB.
  static DocumentRef make(const Document& d);
  PackedDocument(const PackedDocument&) = delete;
  PackedDocument& operator=(const PackedDocument&) = delete;
  std::string_view id() const { return part(kId); }
  std::string_view url() const { return part(kUrl); }
  std::string_view title() const { return part(kTitle); }
  // The content: its stored bytes, or when compressed, `scratch` holding it.
  std::string_view content(std::string& scratch) const {
    return packed_content() ? unpack_content(scratch) : part(kContent);
  }
  // The content's bytes as stored (compressed or not): for prefetching.
  std::string_view stored_content() const { return part(kContent); }
  std::optional<std::string_view> meta_description() const { return optional_part(kMeta); }
  std::optional<std::string_view> category() const { return optional_part(kCategory); }
  std::optional<std::string_view> language() const { return optional_part(kLanguage); }
  std::optional<uint64_t> last_crawled() const;
  double page_rank() const { return page_rank_; }
  // The fields; the content in `scratch` when compressed.
  DocumentView view(std::string& scratch) const;
  Document unpack() const;
  // Equal in every field but the page rank.
  bool same_except_rank(const PackedDocument& other) const;

 private:
  enum Part : uint8_t { kId, kUrl, kTitle, kContent, kMeta, kLanguage, kCategory, kHash, kParts };
  static constexpr uint32_t kLastCrawledBit = 1u << kParts;
  static constexpr uint32_t kPackedContentBit = 2u << kParts;
  friend class DocumentRef;
  PackedDocument(const Document& d, const std::string_view (&texts)[kParts], bool packed);
  // The texts, right after the numbers in the block make() allocated.
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view part(Part p) const {
    const uint32_t begin = p == 0 ? 0 : ends_[p - 1];
    return std::string_view(bytes() + begin, ends_[p] - begin);
  }
  std::optional<std::string_view> optional_part(Part p) const {
    return present_ & (1u << p) ? std::optional<std::string_view>(part(p)) : std::nullopt;
  }
  bool packed_content() const { return present_ & kPackedContentBit; }
  std::string_view unpack_content(std::string& scratch) const;
  mutable std::atomic<uint32_t> refs_{1};
  uint32_t ends_[kParts] = {};
  // Bits kMeta, kLanguage, kCategory: the optional text is there; kLastCrawledBit:
  // last_crawled is; kPackedContentBit: the content part is an LZ4 block of
  // content_size_ bytes.
  uint32_t present_ = 0;
  uint32_t content_size_ = 0;
  double page_rank_ = 0;
  double readability_score_ = 0;
  uint64_t word_count_ = 0;
  uint64_t last_crawled_ = 0;
};

inline DocumentRef::DocumentRef(const DocumentRef& other) noexcept : p_(other.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline DocumentRef::~DocumentRef() {
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p_->~PackedDocument();
    ::operator delete(p_);
  }
}

// What a save needs, taken under the engine's lock without copying any document: the
// engine keeps its documents in chunks of slots that it copies before changing one that
// a snapshot still shares, and its page ranks likewise, so taking a snapshot copies a
// pointer per 4,096 documents. Serialised by encode_index_file outside the lock.
using DocumentChunk = std::vector<DocumentRef>;  // null: removed slot
struct SharedSnapshot {
  uint64_t generated_ms = 0;
  std::vector<std::shared_ptr<const DocumentChunk>> chunks;  // the engine's slots, in order
  std::shared_ptr<const std::vector<double>> page_ranks;     // one per slot
  std::vector<LinkSnapshot> links;                           // in the engine's order
  std::unordered_map<std::string, double> sap_domain_scores;
};

// How index_document treats a document that replaces a different stored version.
enum class Replace {
  kRebuildNow,      // the derived indexes are consistent on return
  kRebuildAtFinish  // postings are swapped now; the vocabulary is relearnt by finish_pass
};

// Documents with their per-document work done (tokens and term counts, folded texts,
// trigram windows, learnable words, embeddings, word counts and content hashes): made by
// SearchEngine::prepare_documents, which needs no engine and so runs off its lock, on
// every core; SearchEngine::add_prepared then merges them in one short step.
class PreparedDocuments {
 public:
  struct Item;
  PreparedDocuments();
  ~PreparedDocuments();
  PreparedDocuments(PreparedDocuments&&) noexcept;
  PreparedDocuments& operator=(PreparedDocuments&&) noexcept;
  size_t size() const;

 private:
  friend class SearchEngine;
  std::vector<Item> items_;
  // The items' trigram windows grouped by window (TrigramIndex::group_windows), so the
  // merge touches each list once a batch.
  std::vector<uint64_t> grams_;
};

class SearchEngine {
 public:
  // Weights of the base blend: term score, page rank, freshness, quality, domain boost.
  static constexpr std::array<double, 5> kBaseWeights{0.25, 0.25, 0.2, 0.2, 0.1};
  // Weights of the ranker blend: term score, semantic similarity, title match, exact
  // phrase, term coverage, authority mix, quality, freshness, domain boost.
  static constexpr std::array<double, 9> kRankerWeights{0.23, 0.16, 0.12, 0.09, 0.08, 0.1, 0.08, 0.07, 0.07};
  static constexpr size_t kDimension = 128;
  // Ranked replies live this long in the cache, which holds at most kCacheBytes.
  static constexpr uint64_t kCacheLifetimeMs = 60'000;
  static constexpr size_t kCacheBytes = size_t(64) << 20;

  // An empty engine: no documents, no links, indexed_docs() 0.
  SearchEngine();
  ~SearchEngine();
  SearchEngine(SearchEngine&&) noexcept;
  SearchEngine& operator=(SearchEngine&&) noexcept;
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  // Builds an engine from a saved snapshot: its domain scores, then every document in
  // order (a later one with the same url replaces the earlier), every link in order, one
  // PageRank computation.
  static SearchEngine from_snapshot(SearchSnapshot snapshot);

  // Mutates. Stores `doc` under its url (word_count filled when 0, content_hash when
  // empty) and brings the derived indexes up to date; clears the response cache. A
  // document equal to the stored version changes nothing at all.
  void index_document(Document doc, Replace replace = Replace::kRebuildNow);
  // The per-document work of index_document for each of `docs`, on every core; touches no
  // engine (safe without the engine's lock).
  static PreparedDocuments prepare_documents(std::vector<Document> docs);
  // Mutates. Stores the prepared documents in their order, exactly as index_document
  // called on each in turn would (a later one with the same url replaces the earlier).
  // `docs` is left spent: what is left of it (many small blocks) is freed by its owner,
  // so a caller holding a lock around this call can free it after the lock.
  void add_prepared(PreparedDocuments&& docs, Replace replace = Replace::kRebuildNow);
  // Mutates. Removes the document stored under `url`; false when there is none. The
  // vocabulary and page graph are relearnt by finish_pass (or the next recalculation).
  bool remove_document(std::string_view url);
  // Mutates. Completes what kRebuildAtFinish and remove_document left for later; a no-op
  // when nothing is pending. Call once at the end of an indexing pass.
  void finish_pass();
  // Mutates. Records one link (either end may name no document); clears the cache.
  void add_link(std::string_view from_url, std::string_view to_url, double weight);
  // Mutates. Computes PageRank over the page graph and writes each document's rank;
  // runs finish_pass first; clears the cache.
  void recalculate_pagerank();
  // Mutates. Replaces the per-host boost table; clears the cache.
  void set_sap_domain_scores(std::unordered_map<std::string, double> scores);

  // Ranked free-text query. Never fails; no hits give an empty page.
  SearchResponse search(const SearchRequest& request) const;
  // Substring search over every document's content and title, hits by occurrence count.
  SearchResponse literal_search(std::string_view query, uint64_t page, uint64_t per_page,
                                bool case_sensitive) const;

  // Copies of the primary data (documents by url, links by from_url then to_url).
  SearchSnapshot snapshot() const;
  // The same data without copying texts; see SharedSnapshot.
  SharedSnapshot share_snapshot() const;

  // Number of stored documents.
  size_t document_count() const;
  // The N of the term score: stored documents at the last derived-index update.
  size_t indexed_docs() const;
  // A copy of the document stored under `url`, with its current page rank.
  std::optional<Document> document(std::string_view url) const;
  // The stored (to_url, weight) list of one source, in adding order.
  std::vector<std::pair<std::string, double>> links_from(std::string_view from_url) const;
  // Occurrences of `term` in the title and content of the document under `url` (0: none).
  uint32_t term_count(std::string_view term, std::string_view url) const;
  // Number of response-cache entries (for tests and the node's status).
  size_t cache_entries() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The ranked response cache's key: query|page|per_page|category|language, with page and
// per_page normalised and each filter written None or Some("text").
std::string ranked_cache_key(const SearchRequest& request, uint64_t page, uint64_t per_page);

// Milliseconds since the Unix epoch (negative: before it). Tests replace the wall clock
// every time reading in the engine uses; null restores the system clock.
using WallClock = int64_t (*)();
void set_wall_clock_for_testing(WallClock clock);

}  // namespace vesk_search
