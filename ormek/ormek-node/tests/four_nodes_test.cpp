// Four nodes on 127.0.0.1, each a pinned producer with its own braid, body store and
// ledger, gossiping blocks over real network handles. A small loop does the runtime
// loop's job (receive, insert, store, drain; ask a peer for missing parents and answer
// peers' by-hash requests; mint on the frontier and publish) and holds every received
// block back for a seeded random number of turns, handing them over in seeded random
// order. The chain grows on deliveries: a mint waits while a node still misses a parent
// that a reachable peer holds, or while a block still on its way would fall below a final
// line. Transfers are posted at random nodes, some at two. Scenarios: delay and
// reordering (then every landed transfer resubmitted at every ingest server); one node cut
// off for twenty turns while all mint; a partition {0,1} | {2,3} while both halves mint,
// then the heal; a fifth peer gossiping and serving forged blocks. Afterwards all four
// hold one ledger and every transfer landed at most once.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <memory>
#include <random>
#include <map>
#include <set>
#include <thread>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_pipeline/dag/drain.hpp"
#include "ormek_pipeline/frontier.hpp"
#include "ormek_relays/ingest.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_relays/serve_read.hpp"
#include "ormek_node/settings/settings.hpp"
#include "pipeline_support.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node {
namespace {

namespace net = vesk_p2p::network;
namespace pt = pipeline_testing;
using pt::forge;
using namespace std::chrono_literals;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using vesk_core::Bytes;
using vesk_core::Hash32;

const ormek_state::MasterSchedule kSched = ormek_state::MASTER_WALLET_ROTATIONS;
constexpr char kTopic[] = "/ormek/g3/blocks";
constexpr int kNodes = 4;
constexpr Hash32 kToken = ormek_pipeline::coinbase::filled(0x7A);

using pipeline_testing::Runtime;

using pipeline_testing::NullSink;

struct Sender {
  ormek_tx::Bytes32 seed{}, pk{};
  Hash32 wallet{};
};

struct Node {
  int idx = 0;
  std::shared_ptr<net::NetworkManager> net;
  std::shared_ptr<net::Subscription> sub;
  ChainTip tip;
  ormek_deruvarav::Braid braid;
  ormek_pipeline::dag::BodyStore bodies;
  ormek_pipeline::dag::MintTracking tracking;
  NullSink sink;
  std::vector<std::pair<uint64_t, Bytes>> inbox;  // (turn it may be handed over, payload)
  std::vector<ormek_pipeline::coinbase::Candidate> pool;          // transfers posted here, until they land
  // Every block that passed the batch check, for peers' by-hash requests: merged side
  // blocks are never applied, and the drain prunes their bodies.
  std::map<Hash32, Block> archive;
  ormek_relays::parent_fetch::InFlight in_flight;
  std::map<Hash32, uint64_t> missing_since;  // missing parent -> the turn it was first missed
  std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> fetched = std::make_shared<ormek_relays::parent_fetch::ResultsChannel>(64);

  Node(int i, const ChainTip& start) : idx(i), tip(start), braid(ormek_pipeline::dag::dag_seed_braid(start, settings::read_braid_config())) {}

  const Block* find(const Hash32& h) const {
    auto it = archive.find(h);
    return it == archive.end() ? nullptr : &it->second;
  }
  // By-hash requests from peers, answered from the archive;
  // `refuse` (a partition) answers with no block.
  void serve(const std::function<bool(const vesk_p2p::PeerId&)>& refuse) {
    for (auto& e : net->drain_events()) {
      auto* r = std::get_if<net::app::BackfillRequest>(&e);
      if (!r) continue;
      std::vector<Block> out;
      auto q = ormek_relays::serve_read::parse_backfill_req(r->request);
      if (q && q->by_hash && !refuse(r->peer))
        for (const auto& text : *q->by_hash)
          if (auto h = vesk_core::hex_decode_array<32>(text); h.ok())
            if (const Block* b = find(*h)) out.push_back(*b);
      net->respond(r->request_id, ormek_relays::serve_read::encode_backfill_resp(out));
    }
  }

  // What the loop does with one block, received or minted. A block the braid knows is
  // dropped before any check when its body is stored or this version was refused (a stored
  // body is never replaced); otherwise, checked, it is offered for restoring. A new block
  // goes through the batch check to the braid, the body store and the drain. (The refused
  // registry is process-wide, shared by the four nodes here, so it is only asked about
  // hashes this node's braid holds.)
  void take(Block b, const ormek_pipeline::chain::ProducerGate& gate) {
    const Hash32 h = b.hash();
    if (braid.contains(h) || braid.is_parked(h)) {
      if (bodies.contains(h) || ormek_pipeline::dag::refused_version(h, b)) return;
      if (!ormek_pipeline::chain::checked_blocks({b}, gate).empty()) (void)ormek_pipeline::dag::dag_restore_block(braid, bodies, 32768, h, std::move(b));
      return;
    }
    if (ormek_pipeline::chain::checked_blocks({b}, gate).empty()) return;
    archive.emplace(h, b);
    braid.insert(ormek_deruvarav::BlockView::from(b.header));
    ormek_pipeline::dag::RankFn rank = [&](const Hash32& x) {
      return braid.is_parked(x) ? ormek_pipeline::dag::BodyRank::Parked
             : braid.contains(x) ? ormek_pipeline::dag::BodyRank::Known
                                 : ormek_pipeline::dag::BodyRank::Unknown;
    };
    ormek_pipeline::dag::dag_store_body_ranked(bodies, 32768, h, std::move(b), rank);
    (void)ormek_pipeline::dag::dag_drain_apply(braid, bodies, tip, sink, {}, tracking, gate);
    std::erase_if(pool, [&](const ormek_pipeline::coinbase::Candidate& c) { return ormek_state::is_applied(tip.state, c.key); });
  }
};

// Four pinned producers, two funded senders, genesis by producer 0; four nodes on
// loopback whose gossip meshes have formed.
struct Cluster {
  ormek_pipeline::chain::ProducerGate gate;
  Sender senders[2];
  ChainTip start;
  std::mt19937_64 rng{20261217};
  std::unique_ptr<Runtime> rt;
  uint16_t port = 0;
  std::string first_id;
  std::vector<std::unique_ptr<Node>> nodes;
  std::map<Hash32, int> producer_node;  // producer key -> node
  // The loop's clock: one tick a turn, the turns a mint waits through included.
  uint64_t clock = 0;
  // Minted blocks some node has not taken in yet (hash -> height), and the highest height
  // minted.
  std::map<Hash32, uint64_t> on_the_way;
  uint64_t top = 0;
  bool stalled = false;  // a mint waited in vain: the run is failing, later mints wait no more

  struct Posted {
    ormek_pipeline::coinbase::Candidate c;
    int from;
    uint64_t amount;
  };
  std::vector<Posted> posted;

  vesk_core::Result<ormek_pipeline::mint::Minted, std::string> mint(const ChainTip& on, int producer, std::vector<Hash32> merge,
                                                    const std::vector<ormek_pipeline::coinbase::Candidate>& txs) const {
    pt::use_producer(producer);
    return ormek_pipeline::mint::mint_next_block_with_schedule(on, std::move(merge), txs, std::nullopt, nullptr, std::nullopt,
                                               std::nullopt, kSched, gate, pt::kNowMs + on.next_height());
  }

  // Returns an empty text on success, else what failed.
  std::string up(const std::string& name) {
    std::vector<pt::ps::Pin> pins;
    for (int i = 0; i < kNodes; ++i) {
      const auto pk = pt::test_key(i).public_key;
      pins.push_back({pk, 1});
      Hash32 k;
      std::copy(pk.begin(), pk.end(), k.begin());
      producer_node[k] = i;
    }
    gate = ormek_node::producers::gate(pt::ps::ProducerPins(std::move(pins)), gate.genesis_hash);
    for (int i = 0; i < 2; ++i) {
      vesk_sqisign::ed25519::Seed seed{};
      for (size_t k = 0; k < seed.size(); ++k) seed[k] = uint8_t(0x90 + i * 11 + k);
      const auto kp = vesk_sqisign::ed25519::keypair_from_seed(seed);
      std::copy(seed.begin(), seed.end(), senders[i].seed.begin());
      std::copy(kp.public_key.begin(), kp.public_key.end(), senders[i].pk.begin());
      senders[i].wallet = ormek_tx::wallet_id(vesk_core::ByteSpan(senders[i].pk));
      start.state.set_balance(senders[i].wallet, ormek_state::NATIVE, 1'000'000'000);
      start.state.set_balance(senders[i].wallet, kToken, 1'000'000);
    }
    auto g = mint(start, 0, {}, {});
    if (!g.ok()) return g.error();
    gate.genesis_hash = g->block.hash();
    if (!start.apply_with_schedule(g->block, kSched, gate).ok()) return "genesis refused";
    for (uint64_t a = 1; a <= 40; ++a) {
      const int from = int(a % 2);
      Posted p{{}, from, a};
      p.c.tx = ormek_tx::ed25519_sign_tx(
          ormek_tx::Send{senders[from].wallet, senders[1 - from].wallet, a, kToken, 1}, senders[from].seed,
          senders[from].pk);
      p.c.key = ormek_tx::OrmekTx::hash(p.c.tx.tx);
      posted.push_back(p);
    }

    // Node 0 listens on a known port, the others bootstrap from it.
    rt = std::make_unique<Runtime>();
    port = [] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      return acc.local_endpoint().port();
    }();
    first_id = vesk_p2p::peer_id_string(vesk_core::as_bytes(name + "-0"));
    for (int i = 0; i < kNodes; ++i) {
      net::NetworkConfig c;
      c.node_id = name + "-" + std::to_string(i);
      c.listen_addr = i == 0 ? "/ip4/127.0.0.1/tcp/" + std::to_string(port) : "/ip4/127.0.0.1/tcp/0";
      if (i > 0) c.bootstrap_peers = {"/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + first_id};
      c.topics = {kTopic};
      auto n = std::make_unique<Node>(i, start);
      n->net = std::make_shared<net::NetworkManager>(c);
      n->sub = n->net->subscribe(kTopic);
      if (auto r = n->net->start(rt->io); !r.ok()) return r.error();
      nodes.push_back(std::move(n));
    }
    // Gossip flows once meshes form: every node sends numbered probes until it has heard
    // every other node (a probe is no block record, so the loop would drop it).
    std::set<std::pair<int, int>> heard;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (uint32_t k = 0; heard.size() < size_t(kNodes * (kNodes - 1)); ++k) {
      if (std::chrono::steady_clock::now() > deadline) return "no gossip mesh";
      for (auto& n : nodes) (void)n->net->publish(kTopic, {0xFF, uint8_t(n->idx), uint8_t(k), uint8_t(k >> 8)});
      std::this_thread::sleep_for(20ms);
      for (auto& n : nodes)
        while (auto m = n->sub->try_recv())
          if (m->second.size() == 4 && m->second[0] == 0xFF && m->second[1] != n->idx)
            heard.insert({n->idx, m->second[1]});
    }
    return "";
  }

  ~Cluster() {
    for (auto& n : nodes) (void)n->net->stop();
  }

  int origin(const Block& b) const {
    Hash32 k;
    std::copy(b.header.producer.begin(), b.header.producer.end(), k.begin());
    auto it = producer_node.find(k);
    return it == producer_node.end() ? -1 : it->second;
  }

  // The loop's clock, which the in-flight table of parent asks reads, runs on turns: a
  // block is minted every turn and a turn lasts a few milliseconds, so on the wall clock a
  // failed ask (a peer that lacks the block too) would be retried 2 s later, after more
  // blocks than the final depth. The block waiting for it would hold the final line just
  // below itself, its parent would arrive at that line and be refused at the door, and the
  // block would stay parked for good. At a second a turn a failed ask is retried two
  // blocks later.
  static ormek_relays::parent_fetch::Clock::time_point loop_clock(uint64_t t) {
    using ormek_relays::parent_fetch::Clock;
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(int64_t(t)));
  }

  // One turn of every node's loop: gossip into the delay queue (a message from across
  // `cut` is lost), due blocks handed over in random order, fetched parents taken, missing
  // parents asked of a random peer, peers' requests served.
  void turn(const std::function<bool(int, int)>& cut) {
    const uint64_t t = clock++;
    for (auto& n : nodes) {
      while (auto m = n->sub->try_recv()) n->inbox.emplace_back(t + rng() % 4, std::move(m->second));
      std::shuffle(n->inbox.begin(), n->inbox.end(), rng);
      std::vector<Bytes> due;
      std::erase_if(n->inbox, [&](auto& e) {
        if (e.first > t) return false;
        due.push_back(std::move(e.second));
        return true;
      });
      for (auto& bytes : due)
        if (auto b = ormek_chain_log::chain_log::decode_record(bytes); b && !cut(origin(*b), n->idx)) n->take(std::move(*b), gate);
      while (auto blocks = n->fetched->try_recv())
        for (auto& b : *blocks) n->take(std::move(b), gate);
      // Missing parents, and refused blocks a producer built on (a body that applies may
      // exist; the refused version is dropped on arrival).
      auto ask = n->braid.missing_parents();
      std::map<Hash32, uint64_t> since;
      for (const auto& m : ask) since[m] = n->missing_since.count(m) ? n->missing_since[m] : t;
      n->missing_since = std::move(since);
      for (const auto& r : n->braid.refused_built_on()) ask.push_back(r);
      auto want = n->in_flight.take_new(ask, loop_clock(t));
      auto peers = n->net->connected_peers();
      if (!want.empty() && !peers.empty())
        ormek_relays::parent_fetch::spawn_parent_fetch(rt->io, n->net, peers[rng() % peers.size()], std::move(want), std::nullopt,
                                         n->fetched);
      const int self = n->idx;
      n->serve([&](const vesk_p2p::PeerId& p) {
        for (const auto& o : nodes)
          if (o->net->config().node_id.size() && vesk_p2p::peer_id_string(vesk_core::as_bytes(o->net->config().node_id)) ==
                                                      p.to_base58())
            return cut(o->idx, self);
        return false;
      });
    }
  }

  // Whether the deliveries the chain's next block may outrun have arrived:
  //  - no node has missed, for more than a few turns, a parent that a peer it can reach
  //    holds (the ask is answered within a turn or two, and a block held back arrives
  //    within three). Until it has, the blocks built on that parent wait parked there and
  //    do not count in its fork choice; were the chain to go on, the node could settle a
  //    branch the others have left, or see the line run past the parent;
  //  - every minted block that some node has not taken in yet (in its braid, accepted or
  //    parked; one that no block there names yet is unknown to it) stays above every
  //    node's final line once one more block is minted. A node's line lies the final depth
  //    below the highest block it holds, so at most `top + 1 - depth` after the next mint;
  //    a block arriving at or below it is refused at the door, and what was built on it
  //    waits parked for good while the others apply it.
  bool caught_up(const std::function<bool(int, int)>& cut) {
    constexpr uint64_t kFetchTurns = 8;
    for (const auto& n : nodes)
      for (const auto& [m, since] : n->missing_since)
        if (clock - since > kFetchTurns)
          for (const auto& o : nodes)
            if (o != n && !cut(o->idx, n->idx) && o->find(m)) return false;
    std::erase_if(on_the_way, [&](const auto& e) {
      return std::all_of(nodes.begin(), nodes.end(),
                         [&](const auto& n) { return n->braid.contains(e.first) || n->braid.is_parked(e.first); });
    });
    const uint64_t depth = nodes[0]->braid.config().final_depth;
    return std::all_of(on_the_way.begin(), on_the_way.end(), [&](const auto& e) { return e.second + depth > top + 1; });
  }

  // Mints on a random node (on its frontier, merging what its braid offers), publishes.
  // The chain grows on deliveries, not on the test's clock: until `caught_up`, the nodes'
  // loops turn (across `cut` as before) without minting. A turn lasts a few milliseconds,
  // and on a loaded machine gossip or a parent fetch can take a second; turns alone let
  // the chain run past blocks still on their way. (The deadline only ends a failing run.)
  bool mint_turn(uint64_t t, const std::function<bool(int)>& may_mint,
                 const std::function<bool(int, int)>& cut = [](int, int) { return false; }) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!stalled && !caught_up(cut)) {
      if (std::chrono::steady_clock::now() > deadline) {
        stalled = true;
        ADD_FAILURE() << "the nodes never caught up before a mint (" << on_the_way.size()
                      << " minted blocks not taken in everywhere)\n"
                      << describe();
        break;
      }
      turn(cut);
      std::this_thread::sleep_for(5ms);
    }
    if (t < posted.size()) {
      nodes[rng() % kNodes]->pool.push_back(posted[t].c);
      if (t % 5 == 0) nodes[rng() % kNodes]->pool.push_back(posted[t].c);
    }
    Node& n = *nodes[rng() % kNodes];
    if (!may_mint(n.idx)) return false;
    // A body that does not apply is refused and the frontier built again on the best tip
    // left; a gap is no place to mint.
    auto f = ormek_pipeline::frontier::dag_build_frontier(n.tip, n.braid, n.bodies, gate);
    for (int k = 0; k < 8 && f.reason == "apply-err"; ++k) {
      ormek_pipeline::dag::dag_refuse_block(n.braid, n.bodies, *f.refused);
      f = ormek_pipeline::frontier::dag_build_frontier(n.tip, n.braid, n.bodies, gate);
    }
    if (f.reason) return false;
    auto m = mint(f.tip, n.idx, n.braid.merge_tips(*f.tip.tip_hash, 4), n.pool);
    if (!m.ok()) return false;
    auto record = ormek_chain_log::chain_log::encode_record(m->block);
    on_the_way.emplace(m->block.hash(), m->block.header.height);
    top = std::max(top, m->block.header.height);
    n.take(m->block, gate);
    return record.ok() && n.net->publish(kTopic, std::move(*record)).ok();
  }

  // No node holds a block back or parked, and all four agree on the applied tip and on
  // the braid's order: every minted block has reached every node.
  bool converged() const {
    const Node& ref = *nodes[0];
    for (const auto& n : nodes)
      if (!n->inbox.empty() || n->braid.parked_count() || n->tip.tip_hash != ref.tip.tip_hash ||
          n->braid.order_hash() != ref.braid.order_hash())
        return false;
    return true;
  }

  // What each node holds when the nodes do not agree: its peers, the applied and selected
  // tips, the final line, and every parked block with the parent it waits for (its height,
  // which nodes hold it, and whether it lies at or below this node's final line, where the
  // braid refuses it at the door), so a stuck state names itself.
  std::string describe() const {
    auto hx = [](const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h).first(4)); };
    std::string out;
    for (const auto& n : nodes) {
      const auto st = n->braid.stats();
      const auto sel = n->braid.selected_tip();
      out += "node " + std::to_string(n->idx) + ": " + std::to_string(n->net->connected_peers().size()) +
             " peers, applied H=" + std::to_string(n->tip.tip_height()) + " " +
             (n->tip.tip_hash ? hx(*n->tip.tip_hash) : "-") + ", selected " + (sel ? hx(*sel) : "-") + " H=" +
             std::to_string(sel ? n->braid.known_height(*sel).value_or(0) : 0) + ", final " +
             std::to_string(st.final_height) + ", records " + std::to_string(st.records) + ", parked " +
             std::to_string(st.parked) + ", refused " + std::to_string(n->braid.refused_count()) + " (built on " +
             std::to_string(n->braid.refused_built_on().size()) + "), inbox " + std::to_string(n->inbox.size()) +
             ", refused at the door " + std::to_string(st.refused_at_door) + ", dropped below final " +
             std::to_string(st.dropped_below_final) + ", order " + hx(n->braid.order_hash()) + "\n";
      for (const auto& [missing, waiting] : n->braid.missing_parent_report(8)) {
        out += "  waits for " + hx(missing);
        std::string held;
        for (const auto& o : nodes)
          if (const Block* b = o->find(missing)) {
            if (held.empty())
              out += " H=" + std::to_string(b->header.height) +
                     (b->header.height <= st.final_height ? " (at or below the final line)" : "");
            held += " " + std::to_string(o->idx);
          }
        out += ", held by nodes [" + held + " ] <-";
        for (const auto& [h, height] : waiting) out += " " + hx(h) + "@" + std::to_string(height);
        out += "\n";
      }
      // Where the drain stops below the final line: the selected spine (through every block
      // the node took in) down to the applied height, the first block on it without a body,
      // and whether the spine passes the applied tip.
      if (sel && n->tip.tip_hash && st.final_height > n->tip.tip_height()) {
        std::optional<Hash32> no_body, at_applied;
        for (const Block* b = n->find(*sel); b && b->header.height >= n->tip.tip_height();
             b = b->header.height ? n->find(b->header.parent_hash) : nullptr) {
          if (b->header.height == n->tip.tip_height()) at_applied = b->hash();
          else if (b->header.height <= st.final_height && !n->bodies.contains(b->hash())) no_body = b->hash();
        }
        out += "  drain stops: spine at the applied height " + (at_applied ? hx(*at_applied) : "-") +
               (at_applied == n->tip.tip_hash ? " (the applied tip)" : " (not the applied tip)") +
               ", lowest spine block below the final line without a body " + (no_body ? hx(*no_body) : "-") + "\n";
      }
    }
    return out;
  }

  // Turns until `done` holds; false when it never does (the deadline only ends a failing
  // run, it decides nothing). Gossip under load can lose a block that no later block names
  // as a parent; as on a live chain, the next block (one every 100 turns while `done` does
  // not hold) merges it, and whoever lacks it asks for it.
  bool settle(uint64_t from, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const auto none = [](int, int) { return false; };
    for (uint64_t t = from;; ++t) {
      turn(none);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if ((t - from) % 100 == 99) (void)mint_turn(t, [](int) { return true; });
      std::this_thread::sleep_for(5ms);
    }
  }
  bool settle(uint64_t from) {
    return settle(from, [this] { return converged(); });
  }

  // Turns [from, to) with every node free to mint and no message lost: the blocks minted.
  uint64_t run(uint64_t from, uint64_t to) {
    const auto none = [](int, int) { return false; };
    uint64_t minted = 0;
    for (uint64_t t = from; t < to; ++t) {
      turn(none);
      minted += mint_turn(t, [](int) { return true; });
      std::this_thread::sleep_for(5ms);
    }
    return minted;
  }

  // All four on one ledger; token balances moved by exactly the transfers the registry
  // holds (each once).
  // Every landed transfer handed again to every node's ingest server (its request
  // handler, as a client's POST /tx reaches it), then pulled from that node's mempool into
  // what it mints from, as the produce tick pulls.
  void resubmit_landed_at_every_ingest() {
    for (auto& n : nodes) {
      std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool = ormek_narwhal_mempool::MempoolBackend::plain();
      const ormek_relays::ingest::Deps deps{mempool, {}, "/nonexistent"};
      for (const auto& p : posted) {
        if (!ormek_state::is_applied(n->tip.state, p.c.key)) continue;
        const std::string body = vesk_codec::to_json_string(p.c.tx);
        const std::string raw =
            "POST /tx HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const Bytes answer = ormek_relays::ingest::respond(ormek_relays::ingest::split_request(vesk_core::as_bytes(raw)), deps);
        EXPECT_NE(std::string(answer.begin(), answer.end()).find("\"accepted\":1"), std::string::npos)
            << std::string(answer.begin(), answer.end());
      }
      size_t pulled = 0;
      for (auto& stx : mempool->pull(UINT64_MAX)) {
        const Hash32 key = ormek_tx::OrmekTx::hash(stx.tx);
        n->pool.push_back({std::move(stx), key});
        ++pulled;
      }
      EXPECT_GT(pulled, 0u) << "node " << n->idx << " had no landed transfer to resubmit";
    }
  }

  void expect_one_ledger() const {
    const Node& ref = *nodes[0];
    EXPECT_GT(ref.tip.next_height(), 10u);
    for (const auto& n : nodes) {
      const auto st = n->braid.stats();
      EXPECT_EQ(n->braid.parked_count(), 0u) << "node " << n->idx << ": final height " << st.final_height
                                              << ", refused at the door " << st.refused_at_door
                                              << ", dropped below final " << st.dropped_below_final;
      EXPECT_EQ(n->tip.tip_hash, ref.tip.tip_hash) << "node " << n->idx;
      EXPECT_EQ(n->tip.state.roots(), ref.tip.state.roots()) << "node " << n->idx;
      EXPECT_EQ(n->tip.state.shielded_pool_root(), ref.tip.state.shielded_pool_root()) << "node " << n->idx;
      EXPECT_EQ(n->braid.order_hash(), ref.braid.order_hash())
          << "node " << n->idx << " holds " << n->archive.size() << " blocks, node 0 " << ref.archive.size();
    }
    expect_model(ref);
    EXPECT_GE(landed(ref), posted.size() / 2);
  }

  size_t landed(const Node& n) const {
    size_t k = 0;
    for (const auto& p : posted) k += ormek_state::is_applied(n.tip.state, p.c.key);
    return k;
  }
  // Token balances moved by exactly the transfers the node's registry holds.
  void expect_model(const Node& n) const {
    int64_t delta[2] = {0, 0};
    for (const auto& p : posted) {
      if (!ormek_state::is_applied(n.tip.state, p.c.key)) continue;
      delta[p.from] -= int64_t(p.amount);
      delta[1 - p.from] += int64_t(p.amount);
    }
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(n.tip.state.balance_of(senders[i].wallet, kToken), ormek_pipeline::coinbase::u128(int64_t(1'000'000) + delta[i]))
          << "node " << n.idx;
  }
};

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

TEST(FourNodes, SeededDelayAndReorderingConvergeToOneLedger) {
  // Deep enough that a block held back a few turns stays well above a peer's final line;
  // one that a loaded machine delivers later holds the minting until it has arrived
  // (`mint_turn`: turns alone once let the line run past blocks still on their way, and
  // the nodes ended with blocks parked for good). The transfers are posted in the
  // first 40 turns; only blocks below the final line are applied, so the minting goes on
  // long enough for the line to pass them (after 150 turns, 19 of 40 had landed once).
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "48");
  Cluster c;
  ASSERT_EQ(c.up("pipe2-four-a"), "");
  ::testing::internal::CaptureStderr();
  constexpr uint64_t kTurns = 220;
  const uint64_t minted = c.run(0, kTurns);
  EXPECT_TRUE(c.settle(kTurns)) << "the nodes never agreed\n" << c.describe();
  EXPECT_GT(minted, kTurns / 2);
  c.expect_one_ledger();
  // Every landed transfer resubmitted at every ingest server: none applies a second time.
  const auto before = c.nodes[0]->tip.state.roots();
  c.resubmit_landed_at_every_ingest();
  (void)c.run(1000, 1030);
  EXPECT_TRUE(c.settle(1030)) << "the nodes never agreed\n" << c.describe();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(c.nodes[0]->tip.state.roots(), before);  // the chain went on
  c.expect_one_ledger();
  if (HasFailure()) std::fprintf(stderr, "%s\n", log.c_str());
}

// Node 2 hears nothing and is heard by no one for twenty turns while all four mint, as a
// loaded machine can cut one node off for a moment. Its blocks of those turns reach the
// others only by parent fetch, and only node 2 holds them, so most asks find nothing and
// are asked again while the others' chain grows past the fork. The blocks arrive before
// the final line reaches the fork, and all four end on one ledger and one order.
TEST(FourNodes, ANodeCutOffWhileAllMintCatchesUpByParentFetch) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "48");
  Cluster c;
  ASSERT_EQ(c.up("pipe2-four-d"), "");
  ::testing::internal::CaptureStderr();
  const auto away = [](int from, int to) { return from >= 0 && (from == 2) != (to == 2); };
  uint64_t t = 60, minted_away = 0;
  (void)c.run(0, t);
  // Twenty turns, or more until node 2 has drawn three turns to mint.
  const uint64_t fork = c.nodes[2]->braid.tip_height().value_or(0);
  for (; t < 80 || (minted_away < 3 && t < 100); ++t) {
    c.turn(away);
    (void)c.mint_turn(t, [&](int who) { return minted_away += who == 2, true; }, away);
    std::this_thread::sleep_for(5ms);
  }
  // On until the final line has passed node 2's blocks of the cut.
  (void)c.run(t, t + 120);
  t += 120;
  EXPECT_TRUE(c.settle(t)) << "the nodes never agreed\n" << c.describe();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(minted_away, 3u);
  const Node& ref = *c.nodes[0];
  EXPECT_GT(ref.tip.tip_height(), fork + minted_away);
  for (const auto& n : c.nodes) EXPECT_EQ(n->tip.state.roots(), ref.tip.state.roots()) << "node " << n->idx;
  c.expect_model(ref);
  if (HasFailure()) std::fprintf(stderr, "%s\n", log.c_str());
}

// {0,1} | {2,3}: both halves mint while no gossip or fetch crosses; after the heal the
// missing blocks come by parent fetch (a failed ask is retried two turns later; the nodes
// settle before minting on). The split and the heal stay above the finality depth, so
// neither half has made its own blocks final; then the chain moves on until most of it is.
TEST(FourNodes, PartitionWhileBothHalvesMintThenHeal) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "48");
  Cluster c;
  ASSERT_EQ(c.up("pipe2-four-b"), "");
  ::testing::internal::CaptureStderr();
  const auto split = [](int from, int to) { return from >= 0 && (from < 2) != (to < 2); };
  uint64_t t = 20, minted[2] = {0, 0};
  (void)c.run(0, t);  // together
  // Apart: each half mints about eight blocks. The minting node is drawn at random, so a
  // half that drew fewer than three turns by 36 gets a few more.
  for (; t < 36 || ((minted[0] < 3 || minted[1] < 3) && t < 52); ++t) {
    c.turn(split);
    (void)c.mint_turn(t, [&](int who) { return ++minted[who < 2 ? 0 : 1], true; }, split);
    std::this_thread::sleep_for(5ms);
  }
  (void)c.run(t, 60);  // healed
  EXPECT_TRUE(c.settle(60)) << "the nodes never agreed";
  (void)c.run(2000, 2200);  // on, until the split lies deep below the final line
  EXPECT_TRUE(c.settle(2200)) << "the nodes never agreed";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(minted[0], 2u);
  EXPECT_GT(minted[1], 2u);
  c.expect_one_ledger();
  EXPECT_GT(c.nodes[0]->tip.next_height(), 40u);
  if (HasFailure()) std::fprintf(stderr, "%s\n", log.c_str());
}

// A fifth peer, no producer, gossips forged blocks on the current frontier and answers
// by-hash requests with them: an unpinned key, a zero SqiSign5 block minting the supply
// headroom, a genuine signed header whose body adds a balance, and a pinned producer's
// block writing a landed transfer's registry key again; every landed transfer is resubmitted
// at every ingest server meanwhile. Every node refuses each forgery: no balance or registry
// entry moves, none is applied, and all four end on one tip. A pinned forgery whose body
// fails is refused where a frontier meets it, so the chain goes on past the forged height
// whatever the forgeries' hashes (a forgery that won every tie once held all four nodes
// at its height).
TEST(FourNodes, ForgedBlocksFromAFifthPeerAreRefusedEverywhere) {
  // The fifth peer answers a node's asks with forgeries instead of what was asked, so that
  // node can lag its peers for a few retries; a deeper final line keeps the lag above it.
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "48");
  Cluster c;
  ASSERT_EQ(c.up("pipe2-four-c"), "");
  net::NetworkConfig fc;
  fc.node_id = "pipe2-four-c-x";
  fc.listen_addr = "/ip4/127.0.0.1/tcp/0";
  fc.bootstrap_peers = {"/ip4/127.0.0.1/tcp/" + std::to_string(c.port) + "/p2p/" + c.first_id};
  fc.topics = {kTopic};
  auto fifth = std::make_shared<net::NetworkManager>(fc);
  ASSERT_TRUE(fifth->start(c.rt->io));
  {
    std::set<int> heard;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (uint32_t k = 0; heard.size() < size_t(kNodes); ++k) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fifth peer's gossip never arrived";
      (void)fifth->publish(kTopic, {0xFF, 9, uint8_t(k), uint8_t(k >> 8)});
      std::this_thread::sleep_for(20ms);
      for (auto& n : c.nodes)
        while (auto m = n->sub->try_recv())
          if (m->second.size() == 4 && m->second[0] == 0xFF && m->second[1] == 9) heard.insert(n->idx);
    }
  }
  ::testing::internal::CaptureStderr();
  const auto none = [](int, int) { return false; };
  const auto anyone = [](int) { return true; };
  (void)c.run(0, 120);
  EXPECT_TRUE(c.settle(120)) << "the nodes never agreed";
  const Node& ref = *c.nodes[0];
  const ormek_pipeline::coinbase::Candidate* landed = nullptr;
  for (const auto& p : c.posted)
    if (ormek_state::is_applied(ref.tip.state, p.c.key)) landed = &p.c;
  ASSERT_NE(landed, nullptr);
  const Hash32 landed_at = ref.tip.state.contract_slot(ormek_state::APPLIED_REGISTRY, landed->key);
  auto f = ormek_pipeline::frontier::dag_build_frontier(ref.tip, ref.braid, ref.bodies, c.gate);
  ASSERT_FALSE(f.reason) << *f.reason;
  const ChainTip& on = f.tip;
  const Hash32 thief{0x66};
  const ormek_state::SetBalance headroom{thief, ormek_state::NATIVE, ormek_state::MAX_SUPPLY - on.state.native_supply};
  std::vector<Block> forged;
  forged.push_back(forge(on, {}, 7));
  forged.push_back(forge(on, {headroom}, -1));
  forged.push_back(forge(on, {}, 1));
  forged.back().transition.mutations.push_back(headroom);
  forged.push_back(forge(on,
                         {ormek_state::SetContractSlot{ormek_state::APPLIED_REGISTRY, landed->key,
                                                       ormek_state::applied_registry_value(on.next_height())}},
                         2));
  std::set<Hash32> forged_hashes;
  for (const auto& b : forged) {
    forged_hashes.insert(b.hash());
    auto record = ormek_chain_log::chain_log::encode_record(b);
    ASSERT_TRUE(record.ok());
    ASSERT_TRUE(fifth->publish(kTopic, std::move(*record)).ok());
  }
  // Every landed transfer is resubmitted at every ingest server.
  c.resubmit_landed_at_every_ingest();
  // The chain goes on; the fifth peer answers every by-hash request with its forgeries.
  auto serve_forged = [&] {
    for (auto& e : fifth->drain_events())
      if (auto* r = std::get_if<net::app::BackfillRequest>(&e)) fifth->respond(r->request_id, ormek_relays::serve_read::encode_backfill_resp(forged));
  };
  for (uint64_t t = 3000; t < 3100; ++t) {
    serve_forged();
    c.turn(none);
    (void)c.mint_turn(t, anyone);
    std::this_thread::sleep_for(5ms);
  }
  // Peers' asks keep being answered with forgeries while the nodes settle, and until every
  // node's chain has gone on past the forged height.
  const uint64_t past = forged[2].header.height + 8;
  const auto passed = [&] {
    for (const auto& n : c.nodes) {
      const auto sel = n->braid.selected_tip();
      if (!sel || n->braid.known_height(*sel).value_or(0) < past) return false;
    }
    return true;
  };
  EXPECT_TRUE(c.settle(3100, [&] {
    serve_forged();
    return c.converged() && passed();
  })) << "the nodes never agreed past the forged height";
  const std::string log = ::testing::internal::GetCapturedStderr();
  (void)fifth->stop();
  // One history: every node's applied chain is a prefix of every longer one.
  for (const auto& a : c.nodes)
    for (const auto& b : c.nodes) {
      const uint64_t h = std::min(a->tip.tip_height(), b->tip.tip_height());
      ASSERT_NE(a->tip.at(h), nullptr);
      ASSERT_NE(b->tip.at(h), nullptr);
      EXPECT_EQ(a->tip.at(h)->hash(), b->tip.at(h)->hash()) << "nodes " << a->idx << ", " << b->idx;
    }
  for (const auto& n : c.nodes) c.expect_model(*n);
  for (const auto& n : c.nodes) {
    EXPECT_EQ(n->tip.state.balance_of(thief, ormek_state::NATIVE), 0u) << "node " << n->idx;
    for (const auto& b : n->tip.blocks) EXPECT_EQ(forged_hashes.count(b.hash()), 0u) << "node " << n->idx;
    EXPECT_EQ(n->tip.state.contract_slot(ormek_state::APPLIED_REGISTRY, landed->key), landed_at) << "node " << n->idx;
    // No fork choice rests on a forgery.
    const auto sel = n->braid.selected_tip();
    ASSERT_TRUE(sel) << "node " << n->idx;
    EXPECT_EQ(forged_hashes.count(*sel), 0u) << "node " << n->idx;
    // The unpinned key and the zero signature never pass the door.
    EXPECT_EQ(n->find(forged[0].hash()), nullptr) << "node " << n->idx;
    EXPECT_EQ(n->find(forged[1].hash()), nullptr) << "node " << n->idx;
  }
  if (HasFailure()) std::fprintf(stderr, "%s\n", log.c_str());
}

}  // namespace
}  // namespace ormek_node
