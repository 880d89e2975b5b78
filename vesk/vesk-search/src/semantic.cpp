#include "vesk_search/semantic.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_search/tokenizer.hpp"

namespace vesk_search::semantic {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kContentChars = 1200;
constexpr float kTitleShare = 0.7f;
constexpr float kContentShare = 0.3f;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

float sum_of_squares(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

void scale_to_unit(std::vector<float>& v) {
  const float s = sum_of_squares(v);
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : v) x /= norm;
  }
}

// (cosine + 1) / 2 from the dot product and both squared norms, all in 32-bit floats.
double map_cosine(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0;
  const float cosine = dot / (std::sqrt(nb) * std::sqrt(na));
  return static_cast<double>((cosine + 1.0f) * 0.5f);
}

}  // namespace

std::vector<float> embed_text(std::string_view text, std::size_t dimension) {
  const std::size_t d = dimension == 0 ? 1 : dimension;
  std::vector<float> v(d, 0.0f);
  for (const std::string& token : tokenize(text)) {
    const std::uint64_t h = fnv1a(token);
    const std::size_t i = static_cast<std::size_t>(h % d);
    float w = 1.0f + static_cast<float>(std::min<std::size_t>(token.size(), 12)) / 12.0f;
    if ((h & 1) != 0) w = -w;
    v[i] += w;
  }
  scale_to_unit(v);
  return v;
}

double closeness(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return map_cosine(dot, na, nb);
}

SemanticIndex::SemanticIndex(std::size_t dimension) : dimension_(dimension) {}

bool SemanticIndex::contains(std::string_view url) const { return slot_of_.find(url) != slot_of_.end(); }

void SemanticIndex::clear() {
  slot_of_.clear();
  urls_.clear();
  entries_.clear();
}

void SemanticIndex::index_texts(std::string_view doc_id, std::string_view url, std::string_view title,
                                std::string_view content) {
  const std::vector<float> t = embed_text(title, dimension_);
  const std::vector<float> c = embed_text(scalar_prefix(content, kContentChars), dimension_);
  DocumentEmbedding e;
  e.doc_id = std::string(doc_id);
  const std::size_t n = std::min(t.size(), c.size());
  e.vector.resize(n);
  for (std::size_t i = 0; i < n; ++i) e.vector[i] = kTitleShare * t[i] + kContentShare * c[i];
  scale_to_unit(e.vector);
  e.norm_sq = sum_of_squares(e.vector);
  insert(url, std::move(e));
}

void SemanticIndex::insert(std::string_view url, DocumentEmbedding embedding) {
  if (auto it = slot_of_.find(url); it != slot_of_.end()) {
    entries_[it->second] = std::move(embedding);
    return;
  }
  slot_of_.emplace(std::string(url), entries_.size());
  urls_.emplace_back(url);
  entries_.push_back(std::move(embedding));
}

const DocumentEmbedding* SemanticIndex::find(std::string_view url) const {
  auto it = slot_of_.find(url);
  return it == slot_of_.end() ? nullptr : &entries_[it->second];
}

QueryEmbedding SemanticIndex::embed_query(std::string_view query) const {
  QueryEmbedding q;
  q.vector = embed_text(query, dimension_);
  for (std::size_t i = 0; i < q.vector.size(); ++i) {
    if (q.vector[i] != 0.0f) q.nonzero.push_back(static_cast<std::uint32_t>(i));
  }
  q.norm_sq = sum_of_squares(q.vector);
  return q;
}

// The zero buckets of the query add only signed zeros to the dot product, so summing the
// non-zero ones in index order gives the same float as the full sum.
double SemanticIndex::closeness_at(const QueryEmbedding& query, std::size_t slot) const {
  const DocumentEmbedding& e = entries_[slot];
  if (e.vector.size() != query.vector.size() || query.vector.empty()) return 0.0;
  float dot = 0.0f;
  for (std::uint32_t i : query.nonzero) dot += query.vector[i] * e.vector[i];
  return map_cosine(dot, query.norm_sq, e.norm_sq);
}

double SemanticIndex::similarity(std::string_view query, std::string_view url) const {
  if (entries_.empty() || !contains(url)) return 0.0;
  return similarity(embed_query(query), url);
}

double SemanticIndex::similarity(const QueryEmbedding& query, std::string_view url) const {
  auto it = slot_of_.find(url);
  return it == slot_of_.end() ? 0.0 : closeness_at(query, it->second);
}

std::vector<std::pair<std::string, double>> SemanticIndex::top_k(std::string_view query,
                                                                 std::size_t k) const {
  if (entries_.empty()) return {};
  return top_k(embed_query(query), k);
}

std::vector<std::pair<std::string, double>> SemanticIndex::top_k(const QueryEmbedding& query,
                                                                 std::size_t k) const {
  std::vector<std::pair<std::string, double>> out;
  if (entries_.empty() || k == 0) return out;
  std::vector<std::pair<double, std::size_t>> scored(entries_.size());
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) scored[slot] = {closeness_at(query, slot), slot};
  // Closest first; equal closeness keeps insertion order (a stable sort's first k).
  auto closer = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  const std::size_t keep = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    closer);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(urls_[scored[i].second], scored[i].first);
  return out;
}

}  // namespace vesk_search::semantic
