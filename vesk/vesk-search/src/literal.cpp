// Literal search: substring hits over every document's content and title.
//
// Faster, same hits: every document's folded title and content are kept from indexing,
// and a folded needle of 3 bytes or more is looked for only in the documents whose
// texts hold all its 3-byte windows (the trigram index). Occurrences are then counted in
// the kept texts exactly as a full scan counts them, and only the hits of the page asked
// for are given their line, snippet and copies.
#include <algorithm>

#include "engine_impl.hpp"
#include "engine_text.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/snippet.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

constexpr uint64_t kLiteralSnippetChars = 200;
constexpr uint64_t kMaxPerPage = 1000;

SearchResult literal_hit(const DocSlot& s, uint32_t count, std::string_view query, std::string_view needle,
                         bool case_sensitive) {
  std::string scratch;
  const DocumentView doc = s.doc->view(scratch);
  SearchResult r;
  r.doc_id = doc.id;
  r.url = doc.url;
  r.title = doc.title;
  r.score = double(count);
  if (doc.meta_description) r.meta_description = std::string(*doc.meta_description);
  r.last_crawled = doc.last_crawled;
  text::for_each_line(doc.content, [&](uint32_t number, std::string_view line) {
    // An ASCII line folds to itself lower-cased: looked for in it as it is, uncopied.
    bool holds = case_sensitive         ? text::contains(line, needle)
                 : text::is_ascii(line) ? text::contains_folded(text::Folded{line, true, false}, needle)
                                        : text::contains(fold_case(line), needle);
    if (!holds) return true;
    r.line = number;
    r.line_text = line_text_of(line);
    return false;
  });
  r.snippet = r.line_text ? *r.line_text : generate_snippet(doc.content, query, kLiteralSnippetChars);
  return r;
}

}  // namespace

SearchResponse SearchEngine::literal_search(std::string_view query, uint64_t page, uint64_t per_page,
                                            bool case_sensitive) const {
  const Impl& m = *impl_;
  const uint64_t t0 = text::wall_ms_or_zero();
  page = std::max<uint64_t>(page, 1);
  per_page = std::min(std::max<uint64_t>(per_page, 1), kMaxPerPage);
  const std::string needle = case_sensitive ? std::string(query) : fold_case(query);

  struct Hit {
    uint32_t count;
    uint32_t slot;
    std::string_view url;  // the ties' order
  };
  // Kept by the thread between queries: a query allocates no room per candidate.
  static thread_local std::vector<Hit> hits_buffer;
  static thread_local std::vector<uint32_t> cands_buffer, once_buffer;
  std::vector<Hit>& hits = hits_buffer;
  hits.clear();
  if (!query.empty() && !needle.empty() && m.live > 0) {
    std::string scratch;  // a compressed content, read
    const text::FoldedNeedle folded_needle(needle);
    auto consider = [&](uint32_t slot) {
      const DocSlot& s = m.slots[slot];
      if (!s.doc) return;
      uint32_t count = case_sensitive ? text::count_occurrences(s.doc->content(scratch), needle) +
                                            text::count_occurrences(s.doc->title(), needle)
                                      : folded_needle.count(s.content(scratch)) + folded_needle.count(s.title());
      if (count > 0) hits.push_back({count, slot, s.doc->url()});
    };
    if (!case_sensitive && needle.size() >= 3) {
      // The candidates' texts are spread over the heap and mostly out of cache: each
      // one's slot, then its document, then its texts are asked for ahead of the count,
      // so that the loads of several documents overlap.
      std::vector<uint32_t>& cands = cands_buffer;
      std::vector<uint32_t>& once = once_buffer;
      once.clear();
      // A hash or key looked for whole: its run's own list, not the trigram lists.
      constexpr size_t kLongRunLimit = 1024;
      if (!HexRunIndex::answers(needle) || !m.hex_runs.candidates(needle, kLongRunLimit, cands, once)) {
        m.trigrams.candidates(needle, m.slots.size(), cands);
      }
      // Hits whose count the hex index knows: only their urls are read, for the ties. A
      // url lies past the document's numbers and its id, mostly in its block's second line.
      constexpr size_t kOnceSlotAhead = 32, kOnceDocAhead = 16, kUrlAt = 100;
      for (size_t i = 0; i < once.size(); ++i) {
        if (i + kOnceSlotAhead < once.size()) __builtin_prefetch(&m.slots[once[i + kOnceSlotAhead]]);
        if (i + kOnceDocAhead < once.size()) {
          if (const PackedDocument* d = m.slots[once[i + kOnceDocAhead]].doc) {
            __builtin_prefetch(d);
            __builtin_prefetch(reinterpret_cast<const char*>(d) + kUrlAt);
          }
        }
        const DocSlot& s = m.slots[once[i]];
        if (s.doc) hits.push_back({1, once[i], s.doc->url()});
      }
      auto prefetch_text = [](std::string_view t) {
        for (size_t off = 0; off < t.size(); off += 64) __builtin_prefetch(t.data() + off);
      };
      constexpr size_t kSlotAhead = 16, kDocAhead = 8, kTextAhead = 4;
      for (size_t i = 0; i < cands.size(); ++i) {
        if (i + kSlotAhead < cands.size()) __builtin_prefetch(&m.slots[cands[i + kSlotAhead]]);
        if (i + kDocAhead < cands.size()) {
          if (const PackedDocument* d = m.slots[cands[i + kDocAhead]].doc) __builtin_prefetch(d);
        }
        if (i + kTextAhead < cands.size()) {
          const DocSlot& ahead = m.slots[cands[i + kTextAhead]];
          if (ahead.doc) {
            prefetch_text(ahead.content_bytes());
            prefetch_text(ahead.title().text);
          }
        }
        consider(cands[i]);
      }
    } else {
      for (uint32_t slot = 0; slot < m.slots.size(); ++slot) consider(slot);
    }
  }

  SearchResponse out;
  out.page = page;
  out.total_results = hits.size();
  out.total_pages = (hits.size() + per_page - 1) / per_page;
  // start = (page - 1) * per_page without overflow: a start past the hits is an empty page.
  const uint64_t hits_n = hits.size();
  if (page - 1 < (hits_n + per_page - 1) / per_page) {
    const uint64_t start = (page - 1) * per_page;
    const uint64_t end = std::min(hits_n, start + per_page);
    // Urls are distinct among live documents: the order is total, so either way of
    // finding the first `end` gives the same page.
    auto before = [](const Hit& a, const Hit& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.url < b.url;
    };
    if (end <= 64) {
      // A first page or so: the hits met once against a heap of the best `end`.
      std::partial_sort(hits.begin(), hits.begin() + ptrdiff_t(end), hits.end(), before);
    } else {
      if (end < hits_n) std::nth_element(hits.begin(), hits.begin() + ptrdiff_t(end), hits.end(), before);
      std::sort(hits.begin(), hits.begin() + ptrdiff_t(end), before);
    }
    for (uint64_t i = start; i < end; ++i) {
      out.results.push_back(literal_hit(m.slots[hits[i].slot], hits[i].count, query, needle, case_sensitive));
    }
  }
  give_back_if_large(hits);
  give_back_if_large(cands_buffer);
  give_back_if_large(once_buffer);
  const uint64_t t1 = text::wall_ms_or_zero();
  out.query_time_ms = t1 > t0 ? t1 - t0 : 0;
  return out;
}

}  // namespace vesk_search
