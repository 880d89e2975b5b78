#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "ormek_relays/serve.hpp"
#include "chain_log_support.hpp"
#include "vesk_core/hex.hpp"

using namespace ormek_relays;
using namespace ormek_chain_log::testing;
using namespace ormek_relays::serve_read;
using vesk_core::Bytes;

namespace {

struct Harness {
  TempDir dir{"serve"};
  std::vector<Block> chain;
  ormek_pipeline::block::ChainTip tip;
  std::mutex mu;
  std::map<uint64_t, Bytes> answers;
  uint64_t now = 1'000'000;
  uint64_t next_id = 1;
  std::map<Hash32, Block> store;
  std::unique_ptr<BackfillServer> server;

  explicit Harness(std::function<void()> pause = nullptr, size_t blocks = 40) : chain(seeded_chain(0, blocks)) {
    {
      auto log = ormek_chain_log::chain_log::ChainLog::open(dir.path);
      for (auto& b : chain) EXPECT_TRUE(log->append_bytes(record_of(b)).ok());
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      tip.push_applied(chain[i], chain[i].hash());
      store[chain[i].hash()] = chain[i];
    }
    // Keep only heights 30..39 in the window.
    while (tip.blocks.size() > 10) {
      tip.blocks.pop_front();
      ++tip.base_height;
    }
    ServeDeps d;
    d.dir = dir.path;
    d.respond = [this](uint64_t id, vesk_core::SharedBytes b) {
      std::lock_guard<std::mutex> l(mu);
      answers[id] = b.to_bytes();
    };
    d.body_lookup = [this](const Hash32& h) -> std::optional<Block> {
      auto it = store.find(h);
      if (it == store.end()) return std::nullopt;
      return it->second;
    };
    d.verify_handshake = [](const EphemeralSessionHandshakeV0& h, std::string_view, uint64_t, std::span<const uint8_t>)
        -> std::optional<std::string> {
      if (h.network_id != "ormek-g3") return std::string("network id");
      return std::nullopt;
    };
    d.now_ms = [this] { return now; };
    d.job_pause = std::move(pause);
    ::testing::internal::CaptureStderr();
    server = std::make_unique<BackfillServer>(std::move(d));
    ::testing::internal::GetCapturedStderr();
  }
  // Sends one request and returns its answer (none when unanswered).
  std::optional<Bytes> ask(const std::string& json, const std::string& peer = "peerA", bool wait = true) {
    const uint64_t id = next_id++;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(server->handle(peer, id, vesk_core::as_bytes(json), tip));
    if (wait) server->wait_idle();
    ::testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> l(mu);
    auto it = answers.find(id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
};

std::string head(const Bytes& b, size_t n = 7) { return std::string(b.begin(), b.begin() + long(std::min(n, b.size()))); }
size_t blocks_in(const Bytes& b) {
  auto r = decode_backfill_resp(b);
  return r.ok() ? r->size() : size_t(-1);
}

}  // namespace

TEST(Serving, RangeAnswersFirstBytesAndSizes) {
  Harness h;
  auto full = h.ask(R"({"from":0,"to":100000})");
  ASSERT_TRUE(full);
  EXPECT_EQ(head(*full), "ORMEKM1");
  EXPECT_EQ(blocks_in(*full), 40u);
  EXPECT_EQ(*decode_backfill_resp(*full), h.chain);
  auto above = h.ask(R"({"from":40,"to":50})");
  EXPECT_EQ(*above, busy_reply());
  auto at_tip = h.ask(R"({"from":39,"to":50})");
  EXPECT_EQ(blocks_in(*at_tip), 1u);
  auto hdr = h.ask(R"({"from":0,"to":10,"headers_only":true,"codec":2})");
  ASSERT_TRUE(hdr);
  EXPECT_EQ((*hdr)[0], 'S');
  EXPECT_EQ(hdr->size(), 9 + 72 * 11u);
  auto z = h.ask(R"({"from":32,"to":35,"zstd":true})", "peerB");
  EXPECT_EQ(head(*z), "ORMEKZ1");
  EXPECT_EQ(blocks_in(*z), 4u);
  auto raw_no_budget = h.ask(R"({"from":31,"to":33,"raw":true})", "peerC");
  EXPECT_EQ(head(*raw_no_budget), "ORMEKM1");
  auto raw_job = h.ask(R"({"from":0,"to":39,"raw":true})", "peerD");
  EXPECT_EQ(head(*raw_job), "ORMEKR1");
  EXPECT_EQ(blocks_in(*raw_job), 40u);
  auto cut = h.ask(R"({"from":0,"to":39,"raw":true,"max_bytes":1})", "peerE");
  EXPECT_EQ(head(*cut), "ORMEKR2");
  EXPECT_LE(cut->size(), 16384u + 8);
  EXPECT_GT(blocks_in(*cut), 0u);
  auto empty = h.ask(R"({"from":5,"to":3,"zstd":false})", "peerF");
  EXPECT_EQ(blocks_in(*empty), 0u);
  // Not a backfill request: left to the other handlers.
  EXPECT_FALSE(h.server->handle("p", 999, vesk_core::as_bytes("{}"), h.tip));
}

TEST(Serving, SnapshotPagesAndIncrementalRoot) {
  {
    // Asked for first, the root is built in a job: busy until it is done.
    Harness cold;
    auto first = cold.ask(R"({"from":0,"to":0,"headers_only":true,"codec":4})", "p1");
    EXPECT_EQ(*first, busy_reply());
    cold.now += 1000;
    auto f = cold.ask(R"({"from":0,"to":0,"headers_only":true,"codec":4})", "p2");
    EXPECT_EQ(f->size(), kTrailerPageSize);
  }
  Harness h;
  // The discovery page starts the root's job, so the trailer asked after it is ready.
  auto p = h.ask(R"({"from":0,"to":0,"headers_only":true,"codec":3})");
  ASSERT_EQ(p->size(), kSnapshotPageSize);
  EXPECT_EQ((*p)[15], 39);
  h.now += 1000;
  auto f = h.ask(R"({"from":0,"to":0,"headers_only":true,"codec":4})", "p2");
  ASSERT_EQ(f->size(), kTrailerPageSize);
  vesk_blake3::Hasher full;
  Bytes rec;
  for (auto& b : h.chain) {
    rec.clear();
    append_skeleton(rec, b.header);
    full.update(rec);
  }
  EXPECT_EQ(*f, trailer_page(full.finalize()));
  // One more block applied: extended, equal to a recompute.
  Block next = seeded_block(40, 7, &h.chain.back());
  h.tip.push_applied(next, next.hash());
  h.server->on_block_applied(next);
  rec.clear();
  append_skeleton(rec, next.header);
  full.update(rec);
  h.now += 1000;
  auto f2 = h.ask(R"({"from":0,"to":0,"headers_only":true,"codec":4})", "p3");
  EXPECT_EQ(*f2, trailer_page(full.finalize()));
}

TEST(Serving, ByHash) {
  Harness h;
  std::string list;
  for (int i = 0; i < 70; ++i) {
    if (i) list.push_back(',');
    list.push_back('"');
    list.append(vesk_core::hex_encode(h.chain[39 - i % 40].hash()));
    list.push_back('"');
  }
  auto a = h.ask(R"({"from":0,"to":0,"by_hash":[)" + list + "]}");
  auto blocks = *decode_backfill_resp(*a);
  EXPECT_EQ(blocks.size(), 40u);  // 40 distinct hashes and their ancestors, at most 64
  EXPECT_EQ(blocks.front().height(), 0u);
  EXPECT_EQ(blocks.back().height(), 39u);
  auto none = h.ask(R"({"from":0,"to":0,"by_hash":[" )" + std::string(64, 'a') + R"( ", "zz", "abc"]})");
  EXPECT_EQ(*none, encode_backfill_resp({}));
  auto anc = h.ask(R"({"from":0,"to":0,"by_hash":[")" + vesk_core::hex_encode(h.chain[2].hash()) + R"("]})");
  EXPECT_EQ(blocks_in(*anc), 3u);
}

TEST(Serving, FinalizedCacheServesWithoutTheLogAndThrottles) {
  Harness h;
  auto a = h.ask(R"({"from":0,"to":20})");
  h.server->drain();
  fs::rename(h.dir / "chain.log", h.dir / "chain.log.away");
  h.now += 1000;
  auto b = h.ask(R"({"from":0,"to":20})", "peerZ");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(h.server->counters().fin_hits, 1u);
  fs::rename(h.dir / "chain.log.away", h.dir / "chain.log");
  // Header request below the window, twice within 120 ms from one peer: busy the second time.
  auto h1 = h.ask(R"({"from":0,"to":35,"headers_only":true,"codec":0})", "peerT");
  EXPECT_EQ((*h1)[0], 'H');
  h.now += 50;
  auto h2 = h.ask(R"({"from":1,"to":35,"headers_only":true,"codec":0})", "peerT");
  EXPECT_EQ(*h2, busy_reply());
  // A cheap request inside the window never is.
  auto cheap = h.ask(R"({"from":31,"to":34})", "peerT");
  EXPECT_EQ(head(*cheap), "ORMEKM1");
  // Budgets are part of the key: a different budget is built again.
  h.now += 1000;
  auto r1 = h.ask(R"({"from":0,"to":20,"raw":true,"max_bytes":16384})", "q1");
  h.server->drain();
  auto r2 = h.ask(R"({"from":0,"to":20,"raw":true,"max_bytes":40000})", "q2");
  EXPECT_NE(*r1, *r2);
}

TEST(Serving, PerPeerJobLimitWithPausePoint) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  Harness h([&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
  });
  auto first = h.ask(R"({"from":0,"to":10})", "peerP", false);
  EXPECT_FALSE(first);  // still running, held at the pause point
  auto second = h.ask(R"({"from":0,"to":11})", "peerP", false);
  EXPECT_EQ(*second, busy_reply());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  h.server->wait_idle();
  auto third = h.ask(R"({"from":0,"to":12})", "peerP");
  EXPECT_EQ(blocks_in(*third), 13u);
}

TEST(Serving, HandshakeGate) {
  ScopedEnv req("ORMEK_HANDSHAKE_REQUIRE", "TRUE");
  Harness h;
  EXPECT_FALSE(h.ask(R"({"from":31,"to":32})", "peerH").has_value());
  EXPECT_EQ(h.server->counters().refused, 1u);
  auto hs = [](const std::string& session, const std::string& net) {
    return R"({"schema_version":0,"network_id":")" + net + R"(","identity_pubkey":[],"session_pubkey":[)" + [&] {
      std::string s;
      for (size_t i = 0; i < session.size(); ++i) {
        if (i) s.push_back(',');
        s.append(std::to_string(uint8_t(session[i])));
      }
      return s;
    }() + R"(],"role":"ValidatorPeer","capabilities":[],"issued_at_ms":0,"expires_at_ms":2000000,"sig_alg":"Ed25519","identity_sig":[]})";
  };
  EXPECT_FALSE(h.ask(R"({"from":31,"to":32,"handshake":)" + hs("other", "ormek-g3") + "}", "peerH").has_value());
  EXPECT_FALSE(h.ask(R"({"from":31,"to":32,"handshake":)" + hs("peerH", "bad") + "}", "peerH").has_value());
  EXPECT_EQ(h.server->counters().refused, 3u);
  auto ok = h.ask(R"({"from":31,"to":32,"handshake":)" + hs("peerH", "ormek-g3") + "}", "peerH");
  ASSERT_TRUE(ok);
  auto again = h.ask(R"({"from":31,"to":33})", "peerH");
  ASSERT_TRUE(again);
  EXPECT_EQ(h.server->counters().authed, 2u);
  h.now = 3'000'000;  // past expiry
  EXPECT_FALSE(h.ask(R"({"from":31,"to":33})", "peerH").has_value());
}

namespace {
// A session handshake whose key is `peer`'s name (the stand-in verifier takes any).
std::string session_of(const std::string& peer, uint64_t expires_at_ms) {
  std::string key;
  for (size_t i = 0; i < peer.size(); ++i) key += (i ? "," : "") + std::to_string(uint8_t(peer[i]));
  return R"({"schema_version":0,"network_id":"ormek-g3","identity_pubkey":[],"session_pubkey":[)" + key +
         R"(],"role":"ValidatorPeer","capabilities":[],"issued_at_ms":0,"expires_at_ms":)" +
         std::to_string(expires_at_ms) + R"(,"sig_alg":"Ed25519","identity_sig":[]})";
}
}  // namespace

// Every minted identity can show a handshake that expires as late as it likes: the
// sessions remembered stay within their cap, the newest among them.
TEST(Serving, SessionsOfManyIdentitiesStayBounded) {
  ScopedEnv req("ORMEK_HANDSHAKE_REQUIRE", "TRUE");
  Harness h;
  const size_t n = BackfillServer::kMaxAuthedPeers + 50;
  for (size_t i = 0; i < n; ++i) {
    const std::string peer = "minted-" + std::to_string(i);
    // Above the tip: refused as busy once the gate let it through.
    ASSERT_TRUE(h.ask(R"({"from":1000,"to":1001,"handshake":)" + session_of(peer, 9'000'000'000'000 + i) + "}", peer));
  }
  EXPECT_EQ(h.server->counters().authed, n);
  EXPECT_LE(h.server->authed_peers(), BackfillServer::kMaxAuthedPeers);
  // The latest session still holds without its handshake; the one expiring first is gone.
  EXPECT_TRUE(h.ask(R"({"from":31,"to":32})", "minted-" + std::to_string(n - 1)));
  EXPECT_FALSE(h.ask(R"({"from":31,"to":32})", "minted-0"));
}

// A hot answer past its time to live and asked again replaces itself: the eviction queue
// holds each cached key once, however often peers ask.
TEST(Serving, HotAnswersAskedOverAndOverAreQueuedOnce) {
  Harness h;
  for (int i = 0; i < 60; ++i) {
    h.now += 1000;  // past the 750 ms time to live
    ASSERT_TRUE(h.ask(i % 2 ? R"({"from":35,"to":36})" : R"({"from":36,"to":38})", "peerA"));
  }
  EXPECT_EQ(h.server->counters().hot_misses, 60u);
  EXPECT_EQ(h.server->hot_cached(), 2u);
  EXPECT_EQ(h.server->hot_queued(), 2u);
}

namespace {
// The request text for heights from..to, with more members after them.
std::string range(uint64_t from, uint64_t to, const std::string& more = "") {
  return R"({"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + more + "}";
}
Hash32 root_of(const std::vector<Block>& blocks) {
  vesk_blake3::Hasher h;
  Bytes rec;
  for (const auto& b : blocks) {
    rec.clear();
    append_skeleton(rec, b.header);
    h.update(rec);
  }
  return h.finalize();
}
}  // namespace

// A window that ends at the largest height: every answer ends there, on the loop and in
// the jobs, and the 'F' root is built and kept current without running past it.
TEST(Serving, WindowEndingAtTheLargestHeight) {
  Harness h;
  constexpr uint64_t kTop = UINT64_MAX;
  const std::vector<Block> top = seeded_chain(kTop - 2, 3, 11);
  h.tip = ormek_pipeline::block::ChainTip{};
  for (const auto& b : top) h.tip.push_applied(b, b.hash());
  ASSERT_EQ(h.tip.tip_height(), kTop);
  struct Case {
    const char* name;
    uint64_t from;
    std::string more;
    size_t count;
  };
  const Case cases[] = {
      {"full blocks on the loop", kTop - 1, "", 2},
      {"full blocks in a job", kTop - 5, "", 3},
      {"raw records on the loop", kTop - 2, R"(,"raw":true,"max_bytes":100000)", 3},
      {"raw records in a job", kTop - 5, R"(,"raw":true)", 3},
      {"headers on the loop", kTop - 2, R"(,"headers_only":true,"codec":2)", 3},
      {"headers in a job", kTop - 5, R"(,"headers_only":true,"codec":2)", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.now += 1000;
    auto a = h.ask(range(c.from, kTop, c.more), "peer" + std::to_string(n++));
    ASSERT_TRUE(a);
    if ((*a)[0] == 'S') {
      ASSERT_EQ(a->size(), 9 + 72 * c.count);
      EXPECT_EQ(Bytes(a->begin() + 9 + 72 * long(c.count - 1), a->begin() + 17 + 72 * long(c.count - 1)),
                Bytes(8, 0xff));  // the last skeleton is the largest height's
    } else {
      auto blocks = decode_backfill_resp(*a);
      ASSERT_TRUE(blocks.ok()) << blocks.error();
      ASSERT_EQ(blocks->size(), c.count);
      EXPECT_EQ(blocks->back().height(), kTop);
    }
  }
  // The root covers the log below the window (heights 0..39) and the window.
  std::vector<Block> all = h.chain;
  all.insert(all.end(), top.begin(), top.end());
  h.now += 1000;
  EXPECT_EQ(*h.ask(range(0, 0, R"(,"headers_only":true,"codec":4)"), "f1"), busy_reply());  // built in a job
  h.now += 1000;
  EXPECT_EQ(*h.ask(range(0, 0, R"(,"headers_only":true,"codec":4)"), "f2"), trailer_page(root_of(all)));
  h.server->on_block_applied(top.back());  // nothing follows the largest height
  uint64_t next = kTop - 1;
  h.server->on_window_applied(h.tip, next);
  EXPECT_EQ(next, kTop);
  h.server->on_window_applied(h.tip, next);
  EXPECT_EQ(next, kTop);
  h.now += 1000;
  EXPECT_EQ(*h.ask(range(0, 0, R"(,"headers_only":true,"codec":4)"), "f3"), trailer_page(root_of(all)));
}

// An empty chain's trailer is the root of no records, answered once built; the first
// block then extends it.
TEST(Serving, TrailerOfAnEmptyChain) {
  Harness h(nullptr, 0);
  ASSERT_TRUE(h.tip.blocks.empty());
  const std::string f = range(0, 0, R"(,"headers_only":true,"codec":4)");
  EXPECT_EQ(*h.ask(f, "p1"), busy_reply());  // the first root is built in a job
  h.now += 1000;
  EXPECT_EQ(*h.ask(f, "p2"), trailer_page(root_of({})));
  h.now += 1000;
  EXPECT_EQ(*h.ask(f, "p3"), trailer_page(root_of({})));
  const Block first = seeded_block(0, 7);
  h.tip.push_applied(first, first.hash());
  h.server->on_block_applied(first);
  h.now += 1000;
  EXPECT_EQ(*h.ask(f, "p4"), trailer_page(root_of({first})));
}
