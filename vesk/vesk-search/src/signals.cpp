/*
 * Scores a document through separate ranking signals: some need only its crawl time, fields or
 * URL, others compare a query with its title and content. The public query signals fold the text
 * on each call, while the signals_folded forms take text folded beforehand. Title matching is
 * implemented once, and the public form folds and delegates; coverage and phrase matching exist in
 * both forms, so a change to one must be mirrored in the other.
 */
#include "vesk_search/signals.hpp"

#include <algorithm>
#include <cmath>

#include "engine_text.hpp"
#include "signals_folded.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

// The text after the first "://" up to the next one (the whole URL without one).
std::string_view after_scheme(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return url;
  std::string_view rest = url.substr(at + 3);
  size_t next = rest.find("://");
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

bool ends_with_gov_edu(std::string_view host, std::string_view tail) {
  return host.size() >= 4 && host.ends_with(tail);
}

}  // namespace

double freshness_score(const Document& doc, std::optional<uint64_t> now_ms) {
  return freshness_score(doc.last_crawled, now_ms);
}

double freshness_score(std::optional<uint64_t> last_crawled, std::optional<uint64_t> now_ms) {
  if (!last_crawled) return 0.5;
  if (!now_ms) return 1.0;
  // A crawl stamped later than now counts as age 0, where the unsigned subtraction would wrap to a
  // huge age. An age of 30 days gives exp(-1), about 0.37.
  uint64_t age = *now_ms > *last_crawled ? *now_ms - *last_crawled : 0;
  double days = double(age) / 86'400'000.0;
  return std::min(1.0, std::exp(-days / 30.0));
}

// Title and content add up to 0.3 each, description and URL up to 0.2 each, so the sum tops out at
// 1.0 and the final min only absorbs rounding. Lengths are in bytes.
double quality_score(const Document& doc) {
  double q = 0;
  if (!doc.title.empty()) {
    size_t n = doc.title.size();
    q += (n >= 20 && n <= 80) ? 0.2 : 0.1;
    if (text::white_separated_words(doc.title) >= 3) q += 0.1;
  }
  if (!doc.content.empty()) {
    q += 0.1;
    if (doc.content.size() >= 100) q += 0.1;
    if (doc.word_count >= 50) q += 0.1;
  }
  if (doc.meta_description) {
    q += 0.1;
    size_t n = doc.meta_description->size();
    if (n >= 50 && n <= 160) q += 0.1;
  }
  const std::string& url = doc.url;
  if (url.starts_with("https://")) q += 0.05;
  if (url.find('?') == std::string::npos || std::count(url.begin(), url.end(), '&') < 3) q += 0.05;
  if (url.size() <= 100) q += 0.05;
  auto slashes = std::count(url.begin(), url.end(), '/');
  if (slashes >= 2 && slashes <= 5) q += 0.05;
  return std::min(q, 1.0);
}

// Returns a view into url, without the port and with its letter case kept, so keys of the score
// map must match it exactly.
std::string_view boost_host(std::string_view url) {
  std::string_view host = after_scheme(url);
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.find(':'));
}

double domain_boost(const Document& doc, const std::unordered_map<std::string, double>& scores) {
  return domain_boost(std::string_view(doc.url), scores);
}

double domain_boost(std::string_view url, const std::unordered_map<std::string, double>& scores) {
  if (scores.empty()) return 0.5;
  auto it = scores.find(std::string(boost_host(url)));
  return it == scores.end() ? 0.5 : it->second;
}

namespace ml_ranker {

double term_coverage(const std::vector<std::string>& tokens, std::string_view title, std::string_view content) {
  if (tokens.empty()) return 0.0;
  // The joining space keeps the title's last word and the content's first from fusing into a false
  // match. Only this text is folded, so tokens must arrive folded.
  std::string joined(title);
  joined += ' ';
  joined += content;
  const std::string text = fold_case(joined);
  size_t found = 0;
  for (const std::string& t : tokens) {
    if (text::contains(text, t)) ++found;
  }
  return double(found) / double(tokens.size());
}

double domain_authority(std::string_view url) {
  std::string_view raw = after_scheme(url);
  std::string host = fold_case(raw.substr(0, raw.find('/')));
  auto has = [&](std::string_view s) { return host.find(s) != std::string::npos; };
  // The first matching tier wins: a host research.x.edu gets 0.82, not 0.78.
  if (has("wikipedia.org") || ends_with_gov_edu(host, ".gov")) return 0.95;
  if (has("github.com") || has("docs.rs") || ends_with_gov_edu(host, ".edu")) return 0.82;
  if (has("arxiv") || has("research")) return 0.78;
  if (has("corvane") || has("vesk") || has("marnot")) return 0.72;
  return 0.5;
}

double title_match_score(std::string_view query, std::string_view title) {
  const std::string q = fold_case(query), t = fold_case(title);
  return signals_folded::title_match(q, tokenize(q), text::Folded{t});
}

double exact_phrase_score(std::string_view query, std::string_view text) {
  std::string q = fold_case(text::trim_white(query));
  if (q.size() < 3) return 0.0;
  return text::contains(fold_case(text), q) ? 1.0 : 0.0;
}

}  // namespace ml_ranker

namespace signals_folded {

ExpTable::ExpTable() {
  for (int j = 0; j < 64; ++j) at[j] = std::exp2(double(j) / 64.0);
}
// Filled at run time during static initialisation, so static initialisers in other source files
// must not rely on exp_near.
const ExpTable kExpTable;

}  // namespace signals_folded

namespace signals_folded {

double term_coverage(const std::vector<std::string>& tokens, text::Folded title, text::Folded content) {
  if (tokens.empty()) return 0.0;
  size_t found = 0;
  for (const std::string& t : tokens) {
    if (text::contains_folded(title, t) || text::contains_folded(content, t)) ++found;
  }
  return double(found) / double(tokens.size());
}

double title_match(std::string_view q, const std::vector<std::string>& q_tokens, text::Folded t) {
  if (q.empty() || t.text.empty()) return 0.0;
  if (text::equals_folded(t, q)) return 1.0;
  if (text::contains_folded(t, q)) return 0.82;
  // A query such as "2024" gets here without tokens, as a term needs a letter; the division below
  // would be 0 / 0.
  if (q_tokens.empty()) return 0.0;
  size_t found = 0;
  for (const std::string& tok : q_tokens) {
    // A token that is the whole query was just looked for: it is not in the title.
    if (tok != q && text::contains_folded(t, tok)) ++found;
  }
  return double(found) / double(q_tokens.size());
}

double exact_phrase(std::string_view q, text::Folded title, text::Folded content) {
  if (q.size() < 3) return 0.0;
  if (text::contains_folded(title, q) || text::contains_folded(content, q)) return 1.0;
  if (q.find(' ') == std::string_view::npos) return 0.0;
  // A match across the joining space: the title's tail, the space, the content's head.
  const size_t keep = q.size() - 1;
  // A match that uses the joining space has at most q.size() - 1 bytes on either side, so longer
  // ends are not needed. For "web page" keep is 7: title "my web" and content "page one" give "my
  // web page on", which holds the phrase.
  const size_t from = title.text.size() > keep ? title.text.size() - keep : 0;
  std::string joint = text::folded_bytes(title, from, keep);
  joint += ' ';
  joint += text::folded_bytes(content, 0, keep);
  return text::contains(joint, q) ? 1.0 : 0.0;
}

}  // namespace signals_folded
}  // namespace vesk_search
