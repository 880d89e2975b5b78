/*
 * Checks how a raw event becomes a disclosed record and what the record's leaf commits to. A
 * block's events are hashed in order into its root. For one event, fields_of gives the named text
 * fields and the keys that hold parties or amounts, involvement gives a subject's role, and
 * event_token gives the token. Pseudonyms and record leaves are compared with fixed digests, so a
 * change in text form, key order or hashed labels shows up here as a failure.
 */
#include "ormek_court/records.hpp"

#include <gtest/gtest.h>

#include <ormek_oracle/oracle.hpp>
#include <vesk_core/hex.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {
namespace {

namespace ev = ormek_events;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

ev::Send send(uint8_t from, uint8_t to, ev::u128 amount = 5, ev::u128 fee = 1) {
  ev::Send s;
  s.from = filled(from);
  s.to = filled(to);
  s.amount = amount;
  s.token = filled(0);
  s.fee = fee;
  return s;
}

TEST(Records, SealComputesTheEventLogRoot) {
  // A block without events has the zero root, as an empty tree does, and keeps its height.
  const auto empty = BlockEvents::seal(3, {});
  EXPECT_TRUE(empty.events.empty());
  EXPECT_EQ(empty.height, 3u);
  EXPECT_EQ(empty.root, Hash32{});
  std::vector<OrmekEvent> evs = {send(1, 2), send(2, 1), send(3, 3)};
  const auto b = BlockEvents::seal(9, evs);
  EXPECT_EQ(b.events, evs);
  std::vector<Hash32> leaves;
  for (const auto& e : evs) leaves.push_back(OrmekEvent::leaf_hash(e));
  // The third event has no neighbour, so its leaf is paired with itself. Events sit in the tree in
  // the order given; reordering them would change the root.
  EXPECT_EQ(b.root, merkle::node(merkle::node(leaves[0], leaves[1]), merkle::node(leaves[2], leaves[2])));
}

// Codes differ from the enum's own values: enumerator 0 has code 12 and enumerator 1 has code 0.
// The 23 codes run from 0 to 22 without repeats, which lets event_kind_from_code go back to one
// kind. Moving an enumerator without moving its entry here breaks the test.
TEST(Records, KindCodesAreTheTable) {
  // Declaration order -> code.
  const uint8_t codes[] = {12, 0, 1, 2, 3, 4, 13, 14, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21, 22};
  for (size_t i = 0; i < std::size(codes); ++i) {
    const auto k = static_cast<EventKind>(i);
    EXPECT_EQ(event_kind_code(k), codes[i]);
    EXPECT_EQ(event_kind_from_code(codes[i]), k);
    EXPECT_EQ(event_kind_from_text(event_kind_text(k)), k);
  }
  // 23 is the first free code, so a new kind that takes it must change this line. Names are
  // matched by case.
  EXPECT_FALSE(event_kind_from_code(23).has_value());
  EXPECT_FALSE(event_kind_from_text("send").has_value());
  EXPECT_EQ(event_kind_text(EventKind::GaugePushed), "GaugePushed");
}

TEST(Records, FieldsOfSendAndSwap) {
  // An amount of 0 is still written, as "0", and not left out.
  auto f = fields_of(send(1, 2, 0, 7));
  EXPECT_EQ(f.fields, (FieldMap{{"amount", "0"}, {"fee", "7"}, {"from", hex(filled(1))}, {"to", hex(filled(2))},
                                {"token", std::string(64, '0')}}));
  EXPECT_EQ(f.counterparty_keys, (std::vector<std::string_view>{"from", "to"}));
  EXPECT_EQ(f.amount_keys, (std::vector<std::string_view>{"amount", "fee"}));

  // The swap's token repeats in_token, and fee_paid is shown as fee. slippage_bps is a number but
  // not an amount key, and the pool is not listed as a counterparty.
  ev::SwapExecuted s;
  s.pool = filled(9);
  s.in_token = filled(4);
  s.in_amt = 100;
  s.out_token = filled(5);
  s.out_amt = 90;
  s.slippage_bps = 7;
  s.fee_paid = 3;
  f = fields_of(s);
  EXPECT_EQ(f.fields, (FieldMap{{"fee", "3"},
                                {"in_amount", "100"},
                                {"in_token", hex(filled(4))},
                                {"out_amount", "90"},
                                {"out_token", hex(filled(5))},
                                {"pool", hex(filled(9))},
                                {"slippage_bps", "7"},
                                {"token", hex(filled(4))}}));
  EXPECT_TRUE(f.counterparty_keys.empty());
  EXPECT_EQ(f.amount_keys, (std::vector<std::string_view>{"in_amount", "out_amount", "fee"}));
}

TEST(Records, FieldsOfRenamedAndNativeFields) {
  ev::MintReward m;
  m.miner = filled(1);
  // The event's height is stored as mined_at, which keeps it apart from the record's own height.
  m.height = 44;
  m.amount = 12;
  auto f = fields_of(m);
  EXPECT_EQ(f.fields.at("mined_at"), "44");
  EXPECT_EQ(f.fields.at("token"), std::string(64, '0'));
  ev::ContractCall c;
  // Four raw bytes become eight hex digits with zeros kept, so 0x00, 0x01 ends as 0001.
  c.method = {0xde, 0xad, 0x00, 0x01};
  c.gas_used = 21000;
  f = fields_of(c);
  EXPECT_EQ(f.fields.at("method"), "dead0001");
  EXPECT_EQ(f.fields.at("gas_used"), "21000");
  EXPECT_TRUE(f.counterparty_keys.empty());
  EXPECT_TRUE(f.amount_keys.empty());
  ev::TokenDeployed t;
  t.ticker = "ORK";
  t.decimals = 18;
  f = fields_of(t);
  EXPECT_EQ(f.fields.at("decimals"), "18");
  EXPECT_EQ(f.fields.at("ticker"), "ORK");
  ev::BankProposed bp;
  // The ids of proposals and mandates appear under proposal and mandate, and max_amount below
  // becomes amount, so code that reads fields must use these keys and not the member names.
  bp.id = "p-1";
  f = fields_of(bp);
  EXPECT_EQ(f.fields.at("proposal"), "p-1");
  EXPECT_EQ(f.counterparty_keys, (std::vector<std::string_view>{"from", "to", "proposer"}));
  ev::MandateCreated mc;
  mc.id = "m-1";
  mc.max_amount = 9;
  f = fields_of(mc);
  EXPECT_EQ(f.fields.at("mandate"), "m-1");
  EXPECT_EQ(f.fields.at("amount"), "9");
  EXPECT_EQ(f.fields.at("token"), std::string(64, '0'));
  ev::HonorConferred h;
  h.order = ev::OrmekOrder::Elefantordenen;
  f = fields_of(h);
  EXPECT_EQ(f.fields.at("order"), "Elefantordenen");
}

TEST(Records, GaugeFeedNamesAndSignedValues) {
  ev::GaugePushed g;
  // The event carries an id and not the name, so the name has to be looked up from the id; an id
  // of all 3s matches no feed and gives "unknown". The value keeps its sign and is not scaled.
  g.feed = ormek_oracle::feed_id("bio.ppm");
  g.value_e6 = -1234;
  auto f = fields_of(g);
  EXPECT_EQ(f.fields.at("feed_name"), "bio.ppm");
  EXPECT_EQ(f.fields.at("value_e6"), "-1234");
  g.feed = filled(3);
  g.value_e6 = 56;
  f = fields_of(g);
  EXPECT_EQ(f.fields.at("feed_name"), "unknown");
  EXPECT_EQ(f.fields.at("value_e6"), "56");
}

TEST(Records, InvolvementTakesTheFirstMatchingField) {
  const Hash32 a = filled(0xa);
  // When a subject fills several fields, one role is returned, by a fixed order: from before to,
  // citizen before authority, and a bank proposal's from before its proposer.
  EXPECT_EQ(involvement(send(0xa, 0xa), a), "sender");
  EXPECT_EQ(involvement(send(1, 0xa), a), "recipient");
  EXPECT_FALSE(involvement(send(1, 2), a).has_value());
  ev::CitizenAttested ca;
  ca.authority = a;
  ca.citizen = a;
  EXPECT_EQ(involvement(ca, a), "citizen");
  ev::BankProposed bp;
  bp.from = a;
  bp.proposer = a;
  EXPECT_EQ(involvement(bp, a), "treasury");
  ev::SwapExecuted sw;
  // A match on a pool, token, token hint or contract gives no role, so such an event does not
  // count as involving that hash.
  sw.pool = a;
  sw.in_token = a;
  EXPECT_FALSE(involvement(sw, a).has_value());
  ev::ShieldedSend sh;
  sh.token_hint = a;
  EXPECT_FALSE(involvement(sh, a).has_value());
  ev::ContractCall cc;
  cc.contract = a;
  EXPECT_FALSE(involvement(cc, a).has_value());
}

TEST(Records, EventTokenForFilters) {
  EXPECT_EQ(event_token(send(1, 2)), filled(0));
  // A zero token and no token are different results: an optional equals a value just when it holds
  // one. Callers must test has_value instead of looking for zeros.
  EXPECT_EQ(event_token(ev::WelfareClaimed{}), Hash32{});
  EXPECT_FALSE(event_token(ev::HonorConferred{}).has_value());
  EXPECT_FALSE(event_token(ev::GaugePushed{}).has_value());
}

TEST(Records, KeyedPseudonymMatchesB3sum) {
  // b3sum --derive-key "ormek-court/pseudonym-key" over 32 bytes 0x42, then b3sum --keyed
  // of "ormek-court/pseudonym" || 32 bytes 0x0a || 64 characters "cd".
  const Hash32 key = pseudonym_key_from_seed(filled(0x42));
  EXPECT_EQ(hex(key), "9ccb92500b539fba8dd1822ba085a54c66b452e795c00a7e39bac81e0226403a");
  std::string cd;
  for (int i = 0; i < 32; ++i) cd += "cd";
  // The value is hashed as its 64 hex characters and not as 32 bytes. The result is the prefix and
  // 24 hex digits.
  const std::string p = pseudonym(key, filled(0x0a), cd);
  EXPECT_EQ(p, "pseud:75b5c9d41141ca53bae4199c");
  EXPECT_TRUE(is_pseudonym(p));
  EXPECT_EQ(pseudonym(key, filled(0x0a), cd), p);
  Hash32 other = filled(0x0a);
  // Turns the last byte from 0x0a into 0x0b. The same value under another id or key gets a
  // different pseudonym, so equal pseudonyms link records just within one id and key.
  other[31] ^= 1;
  EXPECT_NE(pseudonym(key, other, cd), p);
  Hash32 other_key = key;
  other_key[0] ^= 1;
  EXPECT_NE(pseudonym(other_key, filled(0x0a), cd), p);
  // The form is strict: upper-case digits fail, and so do 23 digits in place of 24.
  EXPECT_FALSE(is_pseudonym("pseud:75B5C9D41141CA53BAE4199C"));
  EXPECT_FALSE(is_pseudonym("pseud:75b5c9d41141ca53bae4199"));
}

DisclosedRecord sample_record() {
  DisclosedRecord r;
  r.height = 7;
  r.index = 2;
  r.kind = "Send";
  r.tag = 0;
  r.role = "sender";
  const OrmekEvent e = send(1, 2);
  r.fields = fields_of(e).fields;
  r.leaf = OrmekEvent::leaf_hash(e);
  // The leaf above is the event's real hash, but these siblings are made up: hashing a record does
  // not need a proof that verifies.
  r.proof = MerkleProof{2, 3, {filled(3), filled(4)}};
  r.full_event = e;
  return r;
}

TEST(Records, RecordLeafMatchesB3sum) {
  // The event's JSON and the record's JSON written out by hand (checked with Python's
  // json), hashed by b3sum.
  DisclosedRecord r = sample_record();
  EXPECT_EQ(hex(r.leaf), "7354c7fb685bd42bda0074cf5c5376860c69cd4d26f61134ebd84825f16b65db");
  EXPECT_EQ(hex(DisclosedRecord::record_leaf(r)), "0296e96520d7551e3b597252a59c74b722364f00ae4dd6d53ccfad2301f7e5bb");
  // Dropping the event leaves its member in place as null, so the record's leaf changes. The 19
  // characters checked below are that member and the closing brace, which also fixes it as the
  // last one.
  r.full_event.reset();
  EXPECT_EQ(hex(DisclosedRecord::record_leaf(r)), "00a386176b8d0a6b77c971e447f3e92e3d02b9bfa413252f35ea6d68e58b5a55");
  EXPECT_NE(record_json(r).find(R"("fields":{"amount":"5","fee":"1","from":")"), std::string::npos);
  EXPECT_EQ(record_json(r).substr(record_json(r).size() - 19), ",\"full_event\":null}");
}

TEST(Records, EveryPartOfARecordIsInItsLeaf) {
  const DisclosedRecord base = sample_record();
  const Hash32 leaf = DisclosedRecord::record_leaf(base);
  // One copy for each edit, so the count must grow with a new entry; edits[9] would be out of
  // bounds.
  std::vector<DisclosedRecord> edits(9, base);
  edits[0].height++;
  edits[1].index++;
  edits[2].role = "recipient";
  edits[3].fields["amount"] = "6";
  edits[4].redacted.push_back("to");
  edits[5].leaf[0] ^= 1;
  edits[6].proof.siblings[1][5] ^= 1;
  // Changes the fee inside the attached event while fields still says 1, so the event must be
  // hashed as well as the fields. std::get throws if the event is not a Send.
  std::get<ev::Send>(*edits[7].full_event).fee = 2;
  edits[8].tag = 1;
  for (const auto& e : edits) EXPECT_NE(DisclosedRecord::record_leaf(e), leaf);
}

}  // namespace
}  // namespace ormek_court
