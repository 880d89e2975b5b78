// ormek-devnet-search-walk: the chain search on a running devnet, as a newcomer meets it
// through GET /v1/search.
//
//   ormek-devnet-search-walk --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]
//
// First phase: waits until node 0's index holds 300 blocks, then a fuzzy "block" query
// finds the block documents (ormek://block/{h}), block 1's content line names its
// producer, and that producer's hex, searched literally, finds its blocks, each hit with
// the line that holds it. Every height appears once. The literal answers are saved in
// DIR/search-walk.tsv. The replay phase (after node 0 was killed, or lost its index file,
// and started again) waits until the index has passed the saved height again and checks
// every height once, no gaps, and the producer's answers up to that height as saved.
//
// Every check prints a line; the exit status is 0 when all held, 1 otherwise.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "walk_support.hpp"

namespace {

using namespace ormek_devnet::walk;

constexpr uint64_t kBlocks = 300;

struct Hits {
  uint64_t total = 0;
  std::vector<std::string> urls;                 // every page, in answer order
  std::map<std::string, std::string> line_text;  // url -> its best line
};

// Every page of one search on node 0, 1,000 hits a page; none when a page is refused.
std::optional<Hits> search(Walk& w, const std::string& query, bool fuzzy) {
  Hits h;
  for (uint64_t page = 1;; ++page) {
    auto r = w.get(w.apis[0], fmt::format("/v1/search?q={}&per_page=1000&page={}{}", query, page,
                                          fuzzy ? "&mode=fuzzy" : ""));
    if (!r.ok()) return std::nullopt;
    const JsonValue data = w.data_of(r);
    h.total = uint64_t(amount_of(member(data, "total_results")));
    for (const auto& hit : member(data, "results").items) {
      const std::string url = member(hit, "url").text;
      h.urls.push_back(url);
      if (member(hit, "line_text").kind == JsonValue::Kind::String) h.line_text[url] = member(hit, "line_text").text;
    }
    if (page >= uint64_t(amount_of(member(data, "total_pages")))) return h;
  }
}

uint64_t height_of(const std::string& url) {
  constexpr std::string_view kPrefix = "ormek://block/";
  return url.starts_with(kPrefix) ? std::stoull(url.substr(kPrefix.size())) : UINT64_MAX;
}

// The highest height of an index that holds 0..h with each once; none while it does not.
std::optional<uint64_t> contiguous_top(Walk& w, bool report) {
  auto all = search(w, "ORMEK+block+height", false);
  if (!all) return std::nullopt;
  std::map<uint64_t, int> seen;
  for (const auto& u : all->urls) ++seen[height_of(u)];
  bool once = all->total == all->urls.size();
  for (const auto& [h, n] : seen) once = once && n == 1;
  uint64_t top = 0;
  while (seen.count(top)) ++top;
  const bool gapless = top == seen.size();
  if (report) {
    w.check(once, fmt::format("every block document once ({} hits, {} heights)", all->urls.size(), seen.size()));
    w.check(gapless, fmt::format("no gap below the top height ({} contiguous of {})", top, seen.size()));
  }
  if (!once || !gapless || top == 0) return std::nullopt;
  return top - 1;
}

// The producer's blocks up to `upto`, each "url<TAB>line".
std::vector<std::string> producer_hits(Walk& w, const std::string& producer, uint64_t upto) {
  std::vector<std::string> out;
  auto hits = search(w, producer, false);
  if (!w.check(hits.has_value(), "the producer's hex is searched")) return out;
  for (const auto& u : hits->urls) {
    if (height_of(u) > upto) continue;
    auto it = hits->line_text.find(u);
    const std::string line = it == hits->line_text.end() ? "" : it->second;
    w.check(line.find("producer " + producer) != std::string::npos, u + " comes with the line naming its producer");
    out.push_back(u + "\t" + line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int first_phase(Walk& w) {
  w.step(fmt::format("wait for {} indexed blocks", kBlocks));
  std::optional<uint64_t> top;
  w.check(w.poll_until(std::chrono::seconds(180), [&] { return (top = contiguous_top(w, false)) && *top >= kBlocks; }),
          fmt::format("node 0's search index holds heights 0..{}", kBlocks));
  if (!top) return 1;
  contiguous_top(w, true);

  w.step("fuzzy \"block\"");
  auto fuzzy = search(w, "block", true);
  if (!w.check(fuzzy.has_value(), "the fuzzy query is answered")) return 1;
  const std::set<std::string> urls(fuzzy->urls.begin(), fuzzy->urls.end());
  for (uint64_t h : {uint64_t{1}, *top / 2, *top})
    w.check(urls.count(fmt::format("ormek://block/{}", h)) == 1, fmt::format("ormek://block/{} is found", h));

  w.step("block 1's producer, searched literally");
  auto one = search(w, "ORMEK+block+height+1+timestamp", false);
  std::string producer;
  if (one && !one->urls.empty() && one->urls[0] == "ormek://block/1") {
    const std::string line = one->line_text["ormek://block/1"];
    const size_t p = line.find("producer ");
    if (p != std::string::npos) producer = line.substr(p + 9, 64);
  }
  if (!w.check(producer.size() == 64, "block 1's line names a 64-hex producer")) return 1;
  const auto hits = producer_hits(w, producer, *top);
  w.check(hits.size() >= 1 && hits.front().starts_with("ormek://block/"), "the producer's blocks are found");
  std::ofstream out(w.dir / "search-walk.tsv");
  out << producer << "\n" << *top << "\n";
  for (const auto& h : hits) out << h << "\n";
  return w.failures == 0 ? 0 : 1;
}

int replay_phase(Walk& w) {
  std::ifstream in(w.dir / "search-walk.tsv");
  std::string producer, top_text, line;
  std::getline(in, producer);
  std::getline(in, top_text);
  if (!w.check(producer.size() == 64 && !top_text.empty(), "the first phase's answers are there")) return 1;
  const uint64_t saved_top = std::stoull(top_text);
  std::vector<std::string> saved;
  while (std::getline(in, line)) saved.push_back(line);

  w.step(fmt::format("wait for the index to pass height {} again", saved_top));
  std::optional<uint64_t> top;
  w.check(w.poll_until(std::chrono::seconds(180), [&] { return (top = contiguous_top(w, false)) && *top > saved_top; }),
          fmt::format("the index passes height {} without a gap or a duplicate", saved_top));
  contiguous_top(w, true);
  w.step("the producer's answers as before");
  w.check(producer_hits(w, producer, saved_top) == saved, "the producer's blocks and lines up to the saved height");
  return w.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return ormek_devnet::walk::run_walk(argc, argv, first_phase, replay_phase); }
