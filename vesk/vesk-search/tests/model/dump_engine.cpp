// Prints what the engine answers on a fixture corpus (corpus.py's format), one JSON
// object per line, for check_engine.py to compare with the Python model: ranked and
// literal responses for every query and needle, snippets and best lines.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vesk_search/engine.hpp"
#include "vesk_search/snippet.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

using vesk_search::Document;
using vesk_search::SearchResponse;

// The fixed present, in milliseconds like kDay (24 * 60 * 60 * 1000). The engine's clock and the
// crawl times below both derive from it, so document ages are the same in every run.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr uint64_t kDay = 86'400'000;

// A backslash takes the next character with it, so the loop steps over two at once; the bounds
// check leaves a final lone backslash as plain text.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Unescaping comes after the split, as a tab restored earlier would be taken for a separator. The
// text after the last tab is a field as well, even when empty.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Quotes, backslashes and control bytes are escaped, so a snippet or a line holding a newline
// still prints on one line. Bytes from 0x80 up are copied, which leaves UTF-8 text intact.
std::string js(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Enough digits to recover the exact double, so that scores can be compared without a printing
// error.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Writes an absent value as a bare null, distinct from an empty string, which js prints as a pair
// of quotes. The formatter f must return a std::string and runs just when there is a value.
template <class T, class F>
std::string opt(const std::optional<T>& v, F&& f) {
  return v ? f(*v) : "null";
}

// Hits keep the order of the response, so the ranking itself is compared and not just the set of
// results.
std::string response_json(const SearchResponse& r) {
  std::string out = "{\"total\":" + std::to_string(r.total_results) + ",\"page\":" + std::to_string(r.page) +
                    ",\"pages\":" + std::to_string(r.total_pages) +
                    ",\"cq\":" + opt(r.corrected_query, [](const std::string& s) { return js(s); }) + ",\"hits\":[";
  for (size_t i = 0; i < r.results.size(); ++i) {
    const auto& h = r.results[i];
    if (i) out += ',';
    out += "{\"url\":" + js(h.url) + ",\"doc_id\":" + js(h.doc_id) + ",\"title\":" + js(h.title) +
           ",\"snippet\":" + js(h.snippet) + ",\"score\":" + num(h.score) + ",\"line\":" +
           opt(h.line, [](uint32_t v) { return std::to_string(v); }) +
           ",\"line_text\":" + opt(h.line_text, [](const std::string& s) { return js(s); }) + ",\"factors\":";
    // The factors are an unnamed array, so their order is the contract with the reader: term
    // score, page rank, freshness, quality, boost, final score. A hit without factors gives null
    // in place of the array.
    if (h.ranking_factors) {
      const auto& f = *h.ranking_factors;
      out += "[" + num(f.tf_idf_score) + "," + num(f.page_rank_score) + "," + num(f.freshness_score) + "," +
             num(f.quality_score) + "," + num(f.sap_boost) + "," + num(f.final_score) + "]";
    } else {
      out += "null";
    }
    out += '}';
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_engine CORPUS\n";
    return 2;
  }
  // Set before any document is indexed or searched, so no step reads the real time.
  vesk_search::set_wall_clock_for_testing([] { return kNow; });
  std::ifstream in(argv[1]);
  std::vector<Document> docs;
  std::vector<std::string> queries;
  vesk_search::SearchEngine engine;
  engine.set_sap_domain_scores({{"block", 0.8}, {"latin", 0.3}});
  std::vector<std::tuple<std::string, std::string, double>> links;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_tabs(line);
    if (f[0] == "doc") {
      // The fields the corpus does not give follow the document's position (as in engine.py).
      const size_t i = docs.size();
      Document d;
      d.id = f[1];
      d.url = f[2];
      d.title = f[3];
      d.content = f[4];
      // The remainders 2, 3 and 4 mix present and absent fields. Document 5 has no description,
      // category "other" and a crawl time 15 days before kNow; document 7 has none of the three.
      if (i % 2 == 0) d.meta_description = "About " + d.title;
      if (i % 3 == 0) d.category = "block";
      if (i % 3 == 2) d.category = "other";
      if (i % 4 != 3) d.last_crawled = uint64_t(kNow) - i * 3 * kDay;
      d.readability_score = 1.0;
      d.content_hash = "h-" + d.id;
      docs.push_back(d);
    } else if (f[0] == "link") {
      links.emplace_back(f[1], f[2], std::stod(f[3]));
    } else if (f[0] == "query") {
      queries.push_back(f[1]);
    }
  }
  // Documents, then links, then one recalculation: the ranks have to be computed after the last
  // link, or the searches below would not reflect the whole graph.
  for (const Document& d : docs) engine.index_document(d);
  for (const auto& [from, to, w] : links) engine.add_link(from, to, w);
  engine.recalculate_pagerank();

  std::vector<std::string> needles = queries;
  // A short prefix of each document's own content gives the literal search needles that do occur
  // in the corpus, which the queries alone need not do.
  for (const Document& d : docs) needles.emplace_back(vesk_search::scalar_prefix(d.content, 6));
  for (const std::string& q : queries) {
    vesk_search::SearchRequest r;
    r.query = q;
    // A large page puts all hits of a small fixture into one response, so the comparison is not
    // limited to the first page.
    r.per_page = 1000;
    std::cout << "{\"k\":\"ranked\",\"q\":" << js(q) << ",\"r\":" << response_json(engine.search(r)) << "}\n";
    // The request is reused, so the filter has to be set after the unfiltered search; query and
    // page size carry over.
    r.category = "block";
    std::cout << "{\"k\":\"ranked_block\",\"q\":" << js(q) << ",\"r\":" << response_json(engine.search(r)) << "}\n";
    // Runs over all documents, not just the hits, so the snippet and line chosen for a text that
    // does not match the query are compared too.
    for (const Document& d : docs) {
      auto [line, text] = vesk_search::best_match_line(d.content, q);
      std::cout << "{\"k\":\"snippet\",\"q\":" << js(q) << ",\"url\":" << js(d.url)
                << ",\"s\":" << js(vesk_search::generate_snippet(d.content, q, 30))
                << ",\"line\":" << opt(line, [](uint32_t v) { return std::to_string(v); })
                << ",\"text\":" << opt(text, [](const std::string& s) { return js(s); }) << "}\n";
    }
  }
  // Both calls ask for the same page and size and differ in the last flag alone, so a difference
  // between the two lines comes from that flag.
  for (const std::string& q : needles) {
    std::cout << "{\"k\":\"literal\",\"q\":" << js(q)
              << ",\"r\":" << response_json(engine.literal_search(q, 1, 1000, false)) << "}\n";
    std::cout << "{\"k\":\"literal_cs\",\"q\":" << js(q)
              << ",\"r\":" << response_json(engine.literal_search(q, 1, 1000, true)) << "}\n";
  }
  return 0;
}
