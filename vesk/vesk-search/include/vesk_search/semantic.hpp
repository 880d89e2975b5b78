#pragma once
// Signed feature-hashing embeddings of documents and queries, and the closeness of a
// query to them. No model, no external data: each token adds +-(1 + min(len, 12) / 12)
// to bucket FNV-1a(token) mod dimension, and vectors are scaled to unit length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_search/string_map.hpp"

namespace vesk_search::semantic {

// The embedding of `text` in `dimension` buckets (1 when 0): 32-bit floats, unit length,
// all zeros when the text has no token.
std::vector<float> embed_text(std::string_view text, std::size_t dimension);

// A document's unit vector: 0.7 of the title's embedding plus 0.3 of the first 1200
// characters of the content's, scaled to unit length (what SemanticIndex keeps).
std::vector<float> document_vector(std::string_view title, std::string_view content, std::size_t dimension);
// embed_text of a text whose tokens are `tokens`.
std::vector<float> embed_tokens(const std::vector<std::string>& tokens, std::size_t dimension);
// document_vector from the tokens of the title and of the content's first 1200 characters.
std::vector<float> document_vector_of_tokens(const std::vector<std::string>& title_tokens,
                                             const std::vector<std::string>& head_tokens, std::size_t dimension);
// The number of characters of the content that document_vector reads.
inline constexpr std::size_t kDocumentContentChars = 1200;

// A query embedded once, to be compared with many documents.
struct QueryEmbedding {
  std::vector<float> vector;                  // dense, length `dimension`
  std::vector<std::uint32_t> nonzero;         // ascending indexes of non-zero buckets
  float norm_sq = 0.0f;                       // sum of squares, index order
};

// Closeness of two vectors, 0.0..1.0: (cosine + 1) / 2; 0.0 when the lengths differ, `a`
// is empty, or either is the zero vector.
double closeness(const std::vector<float>& a, const std::vector<float>& b);

// The embeddings of the engine's documents, keyed by URL. A document's vector is the
// unit-length blend 0.7 title + 0.3 first 1200 characters of the content; only that
// vector is kept, computed once when the document is indexed, and stored by bucket: each
// bucket lists (slot, value) of the documents whose vector is non-zero there, in slot
// order. Zero entries add only signed zeros to a dot product, so summing the shared
// non-zero buckets in index order gives the same floats as the full vectors.
//
// Owned by the search engine and reached only under its lock: no lock of its own; const
// members only read and may run concurrently with each other.
class SemanticIndex {
 public:
  explicit SemanticIndex(std::size_t dimension = 128);
  // Copies re-point their slots at their own keys; moves keep the map's nodes.
  SemanticIndex(const SemanticIndex& other);
  SemanticIndex& operator=(const SemanticIndex& other);
  SemanticIndex(SemanticIndex&&) noexcept = default;
  SemanticIndex& operator=(SemanticIndex&&) noexcept = default;

  std::size_t dimension() const { return dimension_; }
  std::size_t size() const { return alive_; }
  // Slots held, those of replaced documents included (bounded: they are dropped in bulk).
  std::size_t slot_count() const { return url_of_.size(); }
  bool contains(std::string_view url) const;
  // Removes every entry; the dimension stays.
  void clear();

  // Computes and stores the embedding of one document, replacing an earlier entry for
  // the same URL. `Doc` is any record with text members url, title and content.
  template <class Doc>
  void index_document(const Doc& doc) {
    index_texts(doc.url, doc.title, doc.content);
  }
  void index_texts(std::string_view url, std::string_view title, std::string_view content);

  // Stores a vector computed elsewhere; one of another length than `dimension` is
  // stored but is 0.0 from every query.
  void insert(std::string_view url, const std::vector<float>& vector);
  // The stored vector of `url` (dense), or nothing.
  std::optional<std::vector<float>> vector_of(std::string_view url) const;

  // The query embedded with this index's dimension.
  QueryEmbedding embed_query(std::string_view query) const;

  // Closeness of the query to the stored document `url`; 0.0 when none is stored.
  double similarity(std::string_view query, std::string_view url) const;
  double similarity(const QueryEmbedding& query, std::string_view url) const;

  // The k stored documents closest to the query, closest first; the order among equal
  // closeness is unspecified. Time: the postings of the query's buckets, plus one pass
  // over the documents when fewer than k lie closer than orthogonal.
  std::vector<std::pair<std::string, double>> top_k(std::string_view query, std::size_t k) const;
  std::vector<std::pair<std::string, double>> top_k(const QueryEmbedding& query,
                                                    std::size_t k) const;

 private:
  struct Posting {
    std::uint32_t slot;
    float value;
  };

  bool usable(const QueryEmbedding& query) const;
  // Calls fn(slot, dot) for each live document sharing a bucket with the query, in slot
  // order, with the dot product summed in bucket order.
  template <class Fn>
  void for_each_dot(const QueryEmbedding& query, Fn&& fn) const;

  void compact();

  static constexpr std::size_t kMergeBuckets = 16;
  // Replaced documents' slots are dropped once they are this many and at least as many
  // as the live ones.
  static constexpr std::size_t kCompactFrom = 1024;

  std::size_t dimension_;
  std::size_t alive_ = 0;
  StringMap<std::uint32_t> slot_of_;              // url -> slot
  std::vector<const std::string*> url_of_;        // slot -> url (the map's key); null once replaced
  std::vector<float> norm_sq_;                    // slot -> sum of squares of its vector
  std::vector<float> norm_;                       // slot -> sqrt of norm_sq_
  std::vector<std::vector<Posting>> buckets_;     // bucket -> postings, ascending slots
};

}  // namespace vesk_search::semantic
