// Any bytes as the query string of GET /v1/search: no crash, bounded work; a query we
// accept holds a q, and its page / per_page are exactly the decimal values of their
// (form-decoded) texts; a refusal is one of the decoder's reasons. The handler then runs
// the request against a small in-memory engine (literal or ranked as the query says).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/app_state.hpp"
#include "ormek_api/search.hpp"
#include "ormek_api/search_memory.hpp"
#include "vesk_http/query.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "search_query_fuzz: %s\ninput: %.*s\n", what, int(input.size()), input.data());
  std::abort();
}

// The last value of `name` as the form decoder gives it (the decoder refuses repeats).
std::optional<std::string> first_value(std::string_view query, std::string_view name) {
  for (auto& [k, v] : vesk_http::parse_form(query))
    if (k == name) return v;
  return std::nullopt;
}

// Decimal value of an optional "+" and digits, independent of the code under test.
std::optional<uint64_t> reference_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;  // leading zeros allowed; stops growing once past 64 bits
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v <= UINT64_MAX) v = v * 10 + unsigned(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return uint64_t(v);
}

ormek_api::AppState make_state() {
  ormek_api::AppState s = ormek_api::AppState::with_defaults(nullptr);
  auto engine = std::make_unique<ormek_api::search::MemorySearchEngine>();
  engine->index_document({"1", "ormek://block/1", "Block 1", "height 1\nproducer 00ff\r\nfuzzy text here", {}, 5});
  engine->index_document({"2", "ormek://block/2", "Block 2", "", std::string("meta"), {}});
  s.search = std::make_shared<ormek_api::search::SharedSearch>(std::move(engine));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto r = ormek_api::search::parse_search_query(query);
  if (r.ok()) {
    if (!first_value(query, "q")) fail("accepted without q", query);
    for (auto [name, got] : {std::pair{"page", r->page}, std::pair{"per_page", r->per_page}}) {
      auto text = first_value(query, name);
      if (text.has_value() != got.has_value()) fail("page presence differs", query);
      if (text && reference_u64(*text) != got) fail("page value differs from its decimal text", query);
    }
  } else {
    const std::string& m = r.error();
    static const std::string_view known[] = {
        "missing field `q`",          "duplicate field `q`",         "duplicate field `page`",
        "duplicate field `per_page`", "duplicate field `mode`",      "invalid digit found in string",
        "cannot parse integer from empty string", "number too large to fit in target type"};
    bool ok = false;
    for (auto k : known) ok = ok || m == k;
    if (!ok) fail("unknown refusal text", query);
  }
  static const ormek_api::AppState state = make_state();
  vesk_http::Request req;
  req.method = "GET";
  req.path = "/v1/search";
  req.query = std::string(query);
  vesk_http::Response resp = ormek_api::search::search_handler(state, req);
  if (resp.status != (r.ok() ? 200u : 400u)) fail("status does not follow the decoding", query);
  return 0;
}
