// The GGUF repair against files this test writes itself with the small GGUF writer of
// gguf_writer.hpp, independent of the code under test.
// Digests are checked with libsodium's SHA-256.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gguf_writer.hpp"
#include "ormek_top_assistant/gguf_repair.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::gguf_repair::Plan;
using ormek_top::gguf_repair::RepairedReader;
using namespace ormek_top::testing::gguf;

// Writes GGUF files byte by byte, runs the repair on them and compares the outcome with files
// written directly in the repaired form. The path is the same throughout: Plan::inspect reads the
// header, Plan::drop_mtp turns that into a plan without the last block, and Plan::reader or
// Plan::sha256_hex streams the result. A plan keeps the path of its source and reads the tensor
// data from it later, so the file must stay in place and unchanged until the stream is done. The
// fixture gives each test its own directory for this.
std::string sha256_of(const Bytes& b) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, b.data(), b.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High half of the byte first, in lower case: 0xA7 becomes "a7". The digests compared with
    // this are written the same way.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class GgufRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ormek-gguf-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so tmpl holds the real name
    // only after this call. A fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls without a name all write model.gguf, so a second one replaces the file that an earlier
  // plan still refers to. Pass a name when both files are needed.
  std::string put(const Bytes& bytes, const std::string& name = "model.gguf") {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // Also checks that each refusal starts with the path, then strips it so that the tables can list
  // the bare message.
  std::string inspect_error(const Bytes& bytes) {
    const std::string path = put(bytes);
    auto r = Plan::inspect(path);
    if (r.ok()) return "(accepted)";
    const std::string prefix = path + ": ";
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    return r.error().substr(prefix.size());
  }
  std::string repair_error(const File& f) {
    auto plan = Plan::inspect(put(write_gguf(f)));
    // The prefix shows which stage refused: an expected text without it proves that inspect
    // accepted the file and drop_mtp did not.
    if (!plan.ok()) return "inspect: " + plan.error();
    auto r = Plan::drop_mtp(std::move(plan).value());
    return r.ok() ? "(planned)" : r.error();
  }

  fs::path dir_;
};

// The start of a file with the given counts, before its entries.
W preamble(uint64_t tensors, uint64_t kvs) {
  W w;
  // Magic and version take 4 bytes each and the two counts 8 each, so the first entry starts at
  // byte 24.
  w.raw("GGUF").u32(3).u64(tensors).u64(kvs);
  return w;
}
// A file of one entry whose value is `value` of `type`, and no tensors.
Bytes one_entry(std::string_view key, uint32_t type, const Bytes& value) {
  // The value goes in as raw bytes and is not checked against the type, which lets a test write
  // broken ones. For an array these bytes begin with the element type and the count.
  return preamble(0, 1).str(key).u32(type).append(value).b;
}

TEST_F(GgufRepair, InspectRefusalsNameTheFileAndTheFault) {
  const Bytes ok_file = write_gguf(File{{sval("general.architecture", "qwen35")}, {{"a", pattern(8, 1)}}, {}, 32});
  Bytes bad_magic = ok_file;
  bad_magic[3] = 'X';
  Bytes v2 = ok_file;
  // Byte 4 is the low byte of the little-endian version number, so this turns 3 into 2.
  v2[4] = 2;
  // Only the length of the key is there, one byte over the limit, and no key follows. The refusal
  // must name the length, so it has to be checked before the key is read.
  const Bytes long_field = preamble(0, 1).u64((uint64_t{64} << 20) + 1).b;
  // C3 opens a two-byte character, but the y after it is no continuation byte.
  const Bytes bad_key = preamble(0, 1).str("ke\xC3y").u32(U8).le(1, 1).b;
  const Bytes bad_value = one_entry("k", STR, W().str("\xED\xA0\x80").b);  // a surrogate
  const Bytes bad_name = preamble(1, 0).str("\xFF").u32(1).u64(1).u32(0).u64(0).b;
  // The type and the offset follow the nine sizes, so the entry is complete and only the number of
  // dimensions is wrong.
  const Bytes nine_dims = [] {
    W w = preamble(1, 0);
    w.str("t9").u32(9);
    for (int i = 0; i < 9; ++i) w.u64(1);
    return w.u32(0).u64(0).b;
  }();
  // Several cases sit right at a limit. 2^20 entries pass the count check and fail only because
  // the file ends, while one more is refused at once. 2^62 elements of 8 bytes make 2^65, more
  // than 64 bits can hold, so the product must not be allowed to wrap. The 300 MiB skip is
  // reported as too large although the file is tiny, so that limit comes before the check for the
  // file's end.
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"fourth magic byte", bad_magic, "not a GGUF file (bad magic)"},
      {"version 2", v2, "GGUF version 2; only version 3 is supported"},
      {"2^20 + 1 entries", preamble(0, (1u << 20) + 1).b, "implausible GGUF table sizes"},
      {"2^20 + 1 tensors", preamble((1u << 20) + 1, 0).b, "implausible GGUF table sizes"},
      {"2^20 entries are read on", preamble(0, 1u << 20).b, "unexpected end of file"},
      {"a field above 64 MiB", long_field, "a 67108865-byte field is not a GGUF header field"},
      {"key not UTF-8", bad_key, "a GGUF key or name is not UTF-8"},
      {"string value not UTF-8", bad_value, "a GGUF key or name is not UTF-8"},
      {"tensor name not UTF-8", bad_name, "a GGUF key or name is not UTF-8"},
      {"value type 13", one_entry("k", 13, {}), "unknown GGUF value type 13"},
      {"array of type 13", one_entry("k", ARR, W().u32(13).u64(1).b), "unknown GGUF value type 13"},
      {"2^62 u64 elements", one_entry("k", ARR, W().u32(U64).u64(uint64_t{1} << 62).b), "GGUF array too large"},
      {"a skip past 256 MiB", one_entry("k", ARR, W().u32(U8).u64(uint64_t{300} << 20).b), "GGUF header too large"},
      {"a string skipped past 256 MiB", one_entry("k", ARR, W().u32(STR).u64(1).u64(uint64_t{257} << 20).b),
       "GGUF header too large"},
      {"nine dimensions", nine_dims, "tensor t9 has 9 dimensions"},
      {"file ends inside the header", Bytes(ok_file.begin(), ok_file.begin() + 30), "unexpected end of file"},
      {"empty file", {}, "unexpected end of file"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_error(c.file), c.error) << c.what;
  EXPECT_EQ(Plan::inspect((dir_ / "absent.gguf").string()).error(),
            (dir_ / "absent.gguf").string() + ": No such file or directory");
}

TEST_F(GgufRepair, AnEntryThatEndsPast256MiBMakesTheHeaderTooLarge) {
  // Four skipped arrays of 63 MiB, then a string of zero bytes (valid text) that is read, in
  // a sparse file: an 8 MiB string ends past 256 MiB, a 2 MiB one does not.
  constexpr uint64_t kArray = uint64_t{63} << 20;
  // The arrays take 4 x 63 = 252 MiB. With 2 MiB more the header ends just past 254 MiB, with 8
  // MiB more it ends past 260 MiB.
  for (const uint64_t last : {uint64_t{2} << 20, uint64_t{8} << 20}) {
    const std::string path = put(preamble(0, 5).b);
    // Opening for both reading and writing keeps the preamble already in the file; opening for
    // output alone would empty it.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    uint64_t at = 24;
    for (int i = 0; i < 5; ++i) {
      const Bytes head = i < 4 ? W().str("a").u32(ARR).u32(U8).u64(kArray).b : W().str("s").u32(STR).u64(last).b;
      // Only the short heads are written. The gap left by each seek reads as zeros and takes next
      // to no disk space.
      f.seekp(static_cast<std::streamoff>(at));
      f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
      at += head.size() + (i < 4 ? kArray : last);
    }
    f.close();
    // Nothing was written after the last head, so the file ends there. Extending it to `at` adds
    // the body of the string; without this the string would run past the end of the file.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(at)), 0);
    auto plan = Plan::inspect(path);
    if (last == uint64_t{2} << 20) {
      ASSERT_TRUE(plan.ok()) << plan.error();
      // The header keeps the skipped bytes too. Here it is 24 + 4 x 25 + 21 bytes of preamble and
      // heads plus 254 MiB, 266338449 bytes in all.
      EXPECT_EQ(plan->header.size(), at);
    } else {
      EXPECT_EQ(plan.ok() ? "(accepted)" : plan.error(), path + ": GGUF header too large");
    }
  }
}

// An array value nested `levels` deep (arrays in arrays), one element each, `inner` innermost.
Bytes nested(int levels, uint32_t inner) {
  W w;
  // Writes levels - 1 wrappers, as the innermost array is a level of its own: nested(4, STR) has
  // three arrays of one array, then one of two strings.
  for (int i = 1; i < levels; ++i) w.u32(ARR).u64(1);
  w.u32(inner).u64(2);
  if (inner == STR) {
    w.str("x").str("y");
  } else {
    w.u64(7).u64(8);
  }
  return w.b;
}

TEST_F(GgufRepair, ArraysAreWalkedToFourLevelsAndSkippedWholeWhenFixedWidth) {
  // Strings carry their own lengths and must be visited one by one, which costs a level; the fifth
  // is refused.
  EXPECT_EQ(inspect_error(one_entry("k", ARR, nested(5, STR))), "GGUF arrays nested too deep");
  EXPECT_EQ(inspect_error(one_entry("k", ARR, nested(4, STR))), "(accepted)");
  // The same depth passes with numbers: the innermost array is skipped in one step as count times
  // width, so it is never entered as a fifth level.
  EXPECT_EQ(inspect_error(one_entry("k", ARR, nested(5, U64))), "(accepted)");
  // An empty array of an unusable element type passes: nothing in it is walked.
  EXPECT_EQ(inspect_error(one_entry("k", ARR, W().u32(99).u64(0).b)), "(accepted)");
}

TEST_F(GgufRepair, AlignmentEntries) {
  // Any integer type will do if the value is a power of two within the limit. 48 is no power of
  // two; 131072 is one (2^17) but too large. A float, a bool or a text is refused even where it
  // spells 64.
  struct Case {
    Entry entry;
    std::string error;
  } cases[] = {
      {ival("general.alignment", U8, 64), ""},       {ival("general.alignment", I16, 64), ""},
      {ival("general.alignment", U64, 64), ""},      {ival("general.alignment", U32, 0), "bad general.alignment"},
      {ival("general.alignment", U32, 48), "bad general.alignment"},
      {ival("general.alignment", U32, 131072), "bad general.alignment"},
      {ival("general.alignment", I32, 0xFFFFFFC0), "bad general.alignment"},  // -64
      {ival("general.alignment", F32, 0x42800000), "bad general.alignment"},  // 64.0f
      {ival("general.alignment", BOOL, 1), "bad general.alignment"},
      {sval("general.alignment", "64"), "bad general.alignment"},
  };
  for (const Case& c : cases) {
    const Bytes file = write_gguf(File{{c.entry}, {{"a", pattern(5, 1)}, {"b", pattern(3, 2)}}, {}, 64});
    const std::string path = put(file);
    auto plan = Plan::inspect(path);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.ok()) << plan.error();
      EXPECT_EQ(plan->alignment, 64u);
      EXPECT_EQ(plan->data_start % 64, 0u);
      // Tensor a fills 5 bytes and is padded to 64, then b adds its 3 with no padding after it.
      // The data therefore starts 67 bytes before the end of the file.
      EXPECT_EQ(plan->data_start, file.size() - 64 - 3);
    } else {
      EXPECT_EQ(plan.ok() ? "(accepted)" : plan.error(), path + ": " + c.error) << c.entry.type;
    }
  }
  // A later entry overrides an earlier one; without one the alignment is 32.
  const File twice{
      {ival("general.alignment", U32, 64), ival("general.alignment", U32, 128)}, {{"a", pattern(5, 1)}}, {}, 128};
  // The file is laid out for 128, the value of the later entry.
  EXPECT_EQ(Plan::inspect(put(write_gguf(twice)))->alignment, 128u);
  EXPECT_EQ(Plan::inspect(put(write_gguf(File{{}, {{"a", pattern(5, 1)}}, {}, 32})))->alignment, 32u);
}

TEST_F(GgufRepair, TensorOffsetsMustBeAlignedAndInsideTheFile) {
  // One tensor info whose offset the test chooses, 64 bytes of data after the data start.
  const auto with_offset = [](uint64_t offset) {
    // The header is 24 + 33 = 57 bytes, so the data starts at 64 and the file ends at 128. Offset
    // 64 lands exactly on the end, 96 lands at 160 and is past it, and 33 is inside but no
    // multiple of 32.
    W w = preamble(1, 0);
    w.str("t").u32(1).u64(1).u32(0).u64(offset);
    w.b.resize(round_up(w.b.size(), 32) + 64, 0);
    return w.b;
  };
  EXPECT_EQ(inspect_error(with_offset(64)), "(accepted)");  // exactly at the end of the file
  EXPECT_EQ(inspect_error(with_offset(96)), "tensor t sits at a bad offset");
  EXPECT_EQ(inspect_error(with_offset(33)), "tensor t sits at a bad offset");
  // This is 2^64 - 32, a multiple of 32, so the alignment check alone lets it through. Added to
  // the data start of 64 it would wrap round to 32 and seem to lie inside the file.
  EXPECT_EQ(inspect_error(with_offset(UINT64_MAX - 31)), "tensor t sits at a bad offset");  // would overflow
}

// A read of 0 bytes marks the end of the stream. After an error the bytes so far are returned, so
// the caller's comparison fails as well.
Bytes read_all(RepairedReader& r, size_t step) {
  Bytes out;
  Bytes buf(step);
  for (;;) {
    auto got = r.read(buf);
    EXPECT_TRUE(got.ok()) << got.error();
    if (!got.ok() || *got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *got);
  }
}

// Joins the directory and helpers of the fixture with a test parameter, the alignment in bytes.
class GgufRepairAligned : public GgufRepair, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(GgufRepairAligned, DropsBlock40AndStreamsTheExpectedFile) {
  const uint64_t alignment = GetParam();
  const Bytes source = write_gguf(qwen_file(alignment, true));
  // The same model written without its last block; the repair has to match it byte for byte.
  const Bytes expected = write_gguf(qwen_file(alignment, false));
  const std::string path = put(source);
  const std::string expected_path = put(expected, "expected.gguf");

  auto inspected = Plan::inspect(path);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ(inspected->arch, "qwen35");
  EXPECT_EQ(inspected->block_count, 41u);
  EXPECT_EQ(inspected->nextn_predict_layers, 1u);
  EXPECT_EQ(inspected->alignment, alignment);
  EXPECT_EQ(inspected->tensors.size(), 7u);
  // A plan fresh from inspect has no new header yet, so neither the reader nor the fingerprint may
  // start from it.
  EXPECT_EQ(Plan::reader(*inspected).error(), "drop_mtp() has not planned a repair");
  uint64_t unused = 0;
  EXPECT_EQ(Plan::sha256_hex(*inspected, unused, {}).error(), "drop_mtp() has not planned a repair");

  auto plan = Plan::drop_mtp(std::move(inspected).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The whole of block 40 goes, its ordinary tensor as well as the one with nextn in its name.
  EXPECT_EQ(plan->dropped, (std::vector<std::string>{"blk.40.nextn.eh_proj", "blk.40.attn_norm.weight"}));
  EXPECT_EQ(plan->total_len, expected.size());

  // The rewritten counts keep their 4-byte types; the expected file's header checks the rest.
  auto expected_plan = Plan::inspect(expected_path);
  ASSERT_TRUE(expected_plan.ok()) << expected_plan.error();
  EXPECT_EQ(expected_plan->block_count, 40u);
  // The block count is entry 2 at alignment 32 and entry 3 at 64. It must still be an I32, because
  // a wider type would change the length of the header.
  EXPECT_EQ(expected_plan->kvs[alignment == 32 ? 2 : 3].value_type, static_cast<uint32_t>(I32));
  // 8 bytes for the key length, 18 for "qwen35.block_count", 4 for the type and 4 for the value:
  // 34.
  EXPECT_EQ(expected_plan->kvs[alignment == 32 ? 2 : 3].end - expected_plan->kvs[alignment == 32 ? 2 : 3].start,
            8 + 18 + 4 + 4u);
  // The new header includes the padding up to the first tensor, so its size equals the data start
  // of the expected file.
  ASSERT_EQ(plan->new_header->size(), expected_plan->data_start);
  EXPECT_TRUE(std::equal(plan->new_header->begin(), plan->new_header->end(), expected.begin()));
  for (const auto& t : expected_plan->tensors) EXPECT_EQ(t.offset % alignment, 0u) << t.name;

  // Whatever the read sizes, and from several readers at once, the stream is the file.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{5} << 20}) {
    auto r = Plan::reader(*plan);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_all(*r, step), expected) << step;
  }
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. Each has its own reader over the shared plan. A reader that fails to open leaves its
  // slot empty, and the comparison below fails.
  std::vector<Bytes> got(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = Plan::reader(*plan);
      if (r.ok()) got[i] = read_all(*r, 13 + i);
    });
  }
  for (auto& t : threads) t.join();
  for (const Bytes& g : got) EXPECT_EQ(g, expected);

  uint64_t last = 0;
  std::vector<std::string> lines;
  auto digest = Plan::sha256_hex(*plan, last, [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(*digest, sha256_of(expected));
  // The copy is far smaller than 64 MiB, so only the closing line appears.
  EXPECT_EQ(lines, std::vector<std::string>{"  · fingerprinting the repaired copy 100%"});
  EXPECT_EQ(last, 100u);
  lines.clear();
  // `last` is still 100 from the first run, so no progress is reported again; the digest does not
  // depend on it.
  EXPECT_EQ(Plan::sha256_hex(*plan, last, [&](std::string l) { lines.push_back(std::move(l)); }).value(),
            sha256_of(expected));
  EXPECT_TRUE(lines.empty());
}

// 32 is what inspect assumes when the file has no alignment entry; 64 has to be stated in one.
INSTANTIATE_TEST_SUITE_P(Alignments, GgufRepairAligned, ::testing::Values(32, 64));

// The test builds of the executable accept the synthetic community upload by its digests:
// the writer's output and its repair must still be those files.
TEST_F(GgufRepair, TheTestBuildsCommunityUploadIsTheFileItsDigestsName) {
  const Bytes upload = community_upload();
  EXPECT_EQ(sha256_of(upload), ORMEK_TOP_TEST_UPLOAD_SHA256);
  auto inspected = Plan::inspect(put(upload, "sha256-" + sha256_of(upload)));
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ(inspected->block_count, 41u);
  EXPECT_EQ(inspected->nextn_predict_layers, 1u);
  auto plan = Plan::drop_mtp(std::move(inspected).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  uint64_t last = 0;
  auto digest = Plan::sha256_hex(*plan, last, {});
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(*digest, ORMEK_TOP_TEST_REPAIRED_SHA256);
  // The repaired file written directly has the same digest as the streamed repair, so both ways
  // lead to the same bytes.
  EXPECT_EQ(sha256_of(community_repaired()), ORMEK_TOP_TEST_REPAIRED_SHA256);
}

TEST_F(GgufRepair, RepairRefusals) {
  File llama = qwen_file(32, true);
  // The name is compared with its case, so "Qwen35" is not "qwen35".
  llama.entries[0] = sval("general.architecture", "Qwen35");
  File no_mtp = qwen_file(32, true);
  no_mtp.entries[4] = ival("qwen35.nextn_predict_layers", U32, 0);
  File two_mtp = qwen_file(32, true);
  two_mtp.entries[4] = ival("qwen35.nextn_predict_layers", U8, 2);
  File one_block = qwen_file(32, true);
  // With a single block, dropping the last one would leave no model.
  one_block.entries[2] = ival("qwen35.block_count", U64, 1);
  File float_blocks = qwen_file(32, true);
  float_blocks.entries[2] = {"qwen35.block_count", F32, le_bytes(0x42240000, 4)};  // 41.0f
  File no_block_40 = qwen_file(32, true);
  // 42 blocks make blk.41 the last one, and the file has no tensor of that name. The repair
  // refuses rather than drop nothing.
  no_block_40.entries[2] = ival("qwen35.block_count", I32, 42);
  File bool_again = qwen_file(32, true);
  // The first entry is still a good integer. The second one with the same key is enough for a
  // refusal.
  bool_again.entries.push_back(ival("qwen35.block_count", BOOL, 1));
  File text_again = qwen_file(32, true);
  text_again.entries.push_back(sval("qwen35.nextn_predict_layers", "1"));
  struct Case {
    File file;
    std::string error;
  } cases[] = {
      {llama, "architecture `Qwen35` — the MTP repair is proven only for [\"qwen35\"]"},
      {no_mtp, "0 MTP layers declared; the repair handles exactly one"},
      {two_mtp, "2 MTP layers declared; the repair handles exactly one"},
      {one_block, "block_count missing or too small"},
      {float_blocks, "block_count missing or too small"},
      {no_block_40, "no tensors named blk.41.* although nextn_predict_layers = 1"},
      {bool_again, "qwen35.block_count is not an integer key"},
      {text_again, "qwen35.nextn_predict_layers is not an integer key"},
  };
  // None of the expected texts starts with "inspect: ", so all these files pass inspect and are
  // refused by drop_mtp.
  for (const Case& c : cases) EXPECT_EQ(repair_error(c.file), c.error);

  // A kept tensor behind an extent that is no multiple of the alignment (only a plan changed
  // by hand has one: inspect refuses unaligned offsets).
  auto plan = Plan::inspect(put(write_gguf(qwen_file(32, true))));
  ASSERT_TRUE(plan.ok());
  // token_embd.weight one byte later: output.weight before it in the data now ends unaligned.
  plan->tensors[0].offset += 1;
  EXPECT_EQ(Plan::drop_mtp(std::move(plan).value()).error(), "tensor token_embd.weight would land unaligned");
}

TEST_F(GgufRepair, ASourceCutAfterPlanningFailsTheStreamAndTheFingerprint) {
  const std::string path = put(write_gguf(qwen_file(32, true)));
  auto plan = Plan::drop_mtp(Plan::inspect(path).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  // file_len is the length seen by inspect. The plan still counts on the 40 bytes that are now
  // gone.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(plan->file_len - 40)), 0);

  auto r = Plan::reader(*plan);
  // Opening succeeds, as the cut shows only when the stream reaches the missing bytes.
  ASSERT_TRUE(r.ok());
  Bytes buf(64);
  std::string error;
  // The bound keeps a reader that neither fails nor ends from hanging the test.
  for (int i = 0; i < 10000 && error.empty(); ++i) {
    auto got = r->read(buf);
    if (!got.ok()) error = got.error();
    else if (*got == 0) break;
  }
  EXPECT_EQ(error, "unexpected end of file");
  uint64_t last = 0;
  // The reader reports the bare fault; the fingerprint puts the path in front.
  EXPECT_EQ(Plan::sha256_hex(*plan, last, {}).error(), "reading " + path + ": unexpected end of file");

  fs::remove(path);
  // Each reader opens the source by its path, so a removed file fails here and not at the first
  // read.
  EXPECT_EQ(Plan::reader(*plan).error(), path + ": No such file or directory");
}

TEST_F(GgufRepair, FingerprintChecksThePlannedLength) {
  auto plan = Plan::drop_mtp(Plan::inspect(put(write_gguf(qwen_file(64, true)))).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  const uint64_t len = plan->total_len;
  // The stream still yields its real length. The fingerprint counts the bytes it hashed and
  // returns an error instead of a digest when they differ from the plan.
  plan->total_len = len + 1;
  uint64_t last = 0;
  EXPECT_EQ(Plan::sha256_hex(*plan, last, {}).error(),
            "read " + std::to_string(len) + " bytes, planned " + std::to_string(len + 1));
}

TEST_F(GgufRepair, FingerprintProgressComesOncePerQuarterEvery64MiB) {
  // A 200 MiB copy: the checks after 64, 128 and 192 MiB (plus the small header) fall in
  // quarters 1, 2 and 3, the end in quarter 4. The data is a hole in a sparse file.
  File f = qwen_file(32, true);
  Bytes head = write_gguf(f);
  const std::string path = put(head);
  auto small = Plan::drop_mtp(Plan::inspect(path).value());
  ASSERT_TRUE(small.ok());
  // Extending the file lengthens the data of its last tensor, so the repaired copy grows by the
  // same number of bytes. The first plan serves only to learn how much is missing to 200 MiB.
  const uint64_t grow = (uint64_t{200} << 20) - small->total_len;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + grow)), 0);
  // Planned anew, because the lengths in a plan are those of the file when it was inspected.
  auto plan = Plan::drop_mtp(Plan::inspect(path).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->total_len, uint64_t{200} << 20);

  uint64_t last = 0;
  std::vector<std::string> lines;
  auto digest = Plan::sha256_hex(*plan, last, [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_TRUE(digest.ok()) << digest.error();
  // 64, 128 and 192 of 200 MiB are 32, 64 and 96 percent. Divided by 25 these give quarters 1, 2
  // and 3, each higher than the one before, so each prints a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"  · fingerprinting the repaired copy 32%",
                                             "  · fingerprinting the repaired copy 64%",
                                             "  · fingerprinting the repaired copy 96%",
                                             "  · fingerprinting the repaired copy 100%"}));
  // The counter is the caller's: starting in the second quarter skips the first line.
  last = 50;
  lines.clear();
  ASSERT_TRUE(Plan::sha256_hex(*plan, last, [&](std::string l) { lines.push_back(std::move(l)); }).ok());
  // 50 is in quarter 2, as 64 percent is, so neither 32 nor 64 percent prints; the lines for 96
  // and 100 percent remain.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
