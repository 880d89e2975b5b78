/*
 * Pins the exact bytes a disclosure packet produces: the signed seal body, the packet root, the
 * full JSON and the tax CSV. Records are hashed to record leaves, the packet root folds these in
 * order, and the seal body carries a packet root and is itself the signed message. The fixtures
 * are filled in by hand and not linked to one another, so body() does not hold the real root of
 * the records beside it.
 */
#include "ormek_court/packet.hpp"

#include <gtest/gtest.h>

#include <vesk_core/hex.hpp>

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }
// Builds the JSON form of a hash filled with b: 32 decimal numbers, so 0x0a appears as 10.
std::string arr(uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) {
    if (i) s += ',';
    s += std::to_string(b);
  }
  return s + "]";
}

DisclosedRecord record(uint64_t height, uint32_t index, std::string role, FieldMap fields) {
  DisclosedRecord r;
  r.height = height;
  r.index = index;
  r.kind = "Send";
  r.role = std::move(role);
  r.fields = std::move(fields);
  // Leaf and proof come from no tree; two siblings just fit a total of 4. The leaf depends on
  // index alone, so records with index 0 at heights 4 and 6 both get bytes of 1.
  r.leaf = filled(static_cast<uint8_t>(index + 1));
  r.proof = {index, 4, {filled(8), filled(9)}};
  return r;
}

SealBody body() {
  SealBody b;
  b.order_id = filled(0x0a);
  b.order_digest = filled(1);
  b.packet_root = filled(2);
  b.court_root = filled(3);
  b.constitution_hash = filled(4);
  b.issued_ts = 1200;
  b.expires_ts = 1500;
  // The inner quotes check that text is escaped inside the signed bytes.
  b.jurisdiction = "DK/Skat \"Nord\"";
  b.purpose = Purpose::Audit;
  b.records = 1;
  b.redacted_fields = 2;
  b.viewing_grants = 1;
  return b;
}

// Member order, spacing and number form are all part of the signed message, so changing one of
// them means that signatures over the old bytes no longer match.
const std::string kBodyJson = R"({"schema":"ormek-court/disclosure/v3","order_id":)" + arr(10) +
                              R"(,"order_digest":)" + arr(1) + R"(,"packet_root":)" + arr(2) +
                              R"(,"court_root":)" + arr(3) + R"(,"constitution_hash":)" + arr(4) +
                              R"(,"issued_ts":1200,"expires_ts":1500,"jurisdiction":"DK/Skat \"Nord\"",)"
                              R"("purpose":"Audit","records":1,"redacted_fields":2,"viewing_grants":1})";

TEST(Packet, SigningBytesAreTheBodyJson) { EXPECT_EQ(SealBody::signing_bytes(body()), kBodyJson); }

// With no records there are no leaves to fold, so the root is a hash over a 27-byte label and the
// 32-byte order id. This keeps the empty packets of two orders apart, which the zero root of an
// empty tree could not do.
TEST(Packet, EmptyPacketRootMatchesB3sum) {
  // b3sum of the 59 bytes "ormek-court-empty-packet-v1" || 32 bytes 0x0a.
  EXPECT_EQ(hex(DisclosurePacket::packet_root_for(filled(0x0a), {})),
            "25e0be0fbfb4649273ce080f0f612c6d2c18257b3828e60011a7031cdb033590");
  EXPECT_NE(DisclosurePacket::packet_root_for(filled(0x0b), {}), DisclosurePacket::packet_root_for(filled(0x0a), {}));
}

TEST(Packet, RootOverRecordLeavesInOrder) {
  // A single record's leaf is the root as it stands: unlike in the empty case, the order id has no
  // part in it.
  const std::vector<DisclosedRecord> one = {record(1, 0, "sender", {})};
  EXPECT_EQ(DisclosurePacket::packet_root_for(filled(0x0a), one), DisclosedRecord::record_leaf(one[0]));
  std::vector<DisclosedRecord> two = {record(1, 0, "sender", {}), record(1, 1, "sender", {})};
  const Hash32 r = DisclosurePacket::packet_root(two);
  EXPECT_EQ(r, merkle::node(DisclosedRecord::record_leaf(two[0]), DisclosedRecord::record_leaf(two[1])));
  std::swap(two[0], two[1]);
  EXPECT_NE(DisclosurePacket::packet_root(two), r);
}

TEST(Packet, JsonForm) {
  DisclosurePacket p;
  p.order.id = filled(0x0a);
  p.order.request.jurisdiction = {"DK", "Skat"};
  p.order.request.scope.kinds = {0};
  p.order.issued_height = 5;
  p.records.push_back(record(5, 0, "sender", {{"to", "pseud:000000000000000000000000"}, {"token", "t,1"}}));
  // "to" stays in fields as a pseudonym while "amount" is absent from them; both are listed here,
  // so the summary counts 2. This list keeps its given order, whereas fields come out sorted by
  // key.
  p.records[0].redacted = {"to", "amount"};
  // Must follow the edits to the records, because the counts are taken from them here.
  // first_height and last_height come from the record (5), while from_height and to_height stay 0
  // like the order's scope.
  p.summary = summarize(p.order, p.records);
  p.viewing_grants = {{hex(filled(0xab)), hex(filled(0xcd))}};
  p.seal.body = body();
  p.seal.court_pubkey_hex = "0a0b";
  p.seal.sig_hex = "0c0d";
  const std::string want =
      R"({"schema":"ormek-court/disclosure/v3","order":{"id":)" + arr(10) +
      R"(,"request":{"jurisdiction":{"country":"DK","authority":"Skat"},"purpose":"Tax","scope":{"subjects":[],)"
      R"("kinds":[0],"from_height":0,"to_height":0,"tokens":null},"key_kind":null,"reason":"","requested_ts":0,)"
      R"("ttl_secs":0},"case":null,"issued_height":5,"issued_ts":0,"expires_ts":0,"panel":[],"votes_for":0,)"
      R"("minimization":{"reveal_counterparties":false,"reveal_amounts":false,"carry_full_event":false}},)"
      R"("records":[{"height":5,"index":0,"kind":"Send","tag":0,"role":"sender","fields":{"to":)"
      R"("pseud:000000000000000000000000","token":"t,1"},"redacted":["to","amount"],"leaf":)" +
      arr(1) + R"(,"proof":{"index":0,"total":4,"siblings":[)" + arr(8) + "," + arr(9) +
      R"(]},"full_event":null}],"summary":{"records":1,"redacted_fields":2,"subjects":0,"from_height":0,)"
      R"("to_height":0,"first_height":5,"last_height":5,"per_token":{"t,1":{"received":"0","sent":"0","fees":"0",)"
      R"("mined":"0","welfare":"0","bank_in":"0","bank_out":"0"}},"per_kind":{"Send":1},"attested_empty":false},)"
      R"("viewing_grants":[{"subject":")" +
      hex(filled(0xab)) + R"(","viewing_key_hex":")" + hex(filled(0xcd)) + R"("}],"seal":{"body":)" + kBodyJson +
      R"(,"court_pubkey_hex":"0a0b","sig_hex":"0c0d"}})";
  const std::string got = packet_json(p);
  EXPECT_EQ(got, want);
  // The "body" member is, byte for byte, the signed message.
  EXPECT_NE(got.find("\"body\":" + SealBody::signing_bytes(p.seal.body) + ","), std::string::npos);
  // Empty lists must be written as [] and not left out or set to null. The summary still holds the
  // old counts, which these two searches do not look at.
  p.records.clear();
  p.viewing_grants.clear();
  EXPECT_NE(packet_json(p).find(R"("records":[],"summary")"), std::string::npos);
  EXPECT_NE(packet_json(p).find(R"("viewing_grants":[],"seal")"), std::string::npos);
}

TEST(Packet, TaxCsv) {
  DisclosurePacket p;
  EXPECT_EQ(DisclosurePacket::tax_csv(p), "height,index,kind,role,token,amount,fee,counterparty,leaf\n");
  // The role picks the counterparty column: sender and treasury show to, recipient shows from, and
  // miner shows nothing even with both set. A missing field leaves its column empty. Rows keep the
  // packet's order, so index 3 of height 6 stays ahead of index 0.
  p.records = {
      record(4, 0, "sender", {{"token", "T"}, {"amount", "5"}, {"fee", "1"}, {"to", "B"}, {"from", "A"}}),
      record(4, 1, "recipient", {{"token", "T"}, {"amount", "7"}, {"to", "A"}, {"from", "C,D"}}),
      record(5, 2, "treasury", {{"to", "R"}, {"from", "A"}}),
      record(6, 3, "sender", {{"token", "T"}}),
      record(6, 0, "miner", {{"amount", "3"}, {"to", "X"}, {"from", "Y"}}),
  };
  const std::string want = "height,index,kind,role,token,amount,fee,counterparty,leaf\n"
                           "4,0,Send,sender,T,5,1,B," + hex(filled(1)) + "\n"
                           "4,1,Send,recipient,T,7,,C,D," + hex(filled(2)) + "\n"
                           "5,2,Send,treasury,,,,R," + hex(filled(3)) + "\n"
                           "6,3,Send,sender,T,,,," + hex(filled(4)) + "\n"
                           "6,0,Send,miner,,3,,," + hex(filled(1)) + "\n";
  EXPECT_EQ(DisclosurePacket::tax_csv(p), want);
}

}  // namespace
}  // namespace ormek_court
