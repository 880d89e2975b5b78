// The bridge vault's files: the seed file's form and permissions, the ledger's reading
// (numbers, missing keys, bad text), the start-up lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "bridge_vault_support.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "vesk_core/full_disk_testing.hpp"

namespace {

using namespace bvt;

TEST(BridgeVaultSeed, FormsOfTheSeedFile) {
  const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = digits;
  for (char& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0x" + digits + "\n", true},
      {digits, true},
      {"  \t" + upper + " \r\n", true},
      {"0x" + digits.substr(0, 63), false},
      {digits + "0", false},
      {digits.substr(0, 63) + "g", false},
      {"0X" + digits, false},
      {"0x0x" + digits, false},
      {"", false},
      {digits.substr(0, 32) + " " + digits.substr(32), false},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.write("seed", c.text);
    auto v = bv::BridgeVault::open(path, dir.file("ledger"));
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok) {
      // The seed is the 32 bytes the digits spell: the key is that account's.
      ormek_shield::wallet_v7::AccountV7 account(seed_of(0));
      EXPECT_EQ((*v)->public_key_hex(), hex(account.owner_pk().to_wire()));
    } else {
      EXPECT_EQ(v.error().message(), path + " must contain 64 hex characters");
      EXPECT_EQ(v.error().code, EINVAL);
    }
  }
}

TEST(BridgeVaultSeed, AFileOthersMayReadIsNotLoaded) {
  ScratchDir dir;
  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0601, false}, {0610, false}, {0644, false}};
  for (const auto& c : cases) {
    const std::string path = dir.write("seed", seed_text(seed_of(1)), c.mode);
    auto v = bv::BridgeVault::open(path, dir.file("ledger"));
    EXPECT_EQ(v.ok(), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), "seed file is readable by group or others — chmod 600 it");
    }
  }
}

TEST(BridgeVaultSeed, AnUnreadableSeedGivesItsIoErrorAndTheStartUpLines) {
  ScratchDir dir;
  auto v = bv::BridgeVault::open(dir.file("missing"), dir.file("ledger"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code, ENOENT);
  EXPECT_EQ(v.error().message(), "No such file or directory");
  EXPECT_EQ(bv::not_loaded_line("/s", v.error().message()),
            "ℹ bridge vault NOT loaded (/s: No such file or directory) — /v1/bridge/lock will refuse");
  auto ok = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(2))), dir.file("ledger"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(bv::loaded_line(**ok, "/s"), "🔐 bridge vault loaded — shielded pk " + (*ok)->public_key_hex() + " (seed /s)");
  EXPECT_EQ((*ok)->public_key_hex().size(), 64u);
  EXPECT_EQ((*ok)->ledger_path(), dir.file("ledger"));
}

TEST(BridgeVaultSeed, FifosAndDirectoriesDoNotStallOrLoad) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto v = bv::BridgeVault::open(fifo, dir.file("ledger"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), fifo + " must contain 64 hex characters");
  ::mkdir(dir.file("d").c_str(), 0700);
  auto d = bv::BridgeVault::open(dir.file("d"), dir.file("ledger"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Is a directory");
  // A FIFO as the ledger reads as empty, and nothing is issued into it.
  auto ok = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(6))), fifo);
  ASSERT_TRUE(ok.ok());
  auto p = (*ok)->prepare(1, 1);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, bv::VaultError::Kind::LedgerNotDurable);
}

TEST(BridgeVaultLedger, NumbersAreReadByTheirKeyOnly) {
  const struct {
    std::string_view line, key;
    std::optional<uint64_t> want;
  } cases[] = {
      {R"({"lock_id":3,"index":7,"value":200,"cm":"ab"})", "index", 7},
      {R"({"lock_id":3,"index":7,"value":200,"cm":"ab"})", "value", 200},
      {R"({"value": 5})", "value", std::nullopt},
      {R"({"value":-5})", "value", std::nullopt},
      {R"({"value":"5"})", "value", std::nullopt},
      {R"({"value":18446744073709551615})", "value", UINT64_MAX},
      {R"({"value":18446744073709551616})", "value", std::nullopt},
      {R"({"value":007x})", "value", 7},
      {R"({"index":1,"index":2})", "index", 1},
      {R"({"xindex":4,"index":9})", "index", 9},
      {R"({"index" :4})", "index", std::nullopt},
      {R"({"index":)", "index", std::nullopt},
      {"", "index", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bv::json_u64(c.line, c.key), c.want) << c.line << " " << c.key;
}

// What the ledger gives is seen through the vault: the next prepared index, and the
// notes a scan of the pool places.
struct LedgerCase {
  std::string text;
  uint64_t next_index;
};

class BridgeVaultLedgerText : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(BridgeVaultLedgerText, GivesTheNextIndex) {
  ScratchDir dir;
  const std::string ledger = dir.write("notes.jsonl", GetParam().text);
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(3))), ledger);
  ASSERT_TRUE(v.ok());
  auto parts = (*v)->prepare(1, 1);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ((*parts)[0].index, GetParam().next_index);
  EXPECT_EQ((*v)->note_balance(), 0u);  // nothing is counted before a scan
}

std::string lines(std::initializer_list<int> indexes) {
  std::string s;
  for (int i : indexes) s += R"({"lock_id":1,"index":)" + std::to_string(i) + R"(,"value":1,"cm":"00"})" "\n";
  return s;
}

// Lines that are not notes are not loaded; an index still legible in one is not handed out
// again, and no index is ever made up for a line without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeVaultLedgerText,
    ::testing::Values(LedgerCase{"", 0}, LedgerCase{lines({0, 1, 2, 3, 4}), 5}, LedgerCase{lines({9}) + "{}\n", 10},
                      LedgerCase{lines({9}) + R"({"value":3})" "\n" + lines({4}), 10},
                      LedgerCase{"\n  \r\n" + lines({2}) + "\r\n", 3},
                      LedgerCase{"{}\n{}\n", 0},
                      LedgerCase{lines({0, 1}) + "\xff\xfe\n", 2},  // a line that is not UTF-8 spares the others
                      LedgerCase{lines({0, 1}) + "\xc3", 2},
                      LedgerCase{lines({5}) + "\xc3\xa9\n", 6},
                      LedgerCase{R"({"lock_id": 1, "index": 7, "value": 1, "cm": "00"})" "\n", 8},
                      LedgerCase{lines({1}) + std::string(100000, 'x') + R"("index":50)" "\n", 51}));

TEST(BridgeVaultLedger, UnreadableLinesAreSetAsideWithAWarningNamingThem) {
  ScratchDir dir;
  const std::string good = lines({9}), later = lines({10});
  const std::string no_index = R"({"lock_id":2,"value":1,"cm":"00"})";
  const std::string torn = R"({"lock_id":3,"index":12,"val)";
  const std::string ledger = dir.write("notes.jsonl", good + no_index + "\n" + later + "not json\n" + torn);
  std::FILE* warn = std::tmpfile();
  ASSERT_NE(warn, nullptr);
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(6))), ledger, nullptr, warn);
  ASSERT_TRUE(v.ok());
  std::rewind(warn);
  std::string said;
  for (int c; (c = std::fgetc(warn)) != EOF;) said.push_back(char(c));
  std::fclose(warn);
  const std::string aside = " \u2014 not loaded, set aside in " + ledger + ".bad\n";
  EXPECT_NE(said.find("\u26a0 bridge vault: " + ledger + " line 2: no \"index\"" + aside), std::string::npos) << said;
  EXPECT_NE(said.find("\u26a0 bridge vault: " + ledger + " line 4: not JSON ("), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
  EXPECT_NE(said.find(" line 5: not JSON ("), std::string::npos) << said;
  // Kept aside whole, and gone from the ledger, which ends with a line end again.
  EXPECT_EQ(dir.read("notes.jsonl.bad"), no_index + "\n" + "not json\n" + torn + "\n");
  EXPECT_EQ(dir.read("notes.jsonl"), good + later);
  // The line without an index took none: 10 stays 10's, and the torn line's 12 is not reused.
  auto parts = (*v)->prepare(4, 1);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ((*parts)[0].index, 13u);
  // A second open finds a clean ledger: nothing more is set aside.
  auto again = bv::BridgeVault::open(dir.file("seed"), ledger, nullptr, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dir.read("notes.jsonl.bad"), no_index + "\n" + "not json\n" + torn + "\n");
}

TEST(BridgeVaultLedger, AMissingLedgerStartsAtIndexZero) {
  ScratchDir dir;
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(4))), dir.file("none/notes.jsonl"));
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE((*v)->last_ledger_lock_id());
  auto parts = (*v)->prepare(1, 2);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ((*parts)[0].index, 0u);
}

// A ledger that is there but cannot be read is refused with its name, never read as
// empty: its indexes would be handed out again. (Reading /proc/self/mem at its start
// fails with EIO: an unreadable file without root tricks.)
TEST(BridgeVaultLedger, ALedgerThatCannotBeReadRefusesTheVault) {
  ScratchDir dir;
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(7))), "/proc/self/mem", nullptr, nullptr);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code, EIO);
  EXPECT_EQ(v.error().message(), "/proc/self/mem: Input/output error");
  EXPECT_EQ(bv::not_loaded_line(dir.file("seed"), v.error().message()),
            "\u2139 bridge vault NOT loaded (" + dir.file("seed") +
                ": /proc/self/mem: Input/output error) \u2014 /v1/bridge/lock will refuse");
}

// A disk that fills up in the middle of a prepare's lines: the prepare is refused and what
// of its lines went out is taken back, so the next prepare's lines start whole lines and
// a restart loads every issued note, setting nothing aside.
TEST(BridgeVaultLedger, ALineCutByAFullDiskIsTakenBackOffTheLedger) {
  ScratchDir dir;
  const std::string ledger = dir.file("notes.jsonl");
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(8))), ledger, nullptr, nullptr);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE((*v)->prepare(1, 1).ok());
  const std::string whole = dir.read("notes.jsonl");
  {
    vesk_core::testing::FileSizeCap full(whole.size() + 20);  // room for part of a line only
    auto cut = (*v)->prepare(2, 1);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, bv::VaultError::Kind::LedgerNotDurable);
  }
  EXPECT_EQ(dir.read("notes.jsonl"), whole);
  auto next = (*v)->prepare(3, 1);
  ASSERT_TRUE(next.ok());
  std::FILE* warn = std::tmpfile();
  ASSERT_NE(warn, nullptr);
  auto again = bv::BridgeVault::open(dir.file("seed"), ledger, nullptr, warn);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::ftell(warn), 0L);  // no line set aside
  std::fclose(warn);
  EXPECT_FALSE(std::filesystem::exists(ledger + ".bad"));
  EXPECT_EQ((*again)->last_ledger_lock_id(), 3u);
  auto after = (*again)->prepare(4, 1);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[0].index, (*next)[0].index + 1);
}

TEST(BridgeVaultLedger, TheHighestLockIdIsKept) {
  ScratchDir dir;
  const std::string ledger = dir.write("notes.jsonl", R"({"lock_id":12,"index":0,"value":1,"cm":"00"})"
                                                      "\n"
                                                      R"({"lock_id":4,"index":1,"value":1,"cm":"00"})"
                                                      "\n");
  auto v = bv::BridgeVault::open(dir.write("seed", seed_text(seed_of(5))), ledger);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->last_ledger_lock_id(), 12u);
  ASSERT_TRUE((*v)->prepare(30, 1).ok());
  EXPECT_EQ((*v)->last_ledger_lock_id(), 30u);
}

TEST(BridgeVaultSettings, DefaultsWhenUnsetOrEmpty) {
  ::unsetenv("ORMEK_BRIDGE_VAULT_SEED");
  ::setenv("ORMEK_BRIDGE_VAULT_LEDGER", "", 1);
  auto s = bv::Settings::from_env();
  EXPECT_EQ(s.seed_path, "/root/.config/ormek/bridge-vault.seed");
  EXPECT_EQ(s.ledger_path, "/root/.config/ormek/bridge-vault-notes.jsonl");
  ::setenv("ORMEK_BRIDGE_VAULT_SEED", "/x/seed", 1);
  ::setenv("ORMEK_BRIDGE_VAULT_LEDGER", "/x/ledger", 1);
  s = bv::Settings::from_env();
  EXPECT_EQ(s.seed_path, "/x/seed");
  EXPECT_EQ(s.ledger_path, "/x/ledger");
  ::unsetenv("ORMEK_BRIDGE_VAULT_SEED");
  ::unsetenv("ORMEK_BRIDGE_VAULT_LEDGER");
}

}  // namespace
