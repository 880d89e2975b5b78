// Terminal input to key events. Bytes come in as read; sequences split over reads are
// kept until they complete. A lone ESC is ambiguous (the Esc key, or the start of a
// sequence still on its way): the decoder holds it until more bytes come or the caller,
// after its input wait passed with nothing, calls `idle()`. A terminal without bracketed
// paste sends pasted text as one burst: a read of at least `kBurst` bytes of text alone
// (printable characters, tab, CR, LF; no ESC, no other control) is one paste, so the
// letters in it never act as commands. Bounded: an unknown or overlong sequence is
// dropped, a paste keeps at most `kMaxPaste` bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ormek_top_term {

enum class KeyCode : uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Esc, Left, Right, Up, Down,
  Home, End, PageUp, PageDown, Insert, Delete, F,
};

enum Mod : uint8_t { MOD_NONE = 0, MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4 };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;   // KeyCode::Char: the character (lower-case letter for Ctrl+letter)
  uint8_t fn = 0;    // KeyCode::F: 1-12
  uint8_t mods = MOD_NONE;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct InputEvent {
  enum Kind : uint8_t { Key, Paste, FocusGained, FocusLost } kind = Key;
  KeyEvent key;
  std::string paste;  // Kind::Paste: the pasted bytes as sent (filtered when drawn)
};

class KeyDecoder {
 public:
  static constexpr std::size_t kMaxPaste = 1 << 20;
  static constexpr std::size_t kMaxSequence = 32;
  static constexpr std::size_t kBurst = 16;

  // Decodes what `bytes` completes; events are appended to `out`.
  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  // The input wait passed with nothing new: a held ESC is the Esc key, a held partial
  // sequence is Alt with its next byte (ESC [ as Alt+[) and the rest decoded again.
  // An unfinished paste stays open.
  void idle(std::vector<InputEvent>& out);
  bool holding() const { return !pending_.empty(); }

 private:
  // Decodes from the front of pending_; false when more bytes are needed.
  bool step(std::vector<InputEvent>& out, bool final);
  std::string pending_;
  bool in_paste_ = false;
  bool skipping_ = false;  // inside an overlong sequence, dropping it
  std::string paste_;
};

}  // namespace ormek_top_term
