#include "vesk_search/snippet.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "engine_text.hpp"
#include "snippet_text.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

// Byte offsets of every scalar of `s`, plus s.size() at the end: offsets[i] starts
// character i. An invalid byte is one character, as scalar_count counts it.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t len = scalar_prefix(s.substr(i), 1).size();
    i += len == 0 ? 1 : len;
  }
  starts.push_back(s.size());
  return starts;
}

uint32_t term_hits(std::string_view hay, const std::vector<std::string>& terms) {
  uint32_t s = 0;
  for (const std::string& t : terms) s += text::count_occurrences(hay, t);
  return s;
}

// term_hits of fold_case(hay): an ASCII text's folding only lower-cases A-Z, read so
// where it lies.
uint32_t folded_term_hits(std::string_view hay, bool ascii, const std::vector<std::string>& terms) {
  if (!ascii) return term_hits(fold_case(hay), terms);
  uint32_t s = 0;
  for (const std::string& t : terms) s += text::FoldedNeedle(t).count(text::Folded{hay, true});
  return s;
}

// True when a proper prefix of `t` is also its suffix: two occurrences may overlap.
bool overlaps_itself(const std::string& t) {
  for (size_t k = 1; k < t.size(); ++k) {
    if (t.compare(0, k, t, t.size() - k, k) == 0) return true;
  }
  return false;
}

// Every term's places in an ASCII content, each term's found left to right without
// overlap (as the counts of best lines take them), in the thread's buffer (a page asks
// for ten): no block per term each time.
std::vector<std::vector<size_t>>& term_places(std::string_view content, const std::vector<std::string>& terms) {
  static thread_local std::vector<std::vector<size_t>> places_buffer;
  snippet_text::find_places(content, terms, places_buffer);
  return places_buffer;
}

void give_back_places(std::vector<std::vector<size_t>>& places) {
  for (std::vector<size_t>& p : places) {
    if (p.capacity() > (size_t(1) << 17)) std::vector<size_t>().swap(p);  // past 1 MiB: given back
  }
}

// generate_snippet, with the terms' places of an ASCII content when found already;
// `disjoint`: snippet_text::counted_by_places(terms).
std::string snippet_of(std::string_view content, bool ascii, const std::vector<std::string>& terms, bool disjoint,
                       uint64_t max_chars, const std::vector<std::vector<size_t>>* found);

}  // namespace

std::string line_text_of(std::string_view line) {
  return std::string(text::trimmed_prefix(line, kLineTextChars));
}

std::pair<std::optional<uint32_t>, std::optional<std::string>> best_match_line(std::string_view content,
                                                                                std::string_view query) {
  return snippet_text::best_match_line(content, text::is_ascii(content), tokenize(query));
}

std::string generate_snippet(std::string_view content, std::string_view query, uint64_t max_chars) {
  if (content.empty()) return {};
  return snippet_text::generate_snippet(content, text::is_ascii(content), tokenize(query), max_chars);
}

namespace snippet_text {

std::pair<std::optional<uint32_t>, std::optional<std::string>> best_match_line(std::string_view content, bool ascii,
                                                                                const std::vector<std::string>& terms) {
  std::pair<std::optional<uint32_t>, std::optional<std::string>> out;
  if (terms.empty()) return out;
  uint32_t best = 0;
  text::for_each_line(content, [&](uint32_t number, std::string_view line) {
    uint32_t s = folded_term_hits(line, ascii, terms);
    if (s > best) {
      best = s;
      out.first = number;
      out.second = line_text_of(line);
    }
    return true;
  });
  return out;
}

std::string generate_snippet(std::string_view content, bool ascii, const std::vector<std::string>& terms,
                             uint64_t max_chars) {
  return snippet_of(content, ascii, terms, counted_by_places(terms), max_chars, nullptr);
}

bool counted_by_places(const std::vector<std::string>& terms) {
  return std::none_of(terms.begin(), terms.end(), overlaps_itself);
}

PageTexts page_texts(std::string_view content, bool ascii, const std::vector<std::string>& terms, uint64_t max_chars) {
  return page_texts(content, ascii, terms, counted_by_places(terms), max_chars);
}

void find_places(std::string_view content, const std::vector<std::string>& terms, Places& places) {
  if (places.size() < terms.size()) places.resize(terms.size());
  const text::Folded whole{content, true};
  for (size_t i = 0; i < terms.size(); ++i) {
    places[i].clear();
    const std::string& t = terms[i];
    for (size_t at = text::find_folded(whole, t); at != std::string_view::npos; at = text::find_folded(whole, t, at + t.size())) {
      places[i].push_back(at);
    }
  }
}

PageTexts page_texts(std::string_view content, bool ascii, const std::vector<std::string>& terms, bool disjoint,
                     uint64_t max_chars, const Places* found) {
  PageTexts out;
  if (!ascii || terms.empty()) {
    out.snippet = snippet_of(content, ascii, terms, disjoint, max_chars, nullptr);
    std::tie(out.line, out.line_text) = best_match_line(content, ascii, terms);
    return out;
  }
  Places* const own = found ? nullptr : &term_places(content, terms);
  const Places& places = own ? *own : *found;
  out.snippet = snippet_of(content, true, terms, disjoint, max_chars, &places);
  // A term holds no line break: each place lies inside one line, and a line's count of
  // a term (left to right without overlap) is its places there, the walk from the
  // text's start having ended its last match before the line began.
  uint32_t best = 0;
  text::for_each_line(content, [&](uint32_t number, std::string_view line) {
    const size_t from = size_t(line.data() - content.data()), to = from + line.size();
    uint32_t hits = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
      const std::vector<size_t>& p = places[i];
      hits += uint32_t(std::lower_bound(p.begin(), p.end(), to) - std::lower_bound(p.begin(), p.end(), from));
    }
    if (hits > best) {
      best = hits;
      out.line = number;
      out.line_text = line_text_of(line);
    }
    return true;
  });
  if (own) give_back_places(*own);
  return out;
}

}  // namespace snippet_text

namespace {

std::string snippet_of(std::string_view content, bool ascii, const std::vector<std::string>& terms, bool disjoint,
                       uint64_t max_chars, const std::vector<std::vector<size_t>>* found) {
  if (content.empty()) return {};
  // An ASCII text is a byte a character, and so is its folding (lower-casing): no tables
  // of character starts to build.
  std::vector<size_t> starts = ascii ? std::vector<size_t>() : char_starts(content);
  auto start_of = [&](uint64_t i) { return ascii ? size_t(i) : starts[i]; };
  const uint64_t n = ascii ? content.size() : starts.size() - 1;
  if (max_chars >= n) return std::string(content);
  uint64_t best_start = 0;
  if (!terms.empty()) {
    const std::string folded = ascii ? std::string() : fold_case(content);
    std::vector<size_t> fstarts = ascii ? std::vector<size_t>() : char_starts(folded);
    auto fstart_of = [&](uint64_t i) { return ascii ? size_t(i) : fstarts[i]; };
    const uint64_t fn = ascii ? content.size() : fstarts.size() - 1;
    uint32_t best = 0;
    // An ASCII text's windows counted from each term's places in the whole text, found
    // once: a term that cannot overlap itself has disjoint occurrences, so those a window
    // counts are the ones inside it. Any other term: each window searched.
    const bool by_places = ascii && disjoint;
    static const std::vector<std::vector<size_t>> kNone;
    std::vector<std::vector<size_t>>* own = by_places && !found ? &term_places(content, terms) : nullptr;
    const std::vector<std::vector<size_t>>& places = own ? *own : found && by_places ? *found : kNone;
    for (uint64_t start = 0; start <= n - max_chars; start += 50) {
      if (start > fn) break;  // the window would be empty: it scores 0
      uint64_t end = std::min<uint64_t>(fn, start + max_chars);
      const size_t from = fstart_of(start), to = fstart_of(end);
      uint32_t c = 0;
      if (by_places) {
        for (size_t i = 0; i < terms.size(); ++i) {
          const std::vector<size_t>& p = places[i];
          if (terms[i].size() > to - from) continue;
          const auto first = std::lower_bound(p.begin(), p.end(), from);
          const auto past = std::upper_bound(first, p.end(), to - terms[i].size());
          c += uint32_t(past - first);
        }
      } else {
        c = ascii ? folded_term_hits(content.substr(from, to - from), true, terms)
                  : term_hits(std::string_view(folded).substr(from, to - from), terms);
      }
      if (c > best) {
        best = c;
        best_start = start;
      }
    }
    if (own) give_back_places(*own);
  }
  uint64_t end = std::min<uint64_t>(n, best_start + max_chars);
  std::string out;
  out.reserve(2 * kEllipsis.size() + start_of(end) - start_of(best_start));
  if (best_start > 0) out += kEllipsis;
  out.append(content.substr(start_of(best_start), start_of(end) - start_of(best_start)));
  if (best_start + max_chars < n) out += kEllipsis;
  return out;
}

}  // namespace

}  // namespace vesk_search
