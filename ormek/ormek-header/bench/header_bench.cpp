// Header hash throughput (headers/s): the canonical JSON text written by the header's own
// one-pass writer and hashed with BLAKE3, beside hashing an already written text (the
// hashing share) and the signing bytes.
#include <benchmark/benchmark.h>

#include "ormek_header/header.hpp"
#include "ormek_header/pages.hpp"
#include "vesk_blake3/blake3.hpp"

using namespace ormek_header;

namespace {

// A filled-in header whose lengths and VDF input agree with what precheck() tests, so that
// benchmark runs through its checks instead of stopping at an early error.
OrmekBlockHeaderV0 typical() {
  OrmekBlockHeaderV0 h;
  h.network_id = kNetworkG3;
  h.height = 123456;
  h.timestamp_ms = 1760000000000ull;
  h.nonce_sqisign.bytes.assign(292, 0);
  // The cast keeps the low 8 bits: i = 7 gives 270, stored as 14. Varied values matter because
  // JSON writes bytes as decimals of one to three digits.
  for (size_t i = 0; i < 292; ++i) h.nonce_sqisign.bytes[i] = uint8_t(i * 37 + 11);
  h.vdf_proof = {vesk_core::Bytes(64, 200), vesk_core::Bytes(64, 99), 1 << 20};
  h.difficulty = 1ull << 40;
  for (int i = 0; i < 32; ++i) {
    h.parent_hash[i] = uint8_t(i * 7 + 100);
    h.wallet_state_root[i] = uint8_t(i * 11 + 1);
    h.dex_state_root[i] = uint8_t(i * 13 + 2);
    h.event_log_root[i] = uint8_t(i * 17 + 3);
    h.contract_state_root[i] = uint8_t(i * 19 + 4);
    h.txs_merkle_root[i] = uint8_t(i * 23 + 5);
    h.producer[i] = uint8_t(i * 29 + 6);
  }
  h.state_transition_proof.bytes.assign(128, 77);
  h.sig_scheme = SigScheme::Ed25519Hot;
  h.producer_sig.bytes.assign(64, 201);
  // A present root, even all zero, stays in the canonical text; an absent one would be cut from
  // it.
  h.shielded_pool_root = Hash32{};
  // Must follow the parent hash and nonce, since it is computed from both.
  h.vdf_input = vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  return h;
}

void BM_HeaderHash(benchmark::State& s) {
  auto h = typical();
  for (auto _ : s) {
    ++h.height;  // a different header each time
    benchmark::DoNotOptimize(h.hash());
  }
  s.counters["headers/s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
  // Uses the final header's text length for all iterations; only the digits of height can change
  // it.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(h.canonical_json().size()));
}
BENCHMARK(BM_HeaderHash);

void BM_Blake3OfCanonicalText(benchmark::State& s) {
  // Written once outside the timed loop, so only hashing is measured.
  const auto text = typical().canonical_json();
  for (auto _ : s) benchmark::DoNotOptimize(vesk_blake3::hash(text));
  s.counters["headers/s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Blake3OfCanonicalText);

// The header stays constant here; each pass includes the check of the VDF input against parent
// hash and nonce.
void BM_HeaderPrecheck(benchmark::State& s) {
  const auto h = typical();
  for (auto _ : s) benchmark::DoNotOptimize(h.precheck());
  s.counters["headers/s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderPrecheck);

void BM_HeaderPageRoundTrip(benchmark::State& s) {
  std::vector<OrmekBlockHeaderV0> hs(64, typical());
  for (auto _ : s) {
    auto page = encode_v1_header_page(hs);
    benchmark::DoNotOptimize(decode_v1_header_page(page));
  }
  // Each iteration handles a page of 64 headers, so the count is multiplied to give headers, not
  // pages, per second.
  s.counters["headers/s"] = benchmark::Counter(double(s.iterations() * hs.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderPageRoundTrip);

}  // namespace

BENCHMARK_MAIN();
