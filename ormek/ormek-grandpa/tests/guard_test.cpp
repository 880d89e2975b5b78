#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ormek_grandpa/guard.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_grandpa {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path dir;
  TempDir() {
    char t[] = "/tmp/grandpa-guard-XXXXXX";
    dir = mkdtemp(t);
  }
  ~TempDir() {
    chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
};
Hash fill(uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

TEST(Guard, RoundFiveFileIsByteExact) {
  TempDir t;
  auto path = t.dir / "grandpa-guard.json";
  auto g = SignerGuard::load(path, 1);
  EXPECT_FALSE(g.blocked());
  ASSERT_TRUE(g.decide(5, {Kind::Prevote, fill(0x11), 120}));
  ASSERT_TRUE(g.decide(5, {Kind::Precommit, fill(0x22), 118}));
  EXPECT_EQ(slurp(path), "{\"set_id\":1,\"votes\":[[5,0,\"" + std::string(64, '1') + "\",120],[5,1,\"" +
                             std::string(64, '2') + "\",118]]}");
  auto again = SignerGuard::load(path, 1);
  EXPECT_FALSE(again.blocked());
  EXPECT_EQ(again.newest_round(), 5u);
  EXPECT_EQ(again.recorded(0).size(), 2u);
}

TEST(Guard, SameRoundAndKindSignsTheRecordedVote) {
  TempDir t;
  auto g = SignerGuard::load(t.dir / "grandpa-guard.json", 1);
  EXPECT_EQ(g.decide(3, {Kind::Precommit, fill(0xA), 1})->target_hash, fill(0xA));
  EXPECT_EQ(g.decide(3, {Kind::Precommit, fill(0xB), 2})->target_hash, fill(0xA));
  EXPECT_EQ(g.decide(3, {Kind::Prevote, fill(0xB), 2})->target_hash, fill(0xB));  // another kind
  // A restart keeps the promise.
  auto g2 = SignerGuard::load(t.dir / "grandpa-guard.json", 1);
  EXPECT_EQ(g2.decide(3, {Kind::Precommit, fill(0xC), 2})->target_hash, fill(0xA));
}

TEST(Guard, WindowAndNothingBelowIt) {
  TempDir t;
  auto g = SignerGuard::load(t.dir / "grandpa-guard.json", 1);
  for (uint64_t r = 1; r <= 300; ++r) ASSERT_TRUE(g.decide(r, {Kind::Prevote, fill(1), r}));
  auto rec = g.recorded(0);
  EXPECT_EQ(rec.front().first, 44u);  // 300 − 256
  EXPECT_EQ(rec.size(), 257u);
  ASSERT_TRUE(g.decide(1000, {Kind::Prevote, fill(1), 1}));
  // Round 700 lies below 1000 − 256: refused rather than signed without a record.
  EXPECT_FALSE(g.decide(700, {Kind::Prevote, fill(1), 1}));
  EXPECT_TRUE(g.decide(744, {Kind::Prevote, fill(1), 1}));
  EXPECT_TRUE(g.recorded(5).size() >= 2);
  auto r5 = SignerGuard::load(t.dir / "x.json", 1);
  EXPECT_EQ(r5.newest_round(), 0u);
}

TEST(Guard, RecordedFromRound) {
  TempDir t;
  auto g = SignerGuard::load(t.dir / "grandpa-guard.json", 1);
  for (uint64_t r : {4, 5, 6}) {
    (void)g.decide(r, {Kind::Precommit, fill(1), r});
    (void)g.decide(r, {Kind::Prevote, fill(1), r});
  }
  auto rec = g.recorded(5);
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0].first, 5u);
  EXPECT_EQ(rec[0].second.kind, Kind::Prevote);
  EXPECT_EQ(rec[3].first, 6u);
  EXPECT_EQ(rec[3].second.kind, Kind::Precommit);
}

TEST(Guard, UnusableFilesBlock) {
  const std::string good = "{\"set_id\":1,\"votes\":[]}";
  struct Case { std::string text; bool blocked; };
  std::vector<Case> cases = {
      {good, false},
      {good + "\n", false},
      {good + "x", true},
      {"{\"set_id\":2,\"votes\":[]}", true},
      {"{\"set_id\":1.0,\"votes\":[]}", true},
      {"{\"set_id\":\"1\",\"votes\":[]}", true},
      {"{\"set_id\":1}", true},
      {"{\"set_id\":1,\"votes\":[[1,0,\"" + std::string(62, 'a') + "\",3]]}", true},
      {"{\"set_id\":1,\"votes\":[[1,0,\"" + std::string(64, 'A') + "\",3,\"extra\"]],\"other\":1}", false},
      {"{\"set_id\":1,\"votes\":[[1,0,\"" + std::string(64, 'a') + "\"]]}", true},
      {"[]", true},
      {"", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto path = t.dir / "grandpa-guard.json";
    spit(path, c.text);
    auto g = SignerGuard::load(path, 1);
    EXPECT_EQ(g.blocked(), c.blocked) << c.text;
    if (c.blocked) {
      EXPECT_FALSE(g.decide(1, {Kind::Prevote, fill(1), 1}));
      EXPECT_EQ(slurp(path), c.text);  // left untouched for the operator
      EXPECT_EQ(g.blocked_line(), "🛑 grandpa: " + path.string() + " is unreadable — this validator signs NOTHING until it is repaired");
    }
  }
}

TEST(Guard, OnlyAbsenceMeansFresh) {
  TempDir t;
  // A directory in the file's place is no proof that nothing was signed.
  fs::create_directory(t.dir / "grandpa-guard.json");
  EXPECT_TRUE(SignerGuard::load(t.dir / "grandpa-guard.json", 1).blocked());
  // A lost guard beside a round file: this validator has voted before.
  TempDir u;
  spit(u.dir / "grandpa-round.json", "{}");
  auto g = SignerGuard::load(u.dir / "grandpa-guard.json", 1, u.dir / "grandpa-round.json");
  EXPECT_TRUE(g.blocked());
  EXPECT_EQ(g.blocked_line(), "🛑 grandpa: " + (u.dir / "grandpa-guard.json").string() + " is missing beside " +
                                  (u.dir / "grandpa-round.json").string() +
                                  " — this validator signs NOTHING; restore it, or remove both files to start afresh");
  EXPECT_FALSE(SignerGuard::load(t.dir / "absent.json", 1, t.dir / "absent-round.json").blocked());
}

TEST(Guard, FailedWriteRecordsNothing) {
  TempDir t;
  auto path = t.dir / "grandpa-guard.json";
  auto g = SignerGuard::load(path, 1);
  // A directory where the temporary file must go makes every write fail, even for root.
  fs::create_directory(vesk_core::tmp_sibling(path));
  EXPECT_FALSE(g.decide(1, {Kind::Prevote, fill(1), 1}));
  EXPECT_TRUE(g.recorded(0).empty());
  EXPECT_FALSE(fs::exists(path));
  fs::remove(vesk_core::tmp_sibling(path));
  EXPECT_EQ(g.decide(1, {Kind::Prevote, fill(2), 1})->target_hash, fill(2));  // tried again
}

TEST(Guard, FailedWriteKeepsThePrunedRounds) {
  TempDir t;
  auto path = t.dir / "grandpa-guard.json";
  auto g = SignerGuard::load(path, 1);
  for (uint64_t r = 1; r <= 10; ++r) ASSERT_TRUE(g.decide(r, {Kind::Prevote, fill(1), r}));
  const std::string before = slurp(path);
  // Round 300 would push rounds 1..10 out of the window, but its write fails.
  fs::create_directory(vesk_core::tmp_sibling(path));
  EXPECT_FALSE(g.decide(300, {Kind::Prevote, fill(3), 300}));
  EXPECT_EQ(g.recorded(0).size(), 10u);
  EXPECT_EQ(g.newest_round(), 10u);
  EXPECT_EQ(slurp(path), before);
  fs::remove(vesk_core::tmp_sibling(path));
  // Round 1 still holds its recorded vote: a different target is not signed.
  EXPECT_EQ(g.decide(1, {Kind::Prevote, fill(9), 1})->target_hash, fill(1));
  EXPECT_EQ(g.decide(300, {Kind::Prevote, fill(3), 300})->target_hash, fill(3));
}

}  // namespace
}  // namespace ormek_grandpa
