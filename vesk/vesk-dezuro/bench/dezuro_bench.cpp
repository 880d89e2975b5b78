// The shard coding beside its peers: the parity kernel beside ISA-L's xor_gen on 16 x 4 KiB,
// and shard_file / reassemble of 64 KiB beside the BLAKE3 work they do, timed alone (the
// artifact hash, a keystream and a cid per shard; the small hashes of nonce, key and root).
// Run by hand: vesk-dezuro-bench (prints the ratios at the end; goals >= 0.80).
#include <benchmark/benchmark.h>

#include <isa-l/raid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "vesk_blake3/blake3.hpp"
#include "vesk_dezuro/dezuro.hpp"
#include "xor.hpp"

namespace {

using namespace vesk_dezuro;

// The artifact is 65536 bytes, an exact multiple of the shard size, so it fills 16 data shards
// with no partial one.
constexpr size_t kShard = 4096, kData = 16, kArtifact = kShard * kData;
const std::string_view kKey = "bench shard key";

// Seventeen aligned buffers used by both parity kernels, so the two run over the same memory.
// Filling them in the constructor also touches their pages before any kernel runs.
struct ParityBufs {
  std::vector<uint8_t*> bufs;  // kData sources, then the destination
  ParityBufs() {
    for (size_t i = 0; i <= kData; ++i) {
      // aligned_alloc wants a size that is a multiple of the alignment; 4096 is 64 * 64.
      bufs.push_back(static_cast<uint8_t*>(std::aligned_alloc(64, kShard)));
      for (size_t t = 0; t < kShard; ++t) bufs.back()[t] = uint8_t(i * 131 + t * 7);
    }
  }
  ~ParityBufs() {
    for (auto* b : bufs) std::free(b);
  }
};
ParityBufs& parity_bufs() {
  static ParityBufs p;
  return p;
}

void ours_parity() {
  auto& b = parity_bufs().bufs;
  const uint8_t* const* srcs = b.data();
  detail::xor_parity(std::span<const uint8_t* const>(srcs, kData), b[kData], kShard);
  // Makes the compiler assume the destination is read, so the writes can't be dropped.
  benchmark::ClobberMemory();
}
void isal_parity() {
  auto& b = parity_bufs().bufs;
  // xor_gen counts the destination among its vectors and expects it last in the array, hence 17
  // and the order in ParityBufs.
  xor_gen(int(kData + 1), int(kShard), reinterpret_cast<void**>(b.data()));
  benchmark::ClobberMemory();
}

const vesk_core::Bytes& artifact() {
  static const vesk_core::Bytes a = [] {
    vesk_core::Bytes v(kArtifact);
    for (size_t t = 0; t < v.size(); ++t) v[t] = uint8_t(31 * t + 7);
    return v;
  }();
  return a;
}
const dezuro::ShardSet& the_set() {
  // Built on first use. That cost falls into one call of whichever function comes first, and
  // best_pair's minimum discards such a slow sample.
  static const dezuro::ShardSet s = dezuro::shard_file(artifact(), kShard, vesk_core::as_bytes(kKey), {});
  return s;
}

void ours_shard_file() {
  auto s = dezuro::shard_file(artifact(), kShard, vesk_core::as_bytes(kKey), {});
  benchmark::DoNotOptimize(s.block.shard_merkle_root);
}

// One keystream of `n` bytes drawn the way the coding draws it.
void keystream_alone(const vesk_core::Hash32& key, const vesk_core::Hash32& nonce, uint32_t index, uint8_t* out,
                     size_t n) {
  // The hashed input is the 32-byte nonce followed by the shard index in little endian, so each
  // shard of a set draws a different stream under the same key.
  uint8_t in[36];
  std::memcpy(in, nonce.data(), 32);
  vesk_core::store_le32(in + 32, index);
  vesk_blake3::Hasher::keyed(key).update(vesk_core::ByteSpan(in, 36)).finalize_xof(vesk_core::MutByteSpan(out, n));
}

// The BLAKE3 work of shard_file alone: content hash, nonce, key, 17 keystreams, 17 cids, root.
void blake3_of_shard_file() {
  // Static, so that allocating the shard buffers is not timed after the first call.
  static std::vector<vesk_core::Bytes> shards(kData + 1, vesk_core::Bytes(kShard));
  const auto root = vesk_blake3::hash(artifact());
  // The nonce input is 40 bytes: the content hash, then 8 bytes left at zero here. Only the amount
  // hashed matters for the timing.
  uint8_t n40[40] = {};
  std::memcpy(n40, root.data(), 32);
  const auto nonce = vesk_blake3::hash(vesk_core::ByteSpan(n40, 40));
  const auto key = vesk_blake3::hash(vesk_core::as_bytes(kKey));
  std::vector<vesk_core::Hash32> cids;
  // Runs to kData inclusive because the parity shard has a keystream and a cid as well. The cid is
  // taken over the bare keystream, which costs the same as hashing a coded shard of that length.
  for (uint32_t j = 0; j <= kData; ++j) {
    keystream_alone(key, nonce, j, shards[j].data(), kShard);
    cids.push_back(vesk_blake3::hash(shards[j]));
  }
  benchmark::DoNotOptimize(dezuro::shard_merkle_root(cids));
}

void ours_reassemble() {
  auto r = dezuro::reassemble(the_set().block, the_set().shards, vesk_core::as_bytes(kKey));
  benchmark::DoNotOptimize(r.ok());
}
// The BLAKE3 work of a whole-set reassembly alone: 17 cid checks, key, 16 keystreams, result hash.
void blake3_of_reassemble() {
  static vesk_core::Bytes out(kArtifact);
  const auto& set = the_set();
  bool ok = true;
  for (const auto& s : set.shards) ok &= vesk_blake3::hash(s.bytes) == s.cid;
  const auto key = vesk_blake3::hash(vesk_core::as_bytes(kKey));
  // With every data shard present the parity's keystream isn't needed, so this draws 16, though
  // all 17 cids were checked above.
  for (uint32_t j = 0; j < kData; ++j) keystream_alone(key, set.block.nonce, j, out.data() + j * kShard, kShard);
  // out holds keystream and not the artifact, so the hashes are expected to differ; ok only gives
  // the optimizer a result it must keep.
  ok &= vesk_blake3::hash(out) != set.block.content_root;
  benchmark::DoNotOptimize(ok);
}

// One data shard lost: rebuilt from the parity.
const std::vector<dezuro::Shard>& one_lost() {
  // Leaves out the first shard, index 0. The copy is static so that making it isn't part of each
  // timed call.
  static const std::vector<dezuro::Shard> s(the_set().shards.begin() + 1, the_set().shards.end());
  return s;
}
void ours_reassemble_lost() {
  auto r = dezuro::reassemble(the_set().block, one_lost(), vesk_core::as_bytes(kKey));
  benchmark::DoNotOptimize(r.ok());
}
void blake3_of_reassemble_lost() {
  static vesk_core::Bytes out(kArtifact);
  const auto& set = the_set();
  bool ok = true;
  for (const auto& s : one_lost()) ok &= vesk_blake3::hash(s.bytes) == s.cid;
  const auto key = vesk_blake3::hash(vesk_core::as_bytes(kKey));
  // Still 16 keystreams: shards 1 to 15 plus the parity at 16, which stands in for the lost one.
  // They are packed from offset 0, so j = 16 lands at 15 * 4096 and ends exactly at the end of
  // out.
  for (uint32_t j = 0; j <= kData; ++j)
    if (j != 0) keystream_alone(key, set.block.nonce, j, out.data() + (j - 1) * kShard, kShard);
  ok &= vesk_blake3::hash(out) != set.block.content_root;
  benchmark::DoNotOptimize(ok);
}

// Both sides of a pair are given the same byte count, so their throughput figures compare
// directly. The last line has no semicolon; the use supplies it.
#define VESK_DEZURO_BENCH(fn, bytes)                                 \
  void BM_##fn(benchmark::State& st) {                               \
    for (auto _ : st) fn();                                          \
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes)); \
  }                                                                  \
  BENCHMARK(BM_##fn)

VESK_DEZURO_BENCH(ours_parity, kArtifact);
VESK_DEZURO_BENCH(isal_parity, kArtifact);
VESK_DEZURO_BENCH(ours_shard_file, kArtifact);
VESK_DEZURO_BENCH(blake3_of_shard_file, kArtifact);
VESK_DEZURO_BENCH(ours_reassemble, kArtifact);
VESK_DEZURO_BENCH(blake3_of_reassemble, kArtifact);
VESK_DEZURO_BENCH(ours_reassemble_lost, kArtifact);
VESK_DEZURO_BENCH(blake3_of_reassemble_lost, kArtifact);

// Best time of one call over interleaved rounds, so both sides see the same machine load.
std::pair<double, double> best_pair(const std::function<void()>& ours, const std::function<void()>& theirs,
                                    int calls) {
  // Start values in seconds, far above any real sample, so the first round replaces them.
  double a = 1e9, b = 1e9;
  for (int round = 0; round < 40; ++round) {
    for (int side = 0; side < 2; ++side) {
      const auto& f = side ? theirs : ours;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) f();
      // Average over the batch, which spreads the cost of reading the clock; the minimum then
      // drops rounds disturbed by other load.
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
      (side ? b : a) = std::min(side ? b : a, t);
    }
  }
  return {a, b};
}

// Prints the peer's time divided by ours: 10 us against a peer's 8.5 us gives 0.85, which meets
// the goal. The goal is only printed, and the exit code doesn't depend on it.
void report(const char* what, const char* peer, const std::function<void()>& ours,
            const std::function<void()>& theirs, int calls) {
  auto [a, b] = best_pair(ours, theirs, calls);
  std::printf("%-28s ours %8.2f us  %-22s %8.2f us  ratio %.2f (goal >= 0.80)\n", what, a * 1e6, peer, b * 1e6, b / a);
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv. A benchmark filter affects the registered runs
  // only; the four reports below are always measured.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nratio = peer time / our time (higher is better), best of 40 interleaved rounds\n");
  // A parity call does far less work than the others, so it gets 200 calls per sample instead of
  // 20.
  report("parity 16 x 4 KiB", "ISA-L xor_gen", ours_parity, isal_parity, 200);
  report("shard_file 64 KiB", "its BLAKE3 alone", ours_shard_file, blake3_of_shard_file, 20);
  report("reassemble 64 KiB", "its BLAKE3 alone", ours_reassemble, blake3_of_reassemble, 20);
  report("reassemble 64 KiB, 1 lost", "its BLAKE3 alone", ours_reassemble_lost, blake3_of_reassemble_lost, 20);
  return 0;
}
