/*
 * Tells chat lines meant for the program apart from questions for the model, and builds the
 * history a model gets without them. The parsers take one line, drop surrounding Unicode white
 * space and leading slashes, and compare in lower case, folding ASCII letters only.
 * conversation_only walks the whole history once, using parse_model_command and the caller's setup
 * test on user turns and is_status_note on assistant turns. Nothing is kept between calls: what
 * one turn decides about the next lives in two local flags.
 */
#include "ormek_top_assistant/commands.hpp"

#include <array>
#include <cstdint>

#include "ormek_top_assistant/cloud.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::vesk_moe {

namespace {

std::string command_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The byte length of the UTF-8 character at the start of `s` (1 for a stray byte).
size_t command_char_len(std::string_view s) {
  // Reads s[0], so `s` must not be empty; command_words calls this only while i < s.size().
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so "é" takes 2 bytes. A
  // continuation byte matches no pattern and counts as 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text shrinks to one byte, so the loop below never reads
  // past the end.
  if (n > s.size()) n = 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

bool command_is_white(std::string_view ch) { return vesk_core::trim_unicode_whitespace(ch).empty(); }

// The words of `s`, split at runs of Unicode white space.
std::vector<std::string_view> command_words(std::string_view s) {
  // The words are views into `s`, so the caller's text must outlive them.
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const size_t n = command_char_len(s.substr(i));
    if (command_is_white(s.substr(i, n))) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last word has no white space after it to close it, so it is added here.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Unsigned decimal that fits 64 bits, one optional leading "+".
bool command_is_list_number(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return false;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so `v` never wraps. 18446744073709551615 passes, since at its
    // last digit v equals (UINT64_MAX - 5) / 10; with a final 6 the bound is one lower and the
    // word is rejected.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

std::string_view trim_start_white(std::string_view s) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(s);
  // Returns before the pointer subtraction below, which is only meaningful when `t` points into
  // `s`.
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Matched byte for byte and case-sensitively. The array size must equal the number of entries: a
// size too large would add empty views, every text starts with an empty prefix, and so every
// assistant reply would count as a status note.
constexpr std::array<std::string_view, 19> kStatusPrefixes{
    "·", "✓", "⬇", "⚠", "🔧", "🔏", "…", "🧠", "🕶", "Models vesk-moe can use", "Switching to ", "Downloading ",
    "Cancelled", "Back to automatic", "There is no number", "Setup is still running", "Your local AI",
    "ORMEK_AI_MODEL=", "vesk-moe — your on-device"};

// Must stay equal to the start of the text stop_text builds in veil.cpp; if they drift apart,
// conversation_only no longer drops the stopped question.
constexpr std::string_view kVeilStopped = "🕶 Veil stopped this message";

// Compared with the whole trimmed, lower-cased message, so "Yes" is an answer and "yes please" is
// not.
constexpr std::array<std::string_view, 8> kYesNo{"y", "j", "n", "ja", "ok", "no", "yes", "nej"};

constexpr std::array<std::string_view, 6> kPrivacyCommands{"veil",      "egress",            "privacy",
                                                           "what left", "what did you send", "what did my ai send"};

}  // namespace

// Accepts one or two words. "/models" gives List, "model AUTO" gives Auto and "model 3" gives Use
// with "3". A second word that fits no model form, as in "model trains", gives none, so the line
// stays an ordinary question.
std::optional<ModelCommand> parse_model_command(std::string_view text, WordTest mythos_alias) {
  std::string_view s = vesk_core::trim_unicode_whitespace(text);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  const auto words = command_words(s);
  if (words.empty() || words.size() > 2) return std::nullopt;
  const std::string head = command_lower(words[0]);
  if (head != "model" && head != "models") return std::nullopt;
  if (words.size() == 1) return ModelCommand{ModelCommand::Kind::List, {}};
  const std::string_view arg = words[1];
  const std::string lower = command_lower(arg);
  if (lower == "auto" || lower == "automatic") return ModelCommand{ModelCommand::Kind::Auto, {}};
  // The tests and the result use `arg` as typed, not `lower`, so the name's letter case survives.
  if (arg.find(':') != std::string_view::npos || command_is_list_number(arg) || mythos_alias(arg) ||
      claude_ai::is_claude_model(arg))
    return ModelCommand{ModelCommand::Kind::Use, std::string(arg)};
  return std::nullopt;
}

bool is_privacy_command(std::string_view text) {
  std::string_view s = vesk_core::trim_unicode_whitespace(text);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '?') s.remove_suffix(1);
  const std::string lower = command_lower(s);
  for (std::string_view c : kPrivacyCommands)
    if (lower == c) return true;
  return false;
}

bool is_status_note(std::string_view text) {
  const std::string_view lead = trim_start_white(text);
  for (std::string_view p : kStatusPrefixes)
    if (lead.starts_with(p)) return true;
  return text.find("is not on this machine yet") != std::string_view::npos ||
         text.find("does not fit here right now") != std::string_view::npos || text.ends_with("is already in use.");
}

// Example: user "model 3", its reply, user "hi", its reply. The first pair is dropped and the
// second kept. Roles other than system, user and assistant are dropped too.
History conversation_only(const History& history, WordTest mythos_alias, WordTest is_setup_command) {
  History out;
  bool skip_reply = false;
  bool yes_asked = false;
  for (const auto& [role, content] : history) {
    if (role == "system") {
      out.emplace_back(role, content);
    } else if (role == "user") {
      if (parse_model_command(content, mythos_alias) || is_setup_command(content)) {
        skip_reply = true;
        yes_asked = false;
        continue;
      }
      // Short words count as answers only right after a reply that held "Type yes"; elsewhere a
      // bare "no" is part of the conversation and is kept.
      if (yes_asked) {
        const std::string answer = command_lower(vesk_core::trim_unicode_whitespace(content));
        bool is_answer = false;
        for (std::string_view y : kYesNo) is_answer = is_answer || answer == y;
        if (is_answer) {
          skip_reply = true;
          yes_asked = false;
          continue;
        }
      }
      out.emplace_back(role, content);
      skip_reply = false;
      yes_asked = false;
    } else if (role == "assistant") {
      // A message the veil stopped never left, and never may: kept as history it would
      // stop every later question too, so the person could not ask anything more.
      if (trim_start_white(content).starts_with(kVeilStopped) && !out.empty() && out.back().first == "user")
        out.pop_back();
      // Read from the reply even when the next line drops it, because the user turn that follows
      // still answers that question.
      yes_asked = content.find("Type yes") != std::string::npos;
      if (!skip_reply && !is_status_note(content)) out.emplace_back(role, content);
      // One command hides one reply; a second assistant message in a row is judged by
      // is_status_note alone.
      skip_reply = false;
    }
  }
  return out;
}

}  // namespace ormek_top::vesk_moe
