/*
 * Exercises the export of a disclosure order: which events of a small three-block chain enter the
 * packet, how their fields are hidden, and which inputs are refused. Tests build an order with
 * order_for, adjust its request or minimization, and pass it to prepare, which fixes the court
 * root and pseudonym key so that results depend on the order, blocks, time and grants alone.
 * Expected indexes and counts come from the layout of chain(), so adding or moving an event there
 * shifts them. The last test goes through export_packet with a real key pair and checks the signed
 * result with verify_packet.
 */
#include "ormek_court/export.hpp"

#include <gtest/gtest.h>

#include <vesk_core/hex.hpp>
#include <vesk_sqisign/sqisign.hpp>

#include "ormek_court/constitution.hpp"
#include "ormek_court/verify.hpp"

namespace ormek_court {
namespace {

namespace ev = ormek_events;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

const Hash32 A = filled(0x0a), B = filled(0x0b), C = filled(0x0c), T = filled(0x70);
const Hash32 kPseudKey = pseudonym_key_from_seed(filled(0x99));
const Hash32 kCourtRoot = filled(0xc7);

ev::Send send(const Hash32& from, const Hash32& to, ev::u128 amount = 50, ev::u128 fee = 2) {
  ev::Send s;
  s.from = from;
  s.to = to;
  s.amount = amount;
  s.token = T;
  s.fee = fee;
  return s;
}
ev::Receive receive(const Hash32& from, const Hash32& to) {
  ev::Receive r;
  r.from = from;
  r.to = to;
  r.amount = 50;
  r.token = T;
  return r;
}
ev::MintReward mint(const Hash32& miner) {
  ev::MintReward m;
  m.miner = miner;
  m.height = 1;
  m.amount = 10;
  return m;
}

// Builds a granted order by hand, without a court or a vote. The id is computed once from the
// request as it stands here, so a test that edits o.request afterwards keeps the old id. Valid
// times run from issue at 1100 up to, but not including, 1500.
DisclosureOrder order_for(std::set<Hash32> subjects, uint64_t from, uint64_t to, Purpose purpose = Purpose::Tax) {
  DisclosureOrder o;
  o.request.jurisdiction = {"DK", "Skat"};
  o.request.purpose = purpose;
  o.request.scope.subjects = std::move(subjects);
  o.request.scope.from_height = from;
  o.request.scope.to_height = to;
  o.request.reason = "review";
  o.request.requested_ts = 1000;
  o.request.ttl_secs = 500;
  o.issued_height = to;
  o.issued_ts = 1100;
  o.id = disclosure::order_id(o.request, o.issued_height, o.issued_ts);
  o.expires_ts = 1500;
  o.panel = {filled(1), filled(2), filled(3)};
  o.votes_for = 3;
  o.minimization = disclosure::minimization_for(purpose);
  return o;
}

// Heights 1..3: a mix of sends, receives and rewards among A, B and C.
std::vector<BlockEvents> chain() {
  // An order for A matches five of these nine events: indexes 1, 2 and 3 of block 1, index 0 of
  // block 2 and index 1 of block 3. Position in the list is the event's index, and the send from C
  // to itself at index 0 keeps indexes from matching record positions.
  return {
      BlockEvents::seal(1, {send(C, C), mint(A), send(A, C), send(B, A)}),
      BlockEvents::seal(2, {receive(C, A), ev::HonorConferred{}, ev::GaugePushed{}}),
      BlockEvents::seal(3, {send(C, B), ev::WelfareClaimed{A, 4}}),
  };
}

using Result = vesk_core::Result<DisclosurePacket, DisclosureError>;
// The default time of 1200 lies between the order's issue and its expiry, so a test that does not
// pass a time cannot fail on expiry.
Result prepare(const DisclosureOrder& o, std::span<const BlockEvents> blocks, uint64_t now = 1200,
               std::span<const OfferedGrant> grants = {}) {
  return disclosure::prepare_packet(o, blocks, grants, kCourtRoot, kPseudKey, now);
}

// Success maps to "ok" so that a comparison with an expected error also fails readably when the
// call unexpectedly succeeds.
std::string error_of(const Result& r) { return r.ok() ? "ok" : r.error().text(); }

TEST(Export, RefusalsInOrder) {
  const auto blocks = chain();
  auto o = order_for({A}, 1, 3);
  // Expiry at equality: refused; one second earlier proceeds.
  EXPECT_EQ(error_of(prepare(o, blocks, 1500)), "Art. XI: order expired at 1500, now 1500");
  EXPECT_TRUE(prepare(o, blocks, 1499).ok());
  // A spend key comes first, even on an expired order.
  o.request.key_kind = KeyKind::Spend;
  EXPECT_EQ(error_of(prepare(o, blocks, 9999)), "Art. III: a spend key is not disclosable by any Order");
  o.request.key_kind.reset();
  o.request.scope.from_height = 4;
  // With to_height still 3, a start of 4 gives an empty range. The start is put back to 1 below so
  // that the grant check is reached.
  EXPECT_EQ(error_of(prepare(o, blocks)), "scope is empty: to_height < from_height");
  o.request.scope.from_height = 1;
  // The grant for A is acceptable, yet the one for C beside it refuses the whole export. Unwanted
  // grants are not silently filtered out.
  const OfferedGrant for_c[] = {{A, filled(5)}, {C, filled(6)}};
  EXPECT_EQ(error_of(prepare(o, blocks, 1200, for_c)),
            "viewing key offered for " + hex(C) + ", which is not a subject of the order");
  const OfferedGrant for_a[] = {{A, filled(5)}};
  // An empty subject set selects every event but names nobody, so no viewing key can belong to a
  // subject of it.
  EXPECT_EQ(error_of(prepare(order_for({}, 1, 3), blocks, 1200, for_a)),
            "viewing key offered for " + hex(A) + ", which is not a subject of the order");
}

TEST(Export, EveryHeightInRangeHeldOnce) {
  auto blocks = chain();
  const auto o = order_for({A}, 1, 3);
  // Blocks 1 and 2 alone leave height 3 unheld. The error names the first height that fails, as
  // the cases below show for a gap at 2, a second copy of 2 and no blocks at all.
  EXPECT_EQ(error_of(prepare(o, std::span(blocks).first(2))),
            "block 3: not held once in the court's archive \xE2\x80\x94 the scope cannot be attested");
  const std::vector<BlockEvents> holes = {blocks[0], blocks[2]};
  EXPECT_EQ(error_of(prepare(o, holes)).substr(0, 8), "block 2:");
  auto twice = blocks;
  // The second block 2 is validly sealed but empty. Two blocks for one height are refused, since
  // either could be the true one.
  twice.push_back(BlockEvents::seal(2, {}));
  EXPECT_EQ(error_of(prepare(o, twice)).substr(0, 8), "block 2:");
  EXPECT_EQ(error_of(prepare(o, {})).substr(0, 8), "block 1:");
  // Blocks outside the range are neither required nor checked.
  auto outside = blocks;
  // Block 9 gets a wrong root and is then doubled, two defects that would each end the export
  // inside heights 1 to 3.
  outside.push_back(BlockEvents::seal(9, {send(A, B)}));
  outside.back().root = filled(1);
  outside.push_back(outside.back());
  EXPECT_TRUE(prepare(o, outside).ok());
  // Inside the range, events that do not hash to the root end the export.
  blocks[1].events.pop_back();
  // The removed event was a GaugePushed, which an order for A would not disclose. The root check
  // therefore covers the whole block and not just the selected events.
  EXPECT_EQ(error_of(prepare(o, blocks)), "block 2: supplied event_log_root does not match its events");
  blocks = chain();
  blocks[0].root[0] ^= 1;  // the block with disclosed events
  EXPECT_EQ(error_of(prepare(o, blocks)), "block 1: supplied event_log_root does not match its events");
}

TEST(Export, RecordsAscendAndCountEveryEvent) {
  auto blocks = chain();
  std::reverse(blocks.begin(), blocks.end());
  // The blocks arrive as 3, 2, 1, so the ascending order of the records has to come from the
  // export and not from its input.
  const auto p = prepare(order_for({A}, 1, 3), blocks);
  ASSERT_TRUE(p.ok());
  std::vector<std::tuple<uint64_t, uint32_t, std::string, std::string>> got;
  for (const auto& r : p->records) got.emplace_back(r.height, r.index, r.kind, r.role);
  const decltype(got) want = {{1, 1, "MintReward", "miner"},  {1, 2, "Send", "sender"},
                              {1, 3, "Send", "recipient"},    {2, 0, "Receive", "recipient"},
                              {3, 1, "WelfareClaimed", "citizen"}};
  EXPECT_EQ(got, want);
  const auto roots = roots_of(blocks);
  for (const auto& r : p->records) {
    EXPECT_EQ(r.proof.index, r.index);
    // Each proof must lead from the record's leaf to the root of its own block, which lets a
    // reader check a record without seeing the undisclosed events around it.
    EXPECT_TRUE(merkle::verify(r.leaf, r.proof, roots.at(r.height).root));
    EXPECT_FALSE(r.full_event.has_value());
  }
  // One height alone.
  const auto one = prepare(order_for({A}, 2, 2), blocks);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->records.size(), 1u);
  EXPECT_EQ(one->records[0].kind, "Receive");
}

TEST(Export, EmptyPacketIsBoundToItsOrder) {
  const auto blocks = chain();
  const auto o = order_for({filled(0xee)}, 1, 3);
  const auto p = prepare(o, blocks);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->records.empty());
  EXPECT_TRUE(p->summary.attested_empty);
  EXPECT_EQ(p->seal.body.records, 0u);
  // With no records the packet root still depends on the order id, so an empty answer to one order
  // cannot be presented as the answer to another.
  EXPECT_EQ(p->seal.body.packet_root, DisclosurePacket::packet_root_for(o.id, {}));
  EXPECT_NE(p->seal.body.packet_root, Hash32{});
  EXPECT_EQ(p->order, o);
}

TEST(Export, KindAndTokenFilters) {
  const auto blocks = chain();
  auto o = order_for({}, 1, 3);
  // Reduces a packet to its list of event kinds, in record order, so that each filter can be
  // compared as a plain list.
  auto kinds_of = [&](const DisclosureOrder& ord) {
    std::vector<std::string> out;
    const auto p = prepare(ord, blocks);
    if (p.ok())
      for (const auto& r : p->records) out.push_back(r.kind);
    return out;
  };
  EXPECT_EQ(kinds_of(o).size(), 9u);  // no subjects, no kinds: everything, role "any"
  EXPECT_EQ(prepare(o, blocks)->records[0].role, "any");
  // Kind 0 is Send, and chain() holds four: three in block 1 and one in block 3.
  o.request.scope.kinds = {0};
  EXPECT_EQ(kinds_of(o), (std::vector<std::string>{"Send", "Send", "Send", "Send"}));
  o.request.scope.kinds.clear();
  // A token set that is present but empty matches nothing, unlike the empty subject and kind sets
  // above, which do not filter.
  o.request.scope.tokens = std::set<Hash32>{};
  EXPECT_TRUE(kinds_of(o).empty());
  // The reward and the welfare claim are matched under the all-zero token, while HonorConferred
  // and GaugePushed match neither this filter nor the one for T.
  o.request.scope.tokens = std::set<Hash32>{Hash32{}};
  EXPECT_EQ(kinds_of(o), (std::vector<std::string>{"MintReward", "WelfareClaimed"}));
  o.request.scope.tokens = std::set<Hash32>{T};
  // Four Sends and one Receive carry T.
  EXPECT_EQ(kinds_of(o).size(), 5u);
}

TEST(Export, SubjectsAAndBKeepEachOtherInClear) {
  auto o = order_for({A, B}, 1, 1);
  o.minimization = {};  // nothing revealed
  const auto p = prepare(o, chain());
  ASSERT_TRUE(p.ok());
  // Index 3: a Send from B to A; A sorts first, so the role is A's.
  const DisclosedRecord& r = p->records.back();
  ASSERT_EQ(r.index, 3u);
  EXPECT_EQ(r.role, "recipient");
  // The counterparty B stays readable even though nothing is revealed, because B is a subject as
  // well. Just the amount and the fee are withheld.
  EXPECT_EQ(r.fields.at("from"), hex(B));
  EXPECT_EQ(r.fields.at("to"), hex(A));
  EXPECT_EQ(r.redacted, (std::vector<std::string>{"amount", "fee"}));
  EXPECT_FALSE(r.fields.count("amount"));
}

TEST(Export, RedactedOrderPseudonymisesAndWithholds) {
  auto o = order_for({A}, 1, 1);
  o.minimization = {};
  const auto p = prepare(o, chain());
  ASSERT_TRUE(p.ok());
  const DisclosedRecord& r = p->records[1];  // the Send from A to C
  ASSERT_EQ(r.index, 2u);
  EXPECT_EQ(r.fields.at("from"), hex(A));
  // C is no subject, so its id is replaced by a pseudonym derived from the key, the order id and
  // the id's hex form. The field remains present, yet still counts as redacted.
  EXPECT_EQ(r.fields.at("to"), pseudonym(kPseudKey, o.id, hex(C)));
  EXPECT_TRUE(is_pseudonym(r.fields.at("to")));
  EXPECT_EQ(r.redacted, (std::vector<std::string>{"to", "amount", "fee"}));
  EXPECT_EQ(r.fields.size(), 3u);  // from, to, token
  EXPECT_EQ(p->seal.body.redacted_fields, p->summary.redacted_fields);
  EXPECT_EQ(p->summary.redacted_fields, 1u + 3u + 3u);  // the reward's amount; both sends' party, amount, fee
}

TEST(Export, CourtOrderCarriesFullEventsAndGrants) {
  auto o = order_for({A}, 1, 3, Purpose::CourtOrder);
  const OfferedGrant grants[] = {{A, filled(0x51)}};
  auto p = prepare(o, chain(), 1200, grants);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->viewing_grants.empty());  // no key kind: grants pass the check but are dropped
  EXPECT_EQ(p->seal.body.viewing_grants, 0u);
  // The request changes but o.id does not. The same grant that was dropped a moment ago is now
  // carried, in hex, and counted in the seal.
  o.request.key_kind = KeyKind::Viewing;
  p = prepare(o, chain(), 1200, grants);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->viewing_grants, (std::vector<ViewingGrant>{{hex(A), hex(filled(0x51))}}));
  EXPECT_EQ(p->seal.body.viewing_grants, 1u);
  for (const auto& r : p->records) {
    ASSERT_TRUE(r.full_event.has_value());
    // Hashing the full event again must give the leaf that the proof covers, which ties the
    // readable event to the block root.
    EXPECT_EQ(OrmekEvent::leaf_hash(*r.full_event), r.leaf);
    EXPECT_TRUE(r.redacted.empty());
  }
  const SealBody& b = p->seal.body;
  EXPECT_EQ(b.jurisdiction, "DK/Skat");
  EXPECT_EQ(b.purpose, Purpose::CourtOrder);
  EXPECT_EQ(b.court_root, kCourtRoot);
  EXPECT_EQ(b.constitution_hash, constitution_hash());
  // The seal's issue time is the export time passed to prepare, not the order's own 1100, while
  // its expiry is copied from the order.
  EXPECT_EQ(b.issued_ts, 1200u);
  EXPECT_EQ(b.expires_ts, 1500u);
  EXPECT_EQ(b.order_digest, disclosure::order_digest(o));
  EXPECT_EQ(b.packet_root, DisclosurePacket::packet_root(p->records));
  EXPECT_EQ(p->summary, summarize(o, p->records));
}

TEST(Export, SignedExportVerifies) {
  const auto keys = vesk_sqisign::keygen_from_seed(filled(0x33));
  const ExportKeys ek{keys.secret_key, keys.public_key, kPseudKey};
  const auto blocks = chain();
  const auto o = order_for({A}, 1, 3);
  auto p = disclosure::export_packet(o, blocks, {}, kCourtRoot, ek, 1200);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // Sizes are in hex digits: 129 key bytes give 258, and 292 signature bytes give 584.
  EXPECT_EQ(p->seal.court_pubkey_hex.size(), 258u);
  EXPECT_EQ(p->seal.sig_hex.size(), 584u);
  const auto v = verify_packet(*p, roots_of(blocks), keys.public_key, 1200);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, (PacketVerification{5, 0, 5, false}));
  // A refused signer: a public key of the wrong size.
  const ExportKeys bad{keys.secret_key, vesk_core::ByteSpan(keys.public_key).first(5), kPseudKey};
  const auto refused = disclosure::export_packet(o, blocks, {}, kCourtRoot, bad, 1200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, DisclosureError::Kind::SealInvalid);
  EXPECT_EQ(refused.error().text(), "seal invalid: SQIsign: pk must be 129 bytes (Level 5), got 5");
}

}  // namespace
}  // namespace ormek_court
