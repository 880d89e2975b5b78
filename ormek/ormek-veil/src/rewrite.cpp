// Rewrite texts: the rewriter's choice, its prompt, the check of its answer and the name
// mask. The text is decoded to code points once; ICU gives the character classes and the
// full lower-case mapping.
#include "ormek_veil/rewrite.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace ormek_veil::rewrite {
namespace {

using Chars = std::u32string;

// Turns UTF-8 into code points, so that later lengths and cuts count characters and not bytes.
// Each ill-formed sequence becomes U+FFFD instead of failing; input beyond INT32_MAX bytes is cut
// off, because the ICU macro works with 32-bit offsets.
Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// A value that is no valid code point, such as a lone surrogate, is written as the three bytes of
// U+FFFD, so the result is well-formed UTF-8.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
  }
  return out;
}

bool is_alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Covers letter-like and other numbers as well as decimal digits, so a Roman numeral sign or a
// fraction sign counts as numeric.
bool is_numeric(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The full lower-case mapping of the whole text (context-sensitive forms included).
Chars lower(const Chars& s) {
  const std::string utf8 = encode(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "I" would not become "i". The mapping can change the length, so positions in the result
  // must not be used in the original.
  u.toLower(icu::Locale::getRoot());
  std::string back;
  u.toUTF8String(back);
  return decode(back);
}

// Returns a view into the caller's text, which must outlive it. Text made up wholly of matching
// characters gives an empty view.
template <class Pred>
std::u32string_view trim_if(std::u32string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}
std::u32string_view trim_space(std::u32string_view s) { return trim_if(s, is_space); }
std::u32string_view strip_non_alnum(std::u32string_view s) {
  return trim_if(s, [](char32_t c) { return !is_alnum(c); });
}

std::vector<std::u32string_view> split_space(std::u32string_view s) {
  std::vector<std::u32string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool starts_with(std::u32string_view s, std::u32string_view p) { return s.substr(0, p.size()) == p; }

// The lower-cased words with their end punctuation stripped; inner punctuation stays.
std::vector<Chars> word_list(const Chars& text) {
  std::vector<Chars> out;
  // The pieces below are views into this string, so it has to stay a named local until the words
  // are copied out.
  const Chars low = lower(text);
  for (const auto piece : split_space(low)) {
    const auto w = strip_non_alnum(piece);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

// The space at both ends lets a plain find match whole words only: " art of " is not found in "
// start of ". The caller must keep from + count within words.size().
Chars padded_join(const std::vector<Chars>& words, size_t from, size_t count) {
  Chars out = U" ";
  for (size_t i = from; i < from + count; ++i) {
    if (i > from) out += U' ';
    out += words[i];
  }
  out += U' ';
  return out;
}

// Everything before each "<think>" kept, up to and including its "</think>" dropped; an
// unclosed block runs to the end.
std::string drop_think_blocks(std::string_view text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(open, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos));
    const size_t end = text.find(close, at + open.size());
    if (end == std::string_view::npos) return out;
    pos = end + close.size();
  }
}

}  // namespace

// A non-blank override wins and is returned trimmed, without a check that it is installed; a blank
// one counts as not given. Nothing installed gives nullopt.
std::optional<std::string> pick_rewriter(const std::vector<std::string>& installed,
                                         std::optional<std::string_view> override_name) {
  if (override_name) {
    const Chars o = decode(*override_name);
    const auto t = trim_space(o);
    if (!t.empty()) return encode(t);
  }
  if (installed.empty()) return std::nullopt;
  // The order of preference outranks the order of installation, and only when no preferred name
  // fits is the first installed one taken. A name fits when it is equal or goes on with a hyphen:
  // "abc-x" fits "abc", "abcd" does not.
  for (const std::string_view want : REWRITER_PREFERENCE) {
    for (const std::string& name : installed) {
      const std::string_view n = name;
      if (n == want || (n.size() > want.size() && n.starts_with(want) && n[want.size()] == '-')) return name;
    }
  }
  return installed.front();
}

std::string rewrite_prompt(const History& history, std::string_view latest) {
  std::vector<const std::pair<std::string, std::string>*> kept;
  // Walks back from the newest message, so the limit drops the oldest ones. Messages with other
  // roles are skipped and do not use up the limit; the reverse below restores the time order.
  for (auto it = history.rbegin(); it != history.rend() && kept.size() < PROMPT_MESSAGES; ++it) {
    if (it->first == "user" || it->first == "assistant") kept.push_back(&*it);
  }
  std::reverse(kept.begin(), kept.end());
  std::string out;
  if (!kept.empty()) {
    out += "Conversation so far (private context, do not repeat personal details):\n";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) out += '\n';
      // The cut is made on code points, so it cannot split a character into broken UTF-8.
      const Chars content = decode(kept[i]->second);
      out += kept[i]->first;
      out += ": ";
      out += encode(std::u32string_view(content).substr(0, PROMPT_MESSAGE_CHARS));
    }
    out += "\n\n";
  }
  out += "Latest request:\n";
  out += latest;
  return out;
}

// Returns the tidied answer, or nullopt when it is empty, too long, a refusal, talk about the task
// or a copy of the request. Tidying comes first because the later checks look at the start and the
// length of the bare text.
std::optional<std::string> clean_rewrite(std::string_view answer, std::string_view request) {
  const Chars all = decode(drop_think_blocks(answer));
  std::u32string_view text = trim_space(all);
  // Each lead-in is tried once, in list order, against what the earlier ones left, so two in a row
  // can both go if the list has them in that order.
  for (const std::string_view lead : ANSWER_LEAD_INS) {
    const Chars l = decode(lead);
    if (starts_with(text, l)) text = trim_space(text.substr(l.size()));
  }
  text = trim_space(trim_if(text, [](char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }));
  const Chars candidate(text);
  if (candidate.empty()) return std::nullopt;

  const Chars req = decode(request);
  // Both sizes are in code points. A request of 1000 allows an answer of 4000, while a short
  // request is governed by the fixed minimum.
  if (candidate.size() > std::max(ANSWER_MIN_LIMIT, 4 * req.size())) return std::nullopt;

  const Chars low = lower(candidate);
  for (const std::string_view r : REFUSAL_OPENINGS) {
    if (starts_with(low, decode(r))) return std::nullopt;
  }

  // Punctuation becomes a space, so a phrase is found whatever marks surround it. The apostrophe
  // stays, which keeps a word like "don't" in one piece.
  Chars norm = low;
  for (char32_t& c : norm) {
    if (!is_alnum(c) && c != U'\'') c = U' ';
  }
  std::vector<Chars> pieces;
  for (const auto p : split_space(norm)) pieces.emplace_back(p);
  const Chars padded = padded_join(pieces, 0, pieces.size());
  for (const std::string_view m : META_PHRASES) {
    if (padded.find(U" " + decode(m) + U" ") != Chars::npos) return std::nullopt;
  }

  // Both sides go through word_list, so a changed case or a comma at a word's end does not hide a
  // copied run. A request of fewer than COPY_RUN words cannot hold such a run and skips the check.
  const std::vector<Chars> req_words = word_list(req);
  if (req_words.size() >= COPY_RUN) {
    const std::vector<Chars> cand_words = word_list(candidate);
    const Chars cand = padded_join(cand_words, 0, cand_words.size());
    for (size_t i = 0; i + COPY_RUN <= req_words.size(); ++i) {
      if (cand.find(padded_join(req_words, i, COPY_RUN)) != Chars::npos) return std::nullopt;
    }
  }
  return encode(candidate);
}

// Collects capitalised words from inside sentences, each once and in order of first use. The first
// word of the text or of a sentence is passed over, since its capital says nothing about it being
// a name.
std::vector<std::string> proper_nouns(std::string_view text) {
  std::vector<std::string> out;
  const Chars all = decode(text);
  bool sentence_start = true;
  for (const auto raw : split_space(all)) {
    const auto word = strip_non_alnum(raw);
    // At least one letter must not be upper case, which keeps out words written all in capitals.
    // Every character must be a letter, so a word with a digit or an inner hyphen is not taken.
    const bool taken = !word.empty() && !sentence_start && word.size() >= 3 && is_upper(word.front()) &&
                       std::any_of(word.begin(), word.end(), [](char32_t c) { return is_alpha(c) && !is_upper(c); }) &&
                       std::all_of(word.begin(), word.end(), is_alpha);
    if (taken) {
      std::string w = encode(word);
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    }
    // Looks at the raw piece, because the stripped word has lost its end mark. In "ask Maria: Then
    // Peter" the colon makes "Then" a sentence start, so only Maria and Peter are taken.
    const char32_t last = raw.back();
    sentence_start = last == U'.' || last == U'!' || last == U'?' || last == U':';
  }
  return out;
}

// The count is the number of different names found, not of places masked: a name that occurs three
// times adds one.
std::pair<std::string, size_t> scrub_carried_names(std::string_view rewrite, std::string_view request) {
  std::string text(rewrite);
  size_t count = 0;
  for (const std::string& name : proper_nouns(request)) {
    if (text.find(name) == std::string::npos) continue;
    std::string next;
    next.reserve(text.size());
    size_t pos = 0;
    while (true) {
      // The result is built in a second string, so a mask just written is not searched again for
      // the same name.
      const size_t at = text.find(name, pos);
      if (at == std::string::npos) break;
      next.append(text, pos, at - pos);
      next += NAME_MASK;
      pos = at + name.size();
    }
    next.append(text, pos);
    text = std::move(next);
    ++count;
  }
  return {std::move(text), count};
}

}  // namespace ormek_veil::rewrite
