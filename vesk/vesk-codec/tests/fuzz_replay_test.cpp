// Replays the fuzz targets' seed corpus, with truncations and byte flips of every seed,
// through the same entry points under the unit-test build (no libFuzzer needed). The
// targets abort on a broken round-trip invariant; sanitizers catch memory faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#define FUZZ_ENTRY codec_fuzz_json_entry
#include "../fuzz/fuzz_json.cpp"
#undef FUZZ_ENTRY
#define FUZZ_ENTRY codec_fuzz_msgpack_entry
#include "../fuzz/fuzz_msgpack.cpp"
#undef FUZZ_ENTRY
#define FUZZ_ENTRY codec_fuzz_compact_entry
#include "../fuzz/fuzz_compact.cpp"
#undef FUZZ_ENTRY

namespace {

using Entry = int (*)(const uint8_t*, size_t);

size_t replay(const char* dir, Entry entry) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(ORMEK_TEST_DIR) / ".." / "fuzz" / "corpus" / dir;
  std::mt19937 rng(1234);
  size_t runs = 0;
  for (const auto& f : fs::directory_iterator(root)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (seed.empty()) continue;
    entry(seed.data(), seed.size());
    ++runs;
    // Every selector byte on the same body, so each seed also feeds the other readers.
    for (int sel = 0; sel < 8; ++sel) {
      auto s = seed;
      s[0] = uint8_t(sel);
      entry(s.data(), s.size());
      ++runs;
    }
    for (size_t cut = 1; cut < seed.size(); cut += 1 + seed.size() / 97) {
      entry(seed.data(), cut);
      ++runs;
    }
    for (int k = 0; k < 150; ++k) {
      auto s = seed;
      size_t pos = 1 + rng() % (s.size() - 1 ? s.size() - 1 : 1);
      if (pos < s.size()) s[pos] = uint8_t(rng());
      entry(s.data(), s.size());
      ++runs;
    }
  }
  return runs;
}

}  // namespace

TEST(CodecFuzzReplay, JsonSeeds) { EXPECT_GT(replay("json", &codec_fuzz_json_entry), 100u); }
TEST(CodecFuzzReplay, MsgpackSeeds) { EXPECT_GT(replay("msgpack", &codec_fuzz_msgpack_entry), 100u); }
TEST(CodecFuzzReplay, CompactSeeds) { EXPECT_GT(replay("compact", &codec_fuzz_compact_entry), 100u); }
