// The payout dialog ([P]) and the miner-name dialog ([E]) reach the wallet only through
// interfaces::Wallet: what a fake wallet answers (its refusals, its own address, the check's
// verdict, a save error, the name's source) is what they show, and what they save, clear and
// hand over reaches it. Their texts over this process's wallet, and the drawn dialogs, are
// the dashboard's own tests (ormek-top's payout_dialog_test).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/payout_ui.hpp"
#include "ormek_top_views/rig_name_ui.hpp"
#include "wallet_fake.hpp"

namespace {

namespace app = ormek_top::app;
namespace payout = ormek_top::payout;
namespace rig_name = ormek_top::rig_name;
namespace term = ormek_top_term;
using namespace std::chrono_literals;

const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');

term::KeyEvent ch(char32_t c) { return {term::KeyCode::Char, c, 0, term::MOD_NONE}; }
term::KeyEvent key(term::KeyCode code) { return {code, 0, 0, term::MOD_NONE}; }

// A dashboard state whose payout and own-address hooks are left empty, so the dialogs ask
// the wallet in use: the fake.
struct DialogSeam : ::testing::Test {
  ormek_top::testing::FakeWallet fake;
  ormek_top::testing::ScopedFakeWallet in_place{fake};
  app::Instant t = app::Instant{} + 1000s;
  std::unique_ptr<app::App> a;

  void SetUp() override {
    fake.own = kOwn;
    app::Hooks h;
    h.now = [this] { return t; };
    h.spawn_engine = [](std::string, std::string, auto, auto, auto, auto) {};
    h.engine_node_url = [] { return std::string("http://127.0.0.1:1"); };
    h.rig_id = [] { return std::string("rig-4242"); };
    a = std::make_unique<app::App>(ormek_top::Config{}, std::move(h));
  }
  payout::PayoutUi& ui() { return *a->payout_ui; }
  void type(std::string_view s) {
    for (char c : s) payout::on_key(*a, ch(static_cast<unsigned char>(c)));
  }
  // A fresh dialog, `text` typed and Enter pressed.
  void enter(std::string_view text) {
    payout::open(*a);
    type(text);
    ASSERT_TRUE(payout::on_key(*a, key(term::KeyCode::Enter)));
  }
  // `address` entered; the wallet's check runs on the dialog's own thread and its verdict is
  // taken once it is there.
  void checked(const std::string& address) {
    enter(address);
    ASSERT_TRUE(std::holds_alternative<payout::Checking>(ui().stage)) << ui().message.value_or("");
    std::get<payout::Checking>(ui().stage).verdict.wait();
    payout::poll(a->payout_ui, t);
  }
};

TEST_F(DialogSeam, TheWalletsRefusalsAndOwnAddressAreWhatTheDialogShows) {
  fake.refusal = "the wallet's own refusal";
  enter("not an address");
  EXPECT_EQ(ui().message, fake.refusal);
  EXPECT_EQ(ui().text(), "not an address");  // kept to correct

  fake.words = true;  // recovery words by the wallet's reading: the box is emptied
  enter("some secret words");
  EXPECT_EQ(ui().message, fake.refusal);
  EXPECT_EQ(ui().text(), "");
  fake.words = false;

  // The wallet's clean form of the paste is compared with the wallet's own address.
  enter(std::string(64, 'A'));
  EXPECT_EQ(ui().message, "That is this computer's own wallet: your coins already go there.");
  EXPECT_TRUE(std::holds_alternative<payout::Editing>(ui().stage));
}

TEST_F(DialogSeam, TheVerdictIsTheWalletsAndYesSavesThroughIt) {
  fake.verdict = payout::SecretKey{kOther};
  checked(std::string(64, 'c'));
  EXPECT_EQ(ui().message->rfind("STOP: that is the SECRET KEY of wallet bbbbbbbb\u2026bbbbbb,", 0), 0u) << *ui().message;
  EXPECT_FALSE(fake.payout);

  fake.verdict = payout::NotSeen{};
  checked(kOther);
  ASSERT_TRUE(std::holds_alternative<payout::Confirm>(ui().stage));
  t += 1s;
  payout::on_key(*a, ch(U'y'));
  EXPECT_FALSE(a->payout_ui);
  EXPECT_EQ(fake.payout, kOther);
  EXPECT_EQ(a->status_msg,
            "\u2713 Your mined coins go to bbbbbbbb\u2026bbbbbb (the address you chose). Press M to start mining.");

  // "own" goes back to the own wallet through the wallet, which drops the choice.
  enter("own");
  EXPECT_FALSE(a->payout_ui);
  EXPECT_FALSE(fake.payout);
  EXPECT_NE(a->status_msg.find("aaaaaaaa\u2026aaaaaa (this computer's own wallet)"), std::string::npos) << a->status_msg;
}

TEST_F(DialogSeam, TheWalletsSaveErrorStaysInTheDialog) {
  checked(kOther);
  fake.save_error = "cannot write the payout file: disk full";
  t += 1s;
  payout::on_key(*a, ch(U'y'));
  ASSERT_TRUE(a->payout_ui);
  EXPECT_TRUE(std::holds_alternative<payout::Editing>(ui().stage));
  EXPECT_EQ(ui().message, "Could not save it: cannot write the payout file: disk full");
  EXPECT_FALSE(fake.payout);
}

TEST_F(DialogSeam, TheMinerNameIsSavedAndHandedOverByTheWallet) {
  fake.rig_source = "chosen on this computer";
  rig_name::open(*a);
  for (char32_t c : std::u32string(U"rig 7")) rig_name::on_key(*a, ch(c));
  term::TestBackend be(term::Size{80, 24});
  term::Terminal screen(be);
  screen.draw([&](term::Frame& f) { rig_name::draw(f, *a, f.area()); });
  EXPECT_NE(be.text().find("rig-4242  (chosen on this computer)"), std::string::npos) << be.text();

  rig_name::on_key(*a, key(term::KeyCode::Enter));
  EXPECT_FALSE(a->rig_name_ui);
  EXPECT_EQ(fake.rig_name, "rig 7");
  EXPECT_EQ(fake.rig_applied, 1);
  EXPECT_EQ(a->status_msg, "\u2713 this miner is now called rig 7 \u2014 the next mining request carries it");

  // An empty box removes the name through the wallet and hands the automatic one over.
  rig_name::open(*a);
  rig_name::on_key(*a, key(term::KeyCode::Enter));
  EXPECT_FALSE(fake.rig_name);
  EXPECT_EQ(fake.rig_applied, 2);
  EXPECT_EQ(a->status_msg.rfind("\u2713 miner name is automatic again: ", 0), 0u) << a->status_msg;
}

}  // namespace
