#include "vesk_http/answer.hpp"
#include "vesk_http/query.hpp"
#include "vesk_http/sse.hpp"

#include <gtest/gtest.h>

namespace vesk_http {
namespace {

TEST(Form, DecodesAsBrowsersEncode) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    P out;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a==b", {{"a", "=b"}}},
      {"k+x=a+b%20c", {{"k x", "a b c"}}},
      {"a=%2B%26%3d", {{"a", "+&="}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},            // broken escapes stay as they are
      {"a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // not UTF-8: U+FFFD each
      {"a=%E2%82%AC", {{"a", "\xE2\x82\xAC"}}},
      {"a=%F0%9F", {{"a", "\xEF\xBF\xBD"}}},    // truncated sequence: one U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.in), c.out) << c.in;
}

TEST(Query, PicksFieldsAndRefusesDuplicatesAndMissing) {
  auto r = extract_query("kinds=tx,%20tip&other=1&wallet=0xAB", {{"wallet"}, {"kinds"}, {"tx"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0], "0xAB");
  EXPECT_EQ(r.value()[1], "tx, tip");
  EXPECT_FALSE(r.value()[2].has_value());
  auto dup = extract_query("kinds=a&kinds=b", {{"kinds"}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `kinds`");
  auto dup2 = extract_query("ki%6Eds=a&kinds=", {{"kinds"}});  // the same name once decoded
  ASSERT_FALSE(dup2.ok());
  auto miss = extract_query("x=1", {{"since", true}});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(), "missing field `since`");
  Response rej = query_rejection(dup.error());
  EXPECT_EQ(rej.status, 400u);
  EXPECT_EQ(rej.body, "Failed to deserialize query string: duplicate field `kinds`");
  EXPECT_EQ(rej.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Answer, JsonRule) {
  Response ok = json_answer(std::string("{}"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(json_answer(std::string("{}"), 202).status, 202u);
  Response bad = json_answer(vesk_core::Err(std::string("number out of range")));
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(bad.body, "number out of range");
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(json_answer(vesk_core::Err(std::string("x")), 404).status, 404u);  // handler's status wins
}

TEST(Answer, JsonContentTypeCheck) {
  struct Case {
    const char* type;
    bool accepted;
  } cases[] = {{"application/json", true}, {"Application/JSON; charset=utf-8", true},
               {"application/ld+json", true}, {"text/json", false}, {"application/jsonx", false},
               {"application/+json", false}, {nullptr, false}};
  for (const auto& c : cases) {
    Request r;
    if (c.type) r.headers.emplace_back("content-type", c.type);
    auto refusal = require_json_content_type(r);
    EXPECT_EQ(!refusal.has_value(), c.accepted) << (c.type ? c.type : "(none)");
    if (refusal) {
      EXPECT_EQ(refusal->status, 415u);
      EXPECT_EQ(refusal->body, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(Sse, Frames) {
  EXPECT_EQ(sse_frame("tx", "12", R"({"a":1})"), "event: tx\nid: 12\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(sse_frame("lagged", std::nullopt, R"({"missed":5})"), "event: lagged\ndata: {\"missed\":5}\n\n");
  EXPECT_EQ(sse_frame("x", std::nullopt, "a\nb\rc"), "event: x\ndata: a b c\n\n");  // no frame splitting
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n");
}

}  // namespace
}  // namespace vesk_http

namespace vesk_http {
namespace {

TEST(Names, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"VARY", "vary", true},
      {"", "", true},
      {"Vary", "Var", false},
      {"Vary", "Varz", false},
      // Pairs that differ only in the 0x20 bit but are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"x-1", "x-\x11", false},
      // Bytes above ASCII compare as they are.
      {"\xc1", "\xe1", false},
      {"\xe9", "\xe9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vesk_http
