// The engine's state. Primary data: the document slots and the link lists; everything
// else is derived from them and rebuilt by finish_pass when a replacement or removal
// left it behind.
#pragma once

#include <cmath>
#include <cstring>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine_text.hpp"
#include "literal_grams.hpp"
#include "literal_hex.hpp"
#include "postings.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/pagerank.hpp"
#include "vesk_search/query_intel.hpp"
#include "vesk_search/semantic.hpp"
#include "vesk_search/string_map.hpp"

namespace vesk_search {

// A stored document and what the queries keep of it. Slots are never reused: a removed
// document leaves an empty slot, so every posting list stays sorted by slot.
struct DocSlot {
  const PackedDocument* doc = nullptr;  // owned by its chunk; null once removed; set only by set_document
  // fold_case of the title and the content, held apart; empty for a text read through
  // its own bytes (`raw_*`: its folding only lower-cases A-Z, as for every ASCII text).
  struct FoldedTexts {
    std::string title, content;
  };
  std::unique_ptr<FoldedTexts> folded;  // null: both empty
  double quality = 0;  // quality_score: a function of the document alone
  double rank = 0;     // the slot's page rank, as Impl::ranks holds it (beside the rest)
  // The slot's embedding row (see SearchEngine::Impl): kept here rather than in arrays of
  // their own, so that a ranked candidate's closeness and bound need one slot's line.
  uint32_t row_first = 0;
  float norm_sq = 0.0f;
  // The document's last_crawled for a ranked query's first bound: 0 when it has none,
  // else 1 + its whole seconds rounded up (never earlier, so a freshness read from it is
  // never lower), kCrawledLate when that does not fit.
  static constexpr uint32_t kCrawledLate = UINT32_MAX;
  uint32_t crawled = 0;
  uint8_t row_count = 0;
  bool raw_title : 1 = false, ascii_title : 1 = false;
  bool raw_content : 1 = false, ascii_content : 1 = false;
  // domain_authority of the url, one of its few levels: kAuthorityLevels[authority_level].
  static constexpr double kAuthorityLevels[] = {0.5, 0.72, 0.78, 0.82, 0.95};
  uint8_t authority_level : 3 = 0;
  double authority() const { return kAuthorityLevels[authority_level]; }
  // The level of `authority`; std::logic_error for a value domain_authority never gives.
  static uint8_t level_of(double authority);

  text::Folded title() const {
    return raw_title ? text::Folded{doc->title(), true, !ascii_title}
                     : text::Folded{folded ? std::string_view(folded->title) : std::string_view()};
  }
  // The folded content (a compressed raw one decompressed into `scratch`).
  text::Folded content(std::string& scratch) const {
    return raw_content ? text::Folded{doc->content(scratch), true, !ascii_content}
                       : text::Folded{folded ? std::string_view(folded->content) : std::string_view()};
  }
  // The bytes content() reads, as they lie in memory: for prefetching.
  std::string_view content_bytes() const {
    return raw_content ? doc->stored_content() : folded ? std::string_view(folded->content) : std::string_view();
  }
  void set_folded(std::string folded_title, std::string folded_content) {
    if (folded_title.empty() && folded_content.empty()) {
      folded.reset();
    } else {
      folded = std::make_unique<FoldedTexts>(FoldedTexts{std::move(folded_title), std::move(folded_content)});
    }
  }
};
static_assert(sizeof(DocSlot) <= 48, "a slot is what a ranked candidate reads: keep it to 48 bytes");

// Every byte trigram of every folded title indexed so far, as bits by hash: a text of 3
// or more bytes none of whose trigrams is set is in no title, so a ranked query knows
// its title match is 0 everywhere without reading a title. Bits are never cleared (a
// removed title only makes the answer "maybe").
class TitleGrams {
 public:
  void add(text::Folded title);
  // False only when `needle` (folded) is inside no title added.
  bool may_contain(std::string_view needle) const;

 private:
  static constexpr unsigned kBits = 20;
  static size_t bit_of(uint8_t a, uint8_t b, uint8_t c) {
    return size_t((uint32_t(a) << 16 | uint32_t(b) << 8 | c) * 0x9E3779B1u) >> (32 - kBits);
  }
  std::vector<uint64_t> bits_;  // 2^kBits bits once a title has three bytes
};

// Ranked replies by cache key, least recently used first out once the entries hold more
// than kCacheBytes; an entry answers for kCacheLifetimeMs. Its own mutex: queries that
// share the engine's lock read and fill it concurrently.
class ResponseCache {
 public:
  // The stored reply when it is younger than the lifetime (any age when `now` is none).
  std::optional<SearchResponse> get(const std::string& key, std::optional<uint64_t> now);
  void put(const std::string& key, const SearchResponse& response, uint64_t stored_ms);
  void clear();
  size_t size() const;

 private:
  // A reply is kept packed in one string (its fields one after another): storing one
  // costs a block and a copy, not a block per text of every hit.
  struct Entry {
    std::string key;
    std::string packed;
    uint64_t stored_ms;
    size_t bytes;
  };
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  StringMap<std::list<Entry>::iterator> by_key_;
  size_t bytes_ = 0;
};

// A document and what indexing it derives from it alone.
struct PreparedDocuments::Item {
  DocumentRef doc;
  // The title's tokens, then the content's; terms and the vocabulary's words view them
  // (the strings stay where they are while the item lives, moved or not).
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string_view, uint32_t>> terms;  // title then content, first-seen order
  std::vector<uint32_t> grams;                          // distinct trigram windows (moved
                                                        // into the batch's grouping)
  HexRunIndex::Runs hex_runs;                           // its long hex runs
  // What the vocabulary learns: with learn_terms, the terms at these positions (each
  // with its count), else these words in their order.
  bool learn_terms = false;
  std::vector<uint32_t> learnable_terms;
  std::vector<std::string> learnable;
  std::vector<float> vector;                            // the embedding
  std::string folded_title, folded_content;             // empty for texts read raw
  bool raw_title = false, ascii_title = false;
  bool raw_content = false, ascii_content = false;
  double quality = 0, authority = 0;
};

struct SearchEngine::Impl {
  static constexpr size_t kChunkSlots = 4096;

  std::vector<DocSlot> slots;
  // Owners of the documents, kChunkSlots slots a chunk, and the page rank of every slot
  // (a document's own page_rank field is what it arrived with). Both are shared with
  // snapshots and copied before a change while shared.
  std::vector<std::shared_ptr<DocumentChunk>> chunks;
  std::shared_ptr<std::vector<double>> ranks = std::make_shared<std::vector<double>>();
  HashSlots slot_of;  // the live documents' slots, by their url (slot_of_url)
  size_t live = 0;

  StringMap<PostingList> index;                                   // term -> postings by slot
  TrigramIndex trigrams;                                          // folded texts' windows
  TitleGrams title_grams;                                         // folded titles' trigrams
  HexRunIndex hex_runs;                                           // their long hex runs
  StringMap<std::vector<std::pair<std::string, double>>> links;   // from -> (to, weight)

  pagerank::PageRankCalculator pagerank;
  std::vector<uint32_t> slot_of_page;  // page number -> slot, HashSlots::kNone: links only
  query_intel::QueryIntelligence query_intel;
  // Document embeddings as rows of their non-zero entries, bucket ascending: slot s owns
  // the row of row_count entries at byte row_first of `rows` (a removed slot owns none,
  // norm_sq 0; all three in its DocSlot), its buckets (a byte each) then their values (a
  // float each, unaligned), so that a query's look-up of a bucket and its value mostly
  // reads one line and one page. A block document fills a fifth of the buckets, so rows
  // cost a fraction of dense columns; a replaced row's old entries are dead until
  // `compact_rows` copies the live ones out once they are the minority. `scratch` embeds
  // queries and keeps no document.
  static constexpr size_t kRowEntryBytes = 1 + sizeof(float);
  std::vector<uint8_t> rows;
  size_t dead_entries = 0;
  size_t row_entries() const { return rows.size() / kRowEntryBytes; }
  // The value of entry i of the row whose values start at `values`.
  static float row_value_at(const uint8_t* values, size_t i) {
    float v;
    std::memcpy(&v, values + i * sizeof(float), sizeof v);
    return v;
  }
  // Bounds of the embeddings by block of kBoundSlots slots: for each bucket and block
  // (bucket * bound_blocks + block), the largest and the smallest entry divided by its
  // vector's norm, or 0 when larger or smaller. They only widen (a replaced or removed
  // vector's entries stay counted), so a query's closeness to any slot of a block is at
  // most what they give: the semantic neighbours skip every block below the k-th best.
  // Kept bucket by bucket, so that a query's bound of every block is a few passes over
  // adjacent floats; room for bound_blocks blocks, grown by an eighth at a time.
  static constexpr size_t kBoundSlots = 64;
  std::vector<float> bound_max, bound_min;
  size_t bound_blocks = 0;
  // The same over groups of kBoundGroup blocks (bucket * bound_groups + group), the widest
  // of their blocks' bounds: a query passes over a group whose bound misses without
  // reading its blocks'. Grown with them.
  static constexpr size_t kBoundGroup = 64;
  std::vector<float> group_max, group_min;
  size_t bound_groups = 0;
  void grow_bounds(size_t blocks);
  semantic::SemanticIndex scratch{kDimension};
  size_t indexed_docs = 0;
  std::unordered_map<std::string, double> sap_domain_scores;

  // Left for finish_pass by replacements and removals.
  bool vocabulary_stale = false;
  bool graph_stale = false;

  mutable ResponseCache cache;

  const DocSlot* find(std::string_view url) const {
    const uint32_t slot = slot_of_url(url, HashSlots::hash(url));
    return slot == HashSlots::kNone ? nullptr : &slots[slot];
  }
  // The slot of the live document under `url` (`h` its HashSlots::hash), or kNone.
  uint32_t slot_of_url(std::string_view url, uint32_t h) const {
    return slot_of.find(h, [&](uint32_t slot) { return slots[slot].doc->url() == url; });
  }
  void remove_runtime(uint32_t slot);
  void add_page_of(uint32_t slot);
  void set_document(uint32_t slot, DocumentRef doc);
  std::vector<double>& ranks_for_change();
  double rank(uint32_t slot) const { return (*ranks)[slot]; }
  // `slots_at`: the slot count when the document took its slot (the bounds' room follows it).
  void embed(uint32_t slot, const std::vector<float>& v, size_t slots_at);
  void clear_embedding(uint32_t slot);
  void compact_rows();
  void finish_pass();
};

// Room a query thread keeps between queries (so that a query makes no heap block per
// candidate) is at most this much a buffer: one grown past it, by a query over most of
// the documents, is given back after that query.
constexpr size_t kKeptQueryBytes = size_t(1) << 20;
template <class T>
void give_back_if_large(std::vector<T>& buffer) {
  if (buffer.capacity() * sizeof(T) > kKeptQueryBytes) std::vector<T>().swap(buffer);
}

// Closeness of one query to a slot's embedding, as the semantic index computes it: the
// dot product over the query's non-zero buckets in index order, then (cosine + 1) / 2 in
// 32-bit floats; 0.0 for an empty slot. The sum runs over the slot's non-zero entries
// (a short query's buckets looked up in the row), also in bucket order: the two differ
// only by products with a zero factor, and adding a signed zero to a sum that started at
// +0 never changes it.
struct QueryCloseness {
  const SearchEngine::Impl& m;
  const semantic::QueryEmbedding& q;
  bool usable = false;  // a query vector of the engine's dimension
  float q_root = 0.0f;  // sqrt(q.norm_sq), the same float each time
  // A usable query of one bucket (most short ones): that bucket and its weight, so that a
  // row's dot product is 0 + weight * its entry there, found without a loop over the query.
  bool one_bucket = false;
  uint8_t one_b = 0;
  float one_w = 0.0f;
  static constexpr size_t kFewBuckets = 4;

  QueryCloseness(const SearchEngine::Impl& engine, const semantic::QueryEmbedding& query)
      : m(engine), q(query), usable(query.vector.size() == SearchEngine::kDimension), q_root(std::sqrt(query.norm_sq)) {
    one_bucket = usable && q.nonzero.size() == 1;
    if (one_bucket) one_b = uint8_t(q.nonzero[0]), one_w = q.vector[one_b];
  }
  // The index of bucket `b` in a row of n (ascending, distinct) buckets, n when absent.
  // A row of at most 32 with 32 bytes readable from its start is tested at once.
  [[gnu::always_inline]] static size_t index_in_row(const uint8_t* bucket, size_t n, uint8_t b, bool room) {
#if defined(__SSE2__)
    if (room && n <= 32) {
      const __m128i key = _mm_set1_epi8(char(b));
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucket));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucket + 16));
      uint32_t hits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, key))) |
                      uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, key))) << 16;
      if (n < 32) hits &= (uint32_t(1) << n) - 1;
      return hits == 0 ? n : size_t(__builtin_ctz(hits));
    }
#endif
    const void* at = std::memchr(bucket, int(b), n);
    return at == nullptr ? n : size_t(static_cast<const uint8_t*>(at) - bucket);
  }
  float dot(uint32_t slot) const { return dot(m.slots[slot]); }
  float dot(const DocSlot& s) const { return dot_row(s.row_first, s.row_count); }
  // The dot product with the row of n entries from `first`.
  [[gnu::always_inline]] float dot_row(size_t first, size_t n) const {
    float d = 0.0f;
    // An empty row (possibly of an engine with no rows stored at all, whose arrays have no
    // storage for memchr to be handed) adds nothing.
    if (!usable || n == 0) return d;
    const uint8_t* bucket = m.rows.data() + first;
    const uint8_t* value = bucket + n;
    using Impl = SearchEngine::Impl;
    const bool room = m.rows.size() - first >= 32;
    if (one_bucket) {
      const size_t i = index_in_row(bucket, n, one_b, room);
      if (i != n) d += one_w * Impl::row_value_at(value, i);
      return d;
    }
    const float* qv = q.vector.data();
    if (q.nonzero.size() <= kFewBuckets) {
      // A short query: each of its buckets looked up in the row, in the same order.
      for (uint32_t b : q.nonzero) {
        const size_t i = index_in_row(bucket, n, uint8_t(b), room);
        if (i != n) d += qv[b] * Impl::row_value_at(value, i);
      }
      return d;
    }
    for (size_t i = 0; i < n; ++i) d += qv[bucket[i]] * Impl::row_value_at(value, i);
    return d;
  }
  double of_dot(uint32_t slot, float d) const { return of_dot(m.slots[slot], d); }
  double of_dot(const DocSlot& s, float d) const { return of_norm(s.norm_sq, d); }
  // The closeness of a dot product d with a row of squared norm nb.
  double of_norm(float nb, float d) const {
    if (q.norm_sq == 0.0f || nb == 0.0f) return 0.0;
    const float cosine = d / (std::sqrt(nb) * q_root);
    return static_cast<double>((cosine + 1.0f) * 0.5f);
  }
  double at(uint32_t slot) const { return at(m.slots[slot]); }
  double at(const DocSlot& s) const { return of_dot(s, dot(s)); }
};

}  // namespace vesk_search
