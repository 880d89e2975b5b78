#pragma once
// The terms every part of the search engine works with, and the Unicode text helpers
// (case folding, scalar counting) the engine shares. ICU stays behind these functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_search {

// The lower-case terms of `text`, in order of appearance, repeats kept. The text is
// lower-cased as a whole (full Unicode mapping, final sigma included), split at every
// character that is neither alphabetic nor numeric, and a piece is kept when it is 2 to
// 64 bytes long, holds at least one alphabetic character and, from 12 bytes on, is less
// than 81 % ASCII hex digits (hashes and addresses are dropped). No stemming, no stop
// words. Invalid UTF-8 reads as U+FFFD (a separator). Pure and thread-safe.
std::vector<std::string> tokenize(std::string_view text);

// The full Unicode lower-case mapping of the whole text (root locale: final sigma
// applies, no language rules). ASCII text takes a fast path. Invalid UTF-8 sequences
// become U+FFFD. The result may differ in length from the input. Thread-safe.
std::string fold_case(std::string_view text);

// Number of Unicode scalar values in `text`; an invalid byte counts as one.
std::size_t scalar_count(std::string_view text);

// The bytes of the first `n` scalar values of `text` (all of it when shorter).
std::string_view scalar_prefix(std::string_view text, std::size_t n);

// True when `term`, read as one piece, is "hex-like": 12 bytes or more and at least
// 81 % ASCII hex digits (0-9, a-f, A-F) by byte length.
bool is_hex_like(std::string_view term);

}  // namespace vesk_search
