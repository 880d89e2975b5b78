/*
 * Turns raw terminal input into key, paste and focus events. feed appends bytes to pending_ and
 * calls step until it has to wait for more; each step handles what stands at the front. Two flags
 * change what step does: in_paste_ collects text up to the end marker, and skipping_ throws away
 * the rest of an overlong sequence. idle runs step with final set, which settles an unfinished
 * sequence as plain keys, so it has to be called when input pauses or a lone ESC stays pending.
 */
#include "ormek_top_term/keys.hpp"

#include "ormek_top_term/text_filter.hpp"

namespace ormek_top_term {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

InputEvent key(KeyCode c, uint8_t mods = MOD_NONE, char32_t ch = 0, uint8_t fn = 0) {
  InputEvent e;
  e.key = KeyEvent{c, ch, fn, mods};
  return e;
}

// The key of one byte below 0x80 that is not ESC.
InputEvent byte_key(unsigned char b, uint8_t mods) {
  switch (b) {
    case 0x0D:
    case 0x0A: return key(KeyCode::Enter, mods);
    case 0x09: return key(KeyCode::Tab, mods);
    case 0x7F:
    case 0x08: return key(KeyCode::Backspace, mods);
    case 0x00: return key(KeyCode::Char, uint8_t(mods | MOD_CTRL), U' ');
    default: break;
  }
  // Control bytes map back to their letter: 0x03 gives 'a' + 2, so Ctrl+C. The next line maps 0x1C
  // to 0x1F to Ctrl+4 to Ctrl+7.
  if (b < 0x1B) return key(KeyCode::Char, uint8_t(mods | MOD_CTRL), char32_t('a' + b - 1));
  if (b < 0x20) return key(KeyCode::Char, uint8_t(mods | MOD_CTRL), char32_t('4' + b - 0x1C));
  return key(KeyCode::Char, mods, b);
}

// Bytes a UTF-8 lead byte announces (1 for anything that is not a lead).
std::size_t utf8_len(unsigned char b) {
  // These ranges have to match those in decode_utf8, or step would wait for bytes that the decoder
  // does not want.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Modifier bits of an xterm parameter (1 + shift 1, alt 2, ctrl 4).
uint8_t xterm_mods(unsigned m) { return m >= 2 && m <= 16 ? uint8_t((m - 1) & 7) : uint8_t(MOD_NONE); }

// Numeric parameters of a CSI body (digits and ';'); missing ones are 0.
void params(std::string_view body, unsigned out[2]) {
  out[0] = out[1] = 0;
  // Only the first two numbers are read. "3;5" gives 3 and 5, which csi_event takes as Delete with
  // modifier (5 - 1) & 7 = 4, Ctrl.
  int i = 0;
  for (char c : body) {
    if (c == ';') {
      if (++i > 1) return;
    } else if (c >= '0' && c <= '9') {
      // Growth stops above 100000, so a long run of digits cannot overflow.
      out[i] = out[i] > 100000 ? out[i] : out[i] * 10 + unsigned(c - '0');
    }
  }
}

bool csi_event(std::string_view body, char fin, std::vector<InputEvent>& out, bool& paste_start) {
  unsigned p[2];
  // params skips characters it does not know, so without this test a body of "?3" ending in '~'
  // would read as Delete.
  if (!body.empty() && (body[0] == '<' || body[0] == '?' || body[0] == '>')) return true;  // mouse, reports
  params(body, p);
  const uint8_t mods = xterm_mods(p[1]);
  switch (fin) {
    case 'A': out.push_back(key(KeyCode::Up, mods)); return true;
    case 'B': out.push_back(key(KeyCode::Down, mods)); return true;
    case 'C': out.push_back(key(KeyCode::Right, mods)); return true;
    case 'D': out.push_back(key(KeyCode::Left, mods)); return true;
    case 'H': out.push_back(key(KeyCode::Home, mods)); return true;
    case 'F': out.push_back(key(KeyCode::End, mods)); return true;
    case 'Z': out.push_back(key(KeyCode::BackTab, MOD_SHIFT)); return true;
    case 'P': case 'Q': case 'R': case 'S':
      out.push_back(key(KeyCode::F, mods, 0, uint8_t(1 + fin - 'P')));
      return true;
    case 'I': out.push_back(InputEvent{InputEvent::FocusGained, {}, {}}); return true;
    case 'O': out.push_back(InputEvent{InputEvent::FocusLost, {}, {}}); return true;
    case '~': break;
    default: return true;  // unknown: dropped
  }
  switch (p[0]) {
    case 1: case 7: out.push_back(key(KeyCode::Home, mods)); break;
    case 2: out.push_back(key(KeyCode::Insert, mods)); break;
    case 3: out.push_back(key(KeyCode::Delete, mods)); break;
    case 4: case 8: out.push_back(key(KeyCode::End, mods)); break;
    case 5: out.push_back(key(KeyCode::PageUp, mods)); break;
    case 6: out.push_back(key(KeyCode::PageDown, mods)); break;
    case 11: case 12: case 13: case 14: case 15:
      out.push_back(key(KeyCode::F, mods, 0, uint8_t(p[0] - 10)));
      break;
    // The numbering has gaps at 16 and 22, so the offset grows by one after each: 15 is F5, 17 is
    // F6, 21 is F10 and 23 is F11.
    case 17: case 18: case 19: case 20: case 21:
      out.push_back(key(KeyCode::F, mods, 0, uint8_t(p[0] - 11)));
      break;
    case 23: case 24: out.push_back(key(KeyCode::F, mods, 0, uint8_t(p[0] - 12))); break;
    case 200: paste_start = true; break;
    default: break;  // a stray paste end, unknown numbers: dropped
  }
  return true;
}

}  // namespace

namespace {

// A long chunk without control bytes, other than tab and line ends, is taken as pasted text. An
// ESC anywhere rules it out, so key sequences still go through step.
bool is_text_burst(std::string_view bytes) {
  if (bytes.size() < KeyDecoder::kBurst) return false;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  // The shortcut needs an idle decoder; otherwise the text would overtake bytes still in pending_
  // or miss the paste being collected. Text beyond kMaxPaste is dropped.
  if (!in_paste_ && pending_.empty() && !skipping_ && is_text_burst(bytes)) {
    InputEvent e;
    e.kind = InputEvent::Paste;
    e.paste.assign(bytes.substr(0, kMaxPaste));
    out.push_back(std::move(e));
    return;
  }
  pending_.append(bytes);
  while (!pending_.empty() && step(out, false)) {
  }
}

void KeyDecoder::idle(std::vector<InputEvent>& out) {
  // A pause inside a paste does not end it; only the end marker does.
  while (!pending_.empty() && !in_paste_ && step(out, true)) {
  }
}

bool KeyDecoder::step(std::vector<InputEvent>& out, bool final) {
  // p looks into pending_, so it must be read before the erase that closes a branch.
  std::string_view p = pending_;
  if (in_paste_) {
    const auto end = p.find(kPasteEnd);
    // Everything up to the end marker, or all but a tail that may start one.
    const std::size_t take = end != std::string_view::npos ? end
                             : p.size() > kPasteEnd.size() - 1 ? p.size() - (kPasteEnd.size() - 1) : 0;
    // The last 5 bytes are held back because the 6-byte marker may be split between reads: from
    // "abc", ESC, "[2" only "a" is taken. Text over kMaxPaste is still erased from pending_, just
    // not stored.
    if (paste_.size() < kMaxPaste) paste_.append(p.substr(0, std::min(take, kMaxPaste - paste_.size())));
    if (end == std::string_view::npos) {
      pending_.erase(0, take);
      return false;
    }
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    InputEvent e;
    e.kind = InputEvent::Paste;
    e.paste = std::move(paste_);
    paste_.clear();
    out.push_back(std::move(e));
    return true;
  }
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (skipping_) {
    std::size_t i = 0;
    while (i < p.size() && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) <= 0x3F) ++i;
    // A final byte is swallowed with the sequence. Another byte, such as ESC, ends the skipping
    // but stays to be decoded.
    if (i < p.size()) {
      skipping_ = false;
      const auto c = static_cast<unsigned char>(p[i]);
      if (c >= 0x40 && c <= 0x7E) ++i;
    }
    pending_.erase(0, i);
    return !pending_.empty();
  }
  if (b0 != 0x1B) {
    if (b0 < 0x80) {
      out.push_back(byte_key(b0, MOD_NONE));
      pending_.erase(0, 1);
      return true;
    }
    // E2 82 waits for its third byte. E2 41 does not: it gives U+FFFD for the first byte, and then
    // 'A' is decoded by itself.
    if (p.size() < utf8_len(b0) && !final) {
      // Wait only while what came so far can still become a character.
      bool open = true;
      for (std::size_t i = 1; i < p.size(); ++i) open = open && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
      if (open) return false;
    }
    const Decoded d = decode_utf8(p);
    out.push_back(key(KeyCode::Char, MOD_NONE, d.cp));
    pending_.erase(0, d.len);
    return true;
  }
  if (p.size() == 1) {
    // ESC may be the start of a sequence, so it becomes the Esc key only when idle says nothing
    // follows.
    if (!final) return false;
    out.push_back(key(KeyCode::Esc));
    pending_.erase(0, 1);
    return true;
  }
  const char b1 = p[1];
  if (b1 == '[') {
    std::size_t i = 2;
    while (i < p.size() && i < kMaxSequence) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c >= 0x40 && c <= 0x7E) break;
      if (c < 0x20 || c > 0x3F) {
        // Not a sequence after all: ESC [ was Alt+[, the rest decodes on its own.
        out.push_back(key(KeyCode::Char, MOD_ALT, U'['));
        pending_.erase(0, 2);
        return true;
      }
      ++i;
    }
    if (i >= kMaxSequence) {
      pending_.erase(0, i);  // overlong: dropped up to its final byte
      skipping_ = true;
      return true;
    }
    if (i >= p.size()) {
      if (!final) return false;
      out.push_back(key(KeyCode::Char, MOD_ALT, U'['));
      pending_.erase(0, 2);
      return true;
    }
    bool paste_start = false;
    // For ESC [ 1 ; 5 A, i is 5, the body is "1;5" and the final byte 'A', so the event is
    // Ctrl+Up.
    csi_event(p.substr(2, i - 2), p[i], out, paste_start);
    pending_.erase(0, i + 1);
    if (paste_start) in_paste_ = true;
    return true;
  }
  if (b1 == 'O') {
    if (p.size() < 3) {
      if (!final) return false;
      out.push_back(key(KeyCode::Char, MOD_ALT, U'O'));
      pending_.erase(0, 2);
      return true;
    }
    const char c = p[2];
    bool paste_start = false;
    if (c >= 'P' && c <= 'S') {
      out.push_back(key(KeyCode::F, MOD_NONE, 0, uint8_t(1 + c - 'P')));
    } else if (c == 'A' || c == 'B' || c == 'C' || c == 'D' || c == 'H' || c == 'F') {
      csi_event({}, c, out, paste_start);
    } else if (c == 'M') {
      out.push_back(key(KeyCode::Enter));  // keypad Enter
    }
    // An unknown third byte is dropped along with ESC O.
    pending_.erase(0, 3);
    return true;
  }
  if (b1 == 0x1B) {
    // Only the first ESC is reported; the second may begin a sequence of its own.
    out.push_back(key(KeyCode::Esc));
    pending_.erase(0, 1);
    return true;
  }
  // Alt with the next character.
  const auto c1 = static_cast<unsigned char>(b1);
  if (c1 < 0x80) {
    out.push_back(byte_key(c1, MOD_ALT));
    pending_.erase(0, 2);
    return true;
  }
  if (p.size() < 1 + utf8_len(c1) && !final) return false;
  const Decoded d = decode_utf8(p.substr(1));
  out.push_back(key(KeyCode::Char, MOD_ALT, d.cp));
  pending_.erase(0, 1 + d.len);
  return true;
}

}  // namespace ormek_top_term
