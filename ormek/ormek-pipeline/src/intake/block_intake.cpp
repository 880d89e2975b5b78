// Reading an offered record in the fixed order, and the verdict on failed bodies.
#include "ormek_pipeline/block_intake.hpp"

#include <fmt/format.h>

#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_pipeline::intake {

std::string_view road_name(Road road) noexcept {
  switch (road) {
    case Road::Gossip: return "gossip";
    case Road::ByHash: return "by-hash";
    case Road::Range: return "range";
    case Road::BootReplay: return "boot replay";
    case Road::SnapshotTail: return "snapshot tail";
    case Road::SnapshotCreate: return "snapshot-create";
    case Road::Mint: return "mint";
  }
  return "?";
}

std::string_view outcome_name(Outcome o) noexcept {
  switch (o) {
    case Outcome::Applied: return "applied";
    case Outcome::Held: return "held";
    case Outcome::RefusedHeader: return "refused (header)";
    case Outcome::RefusedBody: return "refused (body)";
  }
  return "?";
}

namespace {

// The precheck and the producer gate on a header read ahead of its body: false (with the
// refusal in `out`) when they refuse it.
bool gate_probe(ormek_header::OrmekBlockHeaderV0 header, const chain::ProducerGate& gate, Offered& out) {
  Block probe;
  probe.header = std::move(header);
  const Hash32 hash = chain::header_hash(probe);
  if (auto c = chain::check_header(probe, gate, &hash); !c.ok()) {
    out.why = c.error().to_string();
    out.gated = probe.header.height;
    return false;
  }
  return true;
}

}  // namespace

Front read_front(ByteSpan bytes, const chain::ProducerGate& gate) {
  Front f;
  if (bytes.size() > kMaxRecordMessage) {
    f.refusal.why = fmt::format("record of {} B passes the message cap", bytes.size());
    f.refused = true;
    return f;
  }
  auto front = ormek_chain_log::chain_log::record_header(bytes);
  using Kind = ormek_chain_log::chain_log::RecordHeader::Kind;
  if (front.kind == Kind::Refused) {
    f.refusal.why = "record does not decode within the block limits";
    f.refused = true;
    return f;
  }
  if (front.kind == Kind::Header) {
    f.height = front.header->height;
    f.refused = !gate_probe(std::move(*front.header), gate, f.refusal);
  }
  return f;
}

Offered read_offered(ByteSpan bytes, const chain::ProducerGate& gate, ormek_chain_log::chain_log::DecodeBudget& budget,
                     bool front_passed) {
  Offered out;
  if (bytes.size() > kMaxRecordMessage) {
    out.why = fmt::format("record of {} B passes the message cap", bytes.size());
    return out;
  }
  // The header first, read from the front of the body alone: a header that fails the gate
  // costs no inflation or decoding of the rest.
  auto check_probe = [&](ormek_header::OrmekBlockHeaderV0 header) { return gate_probe(std::move(header), gate, out); };
  auto front = ormek_chain_log::chain_log::record_header(bytes);
  using Kind = ormek_chain_log::chain_log::RecordHeader::Kind;
  if (front.kind == Kind::Refused) {
    out.why = "record does not decode within the block limits";
    return out;
  }
  if (front.kind == Kind::Header && !front_passed && !check_probe(std::move(*front.header))) return out;
  auto body = ormek_chain_log::chain_log::record_body(bytes, &budget);
  if (!body) {
    out.budget_spent = budget.spent;
    out.why = budget.spent ? "the message passes its decode budget" : "record does not decode within the block limits";
    return out;
  }
  // A body whose header the front did not show (another key order, a JSON text) has it
  // read from the whole body, still before the rest is decoded.
  if (front.kind == Kind::Whole)
    if (auto header = ormek_chain_log::chain_log::body_header(*body); header && !check_probe(std::move(*header)))
      return out;
  // The values are charged their in-memory size to the message's budget as they decode.
  auto b = ormek_chain_log::chain_log::block_from_body(*body, &budget);
  if (!b) {
    out.budget_spent = budget.spent;
    out.why = budget.spent ? "the message passes its decode budget" : "record does not decode within the block limits";
    return out;
  }
  const Hash32 hash = chain::header_hash(*b);
  if (auto c = chain::check_header(*b, gate, &hash); !c.ok()) {
    out.why = c.error().to_string();
    out.gated = b->header.height;
    return out;
  }
  out.block = std::move(*b);
  return out;
}

Hash32 FailedBodies::digest(const Block& block) {
  vesk_blake3::Hasher h;
  const auto body = ormek_chain_log::block::to_msgpack_named(block);
  h.update(vesk_core::ByteSpan(body));
  return h.finalize();
}

FailedBodies::Tally FailedBodies::note(const Hash32& digest, const Hash32& header_hash, const std::string& peer) {
  auto [it, fresh] = by_header_.try_emplace(header_hash);
  if (fresh) {
    order_.push_back(header_hash);
    if (order_.size() > kHeaders) {
      by_header_.erase(order_.front());
      order_.pop_front();
    }
  }
  auto& e = it->second;
  if (e.bodies.size() < kBodies) e.bodies.insert(digest);
  if (!peer.empty() && e.peers.size() < kPeers) e.peers.insert(peer);
  return Tally{e.bodies.size(), e.peers.size()};
}

bool body_fault(const block::ChainTip& tip, const Block& block, const chain::ProducerGate& gate,
                const Hash32& header_hash) {
  return block.header.height == tip.next_height() && block.header.parent_hash == tip.expected_parent() &&
         chain::check_header(block, gate, &header_hash).ok();
}

Verdict BlockIntake::offer(ByteSpan bytes, const Origin& origin, Ledger& into) {
  ormek_chain_log::chain_log::DecodeBudget budget;
  return offer(bytes, origin, into, budget);
}

Verdict BlockIntake::offer(ByteSpan bytes, const Origin& origin, Ledger& into, ormek_chain_log::chain_log::DecodeBudget& budget) {
  Offered o = read_offered(bytes, gate, budget);
  if (!o.block) {
    Verdict v = refused(nullptr, std::move(o.why));
    if (o.gated) {
      v.height = *o.gated;
      v.by_gate = true;
    }
    return v;
  }
  const Hash32 hash = chain::header_hash(*o.block);
  return into.take(std::move(*o.block), hash, vesk_core::Bytes(bytes.begin(), bytes.end()), origin);
}

Verdict BlockIntake::offer(Block&& block, const Origin& origin, Ledger& into, vesk_core::Bytes record) {
  if (!ormek_chain_log::chain_log::within_block_limits(block)) return refused(&block, "block passes the block limits");
  const Hash32 hash = chain::header_hash(block);
  if (auto c = chain::check_header(block, gate, &hash); !c.ok()) {
    Verdict v = refused(&block, c.error().to_string());
    v.by_gate = true;
    return v;
  }
  return into.take(std::move(block), hash, std::move(record), origin);
}

Verdict BlockIntake::refused(const Block* block, std::string why) {
  ++headers_refused;
  Verdict v;
  v.outcome = Outcome::RefusedHeader;
  v.why = std::move(why);
  if (block) v.height = block->height();
  return v;
}

Verdict BlockIntake::body_failed(const Block& block, const Hash32& header_hash, const Origin& origin, std::string why,
                                 const Hash32* body_digest) {
  Verdict v;
  v.height = block.height();
  v.why = std::move(why);
  v.outcome = Outcome::RefusedBody;
  v.peer = origin.peer;
  ++bodies_refused;
  // Only the header is signed: whoever sent a body that misses its roots sent a forgery,
  // however many peer ids send the same one. The node keeps asking; the operator hears
  // of a header no body reaches, and is alerted when finality certified that header.
  const auto tally = failed.note(body_digest ? *body_digest : FailedBodies::digest(block), header_hash, origin.peer);
  if (tally.bodies >= kStuckBodies) {
    const auto t = now();
    if (!last_stuck_line_ || t - *last_stuck_line_ >= kStuckLineEvery) {
      last_stuck_line_ = t;
      v.stuck_line = fmt::format("no body for height {} reaches its roots: {} peers tried", v.height, tally.peers);
    }
    if (certified && !alerted_.contains(header_hash) && certified(v.height, header_hash)) {
      if (alerted_.size() >= FailedBodies::kHeaders) alerted_.clear();
      alerted_.insert(header_hash);
      v.alert = true;
    }
  }
  if (!v.peer.empty()) {
    last_blamed = v.peer;
    if (blame) blame(v.peer, v.why);
  }
  return v;
}

Verdict TipLedger::take(Block&& block, const Hash32& header_hash, vesk_core::Bytes record, const Origin& origin) {
  const uint64_t h = block.height();
  // The header is all a refusal needs of the block here (the door keeps none): copying
  // every replayed block's body for the rare refusal would cost the replay.
  Block probe;
  probe.header = block.header;
  auto a = apply_ ? apply_(std::move(block))
                  : tip_.apply_with_schedule(std::move(block), ormek_state::MASTER_WALLET_ROTATIONS, intake_.gate);
  if (a.ok()) {
    Verdict v;
    v.outcome = Outcome::Applied;
    v.height = h;
    return v;
  }
  // A refusal leaves the tip as it was: the block continued it or did not.
  if (!body_fault(tip_, probe, intake_.gate, header_hash)) return intake_.refused(&probe, a.error().to_string());
  // The probe has no body: the record it came in tells the bodies apart.
  const Hash32 digest = vesk_blake3::hash(vesk_core::ByteSpan(record));
  return intake_.body_failed(probe, header_hash, origin, a.error().to_string(), record.empty() ? nullptr : &digest);
}

block::ReplayDoor replay_road(chain::ProducerGate gate, Road /*road: both replays read the log alike*/) {
  // The node's own log: no peer to blame and nothing held, so a replayed block takes the
  // door as every road's block does once read, with the checks that need no ledger run on
  // the decoding workers (the replay door's notes). Refusals are counted here.
  auto intake = std::make_shared<BlockIntake>(gate);
  block::ReplayDoor door = block::replay_door(std::move(gate));
  door.apply = [intake, apply = std::move(door.apply)](block::ChainTip& tip, Block&& block) -> std::optional<std::string> {
    auto refused = apply(tip, std::move(block));
    if (refused) ++intake->headers_refused;
    return refused;
  };
  return door;
}

}  // namespace ormek_pipeline::intake
