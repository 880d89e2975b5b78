// The court bridge: construction from the environment, the seat and honours lists, the
// block-event archive and the lock poison marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "court_support.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::court::test {
namespace {

namespace ev = ormek_court::events;
using ormek_court::Rank;

// Gives the 64 hex digits of the bytes in filled(b), so a wallet named in a variable as
// hex_of(0x11) is looked up on the bench as filled(0x11).
std::string hex_of(uint8_t b) { return hex_lower(filled(b)); }

// Keeps entry order, so one comparison pins the sequence, the count and the absence of further
// entries.
std::vector<std::string> kinds(const SupremeCourt& c) {
  std::vector<std::string> out;
  for (const auto& e : c.docket().entries()) out.emplace_back(e.event.kind());
  return out;
}

// Unwraps the optional that a read returns. The unwrap is unchecked, so the court's lock must not
// be poisoned, and f must return a value: hence the return 0 in the bodies below.
template <class F>
auto with_court(CourtBridge& b, F&& f) {
  return *b.court().read(std::forward<F>(f));
}

TEST(CourtBridgeSetup, WithNoVariablesTheSealIsDerivedAndThreeMagistratesSit) {
  CourtEnv env;
  auto b = make_bridge();
  EXPECT_TRUE(CourtBridge::derived_seal());
  EXPECT_EQ(b->named_seats(), 0u);
  EXPECT_EQ(b->derived_seats(), 3u);
  EXPECT_EQ(b->archive_capacity(), 50000u);
  EXPECT_EQ(b->public_base(), "http://127.0.0.1:8645");
  with_court(*b, [&](const SupremeCourt& c) {
    EXPECT_EQ(kinds(c), (std::vector<std::string>{"JusticeAppointed", "JusticeAppointed", "JusticeAppointed",
                                                  "ContemptRecorded"}));
    // The derived seats are indexes 0, 1 and 2 of BLAKE3("ormek-court/seat" || i || seed).
    const Hash32 seed = CourtBridge::derived_seed();
    for (uint8_t i = 0; i < 3; ++i) {
      std::string in = "ormek-court/seat";
      // The index goes in as one raw byte, not as a digit: 16 label bytes, 1 index byte and 32
      // seed bytes make a 49-byte input.
      in.push_back(char(i));
      in.append(reinterpret_cast<const char*>(seed.data()), 32);
      EXPECT_EQ(c.bench().rank_of(vesk_blake3::hash(in)), Rank::Magistrate) << int(i);
    }
    const auto& last = c.docket().entries().back();
    const auto& contempt = std::get<ev::ContemptRecorded>(last.event.v);
    EXPECT_EQ(contempt.wallet, Hash32{});
    EXPECT_EQ(contempt.reason, "seal is derived, not operator-provided: this court's signature authenticates nothing");
    for (const auto& e : c.docket().entries()) EXPECT_EQ(e.ts, 0u);
    return 0;
  });
  // The derived seed is the hash of a fixed 42-byte label.
  EXPECT_EQ(CourtBridge::derived_seed(), vesk_blake3::hash(std::string_view("ormek-court/derived-seal-seed/unconfigured")));
}

TEST(CourtBridgeSetup, SeedSources) {
  CourtEnv env;
  const auto dir = std::filesystem::temp_directory_path() / ("court-seed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "seed";
  const std::string seed = hex_of(0x5E);
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a case reads the file.
    std::ofstream(file) << seed << "\n";
  }
  struct Case {
    const char* name;
    std::optional<std::string> file, var;
    bool derived;
  };
  // The file's text is trimmed, the variable's is not: 64 digits plus a newline are no seed there.
  // The prefix 0x is accepted and 0X is not, while the digits may be upper case. A file that gives
  // no seed hands over to the variable, and after that the seal is derived. Reading /dev/zero to
  // its end would never return, so that row also needs the read to be bounded.
  const Case cases[] = {
      {"file with a trailing newline is trimmed", file.string(), std::nullopt, false},
      {"variable with a trailing newline is not", std::nullopt, seed + "\n", true},
      {"variable with 0x and upper case", std::nullopt, "0x" + std::string(64, 'A'), false},
      {"variable with 0X", std::nullopt, "0X" + std::string(64, 'a'), true},
      {"unreadable file falls to the variable", (dir / "absent").string(), seed, false},
      {"unreadable file, no variable", (dir / "absent").string(), std::nullopt, true},
      {"a device that never ends falls to the variable", std::string("/dev/zero"), seed, false},
  };
  for (const auto& c : cases) {
    // Without this, the seed variable set by the fifth row would still be there for the sixth,
    // which expects a derived seal.
    CourtEnv::clear();
    if (c.file) env.set("ORMEK_COURT_SEAL_SEED_FILE", *c.file);
    if (c.var) env.set("ORMEK_COURT_SEAL_SEED", *c.var);
    EXPECT_EQ(CourtBridge::derived_seal(), c.derived) << c.name;
    auto b = make_bridge();
    with_court(*b, [&](const SupremeCourt& s) {
      EXPECT_EQ(kinds(s).back() == "ContemptRecorded", c.derived) << c.name;
      return 0;
    });
  }
  // The file removed after start-up: the seal now reads as derived.
  CourtEnv::clear();
  env.set("ORMEK_COURT_SEAL_SEED_FILE", file.string());
  auto b = make_bridge();
  EXPECT_FALSE(CourtBridge::derived_seal());
  std::filesystem::remove_all(dir);
  // The same call answers differently once the file is gone: it reads the file at the time of the
  // call and is no record of the seed that b started with.
  EXPECT_TRUE(CourtBridge::derived_seal());
}

TEST(CourtBridgeSetup, SeatList) {
  CourtEnv env;
  Captured warn;
  env.set("ORMEK_COURT_SEAL_SEED", hex_of(0x01));
  // Blank entries are dropped before numbering, which starts at 0: 0x11 is entry 0, the bishop 1,
  // the clerk 2, nothex 3. Spaces around wallet and rank are ignored, as is the rank's case, and
  // an entry without a rank sits as a Justice.
  env.set("ORMEK_COURT_BENCH", " , 0x" + hex_of(0x11) + " : Chief_Justice ,, " + hex_of(0x12) + ":bishop," +
                                   hex_of(0x12) + ":clerk,nothex:justice," + hex_of(0x13) + "," +
                                   hex_of(0x14) + ":ADVOCATE," + hex_of(0x15) + ":magistrate");
  auto b = make_bridge(false, warn.f);
  EXPECT_EQ(b->named_seats(), 5u);
  // Two sit at Justice or above, the Magistrate makes three: no derived seat.
  EXPECT_EQ(b->derived_seats(), 0u);
  with_court(*b, [&](const SupremeCourt& c) {
    EXPECT_EQ(c.bench().rank_of(filled(0x11)), Rank::ChiefJustice);
    // The first entry for a wallet stands: the unknown rank seated 0x12 as a Justice, and the
    // later clerk entry changed nothing.
    EXPECT_EQ(c.bench().rank_of(filled(0x12)), Rank::Justice);
    EXPECT_EQ(c.bench().rank_of(filled(0x13)), Rank::Justice);
    EXPECT_EQ(c.bench().rank_of(filled(0x14)), Rank::Advocate);
    EXPECT_EQ(kinds(c), std::vector<std::string>(5, "JusticeAppointed"));
    return 0;
  });
  EXPECT_EQ(warn.text(),
            "\xE2\x9A\xA0 ORMEK_COURT_BENCH entry 1 has unknown rank \"bishop\", seating as justice\n"
            "\xE2\x9A\xA0 ORMEK_COURT_BENCH could not seat " + hex_of(0x12) + ": already a member of the bench\n"
            "\xE2\x9A\xA0 ORMEK_COURT_BENCH entry 3 is not a 64-hex wallet, skipped: \"nothex\"\n");
}

TEST(CourtBridgeSetup, ThreeNamedJusticesWithASeedLeaveNoDerivedEntry) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", hex_of(0x01));
  env.set("ORMEK_COURT_BENCH", hex_of(0x21) + "," + hex_of(0x22) + "," + hex_of(0x23));
  auto b = make_bridge();
  EXPECT_EQ(b->named_seats(), 3u);
  EXPECT_EQ(b->derived_seats(), 0u);
  with_court(*b, [&](const SupremeCourt& c) {
    EXPECT_EQ(kinds(c), std::vector<std::string>(3, "JusticeAppointed"));
    return 0;
  });
}

TEST(CourtBridgeSetup, ArchiveCapacityAndPublicBase) {
  CourtEnv env;
  // An unsigned decimal with an optional plus sign. A space, a minus, trailing text or a value
  // past 64 bits gives the default of 50000, not a partial or wrapped number: 2^64 - 1 is taken,
  // 2^64 is not. Zero is a capacity of its own.
  const std::pair<std::optional<std::string>, uint64_t> caps[] = {
      {std::nullopt, 50000}, {"+20", 20}, {" 20", 50000}, {"-1", 50000}, {"0", 0},
      {"", 50000},           {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 50000}, {"2x", 50000}};
  for (const auto& [v, want] : caps) {
    CourtEnv::clear();
    if (v) env.set("ORMEK_COURT_ARCHIVE_BLOCKS", *v);
    EXPECT_EQ(make_bridge()->archive_capacity(), want) << v.value_or("unset");
  }
  CourtEnv::clear();
  env.set("ORMEK_COURT_PUBLIC_BASE", "");
  EXPECT_EQ(make_bridge()->public_base(), "");
  env.set("ORMEK_COURT_PUBLIC_BASE", "https://court.example//");
  EXPECT_EQ(make_bridge()->public_base(), "https://court.example//");
}

TEST(CourtBridgeSetup, HonoursList) {
  CourtEnv env;
  env.set("ORMEK_COURT_SEAL_SEED", hex_of(0x01));
  const std::string j1 = hex_of(0x31), j2 = hex_of(0x32), j3 = hex_of(0x33), j4 = hex_of(0x34), j5 = hex_of(0x35);
  // j4 is left out so that its honour is refused for want of a seat. The other four sit as
  // Justices, which gives each of them three approvers.
  env.set("ORMEK_COURT_BENCH", j1 + "," + j2 + "," + j3 + "," + j5);
  struct Case {
    std::string entry;
    std::optional<std::string> warning;  // none: conferred
    std::string order = {}, rank = {}, citation = {};
  };
  const std::string founding = "conferred at the founding of the court";
  // An entry reads wallet:order:rank:citation. The order's case is ignored but the rank's is not,
  // so ridder is refused. Elefantordenen takes no rank, so all that follows it is citation, and a
  // citation keeps its own colons. A bare wallet gets Ridderkorset, Ridder and the founding text.
  // The rows build on one another: the refusal in the second leaves j2 free for the third, and the
  // honour in the first makes the sixth fail.
  const Case cases[] = {
      {j1, std::nullopt, "Ridderkorset", "Ridder", founding},
      {j2 + ":knight:ridder",
       "\xE2\x9A\xA0 ORMEK_COURT_HONOURS refused for " + j2 +
           ": Art. VIII: the conferral rule refuses this: Ridderkorset needs 1 distinct approvals OR the operator's "
           "co-signature and a rank valid for the order (got 3 approvals, operator_cosigned=true, rank=\"ridder\")\n"},
      {j2 + ":Knight:Kommand\xC3\xB8r:for:service", std::nullopt, "Ridderkorset", "Kommand\xC3\xB8r", "for:service"},
      {j3 + ":ELEFANT:a citation: with a colon", std::nullopt, "Elefantordenen", "", "a citation: with a colon"},
      {j4, "\xE2\x9A\xA0 ORMEK_COURT_HONOURS refused for " + j4 + ": not a member of the bench\n"},
      {j1, "\xE2\x9A\xA0 ORMEK_COURT_HONOURS refused for " + j1 + ": already holds Aeresborger\n"},
      {"zz:knight", "\xE2\x9A\xA0 ORMEK_COURT_HONOURS: \"zz:knight\" does not start with a 64-hex wallet\n"},
  };
  for (const auto& c : cases) {
    // Rebuilds the list up to and including this row for a fresh bridge, so that the row's own
    // entry is handled last and its warning or docket entry is the final one.
    std::string list;
    for (const auto& d : cases) {
      if (&d == &c) break;
      list += d.entry + ",";
    }
    list += " " + c.entry + " ";
    env.set("ORMEK_COURT_HONOURS", list);
    Captured warn;
    auto b = make_bridge(false, warn.f);
    const std::string text = warn.text();
    with_court(*b, [&](const SupremeCourt& s) {
      const auto& last = s.docket().entries().back();
      if (c.warning) {
        // Earlier rows in the list may have warned too, so just the end of the text belongs to
        // this row.
        EXPECT_TRUE(text.ends_with(*c.warning)) << c.entry << "\n" << text;
        return 0;
      }
      const auto* h = std::get_if<ev::HonourConferred>(&last.event.v);
      EXPECT_TRUE(h) << c.entry;
      // ASSERT_TRUE cannot be used in a lambda that returns a value, so the null pointer is
      // guarded by hand.
      if (!h) return 0;
      EXPECT_EQ(h->order, c.order);
      EXPECT_EQ(h->rank, c.rank);
      EXPECT_EQ(h->citation, c.citation);
      EXPECT_EQ(h->conferred_by, Hash32{});
      EXPECT_EQ(h->approvals, 3u);  // the other three Justices
      EXPECT_TRUE(h->operator_cosigned);
      EXPECT_TRUE(s.bench().member(h->recipient)->has(ormek_court::Credential::aeresborger()));
      return 0;
    });
  }
  // Elefantordenen with fewer than three other Justices: refused, the real count shown.
  env.set("ORMEK_COURT_BENCH", j1 + "," + j2 + "," + j3);
  // Three seats leave j1 two other Justices, one short of the three this order needs. The
  // co-signature does not make up for it, as it would for Ridderkorset.
  env.set("ORMEK_COURT_HONOURS", j1 + ":elefant");
  Captured warn;
  make_bridge(false, warn.f);
  EXPECT_EQ(warn.text(), "\xE2\x9A\xA0 ORMEK_COURT_HONOURS refused for " + j1 +
                             ": Art. VIII: the conferral rule refuses this: Elefantordenen needs 3 distinct approvals AND "
                             "the operator's co-signature and a rank valid for the order (got 2 approvals, "
                             "operator_cosigned=true, rank=\"\")\n");
}

// ---- the archive

std::vector<uint64_t> heights(const CourtBridge& b) {
  std::vector<uint64_t> out;
  for (const auto& e : b.blocks_in(0, UINT64_MAX)) out.push_back(e->height);
  return out;
}

TEST(CourtArchive, RecordsOnlyBlocksWhoseEventsHashToTheHeaderRoot) {
  CourtEnv env;
  auto b = make_bridge();
  // No events: the all-zero root, and nothing else.
  EXPECT_TRUE(b->record_block(1, Hash32{}, {}));
  EXPECT_FALSE(b->record_block(2, filled(1), {}));
  // One altered byte of one event.
  std::vector<ormek_events::OrmekEvent> events{send_event(filled(1), filled(2), 5), send_event(filled(1), filled(3), 6)};
  const Hash32 root = header_root(events);
  auto altered = events;
  std::get<ormek_events::Send>(altered[1]).amount = 7;
  EXPECT_FALSE(b->record_block(3, root, altered));
  // The refusal left nothing behind at height 3, so the true events can still be recorded there.
  EXPECT_EQ(heights(*b), std::vector<uint64_t>{1});
  EXPECT_TRUE(b->record_block(3, root, events));
  EXPECT_EQ(b->blocks_in(3, 3).at(0)->events.size(), 2u);
  EXPECT_EQ(b->blocks_in(1, 1).at(0)->events.size(), 0u);
  // The same height again keeps the second block only.
  ASSERT_TRUE(record(*b, 3, 5));
  EXPECT_EQ(heights(*b), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(b->blocks_in(3, 3).at(0)->events.size(), 5u);
}

TEST(CourtArchive, TheChainsCheckedLeavesStandInForHashing) {
  CourtEnv env;
  auto b = make_bridge();
  std::vector<ormek_events::OrmekEvent> events{send_event(filled(1), filled(2), 5), send_event(filled(1), filled(3), 6)};
  std::vector<Hash32> leaves;
  for (const auto& e : events) leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
  const Hash32 root = header_root(events);
  EXPECT_TRUE(b->record_block(1, root, events, leaves));
  EXPECT_EQ(b->blocks_in(1, 1).at(0)->root, root);
  // Leaves that do not fold to the header root are refused like events that do not.
  auto wrong = leaves;
  // One flipped bit, with the events themselves still right: the refusal shows that the leaves are
  // what gets folded when their count matches.
  wrong[0][0] ^= 1;
  EXPECT_FALSE(b->record_block(2, root, events, wrong));
  // Another count than the events: the events themselves are hashed.
  EXPECT_TRUE(b->record_block(3, root, events, std::span<const Hash32>(leaves).first(1)));
  EXPECT_EQ(heights(*b), (std::vector<uint64_t>{1, 3}));
}

TEST(CourtArchive, CapacityEvictsTheLowestHeights) {
  CourtEnv env;
  env.set("ORMEK_COURT_ARCHIVE_BLOCKS", "3");
  auto b = make_bridge();
  for (uint64_t h = 1; h <= 5; ++h) ASSERT_TRUE(record(*b, h));
  EXPECT_EQ(heights(*b), (std::vector<uint64_t>{3, 4, 5}));
  // With 2 added, the lowest of four heights is 2 itself, so it goes at once. The call still
  // returns true: the result says that the events matched the root, not that the block was kept.
  EXPECT_TRUE(record(*b, 2));
  EXPECT_EQ(heights(*b), (std::vector<uint64_t>{3, 4, 5}));

  env.set("ORMEK_COURT_ARCHIVE_BLOCKS", "0");
  // Capacity is taken at construction, so a new bridge is needed to see the 0. It accepts a
  // matching block yet keeps none.
  auto none = make_bridge();
  EXPECT_TRUE(record(*none, 7));
  EXPECT_EQ(none->coverage(), std::nullopt);
  EXPECT_EQ(none->court_time(), 0u);
}

TEST(CourtArchive, CoverageAndRanges) {
  CourtEnv env;
  auto b = make_bridge();
  EXPECT_EQ(b->coverage(), std::nullopt);
  for (uint64_t h : {10, 11, 14}) ASSERT_TRUE(record(*b, h));
  // Coverage is the lowest and highest kept height and does not show the gap at 12 and 13.
  EXPECT_EQ(b->coverage(), (std::pair<uint64_t, uint64_t>{10, 14}));
  EXPECT_EQ(b->court_time(), 14u);
  ASSERT_EQ(b->blocks_in(11, 13).size(), 1u);
  EXPECT_EQ(b->blocks_in(11, 13)[0]->height, 11u);
  EXPECT_TRUE(b->blocks_in(15, 20).empty());
  EXPECT_TRUE(b->blocks_in(14, 10).empty());
  // The end of a range is inclusive. Computing it as to + 1 would wrap to 0 at this height and
  // lose the block.
  ASSERT_TRUE(record(*b, UINT64_MAX));
  EXPECT_EQ(b->blocks_in(UINT64_MAX, UINT64_MAX).size(), 1u);
}

TEST(CourtArchive, APoisonedArchiveRefusesAndReadsEmpty) {
  CourtEnv env;
  auto b = make_bridge();
  ASSERT_TRUE(record(*b, 1));
  b->archive_for_test().poison_for_test();
  // An empty archive would have accepted this block. The reads below, though, answer just as an
  // empty archive would, and nothing throws.
  EXPECT_FALSE(record(*b, 2));
  EXPECT_EQ(b->coverage(), std::nullopt);
  EXPECT_TRUE(b->blocks_in(0, 10).empty());
  EXPECT_EQ(b->court_time(), 0u);
}

TEST(CourtLocks, AWriteLeftByAnExceptionPoisonsTheLock) {
  Locked<int> l(1);
  EXPECT_THROW(l.write([](int& v) {
    // The value is changed before the throw, so the lock now guards a half-done write. Neither 1
    // nor 2 may be read afterwards.
    v = 2;
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  EXPECT_TRUE(l.poisoned());
  EXPECT_EQ(l.read([](const int& v) { return v; }), std::nullopt);
  EXPECT_FALSE(l.write([](int&) {}));
}

}  // namespace
}  // namespace ormek_api::court::test
