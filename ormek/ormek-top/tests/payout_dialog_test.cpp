// The payout dialog ([P]) and the miner-name dialog ([E]) on the dashboard's state over this
// process's wallet (its paste parser and files in a home of the test's): keys, the check's
// verdicts, saving, the clipboard, and the drawn dialogs against goldens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/payout_ui.hpp"
#include "ormek_top_views/rig_name_ui.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "stand_in.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = ormek_top::app;
namespace payout = ormek_top::payout;
namespace rig_name = ormek_top::rig_name;
namespace term = ormek_top_term;
using ormek_top::testing::ScopedEnv;
using namespace std::chrono_literals;

// RFC 8032 test 1 and test 2: two wallet addresses.
const std::string kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Twelve blank-separated words in the shape of a recovery phrase. The parser has to refuse them,
// and the dialog has to drop them from the box.
const char* const kTwelveWords = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// A file that cannot be opened reads as an empty string, so a missing golden or payout file shows
// up as a failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

term::KeyEvent ch(char32_t c, uint8_t mods = term::MOD_NONE) { return {term::KeyCode::Char, c, 0, mods}; }
term::KeyEvent key(term::KeyCode code) { return {code, 0, 0, term::MOD_NONE}; }

// A dashboard state in a home of its own, with the test's clock, check and clipboard.
struct Dialog : ::testing::Test {
  // The process id keeps two runs on one machine out of each other's home.
  fs::path home = fs::temp_directory_path() / ("ormek-top-payout-dialog-" + std::to_string(::getpid()));
  ScopedEnv home_env{"HOME", nullptr};
  // Time stands still unless a test moves it. Adding to t steps the dialog past its guard without
  // any sleeping.
  app::Instant t = app::Instant{} + 1000s;
  // The addresses handed to the network check, in order. Input refused by the parser must not
  // appear here.
  std::vector<std::string> checked;
  // The sending end of the running check. Setting a value plays the network's answer; destroying
  // it unanswered plays a checking thread that died, since the future then holds a broken promise.
  std::optional<std::promise<payout::Check>> verdict;
  // What Ctrl+V finds; nullopt stands for a clipboard that cannot be read.
  std::optional<std::string> clipboard;
  // Declared last so that it is destroyed first: its hooks hold this and use the members above.
  std::unique_ptr<app::App> a;

  void SetUp() override {
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    app::Hooks h;
    h.now = [this] { return t; };
    h.spawn_engine = [](std::string, std::string, auto, auto, auto, auto) {};
    h.engine_node_url = [] { return std::string("http://127.0.0.1:1"); };
    // Reads the real payout file under the test's HOME, so what a test saves or clears is what the
    // dialog sees as chosen.
    h.payout_chosen = [] { return payout::chosen(); };
    // kPub1 plays this computer's own wallet, so typing kPub1 or kPub2 selects the own or the
    // foreign case.
    h.miner_wallet = [] { return kPub1; };
    h.rig_id = [] { return std::string("rig-4242"); };
    // Runs no check. It records the address and hands the dialog a future that stays pending until
    // the test answers through verdict.
    h.spawn_payout_check = [this](std::string address) {
      checked.push_back(address);
      verdict.emplace();
      return verdict->get_future();
    };
    h.read_clipboard = [this] { return clipboard; };
    a = std::make_unique<app::App>(ormek_top::Config{}, std::move(h));
    // Each test starts with the payout dialog already open; the miner-name tests have to close it
    // first.
    payout::open(*a);
  }
  void TearDown() override { fs::remove_all(home); }

  // Valid only while the dialog is open, because payout_ui is empty after a save or a close. Tests
  // that may have closed it look at a->payout_ui first.
  payout::PayoutUi& ui() { return *a->payout_ui; }
  // Sends one key per byte, so it suits ASCII only: a two-byte character would arrive as two
  // separate characters.
  void type(std::string_view s) {
    for (char c : s) payout::on_key(*a, ch(static_cast<unsigned char>(c)));
  }
  bool enter() { return payout::on_key(*a, key(term::KeyCode::Enter)); }
  // Types the address, presses Enter and answers the check with `v`.
  void checked_as(const std::string& address, payout::Check v) {
    type(address);
    ASSERT_TRUE(enter());
    ASSERT_TRUE(std::holds_alternative<payout::Checking>(ui().stage));
    // The answer has to be in place before poll runs, as poll is what takes the verdict and moves
    // the dialog to its next stage.
    verdict->set_value(std::move(v));
    payout::poll(a->payout_ui, t);
  }
  std::string saved() const { return slurp(home / ".vesk" / "ormek-mine-payout"); }
};

TEST_F(Dialog, EnterInEditing) {
  struct Case {
    const char* typed;
    const char* message;  // nullptr: no message
    // False for recovery words only: they are secret, so the box is emptied, while a plain mistake
    // stays there to be corrected.
    bool box_kept;
    bool checking;
  } cases[] = {
      {"", "Paste or type a wallet address first.", true, false},
      {"0x1234", "That is an Ethereum-style address. A ORMEK address is 64 characters (0-9, a-f) without 0x.", true, false},
      {kTwelveWords, "Those look like recovery words. They are secret: never paste them here. Mining only needs the address.",
       false, false},
      {kPub1.c_str(), "That is this computer's own wallet: your coins already go there.", true, false},
      {kPub2.c_str(), nullptr, true, true},
  };
  for (const auto& c : cases) {
    // Opening again replaces the dialog of the previous row, so neither its text nor its message
    // carries over.
    payout::open(*a);
    type(c.typed);
    EXPECT_TRUE(enter()) << c.typed;
    ASSERT_TRUE(a->payout_ui) << c.typed;
    EXPECT_EQ(ui().message.value_or("(none)"), c.message ? c.message : "(none)") << c.typed;
    EXPECT_EQ(ui().text(), c.box_kept ? c.typed : "") << c.typed;
    EXPECT_EQ(std::holds_alternative<payout::Checking>(ui().stage), c.checking) << c.typed;
  }
  // Of the five rows just the foreign address reached the check; the other four were settled
  // without the network.
  EXPECT_EQ(checked, std::vector<std::string>{kPub2});
}

TEST_F(Dialog, OwnOrResetClearsEvenWithoutAPayoutFile) {
  // The words match in any case and with blanks around them.
  for (const char* word : {"Own", "RESET", " mine "}) {
    payout::open(*a);
    type(word);
    EXPECT_TRUE(enter());
    // The dialog closes on Enter itself, with no check and no y to confirm.
    EXPECT_FALSE(a->payout_ui) << word;
    EXPECT_EQ(a->status_msg, "\u2713 Your mined coins go to d75a9801\u202607511a (this computer's own wallet). Press M to "
                             "start mining.");
    EXPECT_TRUE(a->msg_pinned);
  }
}

TEST_F(Dialog, VerdictsOfTheCheck) {
  checked_as(kPub2, payout::NoAnswer{});
  // Back in the box with the address kept, so a second Enter repeats the check without another
  // paste.
  EXPECT_TRUE(std::holds_alternative<payout::Editing>(ui().stage));
  EXPECT_EQ(ui().text(), kPub2);
  EXPECT_EQ(*ui().message,
            "The network did not answer, so the address could not be checked. Nothing was saved. Press Enter to try "
            "again.");

  // The check found that the pasted point is also some wallet's secret key.
  payout::open(*a);
  // The verdict carries the public address of the wallet that the pasted secret opens, and the
  // message shows that one, never the pasted text.
  checked_as(kPub2, payout::SecretKey{kPub1});
  EXPECT_EQ(ui().text(), "");
  EXPECT_EQ(*ui().message,
            "STOP: that is the SECRET KEY of wallet d75a9801\u202607511a, not its address. It was not saved or sent. To "
            "mine into that wallet, paste its address.");

  payout::open(*a);
  checked_as(kPub2, payout::NotSeen{});
  ASSERT_TRUE(std::holds_alternative<payout::Confirm>(ui().stage));
  // Confirm holds the checked address, which is the one that y will save.
  EXPECT_EQ(std::get<payout::Confirm>(ui().stage).address, kPub2);

  // A thread that ends without a verdict, and a check that takes too long: no answer.
  payout::open(*a);
  type(kPub2);
  enter();
  // Destroying the promise breaks it. The next poll finds a ready future without a value and must
  // treat that as no answer.
  verdict.reset();
  payout::poll(a->payout_ui, t);
  // rfind with position 0 compares the beginning only, so this is a prefix test.
  EXPECT_EQ(ui().message->rfind("The network did not answer", 0), 0u);
  enter();
  // The check began at t, and the later time is passed straight to poll. At 44 s it still waits;
  // at exactly 45 s it gives up.
  payout::poll(a->payout_ui, t + 44s);
  EXPECT_TRUE(std::holds_alternative<payout::Checking>(ui().stage));
  payout::poll(a->payout_ui, t + 45s);
  EXPECT_EQ(ui().message->rfind("The network did not answer", 0), 0u);

  // Esc while checking: a late verdict goes nowhere.
  enter();
  // Esc here stops the check and returns to the box; it does not close the dialog.
  payout::on_key(*a, key(term::KeyCode::Esc));
  EXPECT_EQ(*ui().message, "Stopped. Nothing was saved.");
  // The promise outlives the stopped check, so it can still be answered. The stage and text must
  // not change.
  verdict->set_value(payout::OnChain{"can be paid privately"});
  payout::poll(a->payout_ui, t);
  EXPECT_TRUE(std::holds_alternative<payout::Editing>(ui().stage));
  EXPECT_EQ(ui().text(), kPub2);
}

TEST_F(Dialog, YesSavesOnlyAfterTheGuardAndNoGoesBack) {
  checked_as(kPub2, payout::OnChain{"public balance 1.0000 ORMEK"});
  // The guard counts from the moment the question appeared: at 399 ms y does nothing, and below at
  // exactly 400 ms it saves.
  t += 399ms;
  EXPECT_FALSE(payout::on_key(*a, ch(U'y')));
  EXPECT_TRUE(a->payout_ui) << "a y within 400 ms is ignored";
  // Saying no has no such delay; it works at the same 399 ms.
  payout::on_key(*a, ch(U'n'));
  EXPECT_EQ(*ui().message, "Nothing was saved. Paste another address, or Esc to close.");
  EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-mine-payout"));

  // The box still holds kPub2, so Enter starts a second check and the guard starts anew with its
  // question.
  enter();
  verdict->set_value(payout::NotSeen{});
  payout::poll(a->payout_ui, t);
  t += 400ms;
  payout::on_key(*a, ch(U'Y'));
  EXPECT_FALSE(a->payout_ui);
  EXPECT_EQ(saved(), kPub2 + "\n");
  EXPECT_EQ(a->status_msg,
            "\u2713 Your mined coins go to 3d4017c3\u2026f4660c (the address you chose). Press M to start mining.");
  EXPECT_TRUE(a->msg_pinned);

  // This computer's own wallet while an address is chosen: checked, and "y" clears the file.
  payout::open(*a);
  // With kPub2 chosen, the own wallet is no longer refused as already in use; it goes through the
  // same check and question as any address.
  checked_as(kPub1, payout::OnChain{"can be paid privately"});
  t += 1s;
  payout::on_key(*a, ch(U'y'));
  // Choosing the own wallet is stored as the absence of the file, not as kPub1 written into it.
  EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-mine-payout"));
  EXPECT_EQ(a->status_msg.find("(this computer's own wallet)") != std::string::npos, true) << a->status_msg;
}

TEST_F(Dialog, SaveErrorStaysInTheDialog) {
  fs::create_directories(home / ".vesk" / "ormek-mine-payout.new");  // the temporary file cannot be written
  checked_as(kPub2, payout::NotSeen{});
  t += 1s;
  payout::on_key(*a, ch(U'y'));
  ASSERT_TRUE(a->payout_ui);
  EXPECT_TRUE(std::holds_alternative<payout::Editing>(ui().stage));
  // What follows the prefix is the system's own error text, so it is left out of the comparison.
  EXPECT_EQ(ui().message->rfind("Could not save it: cannot write " + home.string() + "/.vesk/ormek-mine-payout.new: ", 0),
            0u)
      << *ui().message;
}

TEST_F(Dialog, InsertAndEditingKeys) {
  // Pasted text is filtered as it goes in: \x01, \x7f and the two-byte control U+0085 vanish,
  // while \r and \n each become a space, which makes two between the halves.
  ui().insert("\t \x01" + kPub2.substr(0, 8) + "\r\n" + kPub2.substr(8) + "\x7f\xc2\x85");
  EXPECT_EQ(ui().text(), " " + kPub2.substr(0, 8) + "  " + kPub2.substr(8)) << "a leading tab is dropped, later ones are spaces";
  payout::on_key(*a, key(term::KeyCode::Backspace));
  // One blank, 64 digits and two spaces are 67 characters; Backspace removes one, leaving 66.
  EXPECT_EQ(ui().text().size(), 1 + 64 + 2 - 1);
  payout::on_key(*a, ch(U'u', term::MOD_CTRL));
  EXPECT_EQ(ui().text(), "");
  payout::on_key(*a, ch(U'q', term::MOD_CTRL));
  payout::on_key(*a, ch(U'@', term::MOD_CTRL | term::MOD_ALT));  // AltGr types its character
  EXPECT_EQ(ui().text(), "@");

  // With the @ already there this makes 451 characters. The box keeps the first kMaxInput and says
  // so.
  ui().insert(std::string(450, 'a'));
  EXPECT_EQ(ui().input.size(), payout::kMaxInput);
  EXPECT_EQ(*ui().message, "That is too long for an address. Press Delete to clear the box.");
  payout::on_key(*a, key(term::KeyCode::Delete));
  EXPECT_EQ(ui().text(), "");
  EXPECT_FALSE(ui().message);

  clipboard.reset();
  payout::on_key(*a, ch(U'v', term::MOD_CTRL));
  EXPECT_EQ(*ui().message, "Could not read the clipboard here (paste: right-click or Ctrl+V).");
  // Curly quotes and the ormek: prefix stay in the box and are stripped on Enter, so the check
  // below receives the bare address.
  clipboard = "\u201cormek:" + kPub2 + "\u201d";
  payout::on_key(*a, ch(U'v', term::MOD_CTRL));
  EXPECT_FALSE(ui().message);
  EXPECT_TRUE(enter());
  EXPECT_EQ(checked, std::vector<std::string>{kPub2});

  payout::open(*a);
  payout::on_key(*a, ch(U'c', term::MOD_CTRL));
  EXPECT_FALSE(a->payout_ui);
  EXPECT_FALSE(payout::on_key(*a, key(term::KeyCode::Enter))) << "a closed dialog takes no key";
}

TEST(PayoutWrap, GreedyAtWordsWithAFloorOfEight) {
  // Takes the text of the first span of each line; at() throws if a line came back without spans.
  auto rows = [](std::string_view text, size_t width) {
    std::vector<std::string> out;
    for (const auto& l : payout::wrapped(text, width, {})) out.push_back(l.spans.at(0).content);
    return out;
  };
  // "one two" takes 7 of 9 columns and " three" would make 13; "three four" needs 10, so those two
  // part as well.
  EXPECT_EQ(rows("one two three four", 9), (std::vector<std::string>{"one two", "three", "four"}));
  EXPECT_EQ(rows("  a  bb\tccc \n", 20), (std::vector<std::string>{"a bb ccc"}));
  EXPECT_EQ(rows("abcdefghijkl x", 3), (std::vector<std::string>{"abcdefghijkl", "x"})) << "width 8, words never broken";
  // Width counts characters, not bytes: 4 + 1 + 3 makes 8 and fits, though the text is 22 bytes
  // long.
  EXPECT_EQ(rows("\u2022\u2022\u2022\u2022 \u2022\u2022\u2022", 8), (std::vector<std::string>{"\u2022\u2022\u2022\u2022 \u2022\u2022\u2022"}));
  EXPECT_TRUE(rows("", 10).empty());
}

// The dialogs alone on an empty screen, at two sizes.
TEST_F(Dialog, Goldens) {
  ScopedEnv rig("ORMEK_RIG_ID", nullptr);  // the name's source label reads it
  struct Shot {
    const char* name;
    std::function<void()> setup;
  } shots[] = {
      {"payout_editing", [&] { type(kTwelveWords); }},
      {"payout_chosen", [&] {
         // Saves a choice first, then makes Ctrl+V fail on the empty clipboard, so the shot also
         // has the clipboard message.
         ASSERT_TRUE(payout::save_in(home.string(), kPub2).ok());
         type("abc");
         payout::on_key(*a, ch(U'v', term::MOD_CTRL));
       }},
      {"payout_confirm", [&] { checked_as(kPub2, payout::NotSeen{}); }},
      {"payout_onchain", [&] { checked_as(kPub2, payout::OnChain{"public balance 0.0000 ORMEK, can be paid privately"}); }},
      {"rig_name", [&] {
         a->payout_ui.reset();
         rig_name::open(*a);
         for (char32_t c : std::u32string(U"my rig (2)")) rig_name::on_key(*a, ch(c));
       }},
  };
  for (const auto& shot : shots) {
    for (const term::Size size : {term::Size{80, 24}, term::Size{40, 12}}) {
      (void)payout::clear_in(home.string());
      // Shots share one App, so the saved address, both dialogs, the pending check and the
      // clipboard are reset before each setup.
      payout::open(*a);
      a->rig_name_ui.reset();
      verdict.reset();
      clipboard.reset();
      shot.setup();
      term::TestBackend be(size);
      term::Terminal term(be);
      // Both dialogs are drawn each time; the one that is closed must leave the screen alone.
      term.draw([&](term::Frame& f) {
        payout::draw(f, *a, f.area());
        rig_name::draw(f, *a, f.area());
      });
      const std::string name = std::string(shot.name) + "_" + std::to_string(size.cols) + "x" + std::to_string(size.rows) + ".txt";
      const std::string path = std::string(ORMEK_TEST_DIR) + "/data/dialogs/" + name;
      // With this variable set the golden is rewritten just before it is compared, so such a run
      // passes whatever was drawn. Look through the changed files by hand.
      if (std::getenv("ORMEK_WRITE_GOLDENS")) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << be.styled();
      }
      EXPECT_EQ(be.styled(), slurp(path)) << name;
    }
  }
}

TEST_F(Dialog, MinerNameKeys) {
  ScopedEnv rig("ORMEK_RIG_ID", nullptr);
  a->payout_ui.reset();
  rig_name::open(*a);
  // More keys than the box takes; the surplus is dropped.
  for (int i = 0; i < 70; ++i) rig_name::on_key(*a, ch(U'x'));
  EXPECT_EQ(a->rig_name_ui->input.size(), rig_name::kMaxNameInput);
  rig_name::on_key(*a, ch(U'u', term::MOD_CTRL));
  EXPECT_TRUE(a->rig_name_ui->input.empty());
  // Accented letters may be typed. They are refused on Enter, because nothing usable is left of
  // them.
  for (char32_t c : std::u32string(U"\u00e9\u00e8")) rig_name::on_key(*a, ch(c));
  rig_name::on_key(*a, key(term::KeyCode::Enter));
  ASSERT_TRUE(a->rig_name_ui);
  EXPECT_EQ(*a->rig_name_ui->message, "no usable characters: use letters, digits, . - +");

  // One Backspace removes one whole character, so two empty the box although its text is four
  // bytes in UTF-8.
  rig_name::on_key(*a, key(term::KeyCode::Backspace));
  rig_name::on_key(*a, key(term::KeyCode::Backspace));
  // The blank and the # each turn into a dash and are not merged, hence Rig--7.
  for (char32_t c : std::u32string(U"Rig #7")) rig_name::on_key(*a, ch(c));
  EXPECT_FALSE(a->rig_name_ui->message);
  rig_name::on_key(*a, key(term::KeyCode::Enter));
  EXPECT_FALSE(a->rig_name_ui);
  EXPECT_EQ(a->status_msg, "\u2713 this miner is now called Rig--7 \u2014 the next mining request carries it");
  EXPECT_EQ(slurp(home / ".vesk" / "ormek-mine-rig-name"), "Rig--7\n");

  rig_name::open(*a);
  // Enter with nothing typed removes the saved name and goes back to the automatic one.
  rig_name::on_key(*a, key(term::KeyCode::Enter));
  EXPECT_FALSE(a->rig_name_ui);
  EXPECT_EQ(a->status_msg.rfind("\u2713 miner name is automatic again: ", 0), 0u) << a->status_msg;
  EXPECT_FALSE(fs::exists(home / ".vesk" / "ormek-mine-rig-name"));
  rig_name::apply_saved();
}

}  // namespace
