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
#include "../tests/via_buffer.hpp"

#ifdef VESK_CODEC_HAVE_BOOST_JSON
#include <boost/json.hpp>
#endif

using namespace vesk_codec;
using namespace codec_example;

namespace {

// Keeps the low byte of one 64-bit draw per hash byte. Changing how many draws this takes shifts
// the values that come after it from the same generator, and so the document built from them.
Hash random_hash(std::mt19937_64& rng) {
  Hash h;
  for (auto& b : h) b = uint8_t(rng());
  return h;
}

// A block of mixed tagged events and externally tagged mutations.
const Block& block_doc() {
  // Built on the first call and shared afterwards. The fixed seed repeats the same document from
  // run to run, and the braced initialisers below evaluate left to right, which fixes the order of
  // the draws; plain function-call arguments would not.
  static const Block b = [] {
    std::mt19937_64 rng(42);
    Block blk;
    blk.at_height = 123456;
    for (int i = 0; i < 2000; ++i) {
      // Gives 667 Send, 667 ValidatorJoined and 666 HonorConferred events over the 2000 passes,
      // interleaved so that neighbouring events differ in kind.
      switch (i % 3) {
        // The draw is widened before the multiplication, so an amount may need more than 64 bits
        // instead of wrapping.
        case 0: blk.events.push_back(Send{random_hash(rng), random_hash(rng), u128(rng()) * 1000, random_hash(rng), rng() % 1000}); break;
        case 1: blk.events.push_back(ValidatorJoined{random_hash(rng), u128(rng()) << 20}); break;
        default:
          blk.events.push_back(HonorConferred{random_hash(rng), Order::Elefantordenen, 8, 30, rng() >> 20, "TICKER"});
      }
      // Odd passes add a SetBalance and even ones a PushEventHash, 1000 of each.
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
      // The shift leaves 62 bits, so the value fits int64_t and can be negated without overflow.
      // The result is zero or negative, which puts minus signs in the text.
      a.value_e6 = -int64_t(rng() >> 2);
      // The embedded quotes make the JSON writer escape each label and the reader undo it, so
      // strings cannot be copied through verbatim.
      a.label = "account label " + std::to_string(i) + " \"quoted\"";
      a.root = random_hash(rng);
      a.extensions = {Extension{7, {1, 2, 3, 200}}};
      out.push_back(a);
    }
    return out;
  }();
  return v;
}

// The Boost.JSON benchmarks take this same text as input, so both readers parse identical bytes.
// Being static, it can be handed out by reference for the whole run.
const std::string& block_json() {
  static const std::string s = to_json_string(block_doc());
  return s;
}
const std::string& accounts_json() {
  // The list codec is named explicitly here, and the account reader and writer below name the same
  // one; the three have to change together.
  static const std::string s = to_json_string<List<Nested>>(accounts_doc());
  return s;
}

void BM_Read_Block_vesk(benchmark::State& st) {
  const std::string& doc = block_json();
  for (auto _ : st) {
    auto r = from_json<Block>(doc);
    // SkipWithError marks the run as failed but does not leave the loop body, so the statements
    // after it still run and must cope with a failed result.
    if (!r.ok()) st.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // This is what yields the bytes_per_second counter that RatioReporter collects. It stands after
  // the loop because the iteration count is complete only then.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc.size()));
}
// The function's name becomes the benchmark's name, and RatioReporter::Finalize builds the same
// name from "BM_", "Read_Block" and "_vesk". Renaming the function drops its line from the ratio
// table; the time unit has no effect on it.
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
    // The output size is known only after writing. Each pass writes the same document, so the size
    // left by the last one stands for them all.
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
  // Encoded once before the loop, so the timing covers decoding alone.
  const auto bytes = to_msgpack(block_doc(), Form::Named);
  for (auto _ : st) {
    auto r = from_msgpack<Block>(bytes);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Msgpack_Block_named_read)->Unit(benchmark::kMillisecond);

// A chain block as the node logs it: a header of hashes and counters, a transition of
// mutations and 16 transfers' events, decoded from MessagePack (named: the chain log's
// form; positional: snapshots'). Beside it the same bytes with the events read through
// their buffered form only, the general path the tag-first read stands in for.
struct ChainHeader {
  uint16_t version = 0;
  std::array<uint8_t, 8> network{};
  uint64_t height = 0, timestamp = 0, nonce = 0, difficulty = 0;
  Hash parent{}, vdf_input{}, wallet_root{}, dex_root{}, event_root{}, contract_root{}, txs_root{}, producer{};
  std::vector<Hash> merge_parents;
  std::optional<Hash> topology;
  std::string label;
};
constexpr auto vesk_codec_describe(Tag<ChainHeader>) {
  using H = ChainHeader;
  // Some wire names differ from the member names, such as parent and "parent_hash", and the fields
  // are listed in another order than the struct declares them. Two fields are marked
  // Presence::Defaulted, merge_parents and topology; chain_block() fills both, so their decoding
  // is measured too.
  return record<H>("ChainHeader", field<&H::version, U16>("version"), field<&H::network, Bytes<8>>("network"),
                   field<&H::height, U64>("height"), field<&H::parent, Bytes<32>>("parent_hash"),
                   field<&H::merge_parents, List<Bytes<32>>>("merge_parents", Presence::Defaulted),
                   field<&H::timestamp, U64>("timestamp"), field<&H::vdf_input, Bytes<32>>("vdf_input"),
                   field<&H::nonce, U64>("nonce"), field<&H::difficulty, U64>("difficulty"),
                   field<&H::wallet_root, Bytes<32>>("wallet_state_root"),
                   field<&H::dex_root, Bytes<32>>("dex_state_root"), field<&H::event_root, Bytes<32>>("event_log_root"),
                   field<&H::contract_root, Bytes<32>>("contract_state_root"),
                   field<&H::txs_root, Bytes<32>>("txs_merkle_root"), field<&H::producer, Bytes<32>>("producer"),
                   field<&H::topology, Optional<Bytes<32>>>("topology_commitment", Presence::Defaulted),
                   field<&H::label, Text>("label"));
}
// No member depends on EventCodec. It only makes two distinct types with the same data, so that
// the description below can choose a different codec for the events.
template <class EventCodec>
struct ChainBlock {
  ChainHeader header;
  Block transition;  // at_height, mutations (events left empty)
  std::vector<Event> events;
};
template <class EventCodec>
constexpr auto vesk_codec_describe(Tag<ChainBlock<EventCodec>>) {
  using B = ChainBlock<EventCodec>;
  // Only the events follow EventCodec; header and transition use Nested either way, so a
  // difference in read speed between the two instantiations comes from the events.
  return record<B>("ChainBlock", field<&B::header, Nested>("header"), field<&B::transition, Nested>("transition"),
                   field<&B::events, List<EventCodec>>("events"));
}

const ChainBlock<Nested>& chain_block() {
  static const ChainBlock<Nested> b = [] {
    std::mt19937_64 rng(21);
    ChainBlock<Nested> blk;
    ChainHeader& h = blk.header;
    h.version = 1;
    // The last byte, 200, is past 127, the largest integer MessagePack can hold in a single byte.
    h.network = {1, 2, 3, 4, 5, 6, 7, 200};
    h.height = 1234567;
    h.timestamp = 1766000000123;
    h.nonce = rng();
    h.difficulty = 1 << 20;
    for (Hash* x : {&h.parent, &h.vdf_input, &h.wallet_root, &h.dex_root, &h.event_root, &h.contract_root,
                    &h.txs_root, &h.producer})
      *x = random_hash(rng);
    h.merge_parents = {random_hash(rng)};
    h.topology = random_hash(rng);
    h.label = "mainnet";
    blk.transition.at_height = h.height;
    // Sixteen transfers make 32 balance mutations and 16 events. Each transfer's hashes are drawn
    // once and reused in its two mutations and its event.
    for (int i = 0; i < 16; ++i) {
      Hash from = random_hash(rng), to = random_hash(rng), token = random_hash(rng);
      blk.transition.mutations.push_back(SetBalance{from, token, u128(rng()) * 1000});
      blk.transition.mutations.push_back(SetBalance{to, token, u128(rng()) * 1000});
      // At most 999999 * 10^9, just under 10^15, so these amounts fit 64 bits, while the balances
      // above may exceed them.
      blk.events.push_back(Send{from, to, u128(rng() % 1000000) * 1000000000, token, rng() % 100000});
    }
    return blk;
  }();
  return b;
}

template <class EventCodec>
void chain_block_read(benchmark::State& st, Form form) {
  // The bytes come from the Nested block whichever EventCodec is being read, so both codecs must
  // accept the same wire form and are timed on the same input.
  const auto bytes = to_msgpack(chain_block(), form);
  for (auto _ : st) {
    auto r = from_msgpack<ChainBlock<EventCodec>>(bytes);
    if (!r.ok()) st.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // One block per pass, so the items rate reads as blocks per second.
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.SetBytesProcessed(int64_t(st.iterations() * bytes.size()));
}
void BM_Msgpack_ChainBlock_named_read(benchmark::State& st) { chain_block_read<Nested>(st, Form::Named); }
void BM_Msgpack_ChainBlock_named_read_buffered(benchmark::State& st) {
  chain_block_read<codec_test::ViaBuffer>(st, Form::Named);
}
void BM_Msgpack_ChainBlock_positional_read(benchmark::State& st) { chain_block_read<Nested>(st, Form::Positional); }
void BM_Msgpack_ChainBlock_positional_read_buffered(benchmark::State& st) {
  chain_block_read<codec_test::ViaBuffer>(st, Form::Positional);
}
// RatioReporter looks these four read benchmarks up by exact name. Adding an argument or a minimum
// time would append a suffix to the name, and the comparison line would no longer be printed.
BENCHMARK(BM_Msgpack_ChainBlock_named_read);
BENCHMARK(BM_Msgpack_ChainBlock_named_read_buffered);
BENCHMARK(BM_Msgpack_ChainBlock_positional_read);
BENCHMARK(BM_Msgpack_ChainBlock_positional_read_buffered);

// The same block walked past as an unknown value (a header-only read skips the rest of a
// block so): its byte arrays as runs of small integers, its records' heads one by one.
void chain_block_skip(benchmark::State& st, Form form) {
  const auto bytes = to_msgpack(chain_block(), form);
  for (auto _ : st) {
    // Skipping consumes the reader, so each pass starts a new one over the same bytes.
    MpReader r(bytes);
    // The whole buffer is one value, so a correct skip ends exactly at its end; bytes left over
    // count as a failure just as a refused skip does.
    if (!r.skip_value() || r.remaining() != 0) st.SkipWithError("skip failed");
    benchmark::DoNotOptimize(r.offset());
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.SetBytesProcessed(int64_t(st.iterations() * bytes.size()));
}
void BM_Msgpack_ChainBlock_named_skip(benchmark::State& st) { chain_block_skip(st, Form::Named); }
void BM_Msgpack_ChainBlock_positional_skip(benchmark::State& st) { chain_block_skip(st, Form::Positional); }
BENCHMARK(BM_Msgpack_ChainBlock_named_skip);
BENCHMARK(BM_Msgpack_ChainBlock_positional_skip);

void BM_Compact_Block_roundtrip(benchmark::State& st) {
  const auto bytes = to_compact(block_doc());
  for (auto _ : st) {
    auto r = from_compact<Block>(bytes);
    auto out = to_compact(*r);
    benchmark::DoNotOptimize(out);
  }
  // Doubled because each pass reads the block and writes it again; the output is counted at the
  // input's length.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()) * 2);
}
BENCHMARK(BM_Compact_Block_roundtrip)->Unit(benchmark::kMillisecond);

#ifdef VESK_CODEC_HAVE_BOOST_JSON
// Parses into Boost.JSON's generic value tree, not into the typed records the vesk readers fill.
// Destroying the tree falls inside the timed loop as well.
void read_boost(benchmark::State& st, const std::string& doc) {
  for (auto _ : st) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc.size()));
}
void write_boost(benchmark::State& st, const std::string& doc) {
  // Parsed once outside the loop, so only serialising is timed. The rate uses the length of
  // Boost.JSON's own output, which need not equal that of the input text.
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
      // A run without the counter leaves no entry, which the lookups below report as 0. A repeated
      // name overwrites the earlier speed.
      if (it != r.counters.end()) speed_[r.benchmark_name()] = it->second.value;
    }
    // The base class prints the table rows; without this call the speeds would be kept but the
    // results not shown.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* form : {"named", "positional"}) {
      double straight = exact(std::string("BM_Msgpack_ChainBlock_") + form + "_read"),
             buffered = exact(std::string("BM_Msgpack_ChainBlock_") + form + "_read_buffered");
      // Either speed is 0 when its benchmark did not run, for instance under a name filter, and
      // the line is then left out. Both sides read the same bytes, so the ratio of speeds is the
      // inverse ratio of times: 300 MB/s against 150 MB/s prints 2.00.
      if (straight > 0 && buffered > 0)
        std::printf("MessagePack chain block, %s: tag-first events %.2f times as fast as buffered\n", form,
                    straight / buffered);
    }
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
  // Needed because "..._read" is also the start of "..._read_buffered". If a filter ran only the
  // buffered form, a prefix search would return its speed for both and print a ratio of 1.00.
  double exact(const std::string& name) const {
    auto it = speed_.find(name);
    return it == speed_.end() ? 0 : it->second;
  }
  double find(const std::string& prefix) const {
    // The map is sorted, so a bare name comes before the same name with a suffix and wins when
    // both are present. Calling rfind from position 0 tests for a prefix without searching the
    // rest of the name.
    for (const auto& [name, v] : speed_)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0;
  }
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  // Runs first because it takes the benchmark flags out of argv and applies them before anything
  // is run.
  benchmark::Initialize(&argc, argv);
  std::printf("documents: block %.2f MB (tagged events + mutations), accounts %.2f MB (plain records)\n",
              double(block_json().size()) / 1e6, double(accounts_json().size()) / 1e6);
  RatioReporter rep;
  // Passing the reporter replaces the default console one; this call drives its ReportRuns and, at
  // the end, the Finalize that prints the ratios.
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
