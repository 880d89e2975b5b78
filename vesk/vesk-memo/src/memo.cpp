/*
 * Turns memo bytes into a classified Memo and back, and renders them for the screen. One UTF-8
 * decoder serves validation, screening and rendering, so all three agree on where a sequence ends.
 * Outgoing text is checked character by character and refused at the first hazard, while stored
 * bytes are only sorted by their lead byte and kept as they are. Hazards in received memos are
 * therefore dealt with at display time, through neutralise(). The functions share no mutable state
 * and can be called in any order.
 */
#include "vesk_memo/memo.hpp"

#include <cstdio>

namespace vesk_memo {
namespace {

using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Err;

// When ok is false, cp is U+FFFD. The same value also results from a correctly encoded U+FFFD, so
// callers must look at ok to tell the two apart.
struct Decoded {
  char32_t cp;
  size_t len;  // bytes consumed: the sequence, or the maximal ill-formed subpart
  bool ok;
};

// One UTF-8 sequence at p (n > 0 bytes left). Ill-formed input consumes its maximal
// subpart (at least one byte), the replacement practice of Unicode and WHATWG.
Decoded decode_one(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  // Range for the first continuation byte only; later ones always use 0x80 to 0xBF. The narrowed
  // limits below reject bad sequences at their second byte.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF can't start a sequence, so just that byte is consumed.
    return {0xFFFD, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    // On truncation or a bad byte, i counts the bytes accepted so far. E2 82 at the end of input
    // consumes 2, while in E0 80 AF the 80 is below A0, so only the E0 is consumed and decoding
    // resumes at the 80.
    if (i >= n) return {0xFFFD, i, false};
    const uint8_t b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0xFFFD, i, false};
    // Each continuation byte adds six bits: E2 80 AE goes from 0x02 to 0x80 and then to 0x202E.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool valid_utf8(ByteSpan b) {
  for (size_t i = 0; i < b.size();) {
    Decoded d = decode_one(b.data() + i, b.size() - i);
    if (!d.ok) return false;
    // len is at least 1 even for bad input, so loops that advance by it end.
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Four is a minimum width: 0xD prints as 000D, and 0xE0041 keeps its five digits.
std::string code_point_hex(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", unsigned(cp));
  return buf;
}

std::string byte_hex(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", unsigned(b));
  return buf;
}

MemoError too_long(size_t length) {
  MemoError e;
  e.kind = MemoError::Kind::TooLong;
  e.length = length;
  e.limit = MAX_MEMO_BYTES;
  return e;
}

}  // namespace

const char* hazard_class_name(HazardClass c) noexcept {
  switch (c) {
    case HazardClass::Control: return "control character";
    case HazardClass::DirectionOverride: return "text-direction override";
    case HazardClass::Invisible: return "invisible character";
    case HazardClass::InvisibleTag: return "invisible tag character";
    case HazardClass::LineSeparator: return "line/paragraph separator";
    case HazardClass::Safe: return "";
  }
  return "";
}

// Tab and line feed must be let through first, since the control range below would catch them.
// Code points not listed fall through to Safe, among them the joiners and marks U+200C to U+200F.
HazardClass hazard(char32_t c) noexcept {
  if (c == 0x09 || c == 0x0A) return HazardClass::Safe;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return HazardClass::Control;
  if (c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
    return HazardClass::DirectionOverride;
  }
  if (c == 0x115F || c == 0x1160 || c == 0x180E || c == 0x200B || (c >= 0x2060 && c <= 0x2064) ||
      c == 0x3164 || c == 0xFEFF || c == 0xFFA0) {
    return HazardClass::Invisible;
  }
  if (c == 0x2028 || c == 0x2029) return HazardClass::LineSeparator;
  // Clearing the low seven bits leaves 0xE0000 exactly for U+E0000 to U+E007F, so U+E0041 matches
  // and U+E0080 does not.
  if ((c & ~char32_t(0x7F)) == 0xE0000) return HazardClass::InvisibleTag;
  return HazardClass::Safe;
}

std::string MemoError::to_string() const {
  if (kind == Kind::TooLong) {
    return "memo is " + std::to_string(length) + " bytes; the limit is " + std::to_string(limit);
  }
  return "memo character U+" + code_point_hex(character) + " at byte " + std::to_string(offset) +
         " is not allowed (" + hazard_class_name(hazard) + ")";
}

// The length is checked before any character, so an overlong text reports TooLong even if it also
// holds a hazard.
vesk_core::Result<Memo, MemoError> Memo::text(std::string_view utf8) {
  const ByteSpan b = vesk_core::as_bytes(utf8);
  if (b.empty()) return Memo{};
  if (b.size() > MAX_MEMO_BYTES) return Err(too_long(b.size()));
  for (size_t i = 0; i < b.size();) {
    const Decoded d = decode_one(b.data() + i, b.size() - i);
    // hazard(U+FFFD) is Safe, so ill-formed bytes must be classed by ok. A U+FFFD that the sender
    // really encoded is accepted.
    const HazardClass c = d.ok ? hazard(d.cp) : HazardClass::Control;
    if (c != HazardClass::Safe) {
      MemoError e;
      e.kind = MemoError::Kind::Hazard;
      e.hazard = c;
      e.character = uint32_t(d.cp);
      e.offset = i;
      return Err(std::move(e));
    }
    i += d.len;
  }
  return Memo{Kind::Text, 0, Bytes(b.begin(), b.end())};
}

// The size and empty checks come first because b[0] is read right after them. Apart from the
// length nothing is refused: each remaining lead byte leads to some kind.
vesk_core::Result<Memo, MemoError> Memo::decode(ByteSpan b) {
  if (b.size() > MAX_MEMO_BYTES) return Err(too_long(b.size()));
  if (b.empty()) return Memo{};
  const uint8_t lead = b[0];
  // Stray continuation bytes such as 0x80 also land here; they fail validation and become Raw.
  if (lead <= 0xF4) {
    return Memo{valid_utf8(b) ? Kind::Text : Kind::Raw, 0, Bytes(b.begin(), b.end())};
  }
  if (lead == 0xF5) {
    // A lone 0xF5 has no type byte to read, so it is kept as Opaque and still encodes back to the
    // same byte.
    if (b.size() == 1) return Memo{Kind::Opaque, 0xF5, {}};
    return Memo{Kind::Typed, b[1], Bytes(b.begin() + 2, b.end())};
  }
  if (lead == 0xF6) {
    // For 0xF6 alone the loop body never runs, so the single byte also means no memo.
    bool all_zero = true;
    for (size_t i = 1; i < b.size(); ++i) all_zero = all_zero && b[i] == 0;
    if (all_zero) return Memo{};  // the marker of no memo
  }
  return Memo{Kind::Opaque, lead, Bytes(b.begin() + 1, b.end())};
}

// Puts back the lead bytes that decode() strips, so decoded bytes are reproduced exactly. The
// exception is 0xF6 with only zeros, which was read as Empty and encodes to nothing.
Bytes Memo::encode() const {
  Bytes out;
  switch (kind) {
    case Kind::Empty:
      break;
    case Kind::Text:
    case Kind::Raw:
      out = bytes;
      break;
    case Kind::Typed:
      out.reserve(2 + bytes.size());
      out.assign({0xF5, tag});
      vesk_core::append(out, bytes);
      break;
    case Kind::Opaque:
      out.reserve(1 + bytes.size());
      out.assign(1, tag);
      vesk_core::append(out, bytes);
      break;
  }
  return out;
}

// Copies unhazardous sequences byte for byte and replaces the rest, so the result can be longer
// than the input: the 3 bytes of U+202E become a 12-byte marker. The markers consist of characters
// that pass hazard(), so a second run changes nothing.
std::string neutralise(std::string_view utf8) {
  const ByteSpan b = vesk_core::as_bytes(utf8);
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    const Decoded d = decode_one(b.data() + i, b.size() - i);
    // Ill-formed input also enters this branch, because its U+FFFD is Safe; ok then decides
    // between copying and replacing.
    if (hazard(d.cp) == HazardClass::Safe) {
      if (d.ok) {
        out.append(utf8.substr(i, d.len));
      } else {
        append_utf8(out, 0xFFFD);  // ill-formed input never reaches the screen as is
      }
    } else {
      out += "\u27e6U+" + code_point_hex(uint32_t(d.cp)) + "\u27e7";
    }
    i += d.len;
  }
  return out;
}

std::string Memo::display() const {
  switch (kind) {
    case Kind::Empty:
      return std::string();
    case Kind::Text:
      return neutralise(vesk_core::as_chars(bytes));
    case Kind::Typed: {
      std::string s = "\u27e6data \u00b7 kind 0x" + byte_hex(tag) + " \u00b7 " + std::to_string(bytes.size()) +
                      " bytes \u00b7 ";
      // Shows at most 16 payload bytes, with an ellipsis for the rest; the full length already
      // stands in front.
      for (size_t i = 0; i < bytes.size() && i < 16; ++i) s += byte_hex(bytes[i]);
      if (bytes.size() > 16) s += "\u2026";
      return s + "\u27e7";
    }
    case Kind::Raw:
      // neutralise() reads ill-formed sequences as U+FFFD, maximal subpart by subpart.
      return "\u27e6not valid UTF-8\u27e7 " + neutralise(vesk_core::as_chars(bytes));
    case Kind::Opaque:
      return "\u27e6unsupported memo type 0x" + byte_hex(tag) + " \u00b7 " + std::to_string(bytes.size()) +
             " bytes\u27e7";
  }
  return std::string();
}

}  // namespace vesk_memo
