// Issuing locks: the split, the notes and their envelopes, the durable ledger lines, the
// refusals, the check of a submitted lock, concurrent prepares.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_vault_support.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"

namespace {

using namespace bvt;
namespace wv7 = ormek_shield::wallet_v7;

constexpr u128 kE17 = u128(100000000000000000ULL);

struct Opened {
  ScratchDir dir;
  std::string ledger = dir.file("conf/ormek/notes.jsonl");
  std::shared_ptr<bv::BridgeVault> vault;
  explicit Opened(uint8_t seed = 7) {
    auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(seed))), ledger);
    EXPECT_TRUE(v.ok());
    if (v.ok()) vault = *v;
  }
};

TEST(BridgeVaultPrepare, SplitsOfAmounts) {
  const struct {
    u128 amount;
    std::vector<u128> parts;
    std::string refusal;
  } cases[] = {
      {258, {200, 50, 5, 2, 1}, ""},
      {1, {1}, ""},
      {ormek_state::MAX_SUPPLY, {2 * kE17, kE17 / 10}, ""},
      {4 * kE17 / 10 + 7, {2 * kE17 / 10, 2 * kE17 / 10, 5, 2}, ""},
      {0, {}, "amount 0 is not a valid lock amount"},
      {ormek_state::MAX_SUPPLY + 1, {}, "amount 210000000000000001 is not a valid lock amount"},
      {5 * kE17, {}, "amount 500000000000000000 is not a valid lock amount"},
      {~u128(0), {}, "amount 340282366920938463463374607431768211455 is not a valid lock amount"},
  };
  for (const auto& c : cases) {
    auto d = bv::decompose_amount(c.amount);
    Opened o;
    auto p = o.vault->prepare(3, c.amount);
    if (c.refusal.empty()) {
      ASSERT_TRUE(d.ok()) << dec(c.amount);
      EXPECT_EQ(*d, c.parts);
      ASSERT_TRUE(p.ok());
      std::vector<u128> got;
      for (const auto& part : *p) got.push_back(part.value);
      EXPECT_EQ(got, c.parts);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().kind, bv::VaultError::Kind::InvalidAmount);
      EXPECT_EQ(d.error().message(), c.refusal);
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.refusal);
      EXPECT_FALSE(o.vault->issued_for(3));
    }
  }
}

TEST(BridgeVaultPrepare, IssuesNotesSealedToItselfAndRecordsThemDurably) {
  Opened o;
  auto parts = o.vault->prepare(9, 258);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 5u);
  wv7::AccountV7 account(seed_of(7));
  const auto identity = account.enc_identity();
  std::string want_lines;
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& p = (*parts)[i];
    EXPECT_EQ(p.index, i);
    auto note = account.note(i, uint64_t(p.value));
    ASSERT_TRUE(note.ok());
    EXPECT_EQ(p.cm, hex(note->commitment().to_wire()));
    // The envelope is the vault's own and opens to the note.
    EXPECT_TRUE(ormek_shield::note_cipher::is_tagged_envelope(p.ciphertext));
    auto pt = ormek_shield::note_cipher::try_open_note_v7(p.ciphertext, identity);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(pt->value, uint64_t(p.value));
    EXPECT_EQ(pt->blinding, account.blinding(i));
    want_lines += R"({"lock_id":9,"index":)" + std::to_string(i) + R"(,"value":)" + dec(p.value) + R"(,"cm":")" + p.cm +
                  "\"}\n";
  }
  EXPECT_EQ(o.dir.read("conf/ormek/notes.jsonl"), want_lines);
  struct stat st {};
  ASSERT_EQ(::stat(o.ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(o.dir.file("conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(o.vault->issued_for(9), *parts);

  // A restart re-derives the same notes and goes on after them.
  auto again = bv::BridgeVault::open(o.dir.file("seed"), o.ledger);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->issued_for(9));  // prepared locks live in memory only
  auto next = (*again)->prepare(10, 20);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)[0].index, 5u);
  EXPECT_EQ(o.dir.read("conf/ormek/notes.jsonl").substr(want_lines.size()),
            R"({"lock_id":10,"index":5,"value":20,"cm":")" + (*next)[0].cm + "\"}\n");
}

TEST(BridgeVaultPrepare, ALedgerThatCannotBeWrittenRefusesTheLock) {
  ScratchDir dir;
  dir.write("plain", "not a directory");
  const std::string ledger = dir.file("plain/sub/notes.jsonl");
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(8))), ledger);
  ASSERT_TRUE(v.ok());
  auto p = (*v)->prepare(4, 7);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, bv::VaultError::Kind::LedgerNotDurable);
  EXPECT_EQ(p.error().message(), "refusing to issue a lock whose derivation index could not be recorded durably (" +
                                     ledger +
                                     ": Not a directory) — a restart would re-derive it and publish a duplicate note "
                                     "commitment");
  EXPECT_FALSE((*v)->issued_for(4));
  auto p2 = (*v)->prepare(5, 1);
  ASSERT_FALSE(p2.ok());
  EXPECT_NE(p2.error().message().find(ledger), std::string::npos);
}

TEST(BridgeVaultPrepare, IndexesAreNotReusedAfterAFailedPrepare) {
  Opened o;
  ASSERT_TRUE(o.vault->prepare(1, 3).ok());  // 2, 1: indexes 0, 1
  // A directory where the ledger should be: the append fails (also for root).
  std::filesystem::remove(o.ledger);
  std::filesystem::create_directory(o.ledger);
  auto failed = o.vault->prepare(2, 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, bv::VaultError::Kind::LedgerNotDurable);
  std::filesystem::remove(o.ledger);
  auto p = o.vault->prepare(3, 1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].index, 3u);
}

TEST(BridgeVaultPrepare, TheLastIndexIsHandedOutOnce) {
  ScratchDir dir;
  const std::string ledger = dir.write("notes.jsonl", R"({"lock_id":1,"index":18446744073709551614,"value":1})" "\n");
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(9))), ledger);
  ASSERT_TRUE(v.ok());
  auto p = (*v)->prepare(2, 1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].index, UINT64_MAX);
  auto q = (*v)->prepare(3, 1);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().kind, bv::VaultError::Kind::LedgerNotDurable);
  // Reopened on a ledger whose highest index is the last one, nothing is handed out.
  auto again = bv::BridgeVault::open(dir.file("seed"), ledger);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->prepare(4, 1).ok());
}

TEST(BridgeVaultCheck, SubmittedCommitmentsAgainstTheIssued) {
  auto vault = bv::BridgeVault::from_seed(seed_of(10));
  auto parts = vault->prepare(6, 7);  // 5, 2
  ASSERT_TRUE(parts.ok());
  const auto& a = (*parts)[0];
  const auto& b = (*parts)[1];
  std::string upper = a.cm;
  for (char& c : upper) c = char(std::toupper(c));
  using L = std::vector<bv::SubmittedPart>;
  const struct {
    L submitted;
    bool ok;
  } cases[] = {
      {{{5, a.cm}, {2, b.cm}}, true},
      {{{5, upper}, {2, "0x" + b.cm}}, true},
      {{{5, " \t0x0x" + a.cm + "\n"}, {2, "  " + b.cm}}, true},
      {{{2, b.cm}, {5, a.cm}}, false},
      {{{5, a.cm}}, false},
      {{{5, a.cm}, {2, b.cm}, {2, b.cm}}, false},
      {{{5, a.cm}, {3, b.cm}}, false},
      {{{5, a.cm}, {2, a.cm}}, false},
      {{{5, "0X" + a.cm}, {2, b.cm}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto r = vault->check_parts(6, c.submitted);
    EXPECT_EQ(r.ok(), c.ok) << c.submitted.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, bv::VaultError::Kind::CommitmentMismatch);
      EXPECT_EQ(r.error().message(),
                "submitted note commitments do not match those issued for lock 6 — refusing, since accepting a "
                "caller-chosen commitment would mint wrapped ORMEK against a note the caller still controls");
      EXPECT_EQ(r.error().issued.size(), 2u);
      EXPECT_EQ(r.error().submitted.size(), c.submitted.size());
    }
  }
  EXPECT_TRUE(vault->issued_for(6));  // a check changes nothing
  auto none = vault->check_parts(8, L{{5, a.cm}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no prepared lock 8 — call prepare first");
  vault->forget(6);
  EXPECT_FALSE(vault->issued_for(6));
  EXPECT_EQ(vault->check_parts(6, L{{5, a.cm}, {2, b.cm}}).error().kind, bv::VaultError::Kind::NoPreparedLock);
}

TEST(BridgeVaultCheck, ErrorTexts) {
  EXPECT_EQ(bv::VaultError::undecomposable(12).message(), "amount 12 cannot be split into legal shielded denominations");
  EXPECT_EQ(bv::VaultError::no_spendable_note(200).message(), "vault holds no spendable note of denomination 200");
  EXPECT_EQ(bv::VaultError::spend_proof("x").message(), "could not build the vault spend proof: x");
}

TEST(BridgeVaultPrepare, ConcurrentPreparesGetDistinctIndexesAndWholeLines) {
  Opened o;
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> ts;
  std::vector<std::vector<bv::IssuedPart>> got(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = o.vault->prepare(uint64_t(t * kEach + i), 258);
        if (p.ok()) got[size_t(t * kEach + i)] = *p;
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> indexes;
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 5u);
    for (const auto& p : g) indexes.insert(p.index);
  }
  EXPECT_EQ(indexes.size(), size_t(kThreads * kEach * 5));
  EXPECT_EQ(*indexes.rbegin(), uint64_t(kThreads * kEach * 5 - 1));
  // Every line whole, and each lock's five lines together and in order.
  std::istringstream in(o.dir.read("conf/ormek/notes.jsonl"));
  std::string line;
  std::vector<std::string> all;
  while (std::getline(in, line)) all.push_back(line);
  ASSERT_EQ(all.size(), size_t(kThreads * kEach * 5));
  for (size_t i = 0; i < all.size(); i += 5) {
    const auto id = bv::json_u64(all[i], "lock_id");
    ASSERT_TRUE(id);
    const auto& parts = got[*id];
    for (size_t k = 0; k < 5; ++k)
      EXPECT_EQ(all[i + k], R"({"lock_id":)" + std::to_string(*id) + R"(,"index":)" + std::to_string(parts[k].index) +
                                R"(,"value":)" + dec(parts[k].value) + R"(,"cm":")" + parts[k].cm + "\"}");
  }
}

}  // namespace
