#include "ormek_grandpa/gossip/transport.hpp"

#include <algorithm>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_grandpa::gossip {
namespace {

class SystemTime : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  uint64_t wall_ms() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : uint64_t(ms);
  }
};

std::optional<std::vector<SignedVote>> decode_votes(const std::vector<WireVote>& in) {
  std::vector<SignedVote> out;
  out.reserve(in.size());
  for (const auto& w : in) {
    auto p = parts(w);
    if (!p) return std::nullopt;
    out.push_back(p->as_vote());
  }
  return out;
}

}  // namespace
}  // namespace ormek_grandpa::gossip

namespace ormek_grandpa {
const TimeSource& system_time() {
  // Never destroyed: the node leaves its voter and tick threads running until the process
  // ends, and they read the clock while static objects are being torn down at exit.
  static const gossip::SystemTime* const t = new gossip::SystemTime;
  return *t;
}
}  // namespace ormek_grandpa

namespace ormek_grandpa::gossip {

std::shared_ptr<GossipTransport> GossipTransport::create(uint64_t set_id, Publish publish, VoteChecks checks,
                                                         const TimeSource& time) {
  return std::shared_ptr<GossipTransport>(new GossipTransport(set_id, std::move(publish), std::move(checks), time));
}

void GossipTransport::count(bool out, size_t kind, size_t bytes) {
  const size_t at = (out ? 2 * Traffic::kKinds : 0) + 2 * kind;
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  counts_[at + 1].fetch_add(bytes, std::memory_order_relaxed);
}

void GossipTransport::send(size_t kind, std::vector<uint8_t> bytes) {
  count(true, kind, bytes.size());
  publish_(std::move(bytes));
}

Traffic GossipTransport::traffic() const {
  Traffic t;
  for (size_t k = 0; k < Traffic::kKinds; ++k) {
    t.in[k] = {counts_[2 * k].load(std::memory_order_relaxed), counts_[2 * k + 1].load(std::memory_order_relaxed)};
    const size_t o = 2 * Traffic::kKinds + 2 * k;
    t.out[k] = {counts_[o].load(std::memory_order_relaxed), counts_[o + 1].load(std::memory_order_relaxed)};
  }
  return t;
}

bool GossipTransport::vote_ok(uint64_t round, const SignedMessage& m) const {
  if (!checks_.voters || !checks_.voters->index_of(m.id)) return false;
  return verify(checks_.context, set_id_, round, m);
}

// Before any signature is checked: members only, at most two votes per voter and list, at
// most twice as many votes as voters.
bool GossipTransport::structure_ok(const std::vector<SignedVote>& a, const std::vector<SignedVote>* b) const {
  if (!checks_.voters) return false;
  const auto& vs = *checks_.voters;
  for (const auto* list : {&a, b}) {
    if (!list) continue;
    if (list->size() > 2 * vs.count()) return false;
    std::vector<uint8_t> per(vs.count(), 0);
    for (const auto& v : *list) {
      auto i = vs.index_of(v.id);
      if (!i || ++per[*i] > 2) return false;
    }
  }
  return true;
}

bool GossipTransport::Inner::accept(uint64_t round, const SignedMessage& m) {
  if (round + kRoundsBehind < my_round || round > my_round + kRoundsAhead) return false;
  RoundBuf& buf = rounds[round];
  int same_voter_kind = 0;
  for (const auto& old : buf.messages) {
    if (old == m) return false;
    if (old.id == m.id && old.message.kind == m.message.kind) ++same_voter_kind;
  }
  if (same_voter_kind >= 2) return false;  // two are kept: the second already proves equivocation
  std::erase_if(buf.subscribers, [&](const auto& s) { return !s.send(m); });
  buf.messages.push_back(m);
  return true;
}

void GossipTransport::Inner::remember(std::span<const uint8_t> payload, uint64_t round) {
  payloads.emplace(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()),
                   Remembered{round, rounds[round].messages.size() - 1});
}

void GossipTransport::Inner::holds(std::string_view peer, uint64_t round, size_t index) {
  if (peer.empty()) return;
  auto it = peers.find(peer);
  auto r = rounds.find(round);
  if (it == peers.end() || r == rounds.end()) return;
  it->second.mark(round, index, r->second.messages.size(), ticks);
}

void GossipTransport::Inner::heard(std::string_view peer, uint64_t round) {
  if (peer.empty()) return;
  auto it = peers.find(peer);
  if (it == peers.end()) {
    if (peers.size() >= kMaxPeers)
      peers.erase(std::min_element(peers.begin(), peers.end(),
                                   [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    it = peers.emplace(std::string(peer), PeerView{}).first;
  } else if (round < it->second.round) {
    it->second.known.clear();  // gone back: restarted, holding nothing it was sent before
  }
  it->second.round = round;
  it->second.heard = ticks;
}

void GossipTransport::Inner::sent(uint64_t round, size_t index) {
  auto r = rounds.find(round);
  if (r == rounds.end()) return;
  for (auto& [id, p] : peers)
    if (p.round <= round) p.mark(round, index, r->second.messages.size(), ticks);
}

void GossipTransport::Inner::forget_below(uint64_t floor) {
  for (auto& [id, p] : peers) p.known.erase(p.known.begin(), p.known.lower_bound(floor));
}

Channel<SignedMessage>::Receiver GossipTransport::subscribe_round(uint64_t round) {
  auto [tx, rx] = Channel<SignedMessage>::make();
  std::lock_guard lk(inner_mu_);
  inner_.my_round = std::max(inner_.my_round, round);
  const uint64_t floor = inner_.my_round < kRoundsBehind ? 0 : inner_.my_round - kRoundsBehind;
  inner_.rounds.erase(inner_.rounds.begin(), inner_.rounds.lower_bound(floor));
  std::erase_if(inner_.payloads, [floor](const auto& p) { return p.second.round < floor; });
  inner_.forget_below(floor);
  RoundBuf& buf = inner_.rounds[round];
  for (const auto& m : buf.messages) tx.send(m);
  buf.subscribers.push_back(tx);
  return std::move(rx);
}

void GossipTransport::broadcast_round(uint64_t round, const SignedMessage& m) {
  auto bytes = encode_vote(set_id_, round, m);
  {
    std::lock_guard lk(inner_mu_);
    if (inner_.accept(round, m)) {
      inner_.remember(bytes, round);
      inner_.sent(round, inner_.rounds[round].messages.size() - 1);
    }
  }
  send(size_t(m.message.kind), std::move(bytes));
}

void GossipTransport::reannounce(uint64_t round, const SignedMessage& m) { broadcast_round(round, m); }

Channel<GlobalMsg>::Receiver GossipTransport::subscribe_global() {
  auto [tx, rx] = Channel<GlobalMsg>::make(kMaxGlobalQueued);
  std::lock_guard lk(inner_mu_);
  inner_.global_subscribers.push_back(tx);
  return std::move(rx);
}

void GossipTransport::broadcast_global(uint64_t round, const Commit& c) {
  CommitMsg msg{set_id_, round, vesk_core::hex_encode(c.target_hash), c.target_number, {}};
  for (const auto& pc : c.precommits) msg.pc.push_back(wv(pc.target_hash, pc.target_number, pc.id, pc.signature));
  send(Traffic::Commit, write(Wire{std::move(msg)}));
}

void GossipTransport::send_global(const GlobalMsg& g) {
  std::lock_guard lk(inner_mu_);
  std::erase_if(inner_.global_subscribers, [&](const auto& s) { return !s.send(g); });
}

std::vector<uint8_t> GossipTransport::catch_up_wire(uint64_t round, const Hash& base_hash, uint64_t base_number,
                                                    const std::vector<SignedMessage>& votes) const {
  CatchUpMsg cu{set_id_, round, vesk_core::hex_encode(base_hash), base_number, {}, {}};
  for (const auto& v : votes) {
    auto w = wv(v.message.target_hash, v.message.target_number, v.id, v.signature);
    if (v.message.kind == Kind::Prevote) cu.pv.push_back(std::move(w));
    else if (v.message.kind == Kind::Precommit) cu.pc.push_back(std::move(w));
  }
  return write(Wire{std::move(cu)});
}

void GossipTransport::write_round_file(const CompletedRound& c) {
  std::lock_guard lk(file_mu_);
  if (!round_file_) return;
  auto bytes = catch_up_wire(c.round, c.base_hash, c.base_number, c.votes);
  (void)vesk_core::write_file_atomic(*round_file_, vesk_core::ByteSpan(bytes));  // failures keep the old file
}

void GossipTransport::note_completed(uint64_t round, const Hash& base_hash, uint64_t base_number,
                                     const std::vector<SignedMessage>& votes) {
  CompletedRound c{round, base_hash, base_number, votes};
  {
    std::lock_guard lk(inner_mu_);
    if (inner_.completed && inner_.completed->round >= round) return;
    inner_.completed = c;
  }
  write_round_file(c);
}

std::optional<uint64_t> GossipTransport::use_round_file(const std::filesystem::path& path) {
  std::optional<CompletedRound> file;
  if (auto bytes = vesk_core::read_file(path); bytes.ok()) {
    auto w = read(*bytes);
    auto* cu = w ? std::get_if<CatchUpMsg>(&*w) : nullptr;
    if (cu && cu->set == set_id_) {
      auto base = decode_hash(cu->base_hash);
      auto pv = decode_votes(cu->pv);
      auto pc = decode_votes(cu->pc);
      if (base && pv && pc && structure_ok(*pv, &*pc)) {
        CompletedRound c{cu->round, *base, cu->base_number, {}};
        bool ok = true;
        for (const auto& v : *pv) c.votes.push_back(v.as_message(Kind::Prevote));
        for (const auto& v : *pc) c.votes.push_back(v.as_message(Kind::Precommit));
        for (const auto& v : c.votes) ok = ok && vote_ok(c.round, v);  // one bad vote voids the file
        if (ok) file = std::move(c);
      }
    }
  }
  {
    std::lock_guard lk(file_mu_);
    round_file_ = path;
  }
  if (!file) return std::nullopt;
  const uint64_t r = file->round;
  std::lock_guard lk(inner_mu_);
  if (!inner_.completed || inner_.completed->round < r) inner_.completed = std::move(file);
  return r;
}

void GossipTransport::on_wire(std::span<const uint8_t> payload, std::string_view from) {
  // Bytes already taken: reading them again would find the same message in its round's
  // buffer (which lives exactly as long as the entry) and stop there.
  std::optional<uint64_t> seen_round;
  {
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::lock_guard lk(inner_mu_);
    if (auto it = inner_.payloads.find(raw); it != inner_.payloads.end()) {
      seen_round = it->second.round;
      inner_.holds(from, it->second.round, it->second.index);
      if (auto r = inner_.rounds.find(it->second.round);
          r != inner_.rounds.end() && it->second.index < r->second.messages.size())
        count(false, size_t(r->second.messages[it->second.index].message.kind), payload.size());
    }
  }
  if (seen_round) {
    maybe_catch_up(*seen_round);
    return;
  }
  auto w = read(payload);
  if (!w || w->set() != set_id_) return;
  if (auto* v = std::get_if<VoteMsg>(&*w)) {
    auto p = parts(v->v);
    if (!p || v->phase > 2) return;
    count(false, size_t(v->phase), payload.size());
    SignedMessage m{{Kind(v->phase), p->hash, p->number}, p->sig, p->id};
    bool known = false;
    {
      std::lock_guard lk(inner_mu_);
      const uint64_t my = inner_.my_round;
      if (v->round + kRoundsBehind >= my && v->round <= my + kRoundsAhead) {
        if (auto it = inner_.rounds.find(v->round); it != inner_.rounds.end()) {
          const auto& msgs = it->second.messages;
          auto at = std::find(msgs.begin(), msgs.end(), m);
          known = at != msgs.end();
          if (known) inner_.holds(from, v->round, size_t(at - msgs.begin()));
        }
      } else {
        known = true;  // outside the window: nothing to keep, no signature to check
      }
    }
    if (!known) {
      if (!vote_ok(v->round, m)) return;
      std::lock_guard lk(inner_mu_);
      if (inner_.accept(v->round, m)) {
        inner_.remember(payload, v->round);
        // Gossip brought the vote here, and brings it the same way to every peer on the
        // topic: each is taken to hold it, and only one still in that round kResendTicks
        // ticks on (it missed it) gets it again. Taking only the author as holding made
        // every node send again every vote it was given, to every peer, once a round.
        const size_t at = inner_.rounds[v->round].messages.size() - 1;
        inner_.sent(v->round, at);
        inner_.holds(from, v->round, at);
      }
    }
    maybe_catch_up(v->round);
  } else if (auto* c = std::get_if<CommitMsg>(&*w)) {
    count(false, Traffic::Commit, payload.size());
    auto target = decode_hash(c->hash);
    auto pcs = decode_votes(c->pc);
    if (!target || !pcs || !structure_ok(*pcs, nullptr)) return;
    const auto& vs = *checks_.voters;
    std::vector<bool> seen(vs.count(), false);
    uint64_t weight = 0;
    for (const auto& pc : *pcs) {
      size_t i = *vs.index_of(pc.id);
      if (!seen[i]) weight += vs.weight_at(i);
      seen[i] = true;
    }
    if (weight < vs.threshold()) return;
    send_global(GlobalCommit{c->round, Commit{*target, c->number, std::move(*pcs)}});
  } else if (auto* cu = std::get_if<CatchUpMsg>(&*w)) {
    count(false, Traffic::CatchUp, payload.size());
    {
      std::lock_guard lk(inner_mu_);
      if (cu->round <= inner_.my_round) return;
    }
    auto base = decode_hash(cu->base_hash);
    auto pv = decode_votes(cu->pv);
    auto pc = decode_votes(cu->pc);
    if (!base || !pv || !pc || !structure_ok(*pv, &*pc)) return;
    send_global(CatchUp{cu->round, std::move(*pv), std::move(*pc), *base, cu->base_number});
  } else if (auto* n = std::get_if<NeighborMsg>(&*w)) {
    count(false, Traffic::Neighbor, payload.size());
    {
      std::lock_guard lk(inner_mu_);
      inner_.heard(from, n->round);
    }
    maybe_catch_up(n->round);
  }
}

void GossipTransport::maybe_catch_up(uint64_t peer_round) {
  CompletedRound c;
  {
    std::lock_guard lk(inner_mu_);
    if (!inner_.completed || peer_round >= inner_.completed->round) return;
    const auto now = time_.now();
    if (inner_.last_catch_up && (now < *inner_.last_catch_up || now - *inner_.last_catch_up < std::chrono::seconds(1)))
      return;
    inner_.last_catch_up = now;
    c = *inner_.completed;
  }
  send(Traffic::CatchUp, catch_up_wire(c.round, c.base_hash, c.base_number, c.votes));
}

void GossipTransport::tick() {
  std::vector<std::vector<uint8_t>> votes;
  uint64_t my;
  {
    std::lock_guard lk(inner_mu_);
    my = inner_.my_round;
    const uint64_t now = ++inner_.ticks;
    std::erase_if(inner_.peers, [now](const auto& p) { return p.second.heard + kPeerTicks < now; });
    for (auto it = inner_.rounds.lower_bound(my == 0 ? 0 : my - 1); it != inner_.rounds.end(); ++it) {
      const uint64_t r = it->first;
      const auto& msgs = it->second.messages;
      for (size_t i = 0; i < msgs.size(); ++i) {
        const bool needed = std::any_of(inner_.peers.begin(), inner_.peers.end(), [&](const auto& p) {
          return p.second.round <= r && !p.second.holds(r, i, now);
        });
        if (!needed) continue;
        votes.push_back(encode_vote(set_id_, r, msgs[i]));
        inner_.sent(r, i);
      }
    }
  }
  send(Traffic::Neighbor, write(Wire{NeighborMsg{set_id_, my, time_.wall_ms()}}));
  for (auto& v : votes) send(Traffic::Resent, std::move(v));
}

std::optional<CompletedRound> GossipTransport::completed() const {
  std::lock_guard lk(inner_mu_);
  return inner_.completed;
}
std::optional<uint64_t> GossipTransport::completed_round() const {
  std::lock_guard lk(inner_mu_);
  if (!inner_.completed) return std::nullopt;
  return inner_.completed->round;
}
uint64_t GossipTransport::my_round() const {
  std::lock_guard lk(inner_mu_);
  return inner_.my_round;
}
size_t GossipTransport::buffered() const {
  std::lock_guard lk(inner_mu_);
  size_t n = 0;
  for (const auto& [r, b] : inner_.rounds) n += b.messages.size();
  return n;
}

size_t GossipTransport::remembered() const {
  std::lock_guard lk(inner_mu_);
  return inner_.payloads.size();
}

size_t GossipTransport::peers() const {
  std::lock_guard lk(inner_mu_);
  return inner_.peers.size();
}

size_t GossipTransport::known_marks() const {
  std::lock_guard lk(inner_mu_);
  size_t n = 0;
  for (const auto& [id, p] : inner_.peers)
    for (const auto& [r, v] : p.known) n += v.size();
  return n;
}

std::vector<std::tuple<uint64_t, uint8_t, uint8_t>> GossipTransport::round_summary(uint64_t round) const {
  std::lock_guard lk(inner_mu_);
  std::vector<std::tuple<uint64_t, uint8_t, uint8_t>> out;
  auto it = inner_.rounds.find(round);
  if (it == inner_.rounds.end()) return out;
  for (const auto& m : it->second.messages) out.push_back({m.message.target_number, uint8_t(m.message.kind), m.id[0]});
  return out;
}

}  // namespace ormek_grandpa::gossip
