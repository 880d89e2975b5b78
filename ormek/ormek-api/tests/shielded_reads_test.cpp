// The shielded pool's read routes: the query records, the epoch choice and page window
// over small pools (empty; v1 open with v7 live; v1 closed; archive; short ciphertext
// lists), the ORT1 layout and record kinds, the lookups' four address replies and the
// door, the per-snapshot memos, and the routes over real HTTP.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "ormek_api/query_record.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_ort1.hpp"
#include "ormek_api/shielded_reads.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "support.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::shielded {
namespace {

using ormek_state::Ciphertext;
using ormek_state::CowVec;
using ormek_state::OrmekState;
using vesk_core::hex_encode;

// Passed as the clock reading, so whole replies can be compared as exact text; it comes back as
// "ts_ms":1234.
constexpr uint64_t kTs = 1234;

// Sets all 32 bytes to n, so byte order between two such values is simply the order of their n,
// and a bucket lookup by first byte finds filled(0x81) under "81".
Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}
// A v1-shaped commitment (a small field element).
Hash32 v1cm(uint8_t n) {
  // The braces zero the array; only byte 0 is written afterwards, so without them the other 31
  // bytes would be indeterminate.
  Hash32 h{};
  h[0] = n;
  return h;
}
std::string hexof(const Hash32& h) { return hex_encode(h); }

// Sealing draws a fresh ephemeral key every time.
std::string envelope(uint8_t seed = 0x33) {
  auto id = ormek_shield::note_cipher::enc_identity_from_seed(filled(seed));
  const uint8_t plain[] = {1, 2, 3};
  return *ormek_shield::note_cipher::seal_tagged(vesk_core::ByteSpan(plain, 3), id.pk);
}
// An envelope without its view tag.
std::string untagged(const std::string& tagged) {
  auto doc = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(tagged);
  EXPECT_TRUE(doc.ok());
  // The erase count proves that the sealed envelope did carry a tag. If sealing stopped writing
  // "vt", the key-only case would otherwise go on passing without testing the difference.
  EXPECT_EQ(doc->members.erase("vt"), 1u);
  auto text = vesk_codec::to_json<vesk_codec::GenericJson>(*doc);
  return std::string(text.begin(), text.end());
}

std::shared_ptr<OrmekState> ledger() { return std::make_shared<OrmekState>(); }

// The epoch number is not stored here. An archived epoch is numbered by its position, so the order
// of the push calls in the callers decides which number reaches it.
ormek_state::EpochArchive sealed_epoch(uint8_t root, std::vector<Hash32> notes, ormek_state::PoolGeneration g) {
  ormek_state::EpochArchive a;
  a.root = filled(root);
  a.notes = CowVec<Hash32>::from_vector(std::move(notes));
  a.generation = g;
  return a;
}

// Epochs 0-2 sealed (0 and 1 v1, 2 v7), 3 live in v7, v1 closed.
std::shared_ptr<OrmekState> closed_pool() {
  // Builds a new state on each call, so a test may change its copy freely, and two calls give
  // separate histories with the same epoch numbers.
  auto l = ledger();
  auto& p = l->shielded;
  p.archive.push(sealed_epoch(0xA0, {v1cm(1)}, ormek_state::PoolGeneration::V1));
  p.archive.push(sealed_epoch(0xA1, {v1cm(2), v1cm(3)}, ormek_state::PoolGeneration::V1));
  p.archive.push(sealed_epoch(0xA2, {filled(0x71)}, ormek_state::PoolGeneration::V7));
  // The v1 counter stays at 1 although epoch 1 is already archived; with v1 closed, a request for
  // epoch 1 must be answered from the archive and not from the empty live v1 notes.
  p.epoch = 1;
  p.v1_closed = true;
  p.v7.emplace();
  // Three epochs are archived under numbers 0 to 2, so the live v7 epoch takes the next number, 3.
  p.v7->epoch = 3;
  // The live note at position i is filled(0x81 + i). PageWindow computes its expected first leaf
  // from this rule, so keep the values consecutive.
  p.v7->notes = CowVec<Hash32>::from_vector({filled(0x81), filled(0x82), filled(0x83)});
  p.v7->value_locked = 7;
  return l;
}

// The decoded head of a binary tags body. The size is that of the whole body, records included, so
// a test can check it against the count.
struct Ort1 {
  std::string magic;
  uint32_t epoch = 0, count = 0;
  uint64_t from = 0, total = 0;
  size_t size = 0;
};
template <class T>
T le(const std::string& b, size_t at) {
  T v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte of 0x81 would otherwise
  // widen to a negative number and set all the higher bits of the result.
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(b[at + i])) << (8 * i);
  return v;
}
// Meant for binary replies only. A refused tags request has a JSON body with no such header, so
// check the binary flag first where a refusal is possible.
Ort1 header(const std::string& b) {
  EXPECT_GE(b.size(), ort1::kHeaderBytes);
  return {b.substr(0, 4), le<uint32_t>(b, ort1::kEpochOffset), le<uint32_t>(b, ort1::kCountOffset),
          le<uint64_t>(b, ort1::kFromOffset), le<uint64_t>(b, ort1::kTotalOffset), b.size()};
}

// On a parse failure the test is marked failed and an empty object comes back, so callers can go
// on reading members and get default values instead of dereferencing an error. Numbers are kept as
// text, which is why the tests compare them with std::to_string results and why a 128-bit total
// loses nothing.
vesk_codec::JsonValue parse(const std::string& text) {
  auto doc = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc : vesk_codec::JsonValue::object();
}

// ---------------------------------------------------------------- query records

TEST(ShieldedReadQueries, LeavesRecordDecodesWithTheDecoderTexts) {
  // When decoded is empty the query must be refused with the error text; otherwise the error is
  // not looked at.
  struct Case {
    std::string query;
    std::optional<ShieldedLeavesQuery> decoded;
    std::string error;
  };
  const uint64_t max = UINT64_MAX;
  // The leaves record is initialised in the order from, epoch, ciphertexts, count, generation,
  // whatever order the query uses. The numeric rows sit on the edges of each type: 255 and 256 for
  // the 8-bit flag, 4294967295 and 4294967296 for the 32-bit epoch, and 2^64 - 1 and 2^64 for the
  // count. An unknown name such as cb is ignored. %2B decodes to a plus sign, which the integer
  // reader accepts, so "%2B7" is 7.
  const std::vector<Case> cases = {
      {"", ShieldedLeavesQuery{}, ""},
      {"count=5&from=3&epoch=2&ciphertexts=0&cb=x", ShieldedLeavesQuery{3, 2, 0, 5, {}}, ""},
      {"from=%2B7", ShieldedLeavesQuery{7, {}, {}, {}, {}}, ""},
      {"ciphertexts=255&count=18446744073709551615", ShieldedLeavesQuery{{}, {}, 255, max, {}}, ""},
      {"from=+7", {}, "invalid digit found in string"},  // a bare plus sign is a space
      {"from=1&from=2", {}, "duplicate field `from`"},
      {"from=x&from=2", {}, "invalid digit found in string"},  // refused where it stands
      {"ciphertexts=256", {}, "number too large to fit in target type"},
      {"ciphertexts=true", {}, "invalid digit found in string"},
      {"epoch=4294967296", {}, "number too large to fit in target type"},
      {"epoch=4294967295", ShieldedLeavesQuery{{}, 4294967295u, {}, {}, {}}, ""},
      {"count=18446744073709551616", {}, "number too large to fit in target type"},
      {"count=-1", {}, "invalid digit found in string"},
      {"epoch=", {}, "cannot parse integer from empty string"},
      {"generation=v7&epoch=3", ShieldedLeavesQuery{{}, 3, {}, {}, "v7"}, ""},
      {"generation=v1&generation=v7", {}, "duplicate field `generation`"},
  };
  for (const auto& c : cases) {
    auto r = decode_query<ShieldedLeavesQuery>(c.query);
    if (c.decoded) {
      // Stops the test before the dereference below, since a refused result holds no record.
      ASSERT_TRUE(r.ok()) << c.query << ": " << r.error();
      EXPECT_EQ(*r, *c.decoded) << c.query;
    } else {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
    }
  }
  auto tags = decode_query<ShieldedTagsQuery>("ciphertexts=zzz&epoch=1");
  ASSERT_TRUE(tags.ok());  // tags take no ciphertexts parameter: ignored
  // The tags record has no ciphertexts slot, so its order is from, epoch, count, generation; the
  // same position can mean something else than in the leaves record.
  EXPECT_EQ(*tags, (ShieldedTagsQuery{{}, 1, {}, {}}));
}

TEST(ShieldedReadQueries, TextRecordsNeedTheirOneParameter) {
  EXPECT_EQ(decode_query<ShieldedHasQuery>("cb=1").error(), "missing field `cm`");
  EXPECT_EQ(decode_query<ShieldedHasQuery>("cm=a&cm=b").error(), "duplicate field `cm`");
  EXPECT_EQ(decode_query<ShieldedBucketQuery>("").error(), "missing field `p`");
  // Both escapes are decoded in text values: %41 becomes A and the plus sign a space.
  EXPECT_EQ(decode_query<ShieldedAddressQuery>("wallet=%41b+c&cb=2")->wallet, "Ab c");
  // A name with an empty value counts as present, unlike a missing one. The empty commitment is
  // only turned down later, by has_reply.
  EXPECT_EQ(decode_query<ShieldedHasQuery>("cm=")->cm, "");
}

// ---------------------------------------------------------------- pool data

TEST(ShieldedPoolData, EmptyPool) {
  auto l = ledger();
  // An empty v1 pool still has a root, that of a tree with capacity 32768 and no notes, so the
  // anchor is never blank here.
  const std::string empty_root = hexof(ormek_shield::note_v1::sparse_pool_root_wire({}, 32768));
  // The text is compared whole, so key order matters as well: keys are in alphabetical order.
  // Locked value is a JSON string, while the counts are plain numbers.
  EXPECT_EQ(anchor_reply(*l, kTs),
            R"({"anchor":")" + empty_root +
                R"(","capacity":32768,"epoch":0,"network":"ormek-g3","notes":0,"nullifiers":0,"ok":true,)"
                R"("registered":0,"sealed_epochs":[],"ts_ms":1234,"v1_live":true,"v7":null,"value_locked":"0"})");
  EXPECT_EQ(leaves_reply(*l, {}, kTs),
            R"({"anchor":")" + empty_root +
                R"(","capacity":32768,"ciphertexts":[],"epoch":0,"from":0,"generation":"v1","leaves":[],)"
                R"("live_epoch":0,"ok":true,"sealed":false,"total":0,"ts_ms":1234})");
  auto tags = tags_reply(l, {});
  ASSERT_TRUE(tags.binary);
  // The header is 4 bytes of magic, two 32-bit fields (epoch, count) and two 64-bit fields (from,
  // total): 4 + 4 + 4 + 8 + 8 = 28. In an empty pool at epoch 0 all four numbers are zero, and no
  // records follow.
  EXPECT_EQ(tags.body, std::string("ORT1") + std::string(24, '\0'));
  EXPECT_EQ(tags.body.size(), 28u);
  EXPECT_EQ(nullifiers_reply(l, kTs), R"({"count":0,"nullifiers":[],"ok":true,"ts_ms":1234})");
}

TEST(ShieldedPoolData, EpochChoiceAcrossGenerations) {
  struct Case {
    const char* name;
    bool v1_open;
    std::optional<uint32_t> epoch;
    uint64_t total;
    const char* generation;
    bool sealed;
    std::string anchor;  // empty: not checked
  };
  auto closed = closed_pool();
  const std::string v7_root = hexof(closed->shielded.v7->root_memoized());
  auto open = closed_pool();  // v1 open at epoch 1 (its live notes), v7 live at 3
  // Reopening v1 changes the default choice: without an epoch number the replies now come from v1,
  // even though v7 is live too.
  open->shielded.v1_closed = false;
  // The archive from closed_pool must be emptied first. With only epoch 0 sealed, number 1 belongs
  // to the live v1 epoch alone and number 3 to v7.
  open->shielded.archive = {};
  open->shielded.archive.push(sealed_epoch(0xA0, {v1cm(1)}, ormek_state::PoolGeneration::V1));
  open->shielded.notes = CowVec<Hash32>::from_vector({v1cm(5), v1cm(6)});
  const std::vector<Hash32> live_v1{v1cm(5), v1cm(6)};
  // Computed from a separate list of the same two commitments, so the expected anchor does not
  // depend on what the pool holds or remembers.
  const std::string v1_root = hexof(ormek_shield::note_v1::sparse_pool_root_wire(live_v1, 32768));
  // Epoch 1 shows the effect of closing v1: the v1 counter still says 1, but the answer is the
  // archived epoch with its two notes, its stored root 0xA1 and sealed set to true. Sealed epochs
  // report the stored root; live ones report a computed root.
  const std::vector<Case> cases = {
      {"closed, default: live v7", false, {}, 3, "v7", false, v7_root},
      {"closed, old v1 number goes to the archive", false, 1, 2, "v1", true, hexof(filled(0xA1))},
      {"closed, sealed v7", false, 2, 1, "v7", true, hexof(filled(0xA2))},
      {"open, default: live v1", true, {}, 2, "v1", false, v1_root},
      {"open, the v7 epoch by number", true, 3, 3, "v7", false, v7_root},
      {"open, sealed v1", true, 0, 1, "v1", true, hexof(filled(0xA0))},
  };
  for (const auto& c : cases) {
    const auto& l = c.v1_open ? open : closed;
    ShieldedLeavesQuery q;
    q.epoch = c.epoch;
    auto doc = parse(leaves_reply(*l, q, kTs));
    EXPECT_EQ(doc.members["total"].text, std::to_string(c.total)) << c.name;
    EXPECT_EQ(doc.members["generation"].text, c.generation) << c.name;
    EXPECT_EQ(doc.members["sealed"].boolean, c.sealed) << c.name;
    EXPECT_EQ(doc.members["anchor"].text, c.anchor) << c.name;
    // The live epoch in the reply is the one used by default, not the one served: with v1 open, a
    // request for v7 epoch 3 still reports live epoch 1.
    EXPECT_EQ(doc.members["live_epoch"].text, c.v1_open ? "1" : "3") << c.name;
    ShieldedTagsQuery t;
    t.epoch = c.epoch;
    auto tags = tags_reply(l, t);
    ASSERT_TRUE(tags.binary) << c.name;
    const auto h = header(tags.body);
    EXPECT_EQ(h.total, c.total) << c.name;
    // Without a requested number, the header carries the epoch that was chosen: 1 while v1 is
    // open, 3 once it is closed.
    EXPECT_EQ(h.epoch, c.epoch.value_or(c.v1_open ? 1 : 3)) << c.name;
  }
}

// The open v1 epoch and the live v7 epoch carry the same number: each is reached by its
// generation, and every answer names the generation of the notes it serves.
TEST(ShieldedPoolData, SharedNumberReachesBothGenerations) {
  auto l = closed_pool();  // sealed 0 (v1), 1 (v1), 2 (v7); v7 live at 3
  auto& p = l->shielded;
  p.v1_closed = false;
  // Moves the open v1 epoch onto number 3, where v7 is already live. The two have different note
  // counts, 2 and 3, so the total alone tells which one answered.
  p.epoch = 3;
  p.notes = CowVec<Hash32>::from_vector({v1cm(5), v1cm(6)});
  struct Case {
    std::optional<uint32_t> epoch;
    std::optional<std::string> generation;
    std::optional<uint64_t> total;  // none: no such epoch
    const char* served;
    bool sealed;
  };
  // A bare 3 goes to v1 because v1 is open; adding v7 selects the other, with 3 notes. A sealed
  // epoch must match its generation: number 2 was sealed in v7, so asking for it as v1 finds
  // nothing. The generation name is case-sensitive, so "V7" finds nothing either.
  const Case cases[] = {
      {{}, {}, 2, "v1", false},     {3, {}, 2, "v1", false},     {3, "v1", 2, "v1", false},
      {3, "v7", 3, "v7", false},    {{}, "v7", 3, "v7", false},  {2, "v7", 1, "v7", true},
      {2, "v1", {}, "", false},     {1, "v7", {}, "", false},    {1, "v1", 2, "v1", true},
      {3, "V7", {}, "", false},
  };
  for (const auto& c : cases) {
    // 99 and "-" only label an absent epoch or generation in failure messages; they are not sent
    // in the query.
    const std::string name = std::to_string(c.epoch.value_or(99)) + "/" + c.generation.value_or("-");
    auto doc = parse(leaves_reply(*l, ShieldedLeavesQuery{{}, c.epoch, {}, {}, c.generation}, kTs));
    auto tags = tags_reply(l, ShieldedTagsQuery{{}, c.epoch, {}, c.generation});
    if (!c.total) {
      EXPECT_FALSE(doc.members["ok"].boolean) << name;
      EXPECT_FALSE(tags.binary) << name;
      // A refused tags reply is JSON, so the header checks below must not run on it.
      continue;
    }
    EXPECT_EQ(doc.members["total"].text, std::to_string(*c.total)) << name;
    EXPECT_EQ(doc.members["generation"].text, c.served) << name;
    EXPECT_EQ(doc.members["sealed"].boolean, c.sealed) << name;
    ASSERT_TRUE(tags.binary) << name;
    EXPECT_EQ(header(tags.body).total, *c.total) << name;
    // One fallback serves both generations, since the live v1 and v7 epochs share the number 3 in
    // this pool.
    EXPECT_EQ(header(tags.body).epoch, c.epoch.value_or(3)) << name;
  }
  // The anchor has to follow the generation as well: a v7 page with the v1 root would pass the
  // number checks above, yet its notes would not belong to that root.
  EXPECT_EQ(parse(leaves_reply(*l, ShieldedLeavesQuery{{}, 3, {}, {}, "v7"}, kTs)).members["anchor"].text,
            hexof(p.v7->root_memoized()));
}

TEST(ShieldedPoolData, NoSuchEpoch) {
  auto l = closed_pool();
  ShieldedLeavesQuery q;
  q.epoch = 7;
  // A missing epoch is an ordinary reply with ok set to false. Its epoch field names the live
  // epoch, 3, not the one asked for, so a caller can retry with it.
  EXPECT_EQ(leaves_reply(*l, q, kTs), R"({"epoch":3,"error":"no such epoch 7; live epoch is 3","ok":false,"ts_ms":1234})");
  // The tags reply is given no clock reading, so its refusal has the same text as the one above
  // but without ts_ms.
  auto tags = tags_reply(l, ShieldedTagsQuery{{}, 7, {}, {}});
  EXPECT_FALSE(tags.binary);
  EXPECT_EQ(tags.body, R"({"epoch":3,"error":"no such epoch 7; live epoch is 3","ok":false})");
}

TEST(ShieldedPoolData, PageWindow) {
  auto l = closed_pool();  // live v7 epoch of 3 notes
  struct Case {
    std::optional<uint64_t> from, count;
    uint64_t want_from, want_count;
  };
  // The start is limited to the total and the count to what is left: from 9 becomes 3 with 0
  // records, and from 2 with count 1 gives one. With from 1 and the largest count, a plain from +
  // count would wrap round to 0; the expected page is the remaining 3 - 1 = 2 notes. A count of 0
  // gives an empty page, not the default one.
  const std::vector<Case> cases = {
      {{}, {}, 0, 3},         {1, {}, 1, 2}, {9, {}, 3, 0}, {3, 5, 3, 0},           {0, 0, 0, 0},
      {1, UINT64_MAX, 1, 2},  {{}, 2, 0, 2}, {2, 1, 2, 1},  {UINT64_MAX, UINT64_MAX, 3, 0},
  };
  for (const auto& c : cases) {
    auto tags = tags_reply(l, ShieldedTagsQuery{c.from, {}, c.count, {}});
    const auto h = header(tags.body);
    EXPECT_EQ(h.from, c.want_from);
    EXPECT_EQ(h.count, c.want_count);
    // Ties the count in the header to the bytes that really follow, so the header cannot promise
    // records that are not there.
    EXPECT_EQ(h.size, ort1::body_bytes(c.want_count));
    EXPECT_LE(h.from + h.count, h.total);
    auto doc = parse(leaves_reply(*l, ShieldedLeavesQuery{c.from, {}, {}, c.count, {}}, kTs));
    EXPECT_EQ(doc.members["from"].text, std::to_string(c.want_from));
    ASSERT_EQ(doc.members["leaves"].items.size(), c.want_count);
    // An empty page has no first leaf to look at.
    if (c.want_count) {
      EXPECT_EQ(doc.members["leaves"].items[0].text, hexof(filled(uint8_t(0x81 + c.want_from))));
    }
  }
}

TEST(ShieldedPoolData, CiphertextsAndTagKinds) {
  auto l = closed_pool();
  auto& v7 = *l->shielded.v7;
  v7.notes = CowVec<Hash32>::from_vector({filled(0x81), filled(0x82), filled(0x83), filled(0x84), filled(0x85)});
  // Both texts come from one sealing and so share one ephemeral key; the expected key-and-tag and
  // key-only records can then use the same key bytes.
  const std::string tagged = envelope(), keyonly = untagged(tagged);
  // Four slots for five notes: tagged, none, untagged, unreadable; the fifth has no slot.
  v7.ciphertexts = CowVec<Ciphertext>::from_vector({tagged, std::nullopt, keyonly, std::string("{\"eph_pk\":1}")});
  auto doc = parse(leaves_reply(*l, {}, kTs));
  ASSERT_EQ(doc.members["leaves"].items.size(), 5u);
  ASSERT_EQ(doc.members["ciphertexts"].items.size(), 4u);  // ends early
  EXPECT_EQ(doc.members["ciphertexts"].items[0].text, tagged);
  EXPECT_EQ(doc.members["ciphertexts"].items[1].kind, vesk_codec::JsonValue::Kind::Null);
  // The flag is a number, not a boolean: 1 and 255 both include the ciphertexts, as does leaving
  // it out; only 0 drops them.
  for (uint8_t flag : {1, 255}) {
    auto with = parse(leaves_reply(*l, ShieldedLeavesQuery{{}, {}, flag, {}, {}}, kTs));
    EXPECT_EQ(with.members["ciphertexts"].items.size(), 4u);
  }
  auto none = parse(leaves_reply(*l, ShieldedLeavesQuery{{}, {}, 0, {}, {}}, kTs));
  EXPECT_TRUE(none.members["ciphertexts"].items.empty());
  EXPECT_EQ(none.members["leaves"].items.size(), 5u);
  // Position 4 is a valid note but lies past the four ciphertext slots, so the page has a leaf and
  // an empty ciphertext list.
  auto tail = parse(leaves_reply(*l, ShieldedLeavesQuery{4, {}, {}, {}, {}}, kTs));
  EXPECT_TRUE(tail.members["ciphertexts"].items.empty());  // from beyond the list

  const auto view = *ormek_shield::note_cipher::tag_view(tagged);
  auto tags = tags_reply(l, {});
  ASSERT_EQ(tags.body.size(), ort1::body_bytes(5));
  const std::string zero(32, '\0');
  const std::string key(reinterpret_cast<const char*>(view.eph_pk.data()), 32);
  struct Want {
    ort1::Kind kind;
    uint8_t tag;
    std::string key;
  };
  // Records with no usable ciphertext carry a zero tag and 32 zero bytes as key, so their size
  // stays the same and position i can be found by arithmetic. A missing ciphertext and an
  // unreadable one differ only in the kind byte. Unlike the JSON list, the records do not stop
  // early: the fifth note has one although it has no slot.
  const Want want[] = {{ort1::Kind::KeyAndTag, *view.vt, key},
                       {ort1::Kind::NoCiphertext, 0, zero},
                       {ort1::Kind::KeyOnly, 0, key},
                       {ort1::Kind::Unreadable, 0, zero},
                       {ort1::Kind::NoCiphertext, 0, zero}};
  // A record is 34 bytes: the kind and tag bytes, then the 32-byte key. Record i starts at 28 + 34
  // * i, so record 2 starts at 96.
  for (size_t i = 0; i < 5; ++i) {
    const std::string rec = tags.body.substr(ort1::kHeaderBytes + ort1::kRecordBytes * i, ort1::kRecordBytes);
    EXPECT_EQ(uint8_t(rec[ort1::kRecordKindOffset]), uint8_t(want[i].kind)) << i;
    EXPECT_EQ(uint8_t(rec[ort1::kRecordTagOffset]), want[i].tag) << i;
    EXPECT_EQ(rec.substr(ort1::kRecordKeyOffset), want[i].key) << i;
  }
  // A page is the same records as the whole.
  auto page = tags_reply(l, ShieldedTagsQuery{2, {}, 2, {}});
  // Skips the first two records of the full body, because the page starts at note 2. Headers are
  // left out as their from and count differ.
  EXPECT_EQ(page.body.substr(ort1::kHeaderBytes),
            tags.body.substr(ort1::kHeaderBytes + 2 * ort1::kRecordBytes, 2 * ort1::kRecordBytes));
}

TEST(ShieldedPoolData, AnchorSummary) {
  auto l = closed_pool();
  // This is 2^128 - 4; adding the 7 locked in v7 would wrap round to 3. The reply must show the
  // largest 128-bit value, 2^128 - 1, instead.
  l->shielded.value_locked_v1 = ~u128(0) - 3;  // the sum saturates
  (void)l->shielded.spend_nullifier_in_epoch(0, filled(0x44));
  l->shielded.addresses.insert(filled(1), filled(2));
  auto doc = parse(anchor_reply(*l, kTs));
  EXPECT_EQ(doc.members["value_locked"].text, "340282366920938463463374607431768211455");
  EXPECT_EQ(doc.members["v7"].members["value_locked"].text, "7");
  EXPECT_EQ(doc.members["v7"].members["epoch"].text, "3");
  EXPECT_EQ(doc.members["v1_live"].boolean, false);
  EXPECT_EQ(doc.members["registered"].text, "1");
  // The one nullifier was spent against sealed epoch 0, so the count covers archived epochs, not
  // just live ones.
  EXPECT_EQ(doc.members["nullifiers"].text, "1");
  ASSERT_EQ(doc.members["sealed_epochs"].items.size(), 3u);
  // Entry 1 is the second archived epoch: its number comes from its position, and its note count
  // from the two commitments sealed there.
  EXPECT_EQ(shapes::value_text(doc.members["sealed_epochs"].items[1]),
            R"({"anchor":")" + hexof(filled(0xA1)) + R"(","epoch":1,"notes":2})");
}

TEST(ShieldedPoolData, NullifiersInByteOrderAndMemoisedPerSnapshot) {
  auto l = ledger();
  // Inserted out of order on purpose, so the sorted output cannot come from insertion order.
  for (uint8_t b : {0x30, 0x10, 0x20}) l->shielded.nullifiers.insert(filled(b));
  const std::string first = nullifiers_reply(l, 1);
  EXPECT_EQ(first, R"({"count":3,"nullifiers":[")" + hexof(filled(0x10)) + R"(",")" + hexof(filled(0x20)) + R"(",")" +
                       hexof(filled(0x30)) + R"("],"ok":true,"ts_ms":1})");
  // The second call on the same snapshot differs only in its timestamp. The first text ends in
  // "1}", so cutting two characters and adding "2}" gives the expected one; a memo that kept the
  // timestamp would fail here.
  EXPECT_EQ(nullifiers_reply(l, 2), first.substr(0, first.size() - 2) + "2}");
  // A copied state is a new snapshot and needs its own list. The added value sorts before the
  // others, so an old list, or one merely appended to, would be noticed.
  auto next = std::make_shared<OrmekState>(*l);
  next->shielded.nullifiers.insert(filled(0x05));
  EXPECT_NE(nullifiers_reply(next, 1).find(R"("count":4,"nullifiers":[")" + hexof(filled(0x05))), std::string::npos);
}

TEST(ShieldedPoolData, TagRecordsFollowEverySnapshot) {
  // Records carried from one snapshot to the next are only those the next still holds.
  auto a = closed_pool();
  a->shielded.v7->ciphertexts = CowVec<Ciphertext>::from_vector({envelope(1), envelope(2), envelope(3)});
  // Kept as the reference for two later checks: the records that grown must repeat, and the answer
  // a must still give at the end.
  const std::string before = tags_reply(a, {}).body;
  auto grown = std::make_shared<OrmekState>(*a);
  grown->shielded.v7->notes.push(filled(0x84));
  const std::string fourth = envelope(4);
  grown->shielded.v7->ciphertexts.push(fourth);
  const std::string after = tags_reply(grown, {}).body;
  // Notes are only appended here, so the first three records must stay byte for byte the same; the
  // header is skipped because its count and total changed.
  EXPECT_EQ(after.substr(ort1::kHeaderBytes, 3 * ort1::kRecordBytes), before.substr(ort1::kHeaderBytes));
  // The 2 steps over the kind and tag bytes of the fourth record, so the key starts at 2 + 28 + 3
  // * 34 = 132. With no length given, the rest of the body must be exactly those 32 bytes, which
  // also shows that no fifth record follows.
  EXPECT_EQ(after.substr(2 + ort1::kHeaderBytes + 3 * ort1::kRecordBytes),
            std::string(reinterpret_cast<const char*>(ormek_shield::note_cipher::tag_view(fourth)->eph_pk.data()), 32));
  // Another history at the same epoch number: position 0 now holds another note.
  auto other = closed_pool();
  const std::string ninth = envelope(9);
  // The number of notes, the epoch number and the notes all match those of a; only the ciphertexts
  // differ. Reusing records on the epoch number or length alone would return the wrong keys.
  other->shielded.v7->ciphertexts = CowVec<Ciphertext>::from_vector({ninth, envelope(2), envelope(3)});
  const std::string rewritten = tags_reply(other, {}).body;
  EXPECT_EQ(rewritten.substr(ort1::kHeaderBytes + 2, 32),
            std::string(reinterpret_cast<const char*>(ormek_shield::note_cipher::tag_view(ninth)->eph_pk.data()), 32));
  EXPECT_EQ(tags_reply(a, {}).body, before);  // the older snapshot still answers as it did
}

TEST(ShieldedPoolData, LeavesPagesFollowEverySnapshot) {
  // The exact bytes of a page: a ciphertext needing escapes, a missing one, a list
  // ending before the notes.
  auto a = closed_pool();
  // As plain text the first ciphertext is {"k":"a\b"}. It is handed on as a string without being
  // understood, so its quotes and backslash must be escaped in the reply. Two slots for three
  // notes leave the last note without one.
  a->shielded.v7->ciphertexts = CowVec<Ciphertext>::from_vector({std::string("{\"k\":\"a\\b\"}"), std::nullopt});
  const std::string v7_root = hexof(a->shielded.v7->root_memoized());
  // Starting at 1, the page has two leaves but only one ciphertext entry, the null from slot 1;
  // the list ends there and is not filled up with more nulls.
  EXPECT_EQ(leaves_reply(a, ShieldedLeavesQuery{1, {}, {}, {}, {}}, kTs),
            R"({"anchor":")" + v7_root + R"(","capacity":32768,"ciphertexts":[null],"epoch":3,"from":1,)"
            R"("generation":"v7","leaves":[")" + hexof(filled(0x82)) + R"(",")" + hexof(filled(0x83)) +
            R"("],"live_epoch":3,"ok":true,"sealed":false,"total":3,"ts_ms":1234})");
  EXPECT_NE(leaves_reply(a, {}, kTs).find(R"("ciphertexts":["{\"k\":\"a\\b\"}",null],)"), std::string::npos);
  // Through the memo (grown, rewritten at the same epoch, an older snapshot again, a
  // sealed epoch) every page is the reply written for it alone.
  auto grown = std::make_shared<OrmekState>(*a);
  grown->shielded.v7->notes.push(filled(0x84));
  grown->shielded.v7->ciphertexts.push(envelope(4));
  grown->shielded.v7->ciphertexts.push(envelope(5));  // one past the notes
  auto other = closed_pool();
  other->shielded.v7->ciphertexts = CowVec<Ciphertext>::from_vector({envelope(9), std::nullopt, envelope(3)});
  struct Page {
    std::optional<uint32_t> epoch;
    std::optional<uint64_t> from, count;
    std::optional<uint8_t> ciphertexts;
  };
  // The fields are epoch, from, count, ciphertexts. The pages include a start at and past the end,
  // a zero count, ciphertexts switched off, sealed epochs and a number that does not exist, so
  // refusals are compared as well.
  const Page pages[] = {{}, {{}, 1, {}, {}}, {{}, 2, 1, {}}, {{}, 3, {}, {}}, {{}, 9, {}, {}},
                        {{}, 0, 0, {}}, {{}, {}, {}, 0}, {2, {}, {}, {}}, {7, {}, {}, {}},
                        {1, {}, {}, {}}, {0, 1, {}, {}}};  // more epochs than the memo keeps
  // a and grown come round a second time after other, which has different ciphertexts at the same
  // epoch number. Anything left over from a different snapshot would then show up in their pages.
  for (const auto& snap : {a, grown, other, a, grown})
    for (const auto& p : pages) {
      const ShieldedLeavesQuery q{p.from, p.epoch, p.ciphertexts, p.count, {}};
      // The shared snapshot form goes through the memo, while the plain state reference writes the
      // reply afresh and serves as the reference.
      EXPECT_EQ(leaves_reply(Snapshot(snap), q, kTs), leaves_reply(*snap, q, kTs));
    }
}

// ---------------------------------------------------------------- lookups

TEST(ShieldedLookups, CommitmentAndBucket) {
  auto l = closed_pool();
  l->shielded.archive.push(sealed_epoch(0xA3, {filled(0x81)}, ormek_state::PoolGeneration::V7));  // a repeat
  // Shares the first byte with filled(0xAB) but not the second, so both fall in bucket ab and yet
  // are different commitments.
  Hash32 upper = filled(0xAB);
  upper[1] = 0x01;
  l->shielded.v7->notes.push(upper);
  l->shielded.v7->notes.push(filled(0xAB));
  const std::string cm = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  // Upper-case digits match, and the commitment is echoed as it was sent. The epoch is the v1
  // counter, 1, although v7 is live at 3.
  EXPECT_EQ(has_reply(*l, cm, kTs), R"({"cm":")" + cm + R"(","epoch":1,"ok":true,"present":true,"ts_ms":1234})");
  // Commitment v1cm(1) also starts with 01 but is zero after that, so this shows that the full 32
  // bytes are compared.
  EXPECT_NE(has_reply(*l, hexof(filled(0x01)), kTs).find(R"("present":false)"), std::string::npos);
  EXPECT_NE(has_reply(*l, hexof(v1cm(2)), kTs).find(R"("present":true)"), std::string::npos);  // archived
  // Covers a 0x prefix, 63 and 65 digits, a non-hex last character and an empty string. The prefix
  // is refused here, unlike in the address lookup.
  for (const std::string& bad : {"0x" + hexof(filled(1)), hexof(filled(1)).substr(1), hexof(filled(1)) + "0",
                                std::string(63, 'a') + "g", std::string("")})
    EXPECT_EQ(has_reply(*l, bad, kTs), R"x({"error":"cm must be 64 hex chars (32 bytes)","ok":false,"ts_ms":1234})x")
        << bad;
  // The prefix comes back in lower case, in contrast to the full lookup above, which echoes its
  // input.
  EXPECT_EQ(bucket_reply(*l, "AB", kTs), R"({"bits":8,"cms":[")" + hexof(upper) + R"(",")" + hexof(filled(0xAB)) +
                                             R"("],"count":2,"epoch":1,"ok":true,"p":"ab","ts_ms":1234})");
  // filled(0x81) is both a live v7 note and in the epoch archived above; found twice, it still
  // counts as one.
  auto dup = parse(bucket_reply(*l, "81", kTs));
  EXPECT_EQ(dup.members["count"].text, "1");  // each commitment once
  // "0x" has the right length but x is not a hex digit, so the length check alone is not enough.
  for (const std::string bad : {"", "a", "abc", "0x"})
    EXPECT_EQ(bucket_reply(*l, bad, kTs), R"x({"error":"p must be exactly 2 hex chars (one byte)","ok":false,"ts_ms":1234})x");
  auto empty = ledger();
  EXPECT_EQ(bucket_reply(*empty, "00", kTs), R"({"bits":8,"cms":[],"count":0,"epoch":0,"ok":true,"p":"00","ts_ms":1234})");
}

TEST(ShieldedLookups, FourAddressReplies) {
  std::FILE* err = std::tmpfile();
  // The bridge gets a temporary file as its stream, which keeps its output away from the test's
  // own.
  ShieldedBridge bridge(Clock::now, err);
  auto l = ledger();
  l->shielded.addresses.insert(filled(1), filled(0x21));
  l->shielded.encrypt_keys.insert(filled(1), filled(0x22));
  l->shielded.addresses.insert(filled(2), filled(0x23));  // no encryption key
  ormek_tx::RegisterShieldedAddress reg;
  reg.wallet = filled(3);
  reg.pk_shield = filled(0x24);
  reg.pk_encrypt = filled(0x25);
  // The id is kept so that this registration can be confirmed at the end.
  const Hash32 id = bridge.enqueue(reg);
  const std::string w1 = hexof(filled(1)), w2 = hexof(filled(2)), w3 = hexof(filled(3)), w4 = hexof(filled(4));
  // A lower-case 0x is accepted and left out of the echoed wallet; the upper-case form is among
  // the refused inputs below.
  EXPECT_EQ(address_reply(*l, &bridge, "0x" + w1, kTs), R"({"ok":true,"pk_encrypt":")" + hexof(filled(0x22)) +
                                                            R"(","pk_shield":")" + hexof(filled(0x21)) +
                                                            R"(","ts_ms":1234,"wallet":")" + w1 + R"("})");
  EXPECT_NE(address_reply(*l, &bridge, w2, kTs).find(R"("pk_encrypt":null)"), std::string::npos);
  // Wallet 3 is not in this pool, so both keys come from the queued registration, and the two
  // extra status fields tell the caller that it is not applied yet.
  EXPECT_EQ(address_reply(*l, &bridge, w3, kTs),
            R"({"ok":true,"pk_encrypt":")" + hexof(filled(0x25)) + R"(","pk_shield":")" + hexof(filled(0x24)) +
                R"(","registration":"pending","status":"pending","ts_ms":1234,"wallet":")" + w3 + R"("})");
  // Neither the pool nor the queue knows wallet 4. The null registration tells this refusal apart
  // from the one for a malformed wallet, which has no such field.
  EXPECT_EQ(address_reply(*l, &bridge, w4, kTs),
            R"({"error":"wallet has not registered a shielded address","ok":false,"registration":null})");
  for (const std::string& bad : {"0X" + w1, w1.substr(1), w1.substr(1) + "z"})
    EXPECT_EQ(address_reply(*l, &bridge, bad, kTs), R"({"error":"wallet must be 64-hex","ok":false})") << bad;
  // Found in the pool by the producer while still queued.
  auto pool_with = ledger();
  pool_with->shielded.addresses.insert(filled(3), filled(0x24));
  pool_with->shielded.encrypt_keys.insert(filled(3), filled(0x25));
  (void)bridge.snapshot_for_mint_excluding(pool_with->shielded);
  // The lookup still uses the pool without wallet 3, so the keys come from the queue again; only
  // the status has moved from pending to in_flight.
  EXPECT_NE(address_reply(*l, &bridge, w3, kTs).find(R"("registration":"in_flight")"), std::string::npos);
  bridge.confirm_applied(std::span<const Hash32>(&id, 1));
  std::fclose(err);
}

// ---------------------------------------------------------------- over HTTP

struct ReadRoutes : ::testing::Test {
  std::FILE* err = std::tmpfile();
  std::shared_ptr<ShieldedBridge> bridge = std::make_shared<ShieldedBridge>(Clock::now, err);
  AppState state = [this] {
    AppState s = AppState::with_defaults(nullptr);
    // Replaces the default empty pool, so the routes serve the live v7 epoch 3 with its three
    // notes.
    s.state->store(closed_pool());
    s.shielded = bridge;
    return s;
  }();
  test::TestServer server{state};
  ~ReadRoutes() override { std::fclose(err); }
  test::HttpResult get(std::string_view target) { return test::http(server.port(), "GET", target, "", ""); }
};

TEST_F(ReadRoutes, RefusedQueriesAndContentTypes) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // prefix
  };
  const std::string p = "Failed to deserialize query string: ";
  // A query that cannot be decoded is a 400 in plain text, but a missing epoch is a 200 whose JSON
  // says ok is false. The route also checks the generation name, so v2 or an empty name gets a 400
  // here, where the reply functions themselves answered "V7" with no such epoch. The last case
  // pins that the /api prefix does not reach the anchor route.
  const std::vector<Case> cases = {
      {"/v1/shielded/leaves?ciphertexts=256", 400, p + "number too large to fit in target type"},
      {"/v1/shielded/leaves?ciphertexts=true", 400, p + "invalid digit found in string"},
      {"/v1/shielded/leaves?from=1&from=2", 400, p + "duplicate field `from`"},
      {"/v1/shielded/tags?epoch=4294967296", 400, p + "number too large to fit in target type"},
      {"/v1/shielded/tags?generation=v2", 400, p + "unknown variant `v2`, expected `v1` or `v7`"},
      {"/v1/shielded/leaves?generation=", 400, p + "unknown variant ``, expected `v1` or `v7`"},
      {"/v1/shielded/has", 400, p + "missing field `cm`"},
      {"/v1/shielded/has?cm=a&cm=b", 400, p + "duplicate field `cm`"},
      {"/v1/shielded/has_bucket?q=1", 400, p + "missing field `p`"},
      {"/v1/shielded/address?cb=1", 400, p + "missing field `wallet`"},
      {"/v1/shielded/tags?epoch=7", 200, R"({"epoch":3,"error":"no such epoch 7; live epoch is 3","ok":false})"},
      {"/v1/shielded/leaves?epoch=7", 200, R"({"epoch":3,"error":"no such epoch 7; live epoch is 3","ok":false,"ts_ms":)"},
      {"/api/v1/shielded/anchor", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Compares only as much as the case gives: the leaves refusal stops before its changing
    // timestamp, and an empty text leaves just the status to check.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.target;
    if (c.status == 400) {
      EXPECT_NE(r.head.find("text/plain"), std::string::npos) << c.target;
    } else if (c.status == 200) {
      EXPECT_NE(r.head.find("application/json"), std::string::npos) << c.target;
    }
  }
  auto tags = get("/v1/shielded/tags?from=1");
  EXPECT_EQ(tags.status, 200u);
  EXPECT_NE(tags.head.find("application/octet-stream"), std::string::npos);
  // Starting at 1 leaves two of the three notes: 28 + 2 * 34 = 96 bytes.
  EXPECT_EQ(tags.body.size(), ort1::body_bytes(2));
  EXPECT_EQ(tags.body.substr(0, 4), "ORT1");
}

// The route sends the reply from the memo's lists in pieces: the same bytes as the
// reply written whole, for pages, without ciphertexts, for HEAD and for a missing epoch.
TEST_F(ReadRoutes, LeavesOverHttpAreTheReplyBytes) {
  const auto snap = state.state->load();
  // The server stamps its own time, so the digits are cut from both texts before they are
  // compared. The key with its quotes and colon is 8 characters long, hence at + 8: "ts_ms":1234}
  // becomes "ts_ms":} and everything around it is still checked.
  auto without_ts = [](std::string text) {
    const size_t at = text.find("\"ts_ms\":");
    if (at == std::string::npos) return text;
    const size_t end = text.find_first_not_of("0123456789", at + 8);
    return text.erase(at + 8, end - at - 8);
  };
  const std::pair<std::string, ShieldedLeavesQuery> cases[] = {
      {"", {}},
      {"?from=1", {1, {}, {}, {}, {}}},
      {"?from=1&count=1", {1, {}, {}, 1, {}}},
      {"?ciphertexts=0", {{}, {}, 0, {}, {}}},
      {"?epoch=1", {{}, 1, {}, {}, {}}},
      {"?epoch=7", {{}, 7, {}, {}, {}}},
  };
  for (const auto& [query, q] : cases) {
    const std::string target = "/v1/shielded/leaves" + query;
    auto r = get(target);
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(without_ts(r.body), without_ts(leaves_reply(snap, q, kTs))) << target;
    // The length must be announced as the full size of the body even though it is sent in pieces,
    // so the sum of the pieces has to be known beforehand.
    EXPECT_TRUE(r.has_header("Content-Length: " + std::to_string(r.body.size()))) << target;
    auto head = test::http(server.port(), "HEAD", target, "", "");
    EXPECT_EQ(head.status, 200u) << target;
    EXPECT_EQ(head.body, "") << target;
    // HEAD sends no body but must announce the same length as GET for the same page.
    EXPECT_TRUE(head.has_header("Content-Length: " + std::to_string(r.body.size()))) << target;
  }
}

TEST_F(ReadRoutes, DoorWithoutACap) {
  auto r = get("/v1/shielded/door");
  ASSERT_EQ(r.status, 200u);
  // Cuts the reply before its timestamp. With no cap, the cap and the available amount are null,
  // not zero, while the used amount is still the string "0"; a reader must not take null for
  // nothing left. The window of 86400 seconds is one day.
  EXPECT_EQ(r.body.substr(0, r.body.find("\"ts_ms\"")),
            R"({"door":{"deposits_paused":false,"unshield_admitted_in_window":0,"unshield_available_glyphs":null,)"
            R"("unshield_cap_active":false,"unshield_cap_glyphs":null,"unshield_used_glyphs":"0",)"
            R"("unshield_window_secs":86400},"ok":true,)");
}

TEST(ShieldedReadRoutesWithoutBridge, PoolReadsMountedDoorNot) {
  // Leaves the bridge unset, and the pool is the default empty one, so the tags body below is the
  // bare 28-byte header.
  AppState s = AppState::with_defaults(nullptr);
  test::TestServer server{s};
  EXPECT_EQ(test::http(server.port(), "GET", "/v1/shielded/anchor", "", "").status, 200u);
  EXPECT_EQ(test::http(server.port(), "GET", "/v1/shielded/tags", "", "").body.size(), 28u);
  EXPECT_EQ(test::http(server.port(), "GET", "/v1/shielded/door", "", "").status, 404u);
  // The address route is still there without a bridge and answers from the pool alone, with the
  // same refusal as for a wallet that is in neither the pool nor the queue.
  auto addr = test::http(server.port(), "GET", "/v1/shielded/address?wallet=" + hexof(filled(9)), "", "");
  EXPECT_EQ(addr.body, R"({"error":"wallet has not registered a shielded address","ok":false,"registration":null})");
}

}  // namespace
}  // namespace ormek_api::shielded
