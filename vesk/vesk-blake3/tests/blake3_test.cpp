// BLAKE3 against Debian's b3sum, an independent implementation, on the input sizes
// around every block and chunk boundary and the official test-vector input pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blake3_impl.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

using namespace vesk_blake3;
using vesk_core::Bytes;
using vesk_core::hex_encode;

namespace {

const char* const kKey = "whats the Elvish word for friend";
const char* const kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);
  return b;
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("vesk-blake3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Runs `body` once on each single-block compression form this CPU has (portable, and
// SSE4.1 when present), restoring the one chosen at start.
template <class F>
void on_every_compress_form(F body) {
  const bool was = detail::sse41_compress_active();
  for (bool sse : {false, true}) {
    if (!detail::use_sse41_compress(sse)) continue;
    SCOPED_TRACE(sse ? "sse41 compression" : "portable compression");
    body();
  }
  detail::use_sse41_compress(was);
}

// Seeded xorshift words for the lane-by-lane comparisons.
struct XorShift {
  uint64_t x;
  uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return uint32_t(x >> 16);
  }
};

// Runs `body` once on each level the dispatcher can be pinned to on this CPU (the
// multi-lane kernels), then goes back to the one chosen from the CPU.
template <class F>
void on_every_simd_level(F body) {
  for (const char* level : {"portable", "sse41", "avx2", "avx512"}) {
    if (!detail::use_simd_level(level)) continue;
    SCOPED_TRACE(std::string("level ") + level);
    body();
  }
  detail::use_simd_level(nullptr);
}

}  // namespace

// Official BLAKE3 test vectors (hash mode, input i % 251) for inputs of one block or less.
TEST(Blake3, OfficialVectorsOnEveryCompressForm) {
  const struct {
    size_t len;
    const char* hex;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
  };
  on_every_compress_form([&] {
    for (const auto& c : cases) {
      EXPECT_EQ(hex_encode(hash(pattern(c.len))), c.hex) << c.len;
      EXPECT_EQ(hex_encode(hash_one_chunk(pattern(c.len))), c.hex) << c.len;
    }
  });
}

// The row-wise SSE4.1 compression against the portable one word for word: every round
// count the proof of work may use, counters across the 32-bit carry, short and empty
// blocks, every flag bit, on seeded chaining values and blocks.
TEST(Blake3, SingleBlockFormsAgree) {
  if (!__builtin_cpu_supports("sse4.1")) GTEST_SKIP() << "no SSE4.1 on this CPU";
  XorShift next{0x243F6A8885A308D3ull};
  const unsigned rounds[] = {0, 1, 2, 3, 4, 6, 7, 8, 13, 14};
  const uint64_t counters[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFAull, ~0ull};
  const uint8_t lens[] = {0, 1, 35, 63, 64};
  const uint8_t flags[] = {0, CHUNK_START | CHUNK_END | ROOT, PARENT | KEYED_HASH, DERIVE_KEY_CONTEXT,
                           DERIVE_KEY_MATERIAL | ROOT, 0x7F};
  size_t n = 0;
  for (unsigned r : rounds)
    for (uint64_t ctr : counters)
      for (uint8_t len : lens)
        for (uint8_t fl : flags) {
          uint32_t cv[8];
          uint8_t block[64];
          for (auto& w : cv) w = next();
          for (auto& b : block) b = uint8_t(next());
          uint32_t want[16], got[16];
          detail::compress_portable(cv, block, len, ctr, fl, r, want);
          detail::compress_sse41(cv, block, len, ctr, fl, r, got);
          ASSERT_EQ(std::vector<uint32_t>(got, got + 16), std::vector<uint32_t>(want, want + 16))
              << "rounds " << r << " counter " << ctr << " len " << int(len) << " flags " << int(fl);
          uint32_t a[8], b[8];
          std::copy(cv, cv + 8, a);
          std::copy(cv, cv + 8, b);
          detail::compress_in_place_portable(a, block, len, ctr, fl, r);
          detail::compress_in_place_sse41(b, block, len, ctr, fl, r);
          ASSERT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(want, want + 8));
          ASSERT_EQ(std::vector<uint32_t>(b, b + 8), std::vector<uint32_t>(want, want + 8));
          ++n;
        }
  EXPECT_EQ(n, 10u * 6 * 5 * 6);
}

TEST(Blake3, MatchesB3sumAcrossBoundaries) {
  ASSERT_EQ(std::system("command -v b3sum >/dev/null"), 0) << "b3sum missing: run scripts/setup";
  TempDir dir;
  auto input = dir.path() / "input";
  auto key = dir.path() / "key";
  write(key, Bytes(kKey, kKey + 32));
  Hash32 key_bytes;
  std::copy(kKey, kKey + 32, key_bytes.begin());

  const size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097,
                          5120, 8192, 16385, 31744, 102400, (1 << 20) + 1};
  on_every_compress_form([&] {
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    Bytes data = pattern(n);
    write(input, data);
    const std::string in = input.string();

    const std::string b3 = run("b3sum --no-names " + in);
    EXPECT_EQ(hex_encode(hash(data)), b3);
    if (n <= CHUNK_LEN) {
      EXPECT_EQ(hex_encode(hash_one_chunk(data)), b3);
    }
    EXPECT_EQ(hex_encode(keyed_hash(key_bytes, data)), run("b3sum --no-names --keyed " + in + " < " + key.string()));
    EXPECT_EQ(hex_encode(derive_key(kContext, data)),
              run(std::string("b3sum --no-names --derive-key '") + kContext + "' " + in));

    Bytes xof(131);
    hash_xof(data, xof);
    EXPECT_EQ(hex_encode(xof), run("b3sum --no-names --length 131 " + in));
    Bytes keyed_xof(131);
    Hasher::keyed(key_bytes).update(data).finalize_xof(keyed_xof);
    EXPECT_EQ(hex_encode(keyed_xof), run("b3sum --no-names --length 131 --keyed " + in + " < " + key.string()));
  }
  });
}

TEST(Blake3, OneChunkInputsShareTheirPrefix) {
  // Every length of one chunk, and two inputs differing only in the last block: one
  // prefix serves both.
  on_every_compress_form([] {
  for (size_t n = 0; n <= CHUNK_LEN; ++n) {
    Bytes a = pattern(n);
    ASSERT_EQ(hash_one_chunk(a), hash(a)) << n;
    if (n == 0) continue;
    Bytes b = a;
    b[n - 1] ^= 0x5a;
    const auto prefix = one_chunk_prefix(a);
    EXPECT_EQ(one_chunk_finish(prefix, b), hash(b)) << n;
  }
  });
}

TEST(Blake3, IncrementalEqualsOneShotForAnySplit) {
  Bytes data = pattern(40000);
  const Hash32 whole = hash(data);
  const size_t steps[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096, 9999};
  for (size_t step : steps) {
    Hasher h;
    for (size_t off = 0; off < data.size(); off += step)
      h.update(vesk_core::ByteSpan(data).subspan(off, std::min(step, data.size() - off)));
    EXPECT_EQ(h.finalize(), whole) << "step " << step;
  }
  // Irregular splits straddling chunk boundaries.
  Hasher h;
  h.update(vesk_core::ByteSpan(data).first(1500));
  h.update(vesk_core::ByteSpan(data).subspan(1500, 17000));
  h.update(vesk_core::ByteSpan(data).subspan(18500));
  EXPECT_EQ(h.finalize(), whole);
}

TEST(Blake3, FinalizeDoesNotConsumeAndResetRestarts) {
  Hasher h;
  h.update("abc");
  Hash32 first = h.finalize();
  EXPECT_EQ(first, h.finalize());
  h.update("def");
  EXPECT_EQ(h.finalize(), hash(std::string_view("abcdef")));
  h.reset();
  EXPECT_EQ(h.finalize(), hash(std::string_view("")));
}

TEST(Blake3, OutputReaderSeeksAnywhere) {
  Bytes data = pattern(2000);
  Bytes all(300);
  hash_xof(data, all);
  OutputReader r = Hasher().update(data).finalize_xof_reader();
  r.seek(100);
  Bytes part(150);
  r.fill(part);
  EXPECT_EQ(Bytes(all.begin() + 100, all.begin() + 250), part);
  EXPECT_EQ(r.position(), 250u);
  const Hash32 h = hash(data);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 32), Bytes(h.begin(), h.end()));
}

TEST(Blake3, CompressionFunctionMatchesSingleBlockHash) {
  // A message of one block is one compression with CHUNK_START|CHUNK_END|ROOT.
  Bytes block = pattern(64);
  std::array<uint32_t, 16> out;
  compress(IV, block.data(), 64, 0, CHUNK_START | CHUNK_END | ROOT, out);
  Hash32 expected = hash(block);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], vesk_core::load_le32(expected.data() + 4 * i));
  // Fewer rounds give a different, still deterministic result.
  std::array<uint32_t, 16> reduced1, reduced2;
  compress(IV, block.data(), 64, 0, CHUNK_START | CHUNK_END | ROOT, reduced1, 4);
  compress(IV, block.data(), 64, 0, CHUNK_START | CHUNK_END | ROOT, reduced2, 4);
  EXPECT_EQ(reduced1, reduced2);
  EXPECT_NE(reduced1, out);
  std::array<uint32_t, 8> cv = IV;
  compress_in_place(cv, block.data(), 64, 0, CHUNK_START | CHUNK_END | ROOT);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cv[i], out[i]);
}

// Every SIMD kernel must agree with the portable one, whatever this CPU would pick.
// Many 64-byte inputs at once: the official vector for the first, one-by-one hashing for
// every input, at counts around each kernel's width and the batch size.
TEST(Blake3, ManySixtyFourByteInputsHashLikeOneEach) {
  for (size_t n : {0, 1, 3, 4, 5, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
    SCOPED_TRACE("inputs " + std::to_string(n));
    const Bytes data = pattern(64 * n);
    Bytes out(32 * n + 1, 0xEE);
    hash_many_64(data, out);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the outputs";
    if (n > 0) {
      EXPECT_EQ(hex_encode(vesk_core::ByteSpan(out.data(), 32)),
                "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98");
    }
    for (size_t i = 0; i < n; ++i) {
      const Hash32 want = hash(vesk_core::ByteSpan(data.data() + 64 * i, 64));
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + std::ptrdiff_t(32 * i))) << "input " << i;
    }
  }
}

// Many inputs side by side: each equals its one-shot hash, whatever the mix of lengths in
// a group (chunk and block boundaries, empty inputs, more than a group, longer than the
// side-by-side path takes), on each single-block form and each kernel level.
TEST(Blake3, HashEachEqualsOneShot) {
  // 324: a delay-function input; 1888: a header text (a full chunk and a short one).
  std::vector<size_t> lengths = {0, 1, 63, 64, 65, 324, 1023, 1024, 1025, 1088, 1888, 2047, 2048, 2049, 2900,
                                 3072, 3073, 4096, 5000, 8191, 8193, 15 * 1024 + 1, 16 * 1024, 16 * 1024 + 1,
                                 40000};
  const Bytes data = pattern(64 * 1024);
  auto check = [&](const std::vector<size_t>& lens, const std::string& what) {
    std::vector<vesk_core::ByteSpan> in;
    for (size_t i = 0; i < lens.size(); ++i) in.emplace_back(data.data() + (i * 7) % 977, lens[i]);
    std::vector<Hash32> out(lens.size() + 1);
    out.back().fill(0xEE);
    hash_each(in, out.data());
    EXPECT_EQ(out.back()[0], 0xEE) << "wrote past the outputs";
    for (size_t i = 0; i < lens.size(); ++i) ASSERT_EQ(out[i], hash(in[i])) << what << " input " << i << " of " << lens[i];
  };
  const bool had_sse41 = detail::sse41_compress_active();
  for (bool sse41 : {false, true}) {
    if (sse41 && !detail::use_sse41_compress(true)) continue;
    if (!sse41) detail::use_sse41_compress(false);
    const std::string form = sse41 ? "sse41 " : "portable ";
    on_every_simd_level([&] {
      check({}, form + "none");
      for (size_t n : lengths) {
        check({n}, form + "one");
        check(std::vector<size_t>(17, n), form + "seventeen of one length");
      }
      check(lengths, form + "every length");
      std::vector<size_t> near;  // one chunk count, last chunks of different block counts
      for (size_t i = 0; i < 20; ++i) near.push_back(2048 + 1 + 61 * i);
      check(near, form + "near");
      // Groups of every size up to one past a group, each a different mix: chunk counts,
      // trees of different depths and final blocks of every length side by side.
      for (size_t n = 1; n <= 17; ++n) {
        std::vector<size_t> mixed;
        for (size_t i = 0; i < n; ++i) mixed.push_back(lengths[(n * 5 + i * 3) % lengths.size()]);
        check(mixed, form + "mixed group of " + std::to_string(n));
      }
    });
  }
  detail::use_sse41_compress(had_sse41);
}

// The side-by-side compression of independent blocks against the single-block one, lane
// by lane, on every kernel this CPU has: each lane its own chaining value, block, length
// (empty, short, whole), counter (across the 32-bit carry) and flags, for every count
// from one to past two vectors of the widest, written in place over the chaining values.
TEST(Blake3, CompressEachKernelsAgree) {
  using namespace vesk_blake3::detail;
  struct Kernel {
    const char* name;
    bool supported;
    CompressEachFn fn;
  };
  const Kernel kernels[] = {{"portable", true, compress_each_portable},
                            {"sse41", __builtin_cpu_supports("sse4.1") != 0, compress_each_sse41},
                            {"avx2", __builtin_cpu_supports("avx2") != 0, compress_each_avx2},
                            {"avx512", __builtin_cpu_supports("avx512vl") != 0, compress_each_avx512}};
  constexpr size_t kMax = 35;
  XorShift next{0x9E3779B97F4A7C15ull};
  const uint8_t lens[] = {0, 1, 31, 63, 64};
  const uint64_t counters[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull};
  for (size_t n = 1; n <= kMax; ++n) {
    uint8_t cv[kMax][32] = {}, block[kMax][64] = {};
    uint64_t ctr[kMax];
    uint8_t len[kMax], flags[kMax];
    std::array<uint32_t, 16> want[kMax];
    for (size_t i = 0; i < n; ++i) {
      for (auto& b : cv[i]) b = uint8_t(next());
      len[i] = lens[(i + n) % std::size(lens)];
      for (size_t k = 0; k < 64; ++k) block[i][k] = k < len[i] ? uint8_t(next()) : 0;
      ctr[i] = counters[(i * 3 + n) % std::size(counters)];
      flags[i] = uint8_t(next() & 0x7F);
      std::array<uint32_t, 8> words;
      for (int w = 0; w < 8; ++w) words[size_t(w)] = vesk_core::load_le32(cv[i] + 4 * w);
      compress_portable(words.data(), block[i], len[i], ctr[i], flags[i], FULL_ROUNDS, want[i].data());
    }
    for (const auto& k : kernels) {
      if (!k.supported) continue;
      uint8_t got[kMax][32];
      std::memcpy(got, cv, sizeof got);
      const uint8_t* cvs[kMax];
      const uint8_t* blocks[kMax];
      uint8_t* outs[kMax];
      for (size_t i = 0; i < n; ++i) {
        cvs[i] = got[i];
        blocks[i] = block[i];
        outs[i] = got[i];
      }
      k.fn(n, cvs, blocks, ctr, len, flags, outs);
      for (size_t i = 0; i < n; ++i)
        for (int w = 0; w < 8; ++w)
          ASSERT_EQ(vesk_core::load_le32(got[i] + 4 * w), want[i][size_t(w)])
              << k.name << " n=" << n << " lane " << i << " word " << w;
      for (size_t i = n; i < kMax; ++i)
        ASSERT_EQ(std::memcmp(got[i], cv[i], 32), 0) << k.name << " n=" << n << " touched lane " << i;
    }
  }
}

TEST(Blake3, AllKernelsAgree) {
  using namespace vesk_blake3::detail;
  struct Kernel {
    const char* name;
    bool supported;
    HashManyFn fn;
  };
  const Kernel kernels[] = {{"sse41", __builtin_cpu_supports("sse4.1") != 0, hash_many_sse41},
                            {"avx2", __builtin_cpu_supports("avx2") != 0, hash_many_avx2},
                            {"avx512", __builtin_cpu_supports("avx512vl") != 0, hash_many_avx512}};
  Bytes data = pattern(20 * CHUNK_LEN);
  const uint8_t* inputs[20];
  for (int i = 0; i < 20; ++i) inputs[i] = data.data() + i * CHUNK_LEN;
  const uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Every tail length: full vectors, padded vectors and the narrower fallbacks.
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t blocks : {size_t(1), size_t(7), size_t(16)}) {
      for (bool inc : {false, true}) {
        Bytes want(n * 32), got(n * 32);
        // A counter near 2^32 checks the carry into the high word.
        hash_many_portable(inputs, n, blocks, key, 0xFFFFFFFAull, inc, KEYED_HASH, CHUNK_START, CHUNK_END, want.data());
        for (const auto& k : kernels) {
          if (!k.supported) continue;
          std::fill(got.begin(), got.end(), 0);
          k.fn(inputs, n, blocks, key, 0xFFFFFFFAull, inc, KEYED_HASH, CHUNK_START, CHUNK_END, got.data());
          EXPECT_EQ(got, want) << k.name << " n=" << n << " blocks=" << blocks << " inc=" << inc;
        }
      }
    }
  }
}
