// The gossipsub router: meshes, fanout, message cache, gossip, and the per-peer
// checks on what a peer sends.
#include "gossip_router.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "vesk_core/random.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

namespace {

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r(vesk_core::os_random_u64());
  return r;
}
Bytes id_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Longest PRUNE back-off we honour (the peer's number is attacker-chosen).
constexpr uint64_t kMaxPruneBackoffSecs = 3600;
// Fanout peers of a topic we publish to without subscribing are kept this long.
constexpr auto kFanoutTtl = std::chrono::seconds(60);

SharedFrame frame_of(const PubsubMessage& m) { return std::make_shared<const Bytes>(encode_message_frame(m)); }

// Authors remembered with their base58 text; past this many the table starts over, so
// a flood of fresh authors costs a bounded amount of memory.
constexpr size_t kMaxAuthorTexts = 4096;
// Messages of one author that pass the signature check within one heartbeat (or the
// one before) before its key is checked with precomputed tables.
constexpr uint32_t kBusyAuthorMessages = 64;

}  // namespace

std::atomic<uint64_t> g_gossip_forwards{0};

namespace {

constexpr uint64_t kHashMul = 0x9e3779b97f4a7c15ull;

uint64_t hash_seed() {
  static const uint64_t seed = vesk_core::os_random_u64();
  return seed;
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The decimal text of v, as std::to_chars writes it, into `out` (room for 20 digits);
// returns its end. A sequence number started from the nanosecond clock has 19 digits
// and is written for every copy of a message received, so those take a fixed path of
// two digits a step.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* write_eight_digits(char* p, uint32_t v) {
  uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
  return p + 8;
}

char* write_decimal(char* out, uint64_t v) {
  constexpr uint64_t k1e8 = 100000000ull, k1e16 = k1e8 * k1e8;
  if (v < k1e16) return std::to_chars(out, out + 20, v).ptr;
  char* p = std::to_chars(out, out + 4, v / k1e16).ptr;  // 1 to 1844: at most 4 digits
  p = write_eight_digits(p, uint32_t(v / k1e8 % k1e8));
  return write_eight_digits(p, uint32_t(v % k1e8));
}

uint64_t hash_step(uint64_t h, uint64_t w) {
  h = (h ^ w) * kHashMul;
  return h ^ (h >> 32);
}

}  // namespace

uint64_t table_hash_words(std::string_view text, size_t words) noexcept {
  uint64_t h = hash_seed();
  for (size_t i = 0; i < words; ++i) h = hash_step(h, load64(text.data() + 8 * i));
  return h;
}

size_t table_hash_from(uint64_t h, size_t words, std::string_view text) noexcept {
  const size_t n = text.size();
  size_t i = 8 * words;
  for (; i + 8 <= n; i += 8) h = hash_step(h, load64(text.data() + i));
  if (i < n) {
    // The last bytes: the text's final eight (overlapping the words before) when it
    // has that many, else its bytes one by one.
    uint64_t w = 0;
    if (n >= 8) {
      w = load64(text.data() + n - 8);
    } else {
      for (size_t k = 0; k < n; ++k) w |= uint64_t(uint8_t(text[k])) << (8 * k);
    }
    h = hash_step(h, w);
  }
  // The length, then the finisher of MurmurHash3's 64-bit variant, so that every bit
  // of the text reaches the low bits the buckets are taken from.
  h ^= uint64_t(n) * kHashMul;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return size_t(h);
}

size_t table_hash(std::string_view text) noexcept { return table_hash_from(hash_seed(), 0, text); }

GossipRouter::GossipRouter(GossipsubConfig config, PeerBudget budget, PeerId local, Bytes local_public_key, Output out)
    : cfg_(config), budget_(budget), local_(std::move(local)), local_text_(local_.to_base58()),
      local_key_(std::move(local_public_key)), out_(std::move(out)),
      content_topics_(cfg_.content_id_topics.begin(), cfg_.content_id_topics.end()),
      bulk_topics_(cfg_.bulk_topics.begin(), cfg_.bulk_topics.end()) {
  // Sequence numbers start from the clock so a restarted node does not repeat ids.
  seqno_ = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count());
  history_.emplace_front();
}

void GossipRouter::peer_added(const PeerId& peer, bool outbound, bool v11) {
  auto& st = peers_[peer];
  st.outbound = outbound;
  st.v11 = v11;
  announce_subscriptions(peer);
}

void GossipRouter::announce_subscriptions(const PeerId& peer) {
  if (subscribed_.empty()) return;
  PubsubRpc rpc;
  for (auto& t : subscribed_) rpc.subscriptions.push_back({true, t});
  out_.send(peer, rpc);
}

void GossipRouter::count_subscriber(const std::string& topic, bool added) {
  size_t& n = subscribers_[topic];
  n = added ? n + 1 : n - std::min<size_t>(n, 1);
  size_t now = n;
  if (now == 0) subscribers_.erase(topic);
  if (out_.subscribers) out_.subscribers(topic, now);
}

void GossipRouter::peer_removed(const PeerId& peer) {
  if (auto it = peers_.find(peer); it != peers_.end())
    for (auto& t : it->second.topics) count_subscriber(t, false);
  peers_.erase(peer);
  for (auto& [t, m] : mesh_) m.erase(peer);
  for (auto& [t, f] : fanout_) f.erase(peer);
  for (auto it = backoff_.lower_bound({peer, std::string()}); it != backoff_.end() && it->first.first == peer;)
    it = backoff_.erase(it);
}

bool GossipRouter::breach(const PeerId& p, PeerState& st, Resource r) {
  if (!st.dropped) {
    st.dropped = true;
    if (out_.over_budget) out_.over_budget(p, r);
  }
  return false;
}

void GossipRouter::oversized_frame(const PeerId& p) {
  auto it = peers_.find(p);
  if (it != peers_.end() && !it->second.dropped) bad_message(p, it->second);
}

bool GossipRouter::bad_message(const PeerId& p, PeerState& st) {
  if (++st.bad_messages > budget_.max_bad_messages) return breach(p, st, Resource::BadMessages);
  return true;
}

bool GossipRouter::in_backoff(const PeerId& p, const std::string& topic) const {
  auto it = backoff_.find({p, topic});
  return it != backoff_.end() && it->second > Clock::now();
}

void GossipRouter::graft(const PeerId& p, const std::string& topic) {
  mesh_[topic].insert(p);
  PubsubRpc rpc;
  rpc.graft.push_back(topic);
  out_.send(p, rpc);
}

void GossipRouter::prune(const PeerId& p, const std::string& topic) {
  mesh_[topic].erase(p);
  backoff_[{p, topic}] = Clock::now() + cfg_.prune_backoff;
  PubsubRpc rpc;
  PubsubRpc::Prune pr{topic, std::nullopt};
  if (auto it = peers_.find(p); it != peers_.end() && it->second.v11) pr.backoff = uint64_t(cfg_.prune_backoff.count());
  rpc.prune.push_back(pr);
  out_.send(p, rpc);
}

Result<void, std::string> GossipRouter::subscribe(const std::string& topic) {
  if (!subscribed_.insert(topic).second) return {};
  PubsubRpc rpc;
  rpc.subscriptions.push_back({true, topic});
  for (auto& [p, st] : peers_) out_.send(p, rpc);
  // Join: fanout peers first, then other subscribers, up to D.
  auto& mesh = mesh_[topic];
  const size_t d = degree(topic).n;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (auto& p : f->second)
      if (mesh.size() < d) mesh.insert(p);
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  std::vector<PeerId> cands;
  for (auto& [p, st] : peers_)
    if (st.topics.count(topic) && !mesh.count(p) && !in_backoff(p, topic)) cands.push_back(p);
  std::shuffle(cands.begin(), cands.end(), rng());
  for (auto& p : cands)
    if (mesh.size() < d) mesh.insert(p);
  for (auto& p : mesh) {
    PubsubRpc g;
    g.graft.push_back(topic);
    out_.send(p, g);
  }
  return {};
}

Result<void, std::string> GossipRouter::unsubscribe(const std::string& topic) {
  if (!subscribed_.erase(topic)) return {};
  PubsubRpc rpc;
  rpc.subscriptions.push_back({false, topic});
  for (auto& [p, st] : peers_) out_.send(p, rpc);
  auto mesh = mesh_[topic];
  for (auto& p : mesh) prune(p, topic);
  mesh_.erase(topic);
  return {};
}

void GossipRouter::remember_seen(const MessageIdKey& id) {
  if (seen_.insert(id).second) seen_order_.emplace_back(Clock::now(), id);
}

Result<std::string, std::string> GossipRouter::publish(const std::string& topic, Bytes data) {
  auto p = prepare(topic, std::move(data));
  if (!p) return Err(p.error());
  return publish_prepared(*p);
}

Result<GossipRouter::Prepared, std::string> GossipRouter::prepare(const std::string& topic, Bytes data) const {
  return prepare_numbered(topic, std::move(data), ++seqno_);
}

Result<GossipRouter::Prepared, std::string> GossipRouter::prepare_numbered(const std::string& topic, Bytes data,
                                                                           uint64_t seqno) const {
  PubsubMessage m;
  m.from = local_.to_bytes();
  m.data = std::move(data);
  m.seqno = Bytes(8);
  vesk_core::store_be64(m.seqno->data(), seqno);
  m.topic = topic;
  Bytes to_sign;
  signed_part(m, to_sign);
  m.signature = out_.sign(to_sign);
  auto frame = std::make_shared<const Bytes>(encode_message_frame(m));
  size_t body = frame->size() - read_uvarint(*frame).length;
  if (body > cfg_.max_transmit_size) return Err(std::string("MessageTooLarge"));
  // default_message_id(m), with our own author text encoded once.
  std::string id = content_topic(topic) ? content_message_id(topic, m.data)
                                        : local_text_ + std::to_string(vesk_core::load_be64(m.seqno->data()));
  MessageIdKey key;
  key.assign(id);  // a peer id's text and a number always fit
  const bool local = cfg_.neighbours_only && cfg_.neighbours_only(topic, m.data);
  const bool unless_seen = cfg_.unless_seen && cfg_.unless_seen(topic, m.data);
  return Prepared{topic, std::move(id), key, std::move(frame), local, unless_seen};
}

GossipRouter::AuthorState* GossipRouter::author_state(ByteSpan from) {
  std::string_view key(vesk_core::as_chars(from));
  auto it = authors_.find(key);
  if (it != authors_.end()) return &it->second;
  if (!PeerId::from_bytes(from)) return nullptr;
  if (authors_.size() >= kMaxAuthorTexts) authors_.clear();
  AuthorState a;
  a.text = base58_encode(from);
  a.text_hash = table_hash_words(a.text, a.text.size() / 8);
  a.heartbeat = heartbeats_;
  return &authors_.emplace(std::string(key), std::move(a)).first->second;
}

void GossipRouter::AuthorState::roll(uint64_t now) {
  if (heartbeat == now) return;
  verified_before = heartbeat + 1 == now ? verified : 0;
  verified = 0;
  heartbeat = now;
}

Result<std::string, std::string> GossipRouter::publish_prepared(const Prepared& prepared) {
  const std::string& topic = prepared.topic;
  const MessageIdKey& id = prepared.key;
  const SharedFrame& frame = prepared.frame;
  // Content already seen is sent again when its publisher asks (a peer may lack it), but
  // is not cached or remembered again.
  const bool again = seen_.count(id) != 0;
  if (again && (!content_topic(topic) || prepared.unless_seen)) return Err(std::string("Duplicate"));
  // The peers are sent to in their order, as a set of them would list them; they are
  // gathered by address, since nothing here adds or removes a peer before the sends.
  std::vector<const PeerId*>& to = publish_to_;
  to.clear();
  auto take = [&to](const std::set<PeerId>& peers) {
    for (auto& p : peers) to.push_back(&p);
  };
  if (cfg_.flood_publish) {
    for (auto& [p, st] : peers_)
      if (st.topics.count(topic)) to.push_back(&p);
    std::sort(to.begin(), to.end(), [](const PeerId* a, const PeerId* b) { return *a < *b; });
  } else if (subscribed_.count(topic)) {
    take(mesh_[topic]);
  } else {
    auto& f = fanout_[topic];
    if (f.empty()) {
      std::vector<PeerId> cands;
      for (auto& [p, st] : peers_)
        if (st.topics.count(topic)) cands.push_back(p);
      std::shuffle(cands.begin(), cands.end(), rng());
      for (auto& p : cands)
        if (f.size() < cfg_.mesh_n) f.insert(p);
    }
    take(f);
    fanout_last_pub_[topic] = Clock::now();
  }
  if (to.empty()) return Err(std::string("InsufficientPeers"));
  auto send_own = [&] {
    for (auto* p : to) {
      traffic::count_topic(topic, traffic::Way::OutOwn, frame->size());
      send_message(*p, frame, topic);
    }
  };
  if (again) {
    send_own();
    return prepared.id;
  }
  remember_seen(id);
  if (!prepared.neighbours_only) {  // else nothing to tell in IHAVE or give to an IWANT
    mcache_[id] = {topic, frame, {}, {}};
    history_.front().push_back(id);
  }
  send_own();
  return prepared.id;
}

void GossipRouter::forward(const std::string& topic, const SharedFrame& frame, const PeerId* source, const PeerId& author) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  uint64_t sent = 0;
  for (auto& p : it->second) {
    if (source && p == *source) continue;
    if (p == author) continue;
    send_message(p, frame, topic);
    ++sent;
  }
  // One shared count per message, not per copy, keeps its cost out of the profile.
  if (sent) g_gossip_forwards.fetch_add(sent, std::memory_order_relaxed);
}

void GossipRouter::handle_messages(const PeerId& from, PeerState& st, PubsubRpc& rpc,
                                   std::span<const Verdict* const> verdicts) {
  for (size_t i = 0; i < rpc.messages.size(); ++i) {
    auto& m = rpc.messages[i];
    if (st.dropped) return;
    if (!subscribed_.count(m.topic)) continue;  // not ours to deliver or forward
    // The author must be a peer id before anything is computed from the message.
    if (!m.from || m.from->size() > kMaxPeerIdBytes || !m.seqno || m.seqno->size() != 8) {
      if (!bad_message(from, st)) return;
      continue;
    }
    // The same id as default_message_id, with the author's text looked up: every
    // copy of a message that arrives from another mesh peer needs its id.
    AuthorState* known = author_state(*m.from);
    if (!known) {
      if (!bad_message(from, st)) return;
      continue;
    }
    AuthorState& as = *known;
    if (seen_.count(message_id(as, m))) {
      note_holder(id_scratch_, from);
      // Its encoded size, near enough: each field's bytes and two of tag and length.
      size_t n = m.data.size() + m.topic.size() + m.from->size() + m.seqno->size() + 8;
      if (m.signature) n += m.signature->size() + 2;
      if (m.key) n += m.key->size() + 2;
      traffic::count_topic(m.topic, traffic::Way::InSeen, n);
      continue;
    }
    MessageIdKey id = id_scratch_;
    // Only an author whose signatures keep passing at a high rate has its key's tables
    // built: they cost about as much as a few dozen checks, and the process keeps few.
    as.roll(heartbeats_);
    bool busy = std::max(as.verified, as.verified_before) >= kBusyAuthorMessages;
    const Verdict* ahead = i < verdicts.size() ? verdicts[i] : nullptr;
    std::optional<Verdict> here;
    const Verdict& author = ahead ? *ahead : here.emplace(verify_signed_message(m, busy));
    if (!author) {  // strict validation: unsigned or badly signed is dropped
      if (!bad_message(from, st)) return;
      continue;
    }
    ++as.verified;
    if (*author == local_) continue;
    remember_seen(id);
    if (out_.validate && !out_.validate(from, m)) continue;  // refused: never forwarded
    if (cfg_.neighbours_only && cfg_.neighbours_only(m.topic, m.data)) {
      // For this node alone: delivered, not cached, so never forwarded, told or served.
      Bytes seqno = *m.seqno;
      out_.emit(event::GossipMessage{from, *author, std::move(m.topic), std::move(m.data), std::move(seqno),
                                     cfg_.deliver_message_ids ? id.str() : std::string()});
      continue;
    }
    SharedFrame frame = frame_of(m);
    // The cached entry's topic names the topic for the forward below: emitting the
    // event touches no cached entry, so the reference stays good.
    auto& cached = mcache_[id];
    cached = {m.topic, frame, {}, {}};
    cached.held_by(from);
    history_.front().push_back(id);
    // The frame holds the message now: its data moves on into the event.
    Bytes seqno = *m.seqno;
    out_.emit(event::GossipMessage{from, *author, std::move(m.topic), std::move(m.data), std::move(seqno),
                                   cfg_.deliver_message_ids ? id.str() : std::string()});
    // A bulk topic's message straight from its author: the author's flood publish gave it
    // to every peer it is connected to, so on a dense network each mesh peer holds it
    // already and a forward is a copy it drops. The mesh is told its id in the next
    // heartbeat instead and asks (IWANT) only when it lacks it. Relayed copies go on as
    // always, so beyond the author's neighbours the message travels eagerly again.
    if (*author == from && bulk_topics_.contains(cached.topic)) {
      auto& ids = lazy_relay_[cached.topic];
      if (ids.size() < cfg_.max_ihave_length) {
        ids.push_back(id);
        continue;
      }
    }
    forward(cached.topic, frame, &from, *author);
  }
}

bool GossipRouter::handle_control(const PeerId& from, PeerState& st, const PubsubRpc& rpc) {
  PubsubRpc reply;
  for (auto& ih : rpc.ihave) {
    if (ih.topic.size() > budget_.max_topic_length) return breach(from, st, Resource::TopicLength);
    if (++st.ihave_count > cfg_.max_ihave_messages) break;
    if (!subscribed_.count(ih.topic)) continue;
    for (auto& idb : ih.ids) {
      if (st.iasked >= cfg_.max_ihave_length) break;
      if (auto id = MessageIdKey::of(idb); id && seen_.count(*id)) {
        note_holder(*id, from);
        continue;
      }
      reply.iwant.push_back(idb);
      ++st.iasked;
    }
  }
  // IWANT: each id once per request, each cached message at most
  // max_retransmissions times per peer, and a budget of ids per heartbeat.
  std::vector<std::pair<SharedFrame, std::string_view>> answers;  // with the topic (the cache's, unchanged below)
  std::unordered_set<std::string_view> asked;
  for (auto& idb : rpc.iwant) {
    std::string_view key(reinterpret_cast<const char*>(idb.data()), idb.size());
    if (!asked.insert(key).second) continue;
    if (++st.served > budget_.max_want_ids_per_heartbeat) return breach(from, st, Resource::WantIds);
    auto id = MessageIdKey::of(key);
    if (!id) continue;
    auto it = mcache_.find(*id);
    if (it == mcache_.end()) continue;
    auto& n = it->second.served[from];
    if (n >= budget_.max_retransmissions) continue;
    ++n;
    it->second.held_by(from);
    answers.push_back({it->second.frame, it->second.topic});
  }
  for (auto& topic : rpc.graft) {
    if (topic.size() > budget_.max_topic_length) return breach(from, st, Resource::TopicLength);
    if (!subscribed_.count(topic) || in_backoff(from, topic)) {
      PubsubRpc::Prune pr{topic, std::nullopt};
      if (st.v11) pr.backoff = uint64_t(cfg_.prune_backoff.count());
      reply.prune.push_back(pr);
      continue;
    }
    mesh_[topic].insert(from);
  }
  for (auto& pr : rpc.prune) {
    // A back-off only matters for a topic we could graft the peer into.
    if (!subscribed_.count(pr.topic)) continue;
    if (auto m = mesh_.find(pr.topic); m != mesh_.end()) m->second.erase(from);
    auto secs = pr.backoff ? std::chrono::seconds(std::min<uint64_t>(*pr.backoff, kMaxPruneBackoffSecs)) : cfg_.prune_backoff;
    backoff_[{from, pr.topic}] = Clock::now() + secs;
  }
  if (!reply.empty()) out_.send(from, reply);
  for (auto& [f, t] : answers) send_message(from, f, t);
  return true;
}

void GossipRouter::handle_rpc(const PeerId& from, const PubsubRpc& rpc) {
  PubsubRpc copy = rpc;
  handle_rpc(from, std::move(copy));
}

void GossipRouter::handle_rpc(const PeerId& from, PubsubRpc&& rpc) { handle_rpc(from, std::move(rpc), {}); }

void GossipRouter::handle_rpc(const PeerId& from, PubsubRpc&& rpc, std::span<const Verdict* const> verdicts) {
  auto pit = peers_.find(from);
  if (pit == peers_.end() || pit->second.dropped) return;
  PeerState& st = pit->second;
  for (auto& s : rpc.subscriptions) {
    if (s.topic.size() > budget_.max_topic_length) return (void)breach(from, st, Resource::TopicLength);
    if (s.subscribe) {
      if (s.topic.empty() || st.topics.count(s.topic)) continue;
      if (st.topics.size() >= budget_.max_topics) return (void)breach(from, st, Resource::Topics);
      st.topics.insert(s.topic);
      count_subscriber(s.topic, true);
      out_.emit(event::GossipSubscribed{from, s.topic});
    } else if (st.topics.erase(s.topic)) {
      count_subscriber(s.topic, false);
      if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(from);
      out_.emit(event::GossipUnsubscribed{from, s.topic});
    }
  }
  handle_messages(from, st, rpc, verdicts);
  if (st.dropped) return;
  handle_control(from, st, rpc);
}

const MessageIdKey& GossipRouter::message_id(AuthorState& author, const PubsubMessage& m) {
  if (!content_topic(m.topic)) return message_id(author, *m.seqno);
  id_scratch_.assign(content_message_id(m.topic, m.data));
  return id_scratch_;
}

const MessageIdKey& GossipRouter::message_id(AuthorState& author, ByteSpan seqno) {
  char digits[24];
  char* end = write_decimal(digits, vesk_core::load_be64(seqno.data()));
  id_scratch_.assign(author.text, std::string_view(digits, size_t(end - digits)), author.text_hash, author.text.size() / 8);
  return id_scratch_;
}

bool GossipRouter::ignorable(const MessageHead& m) {
  if (!subscribed_.contains(m.topic)) return true;
  // The same checks, in the same order, as handle_messages makes before its seen test.
  if (!m.from || m.from->size() > kMaxPeerIdBytes || !m.seqno || m.seqno->size() != 8) return false;
  // A content id needs the data, which the head leaves out: such a message is decoded.
  if (content_topic(m.topic)) return false;
  AuthorState* as = author_state(*m.from);
  return as && seen_.count(message_id(*as, *m.seqno)) != 0;
}

std::optional<GossipRouter::SignatureDue> GossipRouter::signature_due(const PubsubMessage& m) {
  // The checks handle_messages makes before its signature check, in the same order.
  if (!subscribed_.contains(m.topic)) return std::nullopt;
  if (!m.from || m.from->size() > kMaxPeerIdBytes || !m.seqno || m.seqno->size() != 8) return std::nullopt;
  AuthorState* as = author_state(*m.from);
  if (!as || seen_.count(message_id(*as, m))) return std::nullopt;
  as->roll(heartbeats_);
  return SignatureDue{id_scratch_, std::max(as->verified, as->verified_before) >= kBusyAuthorMessages};
}

void GossipRouter::bad_rpc(const PeerId& from) {
  auto pit = peers_.find(from);
  if (pit != peers_.end() && !pit->second.dropped) bad_message(from, pit->second);
}

void GossipRouter::heartbeat() {
  auto now = Clock::now();
  ++heartbeats_;
  for (auto& [p, st] : peers_) {
    st.ihave_count = 0;
    st.iasked = 0;
    st.served = 0;
  }
  for (auto it = backoff_.begin(); it != backoff_.end();)
    it = it->second <= now ? backoff_.erase(it) : std::next(it);
  // Mesh maintenance.
  for (auto& topic : subscribed_) {
    auto& mesh = mesh_[topic];
    const Degree d = degree(topic);
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      it = (p == peers_.end() || !p->second.topics.count(topic)) ? mesh.erase(it) : std::next(it);
    }
    auto candidates = [&](bool outbound_only) {
      std::vector<PeerId> c;
      for (auto& [p, st] : peers_)
        if (!st.dropped && st.topics.count(topic) && !mesh.count(p) && !in_backoff(p, topic) && (!outbound_only || st.outbound))
          c.push_back(p);
      std::shuffle(c.begin(), c.end(), rng());
      return c;
    };
    if (mesh.size() < d.low) {
      for (auto& p : candidates(false))
        if (mesh.size() < d.n) graft(p, topic);
    }
    if (mesh.size() > d.high) {
      std::vector<PeerId> members(mesh.begin(), mesh.end());
      std::shuffle(members.begin(), members.end(), rng());
      // The first D_out outbound peers are kept ahead of the rest so the outbound
      // minimum survives the cut; the others are kept at random up to D.
      std::vector<PeerId> ordered;
      for (auto& p : members)
        if (peers_[p].outbound && ordered.size() < d.outbound_min) ordered.push_back(p);
      for (auto& p : members)
        if (std::find(ordered.begin(), ordered.end(), p) == ordered.end()) ordered.push_back(p);
      std::vector<PeerId> drop(ordered.begin() + std::ptrdiff_t(d.n), ordered.end());
      for (auto& p : drop) prune(p, topic);
    }
    if (mesh.size() >= d.low && d.outbound_min > 0) {
      size_t outbound = 0;
      for (auto& p : mesh)
        if (peers_[p].outbound) ++outbound;
      if (outbound < d.outbound_min)
        for (auto& p : candidates(true))
          if (outbound < d.outbound_min) {
            graft(p, topic);
            ++outbound;
          }
    }
  }
  // Fanout expiry and upkeep.
  for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
    if (now - it->second > kFanoutTtl) {
      fanout_.erase(it->first);
      it = fanout_last_pub_.erase(it);
    } else {
      auto& f = fanout_[it->first];
      for (auto p = f.begin(); p != f.end();) {
        auto ps = peers_.find(*p);
        p = (ps == peers_.end() || !ps->second.topics.count(it->first)) ? f.erase(p) : std::next(p);
      }
      ++it;
    }
  }
  emit_gossip();
  // Shift the message cache window.
  history_.emplace_front();
  while (history_.size() > cfg_.history_length) {
    for (auto& id : history_.back()) mcache_.erase(id);
    history_.pop_back();
  }
  // Expire the seen cache.
  while (!seen_order_.empty() && now - seen_order_.front().first > cfg_.duplicate_cache_time) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

void GossipRouter::note_holder(const MessageIdKey& id, const PeerId& peer) {
  if (auto it = mcache_.find(id); it != mcache_.end()) it->second.held_by(peer);
}

void GossipRouter::emit_gossip() {
  // The mesh's share of the bulk messages held back from forwarding: one IHAVE a topic and
  // mesh peer. Ids still in the cache only (the heartbeat shifts it after this).
  // A mesh peer is told only the ids it is not known to hold (it sent the message, told
  // us its id or asked for it): on a dense network most of them came to it from the
  // author too, and the peer whose heartbeat comes first has already said so.
  std::unordered_set<MessageIdKey, MessageIdKey::Hash> told_mesh;
  for (auto& [topic, held] : lazy_relay_) {
    auto m = mesh_.find(topic);
    if (m == mesh_.end() || m->second.empty()) continue;  // no mesh: outsiders are told, as before
    told_mesh.insert(held.begin(), held.end());
    // Each id once (still cached), with its entry.
    std::vector<std::pair<const MessageIdKey*, const CachedMessage*>> cached;
    cached.reserve(held.size());
    std::unordered_set<std::string_view> once;
    for (auto& id : held)
      if (auto it = mcache_.find(id); it != mcache_.end() && once.insert(id.view()).second)
        cached.push_back({&id, &it->second});
    if (cached.empty()) continue;
    for (auto& p : m->second) {
      auto st = peers_.find(p);
      if (st == peers_.end() || st->second.dropped) continue;
      std::vector<Bytes> bytes;
      for (auto& [id, entry] : cached)
        if (!entry->held_by_peer(p)) bytes.push_back(id_bytes(id->view()));
      if (bytes.empty()) continue;
      PubsubRpc rpc;
      rpc.ihave.push_back({topic, std::move(bytes)});
      out_.send(p, rpc);
    }
  }
  lazy_relay_.clear();
  // The ids are gathered as views into the cache (nothing changes it here), and copied
  // only for a topic some peer will be told of: with every subscriber in the mesh, a
  // heartbeat under load would otherwise copy tens of thousands of ids for no one.
  std::map<std::string_view, std::vector<const MessageIdKey*>> ids_by_topic;
  size_t windows = std::min(cfg_.history_gossip, history_.size());
  for (size_t w = 0; w < windows; ++w)
    for (auto& id : history_[w]) {
      auto it = mcache_.find(id);
      if (it == mcache_.end()) continue;
      // A bulk topic's ids are told in the heartbeat after they came only: its
      // application sends again what a peer lacks, and with every voter publishing, the
      // ids of three windows to a quarter of the peers cost more than the votes.
      if (w > 0 && bulk_topics_.contains(it->second.topic)) continue;
      // Those its author flooded are the mesh's alone: every peer connected to the author
      // has them, and past the mesh they travel on eagerly.
      if (w == 0 && told_mesh.count(id)) continue;
      auto& ids = ids_by_topic[it->second.topic];
      if (ids.size() < cfg_.max_ihave_length) ids.push_back(&id);
    }
  for (auto& [view, ids] : ids_by_topic) {
    std::string topic(view);
    const std::set<PeerId>* excluded = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) excluded = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) excluded = &f->second;
    std::vector<PeerId> cands;
    for (auto& [p, st] : peers_)
      if (!st.dropped && st.topics.count(topic) && !(excluded && excluded->count(p))) cands.push_back(p);
    size_t n = bulk_topics_.contains(topic) ? cfg_.gossip_lazy
                                            : std::max(cfg_.gossip_lazy, size_t(cfg_.gossip_factor * double(cands.size())));
    std::shuffle(cands.begin(), cands.end(), rng());
    if (cands.size() > n) cands.resize(n);
    if (cands.empty()) continue;
    PubsubRpc rpc;
    std::vector<Bytes> bytes;
    bytes.reserve(ids.size());
    for (auto* id : ids) bytes.push_back(id_bytes(id->view()));
    rpc.ihave.push_back({std::move(topic), std::move(bytes)});
    for (auto& p : cands) out_.send(p, rpc);
  }
}

std::vector<PeerId> GossipRouter::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace vesk_p2p
