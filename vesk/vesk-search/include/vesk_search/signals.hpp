// The per-document ranking signals the ranked query blends: freshness, quality, domain
// boost, and the ranker's term coverage, domain authority, title match and exact phrase.
// Pure functions of their arguments (freshness takes the clock reading); thread-safe.
// Lower-casing is the full Unicode mapping; "contains" tests compare lower-cased bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_search/records.hpp"

namespace vesk_search {

// e^(-days/30) of the age of `last_crawled` (ms), 1.0 for the future, 0.5 without a time
// stamp; 1.0 when the clock reads before the epoch (`now_ms` none).
double freshness_score(const Document& doc, std::optional<uint64_t> now_ms);
// The same of a time stamp alone.
double freshness_score(std::optional<uint64_t> last_crawled, std::optional<uint64_t> now_ms);
// Title, content, description and URL bonuses, at most 1.0.
double quality_score(const Document& doc);
// The host of a URL as the domain boost keys it: after the first "://" up to the next
// one, cut before the first "/" and then the first ":"; case kept.
std::string_view boost_host(std::string_view url);
// The stored boost of the URL's host, 0.5 when there is none.
double domain_boost(const Document& doc, const std::unordered_map<std::string, double>& scores);
double domain_boost(std::string_view url, const std::unordered_map<std::string, double>& scores);

namespace ml_ranker {
// Share of `tokens` (repeats counted) that lower(title + " " + content) contains.
double term_coverage(const std::vector<std::string>& tokens, std::string_view title, std::string_view content);
// 0.95 / 0.82 / 0.78 / 0.72 / 0.5 by the URL's lower-cased host.
double domain_authority(std::string_view url);
// 1.0 equal, 0.82 contained, else the share of query tokens the title contains.
double title_match_score(std::string_view query, std::string_view title);
// 1.0 when the trimmed, lower-cased query (at least 3 bytes) occurs in the text.
double exact_phrase_score(std::string_view query, std::string_view text);
}  // namespace ml_ranker

}  // namespace vesk_search
