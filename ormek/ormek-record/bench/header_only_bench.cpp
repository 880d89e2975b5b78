// decode_with's header-only read beside the chain log's full decode_record on the same
// framed records (version 2, built-in dictionary): blocks of 24 balance writes and 12
// transfer events besides the header, as the chain log writes them. Both sides inflate
// the payload; decode_with then builds only the header and walks past the body.
#include <benchmark/benchmark.h>

#include <random>

#include <zstd.h>

#include "header_only_bench.hpp"
#include "ormek_chain_log/block.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_record/dictionary.hpp"
#include "ormek_record/header_only.hpp"
#include "ormek_record/inflate.hpp"

namespace {

using ormek_chain_log::block::Block;

// Builds one block whose contents depend on the height and on the state of rng. The order of the
// draws is part of the result: adding or moving a fill changes the bytes of everything drawn after
// it.
Block bench_block(uint64_t height, std::mt19937_64& rng) {
  // Overwrites the elements a container already has and adds none. The vectors below are therefore
  // resized first; without that they would stay empty and the records would be smaller.
  auto fill = [&](auto& a) {
    for (auto& x : a) x = uint8_t(rng());
  };
  Block b;
  auto& h = b.header;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  fill(h.parent_hash);
  h.timestamp_ms = 1760000000000ull + height * 1000;
  h.nonce_sqisign.bytes.resize(ormek_header::kNonceLength);
  fill(h.nonce_sqisign.bytes);
  fill(h.vdf_input);
  h.vdf_proof.y.resize(64);
  fill(h.vdf_proof.y);
  h.vdf_proof.pi.resize(64);
  fill(h.vdf_proof.pi);
  h.vdf_proof.t = 1 << 20;
  h.difficulty = 1u << 30;
  fill(h.wallet_state_root);
  fill(h.dex_state_root);
  fill(h.event_log_root);
  fill(h.contract_state_root);
  h.state_transition_proof.bytes.resize(128);
  fill(h.state_transition_proof.bytes);
  fill(h.txs_merkle_root);
  h.tx_count = 12;
  fill(h.veskc_artifact_proof.artifact_blake3);
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  fill(h.producer);
  h.producer_sig.bytes.resize(64);
  fill(h.producer_sig.bytes);
  // The optional needs a value before it is dereferenced in the next line.
  h.shielded_pool_root.emplace();
  fill(*h.shielded_pool_root);
  b.transition.at_height = height;
  for (int i = 0; i < 24; ++i) {
    ormek_state::SetBalance s;
    fill(s.wallet);
    // The cast comes before the shift, so a 64-bit draw can grow to 72 bits. Shifting first would
    // lose the top eight bits. The transfer amount below is widened before its multiplication for
    // the same reason.
    s.amount = (unsigned __int128)rng() << 8;
    b.transition.mutations.emplace_back(s);
  }
  for (int i = 0; i < 12; ++i) {
    ormek_events::Send s;
    fill(s.from);
    fill(s.to);
    s.amount = (unsigned __int128)rng() * 1000;
    s.fee = rng() % 100000;
    b.events.emplace_back(s);
  }
  return b;
}

// Builds the 64 records, heights 1000 to 1063, on the first call and returns the same vector
// afterwards. The fixed seed gives the benchmarks here the same input, and since they call this
// before their timing loop, encoding is not measured.
const std::vector<vesk_core::Bytes>& records() {
  static const std::vector<vesk_core::Bytes> r = [] {
    std::mt19937_64 rng(7);
    std::vector<vesk_core::Bytes> out;
    for (uint64_t i = 0; i < 64; ++i) out.push_back(ormek_chain_log::chain_log::encode_record(bench_block(1000 + i, rng)).value());
    return out;
  }();
  return r;
}

void BM_DecodeRecord(benchmark::State& s) {
  const auto& recs = records();
  for (auto _ : s)
    for (const auto& r : recs) {
      auto b = ormek_chain_log::chain_log::decode_record(r);
      if (!b) s.SkipWithError("decode_record failed");
      benchmark::DoNotOptimize(b);
    }
  // One iteration decodes the whole set, so ten iterations count as 640 items. The header-only
  // benchmark counts the same way, which makes the two rates comparable.
  s.SetItemsProcessed(int64_t(s.iterations() * recs.size()));
}

void BM_DecodeWithHeaderOnly(benchmark::State& s) {
  const auto& recs = records();
  for (auto _ : s)
    for (const auto& r : recs) {
      auto h = ormek_record::decode_with(r);
      if (!h) s.SkipWithError("decode_with failed");
      // Keeps the result in use, so the optimizer cannot drop the decode being timed.
      benchmark::DoNotOptimize(h);
    }
  s.SetItemsProcessed(int64_t(s.iterations() * recs.size()));
}

}  // namespace

// The inflation both sides share (pure::inflate here; decode_record uses libzstd).
static void BM_PureInflateOnly(benchmark::State& s) {
  const auto& recs = records();
  for (auto _ : s)
    for (const auto& r : recs) {
      // The payload starts ten bytes into a record. Skipping them here leaves just the compressed
      // frame, which is what inflate expects.
      auto b = ormek_record::pure::inflate(vesk_core::ByteSpan(r).subspan(10), &ormek_record::pure::builtin_dictionary());
      benchmark::DoNotOptimize(b);
    }
  s.SetItemsProcessed(int64_t(s.iterations() * recs.size()));
}

// The same inflation by libzstd, for scale (the chain log's decode_record uses it).
static void BM_LibzstdInflateOnly(benchmark::State& s) {
  const auto& recs = records();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // The dictionary is loaded once, before timing, and stays with the context for all later frames.
  ZSTD_DCtx_loadDictionary(dctx, ormek_record::builtin_dictionary().data(), ormek_record::builtin_dictionary().size());
  // One buffer of 1,048,576 bytes serves all records, so this loop times no allocation. A payload
  // that inflates to more would make libzstd return an error, reported below.
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : s)
    for (const auto& r : recs) {
      const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), r.data() + 10, r.size() - 10);
      if (ZSTD_isError(n)) s.SkipWithError("libzstd failed");
      benchmark::DoNotOptimize(n);
    }
  ZSTD_freeDCtx(dctx);
  s.SetItemsProcessed(int64_t(s.iterations() * recs.size()));
}

// Must run before the benchmarks are started. print_header_only_ratio looks up two of these names
// as text, so renaming one here without changing it there makes the ratio line vanish with no
// error.
void register_header_only_benchmarks() {
  benchmark::RegisterBenchmark("header_only/libzstd_inflate_only", BM_LibzstdInflateOnly);
  benchmark::RegisterBenchmark("header_only/pure_inflate_only", BM_PureInflateOnly);
  benchmark::RegisterBenchmark("header_only/decode_record", BM_DecodeRecord);
  benchmark::RegisterBenchmark("header_only/decode_with", BM_DecodeWithHeaderOnly);
}

void print_header_only_ratio(const std::map<std::string, double>& items_per_second) {
  auto ours = items_per_second.find("header_only/decode_with");
  auto peer = items_per_second.find("header_only/decode_record");
  // Either rate is absent when a filter on the command line leaves its benchmark out; then nothing
  // is printed. The test for zero guards the division. With 500000 against 200000 records/s the
  // printed ratio is 2.50.
  if (ours == items_per_second.end() || peer == items_per_second.end() || peer->second <= 0) return;
  std::printf("\nheader-only decode_with / decode_record on the same records (goal >= 2.00):\n");
  std::printf("  %.0f records/s vs %.0f records/s  ratio %.2f\n", ours->second, peer->second,
              ours->second / peer->second);
}
