/*
 * Checks webhooks from registration to signed delivery. A request is parsed, WebhookRegistry vets
 * the URL and resolves a host name at registration, targets_for picks the hooks that match an
 * event, and DeliveryPool posts a signed body and leaves the outcome in the record's counters. The
 * registry tests run without network, using a fake resolver and, for expiry, a hand-driven clock.
 * The delivery tests post to receivers on loopback, so their registries are built to allow private
 * targets. The route tests add the HTTP layer, the event bus and the dispatcher, which must be
 * subscribed before an event is published.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/delivery.hpp"
#include "ormek_api/webhooks.hpp"
#include "ormek_api/app_state.hpp"
#include "receiver.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_api::events {
namespace {

using Kind = WebhookError::Kind;

// Stands in for DNS. The answer or the failure can be changed between calls, and the count shows
// whether a step did a lookup.
struct FakeResolver {
  std::vector<std::string> answer{"93.184.216.34"};
  bool fail = false;
  int calls = 0;
  // The returned function captures this object by pointer, so the resolver must outlive the
  // registry that holds it. Later changes to its fields take effect at the next lookup.
  WebhookRegistry::Resolver fn() {
    return [this](const std::string&) -> vesk_core::Result<std::vector<std::string>, std::string> {
      ++calls;
      if (fail) return vesk_core::Err(std::string("name not known"));
      return answer;
    };
  }
};

WebhookRequest req(std::string url) {
  WebhookRequest r;
  r.url = std::move(url);
  return r;
}

// An accepted request comes back as nullopt and stays registered in `reg`, so it takes up room for
// the rest of that test. Callers that dereference the result directly rely on a refusal.
std::optional<WebhookError> refusal(WebhookRegistry& reg, WebhookRequest r) {
  auto out = reg.register_webhook(std::move(r));
  if (out.ok()) return std::nullopt;
  return out.error();
}

TEST(WebhookRegistry, UrlRefusals) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  const std::string host = "http://hooks.example.com/";
  struct Case {
    std::string url;
    std::optional<std::string> why;  // nullopt: accepted
  } cases[] = {
      {"HTTP://hooks.example.com/", "url: must start with http:// or https://"},
      {"ftp://hooks.example.com/", "url: must start with http:// or https://"},
      {"http://", "url: missing host"},
      {"http://user@/x", "url: missing host"},
      {"http://:8080/x", "url: missing host"},
      {"http://[]/x", "url: missing host"},
      {"http:///" + std::string(2993, 'a'), "url: missing host"},
      {host + std::string(2049 - host.size(), 'a'), "url: longer than 2048 bytes"},
      {host + std::string(2048 - host.size(), 'a'), std::nullopt},
      {"https://u:p@hooks.example.com:8443/x?y#z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = refusal(reg, req(c.url));
    if (!c.why) {
      EXPECT_FALSE(e) << c.url.substr(0, 40) << " -> " << e->message();
    } else {
      // Must be an ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(e) << c.url.substr(0, 40);
      EXPECT_EQ(e->message(), *c.why) << c.url.substr(0, 40);
    }
  }
}

TEST(WebhookRegistry, PrivateTargets) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  // Besides plain IPv4 ranges, the list has IPv6 forms that carry a private IPv4 address inside:
  // mapped (::ffff:), NAT64 (64:ff9b::), 6to4 and IPv4-compatible. In 2002:a00:1:: the two groups
  // after the prefix are 0a00 and 0001, that is 10.0.0.1. Reserved names are matched whatever
  // their case.
  const char* refused[] = {"http://LOCALHOST/x",         "http://a.localhost/x",     "http://printer.local/x",
                           "http://[::1]:80/x",          "http://[::ffff:192.168.1.1]/x", "http://169.254.169.254/x",
                           "http://100.64.0.1/x",        "http://0.1.2.3/x",         "http://10.0.0.1/x",
                           "http://224.0.0.1/x",         "http://[64:ff9b::10.0.0.1]/x", "http://[2002:a00:1::]/x",
                           "http://[::10.0.0.1]/x",      "http://[2001:db8::1]/x",   "http://192.0.2.1/x"};
  for (const char* u : refused) {
    auto e = refusal(reg, req(u));
    ASSERT_TRUE(e) << u;
    EXPECT_EQ(e->kind, Kind::PrivateTarget) << u;
  }
  EXPECT_EQ(res.calls, 0);  // literals and reserved names never reach the resolver
  for (const char* u : {"http://100.128.0.1/x", "http://[64:ff9b::8.8.8.8]/x", "http://[2606:4700::1]/x"}) EXPECT_FALSE(refusal(reg, req(u))) << u;
  EXPECT_TRUE(refusal(reg, req("http://10.0.0.1/x"))->message().find("ORMEK_WEBHOOK_ALLOW_PRIVATE=1") !=
              std::string::npos);

  // A name that cannot be resolved is refused under the same kind as a private target, so
  // registration fails closed.
  res.fail = true;
  EXPECT_EQ(refusal(reg, req("http://nowhere.example/x"))->kind, Kind::PrivateTarget);
  res.fail = false;
  // One private address among the answers refuses the whole name; the public one beside it does
  // not help.
  res.answer = {"93.184.216.34", "192.168.0.7"};
  EXPECT_EQ(refusal(reg, req("http://mixed.example/x"))->kind, Kind::PrivateTarget);
}

TEST(WebhookRegistry, ResolvesOnceAndPinsTheAddresses) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  WebhookRequest r = req("http://flip.example:9/x");
  r.kinds = std::vector<std::string>{"tip"};
  ASSERT_TRUE(reg.register_webhook(std::move(r)).ok());
  EXPECT_EQ(res.calls, 1);
  res.answer = {"127.0.0.1"};  // the name now points home: deliveries must not follow it
  // Picking targets hands out the addresses stored at registration and does no lookup, which the
  // unchanged call count below confirms.
  auto targets = reg.targets_for(Event::tip(1, 0));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].pinned, std::vector<std::string>{"93.184.216.34"});
  EXPECT_FALSE(targets[0].allow_private);
  EXPECT_EQ(res.calls, 1);
}

TEST(WebhookRegistry, AllowPrivateSetting) {
  struct Case {
    const char* raw;
    bool allow;
  } cases[] = {{"1", true}, {"TRUE", true}, {"tRuE", true}, {" 1", false}, {"yes", false}, {"", false}, {nullptr, false}};
  // The value must be exactly 1, or true in any letter case. Nothing is trimmed, so " 1" leaves
  // private targets refused, as do an empty and an unset variable.
  for (const auto& c : cases) EXPECT_EQ(WebhookRegistry::allow_private_setting(c.raw), c.allow) << (c.raw ? c.raw : "unset");
  FakeResolver res;
  // With private targets allowed a loopback literal is accepted, and being a literal it still
  // needs no lookup.
  WebhookRegistry open(true, res.fn());
  EXPECT_FALSE(refusal(open, req("http://127.0.0.1:1/x")));
  EXPECT_EQ(res.calls, 0);
}

TEST(WebhookRegistry, FiltersKindsOnceAndSecret) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  const std::string url = "http://hooks.example.com/x";
  auto with_tx = [&](std::string tx) {
    WebhookRequest r = req(url);
    r.tx_hash = std::move(tx);
    return r;
  };
  // The optional prefix is lower-case 0x, while the digits may be upper case: 0x followed by 64
  // A's is stored below as 64 a's without the prefix.
  EXPECT_EQ(refusal(reg, with_tx("0X" + std::string(64, 'a')))->message(), "tx_hash must be 64-hex");
  // An empty hash is an error and is not read as "no filter".
  EXPECT_EQ(refusal(reg, with_tx(""))->kind, Kind::BadTxHash);
  auto ok = reg.register_webhook(with_tx("0x" + std::string(64, 'A')));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->record.tx_hash, std::string(64, 'a'));
  // Neither `once` nor `kinds` was given: a transaction filter makes the hook one-shot and narrows
  // it to tx events.
  EXPECT_TRUE(ok->record.once);
  EXPECT_EQ(ok->record.kinds, std::vector<std::string>{"tx"});
  EXPECT_EQ(ok->secret.size(), 64u);
  // The id is "wh_" plus 16 characters, 19 in all. The route test below cuts ids out of a response
  // by this length.
  EXPECT_EQ(ok->record.id.size(), 19u);
  EXPECT_EQ(ok->record.id.rfind("wh_", 0), 0u);
  EXPECT_EQ(ok->record.expires_ms, ok->record.created_ms + 3'600'000);

  auto not_once = with_tx(std::string(64, 'b'));
  // An explicit false wins over the one-shot default that a transaction filter brings.
  not_once.once = false;
  EXPECT_FALSE(reg.register_webhook(std::move(not_once))->record.once);

  WebhookRequest bad = req(url);
  // Kinds are case-sensitive and the first unknown one is reported: "tx" passes, "TX" stops the
  // check, and the third entry does not show up in the message.
  bad.kinds = std::vector<std::string>{"tx", "TX", "bal\"ance"};
  EXPECT_EQ(refusal(reg, std::move(bad))->message(), "unknown event kind \"TX\" (tx, certificate, tip)");
  WebhookRequest quoted = req(url);
  // The quote, the backslash and the newline must come back escaped, so that a caller's text
  // cannot break out of the quotes or the line.
  quoted.kinds = std::vector<std::string>{"a\"b\\\n"};
  EXPECT_EQ(refusal(reg, std::move(quoted))->message(), "unknown event kind \"a\\\"b\\\\\\n\" (tx, certificate, tip)");
  WebhookRequest twice = req(url);
  // Repeated kinds are kept as sent, not merged.
  twice.kinds = std::vector<std::string>{"tip", "tip"};
  twice.secret = "s3cret";
  auto t = reg.register_webhook(std::move(twice));
  EXPECT_EQ(t->record.kinds, (std::vector<std::string>{"tip", "tip"}));
  EXPECT_EQ(t->secret, "s3cret");
  // The record's JSON leaves the secret out; the caller gets it from the registration result.
  EXPECT_EQ(t->record.json().find("s3cret"), std::string::npos);
}

TEST(WebhookRegistry, OnceRetiresAfterItsTerminalEventAndTheNextSweep) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  Hash32 id{};
  id[0] = 7;
  WebhookRequest r = req("http://hooks.example.com/x");
  // The filter is the event hash in hex, so this hook and the tx events below refer to the same
  // transaction.
  r.tx_hash = hex_lower(id);
  r.kinds = std::vector<std::string>{"tx", "tip"};
  auto reg_id = reg.register_webhook(std::move(r))->record.id;
  EXPECT_TRUE(reg.targets_for(Event::tip(1, 0)).empty());  // a tx filter takes tx events only
  // "accepted" is not terminal, so the hook stays live. "applied" is: the event still yields its
  // target, and the hook is marked done in the same call.
  EXPECT_EQ(reg.targets_for(Event::tx(id, "accepted", std::nullopt, 0)).size(), 1u);
  EXPECT_EQ(reg.targets_for(Event::tx(id, "applied", std::nullopt, 0)).size(), 1u);
  EXPECT_TRUE(reg.get(reg_id));  // done, not yet swept
  // This call both skips the finished hook and sweeps it, so the order of these checks matters:
  // the lookup before it still finds the record and the one after does not.
  EXPECT_TRUE(reg.targets_for(Event::tx(id, "applied", std::nullopt, 0)).empty());
  EXPECT_FALSE(reg.get(reg_id));
}

TEST(WebhookRegistry, CapAndHourOnTheMonotonicClock) {
  FakeResolver res;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  // The clock is read through a reference to `now`, so moving that variable moves the registry's
  // time.
  WebhookRegistry reg(false, res.fn(), [&] { return now; });
  std::string first;
  for (size_t i = 0; i < WEBHOOK_CAP; ++i) {
    auto r = reg.register_webhook(req("http://hooks.example.com/x"));
    ASSERT_TRUE(r.ok());
    if (i == 0) first = r->record.id;
    // The first hook is registered at T and the remaining 255 at T + 1 ms, so that exactly one can
    // expire later.
    if (i == 0) now += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(refusal(reg, req("http://hooks.example.com/x"))->message(),
            "too many webhooks registered (cap 256); try again later");
  now += std::chrono::milliseconds(3'599'999 - 1);  // the first is 3599.999 s old: stays
  EXPECT_EQ(refusal(reg, req("http://hooks.example.com/x"))->kind, Kind::Full);
  // Now T + 3,600,000 ms: the first hook has reached the hour and frees its place, while the
  // others are 3,599,999 ms old and stay. One new hook fits, and the count is back at the cap.
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(reg.register_webhook(req("http://hooks.example.com/x")).ok());
  EXPECT_FALSE(reg.get(first));
  EXPECT_EQ(reg.len(), WEBHOOK_CAP);
}

TEST(WebhookRegistry, NoteResultCounters) {
  FakeResolver res;
  WebhookRegistry reg(false, res.fn());
  auto id = reg.register_webhook(req("http://hooks.example.com/x"))->record.id;
  struct Step {
    std::optional<uint16_t> status;
    std::optional<std::string> error;
    uint64_t delivered, failed;
  } steps[] = {{204, std::nullopt, 1, 0}, {200, "odd", 1, 1}, {500, std::nullopt, 1, 2}, {std::nullopt, "timed out", 1, 3},
               {200, std::nullopt, 2, 3}};
  // A result counts as delivered with a 2xx status and no error text; {200, "odd"} is a failure.
  // Status and error are both overwritten by the latest result, so a timeout clears the status and
  // a later success clears the error.
  for (const auto& s : steps) {
    reg.note_result(id, s.status, s.error);
    auto r = reg.get(id);
    EXPECT_EQ(r->delivered, s.delivered);
    EXPECT_EQ(r->failed, s.failed);
    EXPECT_EQ(r->last_status, s.status);
    EXPECT_EQ(r->last_error, s.error);
  }
  // A result may arrive for a hook that is already gone; noting it must do no harm.
  reg.note_result("wh_missing", 200, std::nullopt);
  EXPECT_TRUE(reg.remove(id));
  EXPECT_FALSE(reg.remove(id));
}

TEST(WebhookRequestJson, ObjectArrayAndRefusals) {
  // A null secret is the same as none, and unknown fields are skipped, nested values included.
  auto o = parse_webhook_request(R"({"url":"http://x.example/","secret":null,"kinds":["tip"],"extra":{"a":[1]},"once":true})");
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->url, "http://x.example/");
  EXPECT_FALSE(o->secret);
  EXPECT_EQ(o->once, true);
  // The array form is positional, with url first and secret second. Its five places must all be
  // present, null where unset, so a one-element array is refused below.
  auto a = parse_webhook_request(R"(["http://x.example/", "s", null, null, false])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->secret, "s");
  struct Case {
    const char* json;
    const char* starts;
  } bad[] = {{R"({"secret":"s"})", "missing field `url`"},
             {R"({"url":"a","url":"b"})", "duplicate field `url`"},
             {R"({"url":5})", "invalid type: integer `5`, expected a string"},
             {R"({"url":"a","once":"yes"})", "invalid type: string \"yes\", expected a boolean"},
             {R"(["http://x/"])", "invalid length 1, expected struct WebhookRequest with 5 elements"},
             {R"({"url":"a")", "EOF while parsing an object"}};
  for (const auto& c : bad) {
    auto r = parse_webhook_request(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.json << " -> " << r.error();
  }
}

// RFC 4231, test case 2.
TEST(Signature, HmacSha256KnownAnswer) {
  // The key comes first and the body second; the result is the header value itself, prefix
  // included.
  EXPECT_EQ(sign_body("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DeliveryBody, MembersAroundTheEvent) {
  // The hook id and sequence number come before the event's own members and the node's send time
  // after them. Signatures cover these exact bytes, so a change of order changes what receivers
  // see and verify.
  EXPECT_EQ(delivery_body("wh_0011223344556677", {9, Event::tip(4, 5)}, 6),
            R"({"webhook_id":"wh_0011223344556677","seq":9,"kind":"tip","height":4,"ts_ms":5,"node_ts_ms":6})");
}

// ------------------------------------------------------------- delivery over sockets

struct Delivery : ::testing::Test {
  std::shared_ptr<WebhookRegistry> reg = std::make_shared<WebhookRegistry>(true);
  // Short times keep the retries quick: a silent receiver costs about 400 + 300 + 400 = 1100 ms.
  // Tests may change `opt` before they build a pool.
  DeliveryOptions opt = [] {
    DeliveryOptions o;
    o.threads = 2;
    o.timeout = std::chrono::milliseconds(400);
    o.retry_pause = std::chrono::milliseconds(300);
    return o;
  }();

  std::string add(const std::string& url, const std::string& secret = "k") {
    WebhookRequest r = req(url);
    r.kinds = std::vector<std::string>{"tip"};
    r.secret = secret;
    return reg->register_webhook(std::move(r))->record.id;
  }
  // Sends one tip to the matching hooks; `seq` doubles as the height. The pool is drained before
  // returning, so callers can read posts and counters at once, retries included.
  void deliver_tip(uint64_t seq = 1) {
    DeliveryPool pool(reg, opt);
    for (auto& t : reg->targets_for(Event::tip(seq, 0)))
      pool.submit(std::move(t), std::make_shared<const Sequenced>(Sequenced{seq, Event::tip(seq, 0)}));
    pool.drain();
  }
};

TEST_F(Delivery, OutcomeTable) {
  // Counters count events, not attempts: 500 then 200 is two posts, one delivery and no failure. A
  // redirect is not followed but treated as a failed attempt and retried. An HTTP status leaves
  // the error text empty; a timeout sets the text and leaves no status.
  struct Case {
    std::vector<unsigned> script;
    size_t posts;
    uint64_t delivered, failed;
    std::optional<uint16_t> last;
    bool error;
  } cases[] = {
      {{204}, 1, 1, 0, 204, false},
      {{500, 200}, 2, 1, 0, 200, false},
      {{302, 302}, 2, 0, 1, 302, false},
      {{0}, 2, 0, 1, std::nullopt, true},  // silent: both attempts time out
  };
  for (const auto& c : cases) {
    test::Receiver rx(c.script);
    auto id = add(rx.url());
    deliver_tip();
    auto posts = rx.posts();
    auto rec = reg->get(id);
    EXPECT_EQ(posts.size(), c.posts) << c.script[0];
    EXPECT_EQ(rec->delivered, c.delivered) << c.script[0];
    EXPECT_EQ(rec->failed, c.failed) << c.script[0];
    EXPECT_EQ(rec->last_status, c.last) << c.script[0];
    EXPECT_EQ(rec->last_error.has_value(), c.error) << c.script[0];
    if (posts.size() == 2) {
      // A retry repeats the first body byte for byte, node_ts_ms included, so the signature is the
      // same too.
      EXPECT_EQ(posts[0].body, posts[1].body);
      EXPECT_EQ(posts[0].header("X-Ormek-Signature"), posts[1].header("X-Ormek-Signature"));
      EXPECT_GE(posts[1].at - posts[0].at, opt.retry_pause);
    }
    // The registry is shared by the cases; a hook left behind would also receive the next case's
    // tip.
    reg->remove(id);
  }
}

TEST_F(Delivery, RefusedThenServiceUnavailable) {
  uint16_t port;
  { test::Receiver probe({200}); port = probe.port(); }  // a port nobody listens on now
  auto id = add("http://127.0.0.1:" + std::to_string(port) + "/hook");
  std::unique_ptr<test::Receiver> late;
  // Opens the port 100 ms in, between the first attempt, which is refused, and the retry after the
  // 300 ms pause.
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late = std::make_unique<test::Receiver>(std::vector<unsigned>{503}, "127.0.0.1:" + std::to_string(port));
  });
  deliver_tip();
  // Joined before `late` is read, because the other thread assigns it.
  starter.join();
  auto rec = reg->get(id);
  // Two failed attempts make one failure, and the record shows the last: the 503 has replaced the
  // refused connection's error.
  EXPECT_EQ(rec->failed, 1u);
  EXPECT_EQ(rec->last_status, 503);
  EXPECT_FALSE(rec->last_error);
  EXPECT_EQ(late->posts().size(), 1u);
}

TEST_F(Delivery, HeadersAndSignatureCheckedByPythonHmac) {
  test::Receiver rx({204});
  auto id = add(rx.url(), "topsecret");
  deliver_tip(41);
  auto posts = rx.posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  EXPECT_EQ(p.header("Content-Type"), "application/json");
  EXPECT_EQ(p.header("X-Ormek-Webhook-Id"), id);
  EXPECT_EQ(p.header("User-Agent"), "ormek-node-webhooks/1");
  // Compares up to node_ts_ms, whose value is read from the clock at sending.
  EXPECT_EQ(p.body.rfind(R"({"webhook_id":")" + id + R"(","seq":41,"kind":"tip","height":41,"ts_ms":0,"node_ts_ms":)", 0), 0u);
  // The body goes through a binary file so that Python hashes the exact bytes received, free of
  // shell quoting.
  std::string file = ::testing::TempDir() + "/webhook_body.bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(p.body.data(), 1, p.body.size(), f);
  std::fclose(f);
  std::string cmd = "python3 -c 'import hmac,hashlib,sys; print(\"sha256=\"+hmac.new(b\"topsecret\", open(sys.argv[1],\"rb\").read(), hashlib.sha256).hexdigest())' " + file;
  FILE* py = ::popen(cmd.c_str(), "r");
  char line[128] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  ::pclose(py);
  // Python's print ends the line with a newline, which the header lacks.
  EXPECT_EQ(std::string(line), p.header("X-Ormek-Signature") + "\n");
}

TEST_F(Delivery, PinnedNamesAndThePeerCheck) {
  test::Receiver rx({204});
  // The .invalid domain is reserved and does not resolve, so a 204 shows that the connection went
  // to the pinned address, with the port taken from the URL.
  std::string made_up = "http://made-up.invalid:" + std::to_string(rx.port()) + "/hook";
  std::string body = "{}";
  // Built by hand and unknown to the registry: post_once makes a single attempt from the target
  // alone.
  Target pinned{"wh_1", made_up, "k", {"127.0.0.1"}, true};
  auto ok = post_once(pinned, body, sign_body("k", body), std::chrono::seconds(2));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, 204);
  // A target whose pinned address is private, with private peers not allowed: refused
  // before any connection.
  Target home{"wh_2", made_up, "k", {"127.0.0.1"}, false};
  auto refused = post_once(home, body, sign_body("k", body), std::chrono::seconds(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), vesk_http_client::kPrivatePeer);
  // Still the one post from the pinned target: the refused call sent nothing here.
  EXPECT_EQ(rx.posts().size(), 1u);
}

TEST_F(Delivery, FullQueueIsRecordedAndNothingBlocks) {
  opt.threads = 0;  // nothing drains the queue
  opt.queue_cap = 2;
  auto id = add("http://127.0.0.1:9/hook");
  DeliveryPool pool(reg, opt);
  auto ev = std::make_shared<const Sequenced>(Sequenced{1, Event::tip(1, 0)});
  Target t{id, "http://127.0.0.1:9/hook", "k", {}, true};
  EXPECT_TRUE(pool.submit(t, ev));
  EXPECT_TRUE(pool.submit(t, ev));
  // The third submit finds both places taken, returns false and is recorded as a failure at once.
  // The two waiting entries have no result yet, so `failed` is 1.
  EXPECT_FALSE(pool.submit(t, ev));
  EXPECT_EQ(pool.queued(), 2u);
  auto rec = reg->get(id);
  EXPECT_EQ(rec->failed, 1u);
  EXPECT_EQ(rec->last_error, std::string(kQueueFull));
}

}  // namespace
}  // namespace ormek_api::events

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support.hpp"
#include "ormek_api/streams.hpp"

namespace ormek_api::events {
namespace {

// An unknown id reads as 0, so the polling loop below treats it as not yet delivered.
uint64_t reg_delivered(const AppState& s, const std::string& id) {
  auto r = s.webhooks->get(id);
  return r ? r->delivered : 0;
}

// The whole road: registration over HTTP, an event on the bus, the dispatcher, a signed
// post at the receiver; then the record's counters over HTTP, and deletion twice.
TEST(WebhookRoutes, RegisterDeliverReadDelete) {
  test::Receiver rx({204});
  auto state = AppState::with_defaults(nullptr);
  // Replaced before the server and the dispatcher are given the registry, so both work on the same
  // one, and it accepts the loopback receiver.
  state.webhooks = std::make_shared<WebhookRegistry>(true);
  test::TestServer server(state);
  boost::asio::io_context io;
  auto pool = std::make_shared<DeliveryPool>(state.webhooks);
  boost::asio::co_spawn(io, run_dispatcher(state.events, state.webhooks, pool), boost::asio::detached);
  // Started after the dispatcher is spawned: with no work queued, run() would return at once.
  std::thread loop([&] { io.run(); });

  // The secret holds letters no id, hex or number does: the read below must not find it.
  auto created = test::http(server.port(), "POST", "/v1/webhooks",
                            R"({"url":")" + rx.url() + R"(","kinds":["tip"],"secret":"hush-hush"})",
                            "Content-Type: application/json\r\n");
  ASSERT_NE(created.body.find(R"("once":false,"created_ms":)"), std::string::npos) << created.body;
  // The registration response is where the secret is shown; the later GET must not contain it.
  ASSERT_NE(created.body.find(R"("delivered":0,"failed":0,"secret":"hush-hush","signature_header":"X-Ormek-Signature"},"ts":)"),
            std::string::npos)
      << created.body;
  std::string id = created.body.substr(created.body.find("wh_"), 19);
  while (state.events->receiver_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state.events->publish(Event::tip(3, 4));
  // There is no drain to wait on here, so the counter is polled for up to 400 × 10 ms, about 4 s.
  for (int i = 0; i < 400 && reg_delivered(state, id) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rx.posts().size(), 1u);
  EXPECT_EQ(rx.posts()[0].header("X-Ormek-Signature"), sign_body("hush-hush", rx.posts()[0].body));

  auto got = test::http(server.port(), "GET", "/v1/webhooks/" + id);
  EXPECT_NE(got.body.find(R"("delivered":1,"failed":0,"last_status":204})"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("hush-hush"), std::string::npos);
  EXPECT_NE(test::http(server.port(), "DELETE", "/v1/webhooks/" + id).body.find(R"("data":true)"), std::string::npos);
  // Deleting an id that is gone answers false rather than an error, while reading it gives the
  // no-such-webhook message.
  EXPECT_NE(test::http(server.port(), "DELETE", "/v1/webhooks/" + id).body.find(R"("data":false)"), std::string::npos);
  EXPECT_NE(test::http(server.port(), "GET", "/v1/webhooks/" + id).body.find(std::string(kNoSuchWebhook)), std::string::npos);
  auto bad = test::http(server.port(), "POST", "/v1/webhooks", R"({"url":7})", "Content-Type: application/json\r\n");
  EXPECT_EQ(bad.status, 422u);
  // Columns count from 1: in {"url":7} the 7 is the eighth character.
  EXPECT_EQ(bad.body, "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected a string at line 1 column 8");

  // Closing the bus ends the dispatcher, which lets run() return; without it the join would wait
  // forever.
  state.events->close();
  loop.join();
}

// Registration resolves the target's name, which may block for seconds: it must not run
// on the thread serving connections. One loop thread runs the handler; the resolver
// records where it ran.
TEST(WebhookRoutes, RegistrationResolvesOffTheConnectionThread) {
  auto state = AppState::with_defaults(nullptr);
  // A default thread id stands for no thread, so the check against it at the end proves that the
  // resolver ran at all.
  std::thread::id resolved_on;
  state.webhooks = std::make_shared<WebhookRegistry>(
      false, [&](const std::string&) -> vesk_core::Result<std::vector<std::string>, std::string> {
        resolved_on = std::this_thread::get_id();
        return std::vector<std::string>{"93.184.216.34"};
      });
  vesk_http::Request req;
  req.method = "POST";
  req.headers.emplace_back("content-type", "application/json");
  // The host is a name, not an address literal, so registration has to call the resolver.
  req.body = R"({"url":"https://hooks.example/ormek"})";
  boost::asio::io_context io;
  std::optional<vesk_http::Response> answer;
  boost::asio::co_spawn(io, webhook_register(state, req), [&](std::exception_ptr e, vesk_http::Response r) {
    ASSERT_FALSE(e);
    answer = std::move(r);
  });
  const auto loop_thread = std::this_thread::get_id();
  // Runs the handler on this very thread and returns once the coroutine has finished, so `answer`
  // and `resolved_on` are set when they are read below.
  io.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u) << answer->body;
  EXPECT_NE(resolved_on, std::thread::id{});
  EXPECT_NE(resolved_on, loop_thread);
}

}  // namespace
}  // namespace ormek_api::events
