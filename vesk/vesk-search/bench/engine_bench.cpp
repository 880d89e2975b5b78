// The engine on block documents shaped like the node's (title, one-line content with the
// producer's hex, the events' JSON and its camel-case split), beside Xapian fed the same
// texts without stemming (in-memory database). Figures, printed with their ratios:
//   - indexing: documents per second, ours vs Xapian's add_document;
//   - selective queries (producer hex literal, transaction hex literal, a rare event kind
//     ranked, first page; each at most ~1,000 hits): p50 / p99 over distinct queries, vs Xapian's
//     Enquire on the same term (top 10), in alternating rounds (min / median / max);
//   - save: the lock-held share of a snapshot, encoding alone, and the node's save
//     (encoding overlapped with the atomic write) beside a plain sequential write + fsync
//     of the same bytes in the same directory, in alternating rounds, with the processor
//     seconds (user + system, every thread) of each;
//   - memory: resident growth while indexing beside the documents' text bytes.
// VESK_SEARCH_BENCH_DOCS sets the corpus size (default 100,000). Run by hand:
// vesk-search-bench --benchmark_filter=Engine
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vesk_search/engine.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_search/index_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk_search::Document;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The process's processor seconds so far, user and system, every thread.
double processor_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

size_t corpus_size() {
  const char* v = std::getenv("VESK_SEARCH_BENCH_DOCS");
  return v ? std::max<size_t>(1000, std::strtoull(v, nullptr, 10)) : 100'000;
}

std::string hex(std::mt19937_64& rng, size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes * 2; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

std::string split_camel(const std::string& s) {
  std::string out;
  char prev = ' ';
  for (char c : s) {
    if (c >= 'A' && c <= 'Z' && ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9'))) out += ' ';
    out += c;
    prev = c;
  }
  return out;
}

struct Corpus {
  std::vector<Document> docs;
  std::vector<std::string> producers;   // each produced ~500 blocks
  std::vector<std::string> tx_hexes;    // one event each
  size_t text_bytes = 0;
};

const Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    const size_t n = corpus_size();
    std::mt19937_64 rng(11);
    for (size_t p = 0; p < std::max<size_t>(1, n / 500); ++p) out.producers.push_back(hex(rng, 32));
    static const char* common[] = {"Transfer", "Mined", "ShieldedSend", "Vote"};
    for (size_t h = 0; h < n; ++h) {
      const uint64_t ts = 1'700'000'000'000 + h * 2000;
      const size_t events = rng() % 4;
      std::string json = "[";
      for (size_t e = 0; e < events; ++e) {
        // A rare kind: a few hundred blocks in any corpus size.
        const char* kind = rng() % std::max<size_t>(500, n / 300) == 0 ? "HonorConferred" : common[rng() % 4];
        std::string tx = hex(rng, 32);
        if (out.tx_hexes.size() < 4096 && rng() % 8 == 0) out.tx_hexes.push_back(tx);
        if (e) json += ',';
        json += "{\"amount\":\"" + std::to_string(rng() % 1'000'000) + "\",\"kind\":\"" + kind + "\",\"tx\":\"" + tx + "\"}";
      }
      json += ']';
      const size_t tx_count = rng() % 5;
      Document d;
      d.id = "block-" + std::to_string(h);
      d.url = "ormek://block/" + std::to_string(h);
      d.title = "ORMEK block " + std::to_string(h) + " \u00b7 " + std::to_string(tx_count) + " tx \u00b7 " +
                std::to_string(events) + " events";
      d.content = "ORMEK block height " + std::to_string(h) + " timestamp " + std::to_string(ts) + " tx_count " +
                  std::to_string(tx_count) + " producer " + out.producers[rng() % out.producers.size()] +
                  " events " + json + " " + split_camel(json);
      d.meta_description = "Block " + std::to_string(h) + " at ts " + std::to_string(ts);
      d.language = "en";
      d.category = events ? "block-events" : "block";
      d.readability_score = 1.0;
      d.last_crawled = ts;
      out.text_bytes += d.id.size() + d.url.size() + d.title.size() + d.content.size() + d.meta_description->size();
      out.docs.push_back(std::move(d));
    }
    return out;
  }();
  return c;
}

size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

struct Built {
  vesk_search::SearchEngine engine;
  Xapian::WritableDatabase xapian{std::string(), Xapian::DB_BACKEND_INMEMORY};
};

Built& built() {
  static Built b = [] {
    const Corpus& c = corpus();
    Built out;
    const size_t rss0 = rss_bytes();
    auto t0 = Clock::now();
    // In chunks, prepared on every core and merged, as the node's indexer feeds it.
    for (size_t i = 0; i < c.docs.size(); i += 1024) {
      std::vector<Document> batch(c.docs.begin() + long(i), c.docs.begin() + long(std::min(c.docs.size(), i + 1024)));
      out.engine.add_prepared(vesk_search::SearchEngine::prepare_documents(std::move(batch)));
    }
    out.engine.recalculate_pagerank();
    const double ours = since(t0);
    const size_t rss1 = rss_bytes();
    Xapian::TermGenerator gen;
    gen.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    t0 = Clock::now();
    for (const Document& d : c.docs) {
      Xapian::Document doc;
      gen.set_document(doc);
      gen.index_text(d.title);
      gen.increase_termpos();
      gen.index_text(d.content);
      doc.set_data(d.url);
      out.xapian.add_document(doc);
    }
    out.xapian.commit();
    const double xap = since(t0);
    const double n = double(c.docs.size());
    std::printf("engine indexing, %zu block documents: ours %.0f docs/s, Xapian %.0f docs/s, ratio %.2fx\n",
                c.docs.size(), n / ours, n / xap, xap / ours);
    std::printf("engine memory: %.1f MB resident for %.1f MB of document text, %.3fx\n", double(rss1 - rss0) / 1e6,
                double(c.text_bytes) / 1e6, double(rss1 - rss0) / double(c.text_bytes));
    return out;
  }();
  return b;
}

struct Latency {
  std::vector<double> ms;
  double pct(double p) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))];
  }
};

// VESK_SEARCH_BENCH_ROUNDS: alternating pairs of rounds (ours over every query, then
// Xapian over the same), 5 unless told.
size_t rounds() {
  const char* v = std::getenv("VESK_SEARCH_BENCH_ROUNDS");
  return v ? std::max<size_t>(1, std::strtoull(v, nullptr, 10)) : 5;
}

void xapian_term(Xapian::Database& db, const std::string& term) {
  Xapian::Enquire enq(db);
  enq.set_query(Xapian::Query(term));
  Xapian::MSet m = enq.get_mset(0, 10);
  benchmark::DoNotOptimize(m.size());
}

struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text() {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.4f / %.4f / %.4f", v.front(), v[v.size() / 2], v.back());
    return buf;
  }
};

// Each round times every query of ours, then every one of Xapian's; the figures are the
// min / median / max over the rounds of each side's p50 and p99 and of the p99 ratio.
template <class Ours, class Theirs>
void side_by_side(const char* what, size_t queries, Ours&& ours, Theirs&& theirs) {
  Spread o50, o99, x50, x99, ratio;
  for (size_t r = 0; r < rounds(); ++r) {
    Latency a, b;
    for (size_t i = 0; i < queries; ++i) {
      auto t0 = Clock::now();
      ours(i);
      a.ms.push_back(since(t0) * 1e3);
    }
    for (size_t i = 0; i < queries; ++i) {
      auto t0 = Clock::now();
      theirs(i);
      b.ms.push_back(since(t0) * 1e3);
    }
    o50.add(a.pct(0.5));
    o99.add(a.pct(0.99));
    x50.add(b.pct(0.5));
    x99.add(b.pct(0.99));
    ratio.add(b.pct(0.99) / a.pct(0.99));
  }
  std::printf("%s, %zu rounds, min / median / max (ms): ours p50 %s, p99 %s; Xapian p50 %s, p99 %s; "
              "p99 ratio (Xapian / ours) %s\n",
              what, rounds(), o50.text().c_str(), o99.text().c_str(), x50.text().c_str(), x99.text().c_str(),
              ratio.text().c_str());
}

void BM_EngineLiteralProducer(benchmark::State& state) {
  Built& b = built();
  const Corpus& c = corpus();
  size_t hits = 0;
  const size_t n = std::min<size_t>(200, c.producers.size() * 4);
  for (auto _ : state) {
    side_by_side(
        "literal producer hex", n,
        [&](size_t i) { hits += b.engine.literal_search(c.producers[i % c.producers.size()], 1, 10, false).total_results; },
        [&](size_t i) { xapian_term(b.xapian, c.producers[i % c.producers.size()]); });
  }
  benchmark::DoNotOptimize(hits);
}

void BM_EngineLiteralTransaction(benchmark::State& state) {
  Built& b = built();
  const Corpus& c = corpus();
  size_t hits = 0;
  for (auto _ : state) {
    side_by_side(
        "literal transaction hex", std::min<size_t>(200, c.tx_hexes.size()),
        [&](size_t i) { hits += b.engine.literal_search(c.tx_hexes[i], 1, 10, false).total_results; },
        [&](size_t i) { xapian_term(b.xapian, c.tx_hexes[i]); });
  }
  benchmark::DoNotOptimize(hits);
}

// The clock of the ranked rounds: a minute later at each query, so that every query of
// the first page finds its cached reply expired and is answered afresh.
std::atomic<int64_t> g_clock_offset_ms{0};
int64_t shifted_clock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         g_clock_offset_ms.load();
}

void BM_EngineRankedRareKind(benchmark::State& state) {
  Built& b = built();
  size_t hits = 0;
  vesk_search::set_wall_clock_for_testing(&shifted_clock);
  for (auto _ : state) {
    side_by_side(
        "ranked rare event kind (first page)", 200,
        [&](size_t) {
          g_clock_offset_ms += 61'000;
          vesk_search::SearchRequest r;
          r.query = "HonorConferred";
          hits = b.engine.search(r).total_results;
        },
        [&](size_t) { xapian_term(b.xapian, "honorconferred"); });
  }
  vesk_search::set_wall_clock_for_testing(nullptr);
  std::printf("ranked rare kind: %zu hits per query\n", hits);
}

void BM_EngineSave(benchmark::State& state) {
  Built& b = built();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vesk-search-bench";
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    auto t0 = Clock::now();
    vesk_search::SharedSnapshot snap = b.engine.share_snapshot();  // what the lock covers
    const double lock_ms = since(t0) * 1e3;
    t0 = Clock::now();
    double cpu0 = processor_seconds();
    const std::string text = vesk_search::encode_index_file(snap);
    const double encode_s = since(t0);
    const double encode_cpu = processor_seconds() - cpu0;
    const double mb = double(text.size()) / 1e6;
    Spread save_rate, plain_rate, ratio, save_cpu, plain_cpu;
    for (size_t r = 0; r < rounds(); ++r) {
      // The node's save: encoding and the atomic write overlapped, piece by piece.
      t0 = Clock::now();
      cpu0 = processor_seconds();
      auto saved = vesk_search::save_index_file(dir / "vesk-search.idx", snap);
      const double save_s = since(t0);
      save_cpu.add(processor_seconds() - cpu0);
      if (!saved) state.SkipWithError(saved.error().c_str());
      // The disk's sequential rate: the same bytes, one write and one fsync.
      t0 = Clock::now();
      cpu0 = processor_seconds();
      int fd = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (size_t off = 0; off < text.size();) {
        ssize_t w = ::write(fd, text.data() + off, std::min<size_t>(text.size() - off, 8 << 20));
        if (w <= 0) break;
        off += size_t(w);
      }
      ::fsync(fd);
      ::close(fd);
      const double plain_s = since(t0);
      plain_cpu.add(processor_seconds() - cpu0);
      save_rate.add(mb / save_s);
      plain_rate.add(mb / plain_s);
      ratio.add(plain_s / save_s);
    }
    std::printf("save %.0f MB: lock %.1f ms, encode alone %.0f MB/s; %zu rounds, min / median / max: save (encode "
                "and atomic write overlapped) %s MB/s, sequential write + fsync %s MB/s, ratio %s\n",
                mb, lock_ms, mb / encode_s, rounds(), save_rate.text().c_str(), plain_rate.text().c_str(),
                ratio.text().c_str());
    std::printf("save processor seconds (user + system): encode alone %.3f; min / median / max: save %s, sequential "
                "write + fsync %s\n",
                encode_cpu, save_cpu.text().c_str(), plain_cpu.text().c_str());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_EngineLiteralProducer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLiteralTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRankedRareKind)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSave)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
