// Gossipsub: configuration, the RPC wire format, strict signing, and the router.
#include <algorithm>
#include <random>

#include "gossip_router.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ------------------------------------------------------------------ config

Result<void, std::string> GossipsubConfig::validate() const {
  // Checks the chain from outbound minimum to high mark. The heartbeat depends on it: when a mesh
  // exceeds mesh_n_high it cuts the member list at index mesh_n, which is within the list only
  // because mesh_n <= mesh_n_high.
  if (!(mesh_outbound_min <= mesh_n_low && mesh_n_low <= mesh_n && mesh_n <= mesh_n_high))
    return Err(std::string("The ineauality doesn't hold mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high"));
  // Keeps the outbound reserve to at most half the target, so the peers kept first when a mesh is
  // cut fit within the mesh_n that survive. For a target of 8, a minimum of 4 passes and 5 fails.
  if (mesh_outbound_min * 2 > mesh_n)
    return Err(std::string("The inequality doesn't hold mesh_outbound_min <= self.config.mesh_n / 2"));
  return {};
}

// Each default doubles as the fallback for its variable. Validation is a separate step, which
// matters when only some of the three are overridden.
GossipsubConfig GossipsubConfig::from_env() {
  GossipsubConfig c;
  c.mesh_n_low = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_N_LOW", c.mesh_n_low);
  c.mesh_n_high = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_N_HIGH", c.mesh_n_high);
  c.mesh_outbound_min = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_OUTBOUND_MIN", c.mesh_outbound_min);
  return c;
}

// ------------------------------------------------------------------ wire format

Bytes encode_message(const PubsubMessage& m, bool with_signature) {
  // Without the signature this yields the bytes that follow the signing prefix. publish and
  // verify_signed_message both build their input from it, so changing the field order or which
  // fields are written would stop existing signatures from verifying.
  ProtoWriter w;
  if (m.from) w.bytes(1, *m.from);
  w.bytes(2, m.data);
  if (m.seqno) w.bytes(3, *m.seqno);
  w.string(4, m.topic);
  if (with_signature) {
    if (m.signature) w.bytes(5, *m.signature);
    if (m.key) w.bytes(6, *m.key);
  }
  return w.take();
}

Bytes encode_rpc(const PubsubRpc& rpc) {
  ProtoWriter w;
  for (auto& s : rpc.subscriptions) {
    ProtoWriter sw;
    sw.boolean(1, s.subscribe);
    sw.string(2, s.topic);
    w.bytes(1, sw.out());
  }
  for (auto& m : rpc.messages) w.bytes(2, encode_message(m));
  if (!rpc.ihave.empty() || !rpc.iwant.empty() || !rpc.graft.empty() || !rpc.prune.empty()) {
    ProtoWriter cw;
    for (auto& ih : rpc.ihave) {
      ProtoWriter x;
      x.string(1, ih.topic);
      for (auto& id : ih.ids) x.bytes(2, id);
      cw.bytes(1, x.out());
    }
    if (!rpc.iwant.empty()) {
      ProtoWriter x;
      for (auto& id : rpc.iwant) x.bytes(1, id);
      cw.bytes(2, x.out());
    }
    for (auto& g : rpc.graft) {
      ProtoWriter x;
      x.string(1, g);
      cw.bytes(3, x.out());
    }
    for (auto& p : rpc.prune) {
      ProtoWriter x;
      x.string(1, p.topic);
      // The backoff is optional on the wire. When it is absent the receiving router falls back to
      // its own prune_backoff.
      if (p.backoff) x.varint(3, *p.backoff);
      cw.bytes(4, x.out());
    }
    w.bytes(3, cw.out());
  }
  return w.take();
}

namespace {

// Copies each known field into an owned message, a later occurrence replacing an earlier one.
// Unknown fields and unexpected wire types are ignored; only a reader error makes the message
// malformed.
Result<PubsubMessage, std::string> decode_message(ByteSpan in) {
  PubsubMessage m;
  ProtoReader r(in);
  auto b = [&] { return Bytes(r.as_bytes().begin(), r.as_bytes().end()); };
  while (r.next()) {
    if (!r.is_bytes()) continue;
    switch (r.field()) {
      case 1: m.from = b(); break;
      case 2: m.data = b(); break;
      case 3: m.seqno = b(); break;
      case 4: m.topic = r.as_string(); break;
      case 5: m.signature = b(); break;
      case 6: m.key = b(); break;
      default: break;
    }
  }
  if (!r.ok()) return Err(std::string("malformed message"));
  return m;
}

}  // namespace

// Builds the RPC from its three top-level fields, skipping unknown ones. An error at any nesting
// level discards the whole RPC, so the router does not act on a partly decoded one.
Result<PubsubRpc, std::string> decode_rpc(ByteSpan bytes) {
  PubsubRpc rpc;
  ProtoReader r(bytes);
  while (r.next()) {
    if (!r.is_bytes()) continue;
    if (r.field() == 1) {
      PubsubRpc::Sub s;
      ProtoReader x(r.as_bytes());
      while (x.next()) {
        if (x.field() == 1 && x.is_varint()) s.subscribe = x.as_varint() != 0;
        if (x.field() == 2 && x.is_bytes()) s.topic = x.as_string();
      }
      if (!x.ok()) return Err(std::string("malformed subscription"));
      rpc.subscriptions.push_back(std::move(s));
    } else if (r.field() == 2) {
      auto m = decode_message(r.as_bytes());
      if (!m) return Err(m.error());
      rpc.messages.push_back(std::move(*m));
    } else if (r.field() == 3) {
      ProtoReader c(r.as_bytes());
      while (c.next()) {
        if (!c.is_bytes()) continue;
        ProtoReader x(c.as_bytes());
        if (c.field() == 1) {
          PubsubRpc::IHave ih;
          while (x.next()) {
            if (x.field() == 1 && x.is_bytes()) ih.topic = x.as_string();
            if (x.field() == 2 && x.is_bytes()) ih.ids.emplace_back(x.as_bytes().begin(), x.as_bytes().end());
          }
          rpc.ihave.push_back(std::move(ih));
        } else if (c.field() == 2) {
          while (x.next())
            if (x.field() == 1 && x.is_bytes()) rpc.iwant.emplace_back(x.as_bytes().begin(), x.as_bytes().end());
        } else if (c.field() == 3) {
          std::string t;
          while (x.next())
            if (x.field() == 1 && x.is_bytes()) t = x.as_string();
          rpc.graft.push_back(std::move(t));
        } else if (c.field() == 4) {
          PubsubRpc::Prune p;
          while (x.next()) {
            if (x.field() == 1 && x.is_bytes()) p.topic = x.as_string();
            if (x.field() == 3 && x.is_varint()) p.backoff = x.as_varint();
          }
          rpc.prune.push_back(std::move(p));
        }
        if (!x.ok()) return Err(std::string("malformed control message"));
      }
      if (!c.ok()) return Err(std::string("malformed control message"));
    }
  }
  if (!r.ok()) return Err(std::string("malformed rpc"));
  return rpc;
}

// Joins the author in base58 with the sequence number in decimal. A missing sequence number, or
// one that is not 8 bytes long, counts as 0, and a missing author contributes nothing, so a
// message with neither gets the id "0".
std::string default_message_id(const PubsubMessage& m) {
  std::string id = m.from ? base58_encode(*m.from) : std::string();
  uint64_t seq = 0;
  if (m.seqno && m.seqno->size() == 8) seq = vesk_core::load_be64(m.seqno->data());
  return id + std::to_string(seq);
}

// Checks structure first, then finds the author's key, then verifies the signature over the prefix
// and the unsigned encoding. The fixed lengths matter later: the signature is copied into a
// fixed-size array, and the sequence number is read as a 64-bit integer for the id.
Result<PeerId, std::string> verify_signed_message(const PubsubMessage& m) {
  if (!m.from) return Err(std::string("missing author"));
  if (!m.seqno || m.seqno->size() != 8) return Err(std::string("missing or malformed sequence number"));
  if (!m.signature || m.signature->size() != 64) return Err(std::string("missing signature"));
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return Err("bad author: " + author.error());
  Bytes key_bytes;
  if (m.key) {
    // The key is not among the signed fields, so it counts only if the peer id derived from it
    // equals the author.
    if (PeerId::from_public_key(*m.key) != *author) return Err(std::string("key does not match author"));
    key_bytes = *m.key;
  } else if (auto k = author->embedded_public_key()) {
    key_bytes = *k;
  } else {
    return Err(std::string("no public key for author"));
  }
  auto pk = decode_public_key(key_bytes);
  if (!pk || pk->type != KeyType::Ed25519) return Err(std::string("unsupported author key"));
  Bytes signed_bytes = vesk_core::to_bytes(kPubsubSignPrefix);
  vesk_core::append(signed_bytes, encode_message(m, false));
  vesk_sqisign::ed25519::PublicKey pub;
  std::copy(pk->data.begin(), pk->data.end(), pub.begin());
  vesk_sqisign::ed25519::Signature sig;
  std::copy(m.signature->begin(), m.signature->end(), sig.begin());
  if (!vesk_sqisign::ed25519::verify_strict(pub, signed_bytes, sig)) return Err(std::string("invalid signature"));
  return *author;
}

// ------------------------------------------------------------------ router

namespace {
// One generator per thread, seeded from the operating system on first use, so shuffling needs no
// lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r(vesk_core::os_random_u64());
  return r;
}
Bytes id_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

GossipRouter::GossipRouter(GossipsubConfig config, PeerId local, Bytes local_public_key, Output out)
    : cfg_(config), local_(std::move(local)), local_key_(std::move(local_public_key)), out_(std::move(out)) {
  // Sequence numbers start from the clock so a restarted node does not repeat ids.
  seqno_ = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count());
  // The history must hold at least one window, because publish and handle_rpc append to its front.
  history_.emplace_front();
}

// Adding a known peer again updates its flags but keeps the topics recorded for it. A peer is told
// our current subscriptions at once, since subscribe() announces a topic only to peers present at
// that moment.
void GossipRouter::peer_added(const PeerId& peer, bool outbound, bool v11) {
  auto& st = peers_[peer];
  st.outbound = outbound;
  st.v11 = v11;
  if (!subscribed_.empty()) {
    PubsubRpc rpc;
    for (auto& t : subscribed_) rpc.subscriptions.push_back({true, t});
    out_.send(peer, rpc);
  }
}

// Removes the peer from meshes and fanouts too, so neither refers to a peer without a record. Its
// backoff entries stay, which means reconnecting does not cut a backoff short.
void GossipRouter::peer_removed(const PeerId& peer) {
  peers_.erase(peer);
  for (auto& [t, m] : mesh_) m.erase(peer);
  for (auto& [t, f] : fanout_) f.erase(peer);
}

// Uses find so that a query adds no entry. An expired entry counts as no backoff even before the
// heartbeat erases it.
bool GossipRouter::in_backoff(const PeerId& p, const std::string& topic) const {
  auto it = backoff_.find({p, topic});
  return it != backoff_.end() && it->second > Clock::now();
}

// The peer joins the mesh without waiting for an answer. If it refuses, its PRUNE comes back
// through handle_rpc, which takes it out again and starts a backoff.
void GossipRouter::graft(const PeerId& p, const std::string& topic) {
  mesh_[topic].insert(p);
  PubsubRpc rpc;
  rpc.graft.push_back(topic);
  out_.send(p, rpc);
}

// Drops the peer from the mesh, starts a local backoff so the heartbeat does not pick it again
// straight away, and tells the peer. The backoff time is sent only to a connected peer flagged
// v11.
void GossipRouter::prune(const PeerId& p, const std::string& topic) {
  mesh_[topic].erase(p);
  backoff_[{p, topic}] = Clock::now() + cfg_.prune_backoff;
  PubsubRpc rpc;
  PubsubRpc::Prune pr{topic, std::nullopt};
  if (peers_.count(p) && peers_[p].v11) pr.backoff = uint64_t(cfg_.prune_backoff.count());
  rpc.prune.push_back(pr);
  out_.send(p, rpc);
}

Result<void, std::string> GossipRouter::subscribe(const std::string& topic) {
  // Subscribing twice is a no-op that reports success, so neither the announcement nor the grafts
  // are repeated.
  if (!subscribed_.insert(topic).second) return {};
  PubsubRpc rpc;
  rpc.subscriptions.push_back({true, topic});
  for (auto& [p, st] : peers_) out_.send(p, rpc);
  // Join: fanout peers first, then other subscribers, up to D.
  auto& mesh = mesh_[topic];
  // Fanout peers already receive our messages for this topic, so they fill the mesh first. The
  // fanout entry and its timestamp are then removed together, since from here on publishing uses
  // the mesh.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (auto& p : f->second)
      if (mesh.size() < cfg_.mesh_n) mesh.insert(p);
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  std::vector<PeerId> cands;
  for (auto& [p, st] : peers_)
    if (st.topics.count(topic) && !mesh.count(p) && !in_backoff(p, topic)) cands.push_back(p);
  std::shuffle(cands.begin(), cands.end(), rng());
  for (auto& p : cands)
    if (mesh.size() < cfg_.mesh_n) mesh.insert(p);
  // GRAFT is sent after the mesh has been filled, once per member, covering former fanout peers
  // and new picks alike.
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
  // This has to be a copy: prune() erases from mesh_[topic], which would invalidate an iterator
  // running over the original set.
  auto mesh = mesh_[topic];
  for (auto& p : mesh) prune(p, topic);
  mesh_.erase(topic);
  return {};
}

// The set answers lookups and the queue keeps arrival order for expiry. Both are changed together
// and only for a new id, so an id is not queued twice and seeing it again does not extend its
// lifetime.
void GossipRouter::remember_seen(const std::string& id) {
  if (seen_.insert(id).second) seen_order_.emplace_back(Clock::now(), id);
}

// Signs the data, picks the recipients and sends. Nothing is remembered or cached until the size,
// duplicate and recipient checks have passed, so a publish that fails with InsufficientPeers can
// be tried again. The sequence number advances even on failure, so a retry gets a new id.
Result<std::string, std::string> GossipRouter::publish(const std::string& topic, Bytes data) {
  PubsubMessage m;
  m.from = local_.bytes();
  m.data = std::move(data);
  m.seqno = Bytes(8);
  vesk_core::store_be64(m.seqno->data(), ++seqno_);
  m.topic = topic;
  // The signature is computed before it is stored in the message, over the same prefix and
  // unsigned encoding that verify_signed_message rebuilds.
  Bytes to_sign = vesk_core::to_bytes(kPubsubSignPrefix);
  vesk_core::append(to_sign, encode_message(m, false));
  m.signature = out_.sign(to_sign);
  PubsubRpc probe;
  probe.messages.push_back(m);
  // The limit applies to the whole encoded RPC, signature and framing fields included, not just to
  // the data.
  if (encode_rpc(probe).size() > cfg_.max_transmit_size) return Err(std::string("MessageTooLarge"));
  std::string id = default_message_id(m);
  if (seen_.count(id)) return Err(std::string("Duplicate"));
  std::set<PeerId> to;
  // There are three ways to choose recipients: flooding reaches every connected peer known to
  // subscribe to the topic, a subscribed topic uses its mesh, and a topic we do not follow uses a
  // fanout set that is kept between publishes.
  if (cfg_.flood_publish) {
    for (auto& [p, st] : peers_)
      if (st.topics.count(topic)) to.insert(p);
  } else if (subscribed_.count(topic)) {
    to = mesh_[topic];
  } else {
    auto& f = fanout_[topic];
    // The fanout is chosen only when empty, so successive publishes go to the same peers. The
    // timestamp set below keeps the set alive, and the heartbeat drops it after 60 seconds without
    // a publish.
    if (f.empty()) {
      std::vector<PeerId> cands;
      for (auto& [p, st] : peers_)
        if (st.topics.count(topic)) cands.push_back(p);
      std::shuffle(cands.begin(), cands.end(), rng());
      for (auto& p : cands)
        if (f.size() < cfg_.mesh_n) f.insert(p);
    }
    to = f;
    fanout_last_pub_[topic] = Clock::now();
  }
  if (to.empty()) return Err(std::string("InsufficientPeers"));
  remember_seen(id);
  mcache_[id] = {m, topic};
  history_.front().push_back(id);
  for (auto& p : to) out_.send(p, probe);
  return id;
}

void GossipRouter::forward(const std::string& id, const PubsubMessage& m, const PeerId* source) {
  (void)id;
  // A topic without a mesh is left alone; find avoids creating an empty one.
  auto it = mesh_.find(m.topic);
  if (it == mesh_.end()) return;
  PubsubRpc rpc;
  rpc.messages.push_back(m);
  std::optional<PeerId> author;
  if (m.from) {
    auto a = PeerId::from_bytes(*m.from);
    if (a) author = *a;
  }
  for (auto& p : it->second) {
    // The sender and the author already have the message, so sending it to either would waste
    // bandwidth.
    if (source && p == *source) continue;
    if (author && p == *author) continue;
    out_.send(p, rpc);
  }
}

// Handles subscriptions first, then messages, then control entries, so later steps see the peer's
// updated topics. An RPC from a peer that was not added is ignored. Control answers are collected
// in reply and sent at the end.
void GossipRouter::handle_rpc(const PeerId& from, const PubsubRpc& rpc) {
  auto pit = peers_.find(from);
  if (pit == peers_.end()) return;
  PeerState& st = pit->second;
  for (auto& s : rpc.subscriptions) {
    if (s.subscribe) {
      // The cap limits how many topics are stored per peer. Unsubscribing frees a slot, so the
      // order of entries within one RPC can decide whether a new topic fits.
      if (st.topics.size() >= cfg_.max_subscriptions_per_peer || s.topic.empty()) continue;
      if (st.topics.insert(s.topic).second) out_.emit(event::GossipSubscribed{from, s.topic});
    } else if (st.topics.erase(s.topic)) {
      if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(from);
      out_.emit(event::GossipUnsubscribed{from, s.topic});
    }
  }
  for (auto& m : rpc.messages) {
    if (!subscribed_.count(m.topic)) continue;  // not ours to deliver or forward
    PubsubRpc one;
    one.messages.push_back(m);
    if (encode_rpc(one).size() > cfg_.max_transmit_size) continue;
    std::string id = default_message_id(m);
    // Duplicates are dropped before the signature check, which keeps repeated copies from other
    // mesh peers cheap.
    if (seen_.count(id)) continue;
    auto author = verify_signed_message(m);
    if (!author) continue;  // strict validation: unsigned or badly signed is dropped
    if (*author == local_) continue;
    // The id is recorded only after verification. Recording it earlier would let a badly signed
    // copy cause the genuine message with the same id to be dropped as a duplicate.
    remember_seen(id);
    mcache_[id] = {m, m.topic};
    history_.front().push_back(id);
    out_.emit(event::GossipMessage{from, *author, m.topic, m.data, m.seqno.value_or(Bytes{}), id});
    forward(id, m, &from);
  }
  // Control.
  PubsubRpc reply;
  for (auto& ih : rpc.ihave) {
    // Two budgets apply until the next heartbeat resets them: the number of IHAVE entries handled
    // and the number of ids requested. With max_ihave_messages at 10, the eleventh entry ends the
    // loop.
    if (++st.ihave_count > cfg_.max_ihave_messages) break;
    if (!subscribed_.count(ih.topic)) continue;
    for (auto& idb : ih.ids) {
      if (st.iasked >= cfg_.max_ihave_length) break;
      std::string id(idb.begin(), idb.end());
      if (seen_.count(id)) continue;
      reply.iwant.push_back(idb);
      ++st.iasked;
    }
  }
  size_t served = 0;
  for (auto& idb : rpc.iwant) {
    // Found or not, each requested id uses up the allowance, which is counted afresh for each RPC.
    // Ids that have left the message cache are skipped without an answer.
    if (++served > cfg_.max_ihave_length) break;
    auto it = mcache_.find(std::string(idb.begin(), idb.end()));
    if (it != mcache_.end()) reply.messages.push_back(it->second.msg);
  }
  for (auto& topic : rpc.graft) {
    // A graft for a topic we do not follow, or one that arrives during a backoff, is answered with
    // PRUNE, so the peer learns that it is not in our mesh.
    if (!subscribed_.count(topic) || in_backoff(from, topic)) {
      PubsubRpc::Prune pr{topic, std::nullopt};
      if (st.v11) pr.backoff = uint64_t(cfg_.prune_backoff.count());
      reply.prune.push_back(pr);
      continue;
    }
    mesh_[topic].insert(from);
  }
  for (auto& pr : rpc.prune) {
    if (auto m = mesh_.find(pr.topic); m != mesh_.end()) m->second.erase(from);
    // The peer's requested backoff is capped at one hour: 7200 becomes 3600, while 90 stays 90.
    // Without a value our own prune_backoff applies.
    auto secs = pr.backoff ? std::chrono::seconds(std::min<uint64_t>(*pr.backoff, 3600)) : cfg_.prune_backoff;
    backoff_[{from, pr.topic}] = Clock::now() + secs;
  }
  if (!reply.empty()) {
    // Answer messages one RPC at a time so each stays under the transmit limit.
    PubsubRpc ctrl = reply;
    // Requests and prunes travel together in one RPC, separate from the cached messages, which
    // follow one by one.
    ctrl.messages.clear();
    if (!ctrl.empty()) out_.send(from, ctrl);
    for (auto& m : reply.messages) {
      PubsubRpc one;
      one.messages.push_back(m);
      out_.send(from, one);
    }
  }
}

// Periodic upkeep: resets the per-peer budgets, repairs meshes, expires fanouts, advertises recent
// messages and ages the caches. Gossip is sent before the history window moves, so messages that
// arrived since the last beat are advertised.
void GossipRouter::heartbeat() {
  auto now = Clock::now();
  for (auto& [p, st] : peers_) {
    st.ihave_count = 0;
    st.iasked = 0;
  }
  for (auto it = backoff_.begin(); it != backoff_.end();)
    it = it->second <= now ? backoff_.erase(it) : std::next(it);
  // Mesh maintenance.
  for (auto& topic : subscribed_) {
    auto& mesh = mesh_[topic];
    // Members that have left or unsubscribed go first, so the size checks below count only usable
    // peers. It also guarantees that the later peers_[p] lookups find a record and do not create
    // one.
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      it = (p == peers_.end() || !p->second.topics.count(topic)) ? mesh.erase(it) : std::next(it);
    }
    auto candidates = [&](bool outbound_only) {
      std::vector<PeerId> c;
      for (auto& [p, st] : peers_)
        if (st.topics.count(topic) && !mesh.count(p) && !in_backoff(p, topic) && (!outbound_only || st.outbound))
          c.push_back(p);
      std::shuffle(c.begin(), c.end(), rng());
      return c;
    };
    // The gap between the marks prevents constant churn. With low 5, target 8 and high 12, a mesh
    // of 4 is filled up to 8, a mesh of 13 is cut to 8, and sizes 5 to 12 are left alone.
    if (mesh.size() < cfg_.mesh_n_low) {
      for (auto& p : candidates(false))
        if (mesh.size() < cfg_.mesh_n) graft(p, topic);
    }
    if (mesh.size() > cfg_.mesh_n_high) {
      std::vector<PeerId> members(mesh.begin(), mesh.end());
      std::shuffle(members.begin(), members.end(), rng());
      // The first D_out outbound peers are kept ahead of the rest so the outbound
      // minimum survives the cut; the others are kept at random up to D.
      std::vector<PeerId> ordered;
      for (auto& p : members)
        if (peers_[p].outbound && ordered.size() < cfg_.mesh_outbound_min) ordered.push_back(p);
      for (auto& p : members)
        if (std::find(ordered.begin(), ordered.end(), p) == ordered.end()) ordered.push_back(p);
      // Everything past the first mesh_n entries is pruned. The list is a separate copy because
      // prune() changes the mesh itself.
      std::vector<PeerId> drop(ordered.begin() + std::ptrdiff_t(cfg_.mesh_n), ordered.end());
      for (auto& p : drop) prune(p, topic);
    }
    // A mesh of adequate size can still lack outbound peers, so the shortfall is grafted on top,
    // even past mesh_n. With a minimum of 2 and one outbound member, one more is added if a
    // candidate exists.
    if (mesh.size() >= cfg_.mesh_n_low && cfg_.mesh_outbound_min > 0) {
      size_t outbound = 0;
      for (auto& p : mesh)
        if (peers_[p].outbound) ++outbound;
      if (outbound < cfg_.mesh_outbound_min)
        for (auto& p : candidates(true))
          if (outbound < cfg_.mesh_outbound_min) {
            graft(p, topic);
            ++outbound;
          }
    }
  }
  // Fanout expiry (60 s without publishing) and upkeep.
  for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
    if (now - it->second > std::chrono::seconds(60)) {
      // The fanout entry goes first because its key is read through the iterator that the next
      // line erases.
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
  // The oldest window sits at the back. Dropping it also removes its messages from mcache_, after
  // which an IWANT for them finds nothing.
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

// Advertises ids from the newest history_gossip windows to subscribers outside the mesh or fanout,
// which receive full messages directly. The ids are grouped by topic, so a peer gets one IHAVE per
// topic it was picked for.
void GossipRouter::emit_gossip() {
  std::map<std::string, std::vector<Bytes>> ids_by_topic;
  size_t windows = std::min(cfg_.history_gossip, history_.size());
  for (size_t w = 0; w < windows; ++w)
    for (auto& id : history_[w]) {
      auto it = mcache_.find(id);
      if (it != mcache_.end()) ids_by_topic[it->second.topic].push_back(id_bytes(id));
    }
  for (auto& [topic, ids] : ids_by_topic) {
    if (ids.size() > cfg_.max_ihave_length) ids.resize(cfg_.max_ihave_length);
    const std::set<PeerId>* excluded = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) excluded = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) excluded = &f->second;
    std::vector<PeerId> cands;
    for (auto& [p, st] : peers_)
      if (st.topics.count(topic) && !(excluded && excluded->count(p))) cands.push_back(p);
    // Picks a share of the candidates but no fewer than gossip_lazy where enough exist. With
    // gossip_lazy 6 and factor 0.25, 40 candidates give max(6, 10) = 10, while 12 give max(6, 3) =
    // 6.
    size_t n = std::max(cfg_.gossip_lazy, size_t(cfg_.gossip_factor * double(cands.size())));
    std::shuffle(cands.begin(), cands.end(), rng());
    if (cands.size() > n) cands.resize(n);
    for (auto& p : cands) {
      PubsubRpc rpc;
      rpc.ihave.push_back({topic, ids});
      out_.send(p, rpc);
    }
  }
}

// Returns a snapshot in set order, so later mesh changes do not affect the caller. An unknown
// topic gives an empty list.
std::vector<PeerId> GossipRouter::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace vesk_p2p
