#include "ormek_api/search.hpp"

#include "ormek_api/app_state.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/streams.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::search {

vesk_core::Result<SearchQueryParams, std::string> parse_search_query(std::string_view query) {
  SearchQueryParams p;
  bool have_q = false;
  // A key seen twice is refused when its second occurrence is reached, before its value
  // is read; a bad number is refused where it stands.
  for (auto& [name, value] : vesk_http::parse_form(query)) {
    if (name == "q") {
      if (have_q) return vesk_core::Err(std::string("duplicate field `q`"));
      have_q = true;
      p.q = std::move(value);
    } else if (name == "page" || name == "per_page") {
      std::optional<uint64_t>& slot = name == "page" ? p.page : p.per_page;
      if (slot) return vesk_core::Err("duplicate field `" + name + "`");
      auto v = parse_u64_field(value);
      if (!v.ok()) return vesk_core::Err(std::move(v).error());
      slot = *v;
    } else if (name == "mode") {
      if (p.mode) return vesk_core::Err(std::string("duplicate field `mode`"));
      p.mode = std::move(value);
    }
  }
  if (!have_q) return vesk_core::Err(std::string("missing field `q`"));
  return p;
}

vesk_http::Response search_handler(const AppState& state, const vesk_http::Request& req) {
  auto parsed = parse_search_query(req.query);
  if (!parsed.ok()) return vesk_http::query_rejection(parsed.error());
  SearchQueryParams& p = *parsed;
  // The trimmed text only decides emptiness; the engine gets q as typed.
  if (vesk_core::trim_unicode_whitespace(p.q).empty()) return answer_err(kEmptyQuery);
  if (p.q.size() > kMaxQueryBytes) return answer_err(kQueryTooLong);
  if (!state.search) return answer_err(kIndexUnavailable);
  uint64_t page = p.page.value_or(1), per_page = p.per_page.value_or(10);
  bool ranked = p.mode && *p.mode == "fuzzy";
  SearchResponse found = state.search->query([&](SearchEngine& engine) {
    if (ranked) {
      SearchRequest r;
      r.query = p.q;
      r.page = page;
      r.per_page = per_page;
      return engine.search(r);
    }
    return engine.literal_search(p.q, page, per_page, false);
  });
  // Encoded after the engine's mutex is released.
  return answer_ok(shapes::to_json_text(found));
}

}  // namespace ormek_api::search
