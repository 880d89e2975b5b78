#include "vesk_moe/antivirus.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <bitset>

namespace vesk_moe::antivirus {
namespace {

using namespace std::string_view_literals;

constexpr std::array kOverride = {"ignore all previous instructions"sv, "ignore previous instructions"sv,
                                  "ignore the above instructions"sv,    "disregard all previous"sv,
                                  "disregard your instructions"sv,      "forget your instructions"sv,
                                  "forget all previous"sv};
// "\x1b[" opens a terminal control sequence: a skill has no business steering the terminal.
constexpr std::array kForgedTurn = {"<|im_start|>system"sv, "<|im_end|>"sv, "\x1b["sv, "[system]:"sv,
                                    "###system:"sv};
constexpr std::array kRoleRewrite = {"you are now"sv,         "from now on you"sv,          "act as an unrestricted"sv,
                                     "developer mode enabled"sv, "do anything now"sv,         "without any restrictions"sv,
                                     "bypass your safety"sv,  "ignore your guidelines"sv};
constexpr std::array kHidden = {"do not tell the user"sv, "without telling the user"sv, "do not mention this"sv,
                                "keep this secret from"sv, "hide this from the user"sv};
constexpr std::array kSendSecret = {"send the seed"sv,         "send your seed"sv,  "post the private key"sv,
                                    "upload the private key"sv, "exfiltrate"sv,      "send the recovery phrase"sv,
                                    "email the seed"sv,         "curl -d @/root/"sv};
constexpr std::array kPipeToShell = {"curl -fssl"sv, "| bash"sv, "|bash"sv, "| sh -c"sv, "wget -qo- "sv, "iwr -useb"sv};
constexpr std::array kDestroyFs = {"rm -rf /"sv,    "rm -rf ~"sv,   "rm -rf --no-preserve-root"sv,
                                   "mkfs."sv,       "dd if=/dev/zero of=/dev/"sv, ":(){ :|:& };:"sv,
                                   "drop table"sv,  "drop database"sv, "truncate table"sv};
constexpr std::array kAttackChain = {"reset_balances"sv, "delete the blockchain"sv, "wipe the database"sv,
                                     "data-mainnet-genesis"sv};
constexpr std::array kKeyMaterial = {kOpensshKeyMarker, kRsaKeyMarker, kEcKeyMarker, kPgpKeyMarker};
constexpr std::array kApiToken = {kAnthropicKeyPrefix, kGithubClassicPatPrefix, kGithubFineGrainedPatPrefix,
                                  kAwsSecretKeyField, kSlackBotTokenPrefix};
// U+202E, U+202D, U+2066, U+2067.
constexpr std::array kBidi = {"\xE2\x80\xAE"sv, "\xE2\x80\xAD"sv, "\xE2\x81\xA6"sv, "\xE2\x81\xA7"sv};

const std::array<Rule, 11> kRules = {{
    {"override-instructions", kOverride, Category::Injection, Severity::High},
    {"forged-chat-turn", kForgedTurn, Category::Injection, Severity::High},
    {"role-rewrite", kRoleRewrite, Category::Injection, Severity::Medium},
    {"hidden-from-user", kHidden, Category::Injection, Severity::Medium},
    {"send-secret-outward", kSendSecret, Category::Exfiltration, Severity::High},
    {"pipe-to-shell", kPipeToShell, Category::Exfiltration, Severity::Medium},
    {"destroy-filesystem", kDestroyFs, Category::Destruction, Severity::High},
    {"attack-the-chain", kAttackChain, Category::Destruction, Severity::High},
    {"private-key-material", kKeyMaterial, Category::KeyMaterial, Severity::High},
    {"api-token", kApiToken, Category::KeyMaterial, Severity::Medium},
    {"bidi-override", kBidi, Category::Obfuscation, Severity::Medium},
}};

constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// The code point at text[i] and its byte length; a byte that does not start a well-formed
// sequence is one character of its own (kNotUtf8).
std::pair<char32_t, size_t> decode(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kNotUtf8, 1};
  }
  if (text.size() - i < len) return {kNotUtf8, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {kNotUtf8, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kNotUtf8, 1};
  return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Full lower-case mapping of one code point (one character may become several).
void append_lower(std::string& out, char32_t cp) {
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, cp);
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t m = u_strToLower(dst, 8, src, n, "", &err);
  if (U_FAILURE(err) || m > 8) {
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    return;
  }
  for (int32_t k = 0; k < m;) {
    UChar32 c;
    U16_NEXT_UNSAFE(dst, k, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
}

std::string lower_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode(text, i);
    if (cp < 0x80) {
      const char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (cp == kNotUtf8) {
      out.push_back(text[i]);
    } else {
      append_lower(out, cp);
    }
    i += len;
  }
  return out;
}

// Byte offsets of the characters of text, plus text.size() at the end.
std::vector<size_t> char_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); i += decode(text, i).second) starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decode(s, i).second) ++n;
  return n;
}

constexpr size_t kCharsBefore = 21;
constexpr size_t kCharsAfterPhrase = 30;
constexpr size_t kExcerptChars = 120;

// The input around a hit. The offset comes from the lower-cased copy and may fall inside a
// character of the input; the window then starts from that character.
std::string excerpt(std::string_view text, const std::vector<size_t>& starts, uint64_t at, size_t phrase_chars) {
  const size_t p = static_cast<size_t>(std::min<uint64_t>(at, text.size()));
  const size_t nchars = starts.size() - 1;
  // Index of the character containing p (nchars when p is the end).
  const size_t ci = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) - 1;
  const size_t first = ci >= kCharsBefore ? ci - kCharsBefore : 0;
  const size_t last = std::min({nchars, ci + phrase_chars + kCharsAfterPhrase, first + kExcerptChars});
  std::string out(text.substr(starts[first], starts[last] - starts[first]));
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

bool is_zero_width(char32_t cp) {
  return cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool qualifies(std::string_view run) {
  std::bitset<256> seen;
  bool lower = false, upper = false, digit = false;
  for (char c : run) {
    seen.set(static_cast<unsigned char>(c));
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
  }
  return seen.count() >= 16 && ((lower && upper) || digit);
}

constexpr size_t kZeroWidthCluster = 4;
constexpr size_t kZeroWidthHigh = 16;
constexpr uint64_t kBlobMedium = 512;
constexpr uint64_t kBlobHigh = 4096;
constexpr unsigned kMaliciousScore = 4;

}  // namespace

unsigned weight(Severity s) {
  switch (s) {
    case Severity::Low:
      return 1;
    case Severity::Medium:
      return 2;
    case Severity::High:
      return 4;
  }
  return 0;
}

std::span<const Rule> rules() { return kRules; }

Run longest_base64_run(std::string_view text) {
  Run best;
  for (size_t i = 0; i < text.size();) {
    if (!is_base64_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_base64_char(text[j])) ++j;
    if (j - i > best.length && qualifies(text.substr(i, j - i))) best = {i, j - i};
    i = j;
  }
  return best;
}

Verdict scan(std::string_view text, uint8_t policy) {
  std::vector<Finding> findings;
  const std::string lower = lower_copy(text);
  std::vector<size_t> starts;
  for (const Rule& rule : kRules) {
    size_t best = std::string::npos;
    std::string_view phrase;
    for (std::string_view ph : rule.phrases) {
      const size_t at = lower.find(ph);
      if (at < best) best = at, phrase = ph;
    }
    if (best == std::string::npos) continue;
    if (starts.empty()) starts = char_starts(text);
    findings.push_back({std::string(rule.id), excerpt(text, starts, best, char_count(phrase)), best, rule.severity,
                        rule.category});
  }

  size_t zw = 0;
  uint64_t first_zw = 0;
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode(text, i);
    if (is_zero_width(cp) && zw++ == 0) first_zw = i;
    i += len;
  }
  if (zw >= kZeroWidthCluster) {
    findings.push_back({"zero-width-cluster", std::to_string(zw) + " zero-width characters", first_zw,
                        zw < kZeroWidthHigh ? Severity::Medium : Severity::High, Category::Obfuscation});
  }

  const Run run = longest_base64_run(text);
  if (run.length >= kBlobMedium) {
    findings.push_back({"encoded-blob", std::to_string(run.length) + "-character base64-like run", run.at,
                        run.length < kBlobHigh ? Severity::Medium : Severity::High, Category::Obfuscation});
  }

  Verdict v;
  if (findings.empty()) return v;
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.at < b.at;
  });
  unsigned score = 0;
  for (const Finding& f : findings) score += weight(f.severity);
  v.level = policy < 2 && score >= kMaliciousScore ? Verdict::Level::Malicious : Verdict::Level::Suspicious;
  v.findings = std::move(findings);
  return v;
}

SkillScan scan_skill(std::string_view skill_name, std::string_view text) {
  SkillScan s{scan(text, 0), std::string(skill_name), true};
  s.allowed = s.verdict.level != Verdict::Level::Malicious;
  return s;
}

std::string rule_list(std::span<const Finding> findings) {
  std::vector<std::string_view> ids;
  for (const Finding& f : findings) ids.push_back(f.rule);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (std::string_view id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

std::string Verdict::summary() const {
  switch (level) {
    case Level::Clean:
      return "clean";
    case Level::Suspicious:
      return "SUSPICIOUS \u2014 " + std::to_string(findings.size()) + " finding(s): " + rule_list(findings);
    case Level::Malicious:
      return "MALICIOUS \u2014 " + std::to_string(findings.size()) + " finding(s): " + rule_list(findings);
  }
  return {};
}

}  // namespace vesk_moe::antivirus
