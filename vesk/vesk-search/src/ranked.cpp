// The ranked query: plan, term scores, semantic neighbours, the signal blend, paging,
// snippets, and the response cache.
//
// Faster, same scores: the query is folded, tokenized and embedded once; each
// document's folded texts, quality and authority come from indexing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "engine_impl.hpp"
#include "engine_text.hpp"
#include "first_bound.hpp"
#include "signals_folded.hpp"
#include "snippet_text.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/signals.hpp"
#include "vesk_search/snippet.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

constexpr uint64_t kRankedMaxPerPage = 1000;
constexpr double kSemanticThreshold = first_bound::Query::kSemanticThreshold;
constexpr uint64_t kRankedSnippetChars = 200;

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// A filter as the cache key writes it: None, or Some("text") with the text's quote,
// backslash and control characters escaped.
void append_filter(std::string& key, const std::optional<std::string>& filter) {
  if (!filter) {
    key += "None";
    return;
  }
  key += "Some(\"";
  for (char ch : *filter) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': key += "\\\""; break;
      case '\\': key += "\\\\"; break;
      case '\n': key += "\\n"; break;
      case '\r': key += "\\r"; break;
      case '\t': key += "\\t"; break;
      case 0: key += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          key += "\\u{";
          if (c >= 0x10) key += hex[c >> 4];
          key += hex[c & 15];
          key += '}';
        } else {
          key += char(c);
        }
    }
  }
  key += "\")";
}

size_t response_bytes(const SearchResponse& r) {
  size_t n = sizeof(SearchResponse) + (r.corrected_query ? r.corrected_query->size() : 0);
  for (const SearchResult& h : r.results) {
    n += sizeof(SearchResult) + h.doc_id.size() + h.url.size() + h.title.size() + h.snippet.size() +
         (h.meta_description ? h.meta_description->size() : 0) + (h.line_text ? h.line_text->size() : 0);
  }
  return n;
}

// The term sums of a query's slots, in the order the slots are first met: positions by
// slot in an open-addressing table whose entries carry the query's stamp, so that a
// query starts without clearing it. One per thread, kept between queries (given back
// after one that grew it past kKeptQueryBytes).
class SlotSums {
 public:
  // A new query, its slots not yet looked up: the first term's list may be appended by
  // `append_list`, then each slot is found by `find_or_add` (room for `expected` slots made
  // then; more may come: the table grows).
  void start(size_t expected) {
    expected_ = expected;
    appended_ = 0;
    order.reserve(expected);
    sum.reserve(expected);
    order.clear();
    sum.clear();
    if (++stamp_ == 0) {  // after 2^32 queries: old stamps would read as this one's
      std::fill(table_.begin(), table_.end(), 0);
      stamp_ = 1;
    }
    indexed_ = false;
  }
  // Adds a whole posting list (ascending by slot), each posting count * idf * weight,
  // given that nothing was looked up yet: its slots in order (a slot met again adds to
  // its sum), written in place without the table.
  void append_list(const PostingList& list, double idf, double weight) {
    const size_t at = order.size();
    order.resize(at + list.size());
    sum.resize(at + list.size());
    uint32_t* const o = order.data();
    double* const s = sum.data();
    size_t n = at;
    list.for_each([&](uint32_t slot, uint32_t count) {
      const double v = double(count) * idf * weight;
      if (n > 0 && o[n - 1] == slot) {
        s[n - 1] += v;
      } else {
        o[n] = slot;
        s[n++] = 0.0 + v;
      }
    });
    appended_ += n - at;
    order.resize(n);
    sum.resize(n);
  }
  // Puts the slots appended so far in the table, before many look-ups.
  void index() {
    if (!indexed_) index_all();
  }
  // The position of `slot`, added with sum 0 when new (`fresh`).
  uint32_t find_or_add(uint32_t slot, bool& fresh) {
    // Before the table: the appended slots (ascending) searched by halves, the few added
    // since one by one; the table once those pass kFewAdded.
    if (!indexed_ && order.size() - appended_ < kFewAdded) {
      const auto sorted_end = order.begin() + long(appended_);
      const auto it = std::lower_bound(order.begin(), sorted_end, slot);
      if (it != sorted_end && *it == slot) {
        fresh = false;
        return uint32_t(it - order.begin());
      }
      for (size_t p = appended_; p < order.size(); ++p) {
        if (order[p] == slot) {
          fresh = false;
          return uint32_t(p);
        }
      }
      fresh = true;
      order.push_back(slot);
      sum.push_back(0.0);
      return uint32_t(order.size() - 1);
    }
    if (!indexed_) index_all();
    if (2 * (order.size() + 1) > table_.size()) reserve(2 * order.size() + 2);
    const size_t mask = table_.size() - 1;
    for (size_t i = hash(slot) & mask;; i = (i + 1) & mask) {
      const uint64_t e = table_[i];
      if (uint32_t(e >> 32) != stamp_) {
        fresh = true;
        table_[i] = uint64_t(stamp_) << 32 | order.size();
        order.push_back(slot);
        sum.push_back(0.0);
        return uint32_t(order.size() - 1);
      }
      if (order[uint32_t(e)] == slot) {
        fresh = false;
        return uint32_t(e);
      }
    }
  }
  // Releases a table grown past what a usual query needs.
  void finish() {
    if (table_.size() * sizeof(uint64_t) > kKeptQueryBytes) {
      std::vector<uint64_t>().swap(table_);
      stamp_ = 0;
    }
    give_back_if_large(order);
    give_back_if_large(sum);
  }

  std::vector<uint32_t> order;  // slots, first met first
  std::vector<double> sum;      // by position in `order`

 private:
  static size_t hash(uint32_t slot) { return size_t(uint64_t(slot) * 0x9E3779B97F4A7C15ull >> 29); }
  // Grows the table to hold `expected` (true: grown, every slot of `order` put in).
  bool reserve(size_t expected) {
    size_t want = 64;
    while (want < 2 * expected) want *= 2;
    if (want <= table_.size()) return false;
    std::vector<uint64_t> grown(want, 0);
    const size_t mask = want - 1;
    for (size_t p = 0; p < order.size(); ++p) {
      size_t i = hash(order[p]) & mask;
      while (uint32_t(grown[i] >> 32) == stamp_) i = (i + 1) & mask;
      grown[i] = uint64_t(stamp_) << 32 | p;
    }
    table_.swap(grown);
    return true;
  }

  // The slots appended so far put in the table (none of them is there yet).
  void index_all() {
    indexed_ = true;
    if (reserve(std::max(expected_, order.size() + 1))) return;  // grown with them in
    const size_t mask = table_.size() - 1;
    for (size_t p = 0; p < order.size(); ++p) {
      size_t i = hash(order[p]) & mask;
      while (uint32_t(table_[i] >> 32) == stamp_) i = (i + 1) & mask;
      table_[i] = uint64_t(stamp_) << 32 | p;
    }
  }

  std::vector<uint64_t> table_;  // stamp << 32 | position; another stamp: empty
  uint32_t stamp_ = 0;
  bool indexed_ = true;
  size_t expected_ = 0;
  size_t appended_ = 0;  // slots from `append_list`: order[0, appended_) ascending
  static constexpr size_t kFewAdded = 32;
};

bool passes(const std::optional<std::string>& filter, const std::optional<std::string_view>& value) {
  return !filter || !value || *filter == *value;
}

// The semantic neighbours of the query: of the k closest slots, those at kSemanticThreshold
// or more, closest first, earlier slots first on ties, as a scan of every slot in order
// with a heap of the k best gives them. Blocks of slots are taken in order of their
// bounds (the largest sum of the query's entries times a block's bounds, over the
// query's norm), and the walk stops at the first block whose bound, widened by far more
// than any rounding of the float sums, stays below the threshold or the k-th best so far.
// In the thread's buffer, kept between queries (a query makes no block for them).
const std::vector<std::pair<double, uint32_t>>& semantic_neighbours(const SearchEngine::Impl& m,
                                                                    const QueryCloseness& closeness, size_t k) {
  static thread_local std::vector<std::pair<double, uint32_t>> near_buffer;
  std::vector<std::pair<double, uint32_t>>& near = near_buffer;
  give_back_if_large(near);
  near.clear();
  const semantic::QueryEmbedding& q = closeness.q;
  if (!closeness.usable || q.norm_sq == 0.0f || k == 0) return near;
  constexpr size_t kB = SearchEngine::Impl::kBoundSlots;
  constexpr double kSlack = 1e-3;
  const size_t slots = m.slots.size();
  const size_t blocks = std::min(m.bound_blocks, (slots + kB - 1) / kB);
  const double q_norm = std::sqrt(double(q.norm_sq));
  // Closeness of a cosine as the slots' closeness maps it, widened by the slack.
  auto closeness_of = [](double cosine) { return (cosine + kSlack + 1.0) * 0.5; };
  // Each block's sum of the query's entries times its bounds, in the query's bucket
  // order. A query of one bucket needs no sums kept: a block's is 0.0 + w * bound, which
  // is w * bound.
  const bool one_bucket = q.nonzero.size() == 1;
  const double w0 = one_bucket ? double(q.vector[q.nonzero[0]]) : 0.0;
  auto bounds_of = [&](uint32_t bucket, double w) {
    return (w > 0 ? m.bound_max.data() : m.bound_min.data()) + bucket * m.bound_blocks;
  };
  auto group_bounds_of = [&](uint32_t bucket, double w) {
    return (w > 0 ? m.group_max.data() : m.group_min.data()) + bucket * m.bound_groups;
  };
  const float* bounds0 = one_bucket ? bounds_of(q.nonzero[0], w0) : nullptr;
  static thread_local std::vector<std::pair<double, uint32_t>> order_buffer;
  std::vector<std::pair<double, uint32_t>>& order = order_buffer;  // (bound, block)
  order.clear();
  // A block's bound reaches the threshold only when its sum reaches `cut` (the cosine the
  // threshold needs, less far more than any rounding, times the norm): runs of blocks
  // are passed over by that test alone, and the division is made only for the few left.
  const double cut = (2.0 * kSemanticThreshold - 1.0 - kSlack - 1e-9) * q_norm;
  // One bucket: w * bound >= cut asks the bound to pass cut / w (below it for a negative
  // w), tested first on the floats themselves against that loosened by far more than
  // any rounding, a run at a time.
  const double per_w = one_bucket ? cut / w0 : 0.0;
  const float loose = float(w0 > 0 ? per_w - std::abs(per_w) * 1e-6 : per_w + std::abs(per_w) * 1e-6);
  // Groups of blocks first, by the same sums over their bounds: each term is at least its
  // blocks' (the widest bound times the same weight) and rounding keeps that order, so a
  // group whose sum misses the cut holds no block that reaches it.
  constexpr size_t kG = SearchEngine::Impl::kBoundGroup;
  const size_t groups = (blocks + kG - 1) / kG;
  static thread_local std::vector<double> group_sums_buffer;
  std::vector<double>& group_sums = group_sums_buffer;
  const float* group0 = one_bucket ? group_bounds_of(q.nonzero[0], w0) : nullptr;
  if (!one_bucket) {
    group_sums.assign(groups, 0.0);
    for (uint32_t bucket : q.nonzero) {
      const double w = q.vector[bucket];
      const float* bounds = group_bounds_of(bucket, w);
      for (size_t g = 0; g < groups; ++g) group_sums[g] += w * bounds[g];
    }
  }
  constexpr size_t kRun = 16;
  static_assert(kG % kRun == 0);
  double sums[kG];  // a group's blocks' sums (more than one bucket)
  for (size_t g = 0; g < groups; ++g) {
    if (one_bucket ? (w0 > 0 ? !(group0[g] >= loose) : !(group0[g] <= loose)) : !(group_sums[g] >= cut)) continue;
    const size_t g_first = g * kG, g_last = std::min(blocks, g_first + kG);
    if (!one_bucket) {
      std::fill_n(sums, g_last - g_first, 0.0);
      for (uint32_t bucket : q.nonzero) {
        const double w = q.vector[bucket];
        const float* bounds = bounds_of(bucket, w) + g_first;
        for (size_t b = 0; b < g_last - g_first; ++b) sums[b] += w * bounds[b];
      }
    }
    auto sum_of = [&](size_t b) { return one_bucket ? w0 * bounds0[b] : sums[b - g_first]; };
    for (size_t first = g_first; first < g_last; first += kRun) {
      const size_t last = std::min(g_last, first + kRun);
      int any = 0;
      if (one_bucket && w0 > 0) {
        for (size_t b = first; b < last; ++b) any |= bounds0[b] >= loose;
      } else if (one_bucket) {
        for (size_t b = first; b < last; ++b) any |= bounds0[b] <= loose;
      } else {
        for (size_t b = first; b < last; ++b) any |= sums[b - g_first] >= cut;
      }
      if (!any) continue;
      for (size_t b = first; b < last; ++b) {
        const double sum = sum_of(b);
        if (!(sum >= cut)) continue;
        const double bound = closeness_of(sum / q_norm);
        if (bound >= kSemanticThreshold) order.emplace_back(bound, uint32_t(b));
      }
    }
  }
  // Blocks leave a heap best bound first (earlier blocks first on ties): the walk mostly
  // stops after a few, so the rest are never put in order.
  auto block_after = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  std::make_heap(order.begin(), order.end(), block_after);
  // The k best in a heap whose top is the worst of them: (closeness, slot), a lower
  // closeness or, at equal closeness, a later slot being worse.
  auto worse = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  near.reserve(std::min<size_t>(k, 4096));
  while (!order.empty()) {
    std::pop_heap(order.begin(), order.end(), block_after);
    const auto [bound, block] = order.back();
    order.pop_back();
    if (near.size() == k && bound < near.front().first) break;
    const size_t end = std::min(slots, size_t(block) * kB + kB);
    for (uint32_t slot = uint32_t(block * kB); slot < end; ++slot) {
      const float dot = closeness.dot(slot);
      if (!(dot > 0.0f)) continue;  // cosine <= 0: closeness <= 0.5
      const double c = closeness.of_dot(slot, dot);
      if (c < kSemanticThreshold) continue;
      const std::pair<double, uint32_t> entry{c, slot};
      if (near.size() < k) {
        near.push_back(entry);
        std::push_heap(near.begin(), near.end(), worse);
      } else if (worse(entry, near.front())) {
        std::pop_heap(near.begin(), near.end(), worse);
        near.back() = entry;
        std::push_heap(near.begin(), near.end(), worse);
      }
    }
  }
  std::sort_heap(near.begin(), near.end(), worse);
  give_back_if_large(order);
  give_back_if_large(group_sums);
  return near;
}

}  // namespace

std::string ranked_cache_key(const SearchRequest& request, uint64_t page, uint64_t per_page) {
  std::string key = request.query;
  key += '|';
  key += std::to_string(page);
  key += '|';
  key += std::to_string(per_page);
  key += '|';
  append_filter(key, request.category);
  key += '|';
  append_filter(key, request.language);
  return key;
}

// ---------------------------------------------------------------- response cache

namespace {

// A reply packed for the cache: numbers as their bytes, texts as a length and their
// bytes, optional fields after a byte that says whether they are present. Written into
// room of the exact size made once.
class Packer {
 public:
  explicit Packer(char* at) : at_(at) {}
  template <class T>
  void raw(const T& v) {
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void text(std::string_view t) {
    raw(uint64_t(t.size()));
    if (!t.empty()) std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }
  template <class T, class F>
  void maybe(const std::optional<T>& v, F&& put) {
    raw(uint8_t(v.has_value()));
    if (v) put(*v);
  }

 private:
  char* at_;
};

class Unpacker {
 public:
  explicit Unpacker(std::string_view in) : in_(in) {}
  template <class T>
  T raw() {
    T v;
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string text() {
    const auto n = size_t(raw<uint64_t>());
    std::string t(in_.substr(at_, n));
    at_ += n;
    return t;
  }
  template <class T, class F>
  std::optional<T> maybe(F&& get) {
    if (raw<uint8_t>() == 0) return std::nullopt;
    return get();
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// The bytes pack() writes for `r`.
size_t packed_size(const SearchResponse& r) {
  constexpr size_t kLength = sizeof(uint64_t), kFlag = 1;
  auto text = [](std::string_view t) { return kLength + t.size(); };
  size_t n = kLength;
  for (const SearchResult& h : r.results) {
    n += text(h.doc_id) + text(h.url) + text(h.title) + text(h.snippet) + sizeof h.score;
    n += kFlag + (h.ranking_factors ? 6 * sizeof(double) : 0);
    n += kFlag + (h.meta_description ? text(*h.meta_description) : 0);
    n += kFlag + (h.last_crawled ? sizeof(uint64_t) : 0);
    n += kFlag + (h.line ? sizeof(uint32_t) : 0);
    n += kFlag + (h.line_text ? text(*h.line_text) : 0);
  }
  n += sizeof r.total_results + sizeof r.page + sizeof r.total_pages + sizeof r.query_time_ms;
  return n + kFlag + (r.corrected_query ? text(*r.corrected_query) : 0);
}

std::string pack(const SearchResponse& r) {
  std::string out(packed_size(r), '\0');
  Packer p(out.data());
  p.raw(uint64_t(r.results.size()));
  for (const SearchResult& h : r.results) {
    p.text(h.doc_id);
    p.text(h.url);
    p.text(h.title);
    p.text(h.snippet);
    p.raw(h.score);
    p.maybe(h.ranking_factors, [&](const RankingFactors& f) {
      for (double x : {f.tf_idf_score, f.page_rank_score, f.freshness_score, f.quality_score, f.sap_boost,
                       f.final_score}) {
        p.raw(x);
      }
    });
    p.maybe(h.meta_description, [&](const std::string& t) { p.text(t); });
    p.maybe(h.last_crawled, [&](uint64_t v) { p.raw(v); });
    p.maybe(h.line, [&](uint32_t v) { p.raw(v); });
    p.maybe(h.line_text, [&](const std::string& t) { p.text(t); });
  }
  p.raw(r.total_results);
  p.raw(r.page);
  p.raw(r.total_pages);
  p.raw(r.query_time_ms);
  p.maybe(r.corrected_query, [&](const std::string& t) { p.text(t); });
  return out;
}

SearchResponse unpack(std::string_view packed) {
  Unpacker u(packed);
  SearchResponse r;
  r.results.resize(size_t(u.raw<uint64_t>()));
  for (SearchResult& h : r.results) {
    h.doc_id = u.text();
    h.url = u.text();
    h.title = u.text();
    h.snippet = u.text();
    h.score = u.raw<double>();
    h.ranking_factors = u.maybe<RankingFactors>([&] {
      RankingFactors f;
      for (double* x : {&f.tf_idf_score, &f.page_rank_score, &f.freshness_score, &f.quality_score, &f.sap_boost,
                        &f.final_score}) {
        *x = u.raw<double>();
      }
      return f;
    });
    h.meta_description = u.maybe<std::string>([&] { return u.text(); });
    h.last_crawled = u.maybe<uint64_t>([&] { return u.raw<uint64_t>(); });
    h.line = u.maybe<uint32_t>([&] { return u.raw<uint32_t>(); });
    h.line_text = u.maybe<std::string>([&] { return u.text(); });
  }
  r.total_results = u.raw<uint64_t>();
  r.page = u.raw<uint64_t>();
  r.total_pages = u.raw<uint64_t>();
  r.query_time_ms = u.raw<uint64_t>();
  r.corrected_query = u.maybe<std::string>([&] { return u.text(); });
  return r;
}

}  // namespace

std::optional<SearchResponse> ResponseCache::get(const std::string& key, std::optional<uint64_t> now) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const Entry& e = *it->second;
  if (now && (*now > e.stored_ms ? *now - e.stored_ms : 0) >= SearchEngine::kCacheLifetimeMs) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return unpack(e.packed);
}

void ResponseCache::put(const std::string& key, const SearchResponse& response, uint64_t stored_ms) {
  const size_t response_size = response_bytes(response);
  const size_t bytes = response_size + 2 * key.size() + 64;
  // Packed before the lock (not at all when too large to keep).
  std::string packed = bytes > SearchEngine::kCacheBytes ? std::string() : pack(response);
  std::lock_guard lock(mu_);
  const auto it = by_key_.find(key);
  if (it != by_key_.end()) bytes_ -= it->second->bytes;
  if (bytes > SearchEngine::kCacheBytes) {
    if (it != by_key_.end()) {
      lru_.erase(it->second);
      by_key_.erase(it);
    }
    return;
  }
  // A key stored again keeps its entry (and its place in the map), moved to the front:
  // what is evicted and in what order is as if it had been taken out and put back.
  if (it != by_key_.end()) lru_.splice(lru_.begin(), lru_, it->second);
  auto evictable = [&] { return !lru_.empty() && (it == by_key_.end() || lru_.size() > 1); };
  while (bytes_ + bytes > SearchEngine::kCacheBytes && evictable()) {
    bytes_ -= lru_.back().bytes;
    by_key_.erase(lru_.back().key);
    lru_.pop_back();
  }
  if (it != by_key_.end()) {
    Entry& e = lru_.front();
    e.packed = std::move(packed);
    e.stored_ms = stored_ms;
    e.bytes = bytes;
  } else {
    lru_.push_front(Entry{key, std::move(packed), stored_ms, bytes});
    by_key_.emplace(key, lru_.begin());
  }
  bytes_ += bytes;
}

void ResponseCache::clear() {
  std::lock_guard lock(mu_);
  by_key_.clear();
  lru_.clear();
  bytes_ = 0;
}

size_t ResponseCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// ---------------------------------------------------------------- the query

SearchResponse SearchEngine::search(const SearchRequest& request) const {
  const Impl& m = *impl_;
  const std::optional<uint64_t> t0 = text::wall_ms();
  auto elapsed = [&] {
    std::optional<uint64_t> t1 = text::wall_ms();
    return t0 && t1 && *t1 > *t0 ? *t1 - *t0 : 0;
  };
  const uint64_t page = std::max<uint64_t>(request.page, 1);
  const uint64_t per_page = std::min(std::max<uint64_t>(request.per_page, 1), kRankedMaxPerPage);
  const std::string key = ranked_cache_key(request, page, per_page);
  if (std::optional<SearchResponse> hit = m.cache.get(key, t0)) {
    hit->query_time_ms = elapsed();
    return *std::move(hit);
  }

  const std::string& query = request.query;
  query_intel::QueryPlan plan = m.query_intel.plan(query);
  const std::vector<std::string> q_tokens = tokenize(query);

  // Term scores by slot; a slot enters in the order its first posting is met.
  static thread_local SlotSums sums_by_slot;
  SlotSums& sums = sums_by_slot;
  struct Finish {
    SlotSums& s;
    ~Finish() { s.finish(); }
  } finish_sums{sums};
  std::vector<std::pair<const PostingList*, double>> term_lists;
  size_t postings = 0;
  auto gather = [&](std::string_view term, double weight) {
    auto it = m.index.find(term);
    if (it == m.index.end()) return;
    term_lists.emplace_back(&it->second, weight);
    postings += it->second.size();
  };
  for (const query_intel::QueryTerm& t : plan.terms) gather(t.term, t.weight);
  if (plan.corrected_query) {
    for (const std::string& t : tokenize(*plan.corrected_query)) gather(t, 1.0);
  }
  const size_t k = 4 * std::max<size_t>(per_page, 25);
  // Room for every slot the lists and the neighbours may name, never more than there are
  // slots: a term repeated (its list gathered once for each time the corrected query
  // names it) would otherwise ask for room for each of its postings again.
  sums.start(std::min(postings + k, m.slots.size()));
  const double n_docs = double(m.indexed_docs);
  for (size_t i = 0; i < term_lists.size(); ++i) {
    const PostingList* list = term_lists[i].first;
    const double weight = term_lists[i].second;
    const double idf = std::log((n_docs + 1.0) / (double(list->size()) + 1.0)) + 1.0;
    // x * 1.0 is x: weight 1 changes nothing. The first list's slots come in order.
    if (i == 0) {
      sums.append_list(*list, idf, weight);
      continue;
    }
    sums.index();  // a list's worth of look-ups: by the table
    list->for_each([&](uint32_t slot, uint32_t count) {
      bool fresh = false;
      const uint32_t at = sums.find_or_add(slot, fresh);
      sums.sum[at] += double(count) * idf * weight;
    });
  }
  const std::vector<uint32_t>& order = sums.order;

  // The semantic neighbours: of the k closest documents, those at 0.55 or more. Every
  // document at 0.55 or more comes before every other one, so they are the whole answer
  // unless more than k qualify; then the k closest of them, earlier slots first on ties.
  // Their closeness is kept by position: it is not read again.
  const semantic::QueryEmbedding qe = m.scratch.embed_query(query);
  const QueryCloseness closeness(m, qe);
  static thread_local std::vector<double> known_sim_buffer;  // by position; NaN: not read
  std::vector<double>& known_sim = known_sim_buffer;
  known_sim.assign(order.size(), std::nan(""));
  for (const auto& [c, slot] : semantic_neighbours(m, closeness, k)) {
    bool fresh = false;
    const uint32_t at = sums.find_or_add(slot, fresh);
    if (at >= known_sim.size()) known_sim.resize(at + 1, std::nan(""));
    known_sim[at] = c;
  }

  // Every candidate that qualifies is counted; only those that may reach the page asked
  // for are scored in full. A candidate's bound is its score with the two signals read
  // from its whole texts (exact phrase, term coverage) at their largest value, 1: each
  // step of the blend only grows with its inputs, in floating point too, so the bound is
  // never below the score. Candidates are scored in order of their bounds until a bound
  // falls below the last place of the page (or equals it, from a later place); the rest
  // rank below every scored one.
  //
  // The bound comes in two steps. The first reads only the slot (closeness, quality,
  // authority), its rank and its embedding row: freshness from the slot's rounded-up
  // crawl time, the title match at the most the titles' trigrams allow, the domain boost
  // at the largest configured. A candidate whose first bound reaches the top of the heap
  // has its document and title read for the exact bound and goes back in; one whose
  // exact bound reaches the top is scored. Most never leave the first step.
  // A candidate as the bounds order it: its bound, its position in `order` (the ties'
  // order; its slot and term sum by it) and, once its exact bound is read, where its
  // exact signals are kept (kFirst until then).
  struct Key {
    double bound;
    uint32_t position, at;
  };
  constexpr uint32_t kFirst = UINT32_MAX, kInHeap = UINT32_MAX - 1;
  struct Exact {
    double sim, freshness, title;
  };
  struct Scored {
    uint32_t position;
    double score;
    RankingFactors factors;
    // The content as scoring read it, when that is the stored one (kept for the page).
    std::string_view content;
    bool content_kept;
    // The query token's places in it, when scoring found them: kept_places[kept_at].
    bool places_kept;
    uint32_t kept_at;
  };
  static thread_local std::vector<Key> keys_buffer;
  std::vector<Key>& keys = keys_buffer;
  size_t n_keys = 0;
  const std::string q_folded = fold_case(query);
  const std::vector<std::string> q_folded_tokens = tokenize(q_folded);
  const std::string q_phrase = fold_case(text::trim_white(query));
  const auto& bw = kBaseWeights;
  const auto& rw = kRankerWeights;
  const bool plain_boost = m.sap_domain_scores.empty();  // 0.5 for every document
  auto blend = [&](double tc, double sim, double title, double phrase, double cov, double pr5, double auth,
                   double q, double f, double sb, double* base_out) {
    const double base = clamp01(bw[0] * tc + bw[1] * pr5 + bw[2] * f + bw[3] * q + bw[4] * sb);
    const double ranker =
        clamp01(rw[0] * tc + rw[1] * clamp01(sim) + rw[2] * clamp01(title) + rw[3] * clamp01(phrase) +
                rw[4] * clamp01(cov) + rw[5] * (0.65 * pr5 + 0.35 * clamp01(auth)) + rw[6] * clamp01(q) +
                rw[7] * std::min(f, 1.0) + rw[8] * clamp01(sb));
    if (base_out) *base_out = base;
    return clamp01(0.45 * base + 0.55 * ranker);
  };
  const double phrase_bound = q_phrase.size() < 3 ? 0.0 : 1.0;  // a shorter phrase scores 0
  // A query of one token of 3 or more bytes that is its whole folded phrase: term coverage
  // looks for what exact phrase looks for (a token holds no space), 1 or 0 alike.
  const bool phrase_is_token = q_tokens.size() == 1 && q_tokens[0] == q_phrase && q_phrase.size() >= 3;
  const double coverage_bound = q_tokens.empty() ? 0.0 : 1.0;
  // title_match with every text that may be in some title taken as found there.
  const double title_cap = [&] {
    if (q_folded.empty()) return 0.0;
    if (m.title_grams.may_contain(q_folded)) return 1.0;
    if (q_folded_tokens.empty()) return 0.0;
    size_t found = 0;
    for (const std::string& tok : q_folded_tokens) {
      if (tok != q_folded && m.title_grams.may_contain(tok)) ++found;
    }
    return double(found) / double(q_folded_tokens.size());
  }();
  double boost_cap = 0.5;
  for (const auto& [host, score] : m.sap_domain_scores) boost_cap = std::max(boost_cap, score);
  first_bound::Query first = first_bound::Query::make(title_cap, phrase_bound, coverage_bound,
                                                             plain_boost ? 0.5 : boost_cap, t0);
  const bool filtered = request.category || request.language;
  // A candidate's slot and row entries are mostly out of cache: each is asked for ahead
  // of its use, so that the loads of several candidates overlap (and the document's too
  // when filtered). Three passes, each a loop of few dependent steps so that many of its
  // loads are in flight at once: the slots' fields into columns, the rows' closeness
  // (each row asked for from the offsets the first pass read), then the bounds
  // (arithmetic alone, four candidates at a time). What the bound reads of a slot lies
  // from its quality to its flags, which may straddle two lines.
  constexpr size_t kSlotAhead = 16, kRowAhead = 8;
  // A candidate's row, for the closeness pass.
  struct Row {
    uint32_t first;
    float norm_sq;
    uint32_t count;
  };
  struct Columns {
    std::vector<double> t, known, rank, quality, authority, bound;
    std::vector<uint32_t> position, crawled;
    std::vector<Row> row;
    std::vector<float> dot, row_norm;
    std::vector<uint8_t> ranked;
    void resize(size_t n, bool filtered) {
      for (auto* v : {&rank, &quality, &authority, &bound}) v->resize(n);
      if (filtered) {
        for (auto* v : {&t, &known}) v->resize(n);
        position.resize(n);
      }
      crawled.resize(n);
      row.resize(n);
      dot.resize(n);
      row_norm.resize(n);
      ranked.resize(n);
    }
    void give_back() {
      for (auto* v : {&t, &known, &rank, &quality, &authority, &bound}) give_back_if_large(*v);
      for (auto* v : {&position, &crawled}) give_back_if_large(*v);
      give_back_if_large(row);
      give_back_if_large(dot);
      give_back_if_large(row_norm);
      give_back_if_large(ranked);
    }
  };
  static thread_local Columns columns;
  Columns& col = columns;
  col.resize(order.size(), filtered);
  size_t n_gathered = 0;
  // Unfiltered, the i-th candidate is position i: its term sum and known closeness are
  // read where they are.
  const double* const t_of = filtered ? col.t.data() : sums.sum.data();
  const double* const known_of = filtered ? col.known.data() : known_sim.data();
  {
    double *rank = col.rank.data(), *quality = col.quality.data(), *authority = col.authority.data();
    uint32_t* crawled = col.crawled.data();
    Row* row = col.row.data();
    const uint32_t* slot_of = order.data();
    const size_t n = order.size();
    const DocSlot* slots = m.slots.data();
    for (uint32_t position = 0; position < n; ++position) {
      if (position + kSlotAhead < n) {
        const DocSlot* ahead = &slots[slot_of[position + kSlotAhead]];
        __builtin_prefetch(&ahead->quality);
        __builtin_prefetch(&ahead->row_count);
      }
      const DocSlot& s = slots[slot_of[position]];
      if (filtered) {
        if (position + kRowAhead < n) __builtin_prefetch(slots[slot_of[position + kRowAhead]].doc);
        const PackedDocument& doc = *s.doc;
        if (!passes(request.category, doc.category()) || !passes(request.language, doc.language())) continue;
        col.t[n_gathered] = sums.sum[position];
        col.known[n_gathered] = known_sim[position];
        col.position[n_gathered] = position;
      }
      const size_t g = n_gathered++;
      rank[g] = s.rank;
      quality[g] = s.quality;
      authority[g] = s.authority();
      crawled[g] = s.crawled;
      row[g] = Row{s.row_first, s.norm_sq, s.row_count};
    }
  }
  {
    const uint8_t* const rows = m.rows.data();
    const Row* row = col.row.data();
    float* dot = col.dot.data();
    for (size_t i = 0; i < n_gathered; ++i) {
      if (i + kRowAhead < n_gathered) {
        // The row's lines (a block document's spans two or three): its buckets and the
        // values after them.
        const Row& ahead = row[i + kRowAhead];
        if (ahead.count > 0 && std::isnan(known_of[i + kRowAhead])) {
          const uint8_t* const at = rows + ahead.first;
          const size_t bytes = ahead.count * SearchEngine::Impl::kRowEntryBytes;
          __builtin_prefetch(at);
          if (bytes > 64) __builtin_prefetch(at + 64);
          __builtin_prefetch(at + bytes - 1);
        }
      }
      dot[i] = std::isnan(known_of[i]) ? closeness.dot_row(row[i].first, row[i].count) : 0.0f;
      col.row_norm[i] = row[i].norm_sq;
    }
  }
  first.q_norm_sq = qe.norm_sq;
  first.q_root = closeness.q_root;
  first_bound::bounds(first,
                      first_bound::Columns{t_of, known_of, col.dot.data(), col.row_norm.data(),
                                           col.rank.data(), col.authority.data(), col.quality.data(),
                                           col.crawled.data()},
                      n_gathered, first_bound::Out{col.bound.data(), col.ranked.data()});
  keys.resize(n_gathered);
  for (size_t i = 0; i < n_gathered; ++i) {
    keys[n_keys] = Key{col.bound[i], filtered ? col.position[i] : uint32_t(i), kFirst};
    n_keys += col.ranked[i];
  }
  keys.resize(n_keys);
  auto sim_of = [&](uint32_t position, const DocSlot& s) {
    const double known = known_sim[position];
    return std::isnan(known) ? closeness.at(s) : known;
  };
  const bool page_in_range = page - 1 < (n_keys + per_page - 1) / per_page;
  const uint64_t wanted = page_in_range ? std::min<uint64_t>(n_keys, page * per_page) : 0;
  std::string scratch;  // a compressed content, read
  static thread_local std::vector<Exact> exact_buffer;
  std::vector<Exact>& exact = exact_buffer;
  exact.clear();
  // The exact bound: every signal but exact phrase and term coverage read.
  auto make_exact = [&](Key& c) {
    const DocSlot& s = m.slots[order[c.position]];
    const PackedDocument& doc = *s.doc;
    Exact e{sim_of(c.position, s), freshness_score(doc.last_crawled(), t0), 0.0};
    e.title = title_cap == 0.0 ? 0.0 : signals_folded::title_match(q_folded, q_folded_tokens, s.title());
    const double sb = plain_boost ? 0.5 : domain_boost(doc.url(), m.sap_domain_scores);
    c.bound = blend(clamp01(sums.sum[c.position]), e.sim, e.title, phrase_bound, coverage_bound,
                    clamp01(5.0 * s.rank), s.authority(), s.quality, e.freshness, sb, nullptr);
    c.at = uint32_t(exact.size());
    exact.push_back(e);
  };
  // Contents decompressed for the scores, one buffer for each of the first kKeptTexts
  // scored (stable in a deque), kept for the page: up to kKeptQueryBytes a query, past
  // that read again. Between queries a buffer keeps at most kKeptTextBytes of room.
  constexpr size_t kKeptTexts = 32, kKeptTextBytes = size_t(64) << 10;
  static thread_local std::deque<std::string> kept_buffer;
  std::deque<std::string>& kept = kept_buffer;
  size_t kept_bytes = 0;
  static thread_local std::vector<snippet_text::Places> kept_places_buffer;
  std::vector<snippet_text::Places>& kept_places = kept_places_buffer;
  auto score_of = [&](const Key& c, size_t k) {
    const Exact& e = exact[c.at];
    const DocSlot& s = m.slots[order[c.position]];
    const PackedDocument& doc = *s.doc;
    const double t = sums.sum[c.position];
    const double sim = e.sim;
    const double f = e.freshness;
    const double q = s.quality;
    const double sb = domain_boost(doc.url(), m.sap_domain_scores);
    const double title = e.title;
    const bool keep = s.raw_content && k < kKeptTexts && kept_bytes < kKeptQueryBytes;
    if (keep && kept.size() <= k) kept.resize(k + 1);
    const text::Folded content = s.content(keep ? kept[k] : scratch);
    if (keep) kept_bytes += content.text.size();
    // A one-token query's phrase is that token: in an ASCII content kept for the page, all
    // its places are found at once (the phrase is in the content when there is one), for
    // the page's snippet and best line too.
    const bool find_places = keep && phrase_is_token && s.ascii_content;
    double phrase = 0;
    if (find_places) {
      if (kept_places.size() <= k) kept_places.resize(k + 1);
      snippet_text::find_places(content.text, q_tokens, kept_places[k]);
      phrase = text::contains_folded(s.title(), q_phrase) || !kept_places[k][0].empty() ? 1.0 : 0.0;
    } else {
      phrase = signals_folded::exact_phrase(q_phrase, s.title(), content);
    }
    const double cov = phrase_is_token ? phrase : signals_folded::term_coverage(q_tokens, s.title(), content);
    const double pr5 = clamp01(5.0 * s.rank);
    const double tc = clamp01(t);
    double base = 0;
    const double score = blend(tc, sim, title, phrase, cov, pr5, s.authority(), q, f, sb, &base);
    return Scored{c.position, score, RankingFactors{tc, pr5, f, q, sb, base}, keep ? content.text : std::string_view(),
                  keep, find_places, uint32_t(k)};
  };
  auto before = [](const Scored& a, const Scored& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  // Scored candidates in the order they are scored, then best first.
  std::vector<Scored> scored;
  if (wanted > 0) {
    // Candidates leave a heap best bound first (earlier positions first on ties): only
    // as many as are scored are ever ordered. The heap starts with the best `keep` or so
    // (a pass that keeps those above a threshold, cutting back to the best `keep` when
    // twice as many are kept); the others stay in `keys` (their best `rest_best`) and
    // join only when that one would be next.
    auto better = [](const Key& x, const Key& y) {
      return x.bound > y.bound || (x.bound == y.bound && x.position < y.position);
    };
    auto bound_after = [&](const Key& x, const Key& y) { return better(y, x); };
    static thread_local std::vector<Key> heap_buffer;
    static thread_local std::vector<uint32_t> top_buffer;
    std::vector<Key>& heap = heap_buffer;
    heap.clear();
    const size_t keep = wanted + 16;
    // `rest`: some keys are not in the heap (kept in `keys`, never past their first bound).
    bool rest = false;
    Key rest_best{};
    if (n_keys <= 2 * keep) {
      heap.assign(keys.begin(), keys.end());
    } else {
      std::vector<uint32_t>& top = top_buffer;  // indexes in `keys`
      top.clear();
      top.reserve(2 * keep);
      auto key_better = [&](uint32_t x, uint32_t y) { return better(keys[x], keys[y]); };
      auto set_aside = [&](const Key& key) {
        if (!rest || better(key, rest_best)) rest_best = key;
        rest = true;
      };
      // Keys come in position order, so a key beats an earlier one (the threshold, the
      // best set aside so far) only by a larger bound.
      const Key* const key = keys.data();
      double threshold = 0;  // once some are set aside: the bound of the last kept
      for (uint32_t i = 0; i < n_keys; ++i) {
        const double b = key[i].bound;
        if (rest && !(b > threshold)) {
          if (b > rest_best.bound) rest_best = key[i];
          continue;
        }
        top.push_back(i);
        if (top.size() == 2 * keep) {
          std::nth_element(top.begin(), top.begin() + long(keep - 1), top.end(), key_better);
          threshold = keys[top[keep - 1]].bound;
          for (size_t j = keep; j < top.size(); ++j) set_aside(keys[top[j]]);
          top.resize(keep);
        }
      }
      for (uint32_t i : top) {
        heap.push_back(keys[i]);
        keys[i].at = kInHeap;  // its state is the heap's from here on
      }
    }
    std::make_heap(heap.begin(), heap.end(), bound_after);
    // The best `wanted` scores so far (indexes in `scored`), the worst of them on top.
    std::vector<uint32_t> best;
    best.reserve(wanted);
    auto heap_worse = [&](uint32_t a, uint32_t b) { return before(scored[a], scored[b]); };
    for (;;) {
      const bool from_rest = rest && (heap.empty() || better(rest_best, heap.front()));
      if (heap.empty() && !from_rest) break;
      const Key top = from_rest ? rest_best : heap.front();
      if (best.size() == wanted) {
        const Scored& last = scored[best.front()];
        if (top.bound < last.score || (top.bound == last.score && top.position > last.position)) break;
      }
      if (from_rest) {
        for (const Key& key : keys) {
          if (key.at != kInHeap) heap.push_back(key);
        }
        std::make_heap(heap.begin(), heap.end(), bound_after);
        rest = false;
        continue;
      }
      std::pop_heap(heap.begin(), heap.end(), bound_after);
      Key& c = heap.back();
      if (c.at == kFirst) {
        make_exact(c);
        std::push_heap(heap.begin(), heap.end(), bound_after);
        continue;
      }
      scored.push_back(score_of(c, scored.size()));
      heap.pop_back();
      const uint32_t now = uint32_t(scored.size() - 1);
      if (best.size() < wanted) {
        best.push_back(now);
        std::push_heap(best.begin(), best.end(), heap_worse);
      } else if (before(scored[now], scored[best.front()])) {
        std::pop_heap(best.begin(), best.end(), heap_worse);
        best.back() = now;
        std::push_heap(best.begin(), best.end(), heap_worse);
      }
    }
    std::sort(scored.begin(), scored.end(), before);
    give_back_if_large(heap);
  }

  SearchResponse out;
  out.page = page;
  out.total_results = n_keys;
  out.total_pages = (n_keys + per_page - 1) / per_page;
  if (page - 1 < out.total_pages) {
    const uint64_t start = (page - 1) * per_page;
    const uint64_t end = std::min<uint64_t>(scored.size(), start + per_page);
    out.results.reserve(size_t(end - start));
    const bool tokens_disjoint = snippet_text::counted_by_places(q_tokens);
    for (uint64_t i = start; i < end; ++i) {
      const Scored& c = scored[i];
      const DocSlot& s = m.slots[order[c.position]];
      const PackedDocument& doc = *s.doc;
      const std::string_view content = c.content_kept ? c.content : doc.content(scratch);
      SearchResult r;
      r.doc_id = doc.id();
      r.url = doc.url();
      r.title = doc.title();
      const bool ascii = s.ascii_content;
      snippet_text::PageTexts texts =
          snippet_text::page_texts(content, ascii, q_tokens, tokens_disjoint, kRankedSnippetChars,
                                   c.places_kept ? &kept_places[c.kept_at] : nullptr);
      r.snippet = std::move(texts.snippet);
      r.score = c.score;
      r.ranking_factors = c.factors;
      if (const std::optional<std::string_view> meta = doc.meta_description()) r.meta_description = std::string(*meta);
      r.last_crawled = doc.last_crawled();
      r.line = texts.line;
      r.line_text = std::move(texts.line_text);
      out.results.push_back(std::move(r));
    }
  }
  give_back_if_large(keys);
  col.give_back();
  give_back_if_large(exact);
  give_back_if_large(known_sim);
  for (std::string& t : kept) {
    if (t.capacity() > kKeptTextBytes) std::string().swap(t);
  }
  for (snippet_text::Places& places : kept_places) {
    for (std::vector<size_t>& p : places) give_back_if_large(p);
  }
  out.query_time_ms = elapsed();
  out.corrected_query = plan.corrected_query;
  m.cache.put(key, out, text::wall_ms_or_zero());
  return out;
}

}  // namespace vesk_search
