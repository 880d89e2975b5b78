// The host's state and the declarations of its parts. One Host::Impl per host, owned
// by its network thread; only the event queue (ev_mu) and the per-topic subscriber
// counts (topic_mu) are shared with the application's threads. Its member functions
// are defined by concern:
//   host.cpp            the event queue, the budget choke point, the public surface
//   swarm.cpp           admission, dialling, accepting, listening, the address book
//   connection.cpp      the upgrade (multistream-select, Noise XX) and the socket writer
//   yamux_session.cpp   the frame reader and handler, opening and accepting streams
//   proto_*.cpp         identify, ping, request-response, gossipsub I/O, Kademlia I/O
#pragma once

#include <condition_variable>
#include <deque>
#include <vector>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "gossip_checks.hpp"
#include "gossip_router.hpp"
#include "identify.hpp"
#include "kad.hpp"
#include "session.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {

namespace ed = vesk_sqisign::ed25519;

// An inbound request being read or waiting for the application's answer.
struct PendingInbound {
  std::shared_ptr<Stream> stream;
  PeerId peer;
  bool done = false;
};

// The outbound gossip stream to one peer and the frames queued for it.
struct GossipIO {
  std::shared_ptr<Stream> out;
  GossipQueue queue;  // bulk-topic frames behind the others, each class under its own budget
  std::shared_ptr<Signal> sig;
  bool opening = false;
};

// The identity key in libsodium's expanded form (the seed and its public key), derived
// from the seed once: every published gossip message is signed with it, and deriving it
// again for each signature would double the cost of signing.
struct ExpandedKey {
  std::array<uint8_t, 64> bytes{};
  ~ExpandedKey() { vesk_core::secure_wipe(bytes); }
};

struct Host::Impl {
  HostConfig cfg;
  ed::KeyPair key;
  ExpandedKey signing_key;
  Bytes encoded_key;
  PeerId local;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // The event queue, shared with the application's threads under ev_mu. Events a
  // peer causes are counted against that peer until the application takes them.
  // `counted`: the event is counted against the peer event_cost names in it.
  struct QueuedEvent {
    Event event;
    size_t bytes = 0;
    bool counted = false;
  };
  struct EventUsage {
    size_t count = 0, bytes = 0;
  };
  vesk_core::Mutex ev_mu;
  std::condition_variable ev_cv;
  // Queued events are events[events_head..]: taking one moves it out and steps the
  // head, so the readers free nothing of the network thread's under ev_mu (a deque of
  // these events allocated a block for every two). Use the helpers below.
  std::vector<QueuedEvent> events GUARDED_BY(ev_mu);
  size_t events_head GUARDED_BY(ev_mu) = 0;
  size_t queued_events() const REQUIRES(ev_mu) { return events.size() - events_head; }
  // Drops the taken events once they are many and half the vector; an emptied queue
  // keeps its room unless a burst made it large.
  void compact_events() REQUIRES(ev_mu) {
    if (events_head == events.size()) {
      if (events.capacity() > 4096) events = std::vector<QueuedEvent>();
      else events.clear();
      events_head = 0;
    } else if (events_head >= 1024 && events_head * 2 >= events.size()) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_head));
      events_head = 0;
    }
  }
  std::unordered_map<PeerId, EventUsage> ev_usage GUARDED_BY(ev_mu);
  uint64_t events_dropped GUARDED_BY(ev_mu) = 0;
  // Shared, so that a reader's wake-up copies a pointer under ev_mu, not the function
  // (whose captures may not fit in place and would be allocated on every copy).
  std::shared_ptr<const std::function<void()>> notifier GUARDED_BY(ev_mu);
  uint64_t peers_over_budget = 0;
  std::unordered_set<PeerId> dropping;  // over budget, connections being closed
  std::unordered_map<std::string, uint32_t> pending_by_ip;
  // Subscribers per topic as the router counts them, for publish() on other threads.
  vesk_core::Mutex topic_mu;
  std::unordered_map<std::string, size_t> topic_peers GUARDED_BY(topic_mu);
  // Any thread: whether a publish on `topic` has anyone to go to ("InsufficientPeers").
  bool topic_has_peers(const std::string& topic) EXCLUDES(topic_mu) {
    vesk_core::MutexLock lk(topic_mu);
    auto it = topic_peers.find(topic);
    return it != topic_peers.end() && it->second != 0;
  }

  ConnectionId next_conn = 1;
  RequestId next_out_req = 1, next_in_req = 1;
  uint32_t pending_incoming = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<Multiaddr> listen_addrs;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;
  std::set<std::shared_ptr<Conn>> all_conns;  // every open socket, pending or established
  std::vector<std::weak_ptr<Conn>> every_conn;  // to break stream<->connection cycles at exit
  std::unordered_map<PeerId, std::vector<Multiaddr>> addr_book;
  std::unordered_map<PeerId, std::shared_ptr<Signal>> dialing;
  std::unordered_map<PeerId, IdentifyInfo> identified;
  std::unordered_map<RequestId, PendingInbound> inbound;
  // Per peer: bytes of our answers queued for it and not yet written, with how many.
  struct AnswerUsage {
    size_t bytes = 0;
    size_t answers = 0;
  };
  std::unordered_map<PeerId, AnswerUsage> answer_usage;
  std::unique_ptr<GossipRouter> gossip;
  std::unordered_map<PeerId, GossipIO> gossip_io;
  // Signature checks on the pool: where their verdicts come back, and the checks not
  // yet settled by message id, so that a copy of the same message from another peer
  // waits for the check under way instead of running its own.
  std::shared_ptr<CheckInbox> check_inbox;
  std::unordered_map<MessageIdKey, std::shared_ptr<SignatureCheck>, MessageIdKey::Hash> checks_in_flight;
  std::vector<const GossipRouter::Verdict*> verdict_scratch;
  // Checks made during the current piece of network work, handed to the pool together
  // once it is done.
  std::vector<std::shared_ptr<SignatureCheck>> checks_to_submit;
  bool submit_posted = false;
  std::unique_ptr<kad::RoutingTable> routing;
  std::unique_ptr<kad::Store> store;
  bool stopping = false;

  explicit Impl(HostConfig c);

  // Runs f on the network thread and returns its result (directly when already there).
  template <class F>
  auto run_sync(F&& f) -> decltype(f()) {
    if (io.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr) {});
  }

  // ---- the event queue and the budget (host.cpp)
  static std::pair<const PeerId*, size_t> event_cost(const Event& e);
  void emit(Event e);
  void wake_readers();    // soon: once the current network work is done
  void notify_readers();  // now
  bool wake_posted = false;
  Event pop_event_locked() REQUIRES(ev_mu);
  void over_budget(const PeerId& peer, Resource r);
  void shutdown();

  // ---- the swarm (swarm.cpp)
  std::vector<std::string> supported_protocols() const;
  bool supports(const std::string& p) const;
  void remember_address(const PeerId& peer, const Multiaddr& a);
  std::optional<std::string> admit(const Conn& c);
  std::optional<std::string> establish(const std::shared_ptr<Conn>& c);
  void close_conn(const std::shared_ptr<Conn>& c, std::string cause, ErrorKind kind);
  void graceful_close(const std::shared_ptr<Conn>& c, const std::string& cause, ErrorKind kind);
  awaitable<void> idle_watch(std::shared_ptr<Conn> c);
  awaitable<std::shared_ptr<Conn>> dial_addr(Multiaddr addr);
  awaitable<std::shared_ptr<Conn>> dial_addr_inner(Multiaddr addr, std::optional<PeerId> expected);
  // An open connection to the peer, dialling its known addresses when there is none.
  // With `lookup`, a peer without a known address is first looked up by FIND_NODE.
  awaitable<std::shared_ptr<Conn>> connection_to(PeerId peer, bool lookup = true);
  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);
  vesk_core::Result<Multiaddr, std::string> do_listen(const Multiaddr& addr);

  // ---- the connection (connection.cpp)
  awaitable<std::shared_ptr<Conn>> upgrade(std::shared_ptr<Conn> c);
  awaitable<void> writer(std::shared_ptr<Conn> c);

  // ---- the Yamux session (yamux_session.cpp)
  awaitable<void> reader(std::shared_ptr<Conn> c);
  awaitable<void> handle_frame(std::shared_ptr<Conn> c, yamux::Header h);
  std::shared_ptr<Stream> new_outbound_stream(const std::shared_ptr<Conn>& c);
  awaitable<void> select_protocol(std::shared_ptr<Stream> s, std::vector<std::string> protos);
  awaitable<std::shared_ptr<Stream>> open_stream(std::shared_ptr<Conn> c, std::vector<std::string> protos);
  awaitable<void> serve_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);

  // ---- identify (proto_identify.cpp)
  Bytes identify_message(const Conn& c);
  void on_identify(const std::shared_ptr<Conn>& c, ByteSpan msg, bool push);
  awaitable<void> identify_outbound(std::shared_ptr<Conn> c);
  awaitable<void> serve_identify(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);
  awaitable<void> serve_identify_push(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);

  // ---- ping (proto_ping.cpp)
  awaitable<void> ping_loop(std::shared_ptr<Conn> c);
  awaitable<void> serve_ping(std::shared_ptr<Stream> s);

  // ---- request-response (proto_request.cpp)
  awaitable<void> serve_request(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);
  void finish_inbound(RequestId id);
  bool do_respond(RequestId id, vesk_core::SharedBytes resp);
  awaitable<void> run_request(RequestId id, PeerId peer, std::string proto, Bytes req);

  // ---- gossipsub I/O (proto_gossip.cpp)
  void ensure_gossip_stream(const std::shared_ptr<Conn>& c);
  awaitable<void> gossip_writer(std::shared_ptr<Conn> c);
  void gossip_send(const PeerId& peer, const PubsubRpc& rpc);
  void gossip_send_frame(const PeerId& peer, const SharedFrame& frame, bool bulk = false);
  awaitable<void> gossip_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s, bool v11);
  // The messages of a read RPC whose signatures the router will check: each waits for a
  // check of the same message already under way, or is checked where `where` says.
  enum class CheckAt { kHandOver, kPool, kNow };
  void start_checks(GossipJob& job, const std::shared_ptr<GossipInflow>& in, CheckAt where);
  // Hands the stream's RPCs to the router, in order, for as long as the front one has
  // every verdict it waits for.
  void pump_gossip(const std::shared_ptr<GossipInflow>& in);
  void hand_over(const PeerId& peer, GossipJob& job);
  // The stream ends (or its connection closes): its read RPCs are handed over now, with
  // any check no pool thread has taken run here.
  void settle_gossip(const std::shared_ptr<GossipInflow>& in);
  void take_verdict(SignatureCheck& c);
  void checks_done(std::vector<std::shared_ptr<SignatureCheck>>& done);
  awaitable<void> heartbeat_loop();
  size_t gossip_limit() const { return cfg.gossipsub ? cfg.gossipsub->max_transmit_size : 0; }

  // ---- Kademlia I/O (proto_kad.cpp)
  awaitable<void> kad_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);
  awaitable<std::vector<kad::PeerRecord>> kad_find_node(PeerId peer, Bytes key);
  awaitable<void> kad_bootstrap_query();
  awaitable<void> kad_refresh_loop();
  // Iterative FIND_NODE for the peer's id; its dialable addresses, or none.
  awaitable<std::vector<Multiaddr>> kad_lookup_addresses(PeerId peer);
};

}  // namespace vesk_p2p
