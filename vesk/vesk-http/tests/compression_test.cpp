/*
 * Tests how a content coding is picked from Accept-Encoding and how answers are compressed on the
 * wire. The first tests call choose_coding directly; most of the others start a server on
 * body_router, send requests built by req and compare status, headers and body bytes. The /json
 * route is the reference: /shared holds the same text in pieces and has to give the same answer.
 * Decoding is checked by a Python script and, for large zstd bodies, by the zstd library.
 */
#include "compression.hpp"
#include "fixture.hpp"

#include "vesk_http/sse.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zstd.h>

#include <cstdio>
#include <string>

namespace vesk_http::test {
namespace {

namespace net = boost::asio;
using detail::choose_coding;
using detail::Coding;

// A bad weight drops its own entry, not the whole header: "gzip;q=abc, deflate" still gives
// deflate. The limits of a weight are pinned as well: 1.001 is above 1, 0.0001 has four decimals
// and ".5" lacks its leading digit, so all three lose the entry. A coding refused by name is not
// brought back by "*": "zstd;q=0, *" gives br.
TEST(AcceptEncoding, ChoosesTheCoding) {
  struct Case {
    const char* header;
    Coding want;
  } cases[] = {
      {"", Coding::identity},
      {"gzip", Coding::gzip},
      {"deflate", Coding::deflate},
      {"br", Coding::br},
      {"zstd", Coding::zstd},
      {"x-gzip", Coding::gzip},
      {"GZIP", Coding::gzip},
      {"Br", Coding::br},
      // Ties go by the server's order: zstd, br, gzip, deflate.
      {"gzip, deflate, br, zstd", Coding::zstd},
      {"deflate, gzip", Coding::gzip},
      {"gzip, br", Coding::br},
      {"gzip;q=0.5, deflate;q=0.5", Coding::gzip},
      // The highest q wins.
      {"gzip;q=1.0, br;q=0.9", Coding::gzip},
      {" gzip ; q=0.8 ,\tbr;q=0.9 ", Coding::br},
      {"zstd;q=0.001, deflate;Q=0.002", Coding::deflate},
      {"br;q=0.5, gzip;q=0.500", Coding::br},
      // q=0 refuses a coding.
      {"gzip;q=0", Coding::identity},
      {"br;q=0, gzip", Coding::gzip},
      {"zstd;q=0.000, br;q=0, gzip;q=0, deflate", Coding::deflate},
      // "*" covers the codings not named.
      {"*", Coding::zstd},
      {"*;q=0.5, br", Coding::br},
      {"zstd;q=0, *", Coding::br},
      {"zstd;q=0, br;q=0, *", Coding::gzip},
      {"*;q=0", Coding::identity},
      {"gzip, *;q=0", Coding::gzip},
      // identity: chosen when named above every acceptable coding, or when nothing is.
      {"identity", Coding::identity},
      {"identity;q=0", Coding::identity},
      {"identity;q=0, gzip", Coding::gzip},
      {"gzip;q=0.5, identity", Coding::identity},
      {"gzip, identity;q=0.5", Coding::gzip},
      {"gzip;q=0.5, identity;q=0.5", Coding::gzip},
      // Unknown codings and malformed entries are ignored.
      {"compress, exi", Coding::identity},
      {"compress, gzip;q=0.1", Coding::gzip},
      {"gzip;q=1.001", Coding::identity},
      {"gzip;q=2", Coding::identity},
      {"gzip;q=0.0001", Coding::identity},
      {"gzip;q=", Coding::identity},
      {"gzip;q=abc, deflate", Coding::deflate},
      {"gzip;q=.5", Coding::identity},
      {"gzip;level=9", Coding::gzip},  // other parameters do not matter
      {"gzip;level=9;q=0", Coding::identity},
      {"gzipx, xbr, br2", Coding::identity},
      {",,, ,gzip,,", Coding::gzip},
      {";q=1", Coding::identity},
      // The first mention of a coding counts.
      {"gzip;q=0, gzip", Coding::identity},
  };
  // The header is printed in quotes on failure, so that rows differing only in spaces or tabs can
  // be told apart.
  for (const auto& c : cases) EXPECT_EQ(choose_coding(c.header), c.want) << '"' << c.header << '"';
}

TEST(AcceptEncoding, SeveralHeaderLinesAreOneList) {
  Request r;
  // The two lines differ in case and have another header between them. Read as one list they are
  // "gzip;q=0.5, br", where br has the default weight 1 and wins; reading the first line alone
  // would give gzip.
  r.headers = {{"accept-encoding", "gzip;q=0.5"}, {"Host", "h"}, {"Accept-Encoding", "br"}};
  EXPECT_EQ(choose_coding(r), Coding::br);
  // The refusal by "*" comes from one line and the named coding from the other, so the named one
  // must win across lines too.
  r.headers = {{"Accept-Encoding", "*;q=0"}, {"ACCEPT-ENCODING", "deflate"}};
  EXPECT_EQ(choose_coding(r), Coding::deflate);
  r.headers = {{"Host", "h"}};
  EXPECT_EQ(choose_coding(r), Coding::identity);
}

// An event stream that sends one frame and then stays open without sending more, so a test can
// look at the first frame while the answer is unfinished.
class Quiet : public EventStream {
 public:
  net::awaitable<std::optional<std::string>> next_frame() override {
    // The 200 bytes of data would be long enough to compress in an ordinary body, since /b32 is
    // compressed at 32.
    if (sent_++ < 1) co_return sse_frame("tip", "1", std::string(200, 'x'));
    // Waits on a timer instead of ending the stream. The wait suspends the coroutine and leaves
    // the thread free to run other work.
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(net::use_awaitable);
    co_return std::nullopt;
  }

 private:
  int sent_ = 0;
};

// A JSON text that compresses well, as API answers do.
std::string big_json() {
  // The text comes to 11091 bytes: 400 objects of 24 fixed characters, 1090 digits, 399 commas and
  // two brackets. The split in /shared needs at least 1007 of them, as substr throws when its
  // start is past the end.
  std::string s = "[";
  for (int i = 0; i < 400; ++i) s += (i ? "," : "") + std::string(R"({"height":)") + std::to_string(i) + R"(,"kind":"tip"})";
  return s + "]";
}

Response typed(std::string type, std::string body) {
  Response r;
  r.set_header("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

// The routes cover both sides of each rule for compressing: body size, content type, a coding
// already set, a Vary already set, streams and bodies held in pieces. The table in
// WhichAnswersAreCompressed depends on these sizes and types.
Router body_router() {
  Router r;
  auto add = [&r](const char* path, std::string type, std::string body) {
    // The handler captures type and body by copy because it runs long after add has returned, and
    // it builds a new response from them for each request.
    r.add("GET", path, SyncHandler([type, body](const Request&) { return typed(type, body); }));
  };
  add("/json", "application/json", big_json());
  // 31 and 32 bytes sit on the two sides of the smallest size that is compressed.
  add("/b31", "text/plain; charset=utf-8", std::string(31, 'a'));
  add("/b32", "text/plain; charset=utf-8", std::string(32, 'a'));
  add("/png", "image/png", std::string(4096, 'p'));
  // Upper case checks that the type is matched without regard to case.
  add("/jpeg", "IMAGE/JPEG", std::string(4096, 'j'));
  // An image type that is compressed all the same, as SVG is text. The 200 spaces take it well
  // past the minimum size.
  add("/svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(200, ' ') + "</svg>");
  add("/grpc", "application/grpc+proto", std::string(4096, 'g'));
  add("/sse-body", "text/event-stream", std::string(4096, 's'));
  add("/untyped", "", std::string(64, 'u'));
  r.add("GET", "/encoded", SyncHandler([](const Request&) {
          Response x = typed("application/json", std::string(100, 'e'));
          x.set_header("Content-Encoding", "br");
          return x;
        }));
  r.add("GET", "/varied", SyncHandler([](const Request&) {
          Response x = typed("application/json", std::string(100, 'v'));
          x.set_header("Vary", "Accept-Encoding");
          return x;
        }));
  r.add("GET", "/events", SyncHandler([](const Request&) { return sse_response(std::make_shared<Quiet>()); }));
  r.add("POST", "/echo", SyncHandler([](const Request& q) { return typed("application/json", q.body); }));
  // big_json() in shared pieces (one of them empty), as a memo's buffers are sent.
  auto shared_json = [] {
    // Each piece pairs this owner with a view into its text. The owner must travel with the view,
    // since the local pointer is gone once the handler returns.
    auto text = std::make_shared<const std::string>(big_json());
    const std::string_view all(*text);
    Response x = typed("application/json", "");
    // The pieces cover bytes 0 to 6, nothing, 7 to 1006, and 1007 to the end. Joined in order they
    // must equal big_json() exactly; a gap or overlap here would break the comparison with /json.
    x.shared = {{text, all.substr(0, 7)}, {text, {}}, {text, all.substr(7, 1000)}, {text, all.substr(1007)}};
    return x;
  };
  r.add("GET", "/shared", SyncHandler([shared_json](const Request&) { return shared_json(); }));
  // A framing Beast decides (the handler names Connection itself): the pieces are joined.
  r.add("GET", "/shared-framed", SyncHandler([shared_json](const Request&) {
          Response x = shared_json();
          x.set_header("Connection", "close");
          return x;
        }));
  // Larger than a socket takes at once, from several owners.
  r.add("GET", "/shared-big", SyncHandler([](const Request&) {
          Response x = typed("application/octet-stream", "");
          for (char c : {'a', 'b', 'c'}) {
            // Three parts of 3145728 bytes each, 9437184 in all. A different letter in each part
            // makes a lost, repeated or swapped part show up in the body.
            auto part = std::make_shared<const std::string>(std::size_t{3} << 20, c);
            x.shared.push_back({part, std::string_view(*part)});
          }
          return x;
        }));
  return r;
}

// Asks the server to close after the answer, because exchange reads until the connection ends. An
// empty accept leaves the Accept-Encoding line out altogether instead of sending it without a
// value.
std::string req(std::string_view method, std::string_view target, std::string_view accept) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         (accept.empty() ? std::string() : "Accept-Encoding: " + std::string(accept) + "\r\n") + "\r\n";
}

// Keeps the line end of the last header and drops the blank line and the body.
std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 2); }

TEST(Compression, WhichAnswersAreCompressed) {
  Running s(body_router());
  struct Case {
    const char* target;
    bool compressed;
    bool varies;  // "Vary: accept-encoding" added by the layer
  } cases[] = {
      {"/json", true, true},      {"/b31", false, false},      {"/b32", true, true},
      {"/png", false, false},     {"/jpeg", false, false},     {"/svg", true, true},
      {"/grpc", false, false},    {"/sse-body", false, false}, {"/untyped", true, true},
      {"/encoded", false, false}, {"/nowhere", false, false},  // 404: empty body
  };
  for (const auto& c : cases) {
    std::string a = exchange(s.port(), req("GET", c.target, "gzip"));
    EXPECT_EQ(has_header(a, "Content-Encoding: gzip"), c.compressed) << c.target << "\n" << head_of(a);
    // has_header compares case exactly, which is how the lower-case line added by the layer is
    // told apart from the "Vary: Accept-Encoding" a handler sets.
    EXPECT_EQ(has_header(a, "Vary: accept-encoding"), c.varies) << c.target << "\n" << head_of(a);
    // The cross-origin layer outside still adds its own Vary line.
    EXPECT_TRUE(has_header(a, "Vary: origin, access-control-request-method, access-control-request-headers")) << c.target;
  }
  // A handler's own coding is left as it is.
  std::string enc = exchange(s.port(), req("GET", "/encoded", "gzip"));
  EXPECT_TRUE(has_header(enc, "Content-Encoding: br"));
  // The body is plain text labelled br, so getting it back unchanged shows that it was not encoded
  // a second time.
  EXPECT_EQ(body_of(enc), std::string(100, 'e'));
  // A Vary that already names accept-encoding is not repeated.
  std::string varied = exchange(s.port(), req("GET", "/varied", "zstd"));
  EXPECT_TRUE(has_header(varied, "Vary: Accept-Encoding"));
  EXPECT_FALSE(has_header(varied, "Vary: accept-encoding"));
  EXPECT_TRUE(has_header(varied, "Content-Encoding: zstd"));
}

TEST(Compression, WithoutAcceptEncodingTheBodyIsPlainAndVaries) {
  Running s(body_router());
  std::string a = exchange(s.port(), req("GET", "/json", ""));
  EXPECT_EQ(body_of(a), big_json());
  EXPECT_TRUE(has_header(a, "Content-Length: " + std::to_string(big_json().size())));
  EXPECT_FALSE(has_header(a, "Content-Encoding: gzip"));
  // Vary is needed on the plain answer too: a cache could otherwise hand it to clients that asked
  // for another coding, or the reverse.
  EXPECT_TRUE(has_header(a, "Vary: accept-encoding"));
  std::string id = exchange(s.port(), req("GET", "/json", "gzip;q=0, identity"));
  EXPECT_EQ(body_of(id), big_json());
}

TEST(Compression, CompressedLengthAndHeadCarriesTheSameHeaders) {
  Running s(body_router());
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    std::string get = exchange(s.port(), req("GET", "/json", coding));
    std::string body = body_of(get);
    // A quarter of 11091 is 2772, so this fails if the body is sent plain or barely shrinks.
    EXPECT_LT(body.size(), big_json().size() / 4) << coding;
    EXPECT_TRUE(has_header(get, "Content-Length: " + std::to_string(body.size()))) << coding << "\n" << head_of(get);
    EXPECT_TRUE(has_header(get, "Content-Encoding: " + std::string(coding))) << coding;
    std::string head = exchange(s.port(), req("HEAD", "/json", coding));
    EXPECT_EQ(body_of(head), "") << coding;
    // The whole heads are compared, so HEAD must also report the Content-Length of the compressed
    // body it does not send.
    EXPECT_EQ(head_of(head), head_of(get)) << coding;
  }
}

TEST(Compression, EventStreamsAreNeverCompressed) {
  Running s(body_router());
  // Uses Conn directly because exchange would wait for the stream to close, which Quiet puts off
  // for an hour.
  Conn c(s.port());
  c.send(req("GET", "/events", "gzip, br, zstd"));
  std::string got = c.read_until("\r\n\r\n");
  // Conn keeps all it has received, so this second result holds the head as well as the frame, and
  // the checks below can search both.
  got = c.read_until(std::string(200, 'x'));
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(got.find("Vary: accept-encoding"), std::string::npos);
  EXPECT_NE(got.find("event: tip\nid: 1\ndata: " + std::string(200, 'x')), std::string::npos);
}

TEST(Compression, SharedPiecesAnswerAsTheirJoinedBody) {
  Running s(body_router());
  // Without a coding the pieces go out as they are: the same answer as one string's.
  for (const char* method : {"GET", "HEAD"}) {
    std::string joined = exchange(s.port(), req(method, "/json", ""));
    // Compares complete answers, head and body, so the pieces may not show in any header either.
    EXPECT_EQ(exchange(s.port(), req(method, "/shared", "")), joined) << method;
    // Refusing gzip with nothing else named leaves identity, which has to take the same path as no
    // header at all.
    EXPECT_EQ(exchange(s.port(), req(method, "/shared", "gzip;q=0")), joined) << method;
  }
  // With one they are joined and compressed as any body is.
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string joined = exchange(s.port(), req(method, "/json", coding));
      // Equality of the compressed bytes requires the joined pieces to be encoded just as the
      // single string is.
      EXPECT_EQ(exchange(s.port(), req(method, "/shared", coding)), joined) << coding << " " << method;
    }
  }
  std::string framed = exchange(s.port(), req("GET", "/shared-framed", ""));
  EXPECT_EQ(status_line(framed), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_header(framed, "Content-Length: " + std::to_string(big_json().size()))) << head_of(framed);
  EXPECT_EQ(body_of(framed), big_json());
  std::string big = exchange(s.port(), req("GET", "/shared-big", ""));
  const std::size_t third = std::size_t{3} << 20;
  EXPECT_TRUE(has_header(big, "Content-Length: " + std::to_string(3 * third))) << head_of(big);
  // Checks order and completeness across the three owners, where a write may stop in the middle of
  // a part.
  EXPECT_EQ(body_of(big), std::string(third, 'a') + std::string(third, 'b') + std::string(third, 'c'));
  std::string head = exchange(s.port(), req("HEAD", "/shared-big", ""));
  EXPECT_EQ(body_of(head), "");
  EXPECT_EQ(head_of(head), head_of(big));
}

// Each coding decoded by Python's own codecs (zlib, gzip, brotli, zstandard).
TEST(Compression, IndependentDecodersGetTheOriginalBack) {
  Running s(body_router());
  // The script's error output is merged into out, so a stray warning fails the test even when the
  // exit status is 0.
  auto [rc, out] = run_python_check("compression_check.py", s.port());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// A body past the size compressed by parallel jobs, and one just below it, each come back
// whole from the zstd library's own decoder, as one frame that records its size.
TEST(Compression, LargeZstdBodiesAreOneFrameTheLibraryDecodes) {
  // 4194303 and 9437184 bytes, one on each side of the size where parallel jobs begin.
  for (const std::size_t size : {(std::size_t{4} << 20) - 1, std::size_t{9} << 20}) {
    std::string body;
    body.reserve(size);
    // The start value is fixed, so every run compresses the same bodies. The changing numbers keep
    // the text from being one short repeated pattern.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    while (body.size() < size) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      body += "{\"leaf\":" + std::to_string(x % 100000) + ",\"tag\":\"" + std::to_string(x >> 40) + "\"},";
    }
    // The loop stops after a whole record and may overshoot; cutting back gives the exact size
    // under test.
    body.resize(size);
    const auto packed = detail::encode(Coding::zstd, body);
    // Must be an ASSERT, as packed is dereferenced in the lines below.
    ASSERT_TRUE(packed) << size;
    EXPECT_LT(packed->size(), size / 2) << size;
    // The first frame filling the whole output means that no second frame follows it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(packed->data(), packed->size()), packed->size()) << size;
    // An unknown size or an error comes back as a special huge value, so it cannot equal size.
    ASSERT_EQ(ZSTD_getFrameContentSize(packed->data(), packed->size()), size);
    std::string back(size, '\0');
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), packed->data(), packed->size()), size);
    // Compared as a plain condition so that a failure does not print megabytes of text.
    EXPECT_TRUE(back == body) << size;
  }
}

}  // namespace
}  // namespace vesk_http::test
