// The `wallet` verb through the real executable: without a terminal (answers from standard
// input) and in tmux, where the password is typed with echo off and Ctrl-C cancels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "exe_run.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "ormek_wallet_phrase/wallet_phrase.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace wp = ormek_top::wallet_phrase;
using ormek_top::testing::run_exe;

// Raw 64-digit key form of an import. Both hex constants contain only digits and lowercase
// letters, so the key file can be compared with them directly after an install.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
const std::string kOtherHex = std::string(64, '7');
// A phrase valid in both derivations: bare words can open a v3 or a v2 wallet, so importing them
// is what brings up the "which one is yours" question.
const std::string kWords12 = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// A file that can't be opened reads as an empty string, not an error. Tests that must prove a file
// is absent therefore use fs::exists instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Takes the forms derive_secret accepts: hex digits, plain words, or words with a "v2:" prefix.
// The result is dereferenced unchecked, so the input must be one that derives.
std::string address_of_input(const std::string& h) { return wp::address_of(*wp::derive_secret(h)); }

// The home directory is named by process id alone, so every test in this process shares the same
// path. Removing it in TearDown is what lets the next test start without a wallet.
class WalletVerb : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home); }
  void TearDown() override { fs::remove_all(home); }
  // Every call starts a new process, so one call affects the next only through the files under
  // home. With the default empty input, a dialog that reads an answer meets end of input at once.
  ormek_top::testing::ExeResult wallet(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "wallet");
    return run_exe(args, env, input);
  }
  // Returns the file's exact bytes, with no trimming. Comparing it with a bare key therefore also
  // shows that an import adds no line end.
  std::string key() const { return slurp(home / ".vesk" / "ormek-wallet-seed"); }
  std::string phrase() const { return slurp(home / ".vesk" / "ormek-wallet-phrase"); }
  // Must stay declared before env: members are initialised in declaration order, and env's
  // initialiser reads home.
  fs::path home = fs::temp_directory_path() / ("ormek-top-wallet-verb-" + std::to_string(::getpid()));
  // The money node is a port nothing listens on: the key check after an install fails at once.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "ORMEK_TOP_NODE=0",
                                  "ORMEK_MINE_NODE=http://127.0.0.1:1"};
};

TEST_F(WalletVerb, WithoutAWallet) {
  const std::string none =
      "\n  no wallet yet \u2014 `ormek-top wallet import` (use your ormek.network / phone wallet) or `ormek-top wallet "
      "new`\n\n";
  EXPECT_EQ(wallet({}).out, none);
  EXPECT_EQ(wallet({"show"}).out, none);
  EXPECT_EQ(wallet({"phrase"}).out, "\n  no wallet yet \u2014 `ormek-top wallet import` or `ormek-top wallet new`\n\n");
  // Subcommands are matched by exact case. An unknown one leaves standard output empty and puts
  // its usage line on standard error.
  const auto r = wallet({"Show"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "  unknown `wallet Show` \u2014 use: show | phrase | import | new [--replace] | mine-to [<address> | own]\n");
}

TEST_F(WalletVerb, NewRefusesASecondWalletUnlessReplacing) {
  const auto first = wallet({"new"});
  ASSERT_EQ(first.code, 0) << first.err;
  // Derived again from the key on disk, so the checks below tie the printed address to the key
  // really stored, not just to the program's own output.
  const std::string addr = address_of_input(key());
  EXPECT_NE(first.out.find("  \u250c\u2500 YOUR RECOVERY PHRASE "), std::string::npos) << first.out;
  // The address and the network notice are matched as one run of text. Together with the zero exit
  // code above, this shows that an unreachable node doesn't make the install fail.
  EXPECT_NE(first.out.find("  (`ormek-top wallet phrase` shows it).\n\n  \u2713 wallet " + addr +
                           " is this install's wallet \u2014 mining, [W] and sending all use it.\n  If ormek-top is "
                           "running, restart it so the miner picks this up.\n  \u2026 could not reach the network "
                           "(could not read the shielded anchor); ormek-top publishes the receiving key when it "
                           "starts.\n"),
            std::string::npos)
      << first.out;
  const std::string words = phrase();
  // The braced list holds one element, the first word, so the loop runs once. For a phrase
  // starting with "abandon" it looks for " 1. abandon" in the printed box.
  for (const auto& w : {words.substr(0, words.find(' '))}) EXPECT_NE(first.out.find(" 1. " + w), std::string::npos);
  EXPECT_EQ(slurp(home / ".vesk" / "ormek-mine-wallet"), addr);

  const auto again = wallet({"new"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "  \u2717 this install already has a wallet (`ormek-top wallet show`). `ormek-top wallet new --replace`\n"
            "    makes a new one and keeps the old key aside; nothing is ever deleted.\n");
  // The refusal must come before anything is written: the stored key still gives the first
  // wallet's address.
  EXPECT_EQ(address_of_input(key()), addr);

  const auto replaced = wallet({"new", "--replace"});
  EXPECT_NE(replaced.out.find("  The previous wallet " + addr + " is kept aside (*.replaced-* in ~/.vesk), with its coins.\n"),
            std::string::npos)
      << replaced.out;
  EXPECT_NE(address_of_input(key()), addr);

  const auto shown = wallet({"show"});
  EXPECT_EQ(shown.out, "\n  wallet   " + address_of_input(key()) + "\n  key      " + home.string() +
                           "/.vesk/ormek-wallet-seed (only your user can read it)\n  phrase   kept by ormek-top \u2014 "
                           "`ormek-top wallet phrase` shows it\n  The same phrase opens this wallet on "
                           "https://ormek.network and in the phone app.\n\n");
  const auto told = wallet({"phrase"});
  // rfind with position 0 can match only at the start, so this is a prefix test. The words inside
  // the box differ from run to run, so the whole output can't be compared.
  EXPECT_EQ(told.out.rfind("\n  \u26a0 anyone who sees these words can spend this wallet.\n\n  \u250c", 0), 0u) << told.out;
}

// Each import answered line by line on standard input: what it prints, and what it keeps.
TEST_F(WalletVerb, ImportDialogs) {
  // The two wallets the same twelve words open: v3 with an empty password, and the older kind,
  // chosen explicitly by the "v2:" prefix.
  const std::string v3_addr = wp::address_of(*ormek_wallet_phrase::derive_v3(kWords12, ""));
  const std::string v2_addr = address_of_input(std::string("v2:") + kWords12);
  const std::string short_warning =
      "  \u26a0 Short phrase (4 words): anyone can guess it. Move your coins to a new 12-word wallet (`ormek-top wallet "
      "new --replace`, then send from the old one).\n";
  // One row per dialog. An empty error means the import must install and the phrase file must
  // equal kept; otherwise error is the whole complaint and kept is not looked at.
  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> shown;  // each printed somewhere, in this order
    std::string error;               // the "  ✗ ..." line, or empty for an install
    std::string kept;                // the phrase file after a success
  } cases[] = {
      {"hex key", "  0X" + kHex + "  \n", {"  This phrase opens wallet " + address_of_input(kHex) + "\n  \u2713 wallet"}, "",
       "0X" + kHex},
      {"empty", "\n", {}, "no phrase entered \u2014 nothing changed", ""},
      {"short, refused", "abandon ability able about\nYES\n",
       {short_warning, "  Type yes to use this wallet anyway: "}, "not installed \u2014 nothing changed", ""},
      {"short, confirmed", "abandon ability able about\nyes\n", {short_warning}, "", "abandon ability able about"},
      {"outside the list", "abandon summer Zoo\nyes\n",
       {"  \u26a0 Not in the ORMEK word list: summer, Zoo. Phrases from the old ormek.network front page look like "
        "this; a typo would open a different, empty wallet. Check that the address below is the one you know.\n",
        "  \u26a0 Short phrase (3 words)"},
       "", "abandon summer Zoo"},
      {"two wallets, default", kWords12 + "\n\n\n",
       {"  These are standard recovery words (BIP39). A new-style (v3) wallet can also have a password.\n  Password "
        "(typing is hidden \u2014 just press Enter if your wallet has none): "
        "  These words open TWO different wallets, depending on where they were made:\n   [1] " + v3_addr +
            "  new-style (v3)\n   [2] " + v2_addr + "  older ormek.network / phone wallet (v2)\n  Which one is yours? 1 "
            "or 2 [1]: ",
        "  These words open new-style (v3) wallet " + v3_addr + "\n"},
       "", "v3:" + kWords12},
      {"two wallets, the older", kWords12 + "\n\n2\n", {"  This phrase opens wallet " + v2_addr + "\n"}, "", kWords12},
      {"two wallets, bad answer", kWords12 + "\n\n12\n", {}, "\"12\" is not 1 or 2 \u2014 nothing changed", ""},
      {"v3 prefix, upper case", "V3:  ABANDON abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon About\n\r\n",
       {"  These words open new-style (v3) wallet " + v3_addr + "\n"}, "", "v3:" + kWords12},
      {"bad v3 words", "v3:abandon abandon\n", {}, "2 words \u2014 a recovery phrase has 12 (or 15, 18, 21, 24) words",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row must start with no wallet. One left by an earlier row would add the replacement
    // question, which would use up an answer line meant for another prompt.
    fs::remove_all(home / ".vesk");
    const auto r = wallet({"import"}, c.input);
    size_t at = 0;
    for (const auto& s : c.shown) {
      // The search resumes where the last match began, which enforces the order of the texts. It
      // does not step past the match, so two equal neighbours in shown would both match one
      // printed copy.
      at = r.out.find(s, at);
      ASSERT_NE(at, std::string::npos) << s << "\n--- in:\n" << r.out;
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.err, "");
      // The kept text is not always what was typed: "V3:  ABANDON ... About" is stored as
      // "v3:abandon ... about", while "abandon summer Zoo" keeps its capital and the hex row only
      // loses its outer spaces.
      EXPECT_EQ(phrase(), c.kept);
    } else {
      EXPECT_EQ(r.err, "  \u2717 " + c.error + "\n");
      EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-wallet-seed"));
    }
  }
}

// An answer line longer than any phrase (4 KiB) is no answer, and ends the input: it is not
// held whole nor echoed back, and what follows it on the line answers nothing (here a "yes"
// that would have confirmed a one-word wallet).
TEST_F(WalletVerb, AnOverlongAnswerIsNoAnswerAndEndsTheInput) {
  // Exactly the longest line still taken as an answer. With 4096 letters the dialog goes on to the
  // confirmation and "no" refuses it; with 4097 it reports that no phrase was entered.
  const std::string phrase_4k(4096, 'a');
  const struct {
    const char* what;
    std::string input;
    std::string error;
  } cases[] = {
      {"8 MiB, no line end", std::string(8 << 20, 'a'), "no phrase entered \u2014 nothing changed"},
      {"8 MiB, then yes", std::string(8 << 20, 'a') + "\nyes\n", "no phrase entered \u2014 nothing changed"},
      {"4 KiB and one, then yes", phrase_4k + "a\nyes\n", "no phrase entered \u2014 nothing changed"},
      {"4 KiB is still an answer", phrase_4k + "\nno\n", "not installed \u2014 nothing changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home / ".vesk");
    const auto r = wallet({"import"}, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "  \u2717 " + c.error + "\n");
    // The limit is 12288 bytes. That leaves room for the prompts and for the accepted 4096-letter
    // word to be echoed, while echoing the 8 MiB inputs would go far beyond it.
    EXPECT_LT(r.out.size(), 3u * 4096) << r.out.substr(0, 200);
    EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-wallet-seed"));
  }
}

TEST_F(WalletVerb, APasswordMakesOneNewStyleWalletAndIsNeverKept) {
  // The answer ends in a carriage return and a line feed. The key below matches only if both are
  // stripped; a carriage return left in the password would derive another wallet.
  const auto r = wallet({"import"}, kWords12 + "\nTREZOR\r\n");
  ASSERT_EQ(r.err, "");
  // The phrase library's vector (Debian's argon2 tool over python3-mnemonic's seed).
  EXPECT_EQ(key(), "49a20a33283ee35fc4e70e07165e47a1021a016f31057cb0425aefa815cb37c7");
  EXPECT_NE(r.out.find("  ormek-top keeps the words, never the password \u2014 you will need it again on another "
                       "device.\n"),
            std::string::npos);
  // Only v3 wallets have a password, so entering one settles which wallet is meant and the choice
  // between [1] and [2] must not appear.
  EXPECT_EQ(r.out.find("[2]"), std::string::npos);
  EXPECT_EQ(phrase(), "v3:" + kWords12);
  EXPECT_NE(wallet({"show"}).out.find("  phrase   new-style (v3) words kept by ormek-top"), std::string::npos);
  const auto told = wallet({"phrase"});
  EXPECT_NE(told.out.find("  A new-style (v3) wallet WITH a password: these words alone do not open it.\n  You need "
                          "the words AND your password \u2014 ormek-top never stores the password.\n"),
            std::string::npos)
      << told.out;
  // Looks through whatever files the import left, not just the two known ones, so a new file that
  // held the password would fail here too.
  for (const auto& file : fs::directory_iterator(home / ".vesk")) {
    EXPECT_EQ(slurp(file.path()).find("TREZOR"), std::string::npos) << file.path();
  }
}

TEST_F(WalletVerb, ReplacingAnotherWalletIsAskedOnlyThen) {
  ASSERT_EQ(wallet({"import"}, kHex + "\n").err, "");
  // Importing the wallet already installed asks nothing more. The input has no second line, so an
  // extra question would meet end of input.
  const auto same = wallet({"import"}, kHex + "\n");
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(same.out.find("REPLACES"), std::string::npos);

  // A bare "y" does not count as consent to switch; the whole word is needed, as in the
  // short-phrase dialog, where "YES" is refused too.
  const auto refused = wallet({"import"}, kOtherHex + "\ny\n");
  EXPECT_NE(refused.out.find("  It REPLACES this install's wallet " + address_of_input(kHex) +
                             " \u2014 that key is kept aside on disk, not deleted,\n  and any coins in it stay in it "
                             "(log in with its old key to move them).\n  Type yes to switch: "),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.err, "  \u2717 not switched \u2014 nothing changed\n");
  EXPECT_EQ(key(), kHex);

  const auto switched = wallet({"import"}, kOtherHex + "\nyes\n");
  EXPECT_EQ(key(), kOtherHex);
  EXPECT_NE(switched.out.find("  The previous wallet " + address_of_input(kHex) + " is kept aside"), std::string::npos);
}

TEST_F(WalletVerb, AKeyWithoutPhraseIsItsOwnPhrase) {
  fs::create_directories(home / ".vesk");
  // Writes a key with no phrase file beside it. The space and line end around the key must be gone
  // when the phrase verb prints it. The temporary stream closes at the end of this statement, so
  // the file is complete before the program runs.
  std::ofstream(home / ".vesk" / "ormek-wallet-seed") << " " << kHex << "\n";
  EXPECT_NE(wallet({"show"}).out.find("  phrase   none (made before 10.4.22) \u2014 its 64-character key is its phrase: "
                                      "`ormek-top wallet phrase`\n"),
            std::string::npos);
  EXPECT_EQ(wallet({"phrase"}).out,
            "\n  \u26a0 anyone who sees this key can spend this wallet.\n  This wallet was made before 10.4.22 and has no "
            "word phrase. Its key IS its phrase \u2014\n  paste it where the 12 words go on https://ormek.network or in "
            "the phone app:\n\n     " + kHex + "\n\n");
}

TEST(WordBox, FourWordsARowInAFixedFrame) {
  ::testing::internal::CaptureStdout();
  // Thirteen words fill three rows and leave one alone in the fourth, which must be padded out to
  // the frame. That last word, 15 letters long, overruns its 15-column cell, yet the right edge
  // must stay in line.
  wp::show_word_box("abandon ability able about above absent absorb abstract absurd abuse access accident "
                    "extraordinarily");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The title part after the corner is 23 columns wide, and 23 + 45 = 68 matches the bottom rule.
  // Loops build the rules because the line character takes several bytes in UTF-8, so the string's
  // repeat constructor can't make them.
  std::string rule_top = "  \u250c\u2500 YOUR RECOVERY PHRASE ", rule_bottom = "  \u2514";
  for (int i = 0; i < 45; ++i) rule_top += "\u2500";
  for (int i = 0; i < 68; ++i) rule_bottom += "\u2500";
  EXPECT_EQ(out, "\n" + rule_top + "\u2510\n" +
                     "  \u2502   1. abandon     2. ability     3. able        4. about            \u2502\n"
                     "  \u2502   5. above       6. absent      7. absorb      8. abstract         \u2502\n"
                     "  \u2502   9. absurd     10. abuse      11. access     12. accident         \u2502\n"
                     "  \u2502  13. extraordinarily                                               \u2502\n" +
                     rule_bottom + "\u2518\n");
}

// ---- in a terminal ----

std::string run(const std::string& cmd) {
  std::string out;
  // If the pipe can't be opened the result is an empty string, so a polling caller sees an empty
  // screen and tries again. Only standard output is captured.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Calls probe about every 50 ms for up to 120 seconds and returns at the first success. The limit
// is checked between calls, so a probe that blocks is not interrupted.
template <class F>
bool eventually(F probe) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// `ormek-top wallet import` in a tmux pane of its own; its status and `stty -a` afterwards
// land in files.
class ImportPane {
 public:
  // The name doubles as tmux's socket name, so each pane has a server of its own, apart from any
  // the user runs. name_ must be declared before dir_, whose path is built from it.
  explicit ImportPane(const std::string& tag)
      : name_("ormek-wallet-" + tag + "-" + std::to_string(::getpid())), dir_(fs::temp_directory_path() / name_) {
    fs::create_directories(dir_);
    // env -i leaves the program only the variables listed here. The status goes to rc.tmp and is
    // renamed to rc after stty has finished, so once rc exists both files are complete. The final
    // sleep keeps the pane open so its screen can still be read.
    const std::string cmd = "env -i HOME=" + dir_.string() + " TERM=xterm PATH=/usr/bin:/bin ORMEK_TOP_NODE=0 ORMEK_MINE_NODE=http://127.0.0.1:1 " +
                            ORMEK_TOP_EXE + " wallet import; echo $? > " + (dir_ / "rc.tmp").string() + "; stty -a > " +
                            (dir_ / "stty").string() + "; mv " + (dir_ / "rc.tmp").string() + " " +
                            (dir_ / "rc").string() + "; sleep 600";
    // The command is wrapped in single quotes for the shell, so it must contain none itself. The
    // 200 columns keep long prompts on one line, where a plain search finds them. Success means
    // only that tmux made the session, not that the import started.
    started_ = std::system(("tmux -L " + name_ + " new-session -d -s w -x 200 -y 40 '" + cmd + "'").c_str()) == 0;
  }
  // Killing the server also ends the pane's long sleep. Removal uses the error_code form, so a
  // failure here can't throw out of the destructor.
  ~ImportPane() {
    (void)std::system(("tmux -L " + name_ + " kill-server 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  std::string screen() { return run("tmux -L " + name_ + " capture-pane -p -t w"); }
  bool shows(const std::string& s) {
    return eventually([&] { return screen().find(s) != std::string::npos; });
  }
  // k reaches the shell and tmux unquoted, so it may be a key name such as Enter or a set of
  // options. A failed assertion leaves only this function; the calling test goes on.
  void keys(const std::string& k) { ASSERT_EQ(std::system(("tmux -L " + name_ + " send-keys -t w " + k).c_str()), 0); }
  // With -l tmux types the characters as they are instead of looking for key names. t sits inside
  // single quotes, so it must not contain one.
  void text(const std::string& t) { keys("-l '" + t + "'"); }
  bool ended() {
    return eventually([&] { return fs::exists(dir_ / "rc"); });
  }
  // Read this only after ended() has returned true; before that the file may be missing or half
  // written.
  std::string stty() { return slurp(dir_ / "stty"); }
  fs::path home() const { return dir_; }

 private:
  std::string name_;
  fs::path dir_;
  bool started_ = false;
};

void expect_terminal_restored(const std::string& stty) {
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  // The trailing space matters: stty -a also prints settings such as -echonl and -echoprt, which
  // are normally off and would match a bare "-echo".
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  // Catches an empty or failed stty report, which would pass both absence checks above.
  EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
}

TEST(WalletImportInTmux, ThePasswordIsNeverShown) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  ImportPane p("hidden");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.shows("Recovery phrase from")) << p.screen();
  p.text(kWords12);
  p.keys("Enter");
  ASSERT_TRUE(p.shows("Password (typing is hidden")) << p.screen();
  // The backspace that follows removes the X, so the password entered is "hunter2-secret", the one
  // the expected key is derived from below.
  p.text("hunter2-secretX");
  p.keys("BSpace");
  // An absence can't be waited for, so this pause gives any echo time to reach the screen before
  // it is searched.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.screen().find("hunter2"), std::string::npos) << p.screen();
  p.keys("Left");  // a key that is no character is ignored
  p.keys("Enter");
  ASSERT_TRUE(p.ended()) << p.screen();
  const std::string screen = p.screen();
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ormek-top keeps the words, never the password"), std::string::npos) << screen;
  const auto want = ormek_wallet_phrase::derive_v3(kWords12, "hunter2-secret");
  ASSERT_TRUE(want.ok());
  // A match proves the hidden editing: had the X stayed, or had the Left key added bytes to the
  // password, the derived key would differ.
  EXPECT_EQ(slurp(p.home() / ".vesk" / "ormek-wallet-seed"), vesk_core::hex_encode(want->bytes));
  expect_terminal_restored(p.stty());
}

TEST(WalletImportInTmux, CtrlCCancelsAndChangesNothing) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  ImportPane p("cancel");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.shows("Recovery phrase from")) << p.screen();
  p.text(kWords12);
  p.keys("Enter");
  ASSERT_TRUE(p.shows("Password (typing is hidden")) << p.screen();
  // Cancels with a password partly typed, after the phrase was accepted, so the check below shows
  // that no key is written before the dialog is complete.
  p.text("abc");
  p.keys("C-c");
  ASSERT_TRUE(p.ended()) << p.screen();
  EXPECT_NE(p.screen().find("cancelled"), std::string::npos) << p.screen();
  EXPECT_FALSE(fs::exists(p.home() / ".vesk" / "ormek-wallet-seed"));
  expect_terminal_restored(p.stty());
}

}  // namespace
