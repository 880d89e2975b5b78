// The handle's GET against a scripted upstream: the answer's coding and body as sent, the
// body cap at its boundary, and line streams with every way they end.
#include "vesk_http_client/client.hpp"
#include "vesk_http_client/inflate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_upstream.hpp"
#include "vesk_core/bytes.hpp"

namespace vesk_http_client {
namespace {

using testing::ScriptedUpstream;

Client local(ClientOptions o = {}) {
  o.allow_private = true;
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

std::string url(const ScriptedUpstream& up, std::string_view path = "/v1/shielded/anchor") {
  return "http://127.0.0.1:" + std::to_string(up.port()) + std::string(path);
}

// Binary mode keeps the coded bytes unaltered. A file that can't be opened reads as an empty
// string rather than as an error.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(ORMEK_TEST_DIR) + "/data/zstd/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The head must end in CRLF and leave out the blank line: this adds the length header and the
// blank line after it. A body of "{}" gives "Content-Length: 2".
std::string reply(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Get, ACodedBodyComesBackAsSentWithItsCoding) {
  ScriptedUpstream up;
  const std::string coded = fixture("anchor.json.zst");
  Client c = local();
  // The expected encoding keeps the upstream's spelling, loses the blanks around the value, joins
  // repeated headers with a comma and a space, and is empty when no header came. The body is the
  // same zstd frame in each row, whatever the header says.
  struct Case {
    std::string head;
    std::string encoding;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Encoding: ZSTD\r\n", "ZSTD"},
      {"HTTP/1.1 200 OK\r\ncontent-encoding:zstd \r\n", "zstd"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Encoding: gzip\r\n", "zstd, gzip"},
      {"HTTP/1.1 200 OK\r\n", ""},
  };
  for (const auto& k : cases) {
    up.script(reply(k.head + "Content-Type: application/json\r\n", coded));
    auto got = c.get(url(up), {{"accept-encoding", "zstd"}});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().content_encoding, k.encoding);
    EXPECT_EQ(got.value().content_type, "application/json");
    // libcurl left the body alone: these are the frame's bytes, which decode to the source.
    EXPECT_EQ(got.value().body, coded);
    auto plain = inflate_zstd(vesk_core::as_bytes(got.value().body));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(std::string(plain.value().begin(), plain.value().end()), fixture("anchor.json"));
  }
  // The line breaks on both sides make this match the whole header line, so an added coding would
  // fail it. It has to run before the 404 request, which passes no headers of its own.
  for (const auto& q : up.requests()) EXPECT_NE(q.find("\r\naccept-encoding: zstd\r\n"), std::string::npos) << q;
  // A 404 is an answer like any other, with its body.
  up.script(reply("HTTP/1.1 404 Not Found\r\n", "no such route"));
  auto missing = c.get(url(up));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().body, "no such route");
}

TEST(Get, TheBodyCapIsExactAndHoldsItsMemory) {
  ScriptedUpstream up;
  ClientOptions o;
  o.max_body = 100'000;
  Client c = local(o);
  for (bool announced : {true, false}) {
    for (std::size_t n : {o.max_body, o.max_body + 1}) {
      const std::string body(n, 'v');
      // Without a length the body ends where the connection does.
      up.script(announced ? reply("HTTP/1.1 200 OK\r\n", body)
                          : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      auto got = c.get(url(up));
      if (n == o.max_body) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value().body.size(), n);
        // Capacity is checked as well as size because a buffer grown by doubling could pass the
        // cap unseen: from 65,536 bytes it would go to 131,072, above 100,000.
        EXPECT_LE(got.value().body.capacity(), o.max_body);
      } else {
        ASSERT_FALSE(got.ok()) << "announced " << announced;
        EXPECT_EQ(got.error(), "answer body longer than the cap (100000 bytes)");
      }
    }
  }
}

struct Taken {
  std::vector<std::string> lines;
  int stop_after = -1;
  // The callback holds a pointer to this object, so the object must stay in place and outlive each
  // call that uses the callback.
  LineFn fn() {
    return [this](std::string_view line) {
      lines.emplace_back(line);
      // True asks for more lines. The line is stored before the count is taken, so with stop_after
      // 2 the first line gives 1 < 2 and goes on, and the second gives 2 < 2 and stops, leaving
      // both in the list. A negative value takes lines without limit.
      return stop_after < 0 || static_cast<int>(lines.size()) < stop_after;
    };
  }
};

const Client::Headers kStream = {{"Accept", "text/event-stream"}};

TEST(GetLines, AStreamIsDeliveredLineByLineUntilItCloses) {
  ScriptedUpstream up;
  // Mixes CRLF and bare LF endings, has blank lines, and ends without a newline. The expected list
  // shows endings stripped, blank lines delivered as empty strings, and the unfinished "last"
  // delivered because the stream closed properly.
  const std::string events =
      ": keep-alive\r\n\r\nevent: note\r\ndata: {\"kind\":\"note\",\"vt\":12}\n\ndata: {\"kind\":\"tx\"}\nlast";
  Client c = local();
  for (bool chunked : {false, true}) {
    up.script(chunked ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            [&] {
                              char size[16];
                              // Chunk sizes are written in hex: the 84 bytes of events give "54".
                              // The zero chunk that follows is what marks a complete end in this
                              // form.
                              std::snprintf(size, sizeof size, "%zx\r\n", events.size());
                              return std::string(size) + events + "\r\n0\r\n\r\n";
                            }()
                      : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + events);
    Taken t;
    auto got = c.get_lines(url(up, "/v1/events?kinds=note"), kStream, t.fn());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().status, 200);
    EXPECT_EQ(got.value().content_type, "text/event-stream");
    EXPECT_EQ(got.value().end, LinesEnd::closed);
    EXPECT_EQ(t.lines, (std::vector<std::string>{": keep-alive", "", "event: note",
                                                 "data: {\"kind\":\"note\",\"vt\":12}", "", "data: {\"kind\":\"tx\"}",
                                                 "last"}));
  }
  for (const auto& q : up.requests()) {
    // With start position 0, rfind matches only at the beginning, so this checks the request line
    // and that the query arrived unchanged.
    EXPECT_EQ(q.rfind("GET /v1/events?kinds=note HTTP/1.1\r\n", 0), 0u) << q;
    EXPECT_NE(q.find("\r\nAccept: text/event-stream\r\n"), std::string::npos) << q;
  }
}

TEST(GetLines, EveryOtherEndingAndTheHandleAfterIt) {
  ScriptedUpstream up;
  ClientOptions o;
  // The cap counts the line without its ending: 16 characters followed by CRLF pass, 17 do not.
  o.max_line = 16;
  o.timeout = std::chrono::milliseconds(0);  // streams stay open as long as the peer keeps them
  Client c = local(o);
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  // With no timeout, a held-open row returns only if the client ends the stream itself. The 18
  // characters without a newline therefore show that the cap acts before a line ending arrives.
  struct Case {
    const char* what;
    std::string reply;
    bool hold;
    int stop_after;
    LinesEnd end;
    std::uint16_t status;
    // An unfinished line is dropped when the read fails. Chunk size "10" is hex for 16 bytes but
    // 13 come, so "three" is lost; cutting 3 of the 8 announced bytes leaves "one", its newline
    // and a "t" that is not delivered.
    std::vector<std::string> lines;
  } cases[] = {
      // The peer keeps the stream open: only the callback ends it.
      {"stopped by the callback", ok_head + "\r\na\nb\nc\n", true, 2, LinesEnd::stopped, 200, {"a", "b"}},
      {"a line over the cap", ok_head + "Connection: close\r\n\r\n0123456789abcdef\r\n0123456789abcdefX\nz\n", false,
       -1, LinesEnd::line_too_long, 200, {"0123456789abcdef"}},
      {"a line over the cap, stream held open", ok_head + "\r\n0123456789abcdefXY", true, -1, LinesEnd::line_too_long,
       200, {}},
      {"not 2xx", reply("HTTP/1.1 503 Service Unavailable\r\n", "data: {}\n"), false, -1, LinesEnd::not_read, 503, {}},
      {"a redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false, -1,
       LinesEnd::not_read, 302, {}},
      // A chunk cut off by the close: the complete lines came, the cut one does not.
      {"cut short", ok_head + "Transfer-Encoding: chunked\r\n\r\n10\r\none\ntwo\nthree", false, -1,
       LinesEnd::read_failed, 200, {"one", "two"}},
      {"a length not reached", reply(ok_head, "one\ntwo\n").substr(0, reply(ok_head, "one\ntwo\n").size() - 3), false,
       -1, LinesEnd::read_failed, 200, {"one"}},
  };
  for (const auto& k : cases) {
    up.script(k.reply, k.hold);
    Taken t;
    t.stop_after = k.stop_after;
    auto got = c.get_lines(url(up, "/v1/events?kinds=note"), kStream, t.fn());
    ASSERT_TRUE(got.ok()) << k.what << ": " << got.error();
    EXPECT_EQ(got.value().end, k.end) << k.what;
    EXPECT_EQ(got.value().status, k.status) << k.what;
    EXPECT_EQ(t.lines, k.lines) << k.what;
    if (k.end == LinesEnd::read_failed) {
      EXPECT_FALSE(got.value().why.empty()) << k.what;
    }
    // The same handle serves the next request whole.
    up.script(reply("HTTP/1.1 200 OK\r\n", "{}"));
    // Unread stream data, such as the "c" after a stop at "b", must not leak into this answer.
    auto after = c.get(url(up));
    ASSERT_TRUE(after.ok()) << k.what << ": " << after.error();
    EXPECT_EQ(after.value().body, "{}");
  }
}

TEST(GetLines, TimeOutsRefusalsAndThrowingCallbacks) {
  ScriptedUpstream up;
  {
    ClientOptions o;
    o.timeout = std::chrono::milliseconds(300);
    Client c = local(o);
    // With neither a length nor a close, the body has no end of its own, so the 300 ms limit is
    // what finishes the call.
    up.script("HTTP/1.1 200 OK\r\n\r\nfirst\n", true);
    Taken t;
    auto got = c.get_lines(url(up), kStream, t.fn());
    // A failure after the answer has begun is reported through the end value, with the lines
    // already delivered; the calls below fail before any answer and return an error instead.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().end, LinesEnd::read_failed);
    // Leaving out the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(got.value().why.find("imed out"), std::string::npos) << got.value().why;
    EXPECT_EQ(t.lines, std::vector<std::string>{"first"});
  }
  Client c = local();
  Taken t;
  EXPECT_FALSE(c.get_lines("http://127.0.0.1:1/v1/events", kStream, t.fn()).ok());
  EXPECT_EQ(c.get_lines("ftp://127.0.0.1/x", kStream, t.fn()).error(), "url must start with http:// or https://");
  // Sent as given, this value would put a second header line into the request.
  EXPECT_EQ(c.get_lines(url(up), {{"X-Bad", "a\r\nInjected: 1"}}, t.fn()).error(),
            "header contains a line break or NUL");
  Client strict = std::move(Client::create(ClientOptions{}).value());
  EXPECT_EQ(strict.get_lines(url(up), kStream, t.fn()).error(), kPrivatePeer);
  // The four refused calls share this collector, so an empty list shows that none of them reached
  // the callback.
  EXPECT_TRUE(t.lines.empty());

  up.script("HTTP/1.1 200 OK\r\n\r\nboom\n", true);
  LineFn throws = [](std::string_view) -> bool { throw std::runtime_error("caller's own"); };
  // The callback's exception must come out of get_lines with its own type, and the handle must
  // still work for the request after it.
  EXPECT_THROW((void)c.get_lines(url(up), kStream, throws), std::runtime_error);
  up.script(reply("HTTP/1.1 200 OK\r\n", "{}"));
  auto after = c.get(url(up));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value().body, "{}");
}

}  // namespace
}  // namespace vesk_http_client
