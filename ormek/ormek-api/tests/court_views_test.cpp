// The court's read views: status, constitution, bench, precedents, roots, docket, and
// the packet as JSON and CSV, called as the router calls them and over HTTP.
#include <gtest/gtest.h>

#include "court_support.hpp"
#include "ormek_court/constitution.hpp"
#include "support.hpp"

namespace ormek_api::court::test {
namespace {

namespace json = boost::json;
using ormek_court::Rank;

// Copies a JSON string out as std::string. as_string throws for any other kind, so a null or a
// number in the field fails the test instead of comparing as empty text.
std::string text(const json::value& v) { return std::string(v.as_string()); }

TEST(CourtStatusView, AFreshCourt) {
  CourtEnv env;
  auto b = make_bridge();
  const auto r = court_status(*b);
  EXPECT_EQ(r.status, 200u);
  const auto body = body_json(r).as_object();
  EXPECT_EQ(body.at("ok"), true);
  const auto d = body.at("data").as_object();
  // Boost.JSON objects keep insertion order, so comparing the key list fixes the order of the
  // fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "constitution_version", "constitution_hash", "articles", "court_root", "docket_entries",
                      "docket_head", "docket_root", "bench_size", "live_precedents", "open_cases", "court_pubkey",
                      "seal", "archive_from", "archive_to", "archive_blocks", "archive_contiguous", "archive_gaps",
                      "archive_empty_blocks", "archive_capacity", "packets_held", "named_seats", "derived_seats",
                      "honoured", "committed_on_chain", "notes"}));
  EXPECT_EQ(d.at("constitution_version"), 3);
  EXPECT_EQ(d.at("articles"), 12);
  EXPECT_EQ(text(d.at("constitution_hash")), ormek_court::constitution_hash_hex());
  // With no blocks held the bounds are null, not 0, because 0 would read as a height. The counts
  // are 0, and an archive with nothing in it counts as contiguous.
  EXPECT_TRUE(d.at("archive_from").is_null());
  EXPECT_TRUE(d.at("archive_to").is_null());
  EXPECT_EQ(d.at("archive_blocks"), 0);
  EXPECT_EQ(d.at("archive_gaps"), 0);
  EXPECT_EQ(d.at("archive_empty_blocks"), 0);
  EXPECT_EQ(d.at("archive_contiguous"), true);
  // One entry more than the three seats. The docket test below, which sets ORMEK_COURT_SEAL_SEED,
  // starts from three appointments alone.
  EXPECT_EQ(d.at("docket_entries"), 4);
  EXPECT_EQ(d.at("bench_size"), 3);
  EXPECT_EQ(text(d.at("seal")), "derived");
  EXPECT_EQ(d.at("derived_seats"), 3);
  EXPECT_EQ(d.at("honoured").as_array().size(), 0u);
  EXPECT_EQ(d.at("committed_on_chain"), false);
  const auto& notes = d.at("notes").as_array();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(text(notes[0]),
            "court_root is computed and served but NOT yet committed into contract_state_root; that changes what the "
            "producer emits and needs an operator decision.");
  EXPECT_EQ(text(notes[1]), "The docket and the block archive are in memory: a node restart empties both.");
  EXPECT_EQ(text(notes[2]),
            "A share link is a bearer capability. Anyone holding the URL can read the packet until it expires or is "
            "revoked.");
  EXPECT_EQ(text(notes[3]),
            "An all-zero event_log_root means the block carried NO events. Two witnesses agreeing on it is not "
            "evidence: every empty block has that same root. Cross-check agreement counts only on heights where "
            "events > 0.");
  // The expected head and root are taken from the court itself under its read lock. Nothing writes
  // to the court after the status answer, so both sides describe the same state.
  b->court().read([&](const SupremeCourt& c) {
    EXPECT_EQ(text(d.at("docket_head")), hex_lower(c.docket().entries().back().leaf));
    EXPECT_EQ(text(d.at("court_root")), hex_lower(c.court_root()));
  });
}

TEST(CourtStatusView, ArchiveFiguresHonoursAndPoison) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", std::string(64, '7'));
  // One wallet is named for the bench and also honoured. The bench is still filled up to three
  // seats, which gives one named and two derived.
  env.set("ORMEK_COURT_BENCH", hex_lower(filled(0x21)));
  env.set("ORMEK_COURT_HONOURS", hex_lower(filled(0x21)));
  auto b = make_bridge();
  // Heights 10 and 11, and then 14, leave 12 and 13 out: three blocks, two gaps, not contiguous.
  // Block 14 carries no events and is the one empty block.
  for (uint64_t h : {10, 11}) ASSERT_TRUE(record(*b, h));
  ASSERT_TRUE(b->record_block(14, Hash32{}, {}));
  auto d = data_of(court_status(*b)).as_object();
  EXPECT_EQ(d.at("archive_from"), 10);
  EXPECT_EQ(d.at("archive_to"), 14);
  EXPECT_EQ(d.at("archive_blocks"), 3);
  EXPECT_EQ(d.at("archive_gaps"), 2);
  EXPECT_EQ(d.at("archive_contiguous"), false);
  EXPECT_EQ(d.at("archive_empty_blocks"), 1);
  EXPECT_EQ(text(d.at("seal")), "operator");
  EXPECT_EQ(d.at("named_seats"), 1);
  EXPECT_EQ(d.at("derived_seats"), 2);
  EXPECT_EQ(d.at("honoured"), json::array({json::string(hex_lower(filled(0x21)))}));
  // Replacing the empty block by one with events keeps the empty count right.
  ASSERT_TRUE(record(*b, 14));
  // Height 14 was counted as empty before and now holds one send, so the count must go from 1 to
  // 0. Counting only on insertion, without taking the replaced block off, would leave it at 1.
  EXPECT_EQ(data_of(court_status(*b)).at("archive_empty_blocks"), 0);

  // A poisoned archive or packet store reads as empty; a poisoned court refuses.
  b->archive_for_test().poison_for_test();
  b->packets().poison_for_test();
  // The status still answers here, since only the archive and the packet store are poisoned and
  // the court can be read.
  d = data_of(court_status(*b)).as_object();
  EXPECT_TRUE(d.at("archive_from").is_null());
  EXPECT_EQ(d.at("archive_blocks"), 0);
  EXPECT_EQ(d.at("packets_held"), 0);
  b->court().poison_for_test();
  const auto r = court_status(*b);
  // A refusal by the court travels as HTTP 200 with ok set to false, an error text and a
  // timestamp, but without a data field. Callers have to look at ok, not at the status code.
  EXPECT_EQ(r.status, 200u);
  const auto o = body_json(r).as_object();
  EXPECT_EQ(o.at("ok"), false);
  EXPECT_EQ(text(o.at("error")), "court lock poisoned");
  EXPECT_FALSE(o.contains("data"));
  EXPECT_TRUE(o.contains("ts"));
  EXPECT_EQ(error_of(court_bench(*b)), "court lock poisoned");
  EXPECT_EQ(error_of(court_precedents(*b)), "court lock poisoned");
  EXPECT_EQ(error_of(court_docket(*b, get(""))), "court lock poisoned");
  // The constitution view takes no bridge, so a poisoned court cannot stop it.
  EXPECT_EQ(data_of(court_constitution()).at("version"), 3);
}

TEST(CourtConstitutionView, TwelveArticles) {
  const auto d = data_of(court_constitution()).as_object();
  EXPECT_EQ(d.at("version"), 3);
  EXPECT_EQ(text(d.at("hash")), ormek_court::constitution_hash_hex());
  const auto& a = d.at("articles").as_array();
  const char* numerals[] = {"I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X", "XI", "XII"};
  ASSERT_EQ(a.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(text(a[i].at("numeral")), numerals[i]);
  // One whole article is compared as text, which fixes the field order and the wording. Index 5 is
  // article VI.
  EXPECT_EQ(json::serialize(a[5]),
            R"({"numeral":"VI","name":"RightOfAppeal","text":"Right of appeal. Any ruling may be appealed once, to the full bench."})");
  EXPECT_EQ(text(a[9].at("text")), "Fail loud. A refusal names its Article.");
}

TEST(CourtBenchView, MembersRanksAndCredentials) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", std::string(64, '7'));
  auto b = make_bridge();
  auto d = data_of(court_bench(*b)).as_object();
  // The key must be present and null when nobody is chief. Testing for the key first keeps at()
  // from throwing if the field is left out.
  EXPECT_TRUE(d.contains("chief") && d.at("chief").is_null());

  // The wallets are given in the order 3, 2, 1, 4, so the ascending order checked below cannot
  // come from the order of the list.
  env.set("ORMEK_COURT_BENCH", hex_lower(filled(0x03)) + ":clerk," + hex_lower(filled(0x02)) + ":advocate," +
                                   hex_lower(filled(0x01)) + ":magistrate," + hex_lower(filled(0x04)) + ":chief");
  // The bench is read from the environment when the bridge is made, so a new bridge is needed for
  // the new list to count.
  b = make_bridge();
  d = data_of(court_bench(*b)).as_object();
  EXPECT_EQ(text(d.at("chief")), hex_lower(filled(0x04)));
  const auto& m = d.at("members").as_array();
  // The size field is checked against the length of the list, which also holds the derived seats
  // after the four named ones.
  ASSERT_EQ(m.size(), size_t(d.at("size").as_int64()));
  // Ascending wallet bytes: 0x01.., 0x02.., 0x03.., 0x04.., then the derived seats.
  EXPECT_EQ(json::serialize(m[0]),
            "{\"wallet\":\"" + hex_lower(filled(0x01)) +
                "\",\"rank\":\"Magistrate\",\"may_sit\":true,\"credentials\":[\"Course(ConstitutionalCode)\","
                "\"Course(Evidence)\",\"Course(DisclosureLaw)\",\"Course(PrivacyDoctrine)\",\"Course(MonetaryLaw)\","
                "\"BarAdmitted\"],\"panels_sat\":0,\"upheld\":0,\"reversed\":0,\"upheld_bps\":10000}");
  // Advocates and clerks are listed among the members but may not sit, unlike the magistrate
  // before them. That magistrate has sat on no panel and still shows 10000 basis points upheld, so
  // a record without cases reads as 100 percent.
  EXPECT_EQ(text(m[1].at("rank")), "Advocate");
  EXPECT_EQ(m[1].at("may_sit"), false);
  EXPECT_EQ(text(m[2].at("rank")), "Clerk");
  EXPECT_EQ(m[2].at("may_sit"), false);
  EXPECT_EQ(text(m[3].at("rank")), "Chief Justice");
  b->court().read([&](const SupremeCourt& c) { EXPECT_EQ(text(d.at("bench_root")), hex_lower(c.bench().root())); });
}

TEST(CourtPrecedentsView, LiveAndOverruled) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", std::string(64, '7'));
  const Hash32 j[] = {filled(0x41), filled(0x42), filled(0x43)};
  // Three named justices, so the test knows every wallet it needs for the votes on the appeal.
  env.set("ORMEK_COURT_BENCH", hex_lower(j[0]) + "," + hex_lower(j[1]) + "," + hex_lower(j[2]));
  auto b = make_bridge();
  EXPECT_EQ(data_of(court_precedents(*b)), json::array());
  const Hash32 plaintiff = filled(0x50);
  Hash32 ruling{};
  b->court().write([&](SupremeCourt& c) {
    // The case goes through its stages in order, with heights 7 to 10: filed and heard at 7, ruled
    // at 8, appealed at 9, decided at 10. Each stage needs the id or the panel from an earlier
    // one. A failed ASSERT leaves only this lambda, and the test goes on below it.
    auto id = c.file_case(plaintiff, std::nullopt, ormek_court::Article::RightOfAppeal, "claim", 7);
    ASSERT_TRUE(id.ok());
    auto panel = c.hear(*id, 3, 7);
    ASSERT_TRUE(panel.ok());
    // The court picks the panel, so the votes are built from the wallets that hear() returned and
    // not from the list j.
    std::vector<ormek_court::Vote> votes;
    for (const auto& w : *panel) votes.push_back({w, true});
    auto r = c.rule(*id, ormek_court::Verdict::Upheld, "the holding", votes, {}, 8);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ruling = *r;
    ASSERT_TRUE(c.appeal(*id, plaintiff, 9).ok());
    // The appeal is voted on by all three named justices. A true vote here counts towards
    // overturning the ruling, as the precedent is no longer live afterwards.
    std::vector<ormek_court::Vote> reverse;
    for (const auto& w : j) reverse.push_back({w, true});
    auto d = c.decide_appeal(*id, reverse, "overruled", 10);
    ASSERT_TRUE(d.ok()) << d.error().text();
  });
  const auto list = data_of(court_precedents(*b)).as_array();
  ASSERT_GE(list.size(), 1u);
  // The ruling is searched for by its id, since the list may hold other precedents. This flag
  // makes the test fail if the loop never finds it.
  bool seen = false;
  for (const auto& p : list) {
    if (text(p.at("ruling")) != hex_lower(ruling)) continue;
    seen = true;
    EXPECT_EQ(text(p.at("article")), "VI");
    EXPECT_EQ(text(p.at("holding")), "the holding");
    // The height of the ruling, 8, and not that of the filing (7) or of the appeal's decision
    // (10). An overruled precedent stays in the list, with live set to false and the overruling
    // one named.
    EXPECT_EQ(p.at("set_height"), 8);
    EXPECT_EQ(p.at("live"), false);
    EXPECT_TRUE(p.at("overruled_by").is_string());
  }
  EXPECT_TRUE(seen);
}

// ---- roots

TEST(CourtRootsView, WindowsAndRefusals) {
  CourtEnv env;
  auto b = make_bridge();
  EXPECT_EQ(error_of(court_roots(*b, get("height=5"))), "this node holds no blocks yet, so it can witness nothing");
  // Fills heights 100 to 199 without a gap. Multiples of ten are recorded as empty blocks with a
  // zero root, the others get h % 3 sends. That can also be none: height 111 goes through record()
  // with zero sends.
  for (uint64_t h = 100; h <= 199; ++h) ASSERT_TRUE(h % 10 ? record(*b, h, unsigned(h % 3)) : b->record_block(h, Hash32{}, {}));
  struct Case {
    std::string query;
    std::string error;  // empty: answered
    size_t roots, missing;
    // The first height in roots, or the first in missing when no roots are expected.
    uint64_t first = 0;
  };
  const std::string max = std::to_string(UINT64_MAX);
  // A given height wins over from and to, even a reversed pair. A missing bound comes from the
  // archive, so from=250 meets to=199 and is refused. Heights 0 to 511 are exactly 512: 100 found,
  // and 100 below plus 312 above are missing. From 0 to the largest uint64 is 2^64 heights, one
  // more than a uint64 holds, so the count needs a wider type. A window ending at that largest
  // height must stop there without wrapping. %2B decodes to a plus sign, which the number parser
  // accepts.
  const Case cases[] = {
      {"", "", 100, 0, 100},
      {"height=50", "", 0, 1, 50},
      {"height=50&from=9&to=1", "", 0, 1, 50},
      {"from=150", "", 50, 0, 150},
      {"from=250", "to is below from", 0, 0},
      {"from=0&to=511", "", 100, 412, 100},
      {"from=0&to=512", "at most 512 heights per call, asked for 513", 0, 0},
      {"from=0&to=" + max, "at most 512 heights per call, asked for 18446744073709551616", 0, 0},
      {"height=" + max, "", 0, 1, UINT64_MAX},
      {"from=" + std::to_string(UINT64_MAX - 511) + "&to=" + max, "", 0, 512, UINT64_MAX - 511},
      {"to=%2B150&other=x", "", 51, 0, 100},
  };
  for (const auto& c : cases) {
    const auto r = court_roots(*b, get(c.query));
    EXPECT_EQ(r.status, 200u) << c.query;
    EXPECT_EQ(error_of(r), c.error) << c.query;
    if (!c.error.empty()) continue;
    const auto d = data_of(r).as_object();
    EXPECT_EQ(d.at("roots").as_array().size(), c.roots) << c.query;
    EXPECT_EQ(d.at("missing").as_array().size(), c.missing) << c.query;
    EXPECT_EQ(d.at("archive_from"), 100);
    EXPECT_EQ(d.at("archive_to"), 199);
    const auto& first = c.roots ? d.at("roots").at(0).at("height") : d.at("missing").at(0);
    // The largest uint64 does not fit a signed 64-bit number, so the height is converted with
    // to_number instead of being read as int64.
    EXPECT_EQ(first.to_number<uint64_t>(), c.first) << c.query;
  }
  // The framework's refusals, before the handler.
  const std::pair<std::string, std::string> bad[] = {
      {"from=abc", "invalid digit found in string"},
      {"from=", "cannot parse integer from empty string"},
      {"from=1&from=2", "duplicate field `from`"},
      {"height=-1", "invalid digit found in string"},
      {"to=18446744073709551616", "number too large to fit in target type"},
  };
  // A query that does not parse gets status 400 and plain text, while the handler's own refusals
  // above get 200 and the JSON envelope. An empty from= is an error and is not treated as an
  // absent one, and 18446744073709551616 is one above the largest uint64.
  for (const auto& [q, why] : bad) {
    const auto r = court_roots(*b, get(q));
    EXPECT_EQ(r.status, 400u) << q;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + why) << q;
  }
  // One row byte for byte, and the note.
  const auto d = data_of(court_roots(*b, get("from=110&to=111"))).as_object();
  // Both rows show 0 events, 110 by the rule for multiples of ten and 111 because 111 % 3 is 0.
  // The root of 111 is therefore taken from the archive and not written out here.
  EXPECT_EQ(json::serialize(d.at("roots")),
            "[{\"height\":110,\"event_log_root\":\"" + std::string(64, '0') +
                "\",\"events\":0},{\"height\":111,\"event_log_root\":\"" +
                hex_lower(b->blocks_in(111, 111)[0]->root) + "\",\"events\":0}]");
  EXPECT_EQ(text(d.at("node")), "unknown");
  // The answer is the envelope around the RootsView record's own encoding, byte for byte.
  {
    // The node name contains a quote and a backslash, so the answer matches only if the view
    // escapes text in the same way as the record's own encoder.
    env.set("ORMEK_NODE_ID", "n\"1\\");
    shapes::RootsView v;
    v.node = "n\"1\\";
    v.archive_from = 100;
    v.archive_to = 199;
    for (uint64_t h = 195; h <= 199; ++h) {
      auto blk = b->blocks_in(h, h).at(0);
      v.roots.push_back({h, hex_lower(blk->root), uint32_t(blk->events.size())});
    }
    // The window 195 to 201 runs past the archive's end at 199, so its last two heights are listed
    // as missing.
    v.missing = {200, 201};
    const auto r = court_roots(*b, get("from=195&to=201"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string body = body_of(r);
    // Only the part up to the timestamp is compared, because its value changes from call to call.
    // The closing brace is checked separately.
    const std::string want = "{\"ok\":true,\"data\":" + shapes::to_json_text(v) + ",\"ts\":";
    EXPECT_EQ(body.substr(0, want.size()), want);
    EXPECT_EQ(body.back(), '}');
    // Asked again after a block landed in the window: the answer follows the archive.
    ASSERT_TRUE(record(*b, 200));
    // Height 200 moves from missing to roots with its one send, and the archive's upper bound
    // moves with it.
    v.roots.push_back({200, hex_lower(b->blocks_in(200, 200).at(0)->root), 1});
    v.archive_to = 200;
    v.missing = {201};
    const std::string again = body_of(court_roots(*b, get("from=195&to=201")));
    const std::string want2 = "{\"ok\":true,\"data\":" + shapes::to_json_text(v) + ",\"ts\":";
    EXPECT_EQ(again.substr(0, want2.size()), want2);
    ::unsetenv("ORMEK_NODE_ID");
  }
  EXPECT_EQ(text(d.at("note")),
            "Each root is what THIS node committed at that height. Ask a second, independently-operated node the same "
            "question and compare; agreement across operators is the cross-check. It is not BFT while n < 4.");
  // The bridge was made long before this, so the node name is read from the environment on each
  // call and not kept from the start.
  env.set("ORMEK_NODE_ID", "node-7");
  EXPECT_EQ(text(data_of(court_roots(*b, get(""))).at("node")), "node-7");
  // A poisoned archive reads as empty, so the answer is the same refusal as at the top of the
  // test, not an error about a lock.
  b->archive_for_test().poison_for_test();
  EXPECT_EQ(error_of(court_roots(*b, get("height=150"))), "this node holds no blocks yet, so it can witness nothing");
}

// ---- docket

TEST(CourtDocketView, SelectionLimitsAndFigures) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", std::string(64, '7'));
  auto b = make_bridge();
  const Hash32 w = filled(0x61), k = filled(0x62);
  b->court().write([&](SupremeCourt& c) {
    // Odd i charge wallet w, which gives 550 entries. Multiples of three carry case k, which gives
    // 367, the last at i = 1098. The final entry, i = 1099, belongs to w but not to k.
    for (int i = 0; i < 1100; ++i) c.record_contempt(i % 2 ? w : filled(0x63), i % 3 ? Hash32{} : k, "r", uint64_t(i));
  });
  // Three appointments come first, so entry i has sequence number 3 + i and the newest is total -
  // 1 = 1102.
  const uint64_t total = 3 + 1100;
  struct Case {
    std::string query;
    size_t listed;
    std::optional<uint64_t> newest_seq;
  };
  // Three spellings for the filters: a wallet one digit short, a valid one with the 0x prefix, and
  // a plain case id.
  const std::string w63 = hex_lower(w).substr(1), wx = "0x" + hex_lower(w), kk = hex_lower(k);
  // The default limit is 100 and larger ones are cut to 1000. A filter that is not valid hex is
  // ignored, not refused. When both are valid only the wallet counts: applying both would list 183
  // entries, the odd multiples of three, and not 550.
  const Case cases[] = {
      {"", 100, total - 1},
      {"limit=0", 0, std::nullopt},
      {"limit=5000", 1000, total - 1},
      {"limit=%2B20", 20, total - 1},
      {"wallet=" + wx + "&limit=1000", 550, total - 1},
      {"wallet=" + hex_lower(filled(0x99)), 0, std::nullopt},
      {"wallet=" + w63 + "&case=" + kk, 100, 3 + 1098},                 // bad wallet: the case filter
      {"wallet=" + wx + "&case=" + kk + "&limit=1000", 550, total - 1},  // both valid: the wallet
      {"case=" + kk.substr(2), 100, total - 1},                         // bad case: everything
      {"case=" + kk + "&limit=1000", 367, 3 + 1098},
  };
  for (const auto& c : cases) {
    const auto d = data_of(court_docket(*b, get(c.query))).as_object();
    EXPECT_EQ(d.at("total").to_number<uint64_t>(), total) << c.query;
    const auto& e = d.at("entries").as_array();
    EXPECT_EQ(e.size(), c.listed) << c.query;
    if (c.newest_seq && !e.empty()) {
      EXPECT_EQ(e[0].at("seq").to_number<uint64_t>(), *c.newest_seq) << c.query;
    }
    // Entries come newest first, with strictly falling sequence numbers. Gaps are fine, since a
    // filter leaves entries out.
    for (size_t i = 1; i < e.size(); ++i)
      EXPECT_GT(e[i - 1].at("seq").to_number<uint64_t>(), e[i].at("seq").to_number<uint64_t>());
    // The histogram covers the whole docket whatever the filter and limit, so its sum is 1103 even
    // when no entry is listed.
    uint64_t sum = 0;
    for (const auto& kv : d.at("histogram").as_object()) sum += kv.value().to_number<uint64_t>();
    EXPECT_EQ(sum, total);
    EXPECT_EQ(d.at("chain_verified"), true);
  }
  const auto d = data_of(court_docket(*b, get("limit=1"))).as_object();
  // The appointments were entered first but are printed second, so the order of the kinds is not
  // the order of the docket.
  EXPECT_EQ(json::serialize(d.at("histogram")), "{\"ContemptRecorded\":1100,\"JusticeAppointed\":3}");
  const auto& top = d.at("entries").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : top) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "height", "kind", "leaf", "event"}));
  // The time given to record_contempt, i = 1099 for the last entry, is what the view calls height.
  EXPECT_EQ(top.at("height"), 1099);
  EXPECT_EQ(text(top.at("kind")), "ContemptRecorded");
  EXPECT_EQ(text(top.at("event").at("kind")), "ContemptRecorded");
  b->court().read([&](const SupremeCourt& c) {
    EXPECT_EQ(text(d.at("head")), hex_lower(c.docket().entries().back().leaf));
    EXPECT_EQ(text(d.at("root")), hex_lower(c.docket().root()));
    // The event inside the view must be the same text that the event's own encode() gives.
    EXPECT_EQ(json::serialize(top.at("event")), c.docket().entries().back().event.encode());
  });

  const auto twice = court_docket(*b, get("limit=1&limit=2"));
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `limit`");

  // An entry altered in memory: the chain check fails, the entry is still listed.
  b->court().write([](SupremeCourt& c) {
    // Entry 5 was recorded with i = 2 and so with time 2. Changing it to 77 leaves its stored leaf
    // as it was, and the two no longer agree.
    const_cast<ormek_court::Docket&>(c.docket()).entries_for_tampering()[5].ts = 77;
  });
  // The newest 1000 entries have sequence numbers 103 to 1102, so the check of the chain runs over
  // the whole docket and not just over what is listed.
  const auto t = data_of(court_docket(*b, get("limit=1000"))).as_object();
  EXPECT_EQ(t.at("chain_verified"), false);
  EXPECT_EQ(t.at("entries").as_array().size(), 1000u);
}

// ---- packets over HTTP

TEST(CourtPacketRoutes, JsonAndCsvAnswers) {
  CourtEnv env;
  auto b = make_bridge();
  // The packet has no records and no signature. It is passed to the store as a named object
  // because it is needed again below for the expected JSON.
  DisclosurePacket p;
  p.order.id = filled(1);
  p.order.expires_ts = UINT64_MAX;
  p.seal.body.packet_root = filled(0xAB);
  ASSERT_TRUE(b->store(p).ok());
  AppState state = AppState::with_defaults(nullptr);
  state.court = b;
  ormek_api::test::TestServer server(state);
  const std::string root = hex_lower(filled(0xAB));
  std::string upper = root;
  for (auto& c : upper) c = char(std::toupper(c));

  // The root is sent in upper case behind 0x, so the route has to bring it to the stored form
  // before it finds the packet.
  auto j = ormek_api::test::http(server.port(), "GET", "/v1/court/packet/0x" + upper);
  EXPECT_EQ(j.status, 200u);
  // Both sides are parsed before they are compared, so this checks the content and not the exact
  // text.
  EXPECT_EQ(json::parse(j.body).at("data"), json::parse(ormek_court::packet_json(p)));

  auto csv = ormek_api::test::http(server.port(), "GET", "/v1/court/packet/0x" + upper + "/csv");
  EXPECT_EQ(csv.status, 200u);
  EXPECT_TRUE(csv.has_header("content-type: text/csv; charset=utf-8") ||
              csv.has_header("Content-Type: text/csv; charset=utf-8"))
      << csv.head;
  // The file name is made from the first 16 characters of the path as it was sent, with the 0x and
  // the upper case kept, and not from the normalized root.
  EXPECT_NE(csv.head.find("attachment; filename=\"ormek-disclosure-0x" + upper.substr(0, 14) + ".csv\""),
            std::string::npos)
      << csv.head;
  // A packet without records still gives the header row.
  EXPECT_EQ(csv.body, "height,index,kind,role,token,amount,fee,counterparty,leaf\n");

  // The same malformed root is reported in two ways: the JSON route answers 200 with an error in
  // the envelope, the CSV route 410 with the bare text. A client that saves the CSV can thus tell
  // a refusal from a file by the status.
  auto short_json = ormek_api::test::http(server.port(), "GET", "/v1/court/packet/" + root.substr(1));
  EXPECT_EQ(short_json.status, 200u);
  EXPECT_EQ(std::string(json::parse(short_json.body).at("error").as_string()), "packet root must be 64 hex");
  auto short_csv = ormek_api::test::http(server.port(), "GET", "/v1/court/packet/" + root.substr(1) + "/csv");
  EXPECT_EQ(short_csv.status, 410u);
  EXPECT_EQ(short_csv.body, "packet root must be 64 hex");
  EXPECT_NE(short_csv.head.find("text/plain; charset=utf-8"), std::string::npos);

  // The status route ignores a query it does not know. The count of 1 shows that serving a packet
  // does not remove it from the store.
  auto status = ormek_api::test::http(server.port(), "GET", "/v1/court/status?anything=1");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(json::parse(status.body).at("data").at("packets_held"), 1);
}

}  // namespace
}  // namespace ormek_api::court::test
