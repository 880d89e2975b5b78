#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "relay_core.hpp"
#include "stand_in.hpp"

namespace {

namespace relay = ormek_top::mining_relay;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

// An unverified core refuses the mining routes with 503. The 42 comes back as node_height on the
// status page.
std::shared_ptr<relay::RelayCore> make_relay(std::vector<std::string> upstreams, bool verified = true) {
  auto core = std::make_shared<relay::RelayCore>(std::move(upstreams), "http://127.0.0.1:18186");
  core->set_verified(verified, 42);
  return core;
}

relay::RelayRequest get(std::string target) { return {"GET", std::move(target), ""}; }
relay::RelayRequest submit(std::string body) { return {"POST", "/api/v1/mining/submit", std::move(body)}; }

Scripted json_answer(std::string body, int status = 200) { return {status, "application/json", std::move(body)}; }

// Every request here has an answer: the client is always created.
relay::Answer serve(const std::shared_ptr<relay::RelayCore>& core, const relay::RelayRequest& r) {
  // EXPECT_TRUE does not stop the test, so value_or supplies an empty answer instead of reading an
  // optional that has none.
  auto a = core->serve(r);
  EXPECT_TRUE(a.has_value());
  return a.value_or(relay::Answer{});
}

TEST(RelayForward, ChallengeKeepsItsQueryAndFallsBackToTheApiPrefix) {
  StandIn node([](const Seen& s) {
    // A 200 that carries HTML is not a usable answer, so the relay asks the same node again under
    // /api/v1, with the query unchanged.
    if (s.target.rfind("/v1/", 0) == 0) return Scripted{200, "text/html", "<html>"};
    return json_answer("{\"height\":7}");
  });
  auto core = make_relay({node.base()});
  const auto a = serve(core, get("/api/v1/mining/challenge?wallet=ab&hps=5"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"height\":7}");
  const auto seen = node.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/mining/challenge?wallet=ab&hps=5");
  EXPECT_EQ(seen[1].target, "/api/v1/mining/challenge?wallet=ab&hps=5");
  const auto snap = core->snapshot();
  EXPECT_EQ(snap.challenges, 1u);
  // Trying the second prefix on the same node is not a failover; that count concerns moving on to
  // another upstream.
  EXPECT_EQ(snap.failovers, 0u);
  EXPECT_EQ(snap.upstreams[0].ok, 1u);
}

TEST(RelayForward, RoutesOutsideTheFourAnswer404) {
  StandIn node([](const Seen&) { return json_answer("{}"); });
  auto core = make_relay({node.base()});
  // The method belongs to the route: POST on challenge and GET on submit are both refused. So are
  // the status path under the /api/v1 prefix and a path with a capital V, since case counts.
  for (auto r : {relay::RelayRequest{"POST", "/v1/mining/challenge", ""}, get("/v1/mining/submit"),
                 get("/api/v1/relay/status"), get("/V1/mining/challenge")}) {
    const auto a = serve(core, r);
    EXPECT_EQ(a.status, 404) << r.target;
    EXPECT_EQ(a.body,
              "{\"ok\":false,\"error\":\"mining relay: only /api/v1/mining/{challenge,submit,miners} and "
              "/relay/status\"}");
  }
  // The status page is the exception and answers any method used here, GET or POST.
  EXPECT_EQ(serve(core, {"POST", "/relay/status", ""}).status, 200);
  EXPECT_EQ(node.count(), 0u);
}

TEST(RelayForward, UnverifiedChainGets503AndTheStatusPageStillAnswers) {
  StandIn node([](const Seen&) { return json_answer("{}"); });
  auto core = make_relay({node.base()}, false);
  const auto a = serve(core, get("/v1/mining/challenge"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            "{\"ok\":false,\"error\":\"this node has not verified the chain yet (tip proof / sync) - try again in a "
            "moment\"}");
  // A refused request is counted before any upstream is involved, and the same 1 shows up on the
  // status page below.
  EXPECT_EQ(core->snapshot().refused_unverified, 1u);
  const auto page = serve(core, get("/relay/status"));
  EXPECT_EQ(page.status, 200);
  // The whole text is compared, so the alphabetical order of the keys and the form 0.0 are part of
  // what the test holds fixed.
  EXPECT_EQ(page.body,
            "{\"node_height\":42,\"node_verified\":false,\"ok\":true,\"relay\":\"http://127.0.0.1:18186\","
            "\"stats\":{\"accepted\":0,\"challenges\":0,\"failovers\":0,\"refused_unverified\":1,\"rejected\":0,"
            "\"submits\":0},\"upstreams\":[{\"base\":\"" +
                node.base() + "\",\"cooling\":false,\"ewma_ms\":0.0,\"fail\":0,\"ok\":0}]}");
  EXPECT_EQ(node.count(), 0u);
}

TEST(RelayForward, AClientErrorOfAnyContentTypePassesThroughWithoutFailover) {
  const struct {
    int status;
    std::string content_type;
  } cases[] = {{400, "text/plain; charset=utf-8"}, {415, "text/plain; charset=utf-8"}, {422, ""},
               {400, "application/json"}, {409, "application/json"}};
  for (const auto& c : cases) {
    // A client error says that the node understood the request and refused it, so it is final
    // whatever its content type; sending the submission to a second node could get it accepted
    // there.
    StandIn first([&](const Seen&) { return Scripted{c.status, c.content_type, "refused"}; });
    StandIn second([](const Seen&) { return json_answer("{\"accepted\":true}"); });
    auto core = make_relay({first.base(), second.base()});
    const auto a = serve(core, submit("{\"wallet\":\"w\",\"height\":3}"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "refused");
    EXPECT_EQ(first.count(), 1u) << "one attempt at the node that answered";
    EXPECT_EQ(second.count(), 0u) << "no failover";
    const auto s = core->snapshot();
    EXPECT_EQ(s.rejected, 1u);
    EXPECT_EQ(s.accepted, 0u);
    EXPECT_EQ(s.failovers, 0u);
    // The refusal counts as rejected for the submission but as ok for the upstream, so bad
    // submissions from miners do not push a healthy node into cooling.
    EXPECT_EQ(s.upstreams[0].fail, 0u);
    EXPECT_EQ(s.upstreams[0].ok, 1u);
  }
}

TEST(RelayForward, ReasonTextsOfPassedStatuses) {
  EXPECT_EQ(relay::response_bytes(400, "application/json", "{}").substr(0, 24), "HTTP/1.1 400 Bad Request");
  // Statuses without a reason text of their own, here 409 and 201, are sent with "OK"; clients
  // have to go by the number.
  EXPECT_EQ(relay::response_bytes(409, "application/json", "{}"),
            "HTTP/1.1 409 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(relay::response_bytes(201, "a", "").substr(0, 15), "HTTP/1.1 201 OK");
  EXPECT_EQ(relay::response_bytes(502, "a", "").substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(relay::response_bytes(503, "a", "").substr(0, 32), "HTTP/1.1 503 Service Unavailable");
}

TEST(RelayForward, UnusableAnswersEverywhereGive502AndCountFailures) {
  StandIn a([](const Seen&) { return Scripted{503, "", ""}; });
  StandIn b([](const Seen&) { return json_answer("{\"ok\":false}", 500); });
  auto core = make_relay({a.base(), b.base()});
  const auto r = serve(core, get("/v1/mining/challenge"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"mining relay: no upstream node answered\"}");
  EXPECT_EQ(a.count(), 2u);  // both prefixes
  EXPECT_EQ(b.count(), 1u);  // a JSON 500 is an answer, but not a healthy one
  const auto s = core->snapshot();
  // Two attempts under two prefixes make one failure, since failures are counted per upstream and
  // request.
  EXPECT_EQ(s.upstreams[0].fail, 1u);
  EXPECT_EQ(s.upstreams[1].fail, 1u);
  // The counter covers challenges that were handed out, not those that were asked for.
  EXPECT_EQ(s.challenges, 0u);
}

TEST(RelayForward, NoUpstreamsGive502) {
  auto core = make_relay({});
  // An empty list of upstreams ends like a list in which none answered, with a 502 and not a crash
  // or a missing answer.
  EXPECT_EQ(serve(core, get("/v1/mining/miners")).status, 502);
}

TEST(RelayForward, FailoverIsCountedAndTheDeadUpstreamCools) {
  StandIn dead([](const Seen&) { return Scripted{503, "text/plain", "syncing"}; });
  StandIn live([](const Seen&) { return json_answer("{\"height\":1}"); });
  auto core = make_relay({dead.base(), live.base()});
  // Three rounds are needed: each one fails at the first upstream and is answered by the second,
  // and after the third failure the first is cooling.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(core, get("/v1/mining/challenge?wallet=w")).status, 200);
  auto s = core->snapshot();
  // The dead upstream never answered (ewma 0), so it sorts first and every answer so far
  // came from the second in the order.
  EXPECT_EQ(s.failovers, 3u);
  EXPECT_EQ(s.challenges, 3u);
  // Unmeasured (ewma 0) sorts first, so the dead upstream is tried each time until it cools.
  EXPECT_EQ(s.upstreams[0].fail, 3u);
  EXPECT_TRUE(s.upstreams[0].cooling(relay::Clock::now()));
  // The count is taken after the cooling has begun, so any further request to the dead node would
  // show as a difference.
  const size_t dead_before = dead.count();
  EXPECT_EQ(serve(core, get("/v1/mining/challenge?wallet=w")).status, 200);
  EXPECT_EQ(dead.count(), dead_before) << "a cooling upstream goes last";
  s = core->snapshot();
  EXPECT_EQ(s.failovers, 3u) << "the live upstream is first now";
  const auto page = serve(core, get("/relay/status")).body;
  EXPECT_NE(page.find("\"cooling\":true"), std::string::npos);
}

TEST(RelayForward, SubmissionGoesToTheUpstreamThatIssuedItsChallenge) {
  // A fails challenges (unmeasured, it stays first in the order) and accepts submissions;
  // B answers the challenge of (W, 5).
  StandIn a([](const Seen& s) {
    if (s.target.find("challenge") != std::string::npos) return Scripted{503, "", ""};
    return json_answer("{\"accepted\":true}");
  });
  StandIn b([](const Seen& s) {
    if (s.target.find("challenge") != std::string::npos) return json_answer("{\"height\":5}");
    return json_answer("{\"ok\":true,\"accepted\":false}");
  });
  auto core = make_relay({a.base(), b.base()});
  // The relay remembers who answered under the wallet from the query and the height from the
  // answer, here (W, 5) for B.
  ASSERT_EQ(serve(core, get("/v1/mining/challenge?wallet=W&hps=1")).status, 200);
  // A was already asked for the challenge and failed, so only requests from here on are compared.
  const size_t a_before = a.count();
  // The wallet and height in this body match the remembered pair, so B is asked first although A
  // leads the ordinary order.
  const auto r = serve(core, submit("{\"wallet\":\"W\",\"height\":5,\"nonce\":1}"));
  EXPECT_EQ(r.body, "{\"ok\":true,\"accepted\":false}");
  EXPECT_EQ(a.count(), a_before) << "the sticky upstream is tried first";
  auto s = core->snapshot();
  // The count of 1 comes from the challenge moving from A to B; the submission reached B directly
  // and adds nothing.
  EXPECT_EQ(s.failovers, 1u) << "only the challenge's";
  EXPECT_EQ(s.accepted, 1u) << "\"ok\":true counts as accepted";
  // A float height names no key: the ordinary order, where A (never measured) is first.
  serve(core, submit("{\"wallet\":\"W\",\"height\":5.0}"));
  EXPECT_EQ(a.count(), a_before + 1);
}

TEST(RelayForward, SubmissionAnswerTexts) {
  const struct {
    // Acceptance needs status 200 and the exact text "ok":true or "accepted":true somewhere in the
    // body. A blank after the colon is enough to miss it, and a 409 is a rejection whatever its
    // body says.
    int status;
    std::string body;
    bool accepted;
  } cases[] = {{200, "{\"ok\":true}", true}, {200, "{\"accepted\":true,\"ok\":false}", true},
               {200, "{\"ok\": true}", false}, {200, "{}", false}, {409, "{\"ok\":true}", false}};
  for (const auto& c : cases) {
    StandIn node([&](const Seen&) { return json_answer(c.body, c.status); });
    auto core = make_relay({node.base()});
    serve(core, submit("{}"));
    const auto s = core->snapshot();
    EXPECT_EQ(s.accepted, c.accepted ? 1u : 0u) << c.body;
    EXPECT_EQ(s.rejected, c.accepted ? 0u : 1u) << c.body;
    // Each submission counts once here, whether it was accepted or not, so accepted and rejected
    // add up to this number.
    EXPECT_EQ(s.submits, 1u);
  }
}

TEST(RelaySticky, TheOldestOf257KeysIsForgotten) {
  relay::StickyMap m;
  m.remember({"W", 0}, 1);
  // Heights 1 to 255 join height 0, which fills the map to exactly 256 keys without dropping one.
  for (uint64_t h = 1; h < 256; ++h) m.remember({"W", h}, 0);
  EXPECT_EQ(m.size(), 256u);
  m.remember({"W", 0}, 2);  // overwriting keeps its place in the queue
  EXPECT_EQ(m.find({"W", 0}), 2u);
  m.remember({"W", 256}, 0);  // the 257th key
  EXPECT_EQ(m.size(), 256u);
  // Height 0 goes first although its value was overwritten last, because age is counted from the
  // first insertion. Height 1 is next in line and still there.
  EXPECT_FALSE(m.find({"W", 0}));
  EXPECT_EQ(m.find({"W", 1}), 0u);
  EXPECT_EQ(m.find({"W", 256}), 0u);
}

// ---------------------------------------------------------------- over a socket

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each wait for an answer to 10 seconds, so a relay that never replies fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one request and reads until the relay closes, which works because it answers one request
// per connection. Takes over fd and closes it. MSG_NOSIGNAL matters because writing to a
// connection the relay has already closed would otherwise raise SIGPIPE and end the test program.
std::string exchange(int fd, std::string_view request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(RelaySocket, AnswersOneRequestAndClosesOversizedOnesUnanswered) {
  StandIn node([](const Seen&) { return json_answer("{\"height\":9}"); });
  auto core = make_relay({node.base()});
  // Port 0 lets the system choose a free port, so bound_port() has to be asked for the real one.
  ASSERT_TRUE(core->listen(0));
  const auto port = core->bound_port();
  EXPECT_EQ(exchange(connect_to(port), "GET /api/v1/mining/challenge?wallet=x HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: "
            "close\r\n\r\n{\"height\":9}");
  std::string many = "GET /relay/status HTTP/1.1\r\n";
  // 65 header lines are too many, and so is a request line of more than 9000 bytes. In both cases
  // the connection is closed without any answer, which exchange() returns as an empty string.
  for (int i = 0; i < 65; ++i) many += "X: y\r\n";
  EXPECT_EQ(exchange(connect_to(port), many + "\r\n"), "");
  EXPECT_EQ(exchange(connect_to(port), "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"), "");
  core->stop();
}

TEST(RelaySocket, ABodyOverOneMebibyteGets413AndReachesNoUpstream) {
  std::atomic<int> asked{0};
  StandIn node([&](const Seen&) {
    ++asked;
    return json_answer("{\"accepted\":true}");
  });
  auto core = make_relay({node.base()});
  ASSERT_TRUE(core->listen(0));
  const std::string refused =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 76\r\nConnection: "
      "close\r\n\r\n{\"ok\":false,\"error\":\"mining relay: request body over 1 MiB (1048576 bytes)\"}";
  const std::string head = "POST /api/v1/mining/submit HTTP/1.1\r\nHost: a\r\nContent-Length: ";
  // Announced only, and announced with the first part of the body already on its way.
  EXPECT_EQ(exchange(connect_to(core->bound_port()), head + "5000000\r\n\r\n"), refused);
  // 1048577 is one byte over the limit. With part of the body already sent, closing a TCP socket
  // that has unread bytes can reset the connection and lose the answer, so the refusal has to
  // arrive complete here too.
  EXPECT_EQ(exchange(connect_to(core->bound_port()), head + "1048577\r\n\r\n" + std::string(300'000, '{')), refused);
  EXPECT_EQ(asked.load(), 0);
  // 1 MiB exactly is forwarded.
  const std::string whole = exchange(connect_to(core->bound_port()),
                                     head + "1048576\r\n\r\n" + std::string(relay::kMaxBodyBytes, ' '));
  EXPECT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK") << whole.substr(0, 200);
  // The body is nothing but blanks: the relay passes it on without needing valid JSON, and the
  // first prefix answers, so the node is asked once.
  EXPECT_EQ(asked.load(), 1);
  core->stop();
}

// A client on one end of a socket pair sends `text` as fast as the relay reads it, while
// `handle` serves the other end on a clock that moves 5 s at every reading (a client that
// keeps each piece inside the per-read time-out, without any waiting here): how much the
// client got to send before the relay closed, and what it read back.
struct Served {
  // Written by the client thread alone and read only after that thread has been joined, so it
  // needs no lock.
  size_t sent = 0;
  std::string answer;
};
Served handle_on_a_fast_clock(const std::string& text) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  // Keeps the sending side's buffer small, so that the bytes sent stay close to what the relay
  // really read. With a large one the kernel could take much of the text by itself.
  const int small = 64 << 10;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto core = make_relay({}, false);  // unverified: a whole request is answered 503, no upstream asked
  // Shared with the clock function, which the core holds on to, so the counter lives as long as
  // either of them.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = relay::Clock::now();
  // Each reading returns a time 5 s after the one before: the first gives base, the second base +
  // 5 s, the seventh base + 30 s. Time passes by the number of readings alone.
  core->set_clock_for_tests([ticks, base] { return base + std::chrono::seconds(5 * ticks->fetch_add(1)); });
  Served out;
  std::thread client([&] {
    while (out.sent < text.size()) {
      const ssize_t n = ::send(sv[0], text.data() + out.sent, text.size() - out.sent, MSG_NOSIGNAL);
      // Once the relay has closed its end the send fails, and this is how the client stops before
      // the whole text is out.
      if (n <= 0) break;
      out.sent += static_cast<size_t>(n);
    }
  });
  // Runs on this thread until the connection is done. It has to come before the join, since a
  // client blocked on a full buffer is released only when the relay reads on or closes.
  core->handle(sv[1]);  // closes its end
  client.join();
  char buf[4096];
  // What the relay wrote before closing is still waiting in the socket pair, so it can be read
  // after the client has finished.
  for (ssize_t n; (n = ::recv(sv[0], buf, sizeof buf, 0)) > 0;) out.answer.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  return out;
}

TEST(RelaySocket, AConnectionEndsAtItsDeadlineHoweverItsBytesAreSpaced) {
  const std::string submit = "POST /api/v1/mining/submit HTTP/1.1\r\nHost: a\r\nContent-Length: ";
  const struct {
    std::string name, text, answer;  // the answer's first 12 bytes, "" for none
    bool all_read;
  } cases[] = {
      {"a whole request at once", "GET /api/v1/mining/challenge HTTP/1.1\r\n\r\n", "HTTP/1.1 503", true},
      // 1 MiB of body in 8 KiB reads is 128 readings, past 30 s on this clock.
      {"a request still coming at the deadline",
       submit + std::to_string(relay::kMaxBodyBytes) + "\r\n\r\n" + std::string(relay::kMaxBodyBytes, ' '), "",
       false},
      // The rest of a refused body is dropped for 2 s, not for 1 MiB of 1 s readings.
      {"a refused body still coming", submit + "5000000\r\n\r\n" + std::string(2 * relay::kMaxBodyBytes, ' '),
       "HTTP/1.1 413", false},
  };
  for (const auto& c : cases) {
    // On this clock 30 s are gone after about six reads of 8 KiB, some 48 KiB, so the client
    // cannot get far into a body of 1 MiB before the relay closes.
    const Served s = handle_on_a_fast_clock(c.text);
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status; a connection closed
    // at its deadline leaves an empty string.
    EXPECT_EQ(s.answer.substr(0, 12), c.answer) << c.name;
    if (c.all_read) {
      EXPECT_EQ(s.sent, c.text.size()) << c.name;
    } else {
      // What the relay read and the socket's buffers together stay far below the body.
      EXPECT_LT(s.sent, relay::kMaxBodyBytes / 2) << c.name;
    }
  }
}

TEST(RelaySocket, MoreThan64ConnectionsAtOnceAreClosed) {
  // No upstreams are needed, because only the status page is asked for and the relay answers that
  // by itself.
  auto core = make_relay({});
  ASSERT_TRUE(core->listen(0));
  const auto port = core->bound_port();
  std::vector<int> held;
  // Fills every slot with a connection that never completes its request, so none of them is given
  // back while the next one is tried.
  for (size_t i = 0; i < relay::kMaxConnections; ++i) {
    held.push_back(connect_to(port));
    ::send(held.back(), "G", 1, MSG_NOSIGNAL);  // an unfinished request line holds the slot
  }
  // One accept thread takes connections in order and counts each before the next, so the
  // 65th is refused, even with a complete request.
  const std::string over = exchange(connect_to(port), "GET /relay/status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(over, "");
  // Freeing the slots lets a request through again.
  for (int fd : held) ::close(fd);
  std::string again;
  // The relay needs a moment to notice that the held connections are gone, so the request is
  // repeated for up to 200 rounds with 10 ms between them, about 2 s of waiting. An empty answer
  // means that no slot was free yet.
  for (int attempt = 0; attempt < 200 && again.empty(); ++attempt) {
    again = exchange(connect_to(port), "GET /relay/status HTTP/1.1\r\n\r\n");
    if (again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(again.substr(0, 15), "HTTP/1.1 200 OK");
  core->stop();
}

}  // namespace
