// The text side of rewriting a request on this machine before it goes to an off-device
// model: which local model rewrites, the user message of the rewrite request, the check
// and clean-up of the rewriter's answer, and the masking of names it carried over from
// the person's own words. Pure functions over UTF-8 text (bytes that are not UTF-8 read
// as U+FFFD); character classes are Unicode's, lengths count code points.
//
// Threading: every function is pure and reentrant.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_veil::rewrite {

// (role, content), oldest first; only "user" and "assistant" messages are used.
using History = std::vector<std::pair<std::string, std::string>>;

// Local rewriter models, most wanted first.
inline constexpr std::string_view REWRITER_PREFERENCE[] = {"qwen3:1.7b", "qwen3:0.6b", "llama3.2:3b", "qwen3:4b",
                                                           "qwen3:8b"};
// Lead-ins stripped from an answer, in this order (case-sensitive).
inline constexpr std::string_view ANSWER_LEAD_INS[] = {"Rewritten question:", "Rewritten request:", "Question:"};
// Openings of a refusal, tested on the lower-cased answer.
inline constexpr std::string_view REFUSAL_OPENINGS[] = {"i can't", "i cannot", "sorry"};
// Whole-word phrases of an answer that talks about the rewriting instead of doing it.
inline constexpr std::string_view META_PHRASES[] = {
    "the user", "rewrite",     "rewriting",   "rewritten", "original", "let's",  "steps",
    "self contained", "output only", "translating", "translation", "here is", "here's"};
inline constexpr std::string_view NAME_MASK = "[NAME]";
// History messages shown to the rewriter, and the characters kept of each.
inline constexpr size_t PROMPT_MESSAGES = 6;
inline constexpr size_t PROMPT_MESSAGE_CHARS = 600;
// An answer may be this long, or four times the request, whichever is larger.
inline constexpr size_t ANSWER_MIN_LIMIT = 600;
// Runs of this many request words found in the answer make it a copy.
inline constexpr size_t COPY_RUN = 6;

// The override when it is not blank (trimmed, installed or not); else the first installed
// name equal to a preferred tag or continuing it with "-", by preference; else the first
// installed name; none for an empty list.
std::optional<std::string> pick_rewriter(const std::vector<std::string>& installed,
                                         std::optional<std::string_view> override_name);

// The user message of the rewrite request: the last six user/assistant messages (each cut
// to 600 characters) as private context, then "Latest request:" and `latest`.
std::string rewrite_prompt(const History& history, std::string_view latest);

// The rewriter's answer cleaned (reasoning, lead-ins and quotes removed), or none when it
// is empty, too long, a refusal, talk about the rewriting, or a copy of the request.
std::optional<std::string> clean_rewrite(std::string_view answer, std::string_view request);

// Capitalised all-letter words of three or more characters that do not open a sentence,
// in order of first appearance, each once.
std::vector<std::string> proper_nouns(std::string_view text);

// The rewrite with every proper noun of `request` it contains replaced by "[NAME]", and
// the number of distinct names replaced.
std::pair<std::string, size_t> scrub_carried_names(std::string_view rewrite, std::string_view request);

}  // namespace ormek_veil::rewrite
