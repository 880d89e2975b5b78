// The note scanner's cycle against a scripted pool (the fetcher seam), for what the fake
// node's process cannot show: the exact requests of a cycle, spent notes and the nullifier
// list, sealed epochs and their reset, bad anchors. Tags 404 and its retry, spoiled frames,
// a changed pool and a held answer run against the process (shield_fakenode_test.cpp).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "ormek_api/shielded_ort1.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace {

namespace scan = ormek_top::shield_scan;
namespace v7w = ormek_shield::wallet_v7;
namespace ort1 = ormek_api::shielded::ort1;
using scan::Wire32;

const std::array<uint8_t, 32> kSeed = [] {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(0x40 + i);
  return s;
}();

// One epoch of a v7 pool: leaves, envelopes, and what its tags frame says per position.
struct Epoch {
  std::vector<Wire32> leaves;
  std::vector<std::string> texts;
  std::vector<scan::TagEntry> tags;
};

// A node's shielded pool as the scanner reads it.
struct Pool {
  std::vector<Epoch> epochs;
  std::map<uint64_t, std::string> sealed;
  std::vector<std::string> nullifiers;
  bool stall = false;  // no answer at all (a time-out)
  std::string fail_on;  // no answer to a URL holding this text
  std::vector<std::string> asked;

  std::optional<scan::Fetched> operator()(const std::string& url) {
    asked.push_back(url);
    if (stall || (!fail_on.empty() && url.find(fail_on) != std::string::npos)) return std::nullopt;
    const std::string path = url.substr(url.find("/v1/"));
    auto q = [&](const std::string& key) -> std::optional<uint64_t> {
      const size_t at = path.find(key + "=");
      if (at == std::string::npos) return std::nullopt;
      return std::stoull(path.substr(at + key.size() + 1));
    };
    if (path == "/v1/shielded/anchor") return json(anchor());
    if (path == "/v1/shielded/nullifiers") {
      std::string list;
      for (const auto& n : nullifiers) list += (list.empty() ? "\"" : ",\"") + n + "\"";
      return json(R"({"ok":true,"count":)" + std::to_string(nullifiers.size()) + R"(,"nullifiers":[)" + list + "]}");
    }
    const uint64_t e = *q("epoch"), from = *q("from");
    const Epoch& ep = epochs.at(e);
    if (path.rfind("/v1/shielded/tags?", 0) == 0) {
      return frame(uint32_t(e), from, ep);
    }
    const uint64_t total = ep.leaves.size();
    const uint64_t to = q("count") ? std::min(total, from + *q("count")) : total;
    const bool with_texts = path.find("ciphertexts=0") == std::string::npos;
    std::string leaves, texts;
    for (uint64_t p = from; p < to; ++p) {
      leaves += (p == from ? "\"" : ",\"") + vesk_core::hex_encode(ep.leaves[p]) + "\"";
      if (with_texts) texts += (texts.empty() ? "" : ",") + boost::json::serialize(boost::json::string(ep.texts[p]));
    }
    return json(R"({"ok":true,"epoch":)" + std::to_string(e) + R"(,"from":)" + std::to_string(from) +
                R"(,"total":)" + std::to_string(total) + R"(,"generation":"v7","leaves":[)" + leaves +
                R"(],"ciphertexts":[)" + texts + "]}");
  }

  std::string anchor() const {
    std::string sealed_list;
    for (const auto& [e, a] : sealed)
      sealed_list += (sealed_list.empty() ? "" : ",") + std::string(R"({"epoch":)") + std::to_string(e) +
                     R"(,"anchor":")" + a + "\"}";
    const std::string top = std::to_string(epochs.size() - 1);
    return R"({"ok":true,"epoch":)" + top + R"(,"notes":45,"capacity":1024,"registered":2,"nullifiers":)" +
           std::to_string(nullifiers.size()) + R"(,"value_locked":"340282366920938463463374607431768211455",)" +
           R"("sealed_epochs":[)" + sealed_list + R"(],"v7":{"epoch":)" + top + R"(,"notes":45}})";
  }

  scan::Fetched frame(uint32_t epoch, uint64_t from, const Epoch& ep) const {
    const uint64_t total = ep.leaves.size();
    const uint64_t count = std::min<uint64_t>(total - std::min(total, from), scan::kTagsPageCount);
    std::vector<uint8_t> b(ort1::body_bytes(count));
    auto put = [&](size_t at, uint64_t v, size_t n) {
      for (size_t i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    std::copy(ort1::kMagic.begin(), ort1::kMagic.end(), b.begin());
    put(ort1::kEpochOffset, epoch, 4);
    put(ort1::kFromOffset, from, 8);
    put(ort1::kTotalOffset, total, 8);
    put(ort1::kCountOffset, count, 4);
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* rec = b.data() + ort1::kHeaderBytes + ort1::kRecordBytes * i;
      const auto& t = ep.tags[from + i];
      rec[ort1::kRecordKindOffset] = t.kind;
      rec[ort1::kRecordTagOffset] = t.view_tag;
      std::copy(t.eph_pk.begin(), t.eph_pk.end(), rec + ort1::kRecordKeyOffset);
    }
    return {b, b.size(), 200};
  }

  static scan::Fetched json(const std::string& s) { return {std::vector<uint8_t>(s.begin(), s.end()), s.size(), 200}; }

  size_t count_asked(const std::string& part) const {
    size_t n = 0;
    for (const auto& a : asked) n += a.find(part) != std::string::npos;
    return n;
  }
};

// 45 leaves; the wallet's notes at 5, 20 and 40 (values 7, 11, 13), a stranger's elsewhere.
// 5 and 20 carry their true view tag, 40 an envelope without a tag; the stranger's carry a
// wrong tag or no envelope.
Epoch epoch_of_45() {
  const v7w::AccountV7 mine(kSeed), other(std::array<uint8_t, 32>{9});
  const auto id = ormek_shield::note_cipher::enc_identity_from_seed(kSeed);
  const std::map<uint64_t, uint64_t> ours{{5, 7}, {20, 11}, {40, 13}};
  Epoch ep;
  for (uint64_t p = 0; p < 45; ++p) {
    const bool own = ours.count(p) > 0;
    const v7w::AccountV7& to = own ? mine : other;
    const uint64_t value = own ? ours.at(p) : 100 + p;
    const auto blinding = to.blinding(p);
    ep.texts.push_back(v7w::seal_output_v7(value, blinding, to.pk_enc_hex(), "").value());
    ep.leaves.push_back(to.note_with_blinding(blinding, value)->commitment().to_wire());
    scan::TagEntry t;
    t.eph_pk.fill(uint8_t(p + 1));
    t.kind = p == 40 ? 1 : (p % 7 == 3 ? 0 : 2);
    const uint8_t tag = vesk_swarm_secret::view_tag(id, t.eph_pk);
    t.view_tag = own ? tag : uint8_t(tag ^ 0x5a);
    ep.tags.push_back(t);
  }
  return ep;
}

// Position p's ciphertext and leaf: the wallet's note where `ours` names its value, else a
// filler no key opens.
void add_leaf(Epoch& ep, const v7w::AccountV7& mine, const std::map<uint64_t, uint64_t>& ours, uint64_t p) {
  if (ours.count(p)) {
    const auto blinding = mine.blinding(p);
    ep.texts.push_back(v7w::seal_output_v7(ours.at(p), blinding, mine.pk_enc_hex(), "").value());
    ep.leaves.push_back(mine.note_with_blinding(blinding, ours.at(p))->commitment().to_wire());
  } else {
    ep.texts.push_back("x");
    Wire32 leaf{};
    leaf.fill(uint8_t(p));
    leaf[0] = 0xee;
    ep.leaves.push_back(leaf);
  }
}

struct VirtualClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  scan::MonoClock fn() {
    return [this] { return t; };
  }
};

std::string scoped_hex(uint32_t epoch, uint64_t position) {
  const v7w::AccountV7 a(kSeed);
  return vesk_core::hex_encode(v7w::scoped_nullifier_v7(epoch, a.nullifier_at(position).to_wire()));
}

TEST(ShieldCycle, CandidatesAtFiveTwentyFortyOfFortyFiveAreOneRequest) {
  Pool pool;
  pool.epochs = {epoch_of_45()};
  VirtualClock clock;
  scan::ShieldedScanner s("http://node//", kSeed, clock.fn());
  auto fetch = [&](const std::string& u) { return pool(u); };
  auto sum = s.cycle(fetch);
  ASSERT_TRUE(sum) << ::testing::PrintToString(pool.asked);
  EXPECT_EQ(pool.asked, (std::vector<std::string>{
                            "http://node/v1/shielded/anchor",
                            "http://node/v1/shielded/tags?epoch=0&from=0&count=8192",
                            "http://node/v1/shielded/leaves?epoch=0&from=0&count=45",
                            "http://node/v1/shielded/leaves?epoch=0&from=44&count=1&ciphertexts=0",
                            "http://node/v1/shielded/nullifiers",
                        }));
  EXPECT_EQ(uint64_t(sum->balance), 31u);
  EXPECT_EQ(uint64_t(sum->balance_v7), 31u);
  EXPECT_EQ(sum->notes, 3u);
  EXPECT_EQ(sum->spent, 0u);
  EXPECT_TRUE(sum->view_tags);
  EXPECT_EQ(sum->value_locked, ~(unsigned __int128)0);
  EXPECT_EQ(sum->pool_notes, 45u);
  EXPECT_EQ(sum->v7_epoch, std::optional<uint32_t>(0));
  EXPECT_GT(sum->bytes, 45u * 64);
  ASSERT_EQ(s.spendable_v7().size(), 1u);
  EXPECT_EQ(s.spendable_v7()[0].second.size(), 3u);
  EXPECT_EQ(s.spendable_v7()[0].second[1].position, std::optional<uint64_t>(20));

  // The node spends the note at 20: its value leaves the balance, the note still counts.
  pool.nullifiers = {scoped_hex(0, 20), std::string(64, 'a')};
  pool.asked.clear();
  sum = s.cycle(fetch);
  ASSERT_TRUE(sum);
  EXPECT_EQ(uint64_t(sum->balance), 20u);
  EXPECT_EQ(sum->notes, 3u);
  EXPECT_EQ(sum->spent, 1u);
  EXPECT_EQ(pool.count_asked("/nullifiers"), 1u);
  EXPECT_EQ(s.spendable_v7()[0].second.size(), 2u);
  // The count did not move: the list is not asked for again.
  pool.asked.clear();
  ASSERT_TRUE(s.cycle(fetch));
  EXPECT_EQ(pool.count_asked("/nullifiers"), 0u);
}

// Candidates spread over many chunks of the tags checks, in runs that cross chunk edges and
// the 4096-leaf range limit: the leaves are asked for in the ranges and order of the whole
// frame's candidates.
TEST(ShieldCycle, RangesTakenWhileCheckingAreThoseOfTheWholeFrame) {
  const v7w::AccountV7 mine(kSeed);
  const auto id = ormek_shield::note_cipher::enc_identity_from_seed(kSeed);
  const std::map<uint64_t, uint64_t> ours{{100, 5}, {2047, 6}, {4500, 9}};
  Epoch ep;
  std::vector<uint64_t> candidates;
  for (uint64_t p = 0; p < 5000; ++p) {
    scan::TagEntry t;
    t.eph_pk.fill(uint8_t(p));
    t.eph_pk[1] = uint8_t(p >> 8);
    const bool run = p < 4200 || p == 2048 || p == 4700;
    t.kind = ours.count(p) && !run ? 2 : run ? 1 : 0;
    if (t.kind == 2) t.view_tag = vesk_swarm_secret::view_tag(id, t.eph_pk);
    if (t.kind != 0) candidates.push_back(p);
    ep.tags.push_back(t);
    add_leaf(ep, mine, ours, p);
  }
  const auto ranges = scan::candidate_ranges(candidates, 5000);
  ASSERT_EQ(ranges, (std::vector<scan::LeafRange>{{0, 4096}, {4096, 4208}, {4496, 4512}, {4688, 4704}}));
  Pool pool;
  pool.epochs = {ep};
  scan::ShieldedScanner s("http://node", kSeed);
  auto sum = s.cycle([&](const std::string& u) { return pool(u); });
  ASSERT_TRUE(sum);
  std::vector<std::string> expected = {"http://node/v1/shielded/anchor",
                                       "http://node/v1/shielded/tags?epoch=0&from=0&count=8192"};
  for (const auto& r : ranges)
    expected.push_back("http://node/v1/shielded/leaves?epoch=0&from=" + std::to_string(r.from) +
                       "&count=" + std::to_string(r.to - r.from));
  expected.push_back("http://node/v1/shielded/leaves?epoch=0&from=4999&count=1&ciphertexts=0");
  expected.push_back("http://node/v1/shielded/nullifiers");
  EXPECT_EQ(pool.asked, expected);
  EXPECT_EQ(sum->notes, 3u);
  EXPECT_EQ(uint64_t(sum->balance), 20u);
}

// An epoch of three tags frames: each next frame is asked for while the one before it is
// checked (before that frame's leaves), and taken when the scan reaches it; a next frame
// whose request fails ends the cycle only where its own request would have, with the frame
// before it fully taken.
TEST(ShieldCycle, NextTagsFrameAskedWhileTheFrameBeforeIsChecked) {
  const v7w::AccountV7 mine(kSeed);
  const auto id = ormek_shield::note_cipher::enc_identity_from_seed(kSeed);
  constexpr uint64_t kTotal = 2 * scan::kTagsPageCount + 40;
  const std::map<uint64_t, uint64_t> ours{{100, 5}, {9000, 6}, {16400, 9}};
  Epoch ep;
  for (uint64_t p = 0; p < kTotal; ++p) {
    scan::TagEntry t;
    t.eph_pk.fill(uint8_t(p));
    t.eph_pk[1] = uint8_t(p >> 8);
    t.kind = ours.count(p) ? 2 : 0;
    if (t.kind == 2) t.view_tag = vesk_swarm_secret::view_tag(id, t.eph_pk);
    ep.tags.push_back(t);
    add_leaf(ep, mine, ours, p);
  }
  const std::string node = "http://node/v1/shielded/";
  auto tags = [&](uint64_t from) { return node + "tags?epoch=0&from=" + std::to_string(from) + "&count=8192"; };
  auto leaves_of = [&](uint64_t p) -> std::string {
    const std::vector<uint64_t> one{p};
    const auto r = scan::candidate_ranges(one, kTotal);
    EXPECT_EQ(r.size(), 1u);
    return node + "leaves?epoch=0&from=" + std::to_string(r[0].from) + "&count=" + std::to_string(r[0].to - r[0].from);
  };
  auto last_leaf = [&](uint64_t p) { return node + "leaves?epoch=0&from=" + std::to_string(p) + "&count=1&ciphertexts=0"; };
  {
    Pool pool;
    pool.epochs = {ep};
    scan::ShieldedScanner s("http://node", kSeed);
    auto sum = s.cycle([&](const std::string& u) { return pool(u); });
    ASSERT_TRUE(sum) << ::testing::PrintToString(pool.asked);
    EXPECT_EQ(pool.asked, (std::vector<std::string>{node + "anchor", tags(0), tags(8192), leaves_of(100),
                                                    last_leaf(8191), tags(16384), leaves_of(9000), last_leaf(16383),
                                                    leaves_of(16400), last_leaf(kTotal - 1), node + "nullifiers"}));
    EXPECT_EQ(sum->notes, 3u);
    EXPECT_EQ(uint64_t(sum->balance), 20u);
    EXPECT_EQ(s.cursor(0), kTotal);
  }
  {
    Pool pool;
    pool.epochs = {ep};
    pool.fail_on = "tags?epoch=0&from=8192";
    scan::ShieldedScanner s("http://node", kSeed);
    EXPECT_FALSE(s.cycle([&](const std::string& u) { return pool(u); }));
    EXPECT_EQ(pool.asked, (std::vector<std::string>{node + "anchor", tags(0), tags(8192), leaves_of(100),
                                                    last_leaf(8191)}));
    EXPECT_EQ(s.cursor(0), 8192u);
    // The next cycle goes on from there.
    pool.fail_on.clear();
    pool.asked.clear();
    auto sum = s.cycle([&](const std::string& u) { return pool(u); });
    ASSERT_TRUE(sum) << ::testing::PrintToString(pool.asked);
    EXPECT_EQ(sum->notes, 3u);
    EXPECT_EQ(s.cursor(0), kTotal);
    EXPECT_EQ(pool.count_asked("tags?epoch=0&from=0&"), 0u);
  }
}

TEST(ShieldCycle, SealedAnchorChangeResetsAndRescansFromZero) {
  Pool pool;
  pool.epochs = {epoch_of_45(), epoch_of_45()};
  pool.sealed = {{0, "a0"}};
  scan::ShieldedScanner s("http://node", kSeed);
  auto fetch = [&](const std::string& u) { return pool(u); };
  auto first = s.cycle(fetch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->notes, 6u);
  EXPECT_EQ(first->sealed_epochs, 1u);
  // Epoch 0 is finished: the next cycle skips it.
  pool.asked.clear();
  ASSERT_TRUE(s.cycle(fetch));
  EXPECT_EQ(pool.count_asked("epoch=0"), 0u);
  // Another sealed anchor for epoch 0: everything is scanned again.
  pool.sealed = {{0, "b0"}};
  pool.asked.clear();
  auto again = s.cycle(fetch);
  ASSERT_TRUE(again);
  EXPECT_EQ(pool.count_asked("leaves?epoch=0&from=0&count=45"), 1u);
  EXPECT_EQ(pool.count_asked("leaves?epoch=1&from=0&count=45"), 1u);
  EXPECT_EQ(again->notes, 6u);
  // Fewer epochs than generations: a reset too.
  pool.epochs.pop_back();
  pool.asked.clear();
  auto fewer = s.cycle(fetch);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(s.generation_count(), 1u);
  EXPECT_EQ(fewer->notes, 3u);
}

// A node that stops answering after the epoch was scanned: the cursor stays where it was.
// (Faults before the cursor moves run against the fake node's process.)
TEST(ShieldCycle, AFailureKeepsTheCursorReached) {
  Pool pool;
  pool.epochs = {epoch_of_45()};
  scan::ShieldedScanner s("http://node", kSeed);
  auto fetch = [&](const std::string& u) { return pool(u); };
  ASSERT_TRUE(s.cycle(fetch));
  pool.stall = true;
  EXPECT_FALSE(s.cycle(fetch));
  EXPECT_EQ(s.cursor(0), 45u);
  pool.stall = false;
  pool.asked.clear();
  ASSERT_TRUE(s.cycle(fetch));
  EXPECT_EQ(pool.count_asked("count=45"), 0u);
}

// The pages taken before a request fails keep their notes: the failure at the second range
// leaves the first range's note, the failure at the last-leaf check leaves both ranges'.
TEST(ShieldCycle, AFailedCycleKeepsThePagesItTook) {
  Pool pool;
  Epoch ep = epoch_of_45();
  ep.tags[20].view_tag ^= 0xff;  // no longer a candidate: the blocks of 5 and 40 are two ranges
  pool.epochs = {ep};
  scan::ShieldedScanner s("http://node", kSeed);
  auto fetch = [&](const std::string& u) { return pool(u); };
  auto positions = [&] {
    std::vector<uint64_t> at;
    for (const auto& [epoch, notes] : s.spendable_v7())
      for (const auto& n : notes) at.push_back(*n.position);
    return at;
  };
  pool.fail_on = "from=32&count=13";
  EXPECT_FALSE(s.cycle(fetch));
  EXPECT_EQ(pool.count_asked("leaves?epoch=0&from=0&count=16"), 1u) << ::testing::PrintToString(pool.asked);
  EXPECT_EQ(positions(), (std::vector<uint64_t>{5}));
  EXPECT_EQ(s.cursor(0), 0u);
  pool.fail_on = "count=1&ciphertexts=0";
  EXPECT_FALSE(s.cycle(fetch));
  EXPECT_EQ(positions(), (std::vector<uint64_t>{5, 40}));
  pool.fail_on.clear();
  auto sum = s.cycle(fetch);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->notes, 2u);
  EXPECT_EQ(uint64_t(sum->balance), 20u);
}

TEST(ShieldCycle, AnchorBoundsAndWalletsWithoutNotes) {
  struct Case {
    const char* what;
    std::string anchor;
    bool ok;
  };
  const Case cases[] = {
      {"epoch above 65535", R"({"ok":true,"epoch":65536})", false},
      {"v7 epoch above 65535", R"({"ok":true,"epoch":0,"v7":{"epoch":70000}})", false},
      {"refused", R"({"ok":false,"error":"x"})", false},
      {"not json", "<html>", false},
      {"empty pool", R"({"ok":true,"epoch":0,"value_locked":12})", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto fetch = [&](const std::string& u) -> std::optional<scan::Fetched> {
      asked.push_back(u);
      if (u.find("/anchor") != std::string::npos) return Pool::json(c.anchor);
      if (u.find("/tags?") != std::string::npos) {
        Pool empty;
        return empty.frame(0, 0, Epoch{});
      }
      return Pool::json(R"({"ok":true,"nullifiers":[]})");
    };
    scan::ShieldedScanner s("http://node", kSeed);
    auto sum = s.cycle(fetch);
    EXPECT_EQ(sum.has_value(), c.ok) << c.what;
    if (!sum) continue;
    // No owned notes: the nullifier list is never asked for; "value_locked" as a number
    // reads as 0.
    for (const auto& a : asked) EXPECT_EQ(a.find("/nullifiers"), std::string::npos) << a;
    EXPECT_EQ(uint64_t(sum->balance), 0u);
    EXPECT_EQ(sum->notes, 0u);
    EXPECT_EQ(uint64_t(sum->value_locked), 0u);
    EXPECT_TRUE(s.spendable_v7().empty());
  }
}

TEST(ShieldCycle, SetBaseIgnoresTrailingSlashes) {
  scan::ShieldedScanner s("http://a/", kSeed);
  EXPECT_EQ(s.base(), "http://a");
  EXPECT_FALSE(s.set_base("http://a///"));
  EXPECT_TRUE(s.set_base("http://b"));
  EXPECT_EQ(s.base(), "http://b");
}

}  // namespace
