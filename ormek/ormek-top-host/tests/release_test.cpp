#include "ormek_top_host/release.hpp"

#include <gtest/gtest.h>

#include "release_fixture.hpp"

namespace {

using namespace ormek_top;
using ormek_top::testing::ReleaseHost;
using ormek_top::testing::TestKey;

const TestKey& key() {
  static TestKey k(7);
  return k;
}

struct ReleaseHosts : ::testing::Test {
  ReleaseHost h0, h1, h2;
  void SetUp() override {
    build::set_release_settings_for_tests(ormek_top::testing::test_settings(h0.base(), h1.base(), h2.base(), key().pk_hex()));
    top_core::ACTIVE_BASE = 0;
  }
  static void publish(ReleaseHost& h, const std::string& manifest) {
    h.put("ormek-top-latest.json", manifest);
    h.put("ormek-top-latest.json.sig2", key().sign_hex(manifest));
  }
};

TEST(ReleaseDecode, Table) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"version":"10.9.0","targets":{"linux-x64":{"url":"https://x/a","blake3":"ab","size":3}},"extra":[1,{"a":1,"a":2}]})", ""},
      {R"(["10.9.0","u","b",5,{"linux-x64":["https://x/a"]},"full:00"])", ""},
      {R"({"targets":{"linux-x64":{"blake3_hex":"ab"}}})", "missing field `url`"},
      {R"({"targets":{"linux-x64":{"url":"u","size":1,"size_bytes":2}}})", "duplicate field `size_bytes`"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"blake3":"a","blake3_hex":"b"})", "duplicate field `blake3_hex`"},
      {R"({"targets":{"linux-x64":[]}})", "invalid length 0, expected struct Target with 3 elements"},
      {R"({"version":10})", "invalid type: integer, expected a string"},
      {R"({"size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"targets":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = release::decode_release(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  EXPECT_FALSE(release::decode_release("{} x").ok());
  EXPECT_FALSE(release::decode_release("").ok());
  EXPECT_FALSE(release::decode_release("\"text\"").ok());
}

TEST(ReleaseDecode, ForSelfLooksUpOnlyThisPlatform) {
  build::set_release_settings_for_tests(ormek_top::testing::test_settings("a", "b", "c", key().pk_hex()));
  auto r = release::decode_release(
      R"({"version":"10.9.0","targets":{"windows-x64-gpu":{"url":"w"},"linux-x64":{"url":"l","blake3":"AB","size_bytes":9}}})");
  ASSERT_TRUE(r.ok());
  const Target t = r->for_self();
  EXPECT_EQ(t.url, "l");
  EXPECT_EQ(t.blake3_hex, "AB");
  EXPECT_EQ(t.size_bytes, 9u);
  auto other = release::decode_release(R"({"targets":{"windows-x64-gpu":{"url":"w"}}})");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->for_self().url.empty());
  EXPECT_TRUE(release::decode_release("{}")->for_self().url.empty());
}

TEST(ReleaseSignature, Table) {
  build::set_release_settings_for_tests(ormek_top::testing::test_settings("a", "b", "c", key().pk_hex()));
  const std::string body = R"({"version":"10.9.0"})";
  const std::string good = key().sign_hex(body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string malformed = "release-manifest signature malformed (want 128-hex ed25519)";
  const std::string invalid =
      "MANIFEST SIGNATURE INVALID (ormek-top-latest.json) — refusing (possible compromised release server)";
  struct Case {
    std::string sig, body, want;
  };
  std::string flipped = body;
  flipped[3] ^= 1;
  const Case cases[] = {
      {good, body, ""},
      {"  " + upper + "\r\n", body, ""},
      {good.substr(0, 126), body, malformed},
      {"0x" + good.substr(0, 126), body, malformed},
      {good.substr(0, 127) + "g", body, malformed},
      {good, flipped, invalid},
      {TestKey(9).sign_hex(body), body, invalid},
  };
  for (const auto& c : cases) {
    auto e = release::check_signature("ormek-top-latest.json", c.sig, c.body);
    EXPECT_EQ(e.value_or(""), c.want) << c.sig;
  }
  auto s = ormek_top::testing::test_settings("a", "b", "c", "abcd");
  build::set_release_settings_for_tests(s);
  EXPECT_EQ(release::check_signature("n", good, body).value_or(""), "pinned release key malformed");
}

TEST_F(ReleaseHosts, AMirrorAnswersAfterThePrimaryFailsTwice) {
  publish(h1, R"({"version":"10.9.0","vesk_rev":"unstamped"})");
  auto r = release::fetch_latest();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "10.9.0");
  EXPECT_EQ(release::active_base(), h1.base());
  EXPECT_EQ(h0.asked("ormek-top-latest.json"), 2u);
  EXPECT_EQ(h2.asked("ormek-top-latest.json"), 0u);
}

TEST_F(ReleaseHosts, AMissingSignatureMovesOnAtOnce) {
  for (ReleaseHost* h : {&h0, &h1, &h2}) h->put("ormek-top-latest.json", R"({"version":"10.9.0"})");
  auto r = release::fetch_latest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ormek-top-latest.json: no signature (HTTP status 404) — refusing");
  EXPECT_EQ(h0.asked("ormek-top-latest.json"), 1u);
  EXPECT_EQ(h0.asked("ormek-top-latest.json.sig2"), 1u);
  EXPECT_EQ(top_core::ACTIVE_BASE.load(), 0u);
}

TEST_F(ReleaseHosts, ABadSignatureIsNamedAndNeverRetried) {
  const std::string m = R"({"version":"10.9.0"})";
  for (ReleaseHost* h : {&h0, &h1, &h2}) {
    h->put("ormek-top-latest.json", m);
    h->put("ormek-top-latest.json.sig2", TestKey(9).sign_hex(m));
  }
  auto r = release::fetch_latest();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("MANIFEST SIGNATURE INVALID (ormek-top-latest.json)"), std::string::npos);
  EXPECT_EQ(h2.asked("ormek-top-latest.json"), 1u);
}

TEST_F(ReleaseHosts, ASignedManifestThatDoesNotDecodeStillMovesTheActiveBase) {
  const std::string bad = R"({"targets":{"linux-x64":{"size":1}}})";
  publish(h2, bad);
  auto r = release::fetch_latest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parse: missing field `url` [" + std::to_string(bad.size()) +
                           "B: \"{\\\"targets\\\":{\\\"linux-x64\\\":{\\\"size\\\":1}}}\"]");
  EXPECT_EQ(top_core::ACTIVE_BASE.load(), 2u);
  EXPECT_EQ(h2.asked("ormek-top-latest.json"), 2u);
}

TEST_F(ReleaseHosts, SignedTextsUseTheSameCheck) {
  publish(h0, "ignored");
  h0.put("ormek-skills-latest.json", "[1,2]");
  h0.put("ormek-skills-latest.json.sig2", key().sign_hex("[1,2]"));
  auto t = release::fetch_signed_text(h0.base(), "ormek-skills-latest.json");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, "[1,2]");
  auto missing = release::fetch_signed_text(h0.base(), "nothing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "nothing.json: HTTP status 404");
}

TEST_F(ReleaseHosts, NothingListeningIsAConnectFailure) {
  build::set_release_settings_for_tests(
      ormek_top::testing::test_settings("http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1", key().pk_hex()));
  auto r = release::fetch_latest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("connect failed: ", 0), 0u) << r.error();
}

TEST(ReleaseChannel, Messages) {
  build::set_release_settings_for_tests(ormek_top::testing::test_settings("a", "b", "c", key().pk_hex()));
  EXPECT_EQ(channel_msg::release_channel_current_msg("10.8.4"), "✓ up to date (v10.8.4; channel v10.8.4) — checked");
  EXPECT_EQ(channel_msg::release_channel_current_msg("10.7.9"),
            "⚠ release channel is stale: channel v10.7.9 < this binary v10.8.4 — publish/re-sign "
            "ormek-top-latest.json");
}

}  // namespace

namespace {

TEST(ReleaseQuotedHead, EscapesAndBounds) {
  using ormek_top::release::quoted_head;
  EXPECT_EQ(quoted_head("ab\"c\\\n\x01"), "\"ab\\\"c\\\\\\n\\u{1}\"");
  EXPECT_EQ(quoted_head(std::string(60, 'x')), "\"" + std::string(48, 'x') + "\"");
  EXPECT_EQ(quoted_head("é→"), "\"é→\"");
  EXPECT_EQ(quoted_head("\xff\xf1\x7f"), "\"\\x{ff}\\x{f1}\\u{7f}\"");
  // A lead byte followed by escaped bytes is one byte, not a sequence swallowing them.
  const std::string hostile = "\xe1[" + std::string(4, '\x7f') + "\xf1" + std::string(60, '\x7f');
  EXPECT_LE(quoted_head(hostile).size(), 2u + 48 * 6);
}

}  // namespace
