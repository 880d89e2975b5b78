// Request-body decoding and answer writing beside Boost.JSON on the same bytes, in one
// run; prints our speed over Boost.JSON's for each pair at the end.
//   decode: a Send body and a ShieldedSend body with a 200 KB proof, path tracking on,
//           against boost::json::parse (and our reader with tracking off, for its cost)
//   write:  a 100-hit search page and a miner list, against boost::json::serialize of the
//           same document held as a boost::json::value
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "ormek_api/shapes/chain.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_http/json_body.hpp"

namespace {

using namespace ormek_api::shapes;

std::string key() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) {
    if (i) s += ',';
    s += std::to_string(i * 7 % 256);
  }
  return s + "]";
}

std::string send_body() {
  return R"({"tx":{"kind":"Send","from":)" + key() + R"(,"to":)" + key() + R"(,"amount":"123456789","token":)" + key() +
         R"(,"fee":"10"},"from_pubkey":)" + key() + R"(,"nonce":42,"sig_scheme":"Ed25519Hot","sig":)" +
         key() + key().substr(0, 0) + R"(,"pubkey":)" + key() + "}";
}

std::string shielded_body() {
  std::string proof = "[";
  for (int i = 0; i < 200 * 1024; ++i) {
    if (i) proof += ',';
    proof += std::to_string(i * 31 % 256);
  }
  proof += "]";
  return R"({"tx":{"kind":"ShieldedSend","anchor":)" + key() + R"(,"nullifier":)" + key() + R"(,"cm_outs":[)" + key() +
         "," + key() + R"(],"fee":"100","proof":)" + proof + R"(,"note_ciphertexts":["abc",null]},"from_pubkey":)" +
         key() + R"(,"nonce":1,"sig_scheme":"Ed25519Hot","sig":[],"pubkey":[]})";
}

const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};

void decode_ours(benchmark::State& st, const std::string& body) {
  for (auto _ : st) {
    auto r = vesk_http::decode_json_body<ormek_tx::SignedTx>(kJson, body);
    if (!r.ok()) st.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * body.size()));
}
void decode_untracked(benchmark::State& st, const std::string& body) {
  for (auto _ : st) {
    auto r = vesk_codec::from_json<ormek_tx::SignedTx>(body);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * body.size()));
}
void decode_boost(benchmark::State& st, const std::string& body) {
  for (auto _ : st) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * body.size()));
}

SearchResponse search_page() {
  SearchResponse r;
  for (int i = 0; i < 100; ++i) {
    SearchHit h;
    h.doc_id = "doc-" + std::to_string(i);
    h.url = "ormek://block/" + std::to_string(1000 + i);
    h.title = "Block " + std::to_string(1000 + i);
    h.snippet = "transfer of 5 ORMEK from a wallet to another wallet, with a fee";
    h.score = 1.0 / (i + 1);
    h.ranking_factors = RankingFactors{0.5 / (i + 1), 0.25, 0.75, 0.125, 1.0, 1.0 / (i + 1)};
    h.meta_description = "a block";
    h.last_crawled = 1700000000000ull + i;
    r.results.push_back(h);
  }
  r.total_results = 100;
  r.page = 1;
  r.total_pages = 1;
  return r;
}

MinersResponse miners() {
  MinersResponse m;
  m.height = 123456;
  m.net_hps = 1.23456789e9;
  m.rejects = {{"stale", 5}, {"low difficulty", 2}};
  for (int i = 0; i < 200; ++i)
    m.miners.push_back({"wallet-" + std::to_string(i), "rig-" + std::to_string(i), 1e6 * (i + 1) / 3.0, uint64_t(i),
                        MinerKind(i % 3), i % 2 ? std::optional<bool>(true) : std::nullopt});
  return m;
}

template <class T>
void write_ours(benchmark::State& st, const T& v) {
  size_t n = 0;
  for (auto _ : st) {
    auto text = vesk_codec::to_json<vesk_codec::Nested>(v);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
template <class T>
void write_boost(benchmark::State& st, const T& v) {
  boost::json::value doc = boost::json::parse(to_json_text(v));
  size_t n = 0;
  for (auto _ : st) {
    auto text = boost::json::serialize(doc);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

const std::string kSend = send_body();
const std::string kShielded = shielded_body();
const SearchResponse kSearch = search_page();
const MinersResponse kMiners = miners();

BENCHMARK_CAPTURE(decode_ours, send, kSend);
BENCHMARK_CAPTURE(decode_untracked, send, kSend);
BENCHMARK_CAPTURE(decode_boost, send, kSend);
BENCHMARK_CAPTURE(decode_ours, shielded_200k, kShielded);
BENCHMARK_CAPTURE(decode_untracked, shielded_200k, kShielded);
BENCHMARK_CAPTURE(decode_boost, shielded_200k, kShielded);
void write_search_ours(benchmark::State& st) { write_ours(st, kSearch); }
void write_search_boost(benchmark::State& st) { write_boost(st, kSearch); }
void write_miners_ours(benchmark::State& st) { write_ours(st, kMiners); }
void write_miners_boost(benchmark::State& st) { write_boost(st, kMiners); }
BENCHMARK(write_search_ours);
BENCHMARK(write_search_boost);
BENCHMARK(write_miners_ours);
BENCHMARK(write_miners_boost);

// Collects the CPU time per iteration of every run to print the ratios at the end (every
// case runs on one thread; on a loaded machine wall time mostly measures the wait for a
// core); with --benchmark_repetitions the medians are used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = r.GetAdjustedCPUTime();
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* peer) {
    auto a = rep.ns.find(ours), b = rep.ns.find(peer);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      std::printf("%-40s %.2fx Boost.JSON\n", ours, b->second / a->second);
  };
  ratio("decode_ours/send", "decode_boost/send");
  ratio("decode_untracked/send", "decode_boost/send");
  ratio("decode_ours/shielded_200k", "decode_boost/shielded_200k");
  ratio("decode_untracked/shielded_200k", "decode_boost/shielded_200k");
  ratio("write_search_ours", "write_search_boost");
  ratio("write_miners_ours", "write_miners_boost");
  // What path tracking and body mode add to a decode, as a share of the untracked decode.
  auto tracking = [&](const char* tracked, const char* untracked) {
    auto a = rep.ns.find(tracked), b = rep.ns.find(untracked);
    if (a != rep.ns.end() && b != rep.ns.end() && b->second > 0)
      std::printf("%-40s %+.1f%% tracking cost\n", tracked, (a->second / b->second - 1.0) * 100.0);
  };
  tracking("decode_ours/send", "decode_untracked/send");
  tracking("decode_ours/shielded_200k", "decode_untracked/shielded_200k");
  return 0;
}
