// Throughput of the codec engine beside Boost.JSON on the same documents.
//   reader: vesk_codec::from_json<T> (typed, tagged records buffered) vs boost::json::parse
//   writer: vesk_codec::to_json(T) vs boost::json::serialize of the parsed value
// Prints MB/s per benchmark and, at the end, our speed divided by Boost.JSON's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "../tests/example_types.hpp"

#ifdef VESK_CODEC_HAVE_BOOST_JSON
#include <boost/json.hpp>
#endif

using namespace vesk_codec;
using namespace codec_example;

namespace {

Hash random_hash(std::mt19937_64& rng) {
  Hash h;
  for (auto& b : h) b = uint8_t(rng());
  return h;
}

// A block of mixed tagged events and externally tagged mutations.
const Block& block_doc() {
  static const Block b = [] {
    std::mt19937_64 rng(42);
    Block blk;
    blk.at_height = 123456;
    for (int i = 0; i < 2000; ++i) {
      switch (i % 3) {
        case 0: blk.events.push_back(Send{random_hash(rng), random_hash(rng), u128(rng()) * 1000, random_hash(rng), rng() % 1000}); break;
        case 1: blk.events.push_back(ValidatorJoined{random_hash(rng), u128(rng()) << 20}); break;
        default:
          blk.events.push_back(HonorConferred{random_hash(rng), Order::Elefantordenen, 8, 30, rng() >> 20, "TICKER"});
      }
      if (i % 2) blk.mutations.push_back(SetBalance{random_hash(rng), random_hash(rng), u128(rng())});
      else blk.mutations.push_back(PushEventHash{random_hash(rng)});
    }
    return blk;
  }();
  return b;
}

// A list of plain records (no tagging): the direct, unbuffered path.
const std::vector<Account>& accounts_doc() {
  static const std::vector<Account> v = [] {
    std::mt19937_64 rng(7);
    std::vector<Account> out;
    for (int i = 0; i < 3000; ++i) {
      Account a;
      a.version = uint16_t(i);
      a.height = rng();
      a.parents = {random_hash(rng), random_hash(rng)};
      a.balance = u128(rng()) << 40;
      a.stake = rng();
      a.value_e6 = -int64_t(rng() >> 2);
      a.label = "account label " + std::to_string(i) + " \"quoted\"";
      a.root = random_hash(rng);
      a.extensions = {Extension{7, {1, 2, 3, 200}}};
      out.push_back(a);
    }
    return out;
  }();
  return v;
}

const std::string& block_json() {
  static const std::string s = to_json_string(block_doc());
  return s;
}
const std::string& accounts_json() {
  static const std::string s = to_json_string<List<Nested>>(accounts_doc());
  return s;
}

void BM_Read_Block_vesk(benchmark::State& st) {
  const std::string& doc = block_json();
  for (auto _ : st) {
    auto r = from_json<Block>(doc);
    if (!r.ok()) st.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_Read_Block_vesk)->Unit(benchmark::kMillisecond);

void BM_Read_Accounts_vesk(benchmark::State& st) {
  const std::string& doc = accounts_json();
  for (auto _ : st) {
    auto r = from_json<std::vector<Account>, List<Nested>>(doc);
    if (!r.ok()) st.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_Read_Accounts_vesk)->Unit(benchmark::kMillisecond);

void BM_Write_Block_vesk(benchmark::State& st) {
  const Block& b = block_doc();
  size_t n = 0;
  for (auto _ : st) {
    auto out = to_json(b);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Write_Block_vesk)->Unit(benchmark::kMillisecond);

void BM_Write_Accounts_vesk(benchmark::State& st) {
  const auto& v = accounts_doc();
  size_t n = 0;
  for (auto _ : st) {
    auto out = to_json<List<Nested>>(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Write_Accounts_vesk)->Unit(benchmark::kMillisecond);

void BM_Msgpack_Block_named_write(benchmark::State& st) {
  const Block& b = block_doc();
  size_t n = 0;
  for (auto _ : st) {
    auto out = to_msgpack(b, Form::Named);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Msgpack_Block_named_write)->Unit(benchmark::kMillisecond);

void BM_Msgpack_Block_named_read(benchmark::State& st) {
  const auto bytes = to_msgpack(block_doc(), Form::Named);
  for (auto _ : st) {
    auto r = from_msgpack<Block>(bytes);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Msgpack_Block_named_read)->Unit(benchmark::kMillisecond);

void BM_Compact_Block_roundtrip(benchmark::State& st) {
  const auto bytes = to_compact(block_doc());
  for (auto _ : st) {
    auto r = from_compact<Block>(bytes);
    auto out = to_compact(*r);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()) * 2);
}
BENCHMARK(BM_Compact_Block_roundtrip)->Unit(benchmark::kMillisecond);

#ifdef VESK_CODEC_HAVE_BOOST_JSON
void read_boost(benchmark::State& st, const std::string& doc) {
  for (auto _ : st) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc.size()));
}
void write_boost(benchmark::State& st, const std::string& doc) {
  const boost::json::value v = boost::json::parse(doc);
  size_t n = 0;
  for (auto _ : st) {
    std::string out = boost::json::serialize(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
void BM_Read_Block_boost(benchmark::State& st) { read_boost(st, block_json()); }
void BM_Read_Accounts_boost(benchmark::State& st) { read_boost(st, accounts_json()); }
void BM_Write_Block_boost(benchmark::State& st) { write_boost(st, block_json()); }
void BM_Write_Accounts_boost(benchmark::State& st) { write_boost(st, accounts_json()); }
BENCHMARK(BM_Read_Block_boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Accounts_boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Block_boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Accounts_boost)->Unit(benchmark::kMillisecond);
#endif

// Keeps each run's bytes/s to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) speed_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthroughput (MB/s) and ratio vesk / Boost.JSON:\n");
    for (const char* what : {"Read_Block", "Read_Accounts", "Write_Block", "Write_Accounts"}) {
      double ours = find(std::string("BM_") + what + "_vesk");
      double peer = find(std::string("BM_") + what + "_boost");
      if (ours > 0 && peer > 0)
        std::printf("  %-16s vesk %8.1f  boost %8.1f  ratio %.2f\n", what, ours / 1e6, peer / 1e6, ours / peer);
      else if (ours > 0)
        std::printf("  %-16s vesk %8.1f  (Boost.JSON not built)\n", what, ours / 1e6);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, v] : speed_)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0;
  }
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("documents: block %.2f MB (tagged events + mutations), accounts %.2f MB (plain records)\n",
              double(block_json().size()) / 1e6, double(accounts_json().size()) / 1e6);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
