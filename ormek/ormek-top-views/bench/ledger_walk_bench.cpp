// The light ledger walk over 200 linked headers (answers decoded, each header checked and
// each parent link hashed) against ormek-header's own decode and hash of the same header
// texts: the walk's reading and checks beside the bare decoder (goal: ratio >= 0.9).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "ormek_header/header_codec.hpp"
#include "ormek_header/header_decode.hpp"
#include "ormek_top_views/ledger_verify.hpp"

namespace {

namespace lv = ormek_top::ledger_verify;
using ormek_header::OrmekBlockHeaderV0;

// The walk benchmark repeats this height as text in its tip answer and as 200 in its check, so the
// three change together.
constexpr uint64_t kTop = 201;

struct Chain {
  std::map<uint64_t, std::string> answers;  // height -> the service's answer
  std::vector<std::string> texts;           // the same headers' JSON texts
  Chain() {
    vesk_core::Hash32 parent{};
    for (uint64_t h = 1; h <= kTop; ++h) {
      OrmekBlockHeaderV0 x;
      x.network_id = ormek_header::kNetworkG3;
      x.height = h;
      x.parent_hash = parent;
      x.timestamp_ms = 1760000000000ull + h;
      x.nonce_sqisign.bytes = vesk_core::Bytes(292, static_cast<uint8_t>(h));
      // Derived from the parent hash and the nonce, so both must be set first.
      x.vdf_input = ormek_header::vdf_input_from(x.parent_hash, x.nonce_sqisign.bytes);
      x.vdf_proof = {{1, 2}, {}, 5};
      x.difficulty = 1;
      x.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
      x.producer_sig.bytes = vesk_core::Bytes(64, 9);
      x.shielded_pool_root = vesk_core::Hash32{};
      x.state_transition_proof.bytes = vesk_core::Bytes(512, 3);
      // Taken once the fields are set, since the next header must carry the hash of this finished
      // one; the first has an all-zero parent.
      parent = x.hash();
      vesk_core::Bytes out;
      ormek_header::header_json::write(x, out);
      texts.emplace_back(out.begin(), out.end());
      answers[h] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + texts.back();
    }
  }
};

// Built on the first call and shared by both benchmarks, outside their timed loops.
const Chain& chain() {
  static const Chain c;
  return c;
}

void BM_LedgerWalk(benchmark::State& state) {
  const auto& c = chain();
  const lv::Fetch fetch = [&](const std::string& path) -> std::optional<std::string> {
    if (path == "/v1/supply") return R"({"native_supply":"1","height":1})";
    if (path == "/tip") return R"({"header_tip":201,"header_floor":1})";
    // What follows the first 15 characters must be a height from 1 to 201: stoull throws when no
    // number is there, and at() when the height is unknown.
    const uint64_t h = std::stoull(path.substr(15));
    return c.answers.at(h);
  };
  for (auto _ : state) {
    // An empty cursor each time gives refresh no earlier progress to build on, so every iteration
    // walks the chain: 201 headers, 200 links from child to parent.
    std::optional<lv::Cursor> cursor;
    auto v = lv::refresh(cursor, fetch);
    if (!v || v->error || v->walked != 200) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTop));
}
BENCHMARK(BM_LedgerWalk)->Unit(benchmark::kMicrosecond);

void BM_HeaderDecodeAndHash(benchmark::State& state) {
  const auto& c = chain();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto h = ormek_header::decode_header_json_text(t);
      benchmark::DoNotOptimize(h.value().hash());
    }
  }
  // Same item count per iteration as the walk, so the two rates can be divided for the ratio.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTop));
}
BENCHMARK(BM_HeaderDecodeAndHash)->Unit(benchmark::kMicrosecond);

}  // namespace
