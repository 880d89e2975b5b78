/*
 * Takes transaction payloads in three forms (submitted locally, passed on privately by a peer, or
 * seen on the public topic) and decides whether to pass each to a single peer, broadcast it, apply
 * it or discard it. A command enters through handle, where decide picks the action and updates the
 * seen and embargo tables, and act then carries the action out through the effects interface. Each
 * stem leaves an embargo, which records when it is due, and a stash entry, which holds its bytes.
 * The owner must call tick regularly, because that is where overdue stems are broadcast and old
 * seen entries expire. Time and randomness are passed in, so decisions can be replayed.
 */
#include "ormek_dandelion/router.hpp"

#include <algorithm>

#include "ormek_tx/relay.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_dandelion {

// Only the first 4 bytes are shown, giving 8 hex digits; this is for log lines and does not
// identify a transaction uniquely.
std::string log_id(const Hash32& id) { return vesk_core::hex_encode(vesk_core::ByteSpan(id.data(), 4)); }

// Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1). The largest
// input gives 1 - 2^-53, so a draw compared with >= against a probability of 1.0 can't succeed.
double unit_draw(uint64_t random64) noexcept { return double(random64 >> 11) * 0x1.0p-53; }

DandelionRouter::DandelionRouter(Settings s, Instant now, Random random)
    : s_(s), random_(std::move(random)), epoch_started_(now) {}

// Returns true only for an id not in the set. A repeat does not refresh the stored time, so the
// lifetime runs from the first sighting. Over max_seen the oldest ids are evicted, and an evicted
// id counts as new again.
bool DandelionRouter::mark_seen(const Hash32& id, Instant now) {
  auto [it, fresh] = seen_.try_emplace(id, now);
  if (!fresh) return false;
  seen_order_.emplace_back(now, id);
  while (seen_.size() > s_.max_seen && !seen_order_.empty()) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  return true;
}

void DandelionRouter::expire_seen(Instant now) {
  // Entries leave only from the front (by age or by the bound), so the order list and
  // the map stay in step.
  while (!seen_order_.empty() && now - seen_order_.front().first >= s_.seen_ttl) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

// Requires n > 0. The limit is a multiple of n, so every remainder is equally likely: for n = 10,
// UINT64_MAX % 10 is 5, and the top values from UINT64_MAX - 5 up are redrawn. UINT64_MAX itself
// is rejected for every n.
uint64_t DandelionRouter::bounded(uint64_t n) {
  // Unbiased: reject the top partial range of 2^64.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = random_();
    if (r < limit) return r % n;
  }
}

// Callers check that peers is not empty before coming here. The chosen peer is reused until a full
// epoch has passed since it was picked; a new pick, including the first one, restarts the epoch at
// now.
PeerKey DandelionRouter::choose_stem_peer(const std::vector<PeerKey>& peers, Instant now) {
  if (stem_peer_ && now - epoch_started_ < s_.epoch) return *stem_peer_;
  stem_peer_ = peers[bounded(peers.size())];
  epoch_started_ = now;
  return *stem_peer_;
}

Relay::Relay(Settings s, Instant now, DandelionRouter::Random random, RelayEffects& fx, Admissible admissible)
    : router_(s, now, std::move(random)), fx_(fx), admissible_(std::move(admissible)) {}

// The sequence number ties an order item to one particular embargo. If the same id is embargoed
// again, its older item no longer matches and can't evict the newer entry when it reaches the
// front.
void Relay::embargo(const Hash32& id, Instant now, uint8_t hop, bool applied_here) {
  const uint64_t seq = ++seq_;
  embargoed_[id] = Embargo{now, hop, seq, applied_here};
  embargo_order_.emplace_back(seq, id);
  while (embargoed_.size() > router_.settings().max_embargoed && !embargo_order_.empty()) {
    auto [q, old] = embargo_order_.front();
    embargo_order_.pop_front();
    auto it = embargoed_.find(old);
    if (it != embargoed_.end() && it->second.seq == q) embargoed_.erase(it);
  }
  // Entries removed by id leave stale order items behind; compact once they dominate.
  if (embargo_order_.size() > 2 * embargoed_.size() + 64) {
    std::erase_if(embargo_order_, [&](const auto& e) {
      auto it = embargoed_.find(e.second);
      return it == embargoed_.end() || it->second.seq != e.first;
    });
  }
}

// Keeps the bytes tick will need if the stem stalls, bounded both by entry count and by total
// payload bytes. Eviction goes oldest first, and a payload larger than max_stash_bytes by itself
// evicts everything, itself included.
void Relay::stash(const Hash32& id, const Bytes& bytes) {
  const Settings& s = router_.settings();
  // The old size must be subtracted before the entry is replaced, or stash_bytes_ would count this
  // id twice.
  if (auto it = stash_.find(id); it != stash_.end()) {
    stash_bytes_ -= it->second.first.size();
    stash_.erase(it);
  }
  const uint64_t seq = ++seq_;
  stash_.emplace(id, std::make_pair(bytes, seq));
  stash_bytes_ += bytes.size();
  stash_order_.emplace_back(seq, id);
  while ((stash_.size() > s.max_stash || stash_bytes_ > s.max_stash_bytes) && !stash_order_.empty()) {
    auto [q, old] = stash_order_.front();
    stash_order_.pop_front();
    auto it = stash_.find(old);
    if (it != stash_.end() && it->second.second == q) {
      stash_bytes_ -= it->second.first.size();
      stash_.erase(it);
    }
  }
  if (stash_order_.size() > 2 * stash_.size() + 64) {
    std::erase_if(stash_order_, [&](const auto& e) {
      auto it = stash_.find(e.second);
      return it == stash_.end() || it->second.second != e.first;
    });
  }
}

// Hands the bytes to the caller and removes the entry. Its item in stash_order_ stays behind and
// is later skipped because the lookup or sequence check fails.
std::optional<Bytes> Relay::unstash(const Hash32& id) {
  auto it = stash_.find(id);
  if (it == stash_.end()) return std::nullopt;
  Bytes b = std::move(it->second.first);
  stash_bytes_ -= b.size();
  stash_.erase(it);
  return b;
}

// Changes the router and embargo tables, and in the FluffIn case also applies the transaction;
// logging, sending and stashing are left to act. Admissibility is tested before mark_seen in the
// Local and StemIn cases, so an ignored payload leaves no seen entry.
Action Relay::decide(Cmd& cmd, const std::vector<PeerKey>& peers, Instant now) {
  const Settings& s = router_.settings();
  if (auto* l = std::get_if<Local>(&cmd)) {
    if (!admissible_(l->bytes)) return Ignore{};
    if (!router_.mark_seen(l->id, now)) return Drop{};
    if (router_.draw() >= s.stem_probability) return Fluff{};
    if (peers.empty()) {
      router_.clear_stem_peer();
      return Fluff{};
    }
    PeerKey p = router_.choose_stem_peer(peers, now);
    embargo(l->id, now, 1, true);
    return Stem{std::move(p), 1};
  }
  if (auto* st = std::get_if<StemIn>(&cmd)) {
    // A forged id must not mark the genuine transaction seen.
    if (vesk_blake3::hash(st->bytes) != st->id) return Ignore{};
    if (st->bytes.size() > ormek_tx::StemWireMsg::kMaxPayload || !admissible_(st->bytes)) return Ignore{};
    if (!router_.mark_seen(st->id, now)) return Drop{};
    // Saturates because 255 + 1 would wrap to hop 0 and make the stem look newly started.
    const uint8_t next = st->hop == 255 ? 255 : uint8_t(st->hop + 1);
    // The hop limit is tested first, so a stem at its last hop is fluffed without consuming a
    // random value.
    if (next >= s.max_hops || router_.draw() >= s.forward_probability) {
      // The seen entry may have been evicted while an earlier embargo for this id was still
      // running, so that embargo is ended before the broadcast.
      unembargo(st->id);
      return Fluff{};
    }
    if (peers.empty()) {
      router_.clear_stem_peer();
      unembargo(st->id);
      return Fluff{};
    }
    PeerKey p = router_.choose_stem_peer(peers, now);
    embargo(st->id, now, next, false);
    return Stem{std::move(p), next};
  }
  auto& f = std::get<FluffIn>(cmd);
  // A stem this node passed on was seen here but never applied: without applying it now
  // the transaction would never reach this node's mempool (on the producer: never minted).
  const auto held = embargoed_.find(f.id);
  // Copied into a bool now because unembargo below may invalidate the iterator.
  const bool passed_on = held != embargoed_.end() && !held->second.applied_here;
  // Fluffed somewhere: this node's fail-safe for it ends.
  unembargo(f.id);
  unstash(f.id);
  // mark_seen comes first so that it runs in every case. A known id still gets through if this
  // node only passed it on; since the embargo is now gone, a second arrival of the same fluff is
  // dropped.
  if (!router_.mark_seen(f.id, now) && !passed_on) return Drop{};
  fx_.apply_locally(f.bytes);
  return Applied{};  // gossip carries it on: not published again
}

Action Relay::handle(Cmd cmd, const std::vector<PeerKey>& peers, Instant now) {
  Action a = decide(cmd, peers, now);
  // Each command type has an id and bytes, so one generic call covers them all. The references
  // passed to act point into cmd, which lives until this method returns.
  std::visit([&](auto& c) { act(a, c.id, c.bytes); }, cmd);
  return a;
}

// Ignore and Applied match no branch, so they produce neither a log line nor network traffic.
void Relay::act(const Action& a, const Hash32& id, const Bytes& bytes) {
  if (std::holds_alternative<Drop>(a)) {
    fx_.log("🔁 dandelion: drop " + log_id(id) + "… (already seen)");
  } else if (std::holds_alternative<Fluff>(a)) {
    fx_.log("🌸 dandelion: fluff " + log_id(id) + "…");
    unstash(id);
    fluff(bytes);
  } else if (auto* st = std::get_if<Stem>(&a)) {
    fx_.log("🌿 dandelion: stem " + log_id(id) + "… → " + st->peer + " (hop " + std::to_string(st->hop) + ")");
    Bytes msg = ormek_tx::StemWireMsg{id, st->hop, bytes}.encode();
    stash(id, bytes);
    fx_.send_stem(st->peer, std::move(msg));
  }
}

// Applies before publishing, so a failed publish is logged but does not undo the local
// application.
void Relay::fluff(const Bytes& bytes) {
  fx_.apply_locally(bytes);
  if (auto err = fx_.publish(kTxTopic, bytes))
    fx_.log("⚠ dandelion: fluff publish on " + std::string(kTxTopic) + " failed: " + *err);
}

// Collects the due embargoes, then broadcasts those whose bytes are still stashed. Each embargo is
// erased as it is collected, so it fires at most once; an id whose bytes were evicted is passed
// over.
void Relay::tick(Instant now) {
  std::vector<Hash32> due;
  for (auto it = embargoed_.begin(); it != embargoed_.end();) {
    if (now - it->second.at >= router_.settings().embargo) {
      due.push_back(it->first);
      it = embargoed_.erase(it);
    } else {
      ++it;
    }
  }
  // Oldest stem first, so the log reads in the order the stems went out.
  std::sort(due.begin(), due.end(), [&](const Hash32& a, const Hash32& b) {
    auto ia = stash_.find(a), ib = stash_.find(b);
    uint64_t qa = ia == stash_.end() ? 0 : ia->second.second, qb = ib == stash_.end() ? 0 : ib->second.second;
    return qa < qb;
  });
  for (const Hash32& id : due) {
    if (auto bytes = unstash(id)) {
      fx_.log("⏱ dandelion: failsafe force-fluff " + log_id(id) + "… (stem stalled 30s+)");
      fluff(*bytes);
    }
  }
  router_.expire_seen(now);
}

// Rejects bytes that don't decode. Signed JSON must also parse and carry a signature that
// verifies; other payload kinds are accepted once decoded.
bool relayed_payload_admissible(const Bytes& bytes) {
  auto r = ormek_tx::RelayedTx::decode(bytes);
  if (!r) return false;
  if (auto* t = std::get_if<ormek_tx::RelayedSignedJson>(&*r)) {
    auto stx = ormek_tx::tx_json::parse_signed(t->json);
    return stx && bool(ormek_tx::SignedTx::verify_signature(*stx));
  }
  return true;
}

}  // namespace ormek_dandelion
