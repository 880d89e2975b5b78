/*
 * Hashes tokens into signed, length-weighted buckets to make fixed-length vectors, then ranks
 * indexed documents by cosine against a query, mapped to 0..1. A document vector blends title and
 * content, and insert() files its nonzero components as postings, one list per bucket. Each
 * document has a slot number, which ties together the url map, the back pointers in url_of_, the
 * norm arrays and the postings. Queries pass through embed_query(), after which similarity() looks
 * up one document by binary search and top_k() walks the query's buckets through for_each_dot().
 * Replacing a document leaves a dead slot that readers skip until compact() or clear() removes it.
 */
#include "vesk_search/semantic.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_search/tokenizer.hpp"

namespace vesk_search::semantic {
namespace {

// Offset basis and prime of 64-bit FNV-1a. Changing either moves tokens to other buckets, so
// vectors made before and after can't be compared.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kContentChars = kDocumentContentChars;
constexpr float kTitleShare = 0.7f;
constexpr float kContentShare = 0.3f;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  // The unsigned type matters: a signed char would sign-extend bytes from 0x80 up and change the
  // hash of non-ASCII text.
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
  // A zero vector stays zero instead of becoming NaN; its zero norm later marks it as comparable
  // to nothing.
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : v) x /= norm;
  }
}

// (cosine + 1) / 2 from the dot product and both squared norms, all in 32-bit floats.
double map_cosine(float dot, float na, float nb) {
  // Without this check a zero norm would divide by zero. Cosine 1 maps to 1.0, 0 to 0.5 and -1 to
  // 0.0, so a zero vector scores the same as an opposite one.
  if (na == 0.0f || nb == 0.0f) return 0.0;
  const float cosine = dot / (std::sqrt(nb) * std::sqrt(na));
  return static_cast<double>((cosine + 1.0f) * 0.5f);
}

}  // namespace

std::vector<float> embed_text(std::string_view text, std::size_t dimension) {
  return embed_tokens(tokenize(text), dimension);
}

std::vector<float> embed_tokens(const std::vector<std::string>& tokens, std::size_t dimension) {
  // Keeps the modulo below defined; a dimension of 0 yields a vector of length 1.
  const std::size_t d = dimension == 0 ? 1 : dimension;
  std::vector<float> v(d, 0.0f);
  for (const std::string& token : tokens) {
    const std::uint64_t h = fnv1a(token);
    const std::size_t i = static_cast<std::size_t>(h % d);
    // Longer tokens weigh more, counted in bytes up to 12: 3 bytes give 1.25, 12 or more give 2.0.
    // Repeated tokens add up in their bucket.
    float w = 1.0f + static_cast<float>(std::min<std::size_t>(token.size(), 12)) / 12.0f;
    if ((h & 1) != 0) w = -w;
    v[i] += w;
  }
  scale_to_unit(v);
  return v;
}

// Inputs needn't be unit length, as both norms are computed here along with the dot product.
// Vectors of different lengths, or empty ones, score 0.0.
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

// Dimension 0 embeds in one bucket, as embed_text does.
SemanticIndex::SemanticIndex(std::size_t dimension) : dimension_(dimension), buckets_(dimension == 0 ? 1 : dimension) {}

SemanticIndex::SemanticIndex(const SemanticIndex& other)
    : dimension_(other.dimension_),
      alive_(other.alive_),
      slot_of_(other.slot_of_),
      url_of_(other.url_of_.size(), nullptr),
      norm_sq_(other.norm_sq_),
      norm_(other.norm_),
      buckets_(other.buckets_) {
  // url_of_ points at the keys inside slot_of_, so copied pointers would refer to the other
  // index's map. They are rebuilt from this map, and slots without a url stay null, which keeps
  // dead slots dead.
  for (const auto& [url, slot] : slot_of_) url_of_[slot] = &url;
}

SemanticIndex& SemanticIndex::operator=(const SemanticIndex& other) {
  // The copy is finished before anything here changes, so a throw while copying leaves this index
  // as it was. The move must carry the map's keys along at their addresses, because url_of_ points
  // to them.
  if (this != &other) *this = SemanticIndex(other);
  return *this;
}

bool SemanticIndex::contains(std::string_view url) const { return slot_of_.find(url) != slot_of_.end(); }

void SemanticIndex::clear() {
  alive_ = 0;
  slot_of_.clear();
  url_of_.clear();
  norm_sq_.clear();
  norm_.clear();
  // Swapping with an empty vector releases the postings' memory, which clear() on the bucket would
  // keep. The number of buckets stays, so the index can be filled again at the same dimension.
  for (auto& b : buckets_) std::vector<Posting>().swap(b);
}

namespace {

// Both inputs are unit or zero vectors, so the shares apply to direction and not to text length.
// With title and content in different buckets, 0.7 and 0.3 scale to about 0.92 and 0.39; with one
// side zero, the other alone becomes the full unit vector.
std::vector<float> blend(const std::vector<float>& t, const std::vector<float>& c) {
  const std::size_t n = std::min(t.size(), c.size());
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = kTitleShare * t[i] + kContentShare * c[i];
  scale_to_unit(v);
  return v;
}

}  // namespace

std::vector<float> document_vector(std::string_view title, std::string_view content, std::size_t dimension) {
  return blend(embed_text(title, dimension), embed_text(scalar_prefix(content, kContentChars), dimension));
}

// Gives the same result as document_vector() only if head_tokens come from the same content
// prefix; no cut is applied here.
std::vector<float> document_vector_of_tokens(const std::vector<std::string>& title_tokens,
                                             const std::vector<std::string>& head_tokens, std::size_t dimension) {
  return blend(embed_tokens(title_tokens, dimension), embed_tokens(head_tokens, dimension));
}

void SemanticIndex::index_texts(std::string_view url, std::string_view title, std::string_view content) {
  insert(url, document_vector(title, content, dimension_));
}

void SemanticIndex::insert(std::string_view url, const std::vector<float>& vector) {
  // A replaced document keeps its postings under a dead slot; the new version takes the
  // next slot, so every bucket stays in slot order. The engine rebuilds (clear and
  // re-add) whenever it replaces documents, which drops the dead ones.
  auto it = slot_of_.find(url);
  // Compacts only when dead slots are at least as many as live ones and reach kCompactFrom, so the
  // cost of a pass is spread over many replacements. A new url creates no dead slot and skips the
  // check.
  if (it != slot_of_.end() && url_of_.size() - alive_ >= std::max<std::size_t>(kCompactFrom, alive_)) {
    compact();
    it = slot_of_.find(url);
  }
  // Must be read after compact(), which shrinks url_of_. The new slot is the highest so far, so
  // appending its postings keeps each bucket sorted.
  const auto slot = static_cast<std::uint32_t>(url_of_.size());
  if (it != slot_of_.end()) {
    // Null marks the old slot dead. alive_ is unchanged, since the url still counts once.
    url_of_[it->second] = nullptr;
    it->second = slot;
  } else {
    it = slot_of_.emplace(std::string(url), slot).first;
    ++alive_;
  }
  url_of_.push_back(&it->first);
  // A vector of the wrong length still takes a slot and makes contains() true, but gets no
  // postings. The norms are pushed on both paths because they are indexed by slot.
  if (vector.size() != buckets_.size()) {
    norm_sq_.push_back(0.0f);  // never close to anything, like a vector of another length
    norm_.push_back(0.0f);
    return;
  }
  norm_sq_.push_back(sum_of_squares(vector));
  norm_.push_back(std::sqrt(norm_sq_.back()));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (vector[i] != 0.0f) buckets_[i].push_back(Posting{slot, vector[i]});
  }
}

// Drops the slots of replaced documents: live slots are renumbered in their order, so
// every bucket stays in slot order and no score changes.
void SemanticIndex::compact() {
  // UINT32_MAX marks a dead slot. With slots A, dead, C the table becomes 0, UINT32_MAX, 1. The
  // new number never exceeds the old one, so moving entries down in place overwrites nothing still
  // to be read.
  std::vector<std::uint32_t> renumber(url_of_.size(), UINT32_MAX);
  std::uint32_t next = 0;
  for (std::size_t slot = 0; slot < url_of_.size(); ++slot) {
    if (url_of_[slot] == nullptr) continue;
    renumber[slot] = next;
    url_of_[next] = url_of_[slot];
    norm_sq_[next] = norm_sq_[slot];
    norm_[next] = norm_[slot];
    ++next;
  }
  url_of_.resize(next);
  norm_sq_.resize(next);
  norm_.resize(next);
  // The map holds live slots only, so no entry can receive the UINT32_MAX marker.
  for (auto& [url, slot] : slot_of_) slot = renumber[slot];
  for (auto& bucket : buckets_) {
    std::size_t out = 0;
    for (const Posting& p : bucket) {
      if (renumber[p.slot] != UINT32_MAX) bucket[out++] = Posting{renumber[p.slot], p.value};
    }
    bucket.resize(out);
  }
}

// Rebuilds the dense vector with one binary search per bucket, which relies on the buckets' slot
// order. A missing posting means 0, so a document inserted with the wrong length comes back as all
// zeros.
std::optional<std::vector<float>> SemanticIndex::vector_of(std::string_view url) const {
  auto it = slot_of_.find(url);
  if (it == slot_of_.end()) return std::nullopt;
  const std::uint32_t slot = it->second;
  std::vector<float> v(buckets_.size(), 0.0f);
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const auto& b = buckets_[i];
    auto p = std::lower_bound(b.begin(), b.end(), slot, [](const Posting& x, std::uint32_t s) { return x.slot < s; });
    if (p != b.end() && p->slot == slot) v[i] = p->value;
  }
  return v;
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

// Must hold before query.nonzero is used to index buckets_: an embedding of another length could
// point past the end. A zero query has no direction to compare.
bool SemanticIndex::usable(const QueryEmbedding& query) const {
  return query.vector.size() == buckets_.size() && query.norm_sq != 0.0f;
}

double SemanticIndex::similarity(std::string_view query, std::string_view url) const {
  // Checked first so that an empty index or unknown url doesn't cost a tokenizing of the query.
  if (alive_ == 0 || !contains(url)) return 0.0;
  return similarity(embed_query(query), url);
}

double SemanticIndex::similarity(const QueryEmbedding& query, std::string_view url) const {
  auto it = slot_of_.find(url);
  if (it == slot_of_.end() || !usable(query)) return 0.0;
  const std::uint32_t slot = it->second;
  float dot = 0.0f;
  for (std::uint32_t i : query.nonzero) {
    const auto& b = buckets_[i];
    auto p = std::lower_bound(b.begin(), b.end(), slot, [](const Posting& x, std::uint32_t s) { return x.slot < s; });
    if (p != b.end() && p->slot == slot) dot += query.vector[i] * p->value;
  }
  return map_cosine(dot, query.norm_sq, norm_sq_[slot]);
}

std::vector<std::pair<std::string, double>> SemanticIndex::top_k(std::string_view query,
                                                                 std::size_t k) const {
  if (alive_ == 0) return {};
  return top_k(embed_query(query), k);
}

// Calls fn once for each live slot that shares a bucket with the query, in ascending slot order.
// Few buckets are merged without per-slot memory; more are summed into arrays over all slots. Both
// ways add products in ascending bucket order, so the float sums agree. The caller checks usable()
// first.
template <class Fn>
void SemanticIndex::for_each_dot(const QueryEmbedding& query, Fn&& fn) const {
  const std::size_t slots = url_of_.size();
  if (query.nonzero.size() <= kMergeBuckets) {
    // Merge the query's buckets (each in slot order): per document, its products are
    // added in bucket order, as the full dot product adds them.
    struct Head {
      const Posting* at;
      const Posting* end;
      float q;
    };
    Head heads[kMergeBuckets];
    std::size_t n = 0;
    for (std::uint32_t i : query.nonzero) {
      const auto& b = buckets_[i];
      if (!b.empty()) heads[n++] = Head{b.data(), b.data() + b.size(), query.vector[i]};
    }
    for (;;) {
      // UINT32_MAX survives the scan only when all heads are exhausted. Buckets holding slots {0,
      // 3} and {3, 5} yield 0, then 3 with both heads advancing, then 5.
      std::uint32_t slot = UINT32_MAX;
      for (std::size_t h = 0; h < n; ++h) {
        if (heads[h].at != heads[h].end) slot = std::min(slot, heads[h].at->slot);
      }
      if (slot == UINT32_MAX) return;
      float dot = 0.0f;
      for (std::size_t h = 0; h < n; ++h) {
        if (heads[h].at != heads[h].end && heads[h].at->slot == slot) {
          dot += heads[h].q * heads[h].at->value;
          ++heads[h].at;
        }
      }
      if (url_of_[slot] != nullptr) fn(slot, dot);
    }
  }
  std::vector<float> dot(slots, 0.0f);
  // A separate flag is needed because products can cancel to a dot of 0 for a document that does
  // share a bucket.
  std::vector<std::uint8_t> hit(slots, 0);
  for (std::uint32_t i : query.nonzero) {
    const float q = query.vector[i];
    for (const Posting& p : buckets_[i]) {
      dot[p.slot] += q * p.value;
      hit[p.slot] = 1;
    }
  }
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    if (hit[slot] != 0 && url_of_[slot] != nullptr) fn(slot, dot[slot]);
  }
}

std::vector<std::pair<std::string, double>> SemanticIndex::top_k(const QueryEmbedding& query,
                                                                 std::size_t k) const {
  std::vector<std::pair<std::string, double>> out;
  if (alive_ == 0 || k == 0) return out;
  const std::size_t slots = url_of_.size();
  // Capping by the live count also keeps a huge k from reserving huge memory.
  const std::size_t want = std::min(k, alive_);
  out.reserve(want);
  using Scored = std::pair<double, std::uint32_t>;
  // Closest first; among equals the lower slot (an order of our choosing).
  auto closer = [](const Scored& a, const Scored& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  const bool query_usable = usable(query);
  const float query_norm = std::sqrt(query.norm_sq);
  auto score = [&](std::uint32_t slot, float dot) {
    // Same arithmetic as map_cosine() with the roots taken beforehand. Documents without postings
    // never get here, so their zero norm isn't divided by.
    return static_cast<double>((dot / (norm_[slot] * query_norm) + 1.0f) * 0.5f);
  };

  // Documents that share a bucket with the query and lie closer than orthogonal: the
  // best `want` of them in a heap whose top is the worst kept.
  std::vector<Scored> heap;
  heap.reserve(want);
  if (query_usable) {
    for_each_dot(query, [&](std::uint32_t slot, float dot) {
      const double c = score(slot, dot);
      if (!(c > 0.5)) return;
      const Scored s{c, slot};
      if (heap.size() < want) {
        heap.push_back(s);
        std::push_heap(heap.begin(), heap.end(), closer);
      } else if (closer(s, heap.front())) {
        // pop_heap moves the worst kept entry to the back, where the new one replaces it. With
        // want 2 and 0.9 and 0.6 kept, an incoming 0.7 drives out 0.6.
        std::pop_heap(heap.begin(), heap.end(), closer);
        heap.back() = s;
        std::push_heap(heap.begin(), heap.end(), closer);
      }
    });
  }
  std::sort_heap(heap.begin(), heap.end(), closer);
  for (const Scored& s : heap) out.emplace_back(*url_of_[s.second], s.first);
  // If the heap never filled, it rejected nothing above 0.5, so the steps below need only the
  // documents at 0.5 or less.
  if (out.size() == want) return out;

  // Fewer than `want` lie closer than orthogonal: then come the documents at exactly 0.5
  // (orthogonal, or sharing no bucket), those below it, and last the zero vectors (0.0).
  std::vector<std::uint8_t> touched(slots, 0);
  std::vector<Scored> below;
  std::vector<std::uint32_t> at_half;
  if (query_usable) {
    for_each_dot(query, [&](std::uint32_t slot, float dot) {
      touched[slot] = 1;
      const double c = score(slot, dot);
      if (c < 0.5) {
        below.emplace_back(c, slot);
      } else if (c == 0.5) {
        at_half.push_back(slot);
      }
    });
  }
  for (std::size_t i = 0; i < at_half.size() && out.size() < want; ++i) out.emplace_back(*url_of_[at_half[i]], 0.5);
  for (std::uint32_t slot = 0; query_usable && slot < slots && out.size() < want; ++slot) {
    // The norm test holds zero vectors back for the last loop; they share no bucket either, but
    // belong at 0.0.
    if (url_of_[slot] != nullptr && touched[slot] == 0 && norm_sq_[slot] != 0.0f) out.emplace_back(*url_of_[slot], 0.5);
  }
  // The loops above stop at want, so the subtraction can't wrap. Only the entries that will be
  // returned get sorted.
  const std::size_t take = std::min(below.size(), want - out.size());
  std::partial_sort(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(take), below.end(), closer);
  for (std::size_t i = 0; i < take; ++i) out.emplace_back(*url_of_[below[i].second], below[i].first);
  // With an unusable query the earlier steps add nothing, and live documents are returned here in
  // slot order at 0.0.
  for (std::uint32_t slot = 0; slot < slots && out.size() < want; ++slot) {
    if (url_of_[slot] != nullptr && (!query_usable || norm_sq_[slot] == 0.0f)) out.emplace_back(*url_of_[slot], 0.0);
  }
  return out;
}

}  // namespace vesk_search::semantic
