// The key box: what typing does, what Enter saves, and how the box sits on the screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_views/claude_ai_keybox.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"
#include "stand_in.hpp"

namespace {

namespace ca = ormek_top::claude_ai;
namespace term = ormek_top_term;
namespace fs = std::filesystem;

term::KeyEvent ch(char32_t c, uint8_t mods = term::MOD_NONE) { return term::KeyEvent{term::KeyCode::Char, c, 0, mods}; }
term::KeyEvent code(term::KeyCode k) { return term::KeyEvent{k, 0, 0, term::MOD_NONE}; }

void type(std::optional<ca::KeyUi>& box, std::u32string_view text) {
  for (char32_t c : text) (void)ca::on_key(box, ch(c), "/nonexistent");
}

TEST(KeyBox, TypingEditingAndTheEcho) {
  std::optional<ca::KeyUi> box;
  EXPECT_FALSE(ca::on_key(box, ch(U'a'), "/x"));  // closed: nothing
  ca::open_key_box(box);
  type(box, U"sk-ant-\t a\u00a0b\u3000c\r\n");
  EXPECT_EQ(box->input, "sk-ant-abc");
  EXPECT_EQ(ca::key_echo(""), "");
  EXPECT_EQ(ca::key_echo(box->input), "•••••••••• (10 characters, ends …-abc)");
  std::string long_key = "sk-ant-" + std::string(97, 'x') + "WXYZ";
  EXPECT_EQ(long_key.size(), 108u);
  std::string bullets;
  for (int i = 0; i < 24; ++i) bullets += "•";
  EXPECT_EQ(ca::key_echo(long_key), bullets + " (108 characters, ends …WXYZ)");
  EXPECT_EQ(ca::key_echo("ké"), "•• (2 characters, ends …ké)");

  (void)ca::on_key(box, ch(U'x', term::MOD_CTRL), "/x");  // other Ctrl keys are ignored
  EXPECT_EQ(box->input, "sk-ant-abc");
  type(box, U"é");
  (void)ca::on_key(box, code(term::KeyCode::Backspace), "/x");  // a whole character goes
  EXPECT_EQ(box->input, "sk-ant-abc");
  (void)ca::on_key(box, ch(U'u', term::MOD_CTRL), "/x");
  EXPECT_EQ(box->input, "");
  box->error = "old";
  (void)ca::on_key(box, code(term::KeyCode::Backspace), "/x");
  EXPECT_EQ(box->input, "");
  EXPECT_FALSE(box->error);
  for (int i = 0; i < 400; ++i) (void)ca::on_key(box, ch(U'k'), "/x");
  EXPECT_EQ(box->input.size(), 300u);
  ca::open_key_box(box);  // an open box starts over
  EXPECT_EQ(box->input, "");
  (void)ca::on_key(box, code(term::KeyCode::Esc), "/x");
  EXPECT_FALSE(box);
}

// A pasted key (a terminal's bracketed paste, or a burst of text) lands in the box by the
// typing rules: white space and line ends dropped, the cap kept, nothing saved until Enter.
TEST(KeyBox, APasteIsTypedIntoTheBox) {
  std::optional<ca::KeyUi> box;
  ca::on_paste(box, "sk-ant-closed");  // closed: nothing
  EXPECT_FALSE(box);
  ca::open_key_box(box);
  ca::on_paste(box, " sk-ant-api03-\x1b[A\tAbc\u00a0d\r\n");
  EXPECT_EQ(box->input, "sk-ant-api03-[AAbcd");
  ca::on_paste(box, std::string(400, 'k'));
  EXPECT_EQ(box->input.size(), 300u);
  EXPECT_TRUE(box);
}

TEST(KeyBox, EnterSavesOrShowsWhy) {
  const fs::path home = fs::temp_directory_path() / ("ormek-keybox-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // The check after a save goes to a base that refuses at once: nothing leaves the machine.
  ormek_top::testing::ScopedEnv base("ORMEK_CLAUDE_API_BASE", "http://api.example.com");
  std::optional<ca::KeyUi> box;
  ca::open_key_box(box);
  type(box, U"sk-ant-short");
  EXPECT_FALSE(ca::on_key(box, code(term::KeyCode::Enter), home.string()));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->error, "that does not look like an Anthropic API key (it starts with sk-ant-)");
  type(box, U"-0123456789abcdefWXYZ");
  EXPECT_FALSE(box->error);  // the next edit clears it
  const auto line = ca::on_key(box, code(term::KeyCode::Enter), home.string());
  EXPECT_EQ(line, "✓ Anthropic key saved (sk-ant-…WXYZ), owner-only. Checking it with Anthropic…");
  EXPECT_FALSE(box);
  struct stat st {};
  ASSERT_EQ(::stat(ca::key_path_in(home.string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<std::string> note;
  for (int i = 0; i < 500 && !note; ++i) {
    note = ca::take_key_check();
    if (!note) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(note, "⚠ " + std::string(ca::kCleartextRefusal));
  fs::remove_all(home);
}

TEST(KeyBox, WidthAndLines) {
  struct Case {
    uint16_t cols;
    uint16_t width;
  } cases[] = {{10, 10}, {200, 84}, {1, 1}, {21, 20}, {40, 38}};
  for (const auto& c : cases) {
    std::optional<ca::KeyUi> box;
    ca::open_key_box(box);
    type(box, U"sk-ant-aaaaaaaaaaaaaaaaaaaaaaaaaaaaWXYZ");
    term::TestBackend be(term::Size{c.cols, 60});
    term::Terminal t(be);
    t.draw([&](term::Frame& f) { ca::draw_key_box(f, box, f.area()); });
    const std::string screen = be.text();
    // The box's rows: the first and last drawn row hold its corners.
    std::vector<std::string> rows;
    for (size_t at = 0; at < screen.size();) {
      size_t nl = screen.find('\n', at);
      if (nl == std::string::npos) nl = screen.size();
      rows.push_back(screen.substr(at, nl - at));
      at = nl + 1;
    }
    size_t first = rows.size(), last = 0;
    for (size_t r = 0; r < rows.size(); ++r)
      if (rows[r].find_first_not_of(' ') != std::string::npos) {
        first = std::min(first, r);
        last = r;
      }
    ASSERT_LT(first, rows.size()) << c.cols;
    EXPECT_EQ(last - first + 1, 9u) << c.cols;  // seven lines and the border
    const size_t left = (c.cols - c.width) / 2;
    const auto& cells = be.buffer();
    EXPECT_NE(cells.at(static_cast<uint16_t>(left), static_cast<uint16_t>(first)).symbol(), " ") << c.cols;
    if (left > 0) {
      EXPECT_EQ(cells.at(static_cast<uint16_t>(left - 1), static_cast<uint16_t>(first)).symbol(), " ") << c.cols;
    }
    if (c.cols == 200) {
      EXPECT_NE(screen.find("looks like an Anthropic key ✓"), std::string::npos);
      EXPECT_NE(screen.find("(39 characters, ends …WXYZ)"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("aaaa"), std::string::npos);  // the key itself is never drawn
      EXPECT_NE(screen.find("CLAUDE · ANTHROPIC API KEY"), std::string::npos);
    }
  }
}

}  // namespace
