#include "ormek_top_term/keys.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ormek_top_term;

// Events as short texts: "c" a character, "C-c" with Ctrl, "A-x" with Alt, "S-Up",
// "F5", "Esc", "BackTab", "paste(...)", "focus+".
std::string name(const InputEvent& e) {
  if (e.kind == InputEvent::Paste) return "paste(" + e.paste + ")";
  if (e.kind == InputEvent::FocusGained) return "focus+";
  if (e.kind == InputEvent::FocusLost) return "focus-";
  const KeyEvent& k = e.key;
  std::string p;
  if (k.mods & MOD_CTRL) p += "C-";
  if (k.mods & MOD_ALT) p += "A-";
  if ((k.mods & MOD_SHIFT) && k.code != KeyCode::BackTab) p += "S-";
  static const char* names[] = {"", "Enter", "Tab", "BackTab", "Backspace", "Esc", "Left", "Right", "Up", "Down",
                                "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "F"};
  if (k.code == KeyCode::Char) {
    std::string s;
    if (k.ch < 0x80) s = char(k.ch);
    else s = "U+" + std::to_string(unsigned(k.ch));
    return p + s;
  }
  if (k.code == KeyCode::F) return p + "F" + std::to_string(k.fn);
  return p + names[int(k.code)];
}

std::string decode(std::initializer_list<std::string_view> reads, bool idle_after_each = false) {
  KeyDecoder d;
  std::vector<InputEvent> out;
  for (auto r : reads) {
    d.feed(r, out);
    if (idle_after_each) d.idle(out);
  }
  std::string s;
  for (const auto& e : out) {
    if (!s.empty()) s += ' ';
    s += name(e);
  }
  return s;
}

TEST(KeyDecoder, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"q", "q"},
      {"\x03", "C-c"},
      {"\r\n\t\x7f\x08", "Enter Enter Tab Backspace Backspace"},
      {"\x1b[Z", "BackTab"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
      {"\x1b[1;2A\x1b[1;5C\x1b[1;3D", "S-Up C-Right A-Left"},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", "F1 F2 F3 F4"},
      {"\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", "F5 F6 F10 F11 F12"},
      {"\x1b[11~\x1b[1;2P", "F1 S-F1"},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "Home End Home End Insert Delete PageUp PageDown"},
      {"\x1bx\x1b\x03", "A-x C-A-c"},
      {"\x1b\x1b[A", "Esc Up"},
      {"\xC3\xA9\xE4\xB8\xAD", "U+233 U+20013"},
      {"\xFF" "a", "U+65533 a"},
      {"\x1b[200~one\ttwo\r\nthree\x1b[201~z", "paste(one\ttwo\r\nthree) z"},
      {"\x1b[I\x1b[O", "focus+ focus-"},
      {"\x1b[<0;3;4M\x1b[99~x", "x"},  // mouse reports and unknown numbers are dropped
      {"\x1b[12;99;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1~k", "k"},
      {"\x1b[123456789012345678901234567890123456789~k", "k"},  // overlong: dropped whole
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.in}), c.out) << c.in;
}

TEST(KeyDecoder, EscWaitsForTheRestOfASequence) {
  // A lone ESC is held until the next read shows what it starts...
  EXPECT_EQ(decode({"\x1b", "[A"}), "Up");
  EXPECT_EQ(decode({"\x1b[1;", "5", "A"}), "C-Up");
  EXPECT_EQ(decode({"\xE4", "\xB8", "\xAD"}), "U+20013");
  // ...or the wait passes with nothing: then it is the Esc key.
  EXPECT_EQ(decode({"\x1b", "q"}, true), "Esc q");
  EXPECT_EQ(decode({"\x1b["}, true), "A-[");
  EXPECT_EQ(decode({"\x1bO"}, true), "A-O");
  EXPECT_EQ(decode({"\xE4\xB8"}, true), "U+65533");
}

TEST(KeyDecoder, UnbracketedPasteBurstIsOnePaste) {
  // Sixteen bytes of text in one read: a paste, its q does not quit.
  EXPECT_EQ(decode({"quit now please!"}), "paste(quit now please!)");
  EXPECT_EQ(decode({"line one\r\nline two"}), "paste(line one\r\nline two)");
  // Shorter reads, or reads with a control or a sequence, are keys.
  EXPECT_EQ(decode({"quit now please"}).substr(0, 7), "q u i t");
  EXPECT_EQ(decode({"quit now please\x03"}).substr(0, 7), "q u i t");
  EXPECT_EQ(decode({"quit now please\x1b[A"}).substr(0, 7), "q u i t");
}

TEST(KeyDecoder, PasteSplitAcrossReadsAndBounded) {
  EXPECT_EQ(decode({"\x1b[20", "0~ab\x1b[2", "01~c"}), "paste(ab) c");
  // An open paste survives idle waits; only its end closes it.
  EXPECT_EQ(decode({"\x1b[200~x", "y"}, true), "");
  KeyDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b[200~", out);
  const std::string chunk(64 * 1024, 'p');
  for (int i = 0; i < 20; ++i) d.feed(chunk, out);  // 1.25 MiB
  d.feed("\x1b[201~!", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].paste.size(), KeyDecoder::kMaxPaste);
  EXPECT_EQ(name(out[1]), "!");
}

}  // namespace
