#include "vesk_http_client/inflate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The sanitizer runtimes offer allocation hooks; absent (null) in other builds.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace vesk_http_client {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(ORMEK_TEST_DIR) + "/data/zstd/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The largest single allocation made while armed, seen through the sanitizer's hook.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};
void on_malloc(const volatile void*, std::size_t n) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void*) {}
bool hooks_available() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 1;
  return installed;
}

template <class F>
std::size_t largest_allocation_in(F&& f) {
  g_largest = 0;
  g_armed = true;
  f();
  g_armed = false;
  return g_largest.load();
}

TEST(Inflate, FramesOfTheZstdToolDecodeToTheirSource) {
  struct Case {
    const char* coded;
    const char* plain;
  } cases[] = {{"anchor.json.zst", "anchor.json"}, {"two-frames.zst", "two-frames.txt"}};
  for (const auto& c : cases) {
    auto got = inflate_zstd(fixture(c.coded));
    ASSERT_TRUE(got.ok()) << c.coded << ": " << got.error();
    EXPECT_EQ(text(got.value()), text(fixture(c.plain))) << c.coded;
  }
  // Skippable frames (magic 0x184D2A50..5F, a 4-byte length, that many bytes) decode to
  // nothing, before, between and after data frames.
  const Bytes skip = {0x5f, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
  Bytes framed = skip;
  const Bytes one = fixture("anchor.json.zst");
  framed.insert(framed.end(), one.begin(), one.end());
  framed.insert(framed.end(), skip.begin(), skip.end());
  auto got = inflate_zstd(framed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(text(got.value()), text(fixture("anchor.json")));
  auto only_skip = inflate_zstd(skip);
  ASSERT_TRUE(only_skip.ok()) << only_skip.error();
  EXPECT_TRUE(only_skip.value().empty());
  auto empty = inflate_zstd({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(Inflate, DamagedStreamsAreRefused) {
  const Bytes good = fixture("anchor.json.zst");
  Bytes cut(good.begin(), good.end() - 1);
  Bytes header_only(good.begin(), good.begin() + 6);
  Bytes flipped = good;
  flipped[flipped.size() - 6] ^= 0x40;  // inside the last block, before the checksum
  Bytes bad_sum = good;
  bad_sum.back() ^= 0x01;  // the frame's checksum
  Bytes trailing = good;
  trailing.push_back(0x00);  // a fragment of a next frame
  const Bytes plain = {'{', '"', 'o', 'k', '"', '}'};
  // A version 0.7 frame that declares 35,876 bytes and that libzstd's legacy reader decodes
  // to none; alone and after a good frame.
  const Bytes legacy = {0x27, 0xb5, 0x2f, 0xfd, 0x60, 0x24, 0x8b, 0xc5, 0x00, 0xff};
  Bytes after_good = good;
  after_good.insert(after_good.end(), legacy.begin(), legacy.end());
  // A frame that declares 18,059 bytes (window 24 KiB) and gives 32: one RLE block of 32
  // zeros, then an empty last block. After a frame that declares nothing it is read piece
  // by piece, and libzstd leaves the size unchecked there when the last block is empty.
  const Bytes short_of_declared = {0x28, 0xb5, 0x2f, 0xfd, 0x40, 0x24, 0x8b, 0x45,
                                   0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
  const Bytes undeclared = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x19, 0x00, 0x00, 'a', 'b', 'c'};
  Bytes short_after_undeclared = undeclared;
  short_after_undeclared.insert(short_after_undeclared.end(), short_of_declared.begin(), short_of_declared.end());
  // After it, a frame that declares about 6 GB (8-byte size field) and gives two empty raw
  // blocks: too large for one pass, so libzstd's streaming decoder takes it as complete.
  Bytes none_after_undeclared = undeclared;
  for (uint8_t b : {0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x24, 0x8b, 0x45, 0x02, 0x69, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x01, 0x00, 0x00})
    none_after_undeclared.push_back(b);
  struct Case {
    const char* what;
    Bytes coded;
    const char* error_part;
  } cases[] = {
      {"cut short", cut, "zstd stream ends inside a frame"},
      {"only a header", header_only, "zstd stream ends inside a frame"},
      {"a flipped bit", flipped, "zstd: "},
      {"a wrong checksum", bad_sum, "zstd: "},
      {"a stray byte after the frame", trailing, "zstd"},
      {"not zstd at all", plain, "zstd: "},
      {"a legacy frame", legacy, "pre-1.0 frame"},
      {"a legacy frame after a good one", after_good, "pre-1.0 frame"},
      {"fewer bytes than declared", short_of_declared, "zstd: "},
      {"fewer bytes than declared, after a frame", short_after_undeclared, "zstd: Data corruption detected"},
      {"none of 6 GB declared, after a frame", none_after_undeclared, "zstd: Data corruption detected"},
  };
  for (const auto& c : cases) {
    auto got = inflate_zstd(c.coded);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.what << ": " << got.error();
  }
  // The same two frames, the second declaring what it gives (4-byte size field: 32).
  Bytes exact = undeclared;
  const Bytes declares_32 = {0x28, 0xb5, 0x2f, 0xfd, 0x80, 0x24, 0x20, 0x00, 0x00, 0x00,
                             0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
  exact.insert(exact.end(), declares_32.begin(), declares_32.end());
  auto got = inflate_zstd(exact);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(text(got.value()), "abc" + std::string(32, '\0'));
}

TEST(Inflate, SmallCapsHoldTheirBoundary) {
  const Bytes coded = fixture("anchor.json.zst");      // declares its size
  const Bytes two = fixture("two-frames.zst");         // the second frame's size is found by decoding
  const std::size_t n = fixture("anchor.json").size(), m = fixture("two-frames.txt").size();
  auto refusal = [](std::size_t cap) { return std::string(kInflatedTooLong) + " (" + std::to_string(cap) + " bytes)"; };
  EXPECT_TRUE(inflate_zstd(coded, n).ok());
  EXPECT_EQ(inflate_zstd(coded, n - 1).error(), refusal(n - 1));
  EXPECT_TRUE(inflate_zstd(two, m).ok());
  EXPECT_EQ(inflate_zstd(two, m - 1).error(), refusal(m - 1));
  EXPECT_FALSE(inflate_zstd(coded, 0).ok());
}

// The 256 MiB boundary with the tool's own frames, with and without a declared size:
// exactly the cap decodes (to the pattern it was made from), one byte more is refused, and
// no allocation on the way is larger than the cap.
TEST(Inflate, TheCapIsExactAndNothingLargerIsAllocated) {
  const std::string unit = "ormek-http-client\n";
  const bool measure = hooks_available();
  for (const char* name : {"at_cap_sized.zst", "at_cap_streamed.zst"}) {
    const Bytes coded = fixture(name);
    vesk_core::Result<Bytes, std::string> got = vesk_core::Err(std::string());
    const std::size_t largest = largest_allocation_in([&] { got = inflate_zstd(coded); });
    ASSERT_TRUE(got.ok()) << name << ": " << got.error();
    const Bytes& out = got.value();
    ASSERT_EQ(out.size(), kMaxInflated) << name;
    EXPECT_LE(out.capacity(), kMaxInflated) << name;
    bool pattern = true;
    for (std::size_t i = 0; i < out.size() && pattern; i += unit.size())
      pattern = std::memcmp(out.data() + i, unit.data(), std::min(unit.size(), out.size() - i)) == 0;
    EXPECT_TRUE(pattern) << name;
    // One buffer of exactly the cap, and nothing larger.
    if (measure) {
      EXPECT_EQ(largest, kMaxInflated) << name;
    }
  }
  for (const char* name : {"over_cap_sized.zst", "over_cap_streamed.zst"}) {
    const Bytes coded = fixture(name);
    vesk_core::Result<Bytes, std::string> got = vesk_core::Err(std::string());
    const std::size_t largest = largest_allocation_in([&] { got = inflate_zstd(coded); });
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), "decoded body longer than the cap (268435456 bytes)") << name;
    if (measure) {
      EXPECT_LE(largest, kMaxInflated) << name;
    }
  }
  // The frame that declares 256 MiB + 1 is refused from its header, before any buffer.
  if (measure) {
    const Bytes coded = fixture("over_cap_sized.zst");
    EXPECT_LT(largest_allocation_in([&] { (void)inflate_zstd(coded); }), std::size_t{1} << 20);
  }
  if (!measure) GTEST_SKIP() << "allocation sizes are measured only in sanitizer builds";
}

}  // namespace
}  // namespace vesk_http_client
