// The wallet's secrets and files: derive_secret against OpenSSL's SHA3-256 and libargon2
// called directly, the word list, and installs in a temporary home, with every step of an
// install failed in turn.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "files/wallet_files_detail.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

namespace fs = std::filesystem;
namespace wp = ormek_top::wallet_phrase;
using wp::detail::FileStep;

std::string hex(const wp::Secret& s) { return vesk_core::hex_encode(s.bytes); }

// The two older schemes, computed by the libraries themselves.
std::string sha3_hex(std::string_view text) {
  // SHA3-256 always gives 32 bytes, so the buffer is fixed and the returned length is not needed.
  uint8_t out[32];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha3_256(), nullptr);
  return vesk_core::hex_encode(vesk_core::ByteSpan(out, 32));
}
std::string argon2_v2_hex(std::string_view text) {
  // The salt is a fixed part of the scheme, 20 bytes without the closing zero. With another salt
  // every phrase of this scheme would lead to another key.
  static const char kSalt[] = "dn4-lark-sopho-m3q8w";
  uint8_t out[32];
  // Three passes over 16384 KiB of memory with one lane, and 32 bytes of output. These costs shape
  // the result just as the salt does.
  EXPECT_EQ(argon2id_hash_raw(3, 16384, 1, text.data(), text.size(), kSalt, 20, out, 32), ARGON2_OK);
  return vesk_core::hex_encode(vesk_core::ByteSpan(out, 32));
}

// 64 digits, thus 32 bytes, with letters among them so that the upper-case form really differs.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
const std::string kWords12 = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(DeriveSecret, TakesEachFormToTheSchemeItNames) {
  std::string upper = kHex;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Eleven and twelve words lie on either side of the limit at which a phrase without a prefix
  // changes from SHA3-256 to argon2.
  const std::string eleven = "one two three four five six seven eight nine ten eleven";
  const std::string twelve = eleven + " twelve";
  // Exactly 64 hex digits, with or without 0x, are the key itself; one digit more or less makes
  // the text a one-word phrase. "v1:" and "v2:" are cut off before hashing, while "mm2:" stays
  // part of the hashed text.
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"0X" + upper, kHex},
      {" \t" + kHex + "\n", kHex},
      {"0x" + kHex, kHex},
      {kHex.substr(1), sha3_hex(kHex.substr(1))},  // 63 digits: one word
      {kHex + "0", sha3_hex(kHex + "0")},          // 65 digits
      {"V1:  correct horse ", sha3_hex("correct horse")},
      {"v1:correct horse", sha3_hex("correct horse")},
      {"mm2:one two", argon2_v2_hex("mm2:one two")},  // the prefix is hashed
      {"v2: one two ", argon2_v2_hex("one two")},
      {eleven, sha3_hex(eleven)},
      {twelve, argon2_v2_hex(twelve)},
      {"one  two three four five six seven eight nine ten eleven twelve",
       argon2_v2_hex("one  two three four five six seven eight nine ten eleven twelve")},
      {"\xe3\x80\x80" "Abc d\xc2\xa0", sha3_hex("Abc d")},  // U+3000, U+00A0 trimmed, case kept
      {kWords12, argon2_v2_hex(kWords12)},                  // without "v3:" the older scheme
      // The v3 vector of Debian's argon2 tool over python3-mnemonic's seed (phrase library).
      {"V3: " + kWords12, "800b0d273b30a5c102411d92088dc4c0fefe06706b90c1e5731d6e7e705acf19"},
  };
  for (const auto& c : cases) {
    auto got = wp::derive_secret(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
    EXPECT_EQ(hex(*got), c.want) << c.input;
  }
  // Shows that the double-space row above means something: spacing inside a phrase changes the
  // key, so it must not be tidied up before hashing.
  EXPECT_NE(argon2_v2_hex(twelve), argon2_v2_hex("one  two three four five six seven eight nine ten eleven twelve"));
}

TEST(DeriveSecret, RefusalsAreTheShownTexts) {
  // A prefix with nothing but blanks after it is as empty as no text at all. The last entry is
  // U+2003, a space outside ASCII that is trimmed too.
  for (const char* empty : {"", " \t\n", "v1:", "V2:   ", "\xe2\x80\x83"}) {
    auto got = wp::derive_secret(empty);
    ASSERT_FALSE(got.ok()) << empty;
    EXPECT_EQ(got.error(), "the recovery phrase is empty");
  }
  auto bad = wp::derive_secret("v3: abandon abandon");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "2 words \u2014 a recovery phrase has 12 (or 15, 18, 21, 24) words");
}

TEST(SchemeFor, PrefixesAndWordCounts) {
  using K = wp::PhraseScheme::Kind;
  // The text is what gets hashed: trimmed, without "v1:" or "v2:", but with "MM2:" kept as typed.
  // Without a prefix the word count decides: 11 words give V1 and 12 give V2.
  const struct {
    std::string in;
    K kind;
    std::string text;
  } cases[] = {
      {"V1:  a b ", K::V1, "a b"}, {"v2:a", K::V2, "a"}, {"MM2: x", K::V2, "MM2: x"},
      {"a b c d e f g h i j k", K::V1, "a b c d e f g h i j k"},
      {"a b c d e f g h i j k l", K::V2, "a b c d e f g h i j k l"},
  };
  for (const auto& c : cases) {
    const auto s = wp::scheme_for(c.in);
    EXPECT_EQ(s.kind, c.kind) << c.in;
    EXPECT_EQ(s.text, c.text) << c.in;
  }
  // Only the ends are trimmed, so the two spaces between the words stay. Another prefix gives no
  // value, which differs from an empty phrase.
  EXPECT_EQ(wp::v3_words("  V3:  a  b "), "a  b");
  EXPECT_EQ(wp::v3_words("v2:a"), std::nullopt);
}

TEST(Wordlist, HasItsWordsInOrderAndPhrasesUseThem) {
  const auto& w = wp::wordlist();
  ASSERT_EQ(w.size(), 2159u);
  EXPECT_EQ(std::set<std::string>(w.begin(), w.end()).size(), 2159u);
  EXPECT_EQ(w.front(), "abandon");
  // The words at 0 to 2062 are sorted, from "abandon" to "zoo". The other 96 follow from "dezuro"
  // at 2063, so the list as a whole is not sorted and a binary search over all of it would miss
  // words.
  EXPECT_TRUE(std::is_sorted(w.begin(), w.begin() + 2063));
  EXPECT_EQ(w[2062], "zoo");
  EXPECT_EQ(w[2063], "dezuro");
  EXPECT_EQ(w.back(), "yield");
  for (const char* gone : {"summer", "they", "amazing"}) EXPECT_EQ(std::find(w.begin(), w.end(), gone), w.end());
  for (const char* added : {"amaze", "zenith", "thorn"}) EXPECT_NE(std::find(w.begin(), w.end(), added), w.end());
  // Phrases are random, so several are drawn to give a bad word or a wrong separator more chances
  // to show.
  for (int round = 0; round < 20; ++round) {
    const std::string p = wp::generate_phrase();
    std::istringstream in(p);
    std::string word, joined;
    int n = 0;
    while (in >> word) {
      EXPECT_NE(std::find(w.begin(), w.end(), word), w.end()) << word;
      // Puts one space before every word but the first. The stream skips blanks of any number, so
      // only comparing the rebuilt text with the phrase reveals extra ones.
      joined += (n++ ? " " : "") + word;
    }
    EXPECT_EQ(n, 12);
    EXPECT_EQ(joined, p);  // single spaces, nothing around
    // A generated phrase has no prefix, so its scheme rests on its twelve words. With fewer words
    // it would be read as V1 and give another key.
    EXPECT_EQ(wp::scheme_for(p).kind, wp::PhraseScheme::Kind::V2);
  }
}

// A missing file reads as an empty text, so a comparison with expected content fails without a
// separate check.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// lstat does not follow a symbolic link, so the mode is that of the entry itself. 0xFFFF lies
// outside the 0777 mask and cannot equal a real mode.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF;
}
// Each fill byte stands for a wallet of its own, which lets a test tell old and new apart by a
// small number.
wp::Secret secret_of(uint8_t fill) {
  wp::Secret s;
  s.bytes.fill(fill);
  return s;
}
// Computes the address straight from the ed25519 key pair, to compare with the one an install
// reports.
std::string address(const wp::Secret& s) {
  return vesk_core::hex_encode(vesk_sqisign::ed25519::keypair_from_seed(s.bytes).public_key);
}

// Gives each test an empty home and a fixed clock, and undoes the hooks afterwards. The tests
// compare the whole wallet directory, so a leftover file fails them as surely as a missing one.
class WalletFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests apart, also when several processes
    // run them at once.
    home_ = fs::temp_directory_path() / ("ormek-wallet-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // With the clock fixed, a set-aside file has a name known in advance, such as
    // ormek-wallet-seed.replaced-1700000000.
    wp::detail::set_clock_for_tests([] { return int64_t{1700000000}; });
  }
  void TearDown() override {
    // The hooks live outside the fixture and would reach into the next test. One of them also
    // refers to locals of its test and must not be called once those are gone.
    wp::detail::set_fault_for_tests({});
    wp::detail::set_clock_for_tests({});
    fs::remove_all(home_);
  }
  fs::path dir() const { return home_ / ".vesk"; }
  // Every file of the wallet directory but the lock, with its content.
  std::map<std::string, std::string> files() const {
    // The lock file is left out because it stays behind after an install and says nothing about
    // the wallet.
    std::map<std::string, std::string> m;
    if (!fs::exists(dir())) return m;
    for (const auto& e : fs::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      if (name != "ormek-wallet.lock") m[name] = slurp(e.path());
    }
    return m;
  }
  // The default mode is wider than the 0600 of an install, so a later check for 0600 shows that
  // the install narrowed it.
  void put(const std::string& name, const std::string& content, unsigned mode = 0644) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << content;
    ::chmod((dir() / name).c_str(), mode);
  }
  std::string home() const { return home_.string(); }
  fs::path home_;
};

TEST_F(WalletFiles, FirstInstallWritesPrivateFiles) {
  // The directory is there beforehand with mode 0755, so the 0700 below shows that an existing
  // directory is narrowed too, not just a new one.
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  const auto s = secret_of(7);
  auto r = wp::install_secret_in(home(), s, "some phrase");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->wallet, address(s));
  EXPECT_FALSE(r->previous);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"ormek-wallet-seed", hex(s)},
                                                          {"ormek-wallet-phrase", "some phrase"}}));
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const char* f : {"ormek-wallet-seed", "ormek-wallet-phrase", "ormek-wallet.lock"}) {
    EXPECT_EQ(mode_of(dir() / f), 0600u) << f;
  }
  EXPECT_EQ(wp::stored_phrase_in(home()), "some phrase");
  ASSERT_TRUE(wp::installed_secret_in(home()));
  EXPECT_EQ(*wp::installed_secret_in(home()), s);
}

TEST_F(WalletFiles, TheSameWalletAgainSetsNothingAside) {
  const auto s = secret_of(7);
  // The blanks around the key do not make it another wallet. The file is then rewritten without
  // them, and the old phrase is replaced with no copy kept.
  put("ormek-wallet-seed", " " + hex(s) + "\n");
  put("ormek-wallet-phrase", "old words");
  auto r = wp::install_secret_in(home(), s, "new words");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->previous);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"ormek-wallet-seed", hex(s)},
                                                          {"ormek-wallet-phrase", "new words"}}));
}

// What is there before an install, and what it leaves beside the new pair.
TEST_F(WalletFiles, OldFilesAreSetAsideUnderOneStamp) {
  const auto old = secret_of(1), fresh = secret_of(2);
  // An old file is set aside whatever it holds, but "previous" names a wallet only if the old key
  // file is a valid key. In the last row only the phrase name is taken at 1700000000, yet the key
  // moves to 1700000001, since one stamp serves both files.
  const struct {
    const char* what;
    std::map<std::string, std::string> before;
    bool previous;
    std::map<std::string, std::string> aside;
  } cases[] = {
      {"another wallet", {{"ormek-wallet-seed", hex(old)}, {"ormek-wallet-phrase", "p"}}, true,
       {{"ormek-wallet-seed.replaced-1700000000", hex(old)}, {"ormek-wallet-phrase.replaced-1700000000", "p"}}},
      {"a 0x key is no valid old key", {{"ormek-wallet-seed", "0x" + hex(old)}}, false,
       {{"ormek-wallet-seed.replaced-1700000000", "0x" + hex(old)}}},
      {"a key file of words", {{"ormek-wallet-seed", "not a key"}}, false,
       {{"ormek-wallet-seed.replaced-1700000000", "not a key"}}},
      {"a phrase without a key", {{"ormek-wallet-phrase", "left over"}}, false,
       {{"ormek-wallet-phrase.replaced-1700000000", "left over"}}},
      {"a taken stamp moves on", {{"ormek-wallet-seed", hex(old)}, {"ormek-wallet-phrase.replaced-1700000000", "x"}},
       true, {{"ormek-wallet-phrase.replaced-1700000000", "x"}, {"ormek-wallet-seed.replaced-1700000001", hex(old)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock stands still, so names set aside by the case before would be taken and shift the
    // stamp of this one.
    fs::remove_all(dir());
    for (const auto& [name, content] : c.before) put(name, content);
    auto r = wp::install_secret_in(home(), fresh, "fresh words");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->previous, c.previous ? std::optional<std::string>(address(old)) : std::nullopt);
    // The expected directory is the files set aside plus the new pair, and nothing else.
    auto want = c.aside;
    want["ormek-wallet-seed"] = hex(fresh);
    want["ormek-wallet-phrase"] = "fresh words";
    EXPECT_EQ(files(), want);
    for (const auto& [name, content] : c.aside) {
      // A file that was already there under a set-aside name is not touched and keeps the mode
      // that put gave it.
      if (!c.before.count(name)) {
        EXPECT_EQ(mode_of(dir() / name), 0600u) << name;  // set aside by this install
      }
    }
  }
}

TEST_F(WalletFiles, AClockBefore1970StampsZero) {
  // A clock of -5 gives the stamp 0, so no name gets a second minus sign.
  wp::detail::set_clock_for_tests([] { return int64_t{-5}; });
  put("ormek-wallet-seed", hex(secret_of(1)));
  ASSERT_TRUE(wp::install_secret_in(home(), secret_of(2), "w").ok());
  EXPECT_TRUE(fs::exists(dir() / "ormek-wallet-seed.replaced-0"));
}

// Each step up to the new key's read-back failed in turn: the old wallet is left exactly as
// it was.
TEST_F(WalletFiles, AFailedStepLeavesTheOldWalletAsItWas) {
  const auto old = secret_of(1), fresh = secret_of(2);
  const std::map<std::string, std::string> before = {{"ormek-wallet-seed", hex(old)}, {"ormek-wallet-phrase", "old p"}};
  // The rows give the exact messages. WriteKey passes on the bare system text, while ReadBack
  // names the file and drops the error number.
  const struct {
    FileStep step;
    int err;
    std::string message;
  } cases[] = {
      {FileStep::MakeDir, EACCES, "cannot create " + home() + "/.vesk: Permission denied"},
      {FileStep::Lock, ENOLCK, "cannot lock " + home() + "/.vesk/ormek-wallet.lock: No locks available"},
      {FileStep::AsideKey, EIO, "cannot keep the old key aside: Input/output error"},
      {FileStep::AsidePhrase, EXDEV, "cannot keep the old phrase aside: Invalid cross-device link"},
      {FileStep::WriteKey, ENOSPC, "No space left on device"},
      {FileStep::ReadBack, EIO, "the new key file " + home() + "/.vesk/ormek-wallet-seed did not read back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dir());
    for (const auto& [name, content] : before) put(name, content);
    // The hook is asked at each step: 0 lets the step run, and another value makes it fail with
    // that error number. It refers to the current case, so each round sets it anew.
    wp::detail::set_fault_for_tests([&](FileStep s) { return s == c.step ? c.err : 0; });
    auto r = wp::install_secret_in(home(), fresh, "fresh");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    // Compares names and contents, so neither a set-aside copy nor a half-written file may remain:
    // whatever had been moved by the time of the failure is back in its place.
    EXPECT_EQ(files(), before);
  }
}

// A put-back that fails too loses nothing: the old files stay under their set-aside names
// and the half-written new wallet is gone.
TEST_F(WalletFiles, APutBackThatFailsKeepsTheOldFilesAside) {
  put("ormek-wallet-seed", hex(secret_of(1)));
  put("ormek-wallet-phrase", "old p");
  // The failed read-back is what starts the put-back, and the second fault then breaks the
  // put-back itself.
  wp::detail::set_fault_for_tests([](FileStep s) { return s == FileStep::ReadBack || s == FileStep::Restore ? EIO : 0; });
  ASSERT_FALSE(wp::install_secret_in(home(), secret_of(2), "fresh").ok());
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"ormek-wallet-seed.replaced-1700000000", hex(secret_of(1))},
                                                          {"ormek-wallet-phrase.replaced-1700000000", "old p"}}));
}

TEST_F(WalletFiles, AFirstInstallThatFailsLeavesNoWallet) {
  wp::detail::set_fault_for_tests([](FileStep s) { return s == FileStep::ReadBack ? EIO : 0; });
  ASSERT_FALSE(wp::install_secret_in(home(), secret_of(2), "fresh").ok());
  // There is no old wallet to put back here, so undoing the install means removing the new key.
  // Only the lock file, which files() skips, may be left.
  EXPECT_TRUE(files().empty());
}

// Once the new key is in place a failed phrase write is reported and the new key stays;
// the old pair is kept aside.
TEST_F(WalletFiles, APhraseWriteThatFailsKeepsTheNewKey) {
  put("ormek-wallet-seed", hex(secret_of(1)));
  put("ormek-wallet-phrase", "old p");
  // The phrase is written after the new key has been read back, so this fault comes too late to
  // undo the install.
  wp::detail::set_fault_for_tests([](FileStep s) { return s == FileStep::WritePhrase ? EDQUOT : 0; });
  auto r = wp::install_secret_in(home(), secret_of(2), "fresh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Disk quota exceeded");
  // No ormek-wallet-phrase is left: the old phrase stays aside, since next to the new key it would
  // belong to the wrong wallet.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"ormek-wallet-seed", hex(secret_of(2))},
                                                          {"ormek-wallet-seed.replaced-1700000000", hex(secret_of(1))},
                                                          {"ormek-wallet-phrase.replaced-1700000000", "old p"}}));
}

// Installs of different wallets at once (in the same second) each keep their own
// set-aside names: every wallet ends up either installed or aside.
TEST_F(WalletFiles, ConcurrentInstallsAreSerialised) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (uint8_t i = 1; i <= 6; ++i) {
    // The loop variable is captured by value because it changes while the threads run; the home
    // and the failure counter are shared by reference.
    threads.emplace_back([&, i] {
      if (!wp::install_secret_in(home(), secret_of(i), "words " + std::to_string(i)).ok()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> keys;
  size_t phrases = 0;
  for (const auto& [name, content] : files()) {
    // The prefix matches the installed key and those set aside. Collecting contents in a set means
    // a key that was overwritten, or kept twice, lowers the count.
    if (name.rfind("ormek-wallet-seed", 0) == 0) keys.insert(content);
    if (name.rfind("ormek-wallet-phrase", 0) == 0) ++phrases;
  }
  // The last install holds one key and the five before it are aside. Two installs using the same
  // stamp would overwrite a file and leave fewer than six.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(phrases, 6u);
}

TEST_F(WalletFiles, InstallInTrimsAndKeepsTheTrimmedInput) {
  auto r = wp::install_in(home(), "  0X" + kHex + " \n");
  ASSERT_TRUE(r.ok()) << r.error();
  // The key file gets the bare digits, while the phrase file keeps what was typed, "0X" included,
  // without the blanks around it.
  EXPECT_EQ(slurp(dir() / "ormek-wallet-seed"), kHex);
  EXPECT_EQ(slurp(dir() / "ormek-wallet-phrase"), "0X" + kHex);
  auto bad = wp::install_in(home(), "  ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the recovery phrase is empty");
}

TEST_F(WalletFiles, ReadersTrimAndRefuse) {
  // A phrase file with only blanks counts as no phrase, not as an empty one.
  put("ormek-wallet-phrase", "  \n");
  EXPECT_EQ(wp::stored_phrase_in(home()), std::nullopt);
  put("ormek-wallet-phrase", "\t v3:a b \n");
  EXPECT_EQ(wp::stored_phrase_in(home()), "v3:a b");
  // The reader accepts a key with "0x" before it, whereas an install does not count such a file as
  // a previous wallet.
  put("ormek-wallet-seed", "  0x" + kHex + "\n");
  ASSERT_TRUE(wp::installed_secret_in(home()));
  EXPECT_EQ(hex(*wp::installed_secret_in(home())), kHex);
  put("ormek-wallet-seed", std::string(5000, 'a'));  // larger than any key: not read
  EXPECT_EQ(wp::installed_secret_in(home()), std::nullopt);
}

TEST_F(WalletFiles, WritePrivateReplacesThroughDotNew) {
  const std::string path = (home_ / "f").string();
  // A leftover .new file must neither stop the write nor pass on its content or mode: the result
  // holds "one" with mode 0600.
  std::ofstream(path + ".new") << "left over by a crash";
  ASSERT_TRUE(wp::write_private(path, "one").ok());
  EXPECT_EQ(slurp(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".new"));

  const std::string missing = (home_ / "no" / "f").string();
  auto r = wp::write_private(missing, "x");
  ASSERT_FALSE(r.ok());
  // The message names the .new file because that is written first; the target itself is not
  // reached.
  EXPECT_EQ(r.error(), "cannot write " + missing + ".new: No such file or directory");

  fs::create_directories(home_ / "d");
  const std::string onto_dir = (home_ / "d").string();
  std::ofstream((home_ / "d" / "x")) << "keeps the directory from being replaced";
  // Here the .new file can be written, so the failure comes from the last step: a file cannot be
  // renamed onto a directory.
  r = wp::write_private(onto_dir, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot move " + onto_dir + ".new into place: Is a directory");
}

}  // namespace
