// The repaired stream of a large GGUF file against a plain sequential read of the same file,
// each from a cold page cache (the file's pages are dropped before every read): the repair
// streams from the source in place, so it should run at nearly the disk's speed (goal:
// ratio >= 0.8 for 4 GiB). The file is a qwen35 model of 41 blocks, the last the MTP block,
// 166 tensors of mixed sizes with fill between them; written once per run and removed after.
// ORMEK_GGUF_BENCH_BYTES sets its size (default 4 GiB), ORMEK_GGUF_BENCH_DIR its directory
// (default the current directory; it must be on a disk, not in memory). The second benchmark
// holds `Plan::sha256_hex` of the same repaired copy (cold cache) to the slower of that
// sequential read and OpenSSL's SHA-256 over 256 MiB in memory (goal: ratio >= 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ormek_top_assistant/gguf_repair.hpp"

namespace {

using ormek_top::gguf_repair::Plan;

constexpr uint64_t kAlign = 32;
constexpr size_t kChunk = size_t{1} << 20;

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Out {
  std::vector<uint8_t> b;
  void le(uint64_t v, int w) {
    for (int i = 0; i < w; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(const std::string& s) {
    le(s.size(), 8);
    b.insert(b.end(), s.begin(), s.end());
  }
};

// Writes the model file of about `bytes` bytes at `path`; false when it cannot.
bool write_model(const std::string& path, uint64_t bytes) {
  struct T {
    std::string name;
    uint64_t size;
  };
  std::vector<T> tensors;
  const uint64_t unit = bytes / (41 * 5 + 2);  // per block: q (1), up (2), down (2); two ends
  tensors.push_back({"token_embd.weight", unit});
  for (int b = 0; b < 41; ++b) {
    const std::string p = "blk." + std::to_string(b) + ".";
    tensors.push_back({p + "attn_q.weight", unit});
    tensors.push_back({p + "ffn_up.weight", 2 * unit});
    tensors.push_back({p + "ffn_down.weight", 2 * unit});
    tensors.push_back({p + "attn_norm.weight", 16 * 1024 + 7});
  }
  tensors.push_back({"output.weight", unit});
  Out h;
  h.b = {'G', 'G', 'U', 'F'};
  h.le(3, 4);
  h.le(tensors.size(), 8);
  h.le(3, 8);
  h.str("general.architecture"), h.le(8, 4), h.str("qwen35");
  h.str("qwen35.block_count"), h.le(5, 4), h.le(41, 4);
  h.str("qwen35.nextn_predict_layers"), h.le(4, 4), h.le(1, 4);
  uint64_t at = 0;
  for (const T& t : tensors) {
    h.str(t.name), h.le(1, 4), h.le(t.size, 8), h.le(0, 4), h.le(at, 8);
    at = (at + t.size + kAlign - 1) / kAlign * kAlign;
  }
  h.b.resize((h.b.size() + kAlign - 1) / kAlign * kAlign, 0);
  const uint64_t total = h.b.size() + at;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, h.b.data(), h.b.size()) == static_cast<ssize_t>(h.b.size());
  std::vector<uint8_t> block(size_t{8} << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 17);
  for (uint64_t left = at; ok && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  std::printf("model file %s: %llu bytes, %zu tensors\n", path.c_str(), static_cast<unsigned long long>(total),
              tensors.size());
  return ok;
}

// Drops the file's pages from the page cache (its pages only; the file is written and synced).
void drop_cached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to read the whole file in 1 MiB reads; negative on an error.
double sequential_read(const std::string& path, uint64_t& bytes) {
  drop_cached(path);
  std::vector<uint8_t> buf(kChunk);
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // the same read-ahead hint the stream gives
  bytes = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    bytes += static_cast<uint64_t>(got);
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  return seconds_since(t0);
}

// Seconds to read the whole repaired copy in 1 MiB reads; negative on an error.
double repaired_stream(const Plan& plan, uint64_t& bytes) {
  drop_cached(plan.path);
  std::vector<uint8_t> buf(kChunk);
  const auto t0 = std::chrono::steady_clock::now();
  auto reader = Plan::reader(plan);
  if (!reader) return -1;
  bytes = 0;
  for (;;) {
    auto got = reader->read(buf);
    if (!got) return -1;
    if (*got == 0) break;
    bytes += *got;
    benchmark::DoNotOptimize(buf.data());
  }
  return seconds_since(t0);
}

// The model file both benchmarks read: written at the first use, removed at the end.
struct ModelFile {
  std::string path;
  bool ok = false;
  ModelFile() {
    const uint64_t size = env_u64("ORMEK_GGUF_BENCH_BYTES", uint64_t{4} << 30);
    const char* dir = std::getenv("ORMEK_GGUF_BENCH_DIR");
    path = std::string(dir && *dir ? dir : ".") + "/ormek-gguf-bench-" + std::to_string(::getpid()) + ".gguf";
    ok = write_model(path, size);
  }
  ~ModelFile() { ::unlink(path.c_str()); }
};
const ModelFile& model_file() {
  static const ModelFile f;
  return f;
}

void BM_RepairedStreamVsSequentialRead(benchmark::State& state) {
  const std::string& path = model_file().path;
  const auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
  if (!model_file().ok) return fail("could not write the model file");
  auto plan = Plan::inspect(path);
  if (!plan) return fail(plan.error());
  auto repaired = Plan::drop_mtp(std::move(plan).value());
  if (!repaired) return fail(repaired.error());
  double seq_total = 0, stream_total = 0;
  uint64_t seq_bytes = 0, stream_bytes = 0;
  bool stream_first = false;
  std::vector<double> ratios;
  for (auto _ : state) {
    // Alternate the order so that neither read always follows the other.
    double seq, stream;
    if (stream_first) {
      stream = repaired_stream(*repaired, stream_bytes);
      seq = sequential_read(path, seq_bytes);
    } else {
      seq = sequential_read(path, seq_bytes);
      stream = repaired_stream(*repaired, stream_bytes);
    }
    stream_first = !stream_first;
    if (seq < 0 || stream < 0) {
      state.SkipWithError("a read failed");
      break;
    }
    state.SetIterationTime(seq + stream);
    seq_total += seq;
    stream_total += stream;
    ratios.push_back((stream_bytes / stream) / (seq_bytes / seq));
    std::printf("round: sequential %.0f MB/s, repaired stream %.0f MB/s, ratio %.3f\n", seq_bytes / seq / 1e6,
                stream_bytes / stream / 1e6, (stream_bytes / stream) / (seq_bytes / seq));
  }
  if (seq_total > 0 && stream_total > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["seq_MBps"] = seq_bytes * n / seq_total / 1e6;
    state.counters["stream_MBps"] = stream_bytes * n / stream_total / 1e6;
    state.counters["ratio"] = (stream_bytes * n / stream_total) / (seq_bytes * n / seq_total);
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
    state.counters["file_MiB"] = static_cast<double>(seq_bytes) / (1 << 20);
  }
}
BENCHMARK(BM_RepairedStreamVsSequentialRead)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Bytes a second of OpenSSL's SHA-256 over a 256 MiB buffer already in memory, in 1 MiB updates.
double sha256_in_memory() {
  std::vector<uint8_t> buf(size_t{256} << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 17);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t at = 0; at < buf.size(); at += kChunk) EVP_DigestUpdate(ctx, buf.data() + at, kChunk);
  EVP_DigestFinal_ex(ctx, md, &len);
  const double secs = seconds_since(t0);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(md);
  return static_cast<double>(buf.size()) / secs;
}

void BM_Sha256HexVsSlowerOfReadAndHash(benchmark::State& state) {
  const auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
  if (!model_file().ok) return fail("could not write the model file");
  auto plan = Plan::inspect(model_file().path);
  if (!plan) return fail(plan.error());
  auto repaired = Plan::drop_mtp(std::move(plan).value());
  if (!repaired) return fail(repaired.error());
  uint64_t copy_bytes = 0;
  if (repaired_stream(*repaired, copy_bytes) < 0) return fail("the repaired stream failed");
  std::vector<double> ratios;
  for (auto _ : state) {
    uint64_t seq_bytes = 0;
    const double seq = sequential_read(model_file().path, seq_bytes);
    const double mem_rate = sha256_in_memory();
    drop_cached(repaired->path);
    uint64_t last_percent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto digest = Plan::sha256_hex(*repaired, last_percent, [](std::string) {});
    const double secs = seconds_since(t0);
    if (seq < 0 || !digest) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(digest->data());
    state.SetIterationTime(secs);
    const double seq_rate = seq_bytes / seq, hex_rate = copy_bytes / secs;
    const double slower = std::min(seq_rate, mem_rate);
    ratios.push_back(hex_rate / slower);
    std::printf("round: sequential %.0f MB/s, SHA-256 in memory %.0f MB/s, sha256_hex %.0f MB/s, ratio %.3f\n",
                seq_rate / 1e6, mem_rate / 1e6, hex_rate / 1e6, hex_rate / slower);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
    state.counters["min_ratio"] = ratios.front();
  }
}
BENCHMARK(BM_Sha256HexVsSlowerOfReadAndHash)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
