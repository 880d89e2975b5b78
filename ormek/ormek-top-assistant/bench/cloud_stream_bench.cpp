// Decoding a 64 MiB Messages API transcript (lines split, payloads parsed, each event
// applied to the round's Turn, text restored and handed to the tab's channel) beside
// boost::json::parse of the same data payloads alone (goal: ratio >= 0.5).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "cloud/detail.hpp"

namespace {

namespace json = boost::json;
namespace d = ormek_top::claude_ai::detail;
namespace vm = ormek_top::vesk_moe;

// A floor, not the exact size: the delta loop stops at the first event that reaches it, then three
// closing events follow. The 4096 spare bytes reserved below cover both, so the text never regrows
// while it is built.
constexpr size_t kTranscriptBytes = 64u << 20;

// The payload views point into this object's own text, so a copy's views would still refer to the
// original.
struct Transcript {
  std::string text;
  std::vector<std::string_view> payloads;
  Transcript() {
    text.reserve(kTranscriptBytes + 4096);
    auto event = [&](const std::string& payload) { text += "event: content_block_delta\ndata: " + payload + "\n\n"; };
    event(R"({"type":"message_start","message":{"usage":{"input_tokens":1200}}})");
    event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    const std::string words = "The devnet is at height 1234 and mining at 3.2 kH/s; pools hold 12 peers. ";
    for (size_t i = 0; text.size() < kTranscriptBytes; ++i) {
      json::object ev{{"type", "content_block_delta"}, {"index", 0},
                      {"delta", json::object{{"type", "text_delta"}, {"text", words + std::to_string(i)}}}};
      event(json::serialize(ev));
    }
    event(R"({"type":"content_block_stop","index":0})");
    event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":900000}})");
    event(R"({"type":"message_stop"})");
    // Runs only after the last append, because growth could move the text and leave the views
    // dangling. Every event ends in a newline, so find always succeeds here.
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      const std::string_view line(text.data() + at, nl - at);
      if (line.starts_with("data: ")) payloads.push_back(line.substr(6));
      at = nl + 1;
    }
  }
};

// Built once, on the first call; both benchmarks call it before their timed loop.
const Transcript& transcript() {
  static const Transcript t;
  return t;
}

void BM_DecodeTranscript(benchmark::State& state) {
  const Transcript& t = transcript();
  ormek_veil::VeilMap map;
  for (auto _ : state) {
    auto [tx, rx] = vm::stream_channel();
    d::RoundReader reader(map, tx);
    // Counts lines, not events: an event is three lines with its blank one, so the channel is
    // drained about every 85 events.
    size_t events = 0;
    for (size_t at = 0; at < t.text.size();) {
      const size_t nl = t.text.find('\n', at);
      if (!reader.line(std::string_view(t.text.data() + at, nl - at))) break;
      at = nl + 1;
      // The tab drains its channel as the answer arrives.
      if (++events % 256 == 0)
        while (rx.try_recv()) {
        }
    }
    auto read = reader.finish();
    benchmark::DoNotOptimize(read.turn.output_tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.text.size()));
}

void BM_ParsePayloadsOnly(benchmark::State& state) {
  const Transcript& t = transcript();
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view p : t.payloads) {
      json::value v = json::parse(p);
      // Using each result, summed into n, keeps the parse from being optimized away.
      n += v.is_object();
    }
    benchmark::DoNotOptimize(n);
  }
  // Counts the whole transcript, not just the payloads parsed, so both rates share one numerator:
  // 200 ms here against 400 ms for decoding gives a ratio of 0.5.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.text.size()));
}

BENCHMARK(BM_DecodeTranscript)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParsePayloadsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
