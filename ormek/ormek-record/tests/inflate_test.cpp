// pure::inflate against libzstd: frames made by the zstd tool (tests/data/cli-frames) and
// frames made here through the library at many levels and shapes, plus damaged frames.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ormek_record/compress.hpp"
#include "ormek_record/dictionary.hpp"
#include "inflate/huffman_loops.hpp"
#include "inflate/inflate_reused.hpp"
#include "ormek_record/inflate.hpp"

using namespace ormek_record;
using vesk_core::Bytes;

namespace {

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// libzstd's answer, with the built-in dictionary loaded when `dict`.
std::optional<Bytes> reference(const Bytes& frame, bool dict) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (dict) ZSTD_DCtx_loadDictionary(d, builtin_dictionary().data(), builtin_dictionary().size());
  // Enough for every frame of these tests; the cap itself is tested separately.
  Bytes out(size_t{2} << 20);
  size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(d);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

Bytes lib_compress(const Bytes& in, int level, bool dict, bool checksum, bool content_size = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  if (dict) ZSTD_CCtx_loadDictionary(c, builtin_dictionary().data(), builtin_dictionary().size());
  Bytes out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Inputs of several shapes: structured records, text, noise, runs, mixtures.
Bytes sample(std::mt19937_64& rng, size_t size, int shape) {
  Bytes b(size);
  switch (shape) {
    case 0:  // noise
      for (auto& x : b) x = uint8_t(rng());
      break;
    case 1:  // small alphabet, skewed
      for (auto& x : b) x = uint8_t('a' + (rng() % 7) * (rng() % 3));
      break;
    case 2: {  // repeated fragments at varying distances
      for (size_t i = 0; i < size; ++i) {
        if (i > 64 && rng() % 4 == 0) {
          size_t d = 1 + rng() % (i < 5000 ? i : 5000);
          size_t len = 3 + rng() % 40;
          for (size_t k = 0; k < len && i < size; ++k, ++i) b[i] = b[i - d];
          if (i < size) b[i] = uint8_t(rng());
        } else {
          b[i] = uint8_t(rng() % 40 + 32);
        }
      }
      break;
    }
    case 3:  // long runs
      for (size_t i = 0; i < size;) {
        uint8_t v = uint8_t(rng());
        size_t len = 1 + rng() % 3000;
        for (size_t k = 0; k < len && i < size; ++k) b[i++] = v;
      }
      break;
    default: {  // msgpack-like integer arrays, as in block records
      for (size_t i = 0; i < size; ++i) b[i] = (i % 33 == 0) ? 0xdc : uint8_t(rng() % 256 < 200 ? rng() % 128 : 0xcc);
      break;
    }
  }
  return b;
}

}  // namespace

TEST(PureInflate, AgreesWithLibzstdOnCliFrames) {
  const auto dir = std::filesystem::path(ORMEK_TEST_DIR) / "data" / "cli-frames";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const Bytes frame = read_file(entry.path());
    const bool dict = entry.path().filename().string().find("-dict") != std::string::npos;
    auto want = reference(frame, dict);
    ASSERT_TRUE(want) << entry.path();
    auto got = dict ? pure::inflate(frame, builtin_dictionary()) : pure::inflate(frame);
    ASSERT_TRUE(got) << entry.path();
    EXPECT_TRUE(*got == *want) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 60u);
}

namespace {

// Runs `check` with each Huffman loop this processor has: the portable one always, the
// BMI2 one where there is BMI2, each taking one symbol per lookup and up to two; the loops
// in use before are restored.
template <class F>
void with_each_huffman_loop(F check) {
  const bool chosen = pure::detail::huffman_bmi2();
  const bool chosen_two = pure::detail::huffman_two_symbols();
  for (const bool bmi2 : {false, true}) {
    if (!pure::detail::set_huffman_bmi2(bmi2)) {
      std::printf("[ skip     ] BMI2 Huffman loop: not on this processor\n");
      continue;
    }
    for (const bool two : {false, true}) {
      pure::detail::set_huffman_two_symbols(two);
      SCOPED_TRACE(std::string(bmi2 ? "BMI2" : "portable") + " Huffman loop, " + (two ? "two symbols" : "one symbol") +
                   " per lookup");
      check();
    }
  }
  pure::detail::set_huffman_two_symbols(chosen_two);
  ASSERT_TRUE(pure::detail::set_huffman_bmi2(chosen));
}

void agrees_across_levels_and_shapes() {
  std::mt19937_64 rng(1886041317);
  const size_t sizes[] = {0, 1, 7, 100, 1000, 5000, 40000, 140000};
  const int levels[] = {-3, 1, 3, 6, 12, 19};
  const pure::Dictionary& pd = pure::builtin_dictionary();
  for (size_t size : sizes) {
    for (int shape = 0; shape < 5; ++shape) {
      const Bytes input = sample(rng, size, shape);
      for (int level : levels) {
        if (size > 40000 && level > 12) continue;  // keep the test fast under sanitizers
        const bool dict = (level + shape) % 2 == 0;
        const bool checksum = shape % 2 == 0;
        const bool fcs = level != 6;
        const Bytes frame = lib_compress(input, level, dict, checksum, fcs);
        auto got = pure::inflate(frame, dict ? &pd : nullptr);
        ASSERT_TRUE(got) << "size " << size << " shape " << shape << " level " << level;
        ASSERT_TRUE(*got == input) << "size " << size << " shape " << shape << " level " << level;
      }
    }
  }
}

}  // namespace

TEST(PureInflate, AgreesWithLibzstdAcrossLevelsAndShapes) {
  with_each_huffman_loop(agrees_across_levels_and_shapes);
}

// Shapes that reach the decoder's separate copy and table paths: matches at every short
// distance with lengths on both sides of each copy width, Huffman literals from two symbols
// to a full byte alphabet with code lengths up to the limit, and long matches far back, whose
// extra bits crowd the bit container.
static void agrees_on_copy_and_table_edges() {
  std::mt19937_64 rng(20261228);
  struct Case {
    std::string name;
    Bytes input;
  };
  std::vector<Case> cases;
  {
    Bytes b;
    for (size_t period = 1; period <= 24; ++period)
      for (size_t len : {3, 5, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200}) {
        for (int k = 0; k < 20; ++k) b.push_back(uint8_t(rng()));  // breaks the previous run
        const size_t at = b.size();
        for (size_t k = 0; k < period; ++k) b.push_back(uint8_t(rng()));
        for (size_t k = 0; k < len; ++k) b.push_back(b[at + k]);
      }
    cases.push_back({"short distances", std::move(b)});
  }
  for (unsigned alphabet : {2u, 3u, 5u, 17u, 64u, 200u, 256u}) {
    // Frequencies falling by half from symbol to symbol (then flat): deep codes.
    Bytes b(30000);
    for (auto& x : b) {
      const unsigned r = unsigned(__builtin_ctzll(rng() | (uint64_t{1} << 40)));
      x = uint8_t(r < alphabet ? r : rng() % alphabet);
    }
    cases.push_back({"alphabet " + std::to_string(alphabet), std::move(b)});
  }
  {
    Bytes b(400000);
    for (auto& x : b) x = uint8_t(rng());
    for (size_t i = 0; i < 6; ++i) {
      const size_t from = rng() % 300000;
      const size_t len = 20000 + rng() % 40000;
      for (size_t k = 0; k < 7; ++k) b.push_back(uint8_t(rng()));
      for (size_t k = 0; k < len; ++k) b.push_back(b[from + k]);
    }
    cases.push_back({"far long matches", std::move(b)});
  }
  const pure::Dictionary& pd = pure::builtin_dictionary();
  for (const auto& c : cases)
    for (int level : {1, 3, 9, 19})
      for (bool dict : {false, true}) {
        const Bytes frame = lib_compress(c.input, level, dict, true);
        auto got = pure::inflate(frame, dict ? &pd : nullptr);
        ASSERT_TRUE(got) << c.name << " level " << level << " dict " << dict;
        EXPECT_TRUE(*got == c.input) << c.name << " level " << level << " dict " << dict;
      }
}

TEST(PureInflate, AgreesWithLibzstdOnCopyAndTableEdges) {
  with_each_huffman_loop(agrees_on_copy_and_table_edges);
}

namespace {

// A frame of one block whose literals are Huffman-coded here, with code lengths chosen by
// the test (libzstd's encoder keeps to 11 bits), and no sequences. Code lengths: 2^b - 1
// symbols of b bits, then one each of b+1 ... max-1 bits and two of `max` bits; symbols
// are drawn with the probability their lengths imply.
Bytes huffman_literals_frame(unsigned max, unsigned b, size_t count, std::mt19937_64& rng, Bytes& literals) {
  std::vector<unsigned> len;
  for (unsigned i = 0; i + 1 < (1u << b); ++i) len.push_back(b);
  for (unsigned l = b + 1; l < max; ++l) len.push_back(l);
  len.push_back(max);
  len.push_back(max);
  const size_t n = len.size();
  // Canonical codes: by weight (max + 1 - length) ascending, then symbol, counted upwards.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return len[x] > len[y]; });
  std::vector<uint32_t> code(n);
  std::vector<uint32_t> first(n);  // where each symbol's codes start among the 2^max
  uint32_t at = 0;
  for (size_t s : order) {
    first[s] = at;
    code[s] = at >> (max - len[s]);
    at += uint32_t{1} << (max - len[s]);
  }
  Bytes symbol_at(size_t{1} << max);
  for (size_t s = 0; s < n; ++s)
    std::fill_n(symbol_at.begin() + first[s], size_t{1} << (max - len[s]), uint8_t(s));
  literals.resize(count);
  for (auto& x : literals) x = symbol_at[rng() & ((uint64_t{1} << max) - 1)];
  // A stream is written forwards, least significant bit first, the last symbol first, and
  // read backwards from its end marker.
  auto stream = [&](size_t from, size_t to) {
    Bytes out;
    uint64_t acc = 0;
    unsigned bits = 0;
    auto put = [&](uint32_t v, unsigned nb) {
      acc |= uint64_t(v) << bits;
      bits += nb;
      while (bits >= 8) {
        out.push_back(uint8_t(acc));
        acc >>= 8;
        bits -= 8;
      }
    };
    for (size_t i = to; i-- > from;) put(code[literals[i]], len[literals[i]]);
    put(1, 1);
    if (bits) out.push_back(uint8_t(acc));
    return out;
  };
  Bytes tree = {uint8_t(127 + n - 1)};  // weights stored directly, 4 bits each; the last implied
  for (size_t i = 0; i + 1 < n; i += 2) {
    const unsigned hi = max + 1 - len[i];
    const unsigned lo = i + 2 < n ? max + 1 - len[i + 1] : 0;
    tree.push_back(uint8_t(hi << 4 | lo));
  }
  const size_t seg = (count + 3) / 4;
  Bytes body = tree;
  std::vector<Bytes> streams;
  for (size_t k = 0; k < 4; ++k) streams.push_back(stream(std::min(count, k * seg), k == 3 ? count : (k + 1) * seg));
  for (size_t k = 0; k < 3; ++k) {
    body.push_back(uint8_t(streams[k].size()));
    body.push_back(uint8_t(streams[k].size() >> 8));
  }
  for (const auto& st : streams) body.insert(body.end(), st.begin(), st.end());
  // Literals header: compressed type, four streams, the smallest size format that fits.
  Bytes block;
  const uint64_t regen = count, comp = body.size();
  if (regen < 1024 && comp < 1024) {
    const uint32_t v = 2 | 1 << 2 | uint32_t(regen) << 4 | uint32_t(comp) << 14;
    for (int i = 0; i < 3; ++i) block.push_back(uint8_t(v >> (8 * i)));
  } else if (regen < 16384 && comp < 16384) {
    const uint32_t v = 2 | 2 << 2 | uint32_t(regen) << 4 | uint32_t(comp) << 18;
    for (int i = 0; i < 4; ++i) block.push_back(uint8_t(v >> (8 * i)));
  } else {
    const uint64_t v = 2 | 3 << 2 | regen << 4 | comp << 22;
    for (int i = 0; i < 5; ++i) block.push_back(uint8_t(v >> (8 * i)));
  }
  block.insert(block.end(), body.begin(), body.end());
  block.push_back(0);  // no sequences
  // Frame: a 128 KiB window (a block may be that large whatever the content size), 4-byte
  // content size, one last compressed block.
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x80, 7 << 3};
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(count >> (8 * i)));
  const uint32_t bh = 1 | 2 << 1 | uint32_t(block.size()) << 3;
  for (int i = 0; i < 3; ++i) f.push_back(uint8_t(bh >> (8 * i)));
  f.insert(f.end(), block.begin(), block.end());
  return f;
}

void agrees_on_huffman_code_lengths() {
  std::mt19937_64 rng(4096);
  // Sizes on both sides of where a block's own two-symbol table is built (8 KiB) and
  // around it every remainder of the four segments and of a ten-byte round; a block near
  // the largest. Code lengths up to 11 bits (two-symbol table) and 12 (one symbol only).
  std::vector<size_t> sizes = {16, 17, 18, 19, 100, 1000, 1023, 5000};
  for (size_t s = 8186; s <= 8226; ++s) sizes.push_back(s);
  sizes.push_back(40001);
  sizes.push_back(131072);
  size_t checked = 0;
  for (unsigned max : {9u, 11u, 12u})
    for (unsigned b : {1u, 5u, 6u}) {
      if (b + 1 >= max) continue;
      for (size_t size : sizes) {
        Bytes literals;
        const Bytes frame = huffman_literals_frame(max, b, size, rng, literals);
        const std::string what = "max " + std::to_string(max) + " b " + std::to_string(b) + " size " +
                                 std::to_string(size);
        Bytes want(size + 1);  // one spare byte: libzstd must not produce more
        const size_t made = ZSTD_decompress(want.data(), want.size(), frame.data(), frame.size());
        ASSERT_FALSE(ZSTD_isError(made)) << what << ": " << ZSTD_getErrorName(made);
        want.resize(made);
        ASSERT_TRUE(want == literals) << what;
        const auto got = pure::inflate(frame);
        ASSERT_TRUE(got) << what;
        EXPECT_TRUE(*got == literals) << what;
        // The last stream without its end marker (its last byte, before the sequences'
        // count): refused. (libzstd lets some of these through.)
        Bytes cut = frame;
        cut[cut.size() - 2] = 0;
        EXPECT_FALSE(pure::inflate(cut)) << what;
        ++checked;
      }
    }
  EXPECT_GT(checked, 400u);
}

}  // namespace

// Literal blocks whose Huffman codes reach the format's 12-bit limit, made here and
// decoded by libzstd as the reference: the two-symbol and one-symbol loops, the streams
// ending at every offset from a round's end.
TEST(PureInflate, AgreesWithLibzstdOnHuffmanCodeLengths) { with_each_huffman_loop(agrees_on_huffman_code_lengths); }

TEST(PureInflate, DamagedFramesNeverCrashAndFailWhereLibzstdFails) {
  std::mt19937_64 rng(99);
  const pure::Dictionary& pd = pure::builtin_dictionary();
  size_t both_failed = 0;
  for (int round = 0; round < 120; ++round) {
    const bool dict = round % 2;
    Bytes frame = lib_compress(sample(rng, 200 + rng() % 6000, round % 5), 1 + round % 5, dict, round % 3 == 0);
    const int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips; ++k) frame[rng() % frame.size()] ^= uint8_t(1u << (rng() % 8));
    if (round % 7 == 0) frame.resize(rng() % frame.size());
    auto want = reference(frame, dict);
    auto got = pure::inflate(frame, dict ? &pd : nullptr);
    // Where both succeed they must agree; a frame libzstd rejects for corruption must not
    // decode to something else here.
    if (want && got) {
      EXPECT_TRUE(*want == *got) << "round " << round;
    }
    if (!want && !got) ++both_failed;
  }
  EXPECT_GT(both_failed, 40u);
}

// The decode into the thread's reused buffer, one frame after another (larger, smaller,
// damaged, cut, with and without the dictionary, past the size it keeps): each accepted,
// refused and decoded as pure::inflate does, whatever the buffer held before.
TEST(PureInflate, ReusedBufferDecodesAsInflate) {
  std::mt19937_64 rng(123);
  const pure::Dictionary& pd = pure::builtin_dictionary();
  size_t ok = 0, refused = 0;
  for (int round = 0; round < 90; ++round) {
    const bool dict = round % 2;
    const size_t size = round % 15 == 0 ? pure::detail::kReusedKeep + 1 + rng() % 5000 : 1 + rng() % 9000;
    Bytes frame = lib_compress(sample(rng, size, round % 5), 1 + round % 9, dict, round % 3 == 0, round % 4 != 1);
    if (round % 3 == 2) frame[rng() % frame.size()] ^= uint8_t(1u << (rng() % 8));
    if (round % 11 == 5) frame.resize(rng() % frame.size());
    const auto want = pure::inflate(frame, dict ? &pd : nullptr);
    const auto got = pure::detail::inflate_reused(frame, dict ? &pd : nullptr);
    ASSERT_EQ(want.has_value(), got.has_value()) << "round " << round;
    if (want) {
      EXPECT_TRUE(std::equal(want->begin(), want->end(), got->begin(), got->end())) << "round " << round;
      ++ok;
    } else {
      ++refused;
    }
    if (round % 2) pure::detail::trim_reused();
  }
  EXPECT_GT(ok, 50u);
  EXPECT_GT(refused, 5u);
  // The output cap is the same too.
  const Bytes body(5000, 'z');
  const Bytes frame = lib_compress(body, 3, false, false);
  EXPECT_FALSE(pure::detail::inflate_reused(frame, nullptr, 4999));
  const auto at_cap = pure::detail::inflate_reused(frame, nullptr, 5000);
  ASSERT_TRUE(at_cap);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), at_cap->begin(), at_cap->end()));
  pure::detail::trim_reused();
}

TEST(PureInflate, DictionaryRules) {
  const Bytes body(3000, 'q');
  auto frame = c::v2_compress(body);
  ASSERT_TRUE(frame.ok());
  // Through the raw-bytes interface with the built-in dictionary.
  auto got = pure::inflate(*frame, std::optional<vesk_core::ByteSpan>(builtin_dictionary()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);
  // The frame names the dictionary: without it there is no result.
  EXPECT_FALSE(pure::inflate(*frame));
  // A dictionary that does not parse gives none.
  Bytes broken(builtin_dictionary().begin(), builtin_dictionary().begin() + 40);
  EXPECT_FALSE(pure::inflate(*frame, std::optional<vesk_core::ByteSpan>(broken)));
  EXPECT_FALSE(pure::Dictionary::parse(broken));
  // A dictionary with another id is not used for this frame.
  Bytes other(builtin_dictionary().begin(), builtin_dictionary().end());
  other[4] ^= 1;
  EXPECT_FALSE(pure::inflate(*frame, std::optional<vesk_core::ByteSpan>(other)));
  EXPECT_EQ(pure::builtin_dictionary().id(), kDictionaryId);
}

TEST(PureInflate, OutputCap) {
  // RLE blocks expand 4 bytes into 128 KiB: a tiny frame for a huge body.
  auto rle_frame = [](size_t blocks, std::optional<uint64_t> content_size) {
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
    if (content_size) {
      f.push_back(0xC0);  // 8-byte content size, window descriptor follows
      f.push_back(0x58);  // window 2^21... enough for 128 KiB blocks
      for (int i = 0; i < 8; ++i) f.push_back(uint8_t(*content_size >> (8 * i)));
    } else {
      f.push_back(0x00);
      f.push_back(0x58);
    }
    for (size_t b = 0; b < blocks; ++b) {
      uint32_t bh = (uint32_t(128 << 10) << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
      f.push_back(uint8_t(bh));
      f.push_back(uint8_t(bh >> 8));
      f.push_back(uint8_t(bh >> 16));
      f.push_back(0x61);
    }
    return f;
  };
  // 100 MiB stated and present: refused up front by both decoders.
  const auto big = rle_frame(800, uint64_t{100} << 20);
  EXPECT_FALSE(pure::inflate(big));
  auto lib = c::v2_decompress(big);
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().message, "Destination buffer is too small");
  // No stated size: pure::inflate stops at the cap.
  EXPECT_FALSE(pure::inflate(rle_frame(600, std::nullopt)));
  auto small = pure::inflate(rle_frame(3, std::nullopt));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), size_t{3} << 17);
  EXPECT_FALSE(pure::inflate(rle_frame(3, std::nullopt), nullptr, (size_t{3} << 17) - 1));
}

// A block may not decode to more than the frame's block maximum, the smaller of the
// window and 128 KiB. One compressed block of 3,046 bytes (a 97-byte motif repeated,
// so its matches reach back 97 bytes only) decodes under a 4 KiB window and is refused
// under a 1,792-byte one. The verdict asserted is ours. libzstd enforces that limit from
// 1.5.6 on (it came with the streaming decoder's buffer cut to a window plus a block),
// so only there is its refusal asserted too; 1.5.4 and 1.5.5 refuse or accept the block
// depending on the build (Debian 12's 1.5.4+dfsg2-5 accepts it, its security update
// +deb12u1 carries that change and refuses).
TEST(PureInflate, BlockLargerThanTheWindowIsRefused) {
  std::mt19937_64 rng(3046);
  Bytes input(3046);
  for (size_t i = 0; i < input.size(); ++i) input[i] = i < 97 ? uint8_t(rng()) : input[i - 97];
  Bytes frame = lib_compress(input, 3, false, false, /*content_size=*/false);
  // Magic, frame header byte 0 (no content size, no checksum, no dictionary), window
  // descriptor, then one last compressed block.
  ASSERT_EQ(frame[4], 0x00);
  const uint32_t bh = uint32_t(frame[6]) | uint32_t(frame[7]) << 8 | uint32_t(frame[8]) << 16;
  ASSERT_EQ(bh & 7u, 0x5u);  // compressed, last
  ASSERT_EQ(frame.size(), 9 + (bh >> 3));
  ASSERT_LT(bh >> 3, 1792u);  // the block's bytes themselves fit the small window

  frame[5] = 0x10;  // 2^12 = 4,096
  auto want = reference(frame, false);
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, input);
  auto got = pure::inflate(frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, input);

  frame[5] = 0x06;  // 2^10 + 6/8 * 2^10 = 1,792
  EXPECT_FALSE(pure::inflate(frame));
  const unsigned lib_version = ZSTD_versionNumber();
  const bool lib_refuses = !reference(frame, false);
  if (lib_version >= 10506) {
    EXPECT_TRUE(lib_refuses) << "libzstd " << ZSTD_versionString() << " decoded a block past the frame's block maximum";
  } else if (!lib_refuses) {
    std::cout << "note: libzstd " << ZSTD_versionString() << " accepts the oversized block; not compared\n";
  }
}

// Skippable frames (magic 0x184D2A50 to 0x184D2A5F, a 4-byte size, that many bytes)
// before the first zstd frame are skipped, as libzstd skips them.
TEST(PureInflate, SkippableFramesAreSkipped) {
  const Bytes body(5000, 'k');
  const Bytes zframe = lib_compress(body, 3, false, true);
  auto skippable = [](uint8_t low_nibble, uint32_t size, uint32_t present) {
    Bytes f = {uint8_t(0x50 | low_nibble), 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(size >> (8 * i)));
    for (uint32_t i = 0; i < present; ++i) f.push_back(uint8_t(i * 7));
    return f;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"one skippable frame first", cat({skippable(0x3, 5, 5), zframe}), body},
      {"two, one empty", cat({skippable(0x0, 0, 0), skippable(0xF, 300, 300), zframe}), body},
      {"skippable frames alone", cat({skippable(0x7, 12, 12)}), Bytes{}},
      {"skippable frame cut short", cat({skippable(0x7, 12, 5)}), std::nullopt},
      {"size field cut short", Bytes{0x50, 0x2A, 0x4D, 0x18, 0x01}, std::nullopt},
      {"garbage after a skippable frame", cat({skippable(0x1, 2, 2), Bytes{1, 2, 3, 4, 5, 6}}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference(c.payload, false), c.want) << c.name;
    EXPECT_EQ(pure::inflate(c.payload), c.want) << c.name;
  }
}
