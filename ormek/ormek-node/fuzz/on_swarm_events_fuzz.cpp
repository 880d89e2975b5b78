// Random swarm-event sequences through the heartbeat's real intake (NodeArms over an
// unstarted swarm handle, a real chain log and backfill server, a relay queue nobody
// drains, release ports that never download): gossip on every topic with random or
// mutated payloads (blocks, transactions, heartbeats, votes, releases), inbound requests of
// every form (backfill, stem, hello, junk), connections and other event kinds, bursts past
// the per-heartbeat cap.
//
// Input: records of [op][len u16 LE][len bytes]; op & 7 picks the action, op >> 3 the
// peer. Invariants: at most 200 events handled per heartbeat and nothing left queued;
// the tip only ever holds the pinned producers' own blocks, and the chain log holds
// exactly what the tip applied; the pending buffer and the relay queue stay bounded.
//
// Seeds: on start, an empty corpus directory receives op streams built from valid
// encodings of every kind.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../tests/swarm_support.hpp"
#include "ormek_header/small_records.hpp"
#include "ormek_net/peer_view.hpp"
#include "ormek_relays/wg_relay.hpp"
#include "ormek_tx/relay.hpp"
#include "ormek_updater/announcement.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using namespace ormek_node;
using namespace ormek_node::runtime_testing;
using vesk_core::Bytes;
namespace app = vesk_p2p::network::app;

enum Op : uint8_t { kGossip = 0, kRequest, kConnect, kDisconnect, kHeartbeat, kOtherKind, kBurst, kTemplate };

const char* const kTopicsTable[] = {"/ormek/g3/txs",           "/ormek/g3/blocks",     "/ormek/g3/release",
                                    "/ormek/g3/peer-heights",  "/ormek/g3/finality-votes", "/ormek/g3/tip-proofs",
                                    "/ormek/g3/txs/",          ""};

// A valid frame and where it travels: a gossip topic, or an inbound request when null.
struct Frame {
  const char* topic;
  Bytes bytes;
};

struct Fixture {
  std::vector<Frame> frames;
  std::vector<vesk_core::Hash32> chain_hashes;  // heights 1..4: the only blocks a tip may take
  std::string release_key_hex;
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm = unstarted_swarm();

  Fixture() {
    const auto& blocks = SwarmHarness::blocks();
    for (const auto& b : blocks) {
      chain_hashes.push_back(b.hash());
      frames.push_back({"/ormek/g3/blocks", *ormek_chain_log::chain_log::encode_record(b)});
    }
    const std::string json = R"({"n":1})";
    const Bytes tx = ormek_tx::RelayedTx::encode(ormek_tx::RelayedSignedJson{Bytes(json.begin(), json.end())});
    frames.push_back({"/ormek/g3/txs", tx});
    ormek_net::Heartbeat hb;
    hb.node = "peer";
    hb.network = "ormek-g3";
    hb.height = 3;
    hb.tip_hash = chain_hashes[1];
    hb.finalized = 1;
    frames.push_back({"/ormek/g3/peer-heights", hb.encode()});
    frames.push_back({"/ormek/g3/finality-votes", Bytes(32 + 8 + 64, 0x42)});
    // A release signed by a key the harness may pin: verified, newer, then a failing fetch.
    const auto key = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{9});
    release_key_hex = vesk_core::hex_encode(vesk_core::ByteSpan(key.public_key));
    ormek_updater::announcement::ReleaseAnnouncement a;
    a.product = "ormek-node";
    a.version = "9.0.0";
    a.binary_url = "https://releases.example/ormek-node";
    a.binary_blake3 = vesk_blake3::hash(vesk_core::ByteSpan{});
    a.binary_size_bytes = 1;
    a.note = "n";
    a.sqisign_pubkey = key.public_key;
    a.sqisign_sig = *vesk_sqisign::sign(*a.signing_bytes(), key.secret_key.span(), key.public_key);
    frames.push_back({"/ormek/g3/release", ormek_updater::announcement::encode(a)});
    // Inbound requests: backfill ranges in both forms, by hash, a stem, a hello.
    ormek_header::aux::BackfillReq q;
    q.from = 0;
    q.to = 3;
    frames.push_back({nullptr, ormek_header::aux::write_backfill_request(q)});
    q.raw = true;
    q.zstd = true;
    q.max_bytes = 4096;
    frames.push_back({nullptr, ormek_header::aux::write_backfill_request(q)});
    q = {};
    q.headers_only = true;
    q.codec = 5;
    q.to = 2;
    frames.push_back({nullptr, ormek_header::aux::write_backfill_request(q)});
    q = {};
    q.by_hash = std::vector<std::string>{vesk_core::hex_encode(vesk_core::ByteSpan(chain_hashes[0]))};
    frames.push_back({nullptr, ormek_header::aux::write_backfill_request(q)});
    frames.push_back({nullptr, Bytes{'[', '1', ',', '2', ']'}});
    frames.push_back({nullptr, ormek_tx::StemWireMsg{vesk_blake3::hash(vesk_core::ByteSpan(tx)), 2, tx}.encode()});
    frames.push_back({nullptr, ormek_relays::wg_relay::WgHelloMsg{std::string(43, 'A') + "=", 51820, "10.99.0.7"}.encode()});
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool next(uint8_t& op, Bytes& body) {
    if (n < 3) return false;
    op = p[0];
    size_t len = size_t(p[1]) | size_t(p[2]) << 8;
    p += 3;
    n -= 3;
    len = std::min(len, n);
    body.assign(p, p + len);
    p += len;
    n -= len;
    return true;
  }
};

// A template frame changed by a mutation chosen from the body.
Bytes mutate(Bytes b, const Bytes& body) {
  if (body.size() < 2 || b.empty()) return b;
  const size_t at = body.size() >= 4 ? (size_t(body[2]) | size_t(body[3]) << 8) % b.size() : 0;
  switch (body[1] % 5) {
    case 1: b[at] ^= uint8_t(body.size() >= 5 ? body[4] | 1 : 1); break;
    case 2: b.resize(at); break;
    case 3: b.insert(b.end(), body.begin() + std::min<size_t>(4, body.size()), body.end()); break;
    case 4: b.insert(b.begin() + long(at), body.begin() + std::min<size_t>(4, body.size()), body.end()); break;
    default: break;
  }
  return b;
}

uint64_t request_ids = 0;

// The harness's console, then abort: a failed invariant shows what the node printed.
[[noreturn]] void fail(SwarmHarness& h, const char* what) {
  std::fprintf(stderr, "invariant failed: %s\n--- node console ---\n%s\n", what, h.err.text().c_str());
  std::abort();
}

void check(SwarmHarness& h) {
  // The tip holds the pinned producers' own blocks and nothing else; the log has them all.
  const auto& known = fx().chain_hashes;
  const uint64_t next = h.tip.next_height();
  if (next > known.size() + 1) fail(h, "tip past the known chain");
  for (uint64_t height = 1; height < next; ++height) {
    const auto* b = h.tip.at(height);
    if (!b || b->hash() != known[height - 1]) fail(h, "tip holds a block no pinned producer made");
  }
  if (h.log->record_count() != next) fail(h, "chain log and tip disagree");
  if (h.arms->gossip().pending.size() > known.size()) fail(h, "pending buffer unbounded");
  // Gossip alone never halts the node: a forged body under a genuine header is dropped.
  if (h.st.halted) fail(h, "gossip halted the node");
}

void write_seeds(const std::filesystem::path& dir) {
  auto rec = [](uint8_t op, uint8_t peer, const Bytes& body) {
    Bytes r{uint8_t(op | peer << 3), uint8_t(body.size()), uint8_t(body.size() >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  auto topic_index = [](const char* t) -> uint8_t {
    for (uint8_t i = 0; i < 7; ++i)
      if (std::strcmp(kTopicsTable[i], t) == 0) return i;
    return 7;
  };
  std::vector<Bytes> seeds;
  const auto& frames = fx().frames;
  Bytes all, blocks_in_order, blocks_reversed;
  for (size_t i = 0; i < frames.size(); ++i) {
    Bytes body;
    uint8_t op = kRequest;
    if (frames[i].topic) {
      op = kGossip;
      body.push_back(topic_index(frames[i].topic));
    }
    body.insert(body.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    Bytes one = rec(op, uint8_t(i % 32), body);
    seeds.push_back(one);
    all.insert(all.end(), one.begin(), one.end());
    Bytes tpl = rec(kTemplate, 1, Bytes{uint8_t(i), 1, 7, 0, 0x10});
    all.insert(all.end(), tpl.begin(), tpl.end());
  }
  for (size_t i = 0; i < 4; ++i) {
    Bytes a = rec(kTemplate, 2, Bytes{uint8_t(i)});
    blocks_in_order.insert(blocks_in_order.end(), a.begin(), a.end());
    Bytes b = rec(kTemplate, 3, Bytes{uint8_t(3 - i)});
    blocks_reversed.insert(blocks_reversed.end(), b.begin(), b.end());
  }
  const std::string addr = "/ip4/10.0.0.5/tcp/4001";
  Bytes conn = rec(kConnect, 4, Bytes(addr.begin(), addr.end()));
  all.insert(all.end(), conn.begin(), conn.end());
  Bytes disc = rec(kDisconnect, 4, {});
  all.insert(all.end(), disc.begin(), disc.end());
  Bytes burst = rec(kBurst, 5, Bytes{250 % 256, 0});
  all.insert(all.end(), burst.begin(), burst.end());
  seeds.push_back(all);
  seeds.push_back(blocks_in_order);
  seeds.push_back(blocks_reversed);
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The harness's chain log goes to memory where there is a tmpfs: its syncs cost nothing.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
  (void)fx();
  // The first corpus directory, when empty, receives the seeds.
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    if (a[0] == '-') continue;
    if (std::filesystem::is_directory(a, ec) && std::filesystem::is_empty(a, ec)) write_seeds(a);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fx();
  (void)f.swarm->drain_events();
  // A harness (threads, files) is costly to build: it is kept while it is as new, that is
  // while no input applied, buffered or refused anything that stays.
  static std::unique_ptr<SwarmHarness> kept;
  static uint64_t uses = 0;
  if (!kept || ++uses % 2048 == 0) {
    kept.reset();
    // A waker, so that the swarm's notifier marks events pending for serve_pending.
    kept = std::make_unique<SwarmHarness>(/*with_log=*/true, f.swarm,
                                          [](arms::NodeArmsInputs& in) {
                                            in.wake = [] {};
                                            // Small serve caches: eviction is exercised and a long run
                                            // stays far below the RSS limit.
                                            in.serve_finalized_bytes = 1 << 20;
                                          });
  }
  SwarmHarness& h = *kept;
  h.release_keys.reset();
  // One input in two pins the release key, so announcements reach the verify and fetch steps.
  if (size > 0 && (data[0] & 0x80)) h.release_keys = f.release_key_hex;
  Reader r{data, size};
  uint8_t op;
  Bytes body;
  std::optional<vesk_p2p::network::SwarmAppEvent> last;
  size_t ops = 0, heartbeats = 0, pushed = 0;
  auto heartbeat = [&] {
    const uint64_t before = h.arms->router().counters().handled;
    h.heartbeat();
    if (h.arms->router().counters().handled - before > arms::kHeartbeatEventCap) fail(h, "cap exceeded");
    if (h.queued() != 0) fail(h, "events left queued");
    check(h);
  };
  bool requested = false;  // requests are served on the server's own threads
  auto push = [&](vesk_p2p::network::SwarmAppEvent ev) {
    ++pushed;
    if (std::holds_alternative<app::BackfillRequest>(ev)) requested = true;
    last = ev;
    (void)h.push(std::move(ev));
  };
  while (ops++ < 512 && pushed < 8192 && r.next(op, body)) {
    const auto peer = test_peer(uint8_t(op >> 3));
    switch (Op(op & 7)) {
      case kGossip: {
        std::string topic;
        Bytes payload;
        const uint8_t t = body.empty() ? 0 : body[0] % 8;
        if (t < 7) {
          topic = kTopicsTable[t];
          if (!body.empty()) payload.assign(body.begin() + 1, body.end());
        } else {
          const auto nul = std::find(body.begin() + 1, body.end(), uint8_t(0));
          topic.assign(body.begin() + 1, nul);
          if (nul != body.end()) payload.assign(nul + 1, body.end());
        }
        push(app::GossipMessage{std::move(topic), std::move(payload), {}, peer});
        break;
      }
      case kRequest: push(app::BackfillRequest{body, peer, ++request_ids}); break;
      case kConnect: push(app::PeerConnected{std::string(body.begin(), body.end()), peer}); break;
      case kDisconnect: push(app::PeerDisconnected{peer}); break;
      case kHeartbeat:
        if (!body.empty() && (body[0] & 1)) {
          // The loop driver's turn between heartbeats: requests are served at once, other
          // events held (up to the heartbeat's cap) for the next heartbeat, in order.
          f.swarm->notifier()->notify();
          h.arms->serve_pending(*h.loop);
          if (h.queued() != 0) fail(h, "serve_pending left events queued");
          check(h);
          break;
        }
        if (++heartbeats <= 32) heartbeat();
        break;
      case kOtherKind: {
        const std::string text(body.begin(), body.end());
        switch (body.empty() ? 0 : body[0] % 4) {
          case 0: push(app::DialFailed{peer, text}); break;
          case 1: push(app::IncomingConnectionFailed{text, text}); break;
          case 2: push(app::ComboAffinity{text, peer, 1.0, 0.5}); break;
          default: push(app::SyncProgress{text, 1, 2, 3, 4}); break;
        }
        break;
      }
      case kBurst: {
        if (!last) break;
        const size_t n = body.size() >= 2 ? (size_t(body[0]) | size_t(body[1]) << 8) % 700 : 201;
        for (size_t i = 0; i < n && pushed < 8192; ++i, ++pushed) {
          auto ev = *last;
          if (auto* q = std::get_if<app::BackfillRequest>(&ev)) q->request_id = ++request_ids;
          (void)h.push(std::move(ev));
        }
        break;
      }
      case kTemplate: {
        if (body.empty()) break;
        const auto& fr = f.frames[body[0] % f.frames.size()];
        Bytes bytes = mutate(fr.bytes, body);
        if (fr.topic)
          push(app::GossipMessage{fr.topic, std::move(bytes), {}, peer});
        else
          push(app::BackfillRequest{std::move(bytes), peer, ++request_ids});
        break;
      }
    }
  }
  heartbeat();
  (void)h.relay->take_all();
  // A used harness goes within the input that used it: its threads end here, so what
  // they allocated for themselves (thread-local destructors) is freed in the same input
  // and the per-input leak check sees no thread still holding it.
  if (requested || h.tip.next_height() != 1 || !h.arms->gossip().pending.empty() ||
      h.arms->gossip().highest_seen != 0 || h.st.halted || h.log->record_count() != 1)
    kept.reset();
  return 0;
}
