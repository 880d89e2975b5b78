// The server's own answer heads against Beast's serializer, which wrote them before:
// the bytes on the wire must stay the same.
#include "head.hpp"
#include "cors.hpp"

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace vesk_http::test {
namespace {

namespace http = boost::beast::http;

// What the Beast path sends for the answer (head, and for a GET the body).
std::string beast_bytes(const Response& r, unsigned version, bool keep_alive, bool head) {
  std::ostringstream os;
  if (head) {
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.set(http::field::content_length, std::to_string(r.body.size()));
    res.keep_alive(keep_alive);
    os << res;
  } else {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = r.body;
    res.prepare_payload();
    res.keep_alive(keep_alive);
    os << res;
  }
  return os.str();
}

// Twenty fields, names repeating in an interleaved order.
HeaderList many_fields() {
  HeaderList h;
  for (int i = 0; i < 20; ++i) h.emplace_back("X-" + std::to_string(i % 7), std::to_string(i));
  return h;
}

TEST(AnswerHead, SameBytesAsBeast) {
  const HeaderList cors = {{"Content-Type", "application/json"},
                           {"Vary", "accept-encoding"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Expose-Headers", "*"},
                           {"vary", "origin"}};
  struct Case {
    unsigned status;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {200, cors, R"({"ok":true,"data":"ormek-api","ts":1})"},
      {404, {}, ""},
      {405, {{"Allow", "GET,HEAD"}, {"Access-Control-Allow-Origin", "*"}}, ""},
      {204, {{"X-A", "1"}}, ""},
      {304, {}, ""},
      {431, {{"Content-Type", "text/plain; charset=utf-8"}}, "request head larger than 16384 bytes"},
      {299, {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", ""}, {"X-B", "4"}}, "b"},  // no reason text
      {503, {{"Retry-After", "1"}}, std::string(70'000, 'x')},
      {200, many_fields(), "many"},  // more fields than the writer keeps on its stack
  };
  std::string mine;
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = c.headers;
    r.body = c.body;
    for (unsigned version : {10u, 11u})
      for (bool keep_alive : {false, true})
        for (bool head : {false, true}) {
          ASSERT_TRUE(detail::write_head(mine, r, version, keep_alive, r.body.size())) << c.status;
          std::string want = beast_bytes(r, version, keep_alive, head);
          EXPECT_EQ(mine + (head ? "" : r.body), want)
              << c.status << " version " << version << " keep-alive " << keep_alive << " head " << head;
        }
  }
}

// The layers' fields handed to the writer as views give the bytes Beast sends for the
// answer with those fields put on it: replaced in place whatever the case of the answer's
// own name (the first of several), appended otherwise, grouped with their names.
TEST(AnswerHead, AddedFieldsAreWrittenAsIfPutOnTheAnswer) {
  HeaderList sixteen;
  for (int i = 0; i < 16; ++i) sixteen.emplace_back("X-" + std::to_string(i), "v");
  const HeaderList answers[] = {
      {},
      {{"Content-Type", "application/json"}, {"Vary", "accept-encoding"}},
      {{"access-control-allow-origin", "https://own.example"}, {"X-A", "1"}},
      {{"Access-Control-Expose-Headers", "x-a"}, {"ACCESS-CONTROL-EXPOSE-HEADERS", "x-b"}, {"VARY", "cookie"}},
      sixteen,        // the added ones take the list past what the writer keeps on its stack
      many_fields(),  // past it already
  };
  detail::CorsVerdict open;
  detail::CorsVerdict trusted;
  trusted.allow_origin = "http://wallet.example:8080";
  std::string mine;
  for (const auto& headers : answers)
    for (const auto* verdict : {&open, &trusted}) {
      Response r;
      r.headers = headers;
      r.body = R"({"ok":true})";
      Response decorated = r;
      detail::cors_decorate(decorated, *verdict);
      const auto added = detail::cors_fields(*verdict);
      for (unsigned version : {10u, 11u})
        for (bool keep_alive : {false, true}) {
          ASSERT_TRUE(detail::write_head(mine, r, added, version, keep_alive, r.body.size()));
          EXPECT_EQ(mine + r.body, beast_bytes(decorated, version, keep_alive, false))
              << headers.size() << " fields, origin " << verdict->allow_origin << ", version " << version;
        }
      EXPECT_EQ(r.headers, headers);  // the answer itself is left as it was
    }
}

TEST(AnswerHead, FramingTheHandlerNamesIsLeftToBeast) {
  struct Case {
    unsigned status;
    HeaderList headers;
    std::size_t length;
  } cases[] = {
      {200, {{"content-length", "5"}}, 5},
      {200, {{"Transfer-Encoding", "chunked"}}, 5},
      {200, {{"CONNECTION", "close"}}, 0},
      {204, {}, 1},  // a body where none may be
      {101, {}, 3},
      {42, {}, 0},
  };
  std::string out;
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = c.headers;
    EXPECT_FALSE(detail::write_head(out, r, 11, true, c.length)) << c.status;
  }
}

}  // namespace
}  // namespace vesk_http::test
