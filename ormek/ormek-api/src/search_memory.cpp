#include "ormek_api/search_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "ormek_api/envelope.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::search {

namespace {

constexpr size_t kLineTextChars = 240;
constexpr size_t kSnippetChars = 200;

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Non-overlapping occurrences, left to right.
uint32_t occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  uint32_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size()))
    if (n != UINT32_MAX) ++n;
  return n;
}

// Lines split at '\n'; a '\r' right before it goes too; a non-empty tail is a line.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  uint32_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(++number, line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

std::string snippet_of(std::string_view content) {
  if (char_count(content) <= kSnippetChars) return std::string(content);
  return first_chars(content, kSnippetChars) + "...";
}

// Lower-case ASCII words of letters and digits.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (uint8_t(c) & 0x80);
    if (word) {
      cur.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

SearchResult base_result(const Document& d) {
  SearchResult r;
  r.doc_id = d.id;
  r.url = d.url;
  r.title = d.title;
  r.meta_description = d.meta_description;
  r.last_crawled = d.last_crawled;
  return r;
}

struct Hit {
  double rank;
  SearchResult result;
};

SearchResponse page_of(std::vector<Hit> hits, uint64_t page, uint64_t per_page, uint64_t started_ms) {
  page = std::max<uint64_t>(page, 1);
  per_page = std::clamp<uint64_t>(per_page, 1, MAX_PER_PAGE);
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.result.url < b.result.url;
  });
  SearchResponse out;
  out.total_results = hits.size();
  out.total_pages = (out.total_results + per_page - 1) / per_page;
  out.page = page;
  // A page whose start cannot be represented lies past the end.
  uint64_t start = 0;
  if (!__builtin_mul_overflow(page - 1, per_page, &start) && start < hits.size()) {
    uint64_t end = std::min<uint64_t>(hits.size(), start + per_page);
    for (uint64_t i = start; i < end; ++i) out.results.push_back(std::move(hits[i].result));
  }
  uint64_t now = now_ms();
  out.query_time_ms = now >= started_ms ? now - started_ms : 0;
  return out;
}

}  // namespace

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((uint8_t(text[i]) & 0xC0) != 0x80) {
      if (seen == max_chars) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i));
}

void MemorySearchEngine::index_document(Document doc) {
  std::string key = doc.url;
  docs_.insert_or_assign(std::move(key), std::move(doc));
}

SearchResponse MemorySearchEngine::literal_search(std::string_view text, uint64_t page, uint64_t per_page,
                                                  bool case_sensitive) {
  uint64_t started = now_ms();
  std::vector<Hit> hits;
  std::string needle = case_sensitive ? std::string(text) : fold(text);
  if (!needle.empty()) {
    for (const auto& [url, d] : docs_) {
      uint32_t count = case_sensitive ? occurrences(d.content, needle) + occurrences(d.title, needle)
                                      : occurrences(fold(d.content), needle) + occurrences(fold(d.title), needle);
      if (count == 0) continue;
      SearchResult r = base_result(d);
      for_each_line(d.content, [&](uint32_t number, std::string_view line) {
        std::string folded = case_sensitive ? std::string(line) : fold(line);
        if (folded.find(needle) == std::string::npos) return true;
        r.line = number;
        r.line_text = first_chars(vesk_core::trim_unicode_whitespace(line), kLineTextChars);
        return false;
      });
      r.snippet = r.line_text ? *r.line_text : snippet_of(d.content);
      r.score = double(count);
      hits.push_back({double(count), std::move(r)});
    }
  }
  return page_of(std::move(hits), page, per_page, started);
}

SearchResponse MemorySearchEngine::search(const SearchRequest& request) {
  uint64_t started = now_ms();
  std::vector<std::string> terms = words(request.query);
  std::vector<Hit> hits;
  if (!terms.empty()) {
    // Document frequency of each term over the documents' words.
    std::map<std::string, std::vector<std::string>, std::less<>> doc_words;
    std::map<std::string, uint64_t, std::less<>> df;
    for (const auto& [url, d] : docs_) {
      std::vector<std::string> w = words(d.title + " " + d.content);
      std::vector<std::string> uniq = w;
      std::sort(uniq.begin(), uniq.end());
      uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
      for (const auto& t : terms)
        if (std::binary_search(uniq.begin(), uniq.end(), t)) ++df[t];
      doc_words.emplace(url, std::move(w));
    }
    const double n = double(docs_.size());
    // Documents here carry no category or language, so the filters (which only drop a
    // document whose attribute is present and differs) let every one through.
    for (const auto& [url, d] : docs_) {
      const auto& w = doc_words.at(url);
      double t = 0;
      for (const auto& term : terms) {
        double count = double(std::count(w.begin(), w.end(), term));
        if (count > 0) t += count * (std::log((n + 1) / (double(df[term]) + 1)) + 1);
      }
      if (t <= 0) continue;
      double score = std::min(t, 1.0);
      SearchResult r = base_result(d);
      r.snippet = snippet_of(d.content);
      r.score = score;
      r.ranking_factors = RankingFactors{score, 0, 0, 0, 0, score};
      // The first line holding the most query words.
      uint32_t best = 0;
      for_each_line(d.content, [&](uint32_t number, std::string_view line) {
        std::vector<std::string> lw = words(line);
        uint32_t s = 0;
        for (const auto& term : terms) s += uint32_t(std::count(lw.begin(), lw.end(), term));
        if (s > best) {
          best = s;
          r.line = number;
          r.line_text = first_chars(vesk_core::trim_unicode_whitespace(line), kLineTextChars);
        }
        return true;
      });
      hits.push_back({score, std::move(r)});
    }
  }
  return page_of(std::move(hits), request.page, request.per_page, started);
}

}  // namespace ormek_api::search
