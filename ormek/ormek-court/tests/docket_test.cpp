/*
 * Covers the docket, an append-only list of court events in which each entry's leaf hashes the
 * previous leaf, its own seq and time, and the event's JSON. The tests go from the encoding of
 * single events to leaves and the Merkle root, then to the lookups by wallet, case and order, and
 * last to storage growth and tampering. The encoding comes first for a reason: when it changes,
 * the leaf digests further down change with it. Short ids made of one repeated byte stand for
 * wallets, cases and orders.
 */
#include "ormek_court/docket.hpp"

#include <gtest/gtest.h>

#include <set>

#include <vesk_core/hex.hpp>

#include "ormek_court/merkle.hpp"

namespace ormek_court {
namespace {

using namespace events;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The court-JSON text of a 32-byte value of one repeated byte.
std::string arr(uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(b);
  return s + "]";
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

// K serves as a case id and O as an order id. The others stand mostly for wallets, and C also for
// rulings and a packet root.
const Hash32 A = filled(1), B = filled(2), C = filled(3), K = filled(9), O = filled(0xee);

TEST(CourtEvent, EncodingOfEveryKind) {
  struct Row {
    CourtEvent event;
    std::string json;
  };
  // Besides one row per kind, there are second rows where the form depends on the data: a case
  // without a defendant writes null, and a credential is an object for a course but a string
  // otherwise. Integers at their type's limit must come out in full, without sign or exponent.
  const Row rows[] = {
      {CaseFiled{K, A, B, Article::PrivacyByDefault, "claim"},
       "{\"kind\":\"CaseFiled\",\"case\":" + arr(9) + ",\"plaintiff\":" + arr(1) + ",\"defendant\":" + arr(2) +
           ",\"article\":\"PrivacyByDefault\",\"claim\":\"claim\"}"},
      {CaseFiled{K, A, std::nullopt, Article::FailLoud, ""},
       "{\"kind\":\"CaseFiled\",\"case\":" + arr(9) + ",\"plaintiff\":" + arr(1) +
           ",\"defendant\":null,\"article\":\"FailLoud\",\"claim\":\"\"}"},
      {EvidenceAdmitted{K, 18446744073709551615ull, 4294967295u, C, 255, true},
       "{\"kind\":\"EvidenceAdmitted\",\"case\":" + arr(9) +
           ",\"height\":18446744073709551615,\"index\":4294967295,\"leaf\":" + arr(3) + ",\"tag\":255,\"proven\":true}"},
      {HearingHeld{K, {A, B}, A},
       "{\"kind\":\"HearingHeld\",\"case\":" + arr(9) + ",\"panel\":[" + arr(1) + "," + arr(2) +
           "],\"presiding\":" + arr(1) + "}"},
      {RulingIssued{K, C, Verdict::Upheld, Article::RightOfAppeal, 2, 1, {}},
       "{\"kind\":\"RulingIssued\",\"case\":" + arr(9) + ",\"ruling\":" + arr(3) +
           ",\"verdict\":\"Upheld\",\"article\":\"RightOfAppeal\",\"votes_for\":2,\"votes_against\":1,\"cites\":[]}"},
      {AppealFiled{K, A, C},
       "{\"kind\":\"AppealFiled\",\"case\":" + arr(9) + ",\"appellant\":" + arr(1) + ",\"of_ruling\":" + arr(3) + "}"},
      {AppealDecided{K, C, Verdict::Remanded, 3, 5},
       "{\"kind\":\"AppealDecided\",\"case\":" + arr(9) + ",\"ruling\":" + arr(3) +
           ",\"verdict\":\"Remanded\",\"votes_for\":3,\"bench\":5}"},
      {PrecedentSet{C, Article::PrecedentBinds, "h"},
       "{\"kind\":\"PrecedentSet\",\"ruling\":" + arr(3) + ",\"article\":\"PrecedentBinds\",\"holding\":\"h\"}"},
      {PrecedentOverruled{C, B, 4, 6},
       "{\"kind\":\"PrecedentOverruled\",\"ruling\":" + arr(3) + ",\"by\":" + arr(2) + ",\"votes_for\":4,\"bench\":6}"},
      {JusticeAppointed{A, Rank::Magistrate},
       "{\"kind\":\"JusticeAppointed\",\"justice\":" + arr(1) + ",\"rank\":\"Magistrate\"}"},
      {Promoted{A, Rank::Justice, Rank::ChiefJustice, 2, 3},
       "{\"kind\":\"Promoted\",\"justice\":" + arr(1) +
           ",\"from\":\"Justice\",\"to\":\"ChiefJustice\",\"votes_for\":2,\"electorate\":3}"},
      {Recused{A, K, "r"},
       "{\"kind\":\"Recused\",\"justice\":" + arr(1) + ",\"case\":" + arr(9) + ",\"reason\":\"r\"}"},
      {ExamSat{A, Course::DisclosureLaw, 10000, false},
       "{\"kind\":\"ExamSat\",\"candidate\":" + arr(1) +
           ",\"course\":\"DisclosureLaw\",\"score_bps\":10000,\"passed\":false}"},
      {CredentialConferred{A, Credential::course(Course::Evidence), "s"},
       "{\"kind\":\"CredentialConferred\",\"holder\":" + arr(1) +
           ",\"credential\":{\"Course\":\"Evidence\"},\"source\":\"s\"}"},
      {CredentialConferred{A, Credential::bar_admitted(), "s"},
       "{\"kind\":\"CredentialConferred\",\"holder\":" + arr(1) + ",\"credential\":\"BarAdmitted\",\"source\":\"s\"}"},
      {DisclosureOrdered{O, "DK", Purpose::Tax, 1, 10, 20, 99, 2, 3},
       "{\"kind\":\"DisclosureOrdered\",\"order\":" + arr(0xee) +
           ",\"jurisdiction\":\"DK\",\"purpose\":\"Tax\",\"subjects\":1,\"from_height\":10,\"to_height\":20,"
           "\"expires_ts\":99,\"votes_for\":2,\"panel\":3}"},
      {DisclosureExported{O, C, 7, 8, 0},
       "{\"kind\":\"DisclosureExported\",\"order\":" + arr(0xee) + ",\"packet_root\":" + arr(3) +
           ",\"records\":7,\"redacted_fields\":8,\"viewing_grants\":0}"},
      {DisclosureRefused{O, Article::OrdersExpire, "late"},
       "{\"kind\":\"DisclosureRefused\",\"order\":" + arr(0xee) + ",\"article\":\"OrdersExpire\",\"reason\":\"late\"}"},
      {DisclosureRevoked{O, "x"}, "{\"kind\":\"DisclosureRevoked\",\"order\":" + arr(0xee) + ",\"reason\":\"x\"}"},
      {ContemptRecorded{B, K, "c"},
       "{\"kind\":\"ContemptRecorded\",\"wallet\":" + arr(2) + ",\"case\":" + arr(9) + ",\"reason\":\"c\"}"},
      {Superseded{3, "wrong"}, "{\"kind\":\"Superseded\",\"seq\":3,\"reason\":\"wrong\"}"},
      {HonourConferred{"Elefantordenen", "Ridder", A, "cit", B, 2, true},
       "{\"kind\":\"HonourConferred\",\"order\":\"Elefantordenen\",\"rank\":\"Ridder\",\"recipient\":" + arr(1) +
           ",\"citation\":\"cit\",\"conferred_by\":" + arr(2) + ",\"approvals\":2,\"operator_cosigned\":true}"},
  };
  std::set<size_t> kinds;
  for (const Row& r : rows) {
    EXPECT_EQ(r.event.encode(), r.json) << r.event.kind();
    kinds.insert(r.event.v.index());
  }
  // The 22 rows cover 20 kinds, as CaseFiled and CredentialConferred appear twice. Counting the
  // distinct variant indexes catches a kind whose row was dropped; a new kind needs its own row
  // and a higher count here.
  EXPECT_EQ(kinds.size(), 20u);
}

// Leaves by b3sum over label || prev || seq LE || ts LE || JSON, the JSON of the second
// written by Python's json.dumps(ensure_ascii=False) (same escaping rules).
TEST(Docket, LeavesKnownAnswersAndEscaping) {
  Docket d;
  EXPECT_EQ(d.append(0, JusticeAppointed{A, Rank::Magistrate}), 0u);
  EXPECT_EQ(hex(d.entries()[0].leaf), "aba5a32383aad167af3f91c46e2af3bfdfe03bf4ca56ff3c253b8a67aef03ff9");
  // The first entry has no predecessor, so its link is 32 zero bytes.
  EXPECT_EQ(d.entries()[0].prev, Hash32{});
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow:
  // joined to the e it would become the single byte 0x1e. The text mixes bytes that need escaping
  // with ones that must pass unchanged.
  const std::string text = "q\"b\\t\td\x01" "e\xc3\xa6/\x7f\n\r\b\f\x1f";
  EXPECT_EQ(d.append(7, Superseded{0, text}), 1u);
  EXPECT_EQ(d.entries()[1].event.encode(),
            "{\"kind\":\"Superseded\",\"seq\":0,\"reason\":\"q\\\"b\\\\t\\td\\u0001e\xc3\xa6/\x7f\\n\\r\\b\\f\\u001f\"}");
  EXPECT_EQ(hex(d.entries()[1].leaf), "99337ed736e32cc4507acccf602e7823512ea6ae555e352edb67fac6a2981e4e");
  EXPECT_EQ(d.entries()[1].prev, d.entries()[0].leaf);
  // The time may go backwards, here from 7 to 0. Order is given by seq, which append returns, and
  // not by the clock.
  EXPECT_EQ(d.append(0, Superseded{0, "x"}), 2u);
}

TEST(Docket, EmptyAndSingle) {
  Docket d;
  // An empty docket has a zero root, and its chain verifies.
  EXPECT_EQ(d.root(), Hash32{});
  EXPECT_TRUE(d.verify_chain().ok());
  EXPECT_TRUE(d.histogram().empty());
  EXPECT_TRUE(d.by_case(K).empty());
  EXPECT_TRUE(d.by_order(O).empty());
  EXPECT_TRUE(d.by_wallet(A).empty());
  d.append(5, JusticeAppointed{A, Rank::Clerk});
  // With one entry the root is the leaf itself, without further hashing. From two on it is the
  // Merkle root over the leaves in docket order.
  EXPECT_EQ(d.root(), d.entries()[0].leaf);
  d.append(6, JusticeAppointed{B, Rank::Clerk});
  const Hash32 leaves[] = {d.entries()[0].leaf, d.entries()[1].leaf};
  EXPECT_EQ(d.root(), merkle::root(leaves));
}

TEST(Docket, Indexes) {
  Docket d;
  // A sits on the panel and also presides, so this entry mentions A twice.
  d.append(0, HearingHeld{K, {A, B, C}, A});                         // 0
  d.append(0, CaseFiled{K, B, std::nullopt, Article::Minimization, "c"});  // 1
  d.append(0, PrecedentSet{K, Article::PrecedentBinds, "h"});            // 2
  d.append(0, DisclosureRefused{O, Article::OrdersExpire, "r"});         // 3
  // The "K" here is the name of an honour, a string unrelated to the case id K. C both receives
  // and confers, which makes two mentions.
  d.append(0, HonourConferred{"K", "r", C, "c", C, 1, false});           // 4
  auto seqs = [](const std::vector<const DocketEntry*>& v) {
    std::vector<uint64_t> s;
    for (const DocketEntry* e : v) s.push_back(e->seq);
    return s;
  };
  // A lookup lists an entry once per mention, not once per entry, so callers that count entries
  // must drop the repeats. C gets 0 from the panel, then 4 twice.
  EXPECT_EQ(seqs(d.by_wallet(A)), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(seqs(d.by_wallet(B)), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(seqs(d.by_wallet(C)), (std::vector<uint64_t>{0, 4, 4}));
  // Entry 2 carries K as its ruling, so it is not listed although the bytes are the same. The
  // lookups go by the role of a field, not by its value.
  EXPECT_EQ(seqs(d.by_case(K)), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(seqs(d.by_order(O)), (std::vector<uint64_t>{3}));
  // Ids of one sort do not leak into another: O is found as an order, but not as a wallet or a
  // case.
  EXPECT_TRUE(d.by_wallet(O).empty());
  EXPECT_TRUE(d.by_case(O).empty());
  EXPECT_TRUE(d.by_order(K).empty());  // the precedent's ruling is not a case key
  EXPECT_EQ(d.entries()[1].event.wallets(), (std::vector<Hash32>{B}));  // no defendant: the plaintiff only
}

TEST(Docket, HistogramInByteOrder) {
  Docket d;
  d.append(0, JusticeAppointed{A, Rank::Clerk});
  d.append(0, HonourConferred{"K", "r", C, "c", C, 1, false});
  d.append(0, JusticeAppointed{B, Rank::Clerk});
  d.append(0, AppealFiled{K, A, C});
  d.append(0, AppealDecided{K, C, Verdict::Dismissed, 0, 0});
  const auto h = d.histogram();
  // The names come out sorted, not in order of first appearance, and kinds that do not occur are
  // left out instead of being listed with zero.
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"AppealDecided", 1}, {"AppealFiled", 1}, {"HonourConferred", 1}, {"JusticeAppointed", 2}};
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>(h.begin(), h.end())), want);
}

// Past the storage's block edges: every entry where its seq says, chained, references
// kept across appends, and a copy that grows on its own.
TEST(Docket, EntriesAcrossStorageBlocks) {
  // Two full blocks and five more entries, so the loop crosses a block edge twice and ends inside
  // a partly filled block.
  constexpr size_t n = 2 * DocketEntries::kBlock + 5;
  Docket d;
  d.append(0, Superseded{0, "first"});
  const DocketEntry* first = &d.entries()[0];
  for (size_t i = 1; i < n; ++i) d.append(i, Superseded{i, "entry"});
  ASSERT_EQ(d.size(), n);
  // Growth must not move existing entries, as the lookups hand out pointers to them. A container
  // that reallocates, such as a plain vector, would break this.
  EXPECT_EQ(&d.entries()[0], first);
  // A Superseded event names no wallet, so the many appends leave this lookup empty.
  EXPECT_EQ(d.by_wallet(A).size(), 0u);
  size_t seen = 0;
  for (const DocketEntry& e : d.entries()) {
    ASSERT_EQ(e.seq, seen);
    ASSERT_EQ(e.ts, seen);
    if (seen > 0) {
      // Compared through the index operator while the loop runs on the iterator, so both ways of
      // reaching an entry must agree, also across block edges.
      ASSERT_EQ(e.prev, d.entries()[seen - 1].leaf);
    }
    ++seen;
  }
  EXPECT_EQ(seen, n);
  EXPECT_EQ(d.entries().back().seq, n - 1);
  EXPECT_TRUE(d.verify_chain().ok());

  // The copy must own its storage. Its new entry chains to the last leaf the two share, while the
  // original keeps its size, and from there their roots part.
  Docket copy = d;
  copy.append(7, Superseded{1, "only in the copy"});
  EXPECT_EQ(copy.size(), n + 1);
  EXPECT_EQ(d.size(), n);
  EXPECT_EQ(copy.entries()[n].prev, d.entries().back().leaf);
  EXPECT_TRUE(copy.verify_chain().ok());
  EXPECT_TRUE(d.verify_chain().ok());
  EXPECT_NE(copy.root(), d.root());
}

TEST(Docket, VerifyChainFindsTheFirstBreak) {
  // Builds a fresh, valid docket for each case, so the damage from one does not carry into the
  // next.
  auto ten = [] {
    Docket d;
    for (uint64_t i = 0; i < 10; ++i) d.append(100 + i, Superseded{i, "entry " + std::to_string(i)});
    return d;
  };
  struct Case {
    const char* what;
    void (*tamper)(DocketEntries&);
    ChainBreak want;
  };
  // The results also fix the order of the checks: seq, then prev link, then leaf. Swapping 3 and 4
  // breaks the link at position 3 too, but is reported as seq. A changed prev also alters the
  // hash, but is reported as the link. Changes to the time or the event leave seq and link whole,
  // so they surface as a leaf that no longer matches.
  const Case cases[] = {
      {"ts of entry 5", [](DocketEntries& e) { e[5].ts += 1; }, {5, "leaf"}},
      {"prev of entry 5", [](DocketEntries& e) { e[5].prev[0] ^= 1; }, {5, "prev link"}},
      {"entries 3 and 4 swapped", [](DocketEntries& e) { std::swap(e[3], e[4]); }, {3, "seq"}},
      {"event of entry 7", [](DocketEntries& e) { std::get<Superseded>(e[7].event.v).reason += "!"; },
       {7, "leaf"}},
      {"stored leaf of entry 9", [](DocketEntries& e) { e[9].leaf[31] ^= 1; }, {9, "leaf"}},
  };
  ASSERT_TRUE(ten().verify_chain().ok());
  for (const Case& c : cases) {
    Docket d = ten();
    // Writes straight into the stored entries, past append, so nothing recomputes the leaves
    // before verify_chain looks at them.
    c.tamper(d.entries_for_tampering());
    const auto r = d.verify_chain();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ormek_court
