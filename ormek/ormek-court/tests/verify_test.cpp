/*
 * Checks packet verification by editing a genuine packet in one place and comparing the exact
 * error text. `chain` supplies three small blocks, `order_for` an order over them, and `sealed`
 * the signed packets that the tests copy and edit. `full_check` runs the seal and content checks
 * together, while `contents` leaves the signature out. Where an edit breaks several rules, the
 * text reported also fixes which check comes first. `resealed` redoes the derived values, so that
 * an edited record gets past the packet-wide checks and reaches those made on single records.
 */
#include "ormek_court/verify.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <vesk_core/hex.hpp>
#include <vesk_sqisign/sqisign.hpp>

#include "ormek_court/export.hpp"

namespace ormek_court {
namespace {

namespace ev = ormek_events;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

const Hash32 A = filled(0x0a), B = filled(0x0b), C = filled(0x0c), T = filled(0x70);
const Hash32 kPseudKey = pseudonym_key_from_seed(filled(0x98));

ev::Send send(const Hash32& from, const Hash32& to) {
  ev::Send s;
  s.from = from;
  s.to = to;
  s.amount = 50;
  s.token = T;
  s.fee = 2;
  return s;
}
ev::Receive receive(const Hash32& from, const Hash32& to) {
  ev::Receive r;
  r.from = from;
  r.to = to;
  r.amount = 40;
  r.token = T;
  return r;
}

// A takes part in one event per block: index 1 of block 1, index 2 of block 2 and index 0 of block
// 3. Those are the three records of the full packet, and later tests name these places in their
// expected texts. Block 2 needs its three events, since the forged proofs below depend on a tree
// with an odd number of leaves.
std::vector<BlockEvents> chain() {
  ev::MintReward m;
  m.miner = C;
  return {
      BlockEvents::seal(1, {send(C, C), send(A, C)}),
      BlockEvents::seal(2, {send(C, C), m, receive(C, A)}),
      BlockEvents::seal(3, {send(B, A)}),
  };
}

DisclosureOrder order_for(std::set<Hash32> subjects, Purpose purpose) {
  DisclosureOrder o;
  o.request.jurisdiction = {"DK", "Skat"};
  o.request.purpose = purpose;
  o.request.scope.subjects = std::move(subjects);
  o.request.scope.from_height = 1;
  o.request.scope.to_height = 3;
  o.request.requested_ts = 1000;
  o.request.ttl_secs = 500;
  o.issued_height = 3;
  o.issued_ts = 1100;
  // The id is computed from the request and the issue height and time, so these must be set before
  // this line. The expiry, panel, votes and minimization are not passed to it.
  o.id = disclosure::order_id(o.request, o.issued_height, o.issued_ts);
  // The request time plus its lifetime, 1000 + 500, and not counted from the issue time of 1100.
  o.expires_ts = 1500;
  o.panel = {filled(1), filled(2), filled(3)};
  o.votes_for = 2;
  o.minimization = disclosure::minimization_for(purpose);
  return o;
}

// One court key and two sealed packets for the whole file: SQIsign signing is slow.
struct Sealed {
  vesk_sqisign::SqiKeyPair keys;
  DisclosurePacket full;   // CourtOrder: full events, three records
  DisclosurePacket empty;  // no records
};

// Built on the first call and shared by the tests after it. The reference is const, so a test that
// edits a packet must copy it first.
const Sealed& sealed() {
  static const Sealed s = [] {
    Sealed out{vesk_sqisign::keygen_from_seed(filled(0x44)), {}, {}};
    const ExportKeys k{out.keys.secret_key, out.keys.public_key, kPseudKey};
    const auto blocks = chain();
    out.full = disclosure::export_packet(order_for({A}, Purpose::CourtOrder), blocks, {}, filled(7), k, 1200).value();
    // No event in the chain names this subject, so the export finds nothing and yields the packet
    // without records.
    out.empty = disclosure::export_packet(order_for({filled(0xee)}, Purpose::Tax), blocks, {}, filled(7), k, 1200).value();
    return out;
  }();
  return s;
}

using VResult = vesk_core::Result<PacketVerification, DisclosureError>;
std::string error_of(const VResult& r) { return r.ok() ? "ok" : r.error().text(); }

// The default time, 1200, lies before the order's expiry at 1500, so expiry plays no part unless a
// test passes its own time.
VResult full_check(const DisclosurePacket& p, uint64_t now = 1200) {
  return verify_packet(p, roots_of(chain()), sealed().keys.public_key, now);
}
VResult contents(const DisclosurePacket& p, const EventRoots& roots, uint64_t now = 1200) {
  return check_contents(p, roots, now);
}

// Seals edited contents the way a careless court would: digest, root, counts and summary
// redone (the signature is not checked by check_contents).
DisclosurePacket resealed(DisclosurePacket p) {
  // Without a fresh digest, an edit to the order would stop at the altered-terms error. The
  // order's id is left alone, and grants are not recounted, so edits made before this call should
  // keep to records and order terms.
  p.seal.body.order_digest = disclosure::order_digest(p.order);
  p.seal.body.packet_root = DisclosurePacket::packet_root_for(p.order.id, p.records);
  p.seal.body.records = static_cast<uint32_t>(p.records.size());
  p.summary = summarize(p.order, p.records);
  return p;
}

TEST(Verify, GenuinePacketsPass) {
  const auto& s = sealed();
  ASSERT_EQ(s.full.records.size(), 3u);
  auto v = full_check(s.full);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, (PacketVerification{3, 3, 0, false}));
  // No roots are passed: a packet without records asks for no block root, yet its seal is still
  // checked against the pinned key.
  v = verify_packet(s.empty, {}, s.keys.public_key, 1200);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, (PacketVerification{0, 0, 0, true}));
}

TEST(Verify, SealChecksInOrder) {
  const auto& s = sealed();
  auto p = s.full;
  p.schema = "ormek-court/disclosure/v2";
  // Both the schema and the signature are wrong here; the schema is reported, so it is checked
  // first.
  p.seal.sig_hex = "x";
  EXPECT_EQ(error_of(full_check(p)), "packet schema is not ormek-court/disclosure/v3");
  p = s.full;
  // The schema stands in the packet and again in the sealed body, and both must match.
  p.seal.body.schema = "other";
  EXPECT_EQ(error_of(full_check(p)), "packet schema is not ormek-court/disclosure/v3");

  p = s.full;
  // Upper-case digits decode to the same bytes but are refused, so the packet's key must match the
  // pinned key's lower-case hex text.
  for (auto& c : p.seal.court_pubkey_hex) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(error_of(full_check(p)), "seal invalid: court key does not match the pinned key");
  const vesk_core::Bytes other_key(129, 0);
  EXPECT_EQ(error_of(verify_packet(s.full, roots_of(chain()), other_key, 1200)),
            "seal invalid: court key does not match the pinned key");

  // The signature text passes three gates before any cryptography: an even number of digits, hex
  // digits only (positions count from 0, so the g of "ab0g" is at 3), then the decoded length,
  // which is 2 bytes for "abcd".
  const std::pair<std::string, std::string> sigs[] = {
      {"abc", "seal invalid: Odd number of digits"},
      {"ab0g", "seal invalid: Invalid character 'g' at position 3"},
      {"abcd", "seal invalid: SQIsign: sig must be 292 bytes (Level 5), got 2"},
  };
  for (const auto& [sig, text] : sigs) {
    p = s.full;
    p.seal.sig_hex = sig;
    EXPECT_EQ(error_of(full_check(p)), text);
  }
  // An edited body no longer carries the signature; an expired one with a bad signature
  // reports the signature.
  p = s.full;
  p.seal.body.issued_ts++;
  EXPECT_EQ(error_of(full_check(p)), "seal invalid: signature does not verify");
  EXPECT_EQ(error_of(full_check(p, 5000)), "seal invalid: signature does not verify");
  // Genuine, at and just before its expiry second.
  EXPECT_EQ(error_of(full_check(s.full, 1500)), "Art. XI: order expired at 1500, now 1500");
  // An order is expired from its expiry second on: 1500 fails, 1499 still passes.
  EXPECT_TRUE(full_check(s.full, 1499).ok());
}

TEST(Verify, ContentChecksInOrder) {
  const auto& s = sealed();
  const EventRoots roots = roots_of(chain());
  struct Row {
    const char* what;
    std::function<void(DisclosurePacket&, EventRoots&)> edit;
    std::string text;
  };
  // Replacing the whole order brings another id, which is caught before its terms are compared.
  // Editing the reason keeps the id, so only the digest of the terms tells. Swapping two records
  // keeps the counts right and fails at the packet root, which therefore depends on their order as
  // well as on fields and proofs.
  const Row rows[] = {
      {"other order", [&](auto& p, auto&) { p.order = s.empty.order; }, "seal invalid: seal is for another order"},
      {"reason", [](auto& p, auto&) { p.order.request.reason = "more"; },
       "the order's terms were altered after it was sealed"},
      {"constitution", [](auto& p, auto&) { p.seal.body.constitution_hash[0] ^= 1; },
       "seal invalid: sealed under a different constitution"},
      {"record removed", [](auto& p, auto&) { p.records.pop_back(); }, "seal invalid: record/grant counts differ from seal"},
      {"grant added", [](auto& p, auto&) { p.viewing_grants.push_back({}); },
       "seal invalid: record/grant counts differ from seal"},
      {"swapped", [](auto& p, auto&) { std::swap(p.records[0], p.records[1]); }, "packet root does not match its records"},
      {"field edited", [](auto& p, auto&) { p.records[1].fields["amount"] = "41"; },
       "packet root does not match its records"},
      {"proof edited", [](auto& p, auto&) { p.records[1].proof.siblings[0][0] ^= 1; },
       "packet root does not match its records"},
      {"root unknown", [](auto&, auto& r) { r.erase(2); }, "block 2: no event_log_root known to the verifier"},
      {"other root", [](auto&, auto& r) { r[2].root[0] ^= 1; },
       "record at height 2 index 2 is not proven under the block root"},
      {"summary", [](auto& p, auto&) { p.summary.per_kind["Send"]++; }, "summary does not recompute from the records"},
  };
  for (const auto& row : rows) {
    // Fresh copies for each row, so that one row's edit cannot cause the next row's error.
    auto p = s.full;
    auto r = roots;
    row.edit(p, r);
    EXPECT_EQ(error_of(contents(p, r)), row.text) << row.what;
  }
  EXPECT_TRUE(contents(s.full, roots).ok());
}

TEST(Verify, RecordsMustNameTheirPlace) {
  const auto& s = sealed();
  const EventRoots roots = roots_of(chain());
  const DisclosedRecord& rec = s.full.records[1];  // height 2, index 2 of 3 events
  // The rows below write this index into their proofs and expected texts, so the test stops here
  // if the export order ever changes.
  ASSERT_EQ(rec.index, 2u);
  struct Row {
    const char* what;
    std::function<void(std::vector<DisclosedRecord>&)> edit;
    std::string text;
  };
  const Row rows[] = {
      // Index 3 of a claimed 4 folds to the root of 3 leaves: the last leaf doubled.
      {"phantom index",
       [&](auto& rs) {
         // In a tree of three leaves the last is paired with itself, so places 2 and 3 share the
         // same siblings and the proof folds to the genuine root. The block's known event count, 3
         // against the claimed 4, is what exposes it.
         DisclosedRecord ph = rec;
         ph.index = ph.proof.index = 3;
         ph.proof.total = 4;
         // Goes right after the record it copies, which keeps the list ascending: (2,2), (2,3),
         // (3,0). Anywhere else the order check could answer first.
         rs.insert(rs.begin() + 2, ph);
       },
       "record at height 2 index 3: proof claims 4 events, the block holds 3"},
      // The node over leaves 0 and 1 as a leaf of a claimed 2-leaf tree.
      {"inner node",
       [&](auto& rs) {
         const auto blocks = chain();
         const auto& evs = blocks[1].events;
         DisclosedRecord in = rec;
         in.leaf = merkle::node(OrmekEvent::leaf_hash(evs[0]), OrmekEvent::leaf_hash(evs[1]));
         const Hash32 c = OrmekEvent::leaf_hash(evs[2]);
         in.index = 0;
         // The leaf is already node(l0, l1), and one sibling, node(c, c), completes the real root
         // of block 2. Again the count gives it away: 2 claimed, 3 held.
         in.proof = {0, 2, {merkle::node(c, c)}};
         // No event hashes to an inner node, so an event left here would disagree with the leaf.
         in.full_event.reset();
         rs[1] = in;
         rs.erase(rs.begin());
       },
       "record at height 2 index 0: proof claims 2 events, the block holds 3"},
      {"index is not the proof's", [](auto& rs) { rs[1].index = 1; },
       "record at height 2 index 1: proof index 2 is not the record's index"},
      {"duplicate", [](auto& rs) { rs.insert(rs.begin() + 1, rs[1]); },
       "record at height 2 index 2: records do not ascend by height and index"},
      {"descending", [](auto& rs) { std::swap(rs[0], rs[2]); },
       "record at height 2 index 2: records do not ascend by height and index"},
      {"tag", [](auto& rs) { rs[1].tag = 0; }, "record at height 2 index 2: kind does not match its tag"},
      {"edited field", [](auto& rs) { rs[1].fields["amount"] = "41"; },
       "record at height 2 index 2: field amount does not follow from full_event"},
      {"edited role", [](auto& rs) { rs[1].role = "sender"; },
       "record at height 2 index 2: role does not follow from full_event"},
      {"edited redactions", [](auto& rs) { rs[1].redacted.push_back("to"); },
       "record at height 2 index 2: redacted list does not follow from full_event"},
      {"edited event", [](auto& rs) { std::get<ev::Receive>(*rs[1].full_event).amount++; },
       "record at height 2 index 2: full_event leaf != record leaf"},
      {"added field", [](auto& rs) { rs[1].fields["x"] = "1"; },
       "record at height 2 index 2: fields do not follow from full_event"},
      // A genuine, proven event in which no subject takes part.
      {"event outside the scope",
       [](auto& rs) {
         const auto blocks = chain();
         const auto& e = blocks[0].events[0];
         std::vector<Hash32> leaves;
         for (const auto& x : blocks[0].events) leaves.push_back(OrmekEvent::leaf_hash(x));
         // Leaf, proof and event move together, so the record is properly proven, and kind and tag
         // still fit because both events are Sends. The fields still describe the old event, yet
         // the scope is reported, so that check comes before the fields are compared.
         rs[0].index = 0;
         rs[0].leaf = leaves[0];
         rs[0].proof = *merkle::prove(leaves, 0);
         rs[0].full_event = e;
       },
       "record at height 1 index 0: full_event is outside the scope"},
  };
  for (const auto& row : rows) {
    auto p = s.full;
    row.edit(p.records);
    EXPECT_EQ(error_of(contents(resealed(p), roots)), row.text) << row.what;
  }
  // Without the event counts, only the place checks that need none remain.
  EventRoots bare;
  // Assigning a bare root leaves the event count unknown, so a proof's claimed total has nothing
  // to be compared with.
  for (const auto& [h, b] : roots) bare[h] = b.root;
  auto p = s.full;
  p.records[1].index = 1;
  EXPECT_EQ(error_of(contents(resealed(p), bare)), "record at height 2 index 1: proof index 2 is not the record's index");
}

TEST(Verify, RecordsOutsideTheScope) {
  // A record at a height the order does not cover, with a root the verifier holds.
  auto p = sealed().full;
  // A receives in this event, and the root and count are handed to the verifier below, so nothing
  // but the height, 9 against a scope of 1 to 3, puts the record out of bounds.
  const auto extra = BlockEvents::seal(9, {receive(C, A)});
  DisclosedRecord r = p.records.back();
  r.height = 9;
  r.index = 0;
  r.leaf = OrmekEvent::leaf_hash(extra.events[0]);
  r.proof = *merkle::prove(std::vector<Hash32>{r.leaf}, 0);
  r.full_event = extra.events[0];
  r.kind = "Receive";
  r.tag = 1;
  p.records.push_back(r);
  auto roots = roots_of(chain());
  roots[9] = KnownBlock(extra.root, 1);
  EXPECT_EQ(error_of(contents(resealed(p), roots)), "record at height 9 index 0: height outside the scope");
  p.records.pop_back();
  // Kind 0 covers Sends, so the record at height 1 passes and the Receive at height 2, tag 1, is
  // the first to fail. Before resealing, the changed terms are caught instead.
  p.order.request.scope.kinds = {0};
  EXPECT_EQ(error_of(contents(p, roots)), "the order's terms were altered after it was sealed");
  // Sealed so by the court: the Receive record lies outside the order's kinds.
  EXPECT_EQ(error_of(contents(resealed(p), roots)), "record at height 2 index 2: kind outside the scope");
}

TEST(Verify, PseudonymsAreCheckedByForm) {
  // Full events under an order that hides counterparties: the verifier cannot compute the
  // court's pseudonyms, so it checks their form and their place in the redacted list.
  auto o = order_for({A}, Purpose::CourtOrder);
  o.minimization = {false, false, true};
  // Builds the packet without the court's signing keys, so it is tested through `contents`, which
  // does not look at the signature.
  auto p = disclosure::prepare_packet(o, chain(), {}, filled(7), kPseudKey, 1200).value();
  const EventRoots roots = roots_of(chain());
  auto v = contents(p, roots);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->fields_recomputed, 3u);
  ASSERT_EQ(p.records[0].redacted, (std::vector<std::string>{"to", "amount", "fee"}));
  // This is the true recipient, yet it is refused: "to" is listed as redacted, so the field must
  // hold a pseudonym and not the real id. Resealing keeps the packet root from failing first.
  p.records[0].fields["to"] = vesk_core::hex_encode(C);
  EXPECT_EQ(error_of(contents(resealed(p), roots)), "record at height 1 index 1: field to does not follow from full_event");
}

}  // namespace
}  // namespace ormek_court
