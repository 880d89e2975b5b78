// The packet store, share links and the live lookup behind them, on packets made by hand
// (no seal), and the export through the court with real seals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "court_support.hpp"
#include "ormek_court/constitution.hpp"

namespace ormek_api::court::test {
namespace {

// Makes an unsigned packet by hand: each byte argument fills a whole 32-byte hash, so order 1 and
// root 0x10 are easy to tell apart. The default expiry is the largest uint64, which keeps the real
// clock from ending tests that are not about expiry. The scope covers heights 5 to 9 and gets a
// second subject, 0xA0, below the 0xA1 given to tax_scope, so a test can see which of the two a
// lookup reports.
DisclosurePacket packet(uint8_t order, uint8_t root, uint64_t expires = UINT64_MAX, size_t records = 0) {
  DisclosurePacket p;
  p.order.id = filled(order);
  p.order.expires_ts = expires;
  p.order.request.purpose = ormek_court::Purpose::Tax;
  p.order.request.scope = ormek_court::disclosure::tax_scope(filled(0xA1), 5, 9);
  p.order.request.scope.subjects.insert(filled(0xA0));
  p.seal.body.packet_root = filled(root);
  p.seal.body.constitution_hash = filled(0xC0);
  p.seal.court_pubkey_hex = "abcd";
  p.summary.redacted_fields = 7;
  p.records.resize(records);
  return p;
}

TEST(CourtPacketStore, OneOrderOnePacket) {
  CourtEnv env;
  auto b = make_bridge();
  // A successful store answers with the packet's root, here 0x10, and not with the order id.
  ASSERT_EQ(*b->store(packet(1, 0x10)), filled(0x10));
  // Same order, different root. The refusal names the root already held (0x10), not the one just
  // offered (0x20).
  auto again = b->store(packet(1, 0x20));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a packet for order " + hex_lower(filled(1)) + " is already held (root " +
                               hex_lower(filled(0x10)) +
                               "); refusing to replace it \xE2\x80\x94 request a fresh order instead");
  // The refused store must leave the first packet in place and still served.
  EXPECT_EQ(fetch_live(*b, hex_lower(filled(0x10)))->order.id, filled(1));
}

TEST(CourtPacketStore, The513thStoreEvictsTheFirst) {
  CourtEnv env;
  auto b = make_bridge();
  for (unsigned i = 0; i < 513; ++i) {
    DisclosurePacket p = packet(0, 0);
    // The counter is spread over two bytes of the order id because one byte would repeat after 256
    // stores, and a repeated order is refused. For example i = 300 gives bytes 44 and 1. The root
    // is set to the same value, so each packet can be looked up by a root of its own.
    p.order.id[0] = uint8_t(i);
    p.order.id[1] = uint8_t(i >> 8);
    p.seal.body.packet_root = p.order.id;
    ASSERT_TRUE(b->store(std::move(p)).ok());
  }
  // 513 stores leave 512 packets: the store makes room by dropping an old packet and does not
  // refuse the new one.
  EXPECT_EQ(b->packets().read([](const PacketStore& s) { return s.size(); }), 512u);
  Hash32 first{};
  EXPECT_EQ(fetch_live(*b, hex_lower(first)).error(),
            "no such packet: it may have expired out of the store, or the node restarted");
  EXPECT_TRUE(b->orders_by_root(first).empty());
  // The id built for i = 1. It is still held, so just the one oldest packet was dropped.
  Hash32 second{};
  second[0] = 1;
  EXPECT_EQ(b->orders_by_root(second).size(), 1u);
}

TEST(CourtPacketStore, SameRootUnderTwoOrders) {
  CourtEnv env;
  auto b = make_bridge();
  auto bank = packet(2, 0x10);
  // With no subjects in the scope, orders_by_root has no subject to report and gives nullopt for
  // this order.
  bank.order.request.scope.subjects.clear();
  ASSERT_TRUE(b->store(packet(1, 0x10)).ok());
  ASSERT_TRUE(b->store(bank).ok());
  const auto orders = b->orders_by_root(filled(0x10));
  ASSERT_EQ(orders.size(), 2u);
  // Order 2 was stored last and is listed first. The lookup by root below picks the same order.
  EXPECT_EQ(orders[0], (std::pair<Hash32, std::optional<Hash32>>{filled(2), std::nullopt}));
  // The lowest subject of the scope.
  EXPECT_EQ(orders[1], (std::pair<Hash32, std::optional<Hash32>>{filled(1), filled(0xA0)}));
  EXPECT_EQ(fetch_live(*b, hex_lower(filled(0x10)))->order.id, filled(2));
  // Order 9 was never stored. An unknown id in the list does not make the removal fail, and order
  // 2 is still removed, after which the root leads back to order 1.
  const Hash32 gone[] = {filled(2), filled(9)};
  EXPECT_TRUE(b->remove_packets(gone));
  EXPECT_EQ(fetch_live(*b, hex_lower(filled(0x10)))->order.id, filled(1));
}

TEST(CourtPacketStore, PoisonedLocks) {
  CourtEnv env;
  auto b = make_bridge();
  b->store_seq_for_test().poison_for_test();
  // The clock stands in for the sequence.
  ASSERT_TRUE(b->store(packet(1, 0x10)).ok());
  // The store holds one packet, so begin() is that packet. A sequence number above a billion can
  // only be seconds since 1970, not a count of stores.
  EXPECT_GT(b->packets().read([](const PacketStore& s) { return s.begin()->second.seq; }).value(), 1'000'000'000u);
  b->packets().poison_for_test();
  // With the packet map poisoned, storing reports the lock by name, while the readers below answer
  // as if nothing were held: an empty list, false, and the ordinary "no such packet" text.
  EXPECT_EQ(b->store(packet(2, 0x11)).error(), "packet store poisoned");
  EXPECT_TRUE(b->orders_by_root(filled(0x10)).empty());
  EXPECT_FALSE(b->remove_packets({}));
  EXPECT_EQ(fetch_live(*b, hex_lower(filled(0x10))).error(),
            "no such packet: it may have expired out of the store, or the node restarted");
}

TEST(CourtLiveLookup, ChecksInOrder) {
  CourtEnv env;
  auto b = make_bridge();
  // The root byte 0xAB has letters in its hex form, so the upper-case variant below really differs
  // from the lower-case one.
  ASSERT_TRUE(b->store(packet(1, 0xAB, 1000)).ok());
  const std::string root = hex_lower(filled(0xAB));
  std::string upper = root;
  for (auto& c : upper) c = char(std::toupper(c));
  // The packet expires at 1000, so 999 is the last second in which it is served.
  b->set_clock_for_test([] { return 999; });
  // Each case pairs a text with the error expected, where an empty error means the packet is
  // found. Hex digits may be in either case, but the prefix must be a lower-case 0x. Lengths of 63
  // and 65 digits are refused as malformed, before the search that would say "no such packet".
  const std::pair<std::string, std::string> cases[] = {
      {root, ""},
      {"0x" + upper, ""},
      {"0X" + root, "packet root must be 64 hex"},
      {root.substr(1), "packet root must be 64 hex"},
      {root + "0", "packet root must be 64 hex"},
      {hex_lower(filled(0xAC)), "no such packet: it may have expired out of the store, or the node restarted"},
  };
  for (const auto& [text, error] : cases) {
    auto got = fetch_live(*b, text);
    EXPECT_EQ(got.ok() ? std::string() : got.error(), error) << text;
  }
  // The expiry second itself is already too late: 1000 against 1000 is refused.
  b->set_clock_for_test([] { return 1000; });
  EXPECT_EQ(fetch_live(*b, root).error(),
            "Art. XI: this disclosure expired at 1000 (now 1000). The link is dead; a new order is required.");
  // The clock goes back to a live second so that expiry cannot be the reason for the refusal that
  // follows. If the court cannot be read, the packet is not served.
  b->set_clock_for_test([] { return 999; });
  b->court().poison_for_test();
  EXPECT_EQ(fetch_live(*b, root).error(), "court lock poisoned");
}

TEST(CourtLiveLookup, ARevokedOrderIsRefusedWhileItsPacketIsHeld) {
  CourtEnv env;
  auto b = make_bridge();
  ASSERT_TRUE(b->store(packet(1, 0xAB)).ok());
  // The revocation names the order, while the link names the root, so the lookup has to go from
  // the packet found to its order before it can refuse.
  b->court().write([](SupremeCourt& c) { (void)c.revoke_disclosure(filled(1), "subject asked", 0); });
  EXPECT_EQ(fetch_live(*b, hex_lower(filled(0xAB))).error(),
            "this disclosure was revoked by the court; the link no longer serves");
}

TEST(CourtLinks, TheLinkRecordByteForByte) {
  const auto p = packet(1, 0xAB, 5000, 2);
  // Both trailing slashes of the base are dropped before the path is added. The last argument is
  // the current time: 5000 - 4000 leaves 1000 seconds. The heights 5 and 9 come from the packet's
  // scope.
  const auto link = build_link("https://node.example//", p, true, 4000);
  const std::string r = hex_lower(filled(0xAB));
  EXPECT_EQ(shapes::to_json_text(link),
            "{\"packet_root\":\"" + r + "\",\"order_id\":\"" + hex_lower(filled(1)) +
                "\",\"share_url\":\"https://node.example/v1/court/packet/" + r +
                "\",\"csv_url\":\"https://node.example/v1/court/packet/" + r +
                "/csv\",\"verify_url\":\"https://node.example/v1/court/packet/" + r +
                "/verify\",\"records\":2,\"attested_empty\":false,\"redacted_fields\":7,"
                "\"counterparties_in_clear\":true,\"expires_ts\":5000,\"expires_in_secs\":1000,\"from_height\":5,"
                "\"to_height\":9,\"purpose\":\"Tax\",\"court_pubkey\":\"abcd\",\"constitution_hash\":\"" +
                hex_lower(filled(0xC0)) +
                "\",\"warning\":\"Anyone holding this link can read the packet until it expires or is revoked. "
                "Share it like the file itself, not like a password-protected page.\"}");
  // An empty base gives links that are relative to the host. Having no records is stated openly as
  // attested_empty, and a clock of 6000, past the expiry of 5000, leaves 0 seconds instead of
  // wrapping round.
  const auto empty = build_link("", packet(1, 0xAB, 5000, 0), false, 6000);
  EXPECT_TRUE(empty.attested_empty);
  EXPECT_EQ(empty.records, 0u);
  EXPECT_EQ(empty.expires_in_secs, 0u);
  EXPECT_EQ(empty.share_url, "/v1/court/packet/" + r);
  // A clock before 1970 reads 0: the whole lifetime remains.
  EXPECT_EQ(build_link("", p, false, 0).expires_in_secs, 5000u);
}

// ---- the export, with the real seal (one key pair for the binary, few signatures)

ormek_court::DisclosureRequest tax_request(const Hash32& subject, uint64_t from, uint64_t to, uint64_t now) {
  ormek_court::DisclosureRequest r;
  r.jurisdiction = {"self", "self-disclosure"};
  r.purpose = ormek_court::Purpose::Tax;
  r.scope = ormek_court::disclosure::tax_scope(subject, from, to);
  r.reason = "tests";
  // Callers pass the same time that the bridge's clock shows, so a ttl of 3600 comes out as
  // exactly 3600 seconds left on the link.
  r.requested_ts = now;
  r.ttl_secs = 3600;
  return r;
}

TEST(CourtExport, SealsStoresAndLinksAPacket) {
  CourtEnv env;
  // Set before the bridge is made, since make_bridge builds it from the current environment. It
  // wins over the default base that make_bridge supplies.
  env.set("ORMEK_COURT_PUBLIC_BASE", "http://node.test/");
  auto b = make_bridge(true);
  // A fixed clock, equal to the request's own time, keeps the remaining lifetime exact and lets
  // the second export below fall in the same second.
  b->set_clock_for_test([] { return 1'800'000'000; });
  const Hash32 me = filled(0xA1);
  // Four blocks of three sends from the subject give the 12 records expected in the link.
  for (uint64_t h = 1; h <= 4; ++h) ASSERT_TRUE(record(*b, h, 3, me));
  const auto request = tax_request(me, 1, 4, 1'800'000'000);

  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, export_through_court(b, request, std::nullopt, false), boost::asio::use_future);
  // Runs the coroutine on this thread and returns when no work is left, so it must come before
  // fut.get(), which would otherwise wait for a result nobody produces.
  io.run();
  const vesk_http::Response answer = fut.get();
  ASSERT_EQ(error_of(answer), "") << answer.body;
  const auto link = data_of(answer).as_object();
  const std::string root(link.at("packet_root").as_string());
  EXPECT_EQ(std::string(link.at("share_url").as_string()), "http://node.test/v1/court/packet/" + root);
  EXPECT_EQ(link.at("records").as_int64(), 12);
  EXPECT_EQ(link.at("expires_in_secs").as_int64(), 3600);
  EXPECT_EQ(std::string(link.at("constitution_hash").as_string()), ormek_court::constitution_hash_hex());

  // The packet is stored and served; the docket holds the order at the range's last height.
  auto live = fetch_live(*b, root);
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_EQ(live->records.size(), 12u);
  EXPECT_EQ(b->orders_by_root(*hex32(root)).size(), 1u);
  b->court().read([&](const SupremeCourt& c) {
    const auto& entries = c.docket().entries();
    EXPECT_EQ(std::string(entries.back().event.kind()), "DisclosureExported");
    EXPECT_EQ(entries.back().ts, 4u);
  });

  // The same request in the same second: the same order id, nothing replaced.
  auto second = export_job(b, request, std::nullopt, false);
  // export_job is called directly here, without the coroutine, and reports the refusal as an error
  // value.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().starts_with("a packet for order ")) << second.error();
}

TEST(CourtExport, RefusalsPassThrough) {
  CourtEnv env;
  auto b = make_bridge();
  ASSERT_TRUE(record(*b, 1));
  // A reversed range: the court's own text, unchanged.
  EXPECT_EQ(export_job(b, tax_request(filled(0xA1), 5, 1, now_s()), std::nullopt, false).error(),
            "scope is empty: to_height < from_height");
  // A court without a seal key cannot seal: the order it granted stays on the docket,
  // nothing is stored.
  const auto before = *b->court().read([](const SupremeCourt& c) { return c.docket().size(); });
  // The range 1 to 1 is held by the archive, so the request gets as far as sealing and fails there
  // on the empty key.
  auto unsealed = export_job(b, tax_request(filled(0xA1), 1, 1, now_s()), std::nullopt, false);
  ASSERT_FALSE(unsealed.ok());
  EXPECT_EQ(unsealed.error(), "seal invalid: SQIsign: pk must be 129 bytes (Level 5), got 0");
  // A failed seal is an ordinary error: it must not leave the court's lock poisoned for later
  // callers.
  EXPECT_FALSE(b->court().poisoned());
  b->court().read([&](const SupremeCourt& c) {
    // The size taken before the export is also the index of the first entry added by it, so this
    // check must pass before that index is read.
    ASSERT_GT(c.docket().size(), before);
    EXPECT_EQ(std::string(c.docket().entries()[before].event.kind()), "DisclosureOrdered");
    EXPECT_EQ(c.orders().size(), 1u);
  });
  EXPECT_EQ(b->packets().read([](const PacketStore& p) { return p.size(); }), 0u);
  b->court().poison_for_test();
  EXPECT_EQ(export_job(b, tax_request(filled(0xA1), 1, 1, now_s()), std::nullopt, false).error(),
            "court lock poisoned");
}

}  // namespace
}  // namespace ormek_api::court::test
