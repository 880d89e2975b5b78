// The announcement's JSON form: signing bytes byte for byte, the decoder's refusals.
#include <gtest/gtest.h>

#include "ormek_updater/announcement.hpp"
#include "support.hpp"

namespace ormek_updater {
namespace {

using announcement::ReleaseAnnouncement;

std::string text(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

// schema_version is left at its default, which the expected text shows as 0. The signature is
// filled in so that the tests can see it being blanked in the signing bytes.
ReleaseAnnouncement sample() {
  ReleaseAnnouncement a;
  a.product = "ormek-node";
  a.version = "v5.2.0";
  // The & and = must come out unescaped in the JSON text.
  a.binary_url = "https://rel.example/ormek-node?x=1&y=2";
  // Gives 7, 15, 23 and so on up to 255, which is 07, 0f, 17 ... ff in hex. All bytes differ, so a
  // wrong order would show, and the letters give the upper-case test something to change.
  for (size_t i = 0; i < 32; ++i) a.binary_blake3[i] = uint8_t(i * 8 + 7);
  a.binary_size_bytes = 12'345'678;
  a.proof_blob = {0, 7, 255};
  a.sqisign_pubkey = {1, 2};
  a.sqisign_sig = {9, 9, 9};
  a.min_consensus_version = 4;
  a.activation_height = 1'000'000;
  // The largest 64-bit value; passing it through a double or a signed integer would change its
  // digits.
  a.timestamp_us = 18'446'744'073'709'551'615ull;
  // Quote, backslash, the five named escapes, other controls, DEL, slash, UTF-8.
  a.note = std::string("q\"b\\ \b\t\n\f\r \x01\x1f\x7f/ \xc3\xa9\xe2\x82\xac");
  return a;
}

// The signature cannot cover itself, so the signing form keeps the field but empties it, although
// the sample carries {9, 9, 9}. The public key stays in and is therefore signed too.
TEST(AnnouncementForm, SigningBytesAreTheCompactFormWithAnEmptySignature) {
  const std::string want =
      R"({"schema_version":0,"product":"ormek-node","version":"v5.2.0","binary_url":"https://rel.example/ormek-node?x=1&y=2",)"
      R"("binary_blake3":"070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff","binary_size_bytes":12345678,)"
      R"("proof_blob":[0,7,255],"sqisign_pubkey":[1,2],"sqisign_sig":[],"min_consensus_version":4,)"
      R"("activation_height":1000000,"timestamp_us":18446744073709551615,)"
      "\"note\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f/ \xc3\xa9\xe2\x82\xac\"}";
  const auto a = sample();
  EXPECT_EQ(text(*a.signing_bytes()), want);
  // The gossiped form differs only in the signature.
  std::string full = want;
  // 16 is the length of "sqisign_sig":[] with its quotes, so only the empty array's field is
  // swapped.
  full.replace(full.find("\"sqisign_sig\":[]"), 16, "\"sqisign_sig\":[9,9,9]");
  EXPECT_EQ(text(announcement::encode(a)), full);
}

TEST(AnnouncementForm, RoundTripsAndAcceptsUpperCaseDigest) {
  const auto a = sample();
  auto back = announcement::decode(announcement::encode(a));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Comparing the encoded forms covers all encoded fields at once.
  EXPECT_EQ(announcement::encode(*back), announcement::encode(a));

  std::string upper = text(announcement::encode(a));
  const size_t at = upper.find("070f171f");
  // 64 hex digits stand for the 32 digest bytes; only these are changed, as field names must keep
  // their case.
  for (size_t i = at; i < at + 64; ++i) upper[i] = char(std::toupper(uint8_t(upper[i])));
  // The added space, newline and tab show that whitespace after the object is accepted, unlike the
  // "x" in the refusal rows.
  auto u = announcement::decode(vesk_core::as_bytes(upper + " \n\t"));
  ASSERT_TRUE(u.ok()) << u.error().to_string();
  EXPECT_EQ(u->binary_blake3, a.binary_blake3);
}

// Each row edits the sample's JSON text and names the decoder's complaint.
TEST(AnnouncementForm, DecoderRefusals) {
  const std::string good = text(announcement::encode(sample()));
  // If the fragment is not found, the expectation names it and replace then throws, so a row
  // cannot pass unnoticed on unedited text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The digest rows each break one thing: 62 digits make 31 bytes, 66 make 33, 63 are an odd
  // number, and the "0x" row keeps all 64 characters so that only the 'x' is at fault.
  const std::string digest = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
  struct Row {
    std::string input;
    std::string starts;  // the message up to " at line ..."
  };
  // In the row with two absent fields, replace(1, 19, "") removes "schema_version":0, which is the
  // 19 characters after the opening brace. The unknown key x put in place of version is not what
  // the message complains about.
  const Row rows[] = {
      {replaced(R"("product":"ormek-node",)", ""), "json: missing field `product`"},
      // Two absent: the first in declaration order is named.
      {replaced(R"("version":"v5.2.0",)", R"("x":1,)").replace(1, 19, ""), "json: missing field `schema_version`"},
      {replaced(R"("version":"v5.2.0")", R"("version":"a","version":"b")"), "json: duplicate field `version`"},
      {R"("ormek-node")", "json: invalid type: string \"ormek-node\", expected struct ReleaseAnnouncement"},
      {replaced(R"("binary_size_bytes":12345678)", R"("binary_size_bytes":"12")"),
       "json: invalid type: string \"12\", expected u64"},
      {replaced(R"("binary_size_bytes":12345678)", R"("binary_size_bytes":-1)"),
       "json: invalid value: integer `-1`, expected u64"},
      {replaced(R"("schema_version":0)", R"("schema_version":4294967296)"),
       "json: invalid value: integer `4294967296`, expected u32"},
      {replaced(R"("proof_blob":[0,7,255])", R"("proof_blob":[0,256])"),
       "json: invalid value: integer `256`, expected u8"},
      {replaced(R"("proof_blob":[0,7,255])", R"("proof_blob":"AAc=")"),
       "json: invalid type: string \"AAc=\", expected a sequence"},
      {replaced(digest, digest.substr(0, 62)), "json: blake3 hex must decode to 32 bytes, got 31"},
      {replaced(digest, digest + "00"), "json: blake3 hex must decode to 32 bytes, got 33"},
      {replaced(digest, digest.substr(1)), "json: Odd number of digits"},
      {replaced(digest, "0x" + digest.substr(2)), "json: Invalid character 'x' at position 1"},
      {replaced("\"" + digest + "\"", "7"), "json: invalid type: integer `7`, expected a string"},
      {good + good, "json: trailing characters"},
      {good + " x", "json: trailing characters"},
      {good.substr(0, good.size() - 1), "json: EOF while parsing an object"},
  };
  for (const auto& row : rows) {
    auto r = announcement::decode(vesk_core::as_bytes(row.input));
    ASSERT_FALSE(r.ok()) << row.input;
    const std::string msg = r.error().to_string();
    EXPECT_EQ(msg.substr(0, row.starts.size()), row.starts) << msg;
    // The position is tested apart from the text because the column differs by row. The line is
    // always 1, since the newline in the note is written as an escape.
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg;
  }
}

TEST(AnnouncementForm, ErrorPositionsPointPastTheFault) {
  // The digest error sits just after the string that carries it.
  auto r = announcement::decode(vesk_core::as_bytes(
      R"({"schema_version":0,"product":"p","version":"v","binary_url":"u","binary_blake3":"00"})"));
  ASSERT_FALSE(r.ok());
  // Columns count from 1: column 85 is the closing quote of "00", and the final brace would be 86.
  EXPECT_EQ(r.error().to_string(), "json: blake3 hex must decode to 32 bytes, got 1 at line 1 column 85");
  auto m = announcement::decode(vesk_core::as_bytes("{\n}"));
  ASSERT_FALSE(m.ok());
  // A missing field is only known once the object closes, so the position is that of the brace on
  // the second line.
  EXPECT_EQ(m.error().to_string(), "json: missing field `schema_version` at line 2 column 1");
}

}  // namespace
}  // namespace ormek_updater
