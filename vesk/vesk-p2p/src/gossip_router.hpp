// Gossipsub router state: peers, subscriptions, meshes, fanout, message and seen
// caches, gossip. Pure logic driven by the host's network thread, which owns it;
// not thread-safe.
//
// What a peer sends is checked in the order that keeps its cost bounded: the author
// must parse as a peer id (at most 44 bytes) before anything is computed from a
// message; the message id (bounded by that parse) is looked up in the seen cache;
// the signature is verified before the message is cached, delivered or forwarded.
// Cached messages are kept encoded once, as a shared frame, and every send of them
// (forwarding, IWANT answers) hands out a reference to that frame.
#pragma once

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vesk_p2p/budget.hpp"
#include "vesk_p2p/gossipsub.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/traffic.hpp"

namespace vesk_p2p {

// Copies of received messages sent on to mesh peers by every router of the process.
extern std::atomic<uint64_t> g_gossip_forwards;

// One length-prefixed RPC, encoded once and shared by every queue it is sent on.
using SharedFrame = std::shared_ptr<const Bytes>;

// The hash of the router's tables of ids and authors: eight bytes a step (an id is
// some 70 bytes, hashed for every copy of a message received), seeded once per process
// so that a peer cannot aim ids at one bucket.
size_t table_hash(std::string_view text) noexcept;
// The same hash in two steps: the state after the text's whole eight-byte words up to
// `words` of them, and the hash of the whole text resumed from that state. An id's
// author text is the same for every message of the author, so its words are hashed
// once.
uint64_t table_hash_words(std::string_view text, size_t words) noexcept;
size_t table_hash_from(uint64_t state, size_t words, std::string_view text) noexcept;

// A message id as the router's tables keep it: the same text, held inline with its
// hash, so that the copies every received message leaves in the seen cache, its
// expiry queue, the message cache and its history window cost no allocation and the
// text is hashed once. Every id this router makes fits: the author's base58 text (at
// most 61 characters for the 44 bytes a peer id may take) and the sequence number in
// decimal (at most 20 digits), or a content id (41 characters). A longer id, which
// only a peer's IHAVE or IWANT can carry, names no message kept here and is never
// looked up.
class MessageIdKey {
 public:
  static constexpr size_t kCapacity = 87;
  MessageIdKey() = default;
  // The id, or nothing when it is longer than any id the router makes.
  static std::optional<MessageIdKey> of(std::string_view text) {
    if (text.size() > kCapacity) return std::nullopt;
    MessageIdKey k;
    k.assign(text);
    return k;
  }
  static std::optional<MessageIdKey> of(ByteSpan text) {
    return of(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  // Builds the id in place from its two parts; they must fit (callers bound them).
  void assign(std::string_view head, std::string_view tail = {}) {
    set_text(head, tail);
    hash_ = table_hash(view());
  }
  // The same, with the hash state of the head's first `words` words (table_hash_words).
  void assign(std::string_view head, std::string_view tail, uint64_t head_state, size_t words) {
    set_text(head, tail);
    hash_ = table_hash_from(head_state, words, view());
  }
  std::string_view view() const { return {text_, len_}; }
  std::string str() const { return std::string(view()); }
  size_t hash() const noexcept { return hash_; }
  friend bool operator==(const MessageIdKey& a, const MessageIdKey& b) noexcept {
    return a.hash_ == b.hash_ && a.len_ == b.len_ && std::memcmp(a.text_, b.text_, a.len_) == 0;
  }
  struct Hash {
    size_t operator()(const MessageIdKey& k) const noexcept { return k.hash(); }
  };

 private:
  void set_text(std::string_view head, std::string_view tail) {
    len_ = uint8_t(head.size() + tail.size());
    if (!head.empty()) std::memcpy(text_, head.data(), head.size());
    if (!tail.empty()) std::memcpy(text_ + head.size(), tail.data(), tail.size());
  }
  size_t hash_ = 0;
  uint8_t len_ = 0;
  char text_[kCapacity]{};
};

class GossipRouter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Output {
    std::function<void(const PeerId&, const PubsubRpc&)> send;
    std::function<void(const PeerId&, const SharedFrame&)> send_frame;
    // A frame of a bulk topic (GossipsubConfig::bulk_topics); unset: send_frame.
    std::function<void(const PeerId&, const SharedFrame&)> send_bulk_frame;
    std::function<void(Event)> emit;
    std::function<Bytes(ByteSpan)> sign;  // 64-byte Ed25519 signature of the identity key
    // A peer broke its budget; the host drops it. The router ignores the peer from
    // then on (until peer_removed).
    std::function<void(const PeerId&, Resource)> over_budget;
    // Application validation before delivery and forwarding; unset accepts all.
    std::function<bool(const PeerId& source, const PubsubMessage&)> validate;
    // How many peers subscribe to a topic, told on every change.
    std::function<void(const std::string& topic, size_t peers)> subscribers;
  };
  GossipRouter(GossipsubConfig config, PeerBudget budget, PeerId local, Bytes local_public_key, Output out);

  void peer_added(const PeerId& peer, bool outbound, bool v11);
  // Sends the peer our subscriptions (peer_added does so for a new peer).
  void announce_subscriptions(const PeerId& peer);
  // Forgets everything kept for the peer: mesh and fanout places, back-off entries,
  // subscriptions, counters.
  void peer_removed(const PeerId& peer);
  void handle_rpc(const PeerId& from, const PubsubRpc& rpc);
  // The same; the messages' data moves into the delivered events.
  void handle_rpc(const PeerId& from, PubsubRpc&& rpc);
  // A signature check's result, as verify_signed_message gives it.
  using Verdict = vesk_core::Result<PeerId, std::string>;
  // The same, with signature verdicts computed ahead of time (on other threads), one
  // slot per message of the RPC; a null slot (or none) is checked here as always. A
  // verdict is used exactly where the check would have run, so what is delivered,
  // forwarded, counted and answered is the same.
  void handle_rpc(const PeerId& from, PubsubRpc&& rpc, std::span<const Verdict* const> verdicts);
  // Whether handle_rpc, run now, would check the message's signature (a topic we
  // subscribe to, a well-formed author and sequence number, an id not seen): then its
  // id, and whether the author is busy enough for its key's tables. Anything this says
  // is only a hint: handle_rpc checks again and verifies what was not checked ahead.
  struct SignatureDue {
    MessageIdKey id;
    bool busy_author = false;
  };
  std::optional<SignatureDue> signature_due(const PubsubMessage& m);
  // An RPC from the peer that did not decode: counted as a bad message.
  void bad_rpc(const PeerId& from);
  // Whether handle_rpc would pass over the message without a trace: a topic we do not
  // subscribe to, or a well-formed author and sequence number whose id was seen. Such
  // messages (every further copy of a message from the other mesh peers) need not be
  // decoded at all.
  bool ignorable(const MessageHead& m);
  vesk_core::Result<std::string, std::string> publish(const std::string& topic, Bytes data);
  // publish() in two steps. prepare() numbers, signs and encodes the message; it
  // touches only what never changes after construction (and an atomic counter), so
  // any thread may call it. publish_prepared() is the network thread's part.
  struct Prepared {
    std::string topic;
    std::string id;
    MessageIdKey key;  // the same id, as the tables keep it
    SharedFrame frame;
    bool neighbours_only = false;  // GossipsubConfig::neighbours_only said so
    bool unless_seen = false;      // GossipsubConfig::unless_seen said so
  };
  vesk_core::Result<Prepared, std::string> prepare(const std::string& topic, Bytes data) const;
  // prepare() for a run of messages numbered ahead: reserve_seqnos(n) takes n numbers in
  // one step and returns the first; the run's messages are then prepared with their own
  // numbers, on any threads and in any order.
  uint64_t reserve_seqnos(uint64_t n) const { return seqno_.fetch_add(n) + 1; }
  vesk_core::Result<Prepared, std::string> prepare_numbered(const std::string& topic, Bytes data,
                                                            uint64_t seqno) const;
  vesk_core::Result<std::string, std::string> publish_prepared(const Prepared& p);
  vesk_core::Result<void, std::string> subscribe(const std::string& topic);
  vesk_core::Result<void, std::string> unsubscribe(const std::string& topic);
  void heartbeat();
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  bool has_peer(const PeerId& p) const { return peers_.count(p) != 0; }
  // The peer sent a frame above the transmit limit: one bad message.
  void oversized_frame(const PeerId& p);
  // The application refused a message of the peer as malformed: one bad message.
  void bad_from_application(const PeerId& p) { oversized_frame(p); }
  // Sizes of the bounded caches (for tests of memory bounds).
  size_t seen_size() const { return seen_.size(); }
  size_t cache_size() const { return mcache_.size(); }
  size_t backoff_size() const { return backoff_.size(); }

 private:
  struct PeerState {
    bool outbound = false;
    bool v11 = true;
    bool dropped = false;  // over budget: ignored until removed
    std::set<std::string> topics;
    size_t ihave_count = 0;  // IHAVEs this heartbeat
    size_t iasked = 0;       // message ids asked this heartbeat
    size_t served = 0;       // IWANT ids answered this heartbeat
    size_t bad_messages = 0;
  };
  // Peers a cached message is known to have reached, kept for the lazy relay's IHAVEs.
  static constexpr size_t kMaxHoldersKept = 8;
  struct CachedMessage {
    std::string topic;
    SharedFrame frame;
    std::unordered_map<PeerId, uint8_t> served;  // IWANT answers per peer
    // Peers that hold it: they sent it, told us its id, or asked for it. At most
    // kMaxHoldersKept (past it the rest are told its id as before).
    std::vector<PeerId> holders;
    void held_by(const PeerId& p) {
      if (holders.size() < kMaxHoldersKept && std::find(holders.begin(), holders.end(), p) == holders.end())
        holders.push_back(p);
    }
    bool held_by_peer(const PeerId& p) const { return std::find(holders.begin(), holders.end(), p) != holders.end(); }
  };
  // Notes that `peer` holds the message `id` when it is still cached.
  void note_holder(const MessageIdKey& id, const PeerId& peer);
  void forward(const std::string& topic, const SharedFrame& frame, const PeerId* source, const PeerId& author);
  // A message author (already checked to be at most a peer id long): its base58 text,
  // and how many of its messages passed the signature check in this heartbeat and in
  // the one before.
  struct AuthorState {
    std::string text;
    uint64_t text_hash = 0;  // table_hash_words of the text's whole words
    uint64_t heartbeat = 0;
    uint32_t verified = 0, verified_before = 0;
    void roll(uint64_t now);
  };
  // The author's state, or null when the bytes are no peer id (the check runs once
  // for an author: a known author's bytes parsed when it was added).
  AuthorState* author_state(ByteSpan from);
  void remember_seen(const MessageIdKey& id);
  void emit_gossip();
  void graft(const PeerId& p, const std::string& topic);
  void prune(const PeerId& p, const std::string& topic);
  bool in_backoff(const PeerId& p, const std::string& topic) const;
  // Reports a breach and marks the peer dropped; always returns false.
  bool breach(const PeerId& p, PeerState& st, Resource r);
  // Counts one bad message; false once the peer is over its budget.
  bool bad_message(const PeerId& p, PeerState& st);
  void handle_messages(const PeerId& from, PeerState& st, PubsubRpc& rpc, std::span<const Verdict* const> verdicts);
  bool handle_control(const PeerId& from, PeerState& st, const PubsubRpc& rpc);

  GossipsubConfig cfg_;
  PeerBudget budget_;
  PeerId local_;
  std::string local_text_;  // base58, as message ids spell the author
  Bytes local_key_;
  Output out_;
  mutable std::atomic<uint64_t> seqno_;
  std::unordered_map<std::string, size_t> subscribers_;
  void count_subscriber(const std::string& topic, bool added);
  std::unordered_map<PeerId, PeerState> peers_;
  std::set<std::string, std::less<>> subscribed_;  // looked up by views of received topics
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_pub_;
  // Only for topics we subscribe to, so at most (our topics) entries per peer.
  std::map<std::pair<PeerId, std::string>, Clock::time_point> backoff_;
  // Message cache: id -> message, plus per-heartbeat windows of ids.
  std::unordered_map<MessageIdKey, CachedMessage, MessageIdKey::Hash> mcache_;
  std::deque<std::vector<MessageIdKey>> history_;
  // Seen cache: ids with their arrival time, expired after duplicate_cache_time.
  std::unordered_set<MessageIdKey, MessageIdKey::Hash> seen_;
  // Keyed by the author's bytes, looked up by a view of the received ones.
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return table_hash(s); }
  };
  std::unordered_map<std::string, AuthorState, BytesHash, std::equal_to<>> authors_;
  uint64_t heartbeats_ = 0;
  // The id of the message being looked at, rebuilt in place for every copy received.
  MessageIdKey id_scratch_;
  const MessageIdKey& message_id(AuthorState& author, ByteSpan seqno);
  // The id of a message as its topic makes it (content or author and number), rebuilt in
  // id_scratch_ like message_id.
  const MessageIdKey& message_id(AuthorState& author, const PubsubMessage& m);
  bool content_topic(std::string_view topic) const { return content_topics_.contains(topic); }
  // A topic's mesh degree: the bulk topics' own, every other topic's from the config.
  struct Degree {
    size_t n, low, high, outbound_min;
  };
  Degree degree(std::string_view topic) const {
    if (!bulk_topics_.contains(topic)) return {cfg_.mesh_n, cfg_.mesh_n_low, cfg_.mesh_n_high, cfg_.mesh_outbound_min};
    return {cfg_.bulk_mesh_n, cfg_.bulk_mesh_n_low, cfg_.bulk_mesh_n_high,
            std::min(cfg_.mesh_outbound_min, cfg_.bulk_mesh_n / 2)};
  }
  std::set<std::string, std::less<>> content_topics_;  // fixed at construction
  std::set<std::string, std::less<>> bulk_topics_;     // fixed at construction
  // A frame of a message of `topic` to the peer, in its topic's class.
  void send_message(const PeerId& p, const SharedFrame& frame, std::string_view topic) {
    traffic::count_topic(topic, traffic::Way::Out, frame->size());
    if (out_.send_bulk_frame && bulk_topics_.contains(topic)) out_.send_bulk_frame(p, frame);
    else out_.send_frame(p, frame);
  }
  std::deque<std::pair<Clock::time_point, MessageIdKey>> seen_order_;
  // Bulk-topic messages that came straight from their author, not forwarded: their ids go
  // to the topic's mesh in the next heartbeat (emit_gossip). At most max_ihave_length a
  // topic; past it they are forwarded.
  std::map<std::string, std::vector<MessageIdKey>, std::less<>> lazy_relay_;
  std::vector<const PeerId*> publish_to_;  // the peers of one publish, kept for its room
};

}  // namespace vesk_p2p
