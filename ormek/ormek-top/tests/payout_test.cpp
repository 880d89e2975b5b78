// The payout address: the paste parser, the key check, the payout file, the display forms,
// the network check against a stand-in node and the `wallet mine-to` command.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "exe_run.hpp"
#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace payout = ormek_top::payout;
using ormek_top::testing::run_exe;
using ormek_top::testing::Scripted;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

// RFC 8032 test 1 and test 2: seeds and public keys.
const std::string kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The cast matters for bytes above 0x7f: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns the bytes as they are, or an empty string when the file cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 64 hex digits that libsodium says are no curve point at all.
std::string non_point() {
  // Counts up through the first two bytes until a value is on no point. Roughly every second value
  // is, so the loop ends after a few rounds although it has no bound.
  for (unsigned i = 2;; ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(i);
    b[1] = static_cast<uint8_t>(i >> 8);
    unsigned char sum[32];
    // is_valid_point also refuses real points of small or mixed order, so its no is not enough
    // here. The addition fails just when its input does not decode to a point.
    if (crypto_core_ed25519_is_valid_point(b.data()) == 0 && crypto_core_ed25519_add(sum, b.data(), b.data()) != 0)
      return vesk_core::hex_encode(b);
  }
}

// The eight points of small order and the two non-canonical spellings of 0 and 1.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(PayoutParse, Table) {
  ASSERT_GE(sodium_init(), 0);
  // It has 64 hex digits, so it passes the length and character rules and can be refused only by
  // the key check.
  const std::string bad_point = non_point();
  const std::string coin =
      "That is a coin link: it holds the coin's secret key. It is not a wallet address, and you should not share it.";
  // For a web link without an address in its query. Links with addr= or wallet= are accepted,
  // whatever other parameter stands before it and whatever fragment follows.
  const std::string link =
      "That link has no wallet address in it. Copy the 64-character address from Receive in your wallet.";
  // In "abandon face bead cafe able zoo" three of the six words are pure hex letters. The other
  // three are half of them, which is enough to count as recovery words.
  const std::string words =
      "Those look like recovery words. They are secret: never paste them here. Mining only needs the address.";
  // The general refusal for 0x text. It also covers 0x with 63 hex digits and a g: the length is
  // that of a key, but it is not all hex.
  const std::string eth = "That is an Ethereum-style address. A ORMEK address is 64 characters (0-9, a-f) without 0x.";
  // Given just for 0x or 0X followed by exactly 64 hex digits, which is how a secret key is often
  // written.
  const std::string secret0x =
      "Starts with 0x and has 64 characters: that is usually a secret key, not an address. A ORMEK address has no 0x.";
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // the address, or the refusal
  } cases[] = {
      {kPub1, true, kPub1},
      {"  \u201cORMEK:" + upper(kPub1) + "\u201d  ", true, kPub1},
      {"\"OrMeK:" + upper(kPub1) + "\"", true, kPub1},
      {"'<`" + kPub1 + "`>'", true, kPub1},
      {kPub1.substr(0, 10) + "\u200b" + kPub1.substr(10, 20) + "\ufeff" + kPub1.substr(30), true, kPub1},
      {kPub1.substr(0, 32) + "\r\n" + kPub1.substr(32) + "\n", true, kPub1},
      {kPub1.substr(0, 32) + "\u00a0" + kPub1.substr(32), true, kPub1},
      {"https://wallet.example/pay?x=1&addr=" + kPub1 + "#top", true, kPub1},
      {"HTTP://host/?wallet=" + upper(kPub2), true, kPub2},
      {"localhost:9800/?addr=" + kPub1, true, kPub1},
      {"https://wallet.example/receive?x=1#frag", false, link},
      {"ormek:" + kPub1 + "?amount=5", true, kPub1},
      {"ormek:///" + kPub1, true, kPub1},
      {"ormek:coin/abc", false, coin},
      {"ORMEK://COIN?k=1", false, coin},
      {"see https://x/claim.html#k=9", false, coin},
      {"ormek1s:abcdef", false,
       "That code has no public address in it. Mining pays to a public address: copy the 64-character address from "
       "Receive."},
      {"tzo1abc", false,
       "That is a Corvane (TEV) address. ORMEK is another network: its addresses have no tzo in front. Copy yours from "
       "a ORMEK wallet."},
      {"abandon ability able about above absent absorb abstract absurd abuse access accident", false, words},
      {"abandon face bead cafe able zoo", false, words},  // hex-looking words still count
      {"0x" + std::string(40, 'a'), false, eth},
      {"0x" + kSeed1, false, secret0x},
      {"0X" + upper(kSeed1), false, secret0x},
      {"0x" + std::string(63, 'a') + "g", false, eth},
      {kPub1.substr(0, 63), false, "A ORMEK address is exactly 64 characters; this is 63."},
      {kPub1.substr(0, 63) + "g", false, "A ORMEK address has only 0-9 and a-f in it; this has \"g\"."},
      {kPub1.substr(0, 63) + "\u00e9", false, "A ORMEK address has only 0-9 and a-f in it; this has \"\u00e9\"."},
      {std::string("ab\xff") + "cd", false, "A ORMEK address has only 0-9 and a-f in it; this has \"\ufffd\"."},
      {bad_point, false,
       "This is not a wallet address. A character is probably wrong, or it is a secret key. Copy it again from "
       "Receive in your wallet."},
      {"", false, "Paste or type a wallet address first."},
      {" \u200b\"\u201c \t", false, "Paste or type a wallet address first."},
      {"ormek:", false, "A ORMEK address is exactly 64 characters; this is 0."},
  };
  for (const auto& c : cases) {
    // Quotes, blanks, line breaks and invisible characters such as U+200B and U+FEFF are dropped
    // even inside the address, and capitals become small letters. A long address broken over two
    // lines in a mail therefore still parses.
    const auto r = payout::parse_address(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    // A wrong character is reported before a wrong length: "ab\xffcd" is far too short, yet the
    // message names the character. It shows a whole UTF-8 character, and U+FFFD for a byte that is
    // none.
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.want) << c.in;
  }
}

// The text is split at blanks. It counts as words when there are at least two pieces and at least
// half of them have a letter beyond f: one of two is enough, one of four is not.
TEST(PayoutParse, WordsRule) {
  struct Case {
    const char* text;
    bool words;
  } cases[] = {
      {"abc def", false},  // two hex pieces
      {"abc xyz", true},   // one of two has a letter beyond f
      {"word", false},     // one piece is never words
      {"  hello   world  ", true},
      {"a1 b2 c3 zz", false},  // one of four
      {"a1 b2 zz yy", true},   // two of four
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(payout::looks_like_words(c.text), c.words) << c.text;
}

TEST(PayoutKey, PointsAgainstLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_TRUE(payout::is_wallet_key(kPub1));
  // Capitals are accepted here too, without going through the parser first.
  EXPECT_TRUE(payout::is_wallet_key(upper(kPub2)));
  // These decode as points or as odd spellings of points, but no wallet has such a key, so being
  // on the curve is not enough.
  for (const char* s : kSmallOrder) EXPECT_FALSE(payout::is_wallet_key(s)) << s;
  EXPECT_FALSE(payout::is_wallet_key(non_point()));
  // 63 digits, and below 64 characters that are not all hex, must give false and not a failure.
  EXPECT_FALSE(payout::is_wallet_key(kPub1.substr(1)));
  EXPECT_FALSE(payout::is_wallet_key("zz" + kPub1.substr(2)));
  // Fresh random keys on each run, to show that ordinary wallet keys are not turned away.
  for (int i = 0; i < 64; ++i) {
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    EXPECT_TRUE(payout::is_wallet_key(vesk_core::hex_encode(std::span<const uint8_t>(pk, 32))));
    // A key plus a point of order 4 has mixed order: 8 times it is not the identity.
    unsigned char torsion[32] = {0}, mixed[32];
    ASSERT_EQ(crypto_core_ed25519_add(mixed, pk, torsion), 0);
    // libsodium's own check refuses this point while is_wallet_key accepts it below. The two rules
    // differ, so one cannot simply be put in place of the other.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed), 0);
    EXPECT_TRUE(payout::is_wallet_key(vesk_core::hex_encode(std::span<const uint8_t>(mixed, 32))));
  }
}

TEST(PayoutDisplay, ShortAndRows) {
  // The first 8 characters, an ellipsis and the last 6.
  EXPECT_EQ(payout::short_addr(kPub1), "d75a9801\u202607511a");
  EXPECT_EQ(payout::short_addr("1234567890123"), "1234567890123");
  // 14 is the shortest length that gets cut: 8 + 6 leaves out nothing, but the ellipsis appears.
  // With 13 the text comes back whole.
  EXPECT_EQ(payout::short_addr("12345678901234"), "12345678\u2026901234");
  // Text that is not plain ASCII is returned unchanged, however long, so a cut cannot fall inside
  // a character.
  EXPECT_EQ(payout::short_addr("\u00e9" + std::string(20, 'a')), "\u00e9" + std::string(20, 'a'));
  // Groups of eight digits; the eight groups of an address make two rows of four.
  const auto rows = payout::rows_of(kPub1);
  EXPECT_EQ(rows.first, "d75a9801 82b10ab7 d54bfed3 c964073a");
  EXPECT_EQ(rows.second, "0ee172f3 daa62325 af021a68 f707511a");
  // The groups are shared between the rows: two groups give one each, and the first row is not
  // filled up to four.
  EXPECT_EQ(payout::rows_of("abcdefgh12"), std::make_pair(std::string("abcdefgh"), std::string("12")));
  EXPECT_EQ(payout::rows_of(""), std::make_pair(std::string(), std::string()));
}

// A private home with no seed and a fixed own wallet of 64 b's, so that neither the files nor the
// settings of the person running the tests can change a result.
class PayoutHome : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ormek-top-payout-" + std::to_string(::getpid()));
  // Uses home, so home has to be declared before it.
  ScopedEnv h{"HOME", home.c_str()};
  // Unset, because check compares a pasted key with this seed before it asks the network.
  ScopedEnv seed{"ORMEK_MINE_SEED", nullptr};
  ScopedEnv wallet{"ORMEK_MINE_WALLET", std::string(64, 'b').c_str()};
  fs::path file() const { return home / ".vesk" / "ormek-mine-payout"; }
  // Removes the home but does not create it. The first save therefore has to make the directories
  // itself, and a test is free to put a plain file at that path.
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override { fs::remove_all(home); }
  // Writes the payout file directly, past the parser, to play a file that was edited by hand or
  // damaged.
  void write(const std::string& text) {
    fs::create_directories(home / ".vesk");
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(PayoutHome, FileReadsAndWrites) {
  // No file means no choice; it is not an error.
  EXPECT_EQ(payout::load_in(home.string()), std::nullopt);
  EXPECT_EQ(payout::chosen(), std::nullopt);
  // Without a choice the coins go to the wallet from the environment.
  EXPECT_EQ(payout::mining_wallet(), std::string(64, 'b'));
  struct Case {
    std::string content;
    std::optional<std::string> read;
  } cases[] = {
      {upper(kPub1) + "\r\n", kPub1},
      {"  ormek:" + kPub1 + "\n\n", kPub1},
      {kPub1, kPub1},
      {kPub1 + "x\n", std::nullopt},
      {"abandon ability able about", std::nullopt},
      {std::string(5000, ' ') + kPub1, std::nullopt},  // not an address file
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Reading runs the content through the same rules as a paste, so capitals, a prefix and line
    // ends are accepted, and anything that is not an address counts as no choice.
    write(c.content);
    // The label is cut to 80 characters, since one row holds over 5000.
    EXPECT_EQ(payout::load_in(home.string()), c.read) << c.content.substr(0, 80);
  }
  // The file gets the parsed form, not the typed one: small letters, no quotes, one newline.
  ASSERT_TRUE(payout::save_in(home.string(), " \u201c" + upper(kPub2) + "\u201d ").ok());
  EXPECT_EQ(slurp(file()), kPub2 + "\n");
  // Saving writes to the .new file and then renames it over the real one; after a success nothing
  // of it remains.
  EXPECT_FALSE(fs::exists(file().string() + ".new"));
  EXPECT_EQ(payout::chosen(), kPub2);
  // A chosen address goes before the wallet from the environment.
  EXPECT_EQ(payout::mining_wallet(), kPub2);
  // A refusal comes back unchanged and the file stays.
  const auto refused = payout::save_in(home.string(), "0x" + kSeed1);
  ASSERT_FALSE(refused.ok());
  // save_in passes on the parser's own sentence, so callers can show it as it is.
  EXPECT_EQ(refused.error(), payout::parse_address("0x" + kSeed1).error());
  EXPECT_EQ(slurp(file()), kPub2 + "\n");
  // Clearing: true once, then false (nothing there is no error).
  EXPECT_EQ(payout::clear_in(home.string()).value(), true);
  EXPECT_EQ(payout::clear_in(home.string()).value(), false);
  EXPECT_EQ(payout::chosen(), std::nullopt);
}

TEST_F(PayoutHome, FileErrorsNameThePath) {
  // home is a plain file: .vesk cannot be made.
  std::ofstream(home) << "x";
  const auto r = payout::save_in(home.string(), kPub1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("cannot create " + home.string() + "/.vesk: ", 0), 0u) << r.error();
  // The plain file has to go, or the directories for the second half could not be made under this
  // path.
  fs::remove(home);
  // The payout file's name is a non-empty directory: the rename fails, and so does a removal.
  fs::create_directories(file() / "inside");
  // Here the address is good and the .new file can be written; just the last step, the rename onto
  // a directory, fails.
  const auto moved = payout::save_in(home.string(), kPub1);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().rfind("cannot move " + file().string() + ".new into place: ", 0), 0u) << moved.error();
  // A directory with something in it cannot be removed like a file, so clearing reports an error
  // here and not false, which would mean that there was nothing to clear.
  const auto removed = payout::clear_in(home.string());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().rfind("cannot remove " + file().string() + ": ", 0), 0u) << removed.error();
}

// A wallet the stand-in node knows: its balance member (none: missing) and its
// shielded-address answer.
struct NodeWallet {
  // Raw JSON with its quotes: "\"5\"" is sent as a string and "5" as a number, which the check
  // must tell apart.
  std::optional<std::string> balance;
  std::string shielded;
};

class PayoutCheck : public PayoutHome {
 protected:
  // Guards wallets, which the node's handler reads and the tests change between checks.
  std::mutex mu;
  std::map<std::string, NodeWallet> wallets;
  // Declared after mu and wallets, which its handler uses, so both exist before it starts and are
  // still there when it stops.
  StandIn node{[this](const Seen& s) { return answer(s); }};
  // The two slashes at the end must be dropped by the check: answer compares the path from its
  // first character, so a doubled slash would get a 404.
  ScopedEnv node_env{"ORMEK_MINE_NODE", (node.base() + "//").c_str()};

  Scripted answer(const Seen& s) {
    std::lock_guard lk(mu);
    // Takes everything after wallet= up to the end, so the wallet has to be the last parameter of
    // the request.
    const auto eq = s.target.find("wallet=");
    const std::string w = eq == std::string::npos ? "" : s.target.substr(eq + 7);
    const auto it = wallets.find(w);
    if (s.target.rfind("/v1/balance?", 0) == 0) {
      // A wallet without a balance member gets the same 404 as an unknown one.
      if (it == wallets.end() || !it->second.balance) return {404, "application/json", R"({"ok":false})"};
      return {200, "application/json", R"({"data":{"balance":)" + *it->second.balance + "}}"};
    }
    if (s.target.rfind("/v1/shielded/address?", 0) == 0) {
      // An unknown wallet is answered with a plain "not registered", which is a definite no in
      // spite of the 404.
      if (it == wallets.end()) return {404, "application/json", R"({"ok":false,"error":"wallet not registered"})"};
      return {200, "application/json", it->second.shielded};
    }
    return {404, "text/plain", "no"};
  }
};

constexpr const char* kReg = R"({"ok":true,"pk":"x"})";
constexpr const char* kNotReg = R"({"ok":false,"error":"wallet not registered for shielded"})";
// An error other than "not registered" says nothing about the wallet, so the check may not take it
// for a no.
constexpr const char* kOther = R"({"ok":false,"error":"busy"})";

// The check first treats the pasted digits as a secret key and looks up the wallet they would
// open; only when that one is plainly unused does it look up the address itself.
TEST_F(PayoutCheck, Verdicts) {
  ASSERT_GE(sodium_init(), 0);
  // kPub1 pasted as a secret key would unlock the wallet of this public key.
  unsigned char derived_pk[32], sk[64];
  const auto bytes = vesk_core::hex_decode(kPub1).value();
  // The key derivation below reads exactly 32 bytes from this buffer.
  ASSERT_EQ(bytes.size(), 32u);
  crypto_sign_seed_keypair(derived_pk, sk, bytes.data());
  const std::string derived = vesk_core::hex_encode(std::span<const uint8_t>(derived_pk, 32));
  struct Case {
    const char* name;
    std::optional<NodeWallet> w;  // the derived wallet
    std::optional<NodeWallet> a;  // the address itself
    payout::Check want;
  } cases[] = {
      {"derived has coins", NodeWallet{"\"5\"", kNotReg}, std::nullopt, payout::SecretKey{derived}},
      {"derived unknown but registered", NodeWallet{std::nullopt, kReg}, std::nullopt, payout::SecretKey{derived}},
      {"derived empty and registered", NodeWallet{"\"0\"", kReg}, std::nullopt, payout::SecretKey{derived}},
      {"derived empty, private state unknown", NodeWallet{"\"0\"", kOther}, std::nullopt, payout::NoAnswer{}},
      {"derived balance is a number", NodeWallet{"5", kNotReg}, std::nullopt, payout::NoAnswer{}},
      {"on chain, registered", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"+12345678900\"", kReg},
       payout::OnChain{"public balance 1.2345 ORMEK, can be paid privately"}},
      {"on chain, public only", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"10000000000\"", kNotReg},
       payout::OnChain{"public balance 1.0000 ORMEK"}},
      {"empty and registered", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"0\"", kReg},
       payout::OnChain{"public balance 0.0000 ORMEK, can be paid privately"}},
      {"never seen", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"0\"", kNotReg}, payout::NotSeen{}},
      {"empty, state unknown", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"0\"", kOther}, payout::NoAnswer{}},
      {"only private", NodeWallet{"\"0\"", kNotReg}, NodeWallet{std::nullopt, kReg},
       payout::OnChain{"can be paid privately"}},
      {"balance text not a number", NodeWallet{"\"0\"", kNotReg}, NodeWallet{"\"x1\"", kNotReg}, payout::NoAnswer{}},
  };
  for (const auto& c : cases) {
    {
      // The lock ends with this block. Held during check, it would keep the node from answering.
      std::lock_guard lk(mu);
      wallets.clear();
      // A row without a wallet leaves it out of the map, so the node says it does not know it.
      if (c.w) wallets[derived] = *c.w;
      if (c.a) wallets[kPub1] = *c.a;
    }
    // Balances are in units of 1/10000000000 and are cut, not rounded: "+12345678900" is
    // 1.23456789 and shows as 1.2345. If the derived wallet cannot be settled, the result is
    // NoAnswer, since the paste may still be a secret key.
    EXPECT_EQ(payout::check(kPub1), c.want) << c.name;
  }
}

TEST_F(PayoutCheck, OwnSeedNeedsNoNetwork) {
  // Replaces the unset seed of the fixture: this computer now mines with kSeed1, whose public key
  // is kPub1.
  ScopedEnv s("ORMEK_MINE_SEED", kSeed1.c_str());
  EXPECT_EQ(payout::check(kSeed1), payout::Check(payout::SecretKey{kPub1}));
  // The pasted text equals the computer's own seed, so the answer is known before any request goes
  // out.
  EXPECT_EQ(node.count(), 0u);
}

TEST_F(PayoutCheck, MineToThroughTheExecutable) {
  // Nothing ever happened on kPub1, nor on the wallet its bytes would unlock.
  ASSERT_GE(sodium_init(), 0);
  unsigned char derived_pk[32], sk[64];
  // The decoded bytes are a temporary that lives until the end of this statement, which is long
  // enough for the call.
  crypto_sign_seed_keypair(derived_pk, sk, vesk_core::hex_decode(kPub1).value().data());
  {
    std::lock_guard lk(mu);
    // Both wallets are known with zero and not registered, which gives the verdict NotSeen and
    // makes the command ask.
    wallets[kPub1] = NodeWallet{"\"0\"", kNotReg};
    wallets[vesk_core::hex_encode(std::span<const uint8_t>(derived_pk, 32))] = NodeWallet{"\"0\"", kNotReg};
  }
  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                        "ORMEK_MINE_NODE=" + node.base(), "ORMEK_MINE_WALLET=" + std::string(64, 'b')};
  auto r = run_exe({"wallet", "mine-to", "ormek:" + kPub1}, env, "no\n");
  // Declining is not a failure: the command ends with 0, so the missing file is what tells the two
  // outcomes apart.
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(file()));
  r = run_exe({"wallet", "mine-to", "ormek:" + kPub1}, env, "yes\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The answer comes from the test's input and is not echoed, so the result follows the prompt on
  // the same line.
  EXPECT_NE(r.out.find("  Mine to it? Type yes:   \u2713 mined coins go to " + kPub1 + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(file()), kPub1 + "\n");
  // Asked in this process, which shares HOME with the program just run and so reads the file that
  // it wrote. mining_wallet stays the computer's own wallet; the choice is given separately as
  // payout.
  EXPECT_EQ(ormek_top::local_api::LocalApi().handle("/api/v1/mine-wallet"),
            R"({"mining_wallet":")" + std::string(64, 'b') + R"(","payout":")" + kPub1 + R"("})");
}

TEST(PayoutLookUp, ThreeAttemptsThenNoAnswer) {
  // Status 200 with a body that is not JSON has to count as a failed attempt, like a node that is
  // down.
  StandIn down([](const Seen&) { return Scripted{200, "text/plain", "not json"}; });
  ScopedEnv node_env("ORMEK_MINE_NODE", down.base().c_str());
  ScopedEnv seed("ORMEK_MINE_SEED", nullptr);
  EXPECT_EQ(payout::check(kPub1), payout::Check(payout::NoAnswer{}));
  const auto seen = down.seen();
  // The address itself is not looked up: with the derived wallet unsettled the verdict is NoAnswer
  // already.
  ASSERT_EQ(seen.size(), 6u);  // the derived wallet's two look-ups, three attempts each
  // The attempts for one question come in a row, first three for the balance, then three for the
  // shielded address.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].target.rfind("/v1/balance?wallet=", 0), 0u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(seen[i].target.rfind("/v1/shielded/address?wallet=", 0), 0u);
}

struct CliRun {
  bool result;
  std::string out, err;
  // How often the command asked for a yes; 0 shows that it decided without the user.
  int asked;
};

// Runs the command with a fixed verdict in place of the network and a fixed answer in place of the
// keyboard, and collects what it prints. An argument of nullopt means none was given.
CliRun run_cli(std::optional<std::string> arg, payout::Check verdict, std::string answer = "") {
  int asked = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool r = payout::run_cli(
      arg ? std::optional<std::string_view>(*arg) : std::nullopt,
      [&](std::string_view prompt) {
        ++asked;
        // Checked inside the callback, because the prompt is handed to it and so does not show up
        // in the captured output.
        EXPECT_EQ(prompt, "  Mine to it? Type yes: ");
        return answer;
      },
      [&](const std::string&) { return verdict; });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {r, out, err, asked};
}

TEST_F(PayoutHome, MineToCommand) {
  const std::string rows = "\n     d75a9801 82b10ab7 d54bfed3 c964073a\n     0ee172f3 daa62325 af021a68 f707511a\n\n";
  // Never seen: only a typed "yes" saves.
  for (const char* no : {"", "y", "YES", "yes please"}) {
    // The comparison is exact: "YES" and "yes please" count as no, and so does an empty line.
    const auto r = run_cli(kPub1, payout::NotSeen{}, no);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(r.err, "  not saved \u2014 nothing changed\n");
    EXPECT_FALSE(fs::exists(file()));
  }
  // The whole paste form is accepted as an argument; the file and the messages get the plain
  // address.
  auto r = run_cli("ormek:" + upper(kPub1), payout::NotSeen{}, "yes");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.out,
            "  \u26a0 nothing has ever happened on this address \u2014 normal for a new wallet, but a typo looks the "
            "same.\n" + rows + "  \u2713 mined coins go to " + kPub1 +
                "\n    (a running dashboard picks it up when mining is restarted: press M twice)\n");
  EXPECT_EQ(payout::chosen(), kPub1);
  // The local JSON API's mine-wallet answer now names it.
  EXPECT_EQ(ormek_top::local_api::LocalApi().handle("/api/v1/mine-wallet"),
            R"({"mining_wallet":")" + std::string(64, 'b') + R"(","payout":")" + kPub1 + R"("})");

  // On the chain: saved without asking.
  r = run_cli(kPub2, payout::OnChain{"public balance 1.0000 ORMEK"});
  EXPECT_TRUE(r.result);
  // The helper's default answer is empty and would have refused, so the saved kPub2 below also
  // shows that no question decided it.
  EXPECT_EQ(r.asked, 0);
  EXPECT_EQ(r.out.rfind("  \u2713 this wallet is on the chain: public balance 1.0000 ORMEK\n", 0), 0u);
  EXPECT_EQ(payout::chosen(), kPub2);

  // Refusals, secret keys and silence save nothing.
  struct Bad {
    std::string arg;
    payout::Check verdict;
    std::string err;
  } bad[] = {
      {"0x" + kSeed1, payout::NotSeen{}, "  \u2717 " + payout::parse_address("0x" + kSeed1).error() + "\n"},
      {kPub1, payout::SecretKey{kPub2},
       "  \u2717 STOP: that is the SECRET KEY of wallet 3d4017c3\u2026f4660c, not its address. It was not saved or "
       "sent. To mine into that wallet, paste its address.\n"},
      {kPub1, payout::NoAnswer{},
       "  \u2717 the network did not answer, so the address could not be checked. Nothing was saved.\n"},
  };
  for (const auto& b : bad) {
    // In the first row the parser refuses before the check: its verdict NotSeen would otherwise
    // have led to a question, and asked would be 1.
    r = run_cli(b.arg, b.verdict);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(r.asked, 0);
    // Each refusal leaves the address chosen earlier in place, not just the file unwritten.
    EXPECT_EQ(payout::chosen(), kPub2);
  }

  // No argument shows the target.
  r = run_cli(std::string("  "), payout::NoAnswer{});
  // An argument of blanks counts as none. Showing the target changes nothing, so the result is
  // false although nothing went wrong.
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.out, "\n  mined coins go to  " + kPub2 +
                       "  (the address you chose)\n"
                       "  change it:         ormek-top wallet mine-to <address>   (or press P in the dashboard)\n"
                       "  your own wallet:   ormek-top wallet mine-to own\n\n");
  // "own" in any case clears, also when nothing is saved.
  for (int i = 0; i < 2; ++i) {
    // The verdict NoAnswer would stop an address here, so success shows that "own" is handled
    // before the check. The second round has no file left to remove and must say the same.
    r = run_cli(std::string(" OwN "), payout::NoAnswer{});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.out, "  \u2713 mined coins go to this computer's own wallet " + std::string(64, 'b') + "\n");
    EXPECT_EQ(payout::chosen(), std::nullopt);
  }
  // With the choice cleared, the same display names the wallet from the environment as the
  // computer's own.
  r = run_cli(std::nullopt, payout::NoAnswer{});
  EXPECT_EQ(r.out.rfind("\n  mined coins go to  " + std::string(64, 'b') + "  (this computer's own wallet)\n", 0), 0u);
}

}  // namespace
