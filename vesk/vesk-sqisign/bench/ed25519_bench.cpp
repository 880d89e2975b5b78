// Ed25519 verification rates: libsodium's single verify (the peer), our plain verify on
// one core, OpenSSL's verify alone, the table path for repeated keys beside libsodium on
// the same three keys, and the plain batch on all cores. The batch
// benchmark prints its rate as a fraction of (cores x libsodium's single rate); the goal
// is at least 0.9.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ed25519_detail.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

using namespace vesk_sqisign::ed25519;

struct Corpus {
  std::vector<vesk_core::Bytes> messages;
  std::vector<BatchItem> items;
  Corpus() {
    const size_t n = 8192;
    messages.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Seed seed{};
      seed[0] = uint8_t(i);
      seed[1] = uint8_t(i >> 8);
      KeyPair kp = keypair_from_seed(seed);
      messages.push_back(vesk_core::to_bytes("transaction id " + std::to_string(i) + " ........"));
      messages.back().resize(32);
      items.push_back({kp.public_key, messages.back(), sign(kp, messages.back())});
    }
  }
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

double g_sodium_rate = 0;  // verifies per second on one core, measured first

void BM_LibsodiumSingleVerify(benchmark::State& state) {
  const auto& items = corpus().items;
  size_t i = 0, done = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto& it = items[i++ % items.size()];
    benchmark::DoNotOptimize(crypto_sign_verify_detached(it.signature.data(), it.message.data(),
                                                         it.message.size(), it.public_key.data()));
    ++done;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_sodium_rate = double(done) / secs;
  state.SetItemsProcessed(int64_t(done));
}
BENCHMARK(BM_LibsodiumSingleVerify)->MinTime(1.0);

void BM_PlainVerifyOneCore(benchmark::State& state) {
  const auto& items = corpus().items;
  size_t i = 0;
  for (auto _ : state) {
    const auto& it = items[i++ % items.size()];
    benchmark::DoNotOptimize(verify_plain(it.public_key, it.message, it.signature));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlainVerifyOneCore)->MinTime(1.0);

// The half-size-scalar engine alone on the same fresh keys, against libsodium's rate
// measured just before it (run both in one process).
void BM_HalfScalarVerifyOneCore(benchmark::State& state) {
  const auto& items = corpus().items;
  size_t i = 0, done = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto& it = items[i++ % items.size()];
    benchmark::DoNotOptimize(detail::half_scalar_verify(it.public_key, it.message, it.signature));
    ++done;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(int64_t(done));
  if (g_sodium_rate > 0) state.counters["vs_libsodium"] = double(done) / secs / g_sodium_rate;
}
BENCHMARK(BM_HalfScalarVerifyOneCore)->MinTime(1.0);

// The same two, alternating in runs of 64 items so that both see the same machine (this
// host's speed drifts by a third between runs): the ratio of their rates.
void BM_HalfScalarAgainstLibsodiumInterleaved(benchmark::State& state) {
  const auto& items = corpus().items;
  double t_sodium = 0, t_half = 0;
  size_t n_sodium = 0, n_half = 0, i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 64; ++k, ++n_sodium) {
      const auto& it = items[(i + size_t(k)) % items.size()];
      benchmark::DoNotOptimize(crypto_sign_verify_detached(it.signature.data(), it.message.data(),
                                                           it.message.size(), it.public_key.data()));
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int k = 0; k < 64; ++k, ++n_half) {
      const auto& it = items[(i + size_t(k)) % items.size()];
      benchmark::DoNotOptimize(detail::half_scalar_verify(it.public_key, it.message, it.signature));
    }
    auto t2 = std::chrono::steady_clock::now();
    i += 64;
    t_sodium += std::chrono::duration<double>(t1 - t0).count();
    t_half += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["libsodium_per_s"] = double(n_sodium) / t_sodium;
  state.counters["half_per_s"] = double(n_half) / t_half;
  state.counters["ratio"] = (double(n_half) / t_half) / (double(n_sodium) / t_sodium);
}
BENCHMARK(BM_HalfScalarAgainstLibsodiumInterleaved)->MinTime(3.0);

void BM_OpenSslVerifyOneCore(benchmark::State& state) {
  const auto& items = corpus().items;
  size_t i = 0;
  for (auto _ : state) {
    const auto& it = items[i++ % items.size()];
    benchmark::DoNotOptimize(detail::openssl_verify(it.public_key, it.message, it.signature));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_OpenSslVerifyOneCore)->MinTime(1.0);

// Invalid signatures take the slow path of the plain verify (libsodium, then OpenSSL).
void BM_PlainVerifyInvalidOneCore(benchmark::State& state) {
  const auto& items = corpus().items;
  size_t i = 0;
  for (auto _ : state) {
    BatchItem it = items[i++ % items.size()];
    it.signature[5] ^= 1;
    benchmark::DoNotOptimize(verify_plain(it.public_key, it.message, it.signature));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlainVerifyInvalidOneCore)->MinTime(1.0);

// `count` items over the corpus' messages, item i signed by the key of seed `seed_of(i)`.
template <class SeedOf>
std::vector<BatchItem> signed_items(size_t count, SeedOf seed_of) {
  std::vector<BatchItem> out;
  const auto& c = corpus();
  for (size_t i = 0; i < count; ++i) {
    KeyPair kp = keypair_from_seed(seed_of(i));
    const auto& m = c.messages[i % c.messages.size()];
    out.push_back({kp.public_key, m, sign(kp, m)});
  }
  return out;
}

// Three keys signing in turn (pinned block producers; gossip authors that repeat).
const std::vector<BatchItem>& producer_items() {
  static const std::vector<BatchItem> items = signed_items(3 * 256, [](size_t i) {
    Seed seed{};
    seed[0] = uint8_t(i % 3);
    seed[9] = 0x77;
    return seed;
  });
  return items;
}

// 4,096 authors, each seen once: the admission must keep this at libsodium's cost.
const std::vector<BatchItem>& fresh_items() {
  static const std::vector<BatchItem> items = signed_items(4096, [](size_t i) {
    Seed seed{};
    seed[0] = uint8_t(i);
    seed[1] = uint8_t(i >> 8);
    seed[9] = 0x3F;
    return seed;
  });
  return items;
}

// One verification per iteration over `items`, from where the last call stopped (the
// framework calls a benchmark several times; a key must not come back early).
template <class Verify>
void run_items(benchmark::State& state, const std::vector<BatchItem>& items, size_t& i, Verify verify) {
  for (auto _ : state) {
    const auto& it = items[i++ % items.size()];
    benchmark::DoNotOptimize(verify(it));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

bool sodium_item(const BatchItem& it) {
  return crypto_sign_verify_detached(it.signature.data(), it.message.data(), it.message.size(),
                                     it.public_key.data()) == 0;
}

void BM_LibsodiumProducerKeysOneCore(benchmark::State& state) {
  static size_t i = 0;
  run_items(state, producer_items(), i, sodium_item);
}
BENCHMARK(BM_LibsodiumProducerKeysOneCore)->MinTime(1.0);

void BM_RepeatedKeyVerifyOneCore(benchmark::State& state) {
  static size_t i = 0;
  run_items(state, producer_items(), i,
            [](const BatchItem& it) { return verify_plain_repeated_key(it.public_key, it.message, it.signature); });
}
BENCHMARK(BM_RepeatedKeyVerifyOneCore)->MinTime(1.0);

// The strict verdict on the same keys: the tables once earned, else libsodium.
void BM_StrictRepeatedKeyVerifyOneCore(benchmark::State& state) {
  static size_t i = 0;
  run_items(state, producer_items(), i,
            [](const BatchItem& it) { return verify_strict_repeated_key(it.public_key, it.message, it.signature); });
}
BENCHMARK(BM_StrictRepeatedKeyVerifyOneCore)->MinTime(1.0);

void BM_LibsodiumFreshKeysOneCore(benchmark::State& state) {
  static size_t i = 0;
  run_items(state, fresh_items(), i, sodium_item);
}
BENCHMARK(BM_LibsodiumFreshKeysOneCore)->MinTime(1.0);

void BM_StrictFreshKeysOneCore(benchmark::State& state) {
  static size_t i = 0;
  run_items(state, fresh_items(), i,
            [](const BatchItem& it) { return verify_strict_repeated_key(it.public_key, it.message, it.signature); });
}
BENCHMARK(BM_StrictFreshKeysOneCore)->MinTime(1.0);

double g_sodium_all_cores_rate = 0;

// libsodium's single verify spread over the same threads the batch uses: the rate the
// machine gives right now, so a busy machine shows up in this figure too.
void BM_LibsodiumAllCores(benchmark::State& state) {
  const auto& items = corpus().items;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::jthread> pool;
    const size_t per = items.size() / cores;
    for (unsigned w = 0; w < cores; ++w) {
      pool.emplace_back([&, w] {
        const size_t end = w + 1 == cores ? items.size() : (w + 1) * per;
        for (size_t i = w * per; i < end; ++i) {
          const auto& it = items[i];
          benchmark::DoNotOptimize(crypto_sign_verify_detached(it.signature.data(), it.message.data(),
                                                               it.message.size(), it.public_key.data()));
        }
      });
    }
    pool.clear();
    done += items.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_sodium_all_cores_rate = double(done) / secs;
  state.SetItemsProcessed(int64_t(done));
}
BENCHMARK(BM_LibsodiumAllCores)->MinTime(2.0)->UseRealTime();

void BM_PlainBatchAllCores(benchmark::State& state) {
  const auto& items = corpus().items;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto verdicts = verify_batch_plain(items, 0);
    benchmark::DoNotOptimize(verdicts);
    done += items.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = double(done) / secs;
  state.SetItemsProcessed(int64_t(done));
  state.counters["cores"] = cores;
  if (g_sodium_rate > 0) {
    double ratio = rate / (cores * g_sodium_rate);
    state.counters["ratio_vs_cores_x_libsodium"] = ratio;
    std::printf("ed25519 plain batch: %.0f verifies/s on %u cores; libsodium single: %.0f/s; "
                "ratio batch / (cores x libsodium) = %.3f (goal >= 0.9); "
                "batch / libsodium on the same %u threads = %.3f\n",
                rate, cores, g_sodium_rate, ratio, cores,
                g_sodium_all_cores_rate > 0 ? rate / g_sodium_all_cores_rate : 0.0);
  }
}
BENCHMARK(BM_PlainBatchAllCores)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
