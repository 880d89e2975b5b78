// Prints what the tokenizer, semantic index, query intelligence and PageRank make of a
// fixture corpus (corpus.py's format), one JSON object per line, for check_algorithms.py
// to compare with the Python model.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "vesk_search/pagerank.hpp"
#include "vesk_search/query_intel.hpp"
#include "vesk_search/semantic.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

// Member order matters: main fills a Doc by position from the four fields after the record kind.
struct Doc {
  std::string id, url, title, content;
};

// Turns \n, \t and \r back into control characters; any other escaped character stands for itself,
// so a doubled backslash gives one. A lone backslash at the end has nothing to escape and is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on raw tabs first and unescapes each field afterwards, so an escaped tab stays inside its
// field. There is at least one field, even for an empty line, which is why main can read f[0]
// without a check. Empty fields are kept and count towards f.size().
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::string js(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Seventeen significant digits give back the same double when parsed, so the comparison sees the
// computed value and not a rounded one.
std::string num(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

std::string list(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += js(xs[i]);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_algorithms CORPUS.tsv\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::vector<Doc> docs;
  std::vector<std::tuple<std::string, std::string, double>> links;
  std::vector<std::string> queries;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split_tabs(line);
    // The field count is part of the match: a doc record with a missing or an extra tab ends the
    // run with status 2 instead of giving a shifted document.
    if (f[0] == "doc" && f.size() == 5) {
      docs.push_back({f[1], f[2], f[3], f[4]});
    } else if (f[0] == "link" && f.size() == 4) {
      links.emplace_back(f[1], f[2], std::stod(f[3]));
    } else if (f[0] == "query" && f.size() == 2) {
      queries.push_back(f[1]);
    } else {
      std::cerr << "bad record: " << line << "\n";
      return 2;
    }
  }

  using namespace vesk_search;
  semantic::SemanticIndex index;
  query_intel::QueryIntelligence qi;
  pagerank::PageRankCalculator pr;
  std::set<std::string> words;
  for (const Doc& d : docs) {
    // The space keeps the last word of the title from joining the first word of the content.
    const auto terms = tokenize(d.title + " " + d.content);
    words.insert(terms.begin(), terms.end());
    std::cout << "{\"k\":\"tokens\",\"url\":" << js(d.url) << ",\"terms\":" << list(terms) << "}\n";
    std::cout << "{\"k\":\"fold\",\"url\":" << js(d.url) << ",\"text\":" << js(fold_case(d.content)) << "}\n";
    index.index_document(d);
    qi.observe_document(d.title, d.content);
    pr.add_page(d.url);
    // Read straight after index_document, so the vector printed is the one the index holds at this
    // point of the corpus, before later documents are added.
    const auto v = *index.vector_of(d.url);
    std::cout << "{\"k\":\"vector\",\"url\":" << js(d.url) << ",\"v\":[";
    for (std::size_t i = 0; i < v.size(); ++i) std::cout << (i ? "," : "") << num(v[i]);
    std::cout << "]}\n";
  }
  // Links go in after the pages, so the pages are entered in document order whatever the links
  // name.
  for (const auto& [from, to, w] : links) pr.add_link(from, to, w);
  for (const auto& [url, r] : pr.calculate_pagerank()) {
    std::cout << "{\"k\":\"rank\",\"url\":" << js(url) << ",\"r\":" << num(r) << "}\n";
  }
  // Queries run once the whole corpus is learnt, since corrections depend on the word counts at
  // the time of the call.
  for (const std::string& q : queries) {
    const auto plan = qi.plan(q);
    std::cout << "{\"k\":\"plan\",\"q\":" << js(q) << ",\"terms\":[";
    for (std::size_t i = 0; i < plan.terms.size(); ++i) {
      const auto& t = plan.terms[i];
      std::cout << (i ? "," : "") << "[" << js(t.term) << "," << num(t.weight) << ","
                << static_cast<int>(t.kind) << "]";
    }
    std::cout << "],\"cq\":" << (plan.corrected_query ? js(*plan.corrected_query) : "null") << "}\n";
    for (const std::string& t : tokenize(q)) {
      // Query words join the set too, so the counts at the end also cover words that no document
      // holds.
      words.insert(t);
      const auto c = qi.correct_word(t);
      std::cout << "{\"k\":\"correct\",\"word\":" << js(t) << ",\"c\":" << (c ? js(*c) : "null") << "}\n";
    }
    for (const Doc& d : docs) {
      std::cout << "{\"k\":\"sim\",\"q\":" << js(q) << ",\"url\":" << js(d.url)
                << ",\"s\":" << num(index.similarity(q, d.url)) << "}\n";
    }
    std::cout << "{\"k\":\"topk\",\"q\":" << js(q) << ",\"pairs\":[";
    // With k equal to the number of documents the limit cuts nothing off, and the full order can
    // be compared.
    const auto top = index.top_k(q, docs.size());
    for (std::size_t i = 0; i < top.size(); ++i) {
      std::cout << (i ? "," : "") << "[" << js(top[i].first) << "," << num(top[i].second) << "]";
    }
    std::cout << "]}\n";
  }
  // The set gives each word once and in byte order, so these lines do not depend on where a word
  // was first met.
  for (const std::string& w : words) {
    std::cout << "{\"k\":\"count\",\"word\":" << js(w) << ",\"n\":" << qi.count_of(w) << "}\n";
  }
  return 0;
}
