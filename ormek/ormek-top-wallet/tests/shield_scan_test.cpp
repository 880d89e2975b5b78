// The shielded scanner's page logic: the tags frame and the JSON answers as the node sends
// them (and as it must not), candidate ranges, and the pool's trial opening against the
// note stores' own single-threaded scan.
#include "ormek_top_wallet/shield_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace {

namespace scan = ormek_top::shield_scan;
using scan::ScanError;

// Takes value() without a check, so the text must be well-formed hex.
std::vector<uint8_t> hexb(std::string_view h) { return vesk_core::hex_decode(h).value(); }

// Wraps a body as if it had come uncoded, so wire_size equals the body's length. Despite the name,
// status can be any code. Binary bodies must be passed as std::string, because a plain C string
// would end at the first zero byte.
scan::Fetched ok_answer(std::string_view body, uint16_t status = 200) {
  return {std::vector<uint8_t>(body.begin(), body.end()), body.size(), status};
}

// Written out by hand from the packed layout: "ORT1", epoch 3, from 5, total 9, count 2,
// then (kind, tag, key) records: kind 2 tag 0x5a key 01.., kind 0 key zero.
constexpr std::string_view kFrameHeader =
    "4f525431"                          // magic
    "03000000"                          // epoch 3
    "0500000000000000"                  // from 5
    "0900000000000000"                  // total 9
    "02000000";                         // count 2
// Each record is 1 + 1 + 32 = 34 bytes, or 68 hex digits, and MalformedFramesAreRefused cuts the
// first one out at that length.
constexpr std::string_view kRecords =
    "025a0101010101010101010101010101010101010101010101010101010101010101"
    "00000000000000000000000000000000000000000000000000000000000000000000";

TEST(ShieldScanTags, FrameFieldsAreReadLittleEndian) {
  const auto body = hexb(std::string(kFrameHeader) + std::string(kRecords));
  auto f = scan::decode_tag_frame(body, 3);
  ASSERT_TRUE(f.ok()) << scan::message(f.error());
  // The bytes 03 00 00 00 give 3; read in the other byte order they would give 50331648.
  EXPECT_EQ(f->epoch, 3u);
  EXPECT_EQ(f->from, 5u);
  EXPECT_EQ(f->total, 9u);
  ASSERT_EQ(f->entries.size(), 2u);
  EXPECT_EQ(f->entries[0].kind, 2);
  EXPECT_EQ(f->entries[0].view_tag, 0x5a);
  // The last byte of the key shows that the record is read to its end and the next one starts in
  // the right place.
  EXPECT_EQ(f->entries[0].eph_pk[31], 1);
  EXPECT_EQ(f->entries[1].kind, 0);
}

TEST(ShieldScanTags, MalformedFramesAreRefused) {
  const std::string rec0(kRecords.substr(0, 68));
  struct Case {
    const char* what;
    std::string hex;
    uint32_t epoch;
    ScanError error;
  };
  // The frame's length must be exactly what its count announces, so one record less and one byte
  // more are both refused. 8 + 2 = 10 is past the total of 9. In the overflow case 2^64 - 1 plus 1
  // wraps to 0, which a plain comparison with the total would let through. An empty page at 5 of 9
  // is an error of its own, since asking again from 5 would not get any further.
  const Case cases[] = {
      {"shorter than the header", "4f52543103000000", 3, ScanError::BadTagFrame},
      {"another magic", "4f525432" + std::string(kFrameHeader.substr(8)) + std::string(kRecords), 3,
       ScanError::BadTagFrame},
      {"one record short", std::string(kFrameHeader) + rec0, 3, ScanError::BadTagFrame},
      {"one byte extra", std::string(kFrameHeader) + std::string(kRecords) + "00", 3, ScanError::BadTagFrame},
      {"from + count past total",
       "4f52543103000000" "0800000000000000" "0900000000000000" "02000000" + std::string(kRecords), 3,
       ScanError::BadTagFrame},
      {"from + count overflows",
       "4f52543103000000" "ffffffffffffffff" "ffffffffffffffff" "01000000" + rec0, 3, ScanError::BadTagFrame},
      {"another epoch", std::string(kFrameHeader) + std::string(kRecords), 4, ScanError::OtherEpoch},
      {"no entries below the total", "4f52543103000000" "0500000000000000" "0900000000000000" "00000000", 3,
       ScanError::NoAdvance},
  };
  for (const auto& c : cases) {
    auto f = scan::decode_tag_frame(hexb(c.hex), c.epoch);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
  }
  // No entries at the end of the epoch is a complete page.
  auto done = scan::decode_tag_frame(hexb("4f52543103000000" "0900000000000000" "0900000000000000" "00000000"), 3);
  // Position and total are both 9 here, so there is nothing left to hand out and the empty page is
  // no lack of progress.
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->entries.empty());
}

TEST(ShieldScanTags, AnswersThatAreNoFrameFallBackOrFail) {
  // The frame holds zero bytes, so the string is built from iterators and keeps its full length.
  const std::string frame_bytes = [] {
    auto b = hexb(std::string(kFrameHeader) + std::string(kRecords));
    return std::string(b.begin(), b.end());
  }();
  struct Case {
    const char* what;
    std::string body;
    uint16_t status;
    std::optional<scan::TagsAnswer::Kind> kind;  // none: the cycle fails
  };
  // Fallback means that the node does not serve frames, and the scan can go on another way. The
  // status is looked at first, so even a good frame behind a 500 falls back. A refusal with
  // "ok":false, or a body that starts with the magic and then breaks off, fails the cycle: such a
  // node does know the route.
  const Case cases[] = {
      {"frame", frame_bytes, 200, scan::TagsAnswer::Kind::Frame},
      {"not found", "not found", 404, scan::TagsAnswer::Kind::Fallback},
      {"a frame behind a 500", frame_bytes, 500, scan::TagsAnswer::Kind::Fallback},
      {"an html page", "<html>ok</html>", 200, scan::TagsAnswer::Kind::Fallback},
      {"three bytes", "ORT", 200, scan::TagsAnswer::Kind::Fallback},
      {"json without ok false", R"({"ok":true})", 200, scan::TagsAnswer::Kind::Fallback},
      {"the unknown-epoch refusal", R"({"epoch":2,"error":"no such epoch 3; live epoch is 2","ok":false})", 200,
       std::nullopt},
      {"magic then garbage", "ORT1garbage", 200, std::nullopt},
  };
  // The frame in the table is for epoch 3, the epoch asked for here; another number would turn
  // that case into an error.
  for (const auto& c : cases) {
    auto a = scan::read_tags_answer(ok_answer(c.body, c.status), 3);
    ASSERT_EQ(a.ok(), c.kind.has_value()) << c.what;
    if (c.kind) {
      EXPECT_EQ(a->kind, *c.kind) << c.what;
    }
  }
}

TEST(ShieldScanTags, CandidatesFollowKindAndViewTag) {
  // Aggregate initialisation sets the first byte to 7 and the rest to zero.
  const std::array<uint8_t, 32> seed{7};
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(seed);
  // A real envelope sealed to the identity supplies a key and the tag that goes with it.
  auto sealed = vesk_swarm_secret::seal_with_view_tag(vesk_core::as_bytes(std::string_view("note")), identity.pk);
  ASSERT_TRUE(sealed.ok());
  const auto eph = vesk_core::hex_decode_array<32>(sealed->envelope.eph_pk).value();
  scan::TagFrame f;
  f.from = 100;
  f.total = 200;
  // An entry's position is from plus its index. The tag decides only for kind 2; kind 0 has
  // nothing to open and is left out, while kinds 1, 3 and unknown ones stay candidates because
  // nothing rules them out.
  f.entries = {
      {eph, 0, sealed->view_tag},                   // 100: no envelope
      {eph, 2, sealed->view_tag},                   // 101: our tag
      {eph, 2, uint8_t(sealed->view_tag ^ 0x01)},   // 102: another tag
      {eph, 1, 0},                                  // 103: envelope without a tag
      {{}, 3, 0},                                   // 104: unreadable envelope
      {{}, 7, 0},                                   // 105: a kind we do not know
  };
  EXPECT_EQ(scan::tag_candidates(f, identity), (std::vector<uint64_t>{101, 103, 104, 105}));
}

// Frames of several chunks, cut at and beside the chunk size: handed out a chunk at a time
// the candidates are those of one thread checking every entry in order; a check run left
// early stops cleanly. A frame that ends its epoch hands its last entries out in smaller
// chunks; one with more of the epoch behind it, in whole chunks only.
TEST(ShieldScanTags, ChunkedChecksGiveTheSerialCandidates) {
  const std::array<uint8_t, 32> seed{7};
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(seed);
  constexpr size_t kChunk = scan::TagChecks::kChunk;
  constexpr size_t kTailChunk = scan::TagChecks::kTailChunk;
  for (const bool ends_epoch : {false, true})
  for (const size_t n : {size_t(0), size_t(1), kChunk, kChunk + 1, 20 * kChunk + 3}) {
    scan::TagFrame f;
    f.from = 40;
    // A frame that ends its epoch has from + n equal to total; the other leaves 1000 entries
    // behind it.
    f.total = 40 + n + (ends_epoch ? 0 : 1000);
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < n; ++i) {
      scan::TagEntry e;
      e.eph_pk.fill(uint8_t(i * 7 + 1));
      // The fill byte i * 7 + 1 repeats after 256 entries. Putting i >> 8 into byte 1 keeps the
      // key of entry 256 different from that of entry 0.
      e.eph_pk[1] = uint8_t(i >> 8);
      // Multiples of 5 carry no envelope, the remaining multiples of 11 an envelope without a tag,
      // and the others a tag. Entry 55 is a multiple of both and gets kind 0.
      e.kind = i % 5 == 0 ? 0 : i % 11 == 0 ? 1 : 2;
      const uint8_t tag = vesk_swarm_secret::view_tag(identity, e.eph_pk);
      // Every third entry gets its true tag; flipping the top bit makes the others certain to
      // fail.
      e.view_tag = i % 3 == 0 ? tag : uint8_t(tag ^ 0x80);
      // Entry 3 is tagged and matches, so position 43 is expected; entry 11 has no tag, so 51 is
      // expected too. Entry 15 has a matching tag but kind 0, and stays out.
      if (e.kind == 1 || (e.kind == 2 && i % 3 == 0)) expected.push_back(f.from + i);
      f.entries.push_back(e);
    }
    std::vector<uint64_t> got;
    scan::TagChecks checks(f, identity);
    size_t chunks = 0;
    uint64_t before = 0;
    bool small = false;
    // next appends to got and returns false once no chunk is left, so an empty frame does not
    // enter the loop.
    while (checks.next(got)) {
      ++chunks;
      const uint64_t now = checks.checked();
      if (!ends_epoch) {
        // After c chunks, c * kChunk entries have been checked, or n when the last chunk is a
        // partial one.
        EXPECT_EQ(now, std::min(n, chunks * kChunk)) << n;
      } else {
        // Whole chunks from the start, then small ones only, at least over the last whole
        // chunk's worth.
        EXPECT_GT(now, before) << n;
        // Once a small chunk has been seen the flag stays set, so a whole chunk after a small one
        // would fail the next check.
        small = small || now - before < kChunk;
        EXPECT_EQ(now - before, small ? std::min(kTailChunk, n - before) : kChunk) << n;
        // A whole chunk is allowed only while more than one chunk's worth remains. A frame of
        // exactly kChunk entries is therefore handed out in small pieces from the start.
        EXPECT_TRUE(small || n - before > kChunk) << n;
      }
      // Every candidate below the entries given so far is out, none above.
      EXPECT_EQ(std::count_if(expected.begin(), expected.end(), [&](uint64_t p) { return p < f.from + now; }),
                std::ptrdiff_t(got.size())) << n;
      before = now;
    }
    EXPECT_EQ(checks.checked(), n);
    // The division rounds up: kChunk + 1 entries need two chunks.
    EXPECT_TRUE(ends_epoch || chunks == (n + kChunk - 1) / kChunk) << n;
    EXPECT_EQ(got, expected) << n;
    EXPECT_EQ(scan::tag_candidates(f, identity), expected) << n;
    std::vector<uint64_t> first;
    scan::TagChecks left(f, identity);
    (void)left.next(first);
  }
}

// The ruling of a range: only tagged entries whose tag failed are ruled out (no envelope,
// no tag or a matching tag never are), and positions outside the frame carry nothing.
TEST(ShieldScanTags, RulingMarksOnlyTaggedEntriesThatFailed) {
  const std::array<uint8_t, 32> seed{7};
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(seed);
  scan::TagFrame f;
  f.from = 100;
  f.total = 300;
  // 100: no envelope, 101: no tag, 102: tag matches, 103: tag fails, 104: tag fails.
  const uint8_t kinds[] = {0, 1, 2, 2, 2};
  for (size_t i = 0; i < 5; ++i) {
    scan::TagEntry e;
    e.eph_pk.fill(uint8_t(i + 9));
    e.kind = kinds[i];
    const uint8_t tag = vesk_swarm_secret::view_tag(identity, e.eph_pk);
    // Entries 3 and 4 get a tag off by one bit, entry 2 the true one. Entries 0 and 1 carry 0,
    // which must play no part because their kinds have no tag.
    e.view_tag = i >= 3 ? uint8_t(tag ^ 1) : e.kind == 2 ? tag : 0;
    f.entries.push_back(e);
  }
  scan::TagChecks checks(f, identity);
  std::vector<uint64_t> got;
  // The whole frame is checked before a ruling is asked for, so each tagged entry has its result
  // by then.
  while (checks.next(got)) {
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{101, 102}));
  // A 16-leaf block from 96 reaches before the frame and past its end.
  const auto r = checks.ruling({96, 112});
  ASSERT_EQ(r.entries.size(), 16u);
  EXPECT_EQ(r.ruled_out, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  for (size_t p = 100; p < 105; ++p) EXPECT_EQ(r.entries[p - 96].eph_pk, f.entries[p - 100].eph_pk) << p;
  EXPECT_EQ(r.entries[0].eph_pk, scan::Wire32{});
  // An empty range gives an empty ruling.
  EXPECT_TRUE(checks.ruling({103, 103}).ruled_out.empty());
}

TEST(ShieldScanTags, CandidateBlocksBecomeMergedRanges) {
  using R = scan::LeafRange;
  // Blocks 0, 1 and 2 of an epoch of 45 leaves: one request for 0..45.
  EXPECT_EQ(scan::candidate_ranges(std::vector<uint64_t>{5, 20, 40}, 45), (std::vector<R>{{0, 45}}));
  // Two candidates in one block, then a gap.
  EXPECT_EQ(scan::candidate_ranges(std::vector<uint64_t>{1, 2, 70}, 1000), (std::vector<R>{{0, 16}, {64, 80}}));
  // Every block of 5000 leaves: ranges of at most 4096 leaves.
  std::vector<uint64_t> all;
  for (uint64_t p = 0; p < 5000; p += 16) all.push_back(p);
  // 4096 is a multiple of 16, so the cut falls between blocks and none is asked for twice; the
  // rest ends at 5000, not at the block's end 5008.
  EXPECT_EQ(scan::candidate_ranges(all, 5000), (std::vector<R>{{0, 4096}, {4096, 5000}}));
  EXPECT_TRUE(scan::candidate_ranges(std::vector<uint64_t>{}, 10).empty());
}

// One leaf in lower case and one in upper case, so that both spellings of hex are read; their
// first bytes, 0xaa and 0xbb, tell them apart.
constexpr std::string_view kLeafA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kLeafB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A page that passes the checks of "ok" and of epoch 2; the caller supplies the rest of the
// members. Tests using it have to ask for epoch 2.
std::string leaves_json(std::string_view fields) {
  return "{\"ok\":true,\"epoch\":2,\"live_epoch\":2,\"capacity\":32768," + std::string(fields) + "}";
}

TEST(ShieldScanLeaves, PagesAreReadOrRefused) {
  const std::string two = "\"leaves\":[\"" + std::string(kLeafA) + "\",\"" + std::string(kLeafB) + "\"]";
  {
    auto p = scan::read_leaves_page(
        ok_answer(leaves_json("\"from\":4,\"total\":9,\"generation\":\"v7\"," + two +
                              ",\"ciphertexts\":[null,\"c1\",5,\"c2\"]")),
        2);
    ASSERT_TRUE(p.ok()) << scan::message(p.error());
    EXPECT_EQ(p->from, 4u);
    EXPECT_EQ(p->total, 9u);
    ASSERT_EQ(p->leaves.size(), 2u);
    EXPECT_EQ(p->leaves[1][0], 0xbb);  // upper-case hex is taken
    // null and 5 are skipped without a placeholder, so an index into ciphertexts is not an index
    // into the array the node sent.
    EXPECT_EQ(p->ciphertexts, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_TRUE(p->v7);
  }
  struct Case {
    const char* what;
    scan::Fetched answer;
    ScanError error;
  };
  // Positions and totals must be written as plain integers: 0.0 and 2e0 are refused although their
  // values are whole. 18446744073709551616 is 2^64, one more than 64 bits hold. Two leaves from
  // position 1 end at 3, past a total of 2, and from 2^64 - 1 the end would wrap around, so the
  // check must not depend on a plain sum.
  const Case cases[] = {
      {"status 502", ok_answer(leaves_json("\"from\":0,\"total\":2," + two), 502), ScanError::Status},
      {"not json", ok_answer("{\"ok\":true"), ScanError::NotJson},
      {"refusal", ok_answer(R"({"ok":false,"epoch":2,"error":"no such epoch 7; live epoch is 2"})"),
       ScanError::Refused},
      {"ok as text", ok_answer(R"({"ok":"true","epoch":2,"from":0,"total":0,"leaves":[]})"), ScanError::Refused},
      {"another epoch", ok_answer(R"({"ok":true,"epoch":1,"from":0,"total":0,"leaves":[]})"), ScanError::OtherEpoch},
      {"from as text", ok_answer(leaves_json("\"from\":\"0\",\"total\":2," + two)), ScanError::BadLeavesPage},
      {"from with a fraction", ok_answer(leaves_json("\"from\":0.0,\"total\":2," + two)), ScanError::BadLeavesPage},
      {"total with an exponent", ok_answer(leaves_json("\"from\":0,\"total\":2e0," + two)), ScanError::BadLeavesPage},
      {"negative total", ok_answer(leaves_json("\"from\":0,\"total\":-2," + two)), ScanError::BadLeavesPage},
      {"from beyond 64 bits", ok_answer(leaves_json("\"from\":18446744073709551616,\"total\":2," + two)),
       ScanError::BadLeavesPage},
      {"no leaves", ok_answer(leaves_json("\"from\":0,\"total\":2")), ScanError::BadLeavesPage},
      {"a short leaf", ok_answer(leaves_json("\"from\":0,\"total\":2,\"leaves\":[\"abcd\"]")),
       ScanError::BadLeavesPage},
      {"a leaf that is no text", ok_answer(leaves_json("\"from\":0,\"total\":2,\"leaves\":[1]")),
       ScanError::BadLeavesPage},
      {"past the total", ok_answer(leaves_json("\"from\":1,\"total\":2," + two)), ScanError::PageOverrun},
      {"past 2^64", ok_answer(leaves_json("\"from\":18446744073709551615,\"total\":18446744073709551615," + two)),
       ScanError::PageOverrun},
  };
  // The table's pages name epoch 2 unless the epoch is the point of the case, so each one fails
  // for the reason in its label.
  for (const auto& c : cases) {
    auto p = scan::read_leaves_page(c.answer, 2);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.error) << c.what;
  }
}

// Pages in the forms a node must not send as much as those it does. The reading keeps
// Boost.JSON's verdicts on the whole body (grammar, nesting depth, UTF-8 and surrogates,
// number forms) and its rule for a repeated key: the last one holds.
TEST(ShieldScanLeaves, OddPagesReadAsTheirJsonSays) {
  const std::string a = "\"" + std::string(kLeafA) + "\"";
  const std::string b = "\"" + std::string(kLeafB) + "\"";
  // The members that most cases share. A case that repeats one of them in its own part relies on
  // the last value winning.
  const std::string head = R"("ok":true,"epoch":2,"from":0,"total":9,)";
  auto page = [&](std::string_view rest) { return "{" + head + std::string(rest) + "}"; };
  std::string long_text;
  // 300 runs of 97 letters plus a newline, a quote and a backslash make 30000 characters, with
  // escapes spread over the whole length.
  for (int i = 0; i < 300; ++i) long_text += std::string(97, char('a' + i % 26)) + "\n\"\\";
  std::string long_json;
  // Escaped by hand, not with Boost.JSON, so the expected text does not depend on the library that
  // reads it.
  for (const char c : long_text) long_json += c == '\n' ? "\\n" : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : std::string(1, c);
  // The page object is a level itself, so nested(31) reaches depth 32, which is accepted, and
  // nested(32) reaches 33, which is not.
  auto nested = [](int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); };
  struct Want {
    uint64_t from;
    // One byte is enough here, because the leaves used start with 0xaa or 0xbb.
    std::vector<uint8_t> leaves;  // the first byte of each leaf
    std::vector<std::string> texts;
    bool v7;
  };
  auto leaves = [](std::vector<uint8_t> l) { return Want{0, std::move(l), {}, false}; };
  auto texts = [](std::vector<std::string> t) { return Want{0, {}, std::move(t), false}; };
  const Want none{0, {}, {}, false};
  const Want v7{0, {}, {}, true};
  const std::vector<uint8_t> ab{0xaa, 0xbb};
  struct Case {
    const char* what;
    std::string body;
    // With an error the want column is not looked at, and none merely fills the place.
    std::optional<ScanError> error;
    Want want;
  };
  // The exponent limits are those of int after the digits are scaled. 1.5e-2147483647 has one
  // decimal, which brings the exponent to -2147483648 and still fits; 1.55 has two, which brings
  // it to -2147483649 and does not. 1e400 is valid JSON, so as a total it is a bad page and not
  // bad JSON. From 2^64 - 2, two leaves end at 2^64, past any total that can be written.
  const Case cases[] = {
      // Accepted.
      {"escaped keys", R"({"o\u006b":true,"epoch":2,"from":0,"total":9,"leave\u0073":[)" + a + "," + b + "]}",
       std::nullopt, leaves(ab)},
      {"a leaf with an escape", page(R"("leaves":["\u0061)" + std::string(kLeafA.substr(1)) + "\"]"), std::nullopt,
       leaves({0xaa})},
      {"escaped texts", page("\"leaves\":[]," + std::string(R"("ciphertexts":["c\"1","\u00e9","x\\y","\ud83d\ude00"])")),
       std::nullopt, texts({"c\"1", "\xc3\xa9", "x\\y", "\xf0\x9f\x98\x80"})},
      {"a long text full of escapes", page("\"leaves\":[],\"ciphertexts\":[\"" + long_json + "\"]"), std::nullopt,
       texts({long_text})},
      {"the last leaves hold", page("\"leaves\":[1],\"leaves\":[" + a + "]"), std::nullopt, leaves({0xaa})},
      {"the last ok holds", R"({"ok":false,"epoch":2,"from":0,"total":9,"leaves":[],"ok":true})", std::nullopt, none},
      {"the last epoch holds", R"({"epoch":1,"ok":true,"from":0,"total":9,"leaves":[],"epoch":2})", std::nullopt, none},
      {"the last from holds", page(R"("from":"x","leaves":[],"from":3)"), std::nullopt, Want{3, {}, {}, false}},
      {"the last texts hold", page(R"("ciphertexts":["x"],"leaves":[],"ciphertexts":["y","z"])"), std::nullopt,
       texts({"y", "z"})},
      {"the last generation holds", page(R"("generation":"v7","leaves":[],"generation":"v1")"), std::nullopt, none},
      {"v7 given last", page(R"("generation":"v1","leaves":[],"generation":"v7")"), std::nullopt,
       v7},
      {"v7 escaped", page(R"("generation":"\u0076\u0037","leaves":[])"), std::nullopt, v7},
      {"V7 is not v7", page(R"("generation":"V7","leaves":[])"), std::nullopt, none},
      {"v7 as a list", page(R"("generation":["v7"],"leaves":[])"), std::nullopt, none},
      {"-0 is zero", R"({"ok":true,"epoch":2,"from":-0,"total":9,"leaves":[]})", std::nullopt, none},
      {"the same names deeper down",
       page(R"("x":{"ok":false,"epoch":1,"from":"y","leaves":[1],"generation":"v7"},"y":[{"leaves":7}],"leaves":[)" + a +
            "]"),
       std::nullopt, leaves({0xaa})},
      {"white space around", " \r\n\t" + page("\"leaves\":[]") + "\n ", std::nullopt, none},
      {"texts that are no list", page(R"("leaves":[],"ciphertexts":"c")"), std::nullopt, none},
      {"only the list's own texts", page(R"("leaves":[],"ciphertexts":[["n"],{"k":"v"},"t",null,"u"])"), std::nullopt,
       texts({"t", "u"})},
      {"32 levels deep", page("\"leaves\":[],\"ciphertexts\":" + nested(31)), std::nullopt, none},
      {"raw UTF-8 and DEL", page("\"leaves\":[],\"ciphertexts\":[\"\xf0\x9f\x98\x80\xef\xbf\xbf\x7f\"]"), std::nullopt,
       texts({"\xf0\x9f\x98\x80\xef\xbf\xbf\x7f"})},
      {"an exponent just inside int", page(R"("leaves":[],"x":1.5e-2147483647,"y":1e2147483647)"), std::nullopt, none},
      // Refused or malformed.
      {"an empty body", "", ScanError::NotJson, none},
      {"data after the page", page("\"leaves\":[]") + " x", ScanError::NotJson, none},
      {"two pages", page("\"leaves\":[]") + page("\"leaves\":[]"), ScanError::NotJson, none},
      {"a trailing comma", page("\"leaves\":[],"), ScanError::NotJson, none},
      {"a comment", page("\"leaves\":[] /* c */"), ScanError::NotJson, none},
      {"33 levels deep", page("\"leaves\":[],\"ciphertexts\":" + nested(32)), ScanError::NotJson, none},
      {"bad UTF-8 in a text", page("\"leaves\":[],\"ciphertexts\":[\"\xff\"]"), ScanError::NotJson, none},
      {"a lone surrogate", page(R"("leaves":[],"ciphertexts":["\ud800"])"), ScanError::NotJson, none},
      {"a raw control character", page("\"leaves\":[],\"ciphertexts\":[\"a\x01\"]"), ScanError::NotJson, none},
      {"a leading zero", R"({"ok":true,"epoch":2,"from":01,"total":9,"leaves":[]})", ScanError::NotJson, none},
      {"NaN", page(R"("leaves":[],"x":NaN)"), ScanError::NotJson, none},
      {"an exponent past int", page(R"("leaves":[],"x":1e2147483648)"), ScanError::NotJson, none},
      {"an exponent past int with the digits' scale", page(R"("leaves":[],"x":1.55e-2147483647)"),
       ScanError::NotJson, none},
      {"an overlong character", page("\"leaves\":[],\"ciphertexts\":[\"\xc0\x80\"]"), ScanError::NotJson, none},
      {"a surrogate in UTF-8", page("\"leaves\":[],\"ciphertexts\":[\"\xed\xa0\x80\"]"), ScanError::NotJson, none},
      {"past U+10FFFF", page("\"leaves\":[],\"ciphertexts\":[\"\xf4\x90\x80\x80\"]"), ScanError::NotJson, none},
      {"the last ok false", page(R"("leaves":[],"ok":false)"), ScanError::Refused, none},
      {"ok as 1", R"({"ok":1,"epoch":2,"from":0,"total":9,"leaves":[]})", ScanError::Refused, none},
      {"a list at the top", "[" + page("\"leaves\":[]") + "]", ScanError::Refused, none},
      {"a text at the top", "\"ok\"", ScanError::Refused, none},
      {"the last epoch another", page(R"("leaves":[],"epoch":3)"), ScanError::OtherEpoch, none},
      {"no epoch", R"({"ok":true,"from":0,"total":9,"leaves":[]})", ScanError::BadLeavesPage, none},
      {"the epoch a fraction", R"({"ok":true,"epoch":2.0,"from":0,"total":9,"leaves":[]})", ScanError::BadLeavesPage, none},
      {"a total past any double", R"({"ok":true,"epoch":2,"from":0,"total":1e400,"leaves":[]})",
       ScanError::BadLeavesPage, none},
      {"the last leaves malformed", page("\"leaves\":[" + a + "],\"leaves\":[1]"), ScanError::BadLeavesPage, none},
      {"the last from a text", page(R"("leaves":[],"from":"0")"), ScanError::BadLeavesPage, none},
      {"leaves in a list", page("\"leaves\":[[" + a + "]]"), ScanError::BadLeavesPage, none},
      {"a leaf in an object", page("\"leaves\":[{\"l\":" + a + "}]"), ScanError::BadLeavesPage, none},
      {"a null leaf", page("\"leaves\":[" + a + ",null]"), ScanError::BadLeavesPage, none},
      {"a leaf of 63", page("\"leaves\":[\"" + std::string(kLeafA.substr(1)) + "\"]"), ScanError::BadLeavesPage, none},
      {"a leaf of 65", page("\"leaves\":[\"a" + std::string(kLeafA) + "\"]"), ScanError::BadLeavesPage, none},
      {"a leaf of 65 with an escape", page("\"leaves\":[\"" + std::string(kLeafA) + "\\u0061\"]"),
       ScanError::BadLeavesPage, none},
      {"a long escaped leaf", page("\"leaves\":[\"" + long_json + "\"]"), ScanError::BadLeavesPage, none},
      {"a leaf not hex", page("\"leaves\":[\"g" + std::string(kLeafA.substr(1)) + "\"]"), ScanError::BadLeavesPage, none},
      {"leaves as an object", page(R"("leaves":{})"), ScanError::BadLeavesPage, none},
      {"leaves as a text", page("\"leaves\":" + a), ScanError::BadLeavesPage, none},
      {"a count to the last position",
       R"({"ok":true,"epoch":2,"from":18446744073709551614,"total":18446744073709551615,"leaves":[)" + a + "," + b + "]}",
       ScanError::PageOverrun, none},
  };
  for (const auto& c : cases) {
    auto p = scan::read_leaves_page(ok_answer(c.body), 2);
    if (c.error) {
      // A page that was read in spite of the expected error compares as nullopt, so the check
      // fails with the case's name and no absent error is touched.
      EXPECT_EQ(p.ok() ? std::nullopt : std::optional(p.error()), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.what << ": " << scan::message(p.error());
    EXPECT_EQ(p->from, c.want.from) << c.what;
    // Each accepted case gives a total of 9, including those that write out their own members.
    EXPECT_EQ(p->total, 9u) << c.what;
    std::vector<uint8_t> firsts;
    for (const auto& l : p->leaves) firsts.push_back(l[0]);
    EXPECT_EQ(firsts, c.want.leaves) << c.what;
    EXPECT_EQ(p->ciphertexts, c.want.texts) << c.what;
    EXPECT_EQ(p->v7, c.want.v7) << c.what;
  }
}

// Every cut of a page short of its end is no JSON, wherever it falls (inside a key, a leaf,
// an escape, a number).
TEST(ShieldScanLeaves, TruncatedPagesAreNoJson) {
  const std::string body = leaves_json(R"("from":12,"total":900,"generation":"v7","leaves":[")" + std::string(kLeafA) +
                                       R"("],"ciphertexts":["a\"b\u00e9","c"])");
  // The whole body has to be good first; only then do the failures in the loop come from the cut
  // alone.
  ASSERT_TRUE(scan::read_leaves_page(ok_answer(body), 2).ok());
  // The cuts run from the empty body to the one that lacks just the closing brace.
  for (size_t n = 0; n < body.size(); ++n) {
    auto p = scan::read_leaves_page(ok_answer(std::string_view(body).substr(0, n)), 2);
    ASSERT_FALSE(p.ok()) << n;
    EXPECT_EQ(p.error(), ScanError::NotJson) << n;
  }
}

// A full epoch's page: every leaf and text in its place.
TEST(ShieldScanLeaves, AFullEpochPageKeepsEveryLeafAndTextInOrder) {
  // 32768 is also the capacity that leaves_json writes, so this is a page as large as an epoch
  // gets in these tests.
  constexpr uint64_t kCount = 32768;
  std::string leaves, texts;
  for (uint64_t i = 0; i < kCount; ++i) {
    scan::Wire32 w{};
    // Writes the index into the first eight bytes, lowest byte first: leaf 258 starts with 02 01.
    // A leaf in the wrong place is then recognised by its own number.
    for (size_t k = 0; k < 8; ++k) w[k] = uint8_t(i >> (8 * k));
    leaves += (i ? ",\"" : "\"") + vesk_core::hex_encode(w) + "\"";
    // Each seventh text ends in an escaped "A", so texts that need decoding and texts that can be
    // copied alternate: number 7 reads back as "t7A", number 8 as "t8".
    texts += (i ? ",\"t" : "\"t") + std::to_string(i) + (i % 7 == 0 ? "\\u0041\"" : "\"");
  }
  const auto body = R"({"ok":true,"epoch":2,"from":0,"total":32768,"leaves":[)" + leaves + R"(],"ciphertexts":[)" +
                    texts + "]}";
  // A rest page must start where it was asked to, here at 0, and must not be empty before the
  // total is reached.
  auto p = scan::read_rest_page(ok_answer(body), 2, 0);
  ASSERT_TRUE(p.ok()) << scan::message(p.error());
  ASSERT_EQ(p->leaves.size(), kCount);
  ASSERT_EQ(p->ciphertexts.size(), kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    uint64_t got = 0;
    for (size_t k = 0; k < 8; ++k) got |= uint64_t(p->leaves[i][k]) << (8 * k);
    ASSERT_EQ(got, i);
    ASSERT_EQ(p->ciphertexts[i], "t" + std::to_string(i) + (i % 7 == 0 ? "A" : ""));
  }
}

TEST(ShieldScanLeaves, RangeAndRestPagesCheckWhereTheyStartAndThatTheyAdvance) {
  const auto one = ok_answer(leaves_json("\"from\":3,\"total\":9,\"leaves\":[\"" + std::string(kLeafA) + "\"]"));
  EXPECT_TRUE(scan::read_range_page(one, 2, 3).ok());
  // The page itself is sound but starts at 3 where 2 was asked for. Taking it would give its
  // leaves wrong positions.
  EXPECT_EQ(scan::read_range_page(one, 2, 2).error(), ScanError::OtherPosition);
  EXPECT_TRUE(scan::read_rest_page(one, 2, 3).ok());
  const auto empty_below = ok_answer(leaves_json("\"from\":3,\"total\":9,\"leaves\":[]"));
  // No leaves at 3 of 9 would make the caller ask for the same page again and again, so it is an
  // error; at 9 of 9 it is the normal end.
  EXPECT_EQ(scan::read_rest_page(empty_below, 2, 3).error(), ScanError::NoAdvance);
  const auto empty_at_end = ok_answer(leaves_json("\"from\":9,\"total\":9,\"leaves\":[]"));
  auto done = scan::read_rest_page(empty_at_end, 2, 9);
  ASSERT_TRUE(done.ok());
  // A page that names no generation counts as not v7.
  EXPECT_FALSE(done->v7);
}

TEST(ShieldScanLeaves, SingleLeafAnswers) {
  const auto a = scan::wire32(kLeafA).value();
  struct Case {
    const char* what;
    scan::Fetched answer;
    // Two kinds of empty outcome are kept apart: an error when the answer cannot be used, and
    // success without a leaf when it can be read but does not give the one asked for.
    std::optional<ScanError> error;
    std::optional<scan::Wire32> leaf;
  };
  const std::string first = "[\"" + std::string(kLeafA) + "\"]";
  // A wrong or missing "from", an "ok" of false, an empty list and a first element that is no leaf
  // all mean "no leaf here". A "leaves" that is absent or no array, a bad status and broken JSON
  // are errors.
  const Case cases[] = {
      {"a leaf", ok_answer(R"({"ok":true,"from":6,"leaves":)" + first + "}"), {}, a},
      {"ok false", ok_answer(R"({"ok":false,"from":6,"leaves":)" + first + "}"), {}, {}},
      {"from missing", ok_answer(R"({"ok":true,"leaves":)" + first + "}"), {}, {}},
      {"another from", ok_answer(R"({"ok":true,"from":5,"leaves":)" + first + "}"), {}, {}},
      {"empty list", ok_answer(R"({"ok":true,"from":6,"leaves":[]})"), {}, {}},
      {"a number first", ok_answer(R"({"ok":true,"from":6,"leaves":[6]})"), {}, {}},
      {"bad hex first", ok_answer(R"({"ok":true,"from":6,"leaves":["zz"]})"), {}, {}},
      {"leaves no array", ok_answer(R"({"ok":true,"from":6,"leaves":{}})"), ScanError::NoLeavesArray, {}},
      {"no leaves", ok_answer(R"({"ok":true,"from":6})"), ScanError::NoLeavesArray, {}},
      {"status 404", ok_answer(R"({"ok":true,"from":6,"leaves":)" + first + "}", 404), ScanError::Status, {}},
      {"not json", ok_answer("leaves"), ScanError::NotJson, {}},
  };
  for (const auto& c : cases) {
    // The position asked for is 6, which is why the answer with "from":5 gives no leaf.
    auto r = scan::read_leaf_answer(c.answer, 6);
    ASSERT_EQ(r.ok(), !c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_EQ(*r, c.leaf) << c.what;
    }
  }
}

TEST(ShieldScanAnchor, FieldsAndTheEpochBound) {
  auto full = scan::read_anchor_answer(ok_answer(
      R"({"ok":true,"network":"ormek-g3","epoch":3,"notes":4,"capacity":32768,"nullifiers":2,"registered":1,)"
      R"("value_locked":"340282366920938463463374607431768211455",)"
      R"("sealed_epochs":[{"epoch":0,"anchor":"a0"},{"epoch":1,"anchor":"a1"},{"epoch":0,"anchor":"b0"},)"
      R"({"epoch":2},{"anchor":"x"},7],"v7":{"epoch":5,"notes":6,"anchor":"c"}})"));
  ASSERT_TRUE(full.ok()) << scan::message(full.error());
  EXPECT_EQ(full->epoch, 3u);
  // The highest epoch is the larger of the two generations' epochs, here max(3, 5).
  EXPECT_EQ(full->highest_epoch, 5u);
  EXPECT_EQ(full->v7_epoch, 5u);
  EXPECT_EQ(full->v7_notes, 6u);
  EXPECT_EQ(full->notes, 4u);
  EXPECT_EQ(full->capacity, 32768u);
  EXPECT_EQ(full->nullifiers, 2u);
  EXPECT_EQ(full->registered, 1u);
  // The text is 2^128 - 1, the largest value the type holds, so the whole range must be read
  // without loss.
  EXPECT_EQ(full->value_locked, ~(unsigned __int128)0);
  // Epoch 0 is listed twice and the later anchor, "b0", holds. Elements without an anchor, without
  // an epoch, or that are no object are skipped and do not spoil the rest.
  EXPECT_EQ(full->sealed, (std::map<uint64_t, std::string>{{0, "b0"}, {1, "a1"}}));

  // Missing or malformed fields read as 0; without "v7" (or with null) there is no v7 epoch.
  for (const char* body : {R"({"epoch":4,"value_locked":12,"notes":-1,"sealed_epochs":{}})",
                           R"({"ok":true,"epoch":4,"v7":null,"value_locked":"12x","capacity":1.5})"}) {
    auto bare = scan::read_anchor_answer(ok_answer(body));
    ASSERT_TRUE(bare.ok()) << body;
    EXPECT_EQ(bare->highest_epoch, 4u);
    EXPECT_FALSE(bare->v7_epoch.has_value());
    EXPECT_EQ(bare->value_locked, 0u);
    EXPECT_EQ(bare->notes + bare->capacity, 0u);
    EXPECT_TRUE(bare->sealed.empty());
  }

  // 65535 is the highest epoch accepted. The bound covers both generations: 65536 fails as the
  // main epoch, and 4294967296 fails as the v7 epoch, where cutting it to 32 bits would have left
  // an innocent 0.
  EXPECT_EQ(scan::read_anchor_answer(ok_answer(R"({"epoch":65535})"))->highest_epoch, 65535u);
  struct Case {
    const char* body;
    uint16_t status;
    ScanError error;
  };
  for (const Case& c : {Case{R"({"epoch":65536})", 200, ScanError::EpochTooHigh},
                        Case{R"({"epoch":1,"v7":{"epoch":4294967296}})", 200, ScanError::EpochTooHigh},
                        Case{R"({"ok":false,"epoch":1})", 200, ScanError::Refused},
                        Case{R"({"epoch":1})", 503, ScanError::Status}, Case{"[", 200, ScanError::NotJson}}) {
    auto a = scan::read_anchor_answer(ok_answer(c.body, c.status));
    ASSERT_FALSE(a.ok()) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
}

TEST(ShieldScanAnchor, NullifierLists) {
  const std::string n = "\"" + std::string(kLeafA) + "\"";
  // Four elements give one nullifier: "zz" and 3 are skipped, and the repeated value falls
  // together in the set. The count is the number the node states, 9, and is not derived from the
  // list.
  auto counted = scan::read_nullifiers_answer(ok_answer("{\"ok\":true,\"count\":9,\"nullifiers\":[" + n + ",\"zz\",3," +
                                                        n + "]}"));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->spent, (std::set<scan::Wire32>{scan::wire32(kLeafA).value()}));
  EXPECT_EQ(counted->count, 9u);
  auto uncounted = scan::read_nullifiers_answer(ok_answer(R"({"nullifiers":[]})"));
  ASSERT_TRUE(uncounted.ok());
  // An absent count stays absent and is not replaced by the length of the list, so a caller can
  // tell the two apart.
  EXPECT_FALSE(uncounted->count.has_value());
  EXPECT_EQ(scan::read_nullifiers_answer(ok_answer(R"({"nullifiers":{}})")).error(), ScanError::NoNullifiers);
  EXPECT_EQ(scan::read_nullifiers_answer(ok_answer("{}", 500)).error(), ScanError::Status);
}

TEST(ShieldScanAnchor, HexValuesMustBeExactly32Bytes) {
  // Upper-case digits are accepted.
  EXPECT_TRUE(scan::wire32(kLeafB).has_value());
  EXPECT_FALSE(scan::wire32(kLeafA.substr(2)).has_value());
  EXPECT_FALSE(scan::wire32(std::string(kLeafA) + "aa").has_value());
  EXPECT_FALSE(scan::wire32(std::string(kLeafA.substr(1)) + "g").has_value());
  // This text is 64 characters long, so the length alone would pass; the "x" is no hex digit.
  EXPECT_FALSE(scan::wire32("0x" + std::string(kLeafA.substr(2))).has_value());
}

// ------------------------------------------------------------------ trial opening

using ormek_shield::wallet_v7::AccountV7;
using ormek_shield::wallet_v7::NoteStoreV7;

struct V7Page {
  // Holds three more texts than leaves, since the odd texts at the end have no leaf of their own.
  std::vector<std::string> texts;
  std::vector<scan::Wire32> leaves;
};

// Notes for `mine` (values 10, 11, ...) among notes for `other`, a repeated text and
// texts that are no envelope.
V7Page v7_page(const AccountV7& mine, const AccountV7& other, int count) {
  V7Page page;
  for (int i = 0; i < count; ++i) {
    const AccountV7& to = i % 3 == 0 ? mine : other;
    const uint64_t value = 10 + uint64_t(i);
    const auto blinding = to.blinding(uint64_t(i));
    // The text is sealed to the recipient's key and the leaf is the commitment of the same value
    // and blinding, so a note that opens can be matched to its leaf.
    auto text = ormek_shield::wallet_v7::seal_output_v7(value, blinding, to.pk_enc_hex(), i % 6 == 0 ? "hi" : "");
    page.texts.push_back(text.value());
    page.leaves.push_back(to.note_with_blinding(blinding, value)->commitment().to_wire());
  }
  // The repeat opens just as well as the first copy; the stores must still record that note once.
  page.texts.push_back(page.texts[0]);
  page.texts.push_back("not an envelope");
  page.texts.push_back("");
  return page;
}

TEST(ShieldScanOpen, PoolOpeningEndsAsTheStoresOwnScan) {
  const AccountV7 mine(std::array<uint8_t, 32>{1});
  const AccountV7 other(std::array<uint8_t, 32>{2});
  const auto page = v7_page(mine, other, 90);
  NoteStoreV7 ours, reference;
  // A note recorded earlier is not recorded again.
  reference.scan_ciphertexts(mine.enc_identity(), std::span(page.texts).subspan(0, 1));
  ours = reference;
  // Must run on a separate store: once a store has seen the texts, a second scan of the same page
  // records nothing new.
  const size_t recorded = scan::open_page_v7(mine, page.texts, ours);
  EXPECT_EQ(recorded, reference.scan_ciphertexts(mine.enc_identity(), page.texts));
  // 90 notes hold 30 of ours. The first was recorded before and its repeat at the end does not
  // count, which leaves 29.
  EXPECT_EQ(recorded, 29u);
  EXPECT_EQ(ours.notes, reference.notes);
  // The seen sets must agree as well, as a difference there would show only in a later scan.
  EXPECT_EQ(ours.seen, reference.seen);
  EXPECT_EQ(ours.notes[0].memo, std::optional<std::string>("hi"));
}

TEST(ShieldScanOpen, V1OpeningEndsAsTheStoresOwnScan) {
  const std::array<uint8_t, 32> seed{3};
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(seed);
  const auto stranger = ormek_shield::note_cipher::enc_identity_from_seed(std::array<uint8_t, 32>{4});
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    ormek_shield::note_cipher::NotePlaintext pt;
    pt.value = 100 + uint64_t(i);
    pt.blinding = ormek_shield::Felt(uint64_t(i) + 1);
    // The odd texts are ours, 20 of 40; the repeat of text 1 added below must not raise that
    // number.
    const auto& to = i % 2 ? identity : stranger;
    texts.push_back(
        ormek_shield::note_cipher::seal_note(pt, ormek_shield::note_cipher::ShieldedAddress::make({}, to.public_hex()))
            .value());
  }
  texts.push_back(texts[1]);
  ormek_shield::wallet::NoteStore ours, reference;
  // Each call fills its own store, so the order in which the two arguments are evaluated does not
  // matter.
  EXPECT_EQ(scan::open_page_v1(identity, texts, ours), reference.scan_ciphertexts(identity, texts));
  EXPECT_EQ(ours.notes.size(), 20u);
  EXPECT_EQ(ours.notes, reference.notes);
  EXPECT_EQ(ours.seen, reference.seen);
}

TEST(ShieldScanOpen, PageNotesAreKeyedByAbsolutePosition) {
  const std::array<uint8_t, 32> seed{1};
  const AccountV7 mine(seed);
  const AccountV7 other(std::array<uint8_t, 32>{2});
  // The envelopes of all seven notes stay in the texts; only a leaf is taken away below.
  auto made = v7_page(mine, other, 7);  // ours at 0, 3 and 6
  scan::LeavesPage page;
  page.from = 1000;
  page.total = 2000;
  page.ciphertexts = made.texts;
  page.leaves = made.leaves;
  page.leaves.erase(page.leaves.begin() + 6);  // the note of 6 has not landed in this page
  const auto notes = scan::page_notes(page, true, seed, seed, seed);
  // Positions are from plus the place within the page: note 3 lies at 1003 with value 13. Note 6
  // opens too, but its commitment is not among the page's leaves, so it is left out.
  EXPECT_EQ(notes.values, (std::map<uint64_t, uint64_t>{{1000, 10}, {1003, 13}}));
  ASSERT_EQ(notes.notes_v7.size(), 2u);
  EXPECT_EQ(notes.notes_v7.at(1003).position, 1003u);
  EXPECT_EQ(notes.notes_v7.at(1003).value, 13u);
  EXPECT_EQ(notes.notes_v7.at(1000).memo, std::optional<std::string>("hi"));
  // Read as a v1 page, the v7 envelopes open to nothing.
  EXPECT_TRUE(scan::page_notes(page, false, seed, seed, seed).values.empty());
}

// A page opened with a frame's ruling gives the notes it gives opened whole, whatever the
// frame says: only texts carrying exactly the key and tag of an entry whose check failed
// are left untried, and a ruling made for another identity than the opening's is not used.
TEST(ShieldScanOpen, PageNotesWithARulingAreThoseOfTheWholePage) {
  const std::array<uint8_t, 32> seed{1}, stranger_seed{2};
  const AccountV7 mine(seed);
  const AccountV7 other(stranger_seed);
  scan::LeavesPage page;
  page.from = 4000;
  page.total = 5000;
  // The frame as the node writes it: every text's own key and tag, checked for `id`.
  const auto frame_for = [&](const vesk_swarm_secret::SecretIdentity& id) {
    scan::TagRuling r;
    for (const auto& t : page.ciphertexts) {
      scan::TagEntry e;
      // Texts without a readable key and tag get an entry that is not marked as tagged, and so are
      // not ruled out.
      if (const auto view = ormek_shield::note_cipher::tag_view(t); view && view->vt) {
        e.eph_pk = view->eph_pk;
        e.view_tag = *view->vt;
        e.kind = scan::kKindTagged;
      }
      r.entries.push_back(e);
      // An entry is ruled out when it is tagged and the tag computed for this identity differs.
      // Entry and flag are appended together, so index i of both belongs to text i.
      r.ruled_out.push_back(e.kind == scan::kKindTagged && vesk_swarm_secret::view_tag(id, e.eph_pk) != e.view_tag);
    }
    return r;
  };
  // Ours at 0, 3, 6 and 9, then three odd texts. The envelopes' keys are fresh each run, and
  // a stranger's one-byte view tag matches ours 1 time in 256: such a page (not ruled out
  // where the cases below need it) is made again.
  scan::TagRuling own;
  // All 8 stranger tags differ from ours with a chance of (255/256)^8, about 97 in 100, so one or
  // two attempts are usually enough, and 100 failures in a row are practically impossible.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto made = v7_page(mine, other, 12);
    page.ciphertexts = made.texts;
    page.leaves = made.leaves;
    own = frame_for(mine.enc_identity());
    if (std::count(own.ruled_out.begin(), own.ruled_out.end(), 1) == 8) break;
  }
  ASSERT_EQ(std::count(own.ruled_out.begin(), own.ruled_out.end(), 1), 8);  // the stranger's
  // Opened without a ruling, so each text is tried: this is the result the cases below have to
  // reproduce.
  const auto reference = scan::page_notes(page, true, seed, seed, seed);
  ASSERT_EQ(reference.values.size(), 4u);
  // The frame says the stranger's envelope of 1 sits where each of ours is (ruled out).
  auto swapped = own;
  // Flag and entry say "skip", but the entry's key is not the one in our text. The text must be
  // opened all the same, or a wrong frame would hide our notes.
  for (const size_t i : {0, 3, 6, 9}) {
    swapped.entries[i] = own.entries[1];
    swapped.ruled_out[i] = 1;
  }
  // Our keys with a tag that does not match them (a spoiled frame).
  auto spoiled = own;
  for (const size_t i : {0, 3, 6, 9}) {
    // Here the key agrees with the text and the tag does not, so comparing keys alone would
    // wrongly skip our four notes.
    spoiled.entries[i].view_tag ^= 1;
    spoiled.ruled_out[i] = 1;
  }
  // The entries one position off the texts; and one entry only.
  auto shifted = own;
  // Each entry now describes the text after its own, so the ruled-out flags also fall on some of
  // ours: entry 0 holds what belongs to text 1.
  std::rotate(shifted.entries.begin(), shifted.entries.begin() + 1, shifted.entries.end());
  std::rotate(shifted.ruled_out.begin(), shifted.ruled_out.begin() + 1, shifted.ruled_out.end());
  auto short_ruling = own;
  // Texts beyond the ruling's end have no entry and must be opened as if there were no ruling.
  short_ruling.entries.resize(1);
  short_ruling.ruled_out.resize(1);
  const struct {
    const char* what;
    scan::TagRuling ruling;
    std::array<uint8_t, 32> enc_seed;
  } cases[] = {
      {"the node's frame", own, seed},
      {"the stranger's key where ours are", swapped, seed},
      {"our keys with failing tags", spoiled, seed},
      {"entries one position off", shifted, seed},
      {"a ruling shorter than the page", short_ruling, seed},
      {"none", {}, seed},
      // Checked for the stranger's identity (ours ruled out), opened with our v7 account.
      {"checks of another identity", frame_for(other.enc_identity()), stranger_seed},
  };
  for (const auto& c : cases) {
    // The seed the checks were made for is passed separately from the seeds used for opening,
    // which is how page_notes can tell that a ruling does not apply.
    const auto got = scan::page_notes(page, true, c.enc_seed, seed, seed, &c.ruling);
    EXPECT_EQ(got.values, reference.values) << c.what;
    EXPECT_TRUE(got.notes_v7 == reference.notes_v7) << c.what;
  }
}

// The quick reading of a page's texts: a guess only, so anything but the plain form gives
// none and the page is opened as read.
TEST(ShieldScanOpen, QuickTextsTakeOnlyThePlainForm) {
  using V = std::vector<std::string_view>;
  const struct {
    const char* body;
    // nullopt means no guess at all and is not the same as an empty list: an empty array is read
    // and gives V{}.
    std::optional<V> texts;
  } cases[] = {
      {R"({"ok":true,"ciphertexts":["a","bc"],"leaves":[]})", V{"a", "bc"}},
      {"{\"ciphertexts\" :\n[ \"a\" ,\t\"\" ]}", V{"a", ""}},
      {R"({"ciphertexts":[]})", V{}},
      {R"({"ciphertexts":["a\"b","c\\","\\\""]})", V{R"(a\"b)", R"(c\\)", R"(\\\")"}},
      {R"({"ciphertexts":["a",1]})", std::nullopt},
      {R"({"ciphertexts":"a"})", std::nullopt},
      {R"({"ciphertexts":["a")", std::nullopt},
      {R"({"ciphertexts":["a)", std::nullopt},
      {R"({"ciphertexts":["a\"]})", std::nullopt},
      {R"({"ciphertexts")", std::nullopt},
      {R"({"leaves":[]})", std::nullopt},
      // Two keys: the first is taken here; the full reading keeps the last.
      {R"({"ciphertexts":["x"],"ciphertexts":["y"]})", V{"x"}},
  };
  for (const auto& c : cases) {
    const std::string_view b(c.body);
    // The results are views into the body passed in, which therefore has to outlive them; here it
    // is a string literal.
    EXPECT_EQ(scan::quick_ciphertexts(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())), c.texts)
        << c.body;
  }
}

// Openings begun from the body end as page_notes of the page read from it: taken when the
// texts (escaped as the node writes them) are the page's, redone when the guess was wrong
// (the body's first array is not the one the page keeps, an array the quick reading does
// not take) or the page turns out to be of the other generation.
TEST(ShieldScanOpen, EarlyOpeningsEndAsThePageOpenedAsRead) {
  const std::array<uint8_t, 32> seed{1};
  const AccountV7 mine(seed);
  const AccountV7 other(std::array<uint8_t, 32>{2});
  // Twelve notes, of which 0, 3, 6 and 9 are ours, and the three odd texts at the end.
  const auto made = v7_page(mine, other, 12);
  // Serialises with Boost.JSON, so the quotes inside the envelope texts come out as backslash
  // escapes and the quick reading has something to decode.
  auto texts_json = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ",") + boost::json::serialize(boost::json::string(t));
    return "[" + out + "]";
  };
  std::string leaves;
  for (const auto& l : made.leaves) leaves += (leaves.empty() ? "\"" : ",\"") + vesk_core::hex_encode(l) + "\"";
  auto shifted = made.texts;
  // Moves the first three texts to the end: the same texts in another order, so a guess based on
  // this array does not fit the page.
  std::rotate(shifted.begin(), shifted.begin() + 3, shifted.end());
  const std::string fields = R"("from":100,"total":200,"generation":"v7","leaves":[)" + leaves + "]";
  // The same texts with every quote written as \u0022, and one more text (a non-ASCII
  // escape); then a number in the array, which the quick reading does not take.
  std::string unicode = texts_json(made.texts);
  // The search goes on from the replaced place. The new escape holds no backslash followed by a
  // quote, so each round removes one match and the loop ends.
  for (size_t at = 0; (at = unicode.find("\\\"", at)) != std::string::npos;) unicode.replace(at, 2, "\\u0022");
  // size() - 1 is the closing bracket, so the extra text goes in as the last element.
  unicode.insert(unicode.size() - 1, R"(,"\u00e9")");
  std::string number = texts_json(made.texts);
  number.insert(number.size() - 1, ",7");
  const struct {
    const char* what;
    std::string body;
    // The generation assumed when the openings begin, before the page has been read; the page
    // itself is v7 in each case.
    bool early_v7;
    // Whether the early work may be kept. Results alone would not show this, since redoing the
    // openings gives the same notes.
    bool reused;
  } cases[] = {
      {"plain", leaves_json(fields + R"(,"ciphertexts":)" + texts_json(made.texts)), true, true},
      {"two arrays",
       leaves_json(R"("ciphertexts":)" + texts_json(shifted) + "," + fields + R"(,"ciphertexts":)" +
                   texts_json(made.texts)),
       true, false},
      {"generation learnt from the page", leaves_json(fields + R"(,"ciphertexts":)" + texts_json(made.texts)), false,
       false},
      {"\\u escapes", leaves_json(fields + R"(,"ciphertexts":)" + unicode), true, true},
      {"a number among the texts", leaves_json(fields + R"(,"ciphertexts":)" + number), true, false},
  };
  for (const auto& c : cases) {
    const auto answer = ok_answer(c.body);
    // The table's bodies state "from":100, so the rest page is asked for from there.
    auto page = scan::read_rest_page(answer, 2, 100);
    ASSERT_TRUE(page.ok()) << c.what;
    ASSERT_GE(page->ciphertexts.size(), made.texts.size()) << c.what;
    const auto reference = scan::page_notes(*page, true, seed, seed, seed);
    ASSERT_EQ(reference.values.size(), 4u) << c.what;  // 0, 3, 6 and 9
    // Started from the raw body alone, as if the full reading were still to come; answer stays
    // alive until the notes have been taken.
    scan::EarlyOpenings early(answer.body, c.early_v7, seed, seed);
    // The page that was actually read has the last word: the early openings are used if they fit
    // it, and otherwise it is opened anew.
    const auto got = early.notes(*page, true, seed, seed, seed);
    EXPECT_EQ(got.values, reference.values) << c.what;
    EXPECT_TRUE(got.notes_v7 == reference.notes_v7) << c.what;
    EXPECT_EQ(early.reused(), c.reused) << c.what;
  }
}

}  // namespace
