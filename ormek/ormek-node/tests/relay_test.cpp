// The Dandelion relay task and the ingest server: wire sizes, shielded submissions, the
// task over scripted effects, the bounded peer queue, request reading and every route.
#include <future>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_checks.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/arms/shielded_submit.hpp"
#include "ormek_relays/dandelion_relay.hpp"
#include "ormek_relays/ingest.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http/raw_server.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_node {
namespace {

using namespace ormek_relays::dandelion_relay;
using vesk_core::Bytes;
using vesk_core::Hash32;

ormek_tx::Ed25519Wallet wallet(uint8_t tag) {
  ormek_tx::Ed25519Wallet w;
  w.seed.fill(tag);
  w.public_key = vesk_sqisign::ed25519::keypair_from_seed(w.seed).public_key;
  w.wallet_id = ormek_tx::wallet_id(vesk_core::ByteSpan(w.public_key));
  return w;
}
ormek_tx::SignedTx send_tx(uint64_t amount) {
  auto w = wallet(0x42);
  ormek_tx::Send s;
  s.from = w.wallet_id;
  s.amount = amount;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(s), w.seed, w.public_key);
}
std::string tx_json(uint64_t amount) { return vesk_codec::to_json_string(send_tx(amount)); }
Bytes relayed(uint64_t amount) {
  const std::string j = tx_json(amount);
  return ormek_tx::RelayedTx::encode(ormek_tx::RelayedTx(ormek_tx::RelayedSignedJson{Bytes(j.begin(), j.end())}));
}

TEST(DandelionWire, WrapIdAndSizes) {
  const std::string j = tx_json(5);
  auto m = wrap(ormek_tx::RelayedTx(ormek_tx::RelayedSignedJson{Bytes(j.begin(), j.end())}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, vesk_blake3::hash(vesk_core::ByteSpan(m->second)));
  // u32 variant + u64 length + the JSON text.
  EXPECT_EQ(m->second.size(), 4 + 8 + j.size());
  EXPECT_EQ((ormek_tx::StemWireMsg{m->first, 3, m->second}.encode().size()), 41 + m->second.size());
  // A payload that no gossip message could carry is never relayed.
  Bytes big(ormek_tx::StemWireMsg::kMaxPayload, 'x');
  EXPECT_FALSE(wrap(ormek_tx::RelayedTx(ormek_tx::RelayedSignedJson{big})).has_value());
}

struct FakeBridge : ShieldedSubmit {
  std::vector<std::pair<std::string, Bytes>> calls;
  bool refuse = false;
  Submitted answer(std::string what, Bytes proof = {}) {
    calls.emplace_back(std::move(what), std::move(proof));
    if (refuse) return vesk_core::Err(std::string("refused"));
    return Hash32{};
  }
  Submitted submit_register(const ormek_tx::RegisterRequest&) override { return answer("register"); }
  Submitted submit_shield_opened(const ormek_tx::ShieldRequest&) override { return answer("shield"); }
  Submitted submit_shielded_send(const ormek_tx::ShieldedSendRequest&, const Bytes& p) override {
    return answer("send", p);
  }
  Submitted submit_unshield(const ormek_tx::UnshieldRequest&, const Bytes& p) override { return answer("unshield", p); }
  void set_relay_hook(RelayHook h) override { hook = std::move(h); }
  RelayHook hook;
};

TEST(DandelionRelay, ShieldedSubmissions) {
  struct Case {
    ormek_tx::ShieldedOp op;
    bool refuse;
    bool failed;
    std::vector<std::pair<std::string, Bytes>> calls;
  };
  ormek_tx::ShieldedSendRequest twice_prefixed;
  twice_prefixed.proof = "0x0xABcd";
  ormek_tx::UnshieldRequest not_hex;
  not_hex.proof = "zz";
  ormek_tx::UnshieldRequest plain;
  plain.proof = "0102";
  const Case cases[] = {
      {twice_prefixed, false, false, {{"send", {0xAB, 0xCD}}}},
      {not_hex, false, true, {}},
      {plain, false, false, {{"unshield", {1, 2}}}},
      {ormek_tx::RegisterRequest{}, true, true, {{"register", {}}}},
      {ormek_tx::ShieldRequest{}, false, false, {{"shield", {}}}},
  };
  for (const auto& k : cases) {
    FakeBridge b;
    b.refuse = k.refuse;
    EXPECT_EQ(apply_shielded_op(b, k.op), k.failed) << k.op.index();
    EXPECT_EQ(b.calls, k.calls) << k.op.index();
  }
}

// A peer's relayed registration through the node's real bridge: the same checks as the
// API's, and what the bridge hands back to the relay is the request as it came, so its
// relay id is one the relay has already seen (no second broadcast).
TEST(DandelionRelay, RelayedRequestsMeetTheBridgesChecks) {
  auto bridge = std::make_shared<ormek_api::shielded::ShieldedBridge>();
  auto submit = arms::bridge_submit(bridge);
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(arms::bridge_submit(nullptr), nullptr);
  std::vector<ormek_tx::ShieldedOp> handed_back;
  submit->set_relay_hook([&](const Hash32&, const ormek_tx::ShieldedOp& op) { handed_back.push_back(op); });

  const auto key = vesk_sqisign::ed25519::keypair_from_seed(std::array<uint8_t, 32>{0x11});
  ormek_tx::RegisterRequest r;
  r.wallet = vesk_core::hex_encode(key.public_key);
  r.pk_shield = std::string(64, '2');
  r.pk_encrypt = std::string(64, '3');
  r.req_nonce = 7;
  const std::string text = ormek_api::shielded::register_message(r.wallet, r.pk_shield, r.pk_encrypt, 0, 7, {});
  r.sig = vesk_core::hex_encode(vesk_sqisign::ed25519::sign(
      key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));

  EXPECT_FALSE(apply_shielded_op(*submit, r));
  EXPECT_EQ(bridge->pending_len(), 1u);
  ASSERT_EQ(handed_back.size(), 1u);
  EXPECT_EQ(handed_back[0], ormek_tx::ShieldedOp(r));
  EXPECT_EQ(wrap(ormek_tx::RelayedTx(ormek_tx::RelayedShielded{handed_back[0]}))->first,
            wrap(ormek_tx::RelayedTx(ormek_tx::RelayedShielded{r}))->first);

  // The same request again (its nonce is used) and a forged signature: refused, nothing
  // queued, nothing relayed.
  auto forged = r;
  forged.req_nonce = 8;
  for (const auto& op : {ormek_tx::ShieldedOp(r), ormek_tx::ShieldedOp(forged)}) EXPECT_TRUE(apply_shielded_op(*submit, op));
  EXPECT_EQ(bridge->pending_len(), 1u);
  EXPECT_EQ(handed_back.size(), 1u);
}

struct ScriptedEffects : ormek_dandelion::RelayEffects {
  std::vector<Bytes> applied, published;
  std::vector<std::pair<std::string, Bytes>> stems;
  std::vector<std::string> lines;
  void apply_locally(const Bytes& b) override { applied.push_back(b); }
  std::optional<std::string> publish(std::string_view, const Bytes& b) override {
    published.push_back(b);
    return std::nullopt;
  }
  void send_stem(const ormek_dandelion::PeerKey& p, Bytes m) override { stems.emplace_back(p, std::move(m)); }
  void log(const std::string& l) override { lines.push_back(l); }
};

TEST(DandelionRelay, TaskServesCommandsInOrder) {
  boost::asio::io_context io;
  auto fx = std::make_shared<ScriptedEffects>();
  std::vector<std::string> peers;
  Wiring w;
  w.connected_peers = [&] { return peers; };
  w.effects = fx;
  w.random = [] { return uint64_t(0); };  // every draw 0: stem whenever a peer exists
  CmdSender tx = spawn_with(io, std::move(w));

  const Bytes a = relayed(1), b = relayed(2);
  const Hash32 ida = vesk_blake3::hash(vesk_core::ByteSpan(a)), idb = vesk_blake3::hash(vesk_core::ByteSpan(b));
  // No peer: fluffed at once; the same id again is dropped.
  ASSERT_TRUE(tx.send(ormek_dandelion::Local{a, ida}));
  ASSERT_TRUE(tx.send(ormek_dandelion::Local{a, ida}));
  io.poll();
  EXPECT_EQ(fx->published, std::vector<Bytes>{a});
  EXPECT_EQ(fx->applied, std::vector<Bytes>{a});
  ASSERT_EQ(fx->lines.size(), 2u);
  EXPECT_EQ(fx->lines[1], "\xF0\x9F\x94\x81 dandelion: drop " + ormek_dandelion::log_id(ida) +
                              "\xE2\x80\xA6 (already seen)");

  // A forged stem id leaves no trace; the genuine one then stems on to the peer.
  peers = {"P"};
  ASSERT_TRUE(tx.send(ormek_dandelion::StemIn{b, ida, 1}));
  ASSERT_TRUE(tx.send(ormek_dandelion::StemIn{b, idb, 1}));
  io.poll();
  ASSERT_EQ(fx->stems.size(), 1u);
  EXPECT_EQ(fx->stems[0].first, "P");
  auto msg = ormek_tx::StemWireMsg::decode(fx->stems[0].second);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, (ormek_tx::StemWireMsg{idb, 2, b}));
  EXPECT_EQ(fx->published.size(), 1u);
}

TEST(DandelionRelay, PeerCommandsAreBounded) {
  CmdQueue q;
  for (size_t i = 0; i < CmdQueue::kMaxPeerCmds; ++i) ASSERT_TRUE(q.push(ormek_dandelion::FluffIn{{1}, {}}));
  EXPECT_FALSE(q.push(ormek_dandelion::FluffIn{{1}, {}}));
  EXPECT_FALSE(q.push(ormek_dandelion::StemIn{{1}, {}, 0}));
  EXPECT_TRUE(q.push(ormek_dandelion::Local{{1}, {}}));  // this node's own work is never refused
  EXPECT_EQ(q.take_all().size(), CmdQueue::kMaxPeerCmds + 1);
  EXPECT_TRUE(q.push(ormek_dandelion::StemIn{Bytes(CmdQueue::kMaxPeerBytes, 0), {}, 0}));
  EXPECT_FALSE(q.push(ormek_dandelion::StemIn{{1}, {}, 0}));
  q.close();
  EXPECT_FALSE(q.push(ormek_dandelion::Local{{1}, {}}));
  EXPECT_FALSE(CmdSender().send(ormek_dandelion::Local{{1}, {}}));
}

TEST(DandelionRelay, ApplyLocallyReachesTheMempool) {
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> pool = ormek_narwhal_mempool::MempoolBackend::plain();
  apply_locally(pool.get(), nullptr, relayed(9));
  apply_locally(pool.get(), nullptr, Bytes{1, 2, 3});  // undecodable: silently nothing
  EXPECT_EQ(pool->len(), 1u);
}

// ------------------------------------------------------------------ ingest

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string json_head(size_t n, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(n) + "\r\nConnection: close\r\n\r\n";
}

struct IngestFixture : ::testing::Test {
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> pool{ormek_narwhal_mempool::MempoolBackend::plain()};
  std::shared_ptr<CmdQueue> relay_q = std::make_shared<CmdQueue>();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pipe2-ingest-" + std::to_string(::getpid()));
  ormek_relays::ingest::Deps deps{pool, CmdSender(relay_q, {}), dir};

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string ask(const std::string& raw) {
    return text(ormek_relays::ingest::respond(ormek_relays::ingest::split_request(vesk_core::as_bytes(raw)), deps));
  }
  std::string post(const std::string& path, const std::string& body) {
    return ask("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST_F(IngestFixture, RoutesAndAnswers) {
  const std::string health = "{\"ok\":true,\"service\":\"ormek-ingest\"}";
  ASSERT_EQ(health.size(), 36u);
  EXPECT_EQ(ask("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), json_head(36) + health);
  const std::string nf = ormek_relays::ingest::err("not found");
  EXPECT_EQ(nf, "{\"error\":\"not found\",\"ok\":false}");
  const std::pair<const char*, std::string> table[] = {
      {"GET /mempool?x=1 HTTP/1.1\r\n\r\n", "{\"ok\":true,\"txs\":0,\"batches\":0,\"batch_ops\":0}"},
      {"get /mempool HTTP/1.1\r\n\r\n", nf},
      {"POST /mempool HTTP/1.1\r\n\r\n", nf},
      {"", nf},
      {"GET\r\n\r\n", nf},
      {"GET /snapshot HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& [req, body] : table) {
    const std::string got = ask(req);
    if (body.empty()) {
      const std::string missing = ormek_relays::ingest::err("no snapshot available on this node yet");
      EXPECT_EQ(got, json_head(missing.size(), "404 Not Found") + missing);
    } else {
      EXPECT_EQ(got, json_head(body.size()) + body) << req;
    }
  }
  std::ofstream(dir / "state-snapshot.bin", std::ios::binary) << std::string("\x00snap\xff", 6);
  EXPECT_EQ(ask("GET /snapshot HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6\r\nConnection: close\r\n\r\n" +
                std::string("\x00snap\xff", 6));
}

TEST_F(IngestFixture, TransactionsAndBatches) {
  auto body_of = [](const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); };
  EXPECT_TRUE(body_of(post("/tx", "")).starts_with("{\"error\":\"bad SignedTx JSON: EOF while parsing"));
  EXPECT_TRUE(body_of(post("/tx", "  \n ")).starts_with("{\"error\":\"bad SignedTx JSON: EOF while parsing"));
  EXPECT_TRUE(body_of(post("/tx", tx_json(1) + " {}")).starts_with("{\"error\":\"bad SignedTx JSON: "));
  EXPECT_TRUE(relay_q->take_all().empty());

  const std::string tx = tx_json(7);
  EXPECT_EQ(body_of(post("/tx", tx)), "{\"ok\":true,\"accepted\":1,\"invalid\":0,\"dupe\":0}");
  EXPECT_EQ(body_of(post("/tx", tx)), "{\"ok\":true,\"accepted\":0,\"invalid\":0,\"dupe\":1}");
  auto sent = relay_q->take_all();
  ASSERT_EQ(sent.size(), 1u);  // relayed once, as the body's bytes
  const auto& local = std::get<ormek_dandelion::Local>(sent[0]);
  EXPECT_EQ(local.bytes, ormek_tx::RelayedTx::encode(ormek_tx::RelayedTx(
                             ormek_tx::RelayedSignedJson{Bytes(tx.begin(), tx.end())})));
  EXPECT_EQ(local.id, vesk_blake3::hash(vesk_core::ByteSpan(local.bytes)));

  // A badly signed transaction counts as invalid and is not relayed.
  auto bad = send_tx(8);
  bad.sig[0] ^= 1;
  EXPECT_EQ(body_of(post("/tx", vesk_codec::to_json_string(bad))),
            "{\"ok\":true,\"accepted\":0,\"invalid\":1,\"dupe\":0}");
  EXPECT_TRUE(relay_q->take_all().empty());

  EXPECT_TRUE(body_of(post("/batch", "[1]")).starts_with("{\"error\":\"bad AuthorizedBatch JSON: "));
  auto w = wallet(0x42);
  ormek_tx::AuthorizedBatch b;
  b.author = w.wallet_id;
  b.nonce = 1;
  b.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  b.pubkey.assign(w.public_key.begin(), w.public_key.end());
  for (uint64_t i = 1; i <= 2; ++i) {
    ormek_tx::Send s;
    s.from = w.wallet_id;
    s.amount = i;
    b.ops.push_back(ormek_tx::OrmekTx(s));
  }
  const Hash32 msg = ormek_tx::batch_auth_message(b.author, b.nonce, b.ops);
  const auto sig = vesk_sqisign::ed25519::sign(vesk_sqisign::ed25519::keypair_from_seed(w.seed), msg);
  b.sig.assign(sig.begin(), sig.end());
  const std::string bj = vesk_codec::to_json_string(b);
  EXPECT_EQ(body_of(post("/batch", bj)), "{\"ok\":true,\"accepted_ops\":2}");
  EXPECT_TRUE(body_of(post("/batch", bj)).starts_with("{\"error\":\"batch rejected: "));
  EXPECT_TRUE(relay_q->take_all().empty());
  EXPECT_EQ(body_of(ask("GET /mempool HTTP/1.1\r\n\r\n")), "{\"ok\":true,\"txs\":1,\"batches\":1,\"batch_ops\":2}");
}

TEST(IngestReader, CompletenessSplitAndPort) {
  const std::string head = "POST /tx HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n";
  const std::pair<std::string, bool> complete[] = {
      {"GET", false},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {head + "abcd", false},
      {head + "abcdefghij", true},
      {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", true},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n" + std::string(100, 'a'), false},
      {std::string(ormek_relays::ingest::kMaxRequest, 'a'), false},
      {std::string(ormek_relays::ingest::kMaxRequest + 1, 'a'), true},
  };
  for (const auto& [in, want] : complete)
    EXPECT_EQ(ormek_relays::ingest::request_complete(vesk_core::as_bytes(in)), want) << in.substr(0, 60);

  auto r = ormek_relays::ingest::split_request(vesk_core::as_bytes(std::string("POST  /tx?a=b  HTTP/1.1\r\n\r\n{\xff}")));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/tx");
  EXPECT_EQ(r.body, "{\xEF\xBF\xBD}");
  auto e = ormek_relays::ingest::split_request({});
  EXPECT_EQ(e.method, "");
  EXPECT_EQ(e.path, "/");
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(IngestServer, PiecesOverTheWireAndTheWholeRequestLimit) {
  auto l = vesk_http::RawListener::bind_loopback(0);
  ASSERT_TRUE(l.ok()) << l.error();
  ormek_relays::ingest::Deps deps{ormek_narwhal_mempool::MempoolBackend::plain(), {}, "/nonexistent"};
  auto handler = [&](Bytes req) { return ormek_relays::ingest::respond(ormek_relays::ingest::split_request(req), deps); };
  vesk_http::RawListener::Limits limits;
  limits.request_time = std::chrono::milliseconds(300);

  // A head in two pieces with a body announced: served once complete.
  std::thread server([&] { l->serve_one(ormek_relays::ingest::request_complete, handler, limits); });
  int c = connect_to(l->port());
  const std::string p1 = "GET /health HTTP/1.1\r\nContent-Le", p2 = "ngth: 2\r\n\r\nok";
  ::send(c, p1.data(), p1.size(), 0);
  ::send(c, p2.data(), p2.size(), 0);
  EXPECT_EQ(read_all(c), json_head(36) + "{\"ok\":true,\"service\":\"ormek-ingest\"}");
  ::close(c);
  server.join();

  // A client that never finishes its request is cut off unanswered, whatever it trickles.
  std::thread server2([&] { l->serve_one(ormek_relays::ingest::request_complete, handler, limits); });
  c = connect_to(l->port());
  const std::string partial = "POST /tx HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  ::send(c, partial.data(), partial.size(), 0);
  EXPECT_EQ(read_all(c), "");
  ::close(c);
  server2.join();
}

TEST(IngestServer, ASnapshotReaderThatNeverReadsCannotHoldTheServer) {
  const auto dir = std::filesystem::temp_directory_path() / ("ingest-stall-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Far more than the socket buffers of both ends take: the server must wait on the client.
  const size_t size = 64u << 20;
  {
    std::ofstream f(dir / "state-snapshot.bin", std::ios::binary);
    const std::string block(1 << 20, 's');
    for (size_t i = 0; i < size / block.size(); ++i) f << block;
  }
  ormek_relays::ingest::Deps deps{ormek_narwhal_mempool::MempoolBackend::plain(), {}, dir};
  // The snapshot answer is its head with the open file behind it, not the file's bytes.
  const auto a = ormek_relays::ingest::answer(ormek_relays::ingest::split_request(vesk_core::as_bytes(std::string("GET /snapshot HTTP/1.1\r\n\r\n"))), deps);
  EXPECT_EQ(text(a.bytes), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(size) + "\r\nConnection: close\r\n\r\n");
  EXPECT_GE(a.file, 0);
  EXPECT_EQ(a.file_length, size);

  auto l = vesk_http::RawListener::bind_loopback(0);
  ASSERT_TRUE(l.ok()) << l.error();
  auto handler = [&](Bytes req) { return ormek_relays::ingest::answer(ormek_relays::ingest::split_request(req), deps); };
  vesk_http::RawListener::Limits limits;
  limits.answer_time = std::chrono::milliseconds(300);
  limits.answer_rate = 0;  // no allowance for the snapshot's size
  std::promise<void> served;
  std::thread server([&] {
    l->serve_one(ormek_relays::ingest::request_complete, handler, limits);
    served.set_value();
  });
  const int c = connect_to(l->port());
  const std::string req = "GET /snapshot HTTP/1.1\r\n\r\n";
  ::send(c, req.data(), req.size(), 0);
  // The client reads nothing. The server gives up once the answer time is over; the
  // bound here only keeps a server that waits for ever from hanging the test.
  const bool freed = served.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(c);  // frees a server stuck in send
  server.join();
  EXPECT_TRUE(freed) << "the server waited on a client that never reads";

  // The next client is served.
  std::thread server2([&] { l->serve_one(ormek_relays::ingest::request_complete, handler, limits); });
  const int c2 = connect_to(l->port());
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c2, health.data(), health.size(), 0);
  EXPECT_EQ(read_all(c2), json_head(36) + "{\"ok\":true,\"service\":\"ormek-ingest\"}");
  ::close(c2);
  server2.join();

  // A reader that does read gets the whole file through the bounded pieces.
  limits.answer_time = std::chrono::seconds(60);
  std::thread server3([&] { l->serve_one(ormek_relays::ingest::request_complete, handler, limits); });
  const int c3 = connect_to(l->port());
  ::send(c3, req.data(), req.size(), 0);
  const std::string got = read_all(c3);
  ::close(c3);
  server3.join();
  ASSERT_EQ(got.size(), text(a.bytes).size() + size);
  EXPECT_EQ(got.find_first_not_of('s', text(a.bytes).size()), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ormek_node
