// The ranked query: plan, term scores, semantic neighbours, the signal blend, paging,
// snippets, and the response cache.
//
// Faster, same scores: the query is folded, tokenized and embedded once; each
// document's folded texts, quality and authority come from indexing.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine_impl.hpp"
#include "engine_text.hpp"
#include "signals_folded.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/signals.hpp"
#include "vesk_search/snippet.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

constexpr uint64_t kRankedMaxPerPage = 1000;
constexpr double kSemanticThreshold = 0.55;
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

bool passes(const std::optional<std::string>& filter, const std::optional<std::string_view>& value) {
  return !filter || !value || *filter == *value;
}

// The semantic neighbours of the query: of the k closest slots, those at kSemanticThreshold
// or more, closest first, earlier slots first on ties, as a scan of every slot in order
// with a heap of the k best gives them. Blocks of slots are taken in order of their
// bounds (the largest sum of the query's entries times a block's bounds, over the
// query's norm), and the walk stops at the first block whose bound, widened by far more
// than any rounding of the float sums, stays below the threshold or the k-th best so far.
std::vector<std::pair<double, uint32_t>> semantic_neighbours(const SearchEngine::Impl& m, const QueryCloseness& closeness,
                                                             size_t k) {
  std::vector<std::pair<double, uint32_t>> near;
  const semantic::QueryEmbedding& q = closeness.q;
  if (!closeness.usable || q.norm_sq == 0.0f || k == 0) return near;
  constexpr size_t kB = SearchEngine::Impl::kBoundSlots, kD = SearchEngine::kDimension;
  constexpr double kSlack = 1e-3;
  const size_t slots = m.norm_sq.size();
  const size_t blocks = std::min(m.bound_max.size() / kD, (slots + kB - 1) / kB);
  const double q_norm = std::sqrt(double(q.norm_sq));
  // Closeness of a cosine as the slots' closeness maps it, widened by the slack.
  auto closeness_of = [](double cosine) { return (cosine + kSlack + 1.0) * 0.5; };
  std::vector<std::pair<double, uint32_t>> order;  // (bound, block)
  for (size_t b = 0; b < blocks; ++b) {
    double sum = 0;
    const float* hi = &m.bound_max[b * kD];
    const float* lo = &m.bound_min[b * kD];
    for (uint32_t bucket : q.nonzero) {
      const double w = q.vector[bucket];
      sum += w > 0 ? w * hi[bucket] : w * lo[bucket];
    }
    const double bound = closeness_of(sum / q_norm);
    if (bound >= kSemanticThreshold) order.emplace_back(bound, uint32_t(b));
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  // The k best in a heap whose top is the worst of them: (closeness, slot), a lower
  // closeness or, at equal closeness, a later slot being worse.
  auto worse = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  near.reserve(std::min<size_t>(k, 4096));
  for (const auto& [bound, block] : order) {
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

std::optional<SearchResponse> ResponseCache::get(const std::string& key, std::optional<uint64_t> now) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const Entry& e = *it->second;
  if (now && (*now > e.stored_ms ? *now - e.stored_ms : 0) >= SearchEngine::kCacheLifetimeMs) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return e.response;
}

void ResponseCache::put(const std::string& key, const SearchResponse& response, uint64_t stored_ms) {
  size_t bytes = response_bytes(response) + 2 * key.size() + 64;
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    by_key_.erase(it);
  }
  if (bytes > SearchEngine::kCacheBytes) return;
  while (bytes_ + bytes > SearchEngine::kCacheBytes && !lru_.empty()) {
    bytes_ -= lru_.back().bytes;
    by_key_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, response, stored_ms, bytes});
  by_key_.emplace(key, lru_.begin());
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
  std::unordered_map<uint32_t, double> sums;
  std::vector<uint32_t> order;
  const double n_docs = double(m.indexed_docs);
  auto add_term = [&](std::string_view term, double weight) {
    auto it = m.index.find(term);
    if (it == m.index.end()) return;
    const double idf = std::log((n_docs + 1.0) / (double(it->second.size()) + 1.0)) + 1.0;
    it->second.for_each([&](uint32_t slot, uint32_t count) {
      auto [at, fresh] = sums.try_emplace(slot, 0.0);
      if (fresh) order.push_back(slot);
      at->second += double(count) * idf * weight;  // x * 1.0 is x: weight 1 changes nothing
    });
  };
  for (const query_intel::QueryTerm& t : plan.terms) add_term(t.term, t.weight);
  if (plan.corrected_query) {
    for (const std::string& t : tokenize(*plan.corrected_query)) add_term(t, 1.0);
  }

  // The semantic neighbours: of the k closest documents, those at 0.55 or more. Every
  // document at 0.55 or more comes before every other one, so they are the whole answer
  // unless more than k qualify; then the k closest of them, earlier slots first on ties.
  const semantic::QueryEmbedding qe = m.scratch.embed_query(query);
  const QueryCloseness closeness(m, qe);
  const size_t k = 4 * std::max<size_t>(per_page, 25);
  for (const auto& [c, slot] : semantic_neighbours(m, closeness, k)) {
    if (sums.try_emplace(slot, 0.0).second) order.push_back(slot);
  }

  // Every candidate that qualifies is counted; only those that may reach the page asked
  // for are scored in full. A candidate's bound is its score with the two signals read
  // from its whole texts (exact phrase, term coverage) at their largest value, 1: each
  // step of the blend only grows with its inputs, in floating point too, so the bound is
  // never below the score. Candidates are scored in order of their bounds until a bound
  // falls below the last place of the page (or equals it, from a later place); the rest
  // rank below every scored one.
  struct Candidate {
    uint32_t slot;
    uint32_t position;  // in `order`: the ties' order
    double bound;
    double freshness, title;
    double score;
    RankingFactors factors;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(order.size());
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
  const double coverage_bound = q_tokens.empty() ? 0.0 : 1.0;
  for (uint32_t position = 0; position < order.size(); ++position) {
    // Slots, documents and titles are mostly out of cache: asked for ahead.
    if (position + 12 < order.size()) __builtin_prefetch(&m.slots[order[position + 12]]);
    if (position + 6 < order.size()) __builtin_prefetch(m.slots[order[position + 6]].doc);
    if (position + 3 < order.size()) __builtin_prefetch(m.slots[order[position + 3]].title().text.data());
    const uint32_t slot = order[position];
    const DocSlot& s = m.slots[slot];
    const PackedDocument& doc = *s.doc;
    if (!passes(request.category, doc.category()) || !passes(request.language, doc.language())) continue;
    const double t = sums[slot];
    const double sim = closeness.at(slot);
    if (!(t > 0 || sim >= kSemanticThreshold)) continue;
    const double f = freshness_score(doc.last_crawled(), t0);
    const double title = signals_folded::title_match(q_folded, q_folded_tokens, s.title());
    const double sb = plain_boost ? 0.5 : domain_boost(doc.url(), m.sap_domain_scores);
    const double bound = blend(clamp01(t), sim, title, phrase_bound, coverage_bound, clamp01(5.0 * m.rank(slot)),
                               s.authority, s.quality, f, sb, nullptr);
    candidates.push_back({slot, position, bound, f, title, 0.0, RankingFactors{}});
  }
  const bool page_in_range = page - 1 < (candidates.size() + per_page - 1) / per_page;
  const uint64_t wanted = page_in_range ? std::min<uint64_t>(candidates.size(), page * per_page) : 0;
  std::string scratch;  // a compressed content, read
  auto score_of = [&](Candidate& c) {
    const DocSlot& s = m.slots[c.slot];
    const PackedDocument& doc = *s.doc;
    const double t = sums[c.slot];
    const double sim = closeness.at(c.slot);
    const double f = c.freshness;
    const double q = s.quality;
    const double sb = domain_boost(doc.url(), m.sap_domain_scores);
    const double title = c.title;
    const text::Folded content = s.content(scratch);
    const double phrase = signals_folded::exact_phrase(q_phrase, s.title(), content);
    const double cov = signals_folded::term_coverage(q_tokens, s.title(), content);
    const double pr5 = clamp01(5.0 * m.rank(c.slot));
    const double tc = clamp01(t);
    double base = 0;
    c.score = blend(tc, sim, title, phrase, cov, pr5, s.authority, q, f, sb, &base);
    c.factors = RankingFactors{tc, pr5, f, q, sb, base};
  };
  auto before = [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  size_t scored = 0;
  if (wanted > 0) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.bound > b.bound || (a.bound == b.bound && a.position < b.position);
    });
    // The best `wanted` scores so far, the worst of them on top.
    std::vector<const Candidate*> best;
    best.reserve(wanted);
    auto heap_worse = [&](const Candidate* a, const Candidate* b) { return before(*a, *b); };
    for (; scored < candidates.size(); ++scored) {
      Candidate& c = candidates[scored];
      if (best.size() == wanted) {
        const Candidate& last = *best.front();
        if (c.bound < last.score || (c.bound == last.score && c.position > last.position)) break;
      }
      score_of(c);
      if (best.size() < wanted) {
        best.push_back(&c);
        std::push_heap(best.begin(), best.end(), heap_worse);
      } else if (before(c, *best.front())) {
        std::pop_heap(best.begin(), best.end(), heap_worse);
        best.back() = &c;
        std::push_heap(best.begin(), best.end(), heap_worse);
      }
    }
    std::sort(candidates.begin(), candidates.begin() + ptrdiff_t(scored), before);
  }

  SearchResponse out;
  out.page = page;
  out.total_results = candidates.size();
  out.total_pages = (candidates.size() + per_page - 1) / per_page;
  if (page - 1 < out.total_pages) {
    const uint64_t start = (page - 1) * per_page;
    const uint64_t end = std::min<uint64_t>(scored, start + per_page);
    for (uint64_t i = start; i < end; ++i) {
      const Candidate& c = candidates[i];
      const DocumentView doc = m.slots[c.slot].doc->view(scratch);
      SearchResult r;
      r.doc_id = doc.id;
      r.url = doc.url;
      r.title = doc.title;
      r.snippet = generate_snippet(doc.content, query, kRankedSnippetChars);
      r.score = c.score;
      r.ranking_factors = c.factors;
      if (doc.meta_description) r.meta_description = std::string(*doc.meta_description);
      r.last_crawled = doc.last_crawled;
      auto [line, line_text] = best_match_line(doc.content, query);
      r.line = line;
      r.line_text = std::move(line_text);
      out.results.push_back(std::move(r));
    }
  }
  out.query_time_ms = elapsed();
  out.corrected_query = plan.corrected_query;
  m.cache.put(key, out, text::wall_ms_or_zero());
  return out;
}

}  // namespace vesk_search
