#pragma once
// Signed feature-hashing embeddings of documents and queries, and the closeness of a
// query to them. No model, no external data: each token adds +-(1 + min(len, 12) / 12)
// to bucket FNV-1a(token) mod dimension, and vectors are scaled to unit length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_search/string_map.hpp"

namespace vesk_search::semantic {

// The embedding of `text` in `dimension` buckets (1 when 0): 32-bit floats, unit length,
// all zeros when the text has no token.
std::vector<float> embed_text(std::string_view text, std::size_t dimension);

// A query embedded once, to be compared with many documents.
struct QueryEmbedding {
  std::vector<float> vector;                  // dense, length `dimension`
  std::vector<std::uint32_t> nonzero;         // ascending indexes of non-zero buckets
  float norm_sq = 0.0f;                       // sum of squares, index order
};

// One document's combined vector (0.7 title + 0.3 first 1200 characters of the content,
// unit length). The title and content vectors are not kept: nothing reads them.
struct DocumentEmbedding {
  std::string doc_id;
  std::vector<float> vector;
  float norm_sq = 0.0f;  // sum of squares of `vector`, index order
};

// Closeness of two vectors, 0.0..1.0: (cosine + 1) / 2; 0.0 when the lengths differ, `a`
// is empty, or either is the zero vector.
double closeness(const std::vector<float>& a, const std::vector<float>& b);

// The embeddings of the engine's documents, keyed by URL. Owned by the search engine and
// reached only under its lock: no lock of its own; const members only read.
class SemanticIndex {
 public:
  explicit SemanticIndex(std::size_t dimension = 128);

  std::size_t dimension() const { return dimension_; }
  std::size_t size() const { return urls_.size(); }
  bool contains(std::string_view url) const;
  // Removes every entry; the dimension stays.
  void clear();

  // Computes and stores the embedding of one document, replacing an earlier entry for
  // the same URL. `Doc` is any record with text members id, url, title and content.
  template <class Doc>
  void index_document(const Doc& doc) {
    index_texts(doc.id, doc.url, doc.title, doc.content);
  }
  void index_texts(std::string_view doc_id, std::string_view url, std::string_view title,
                   std::string_view content);

  // Stores an embedding computed elsewhere (for instance kept across a re-index).
  void insert(std::string_view url, DocumentEmbedding embedding);
  // The stored embedding of `url`, or null.
  const DocumentEmbedding* find(std::string_view url) const;

  // The query embedded with this index's dimension.
  QueryEmbedding embed_query(std::string_view query) const;

  // Closeness of the query to the stored document `url`; 0.0 when none is stored.
  double similarity(std::string_view query, std::string_view url) const;
  double similarity(const QueryEmbedding& query, std::string_view url) const;

  // The k stored documents closest to the query, closest first; equal closeness keeps
  // insertion order. Linear in the number of documents.
  std::vector<std::pair<std::string, double>> top_k(std::string_view query, std::size_t k) const;
  std::vector<std::pair<std::string, double>> top_k(const QueryEmbedding& query,
                                                    std::size_t k) const;

 private:
  double closeness_at(const QueryEmbedding& query, std::size_t slot) const;

  std::size_t dimension_;
  StringMap<std::size_t> slot_of_;  // url -> slot
  std::vector<std::string> urls_;                         // slot -> url
  std::vector<DocumentEmbedding> entries_;                // slot -> embedding
};

}  // namespace vesk_search::semantic
