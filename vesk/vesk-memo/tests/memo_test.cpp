/*
 * Checks the memo functions from single code points up to whole memos: hazard classes, refusal of
 * outgoing text, classification of stored bytes, the way back through encode() and the rendered
 * strings. Most tests are tables of exact expected values, so boundaries and wording are both
 * pinned. The last test feeds generated bytes through decode, encode, display and neutralise, and
 * checks properties that hold for any input instead of fixed results.
 */
#include "vesk_memo/memo.hpp"

#include <gtest/gtest.h>

#include "vesk_core/hex.hpp"

namespace {

using namespace vesk_memo;
using vesk_core::Bytes;

TEST(Hazard, Classes) {
  struct Case {
    char32_t cp;
    HazardClass cls;
  };
  // Most rows sit on the edges of a range, and several lie just outside: 0xA0, U+2065 and U+E0080
  // must be Safe. U+200C to U+200F are Safe too, which keeps joined scripts and emoji sequences
  // usable.
  const Case cases[] = {
      {0x09, HazardClass::Safe},          {0x0A, HazardClass::Safe},
      {0x00, HazardClass::Control},       {0x0D, HazardClass::Control},
      {0x1F, HazardClass::Control},       {0x7F, HazardClass::Control},
      {0x9F, HazardClass::Control},       {0xA0, HazardClass::Safe},
      {0x061C, HazardClass::DirectionOverride}, {0x202A, HazardClass::DirectionOverride},
      {0x202E, HazardClass::DirectionOverride}, {0x2066, HazardClass::DirectionOverride},
      {0x2069, HazardClass::DirectionOverride}, {0x115F, HazardClass::Invisible},
      {0x1160, HazardClass::Invisible},   {0x180E, HazardClass::Invisible},
      {0x200B, HazardClass::Invisible},   {0x2060, HazardClass::Invisible},
      {0x2064, HazardClass::Invisible},   {0x3164, HazardClass::Invisible},
      {0xFEFF, HazardClass::Invisible},   {0xFFA0, HazardClass::Invisible},
      {0xE0000, HazardClass::InvisibleTag}, {0xE0041, HazardClass::InvisibleTag},
      {0xE007F, HazardClass::InvisibleTag}, {0xE0080, HazardClass::Safe},
      {0x2028, HazardClass::LineSeparator}, {0x2029, HazardClass::LineSeparator},
      {0x200C, HazardClass::Safe},        {0x200D, HazardClass::Safe},
      {0x200E, HazardClass::Safe},        {0x200F, HazardClass::Safe},
      {0x2065, HazardClass::Safe},        {0x1F600, HazardClass::Safe},
  };
  for (const auto& c : cases) EXPECT_EQ(hazard(c.cp), c.cls) << std::hex << uint32_t(c.cp);
}

TEST(MemoText, AcceptsAndRefuses) {
  EXPECT_EQ(Memo::text("").value().kind, Memo::Kind::Empty);
  // Exactly 512 bytes is still allowed; the first refused length, 513, is in the table below.
  EXPECT_EQ(Memo::text(std::string(512, 'x')).value().kind, Memo::Kind::Text);
  EXPECT_EQ(Memo::text("tab\tand\nline feed").value().kind, Memo::Kind::Text);
  EXPECT_EQ(Memo::text("zero\u200Dwidth joiner").value().kind, Memo::Kind::Text);
  struct Case {
    std::string text;
    std::string error;
    HazardClass cls;
    size_t offset;
  };
  // Offsets count bytes, not characters: the accented letter takes two bytes, so the U+200B after
  // it is reported at byte 2. The 0xFF row shows ill-formed input reported as U+FFFD and classed
  // as a control character.
  const Case cases[] = {
      {std::string(513, 'x'), "memo is 513 bytes; the limit is 512", HazardClass::Safe, 0},
      {"a\u202E", "memo character U+202E at byte 1 is not allowed (text-direction override)",
       HazardClass::DirectionOverride, 1},
      {"line\r", "memo character U+000D at byte 4 is not allowed (control character)", HazardClass::Control, 4},
      {"\u00e9\u200B", "memo character U+200B at byte 2 is not allowed (invisible character)",
       HazardClass::Invisible, 2},
      {"x\U000E0041", "memo character U+E0041 at byte 1 is not allowed (invisible tag character)",
       HazardClass::InvisibleTag, 1},
      {"p\u2029", "memo character U+2029 at byte 1 is not allowed (line/paragraph separator)",
       HazardClass::LineSeparator, 1},
      {"ok\xff", "memo character U+FFFD at byte 2 is not allowed (control character)", HazardClass::Control, 2},
  };
  for (const auto& c : cases) {
    auto r = Memo::text(c.text);
    // Stops here if the text was accepted, since there would be no error to read below.
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    // The hazard fields have meaning only for this kind; the overlong row is checked by its length
    // and limit instead.
    if (r.error().kind == MemoError::Kind::Hazard) {
      EXPECT_EQ(r.error().hazard, c.cls);
      EXPECT_EQ(r.error().offset, c.offset);
    } else {
      EXPECT_EQ(r.error().length, 513u);
      EXPECT_EQ(r.error().limit, 512u);
    }
  }
}

TEST(MemoDecode, Classification) {
  auto dec = [](Bytes b) { return Memo::decode(b).value(); };
  // A full-size memo of 0xF6 and 511 zeros must read the same as the single byte 0xF6.
  Bytes f6_zeros(512, 0);
  f6_zeros[0] = 0xF6;
  EXPECT_EQ(dec(f6_zeros).kind, Memo::Kind::Empty);
  EXPECT_EQ(dec({0xF6}).kind, Memo::Kind::Empty);
  EXPECT_EQ(dec({}).kind, Memo::Kind::Empty);
  // One non-zero byte after 0xF6 is enough to turn the no-memo marker into an Opaque memo that
  // keeps its payload.
  EXPECT_EQ(dec({0xF6, 0x01}), (Memo{Memo::Kind::Opaque, 0xF6, {0x01}}));
  EXPECT_EQ(dec({0xF5}), (Memo{Memo::Kind::Opaque, 0xF5, {}}));
  EXPECT_EQ(dec({0xF5, 0x07}), (Memo{Memo::Kind::Typed, 0x07, {}}));
  EXPECT_EQ(dec({0xF5, 0x07, 1, 2}), (Memo{Memo::Kind::Typed, 0x07, {1, 2}}));
  EXPECT_EQ(dec({0xFF, 9}), (Memo{Memo::Kind::Opaque, 0xFF, {9}}));
  EXPECT_EQ(dec({'h', 'i'}).kind, Memo::Kind::Text);
  // The lead byte 'h' sends this to the UTF-8 check, where 0xC0 fails, so the whole memo becomes
  // Raw, including its valid first letter.
  EXPECT_EQ(dec({'h', 0xC0, 0xAF}).kind, Memo::Kind::Raw);
  EXPECT_EQ(dec({0xF4, 0x8F, 0xBF, 0xBF}).kind, Memo::Kind::Text);  // U+10FFFF
  EXPECT_EQ(Memo::decode(Bytes(513, 'a')).error().to_string(), "memo is 513 bytes; the limit is 512");
  // Received text is not screened; display neutralises it.
  Memo rtl = dec(vesk_core::to_bytes("abc\u202Edef"));
  EXPECT_EQ(rtl.kind, Memo::Kind::Text);
  EXPECT_EQ(rtl.display(), "abc\u27e6U+202E\u27e7def");
}

TEST(MemoEncode, RoundTrips) {
  const Memo memos[] = {
      Memo::text("hello \u00e9t\u00e9").value(),
      Memo{},
      Memo{Memo::Kind::Typed, 3, {1, 2, 3}},
      Memo{Memo::Kind::Opaque, 0xF9, {0, 0}},
      Memo{Memo::Kind::Raw, 0, {0x61, 0xFF}},
  };
  // The Raw sample holds a byte that is not UTF-8, as it must: plain text stored as Raw would come
  // back as Text and compare unequal.
  for (const Memo& m : memos) EXPECT_EQ(Memo::decode(m.encode()).value(), m);
  // This value doesn't survive the trip: its bytes are 0xF6 and three zeros, which decode() reads
  // as Empty.
  EXPECT_EQ(Memo::decode((Memo{Memo::Kind::Opaque, 0xF6, {0, 0, 0}}.encode())).value(), Memo{});
  EXPECT_EQ((Memo{Memo::Kind::Typed, 3, {1}}.encode()), (Bytes{0xF5, 3, 1}));
}

TEST(MemoDisplay, Renderings) {
  // 20 bytes, four more than display() prints, so the expected string stops at 0f and shows the
  // ellipsis, while the count still says 20.
  Bytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  struct Case {
    Memo memo;
    std::string shown;
  };
  // The last row mixes both treatments in one Raw memo: 0xFF is ill-formed and becomes U+FFFD,
  // while 0x07 is valid UTF-8 but a control character and gets a marker.
  const Case cases[] = {
      {Memo{}, ""},
      {Memo{Memo::Kind::Typed, 7, payload},
       "\u27e6data \u00b7 kind 0x07 \u00b7 20 bytes \u00b7 000102030405060708090a0b0c0d0e0f\u2026\u27e7"},
      {Memo{Memo::Kind::Typed, 0xab, {0xde, 0xad}}, "\u27e6data \u00b7 kind 0xab \u00b7 2 bytes \u00b7 dead\u27e7"},
      {Memo{Memo::Kind::Typed, 1, {}}, "\u27e6data \u00b7 kind 0x01 \u00b7 0 bytes \u00b7 \u27e7"},
      {Memo{Memo::Kind::Opaque, 0xF7, {1, 2, 3}}, "\u27e6unsupported memo type 0xf7 \u00b7 3 bytes\u27e7"},
      {Memo{Memo::Kind::Raw, 0, {'a', 0xFF, 'b', 0x07}}, "\u27e6not valid UTF-8\u27e7 a\ufffdb\u27e6U+0007\u27e7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.memo.display(), c.shown);
}

TEST(Neutralise, MarkersAndReplacement) {
  EXPECT_EQ(neutralise(""), "");
  // The explicit length is needed: built from the literal alone, the view would end at the zero
  // byte and be empty.
  EXPECT_EQ(neutralise(std::string_view("\0", 1)), "\u27e6U+0000\u27e7");
  EXPECT_EQ(neutralise("\U000E0041"), "\u27e6U+E0041\u27e7");
  EXPECT_EQ(neutralise("a\rb\u200Dc\u2028"), "a\u27e6U+000D\u27e7b\u200Dc\u27e6U+2028\u27e7");
  // Ill-formed input: one U+FFFD per maximal subpart, as Python's "replace" decoder does.
  struct Case {
    const char* hex;
    std::string shown;
  };
  // The count of U+FFFD shows where decoding resumed. f09f98 is a valid start cut short and gives
  // one. In eda080 the a0 is out of range after ed, so each byte gives its own, and the 78
  // survives as x. f4908080 fails at its second byte in the same way and gives four.
  const Case cases[] = {
      {"61ff62", "a\ufffdb"},
      {"e282", "\ufffd"},
      {"e28261", "\ufffda"},
      {"f09f98", "\ufffd"},
      {"eda08078", "\ufffd\ufffd\ufffdx"},
      {"c0af", "\ufffd\ufffd"},
      {"f4908080", "\ufffd\ufffd\ufffd\ufffd"},
      {"e080af", "\ufffd\ufffd\ufffd"},
      {"6f6bf09f988080", "ok\U0001F600\ufffd"},
  };
  for (const auto& c : cases) {
    Bytes b = vesk_core::hex_decode(c.hex).value();
    EXPECT_EQ(neutralise(vesk_core::as_chars(b)), c.shown) << c.hex;
  }
}

}  // namespace

namespace {

// Arbitrary bytes decode, display as valid UTF-8 without hazards, and re-encode to
// themselves (apart from the all-zero 0xF6 marker, which reads as Empty).
TEST(MemoDecode, ArbitraryBytes) {
  // A fixed non-zero seed makes every run produce the same inputs; this generator would stay at
  // zero if started there.
  uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 23, well below the limit, so decode() can't fail and value() may be
    // called directly.
    Bytes b(next() % 24);
    // About a third of the bytes are drawn from 0xE0 to 0xFF, so multi-byte leads and the special
    // lead bytes turn up far more often than in uniform data.
    for (auto& x : b) x = uint8_t(next() % 3 == 0 ? 0xE0 + next() % 32 : next());
    Memo m = Memo::decode(b).value();
    // Empty is left out because an input of 0xF6 and zeros encodes to no bytes at all.
    if (m.kind != Memo::Kind::Empty) {
      ASSERT_EQ(m.encode(), b);
    }
    std::string shown = m.display();
    // Nothing hazardous survives neutralisation.
    for (size_t k = 0; k < shown.size(); ++k) {
      const uint8_t c = uint8_t(shown[k]);
      ASSERT_FALSE(c < 0x20 && c != '\t' && c != '\n') << i;
    }
    // An ill-formed byte left in the output would be replaced on this second pass, and a remaining
    // hazard would gain a marker, so equality covers more than the control bytes checked above.
    std::string twice = neutralise(shown);
    ASSERT_EQ(twice, shown);  // the rendering is already safe and well-formed
  }
}

}  // namespace
