// The sensitive-text scanner: seven hand-written byte passes, then sort and drop overlaps.
#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "ormek_veil/veil.hpp"
#include "ormek_wallet_phrase/wallet_phrase.hpp"

namespace ormek_veil {
namespace {

// Indexed by the number of the Kind, so the order here must follow the enum. These names become
// part of the placeholders.
constexpr std::string_view KIND_NAMES[KIND_COUNT] = {"MNEMONIC", "SECRET", "HEX",   "TZO",   "EVM",
                                                     "TOKEN",    "EMAIL",  "IP",    "PHONE", "PATH"};
// Must stay in lower case, because they are compared with a lower-cased window.
constexpr std::string_view SECRET_WORDS[] = {"seed", "secret", "private", "priv",  "mnemonic",
                                             "sk_hex", "sk:", "key:",   "key=", "password"};
// The longest word of either list has 11 letters ("singularity"): longer runs are never
// list words. The scanner's tests hold the lists to this bound.
constexpr size_t MAX_WORD = 16;
// Recovery phrases start at twelve words; shorter runs of list words also turn up in ordinary
// prose.
constexpr size_t PHRASE_MIN_WORDS = 12;

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61). The neighbours '@' and '[' land just outside the
// range, and bytes of 0x80 and above stay above 'z', so only ASCII letters pass.
bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
bool is_word(unsigned char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Changes ASCII letters only and keeps every other byte, so positions and lengths stay the same as
// in the text.
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

// Bytes that may stand between the words of one phrase: white space, list punctuation,
// numbering, and the quotes, colons, semicolons and brackets of JSON arrays and
// "a;b;c" lists, so a phrase pasted in any of those shapes is still one phrase.
bool is_phrase_separator(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case ',': case '.': case '-':
    case ')': case '(': case '"': case '\'': case '`': case ';': case ':':
    case '[': case ']': case '{': case '}':
      return true;
    default:
      return is_digit(c);
  }
}

bool is_path_delimiter(unsigned char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ';': case '<': case '>': case '[': case ']': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

const std::unordered_set<std::string_view>& word_set() {
  // Function-local static: one build, safe against concurrent first calls.
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s;
    // The set stores views and not copies, so the storage behind both word lists must live as long
    // as the program.
    for (std::string_view w : ormek_wallet_phrase::english_words()) {
      // A list with CRLF line ends would otherwise store each word with a '\r' that no word in a
      // text can match.
      if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
      if (!w.empty()) s.insert(w);
    }
    // The dashboard's own phrases draw from a list that differs from the English one by a
    // hundred-odd words; a phrase holding one of them must still be seen as one phrase.
    std::string_view json = ormek_wallet_phrase::ormek_wordlist_json();
    // Takes whatever stands between one quote and the next as a word, without handling escapes;
    // that is enough for a plain array of words. The search resumes after the closing quote, so
    // the separators between words are not taken.
    for (size_t open = json.find('"'); open != std::string_view::npos; open = json.find('"', open)) {
      const size_t close = json.find('"', open + 1);
      if (close == std::string_view::npos) break;
      if (close > open + 1) s.insert(json.substr(open + 1, close - open - 1));
      open = close + 1;
    }
    return s;
  }();
  return set;
}

bool starts_with_at(std::string_view t, size_t p, std::string_view what) {
  // The range check comes first because substr throws when p lies past the end.
  return p <= t.size() && t.substr(p).starts_with(what);
}

// Counts list words that follow each other with nothing but separators between them. Twelve words
// written as "1. word 2. word" form one span, from the first letter of the first word to the end
// of the last. An unknown word ends the run.
void rule_phrases(std::string_view t, std::vector<Span>& out) {
  const auto& words = word_set();
  size_t count = 0, first = 0, last = 0;
  auto flush = [&] {
    if (count >= PHRASE_MIN_WORDS) out.push_back({first, last, Kind::MNEMONIC});
    count = 0;
  };
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (is_letter(c)) {
      size_t j = i;
      while (j < t.size() && is_letter(static_cast<unsigned char>(t[j]))) ++j;
      bool known = false;
      // This bound also protects buf, which holds exactly MAX_WORD bytes.
      if (j - i <= MAX_WORD) {
        char buf[MAX_WORD];
        for (size_t k = i; k < j; ++k) buf[k - i] = lower(static_cast<unsigned char>(t[k]));
        known = words.contains(std::string_view(buf, j - i));
      }
      if (known) {
        if (count == 0) first = i;
        // Moves only on a known word, so separators after the phrase stay outside the span.
        last = j;
        ++count;
      } else {
        flush();
      }
      i = j;
    } else {
      if (!is_phrase_separator(c)) flush();
      ++i;
    }
  }
  // A phrase may run up to the very end of the text, where no further byte would close it.
  flush();
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// Finds runs of hex digits and sorts them by prefix and length. In "0x" plus digits the scan first
// meets the run "0", stops it at the 'x', and then accepts the digits because ox_before sees the
// prefix.
void rule_hex(std::string_view t, std::vector<Span>& out) {
  const size_t n = t.size();
  auto tzo_before = [&](size_t i) { return i >= 3 && t.substr(i - 3, 3) == "tzo"; };
  auto ox_before = [&](size_t i) { return i >= 2 && t[i - 2] == '0' && is_x(t[i - 1]); };
  size_t i = 0;
  while (i < n) {
    if (!is_hex(static_cast<unsigned char>(t[i]))) {
      ++i;
      continue;
    }
    // A run may start only at a word border or right after one of the two prefixes; otherwise the
    // hex-looking tail of an ordinary word would count.
    if (!(i == 0 || !is_word(static_cast<unsigned char>(t[i - 1])) || ox_before(i) || tzo_before(i))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && is_hex(static_cast<unsigned char>(t[j]))) ++j;
    // Digits that go on into a letter, a hyphen or an underscore belong to a longer word and are
    // not a run of their own.
    if (j < n && (is_letter(static_cast<unsigned char>(t[j])) || t[j] == '-' || t[j] == '_')) {
      i = j;
      continue;
    }
    const size_t len = j - i;
    // The prefix must itself stand at a word border; if not, the run is judged by its length
    // alone. The i == 3 test comes first so that t[i - 4] is not read before the start of the
    // text.
    const bool addr = tzo_before(i) && (i == 3 || !is_word(static_cast<unsigned char>(t[i - 4])));
    const bool ox = ox_before(i) && (i == 2 || !is_word(static_cast<unsigned char>(t[i - 3])));
    if (addr && len == 64) {
      out.push_back({i - 3, j, Kind::TZO});
    } else if (ox && len == 64) {
      // The context is read from before the "0x", and the span includes the prefix, so no part of
      // it stays behind in the masked text.
      out.push_back({i - 2, j, preceded_by_secret_word(t, i - 2) ? Kind::SECRET : Kind::HEX});
    } else if (ox && len == 40) {
      out.push_back({i - 2, j, Kind::EVM});
    } else if (len == 64 || len >= 96) {
      // A long run without key context is still not sent in clear: HEX.
      out.push_back({i, j, preceded_by_secret_word(t, i) ? Kind::SECRET : Kind::HEX});
    }
    i = j;
  }
}

size_t token_body_end(std::string_view t, size_t p) {
  while (p < t.size() && is_word(static_cast<unsigned char>(t[p]))) ++p;
  return p;
}

// Looks for a known prefix with a long enough body, or for a JSON web token, at word starts only.
// An end of 0 means nothing found, which is unambiguous because a token always ends after p.
void rule_tokens(std::string_view t, std::vector<Span>& out) {
  const size_t n = t.size();
  size_t p = 0;
  while (p < n) {
    if (p > 0 && is_word(static_cast<unsigned char>(t[p - 1]))) {
      ++p;
      continue;
    }
    size_t end = 0;
    for (std::string_view prefix : TOKEN_PREFIXES) {
      if (starts_with_at(t, p, prefix)) {
        const size_t body = p + prefix.size();
        const size_t e = token_body_end(t, body);
        // The first prefix that fits settles the matter, even when its body is too short: the loop
        // then stops without trying the others.
        if (e - body >= TOKEN_MIN_BODY) end = e;
        break;
      }
    }
    // "eyJ" is how base64 writes the opening of a JSON object. A token of this form has three
    // parts, hence exactly two dots.
    if (end == 0 && starts_with_at(t, p, "eyJ")) {
      size_t e = p, dots = 0;
      while (e < n && (is_word(static_cast<unsigned char>(t[e])) || t[e] == '.')) dots += t[e++] == '.';
      if (e - p >= 40 && dots == 2) end = e;
    }
    if (end != 0) {
      out.push_back({p, end, Kind::TOKEN});
      p = end;
    } else {
      ++p;
    }
  }
}

bool is_local_char(unsigned char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

void rule_email(std::string_view t, std::vector<Span>& out) {
  // Starts at 1 because an '@' at the very beginning has no local part. From each '@' the rule
  // walks left over the local part and right over the domain.
  for (size_t at = t.find('@', 1); at != std::string_view::npos; at = t.find('@', at + 1)) {
    size_t ls = at;
    while (ls > 0 && is_local_char(static_cast<unsigned char>(t[ls - 1]))) --ls;
    if (ls == at) continue;
    size_t de = at + 1;
    while (de < t.size() && (is_alnum(static_cast<unsigned char>(t[de])) || t[de] == '-' || t[de] == '.')) ++de;
    while (de > at + 1 && t[de - 1] == '.') --de;
    const std::string_view domain = t.substr(at + 1, de - at - 1);
    const size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) continue;
    out.push_back({ls, de, Kind::EMAIL});
  }
}

void rule_ip(std::string_view t, std::vector<Span>& out) {
  const size_t n = t.size();
  size_t s = 0;
  while (s < n) {
    const auto c = static_cast<unsigned char>(t[s]);
    if (!is_digit(c) || (s > 0 && (t[s - 1] == '.' || is_alnum(static_cast<unsigned char>(t[s - 1]))))) {
      ++s;
      continue;
    }
    size_t pos = s, groups = 0;
    bool ok = true;
    while (true) {
      size_t digits = 0;
      unsigned value = 0;
      // Reads up to four digits, one more than allowed, so that an overlong group is noticed and
      // refused. The value stays below 10000 and cannot overflow.
      while (pos < n && is_digit(static_cast<unsigned char>(t[pos])) && digits < 4) {
        value = value * 10 + static_cast<unsigned>(t[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits > 3 || value > 255) {
        ok = false;
        break;
      }
      ++groups;
      if (groups < 4 && pos + 1 < n && t[pos] == '.' && is_digit(static_cast<unsigned char>(t[pos + 1]))) {
        ++pos;
        continue;
      }
      break;
    }
    // A dot with a digit after it means a fifth group, so "1.2.3.4.5" is refused, while "1.2.3.4."
    // at the end of a sentence is accepted without its dot.
    if (ok && groups == 4 && !(pos < n && is_alnum(static_cast<unsigned char>(t[pos]))) &&
        !(pos + 1 < n && t[pos] == '.' && is_digit(static_cast<unsigned char>(t[pos + 1])))) {
      const std::string_view ip = t.substr(s, pos - s);
      // Loopback addresses and the unspecified address are the same on every machine, so they stay
      // readable.
      if (!ip.starts_with("127.") && ip != "0.0.0.0") out.push_back({s, pos, Kind::IP});
    }
    s = std::max(pos, s + 1);
  }
}

void rule_phone(std::string_view t, std::vector<Span>& out) {
  for (size_t k = t.find('+'); k != std::string_view::npos; k = t.find('+', k + 1)) {
    // A plus right after a letter or digit is read as part of an expression such as "a+1", not as
    // the start of a number.
    if (k > 0 && is_alnum(static_cast<unsigned char>(t[k - 1]))) continue;
    size_t j = k + 1, digits = 0, last = 0;
    while (j < t.size() && (is_digit(static_cast<unsigned char>(t[j])) || t[j] == ' ' || t[j] == '-')) {
      if (is_digit(static_cast<unsigned char>(t[j]))) {
        ++digits;
        // Remembers the last digit, so spaces or hyphens after the number stay outside the span.
        // "+49 30 1234567" has 11 digits and passes the limits of 8 to 15.
        last = j;
      }
      ++j;
    }
    if (digits < 8 || digits > 15) continue;
    if (last + 1 < t.size() && is_alnum(static_cast<unsigned char>(t[last + 1]))) continue;
    out.push_back({k, last + 1, Kind::PHONE});
  }
}

void rule_paths(std::string_view t, std::vector<Span>& out) {
  const size_t n = t.size();
  size_t p = 0;
  while (p < n) {
    if (p > 0 && !is_path_delimiter(static_cast<unsigned char>(t[p - 1]))) {
      ++p;
      continue;
    }
    bool home = starts_with_at(t, p, "/home/") || starts_with_at(t, p, "/root/") || starts_with_at(t, p, "/Users/");
    // Recognises a Windows users directory with either slash. The length test comes first because
    // the reads below go up to t[p + 7].
    if (!home && n - p >= 10 && t[p + 1] == ':' && (t[p + 2] == '/' || t[p + 2] == '\\')) {
      home = true;
      for (size_t k = 0; k < 5; ++k) home = home && lower(static_cast<unsigned char>(t[p + 3 + k])) == "users"[k];
    }
    if (!home) {
      ++p;
      continue;
    }
    size_t e = p + 1;
    while (e < n && !is_path_delimiter(static_cast<unsigned char>(t[e]))) ++e;
    out.push_back({p, e, Kind::PATH});
    p = e;
  }
}

// Case-insensitive occurrences of the machine's own secrets.
void rule_own(std::string_view t, std::span<const std::string_view> own, std::vector<Span>& out) {
  for (std::string_view s : own) {
    // An empty secret has to be skipped, since s[0] is read next and an empty string would match
    // everywhere.
    if (s.empty() || s.size() > t.size()) continue;
    const char first = lower(static_cast<unsigned char>(s[0]));
    for (size_t p = 0; p + s.size() <= t.size();) {
      if (lower(static_cast<unsigned char>(t[p])) != first) {
        ++p;
        continue;
      }
      size_t k = 1;
      while (k < s.size() && lower(static_cast<unsigned char>(t[p + k])) == lower(static_cast<unsigned char>(s[k]))) {
        ++k;
      }
      if (k == s.size()) {
        out.push_back({p, p + s.size(), Kind::SECRET});
        p += s.size();
      } else {
        ++p;
      }
    }
  }
}

}  // namespace

// A number outside the table gives "?" instead of reading past its end.
std::string_view kind_name(Kind kind) noexcept {
  const auto i = static_cast<size_t>(kind);
  return i < KIND_COUNT ? KIND_NAMES[i] : std::string_view("?");
}

bool preceded_by_secret_word(std::string_view text, size_t position) {
  position = std::min(position, text.size());
  size_t start = position > SECRET_WORD_WINDOW ? position - SECRET_WORD_WINDOW : 0;
  // Back to the first byte of the character cut by the window: at most three bytes,
  // whatever a run of stray continuation bytes in broken text would suggest.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k) --start;
  // The window is at most 40 bytes plus a partial character: on the stack.
  std::array<char, SECRET_WORD_WINDOW + 4> buf{};
  // The window plus at most three bytes of a cut character always fits into buf, which has room
  // for four extra.
  const size_t len = position - start;
  for (size_t k = 0; k < len; ++k) buf[k] = lower(static_cast<unsigned char>(text[start + k]));
  const std::string_view window(buf.data(), len);
  bool hit = false;
  for (std::string_view w : SECRET_WORDS) hit = hit || window.find(w) != std::string_view::npos;
  std::fill(buf.begin(), buf.end(), '\0');
  return hit;
}

// Returns spans sorted by start and free of overlaps, which replace_spans depends on. Own secrets
// are merged in afterwards, so that they cannot lose to a finding that starts earlier.
std::vector<Span> scan(std::string_view text, std::span<const std::string_view> own_secrets) {
  std::vector<Span> found;
  rule_phrases(text, found);
  rule_hex(text, found);
  rule_tokens(text, found);
  rule_email(text, found);
  rule_ip(text, found);
  rule_phone(text, found);
  rule_paths(text, found);
  // Of two findings with the same start the longer comes first and is the one kept. The stable
  // sort leaves full ties in the order of the rules above.
  std::stable_sort(found.begin(), found.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end - a.start > b.end - b.start;
  });
  std::vector<Span> kept;
  kept.reserve(found.size());
  for (const Span& s : found) {
    // Spans that merely touch are both kept: [0,5) and [5,9) do not overlap.
    if (kept.empty() || s.start >= kept.back().end) kept.push_back(s);
  }

  std::vector<Span> own;
  rule_own(text, own_secrets, own);
  if (own.empty()) return kept;
  // The own secret always counts as a secret: it swallows every finding it touches.
  struct Piece {
    Span span;
    bool own;
  };
  std::vector<Piece> all;
  all.reserve(kept.size() + own.size());
  for (const Span& s : kept) all.push_back({s, false});
  for (const Span& s : own) all.push_back({s, true});
  std::stable_sort(all.begin(), all.end(), [](const Piece& a, const Piece& b) { return a.span.start < b.span.start; });
  std::vector<Span> merged;
  for (size_t i = 0; i < all.size();) {
    Span cur = all[i].span;
    bool has_own = all[i].own;
    size_t j = i + 1;
    // The end grows with every span taken in, so a chain of overlaps becomes one piece. An e-mail
    // at [10,30) and an own secret at [25,40) give SECRET at [10,40); a span starting at 40 stays
    // separate.
    while (j < all.size() && all[j].span.start < cur.end) {
      cur.end = std::max(cur.end, all[j].span.end);
      has_own = has_own || all[j].own;
      ++j;
    }
    // As a SECRET the merged piece makes gate refuse the whole text, even if the other finding
    // alone would only have been masked.
    if (has_own) cur.kind = Kind::SECRET;
    merged.push_back(cur);
    i = j;
  }
  return merged;
}

}  // namespace ormek_veil
