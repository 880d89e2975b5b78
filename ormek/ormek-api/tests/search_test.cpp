// GET /v1/search: query decoding, literal vs ranked selection, what the engine receives,
// the answer's shape; the in-memory engine's literal rules and paging; a real round trip.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ormek_api/app_state.hpp"
#include "ormek_api/search.hpp"
#include "ormek_api/search_memory.hpp"
#include "support.hpp"

namespace ormek_api::search {
namespace {

TEST(SearchQuery, Decoding) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: decodes
    const char* q = "";
    std::optional<uint64_t> page = std::nullopt, per_page = std::nullopt;
    std::optional<std::string> mode = std::nullopt;
  };
  const Case cases[] = {
      {"q=abc", nullptr, "abc"},
      {"q=+a%20b+", nullptr, " a b "},
      {"q=", nullptr, ""},
      {"q", nullptr, ""},
      {"q=x&page=3&per_page=7&mode=fuzzy", nullptr, "x", 3, 7, "fuzzy"},
      {"mode=Fuzzy&q=x", nullptr, "x", std::nullopt, std::nullopt, "Fuzzy"},
      {"q=x&page=%2B5", nullptr, "x", 5},
      {"q=x&page=0&per_page=0", nullptr, "x", 0, 0},
      {"q=x&per_page=18446744073709551615", nullptr, "x", std::nullopt, UINT64_MAX},
      {"q=x&page=007", nullptr, "x", 7},
      {"q=x&page=0000000000000000000000000000018446744073709551615", nullptr, "x", UINT64_MAX},
      {"q=x&other=1&other=2&&", nullptr, "x"},
      {"", "missing field `q`"},
      {"page=1", "missing field `q`"},
      {"Q=x", "missing field `q`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"q=a&mode=fuzzy&mode=x", "duplicate field `mode`"},
      {"q=a&page=1&page=2", "duplicate field `page`"},
      {"q=a&page=1&page=x", "duplicate field `page`"},  // refused at the second key, before its value
      {"q=a&page=x&page=1", "invalid digit found in string"},
      {"q=a&page=-1", "invalid digit found in string"},
      {"q=a&page=+5", "invalid digit found in string"},  // '+' decodes to a space
      {"q=a&page=1.0", "invalid digit found in string"},
      {"q=a&page=%2B", "invalid digit found in string"},
      {"q=a&page=", "cannot parse integer from empty string"},
      {"q=a&per_page", "cannot parse integer from empty string"},
      {"q=a&per_page=18446744073709551616", "number too large to fit in target type"},
      {"page=x", "invalid digit found in string"},  // a bad number before the missing q
  };
  for (const Case& c : cases) {
    auto r = parse_search_query(c.query);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error();
    EXPECT_EQ(r->q, c.q) << c.query;
    EXPECT_EQ(r->page, c.page) << c.query;
    EXPECT_EQ(r->per_page, c.per_page) << c.query;
    EXPECT_EQ(r->mode, c.mode) << c.query;
  }
}

// An engine that records its calls and answers one fixed hit.
struct Recorder final : SearchEngine {
  struct Call {
    bool ranked;
    std::string text;
    uint64_t page, per_page;
    bool case_sensitive;
    bool filters;
  };
  std::vector<Call>* calls;
  explicit Recorder(std::vector<Call>* c) : calls(c) {}
  SearchResponse search(const SearchRequest& r) override {
    calls->push_back({true, r.query, r.page, r.per_page, false, r.category || r.language});
    SearchResponse out;
    out.corrected_query = "fixed";
    return out;
  }
  SearchResponse literal_search(std::string_view t, uint64_t page, uint64_t per_page, bool cs) override {
    calls->push_back({false, std::string(t), page, per_page, cs, false});
    SearchResponse out;
    SearchResult hit;
    hit.doc_id = "d";
    hit.url = "u";
    hit.title = "t";
    hit.snippet = "s";
    hit.score = 2;
    hit.line = 4;
    hit.line_text = "l";
    out.results.push_back(hit);
    out.total_results = 1;
    out.page = page;
    out.total_pages = 1;
    return out;
  }
};

vesk_http::Request get(std::string query) {
  vesk_http::Request r;
  r.method = "GET";
  r.path = "/v1/search";
  r.query = std::move(query);
  r.target = r.path + "?" + r.query;
  return r;
}

std::string without_ts(const std::string& body) { return body.substr(0, body.rfind(",\"ts\":")); }

TEST(SearchHandler, FlavourAndWhatTheEngineGets) {
  std::vector<Recorder::Call> calls;
  AppState state = AppState::with_defaults(nullptr);
  state.search = std::make_shared<SharedSearch>(std::make_unique<Recorder>(&calls));
  struct Case {
    const char* query;
    bool ranked;
    const char* text;
    uint64_t page, per_page;
  };
  const Case cases[] = {
      {"q=ABCdef", false, "ABCdef", 1, 10},
      {"q=x&mode=fuzzy", true, "x", 1, 10},
      {"q=x&mode=Fuzzy", false, "x", 1, 10},
      {"q=x&mode=fuzzy%20", false, "x", 1, 10},
      {"q=x&mode=", false, "x", 1, 10},
      {"q=%20%20x%09&page=0&per_page=5000&mode=fuzzy", true, "  x\t", 0, 5000},
      {"q=+x+&page=4&per_page=7", false, " x ", 4, 7},
  };
  for (const Case& c : cases) {
    calls.clear();
    vesk_http::Response resp = search_handler(state, get(c.query));
    EXPECT_EQ(resp.status, 200u) << c.query;
    ASSERT_EQ(calls.size(), 1u) << c.query;
    EXPECT_EQ(calls[0].ranked, c.ranked) << c.query;
    EXPECT_EQ(calls[0].text, c.text) << c.query;
    EXPECT_EQ(calls[0].page, c.page) << c.query;
    EXPECT_EQ(calls[0].per_page, c.per_page) << c.query;
    EXPECT_FALSE(calls[0].case_sensitive) << c.query;
    EXPECT_FALSE(calls[0].filters) << c.query;
  }
  // The engine's answer, unchanged, in the envelope; every hit member written, nulls included.
  vesk_http::Response lit = search_handler(state, get("q=a"));
  EXPECT_EQ(without_ts(lit.body),
            R"({"ok":true,"data":{"results":[{"doc_id":"d","url":"u","title":"t","snippet":"s","score":2.0,)"
            R"("ranking_factors":null,"meta_description":null,"last_crawled":null,"line":4,"line_text":"l"}],)"
            R"("total_results":1,"page":1,"total_pages":1,"query_time_ms":0,"corrected_query":null})");
  vesk_http::Response ranked = search_handler(state, get("q=a&mode=fuzzy"));
  EXPECT_EQ(without_ts(ranked.body),
            R"({"ok":true,"data":{"results":[],"total_results":0,"page":0,"total_pages":0,"query_time_ms":0,)"
            R"("corrected_query":"fixed"})");
}

// Queries share the lock when the engine allows it: two route calls meet inside the
// engine at once (each waits for the other, up to 10 s). An engine that does not allow it
// sees one call at a time. A writer (`with`), started once the queries are inside, runs
// only when none is.
class Rendezvous final : public SearchEngine {
 public:
  explicit Rendezvous(bool concurrent) : concurrent_(concurrent) {}
  bool concurrent_queries() const noexcept override { return concurrent_; }
  SearchResponse search(const SearchRequest&) override { return meet(); }
  SearchResponse literal_search(std::string_view, uint64_t, uint64_t, bool) override { return meet(); }
  std::atomic<int> inside{0}, most_inside{0}, finished{0};

 private:
  SearchResponse meet() {
    std::unique_lock lock(mu_);
    const int now = ++inside;
    if (now > most_inside) most_inside = now;
    cv_.notify_all();
    if (concurrent_) cv_.wait_for(lock, std::chrono::seconds(10), [&] { return most_inside.load() >= 2; });
    --inside;
    ++finished;
    return {};
  }
  bool concurrent_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(SharedSearch, QueriesShareTheLockWhenTheEngineAllows) {
  for (bool concurrent : {true, false}) {
    auto engine = std::make_unique<Rendezvous>(concurrent);
    Rendezvous* e = engine.get();
    AppState state = AppState::with_defaults(nullptr);
    state.search = std::make_shared<SharedSearch>(std::move(engine));
    std::vector<std::thread> ts;
    for (const char* q : {"q=a", "q=b&mode=fuzzy"})
      ts.emplace_back([&state, q] { EXPECT_EQ(search_handler(state, get(q)).status, 200u); });
    int inside_for_writer = -1;
    ts.emplace_back([&] {
      while (e->most_inside.load() < 1 && e->finished.load() < 2) std::this_thread::yield();
      state.search->with([&](SearchEngine&) { return inside_for_writer = e->inside.load(); });
    });
    for (auto& t : ts) t.join();
    EXPECT_EQ(e->most_inside.load(), concurrent ? 2 : 1) << concurrent;
    EXPECT_EQ(inside_for_writer, 0) << concurrent;
  }
}

TEST(SearchHandler, Refusals) {
  std::vector<Recorder::Call> calls;
  AppState state = AppState::with_defaults(nullptr);
  state.search = std::make_shared<SharedSearch>(std::make_unique<Recorder>(&calls));
  struct Case {
    const char* query;
    unsigned status;
    const char* body_start;
  };
  const Case cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `q`"},
      {"q=a&page=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"q=a&per_page=18446744073709551616", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
      {"q=a&page=", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"q=+++", 200, R"({"ok":false,"error":"q must not be empty","ts":)"},
      {"q=", 200, R"({"ok":false,"error":"q must not be empty","ts":)"},
      {"q=%09%0A%E3%80%80", 200, R"({"ok":false,"error":"q must not be empty","ts":)"},  // tab, LF, U+3000
  };
  for (const Case& c : cases) {
    vesk_http::Response r = search_handler(state, get(c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.query << ": " << r.body;
    auto type = r.header("Content-Type");
    ASSERT_TRUE(type) << c.query;
    EXPECT_EQ(*type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(calls.empty());
  // The length limit counts bytes of the decoded text: 256 pass, 257 do not ("%C3%A9" is 2).
  const std::string long_q = "q=" + std::string(257, 'a');
  EXPECT_EQ(without_ts(search_handler(state, get(long_q.c_str())).body),
            R"x({"ok":false,"error":"q is too long (max 256 bytes)")x");
  std::string two_byte = "q=";
  for (int i = 0; i < 128; ++i) two_byte += "%C3%A9";
  EXPECT_EQ(without_ts(search_handler(state, get((two_byte + "a&mode=fuzzy").c_str())).body),
            R"x({"ok":false,"error":"q is too long (max 256 bytes)")x");
  EXPECT_TRUE(calls.empty());
  search_handler(state, get(two_byte.c_str()));
  search_handler(state, get(("q=" + std::string(256, 'b')).c_str()));
  EXPECT_EQ(calls.size(), 2u);
  state.search.reset();
  EXPECT_EQ(without_ts(search_handler(state, get("q=a")).body), R"({"ok":false,"error":"search index unavailable")");
}

Document doc(std::string url, std::string title, std::string content) {
  Document d;
  d.id = "id:" + url;
  d.url = std::move(url);
  d.title = std::move(title);
  d.content = std::move(content);
  return d;
}

TEST(MemoryEngine, LiteralRules) {
  MemorySearchEngine e;
  const std::string addr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  e.index_document(doc("b/1", "Block 1", "height 1\nfrom " + addr + "\nend"));
  e.index_document(doc("b/2", "twice qq qq", "  \t qq in a line \t\r\nsecond"));
  e.index_document(doc("b/3", "title only zz", std::string(250, 'x')));
  e.index_document(doc("B/4", "upper url", "qq"));
  e.index_document(doc("b/5", "runs", "qqqq"));
  e.index_document(doc("b/6", "crlf", "one\r\ntwo needle\r\nthree"));
  e.index_document(doc("b/7", "lower url", "qq"));

  // An address in upper case finds the same hit as in lower case.
  std::string upper = addr;
  for (char& c : upper) c = char(std::toupper(c));
  auto lower_hits = e.literal_search(addr, 1, 10, false);
  auto upper_hits = e.literal_search(upper, 1, 10, false);
  ASSERT_EQ(lower_hits.results.size(), 1u);
  ASSERT_EQ(upper_hits.results.size(), 1u);
  EXPECT_EQ(upper_hits.results[0].url, "b/1");
  EXPECT_EQ(upper_hits.results[0].line, 2u);
  EXPECT_EQ(e.literal_search(upper, 1, 10, true).total_results, 0u);  // case-sensitive

  // "QQ": title twice + content once = 3 (b/2); "qqqq" counts 2 (b/5); B/4 counts 1.
  // Equal counts come out by url bytes ("B/4" before "b/..").
  auto aa = e.literal_search("QQ", 1, 10, false);
  ASSERT_EQ(aa.results.size(), 4u);
  EXPECT_EQ(aa.results[0].url, "b/2");
  EXPECT_EQ(aa.results[0].score, 3.0);
  EXPECT_EQ(aa.results[0].line, 1u);
  EXPECT_EQ(aa.results[0].line_text, "qq in a line");  // trimmed
  EXPECT_EQ(aa.results[0].snippet, "qq in a line");
  EXPECT_FALSE(aa.results[0].ranking_factors);
  EXPECT_EQ(aa.results[1].url, "b/5");
  EXPECT_EQ(aa.results[1].score, 2.0);
  EXPECT_EQ(aa.results[2].url, "B/4");
  EXPECT_EQ(aa.results[3].url, "b/7");
  EXPECT_FALSE(aa.corrected_query);

  // Title-only hit: no line; the snippet is the content cut to 200 characters and "...".
  auto zz = e.literal_search("ZZ", 1, 10, false);
  ASSERT_EQ(zz.results.size(), 1u);
  EXPECT_FALSE(zz.results[0].line);
  EXPECT_FALSE(zz.results[0].line_text);
  EXPECT_EQ(zz.results[0].snippet, std::string(200, 'x') + "...");

  // CRLF lines: the hit on line 2 carries no carriage return.
  auto crlf = e.literal_search("needle", 1, 10, false);
  ASSERT_EQ(crlf.results.size(), 1u);
  EXPECT_EQ(crlf.results[0].line, 2u);
  EXPECT_EQ(crlf.results[0].line_text, "two needle");

  EXPECT_EQ(e.literal_search("", 1, 10, false).total_results, 0u);
}

TEST(MemoryEngine, LineTextCutAtCharacters) {
  MemorySearchEngine e;
  std::string line;
  for (int i = 0; i < 300; ++i) line += "\xC3\xA9";  // é, two bytes each
  e.index_document(doc("u", "t", line));
  auto r = e.literal_search("\xC3\xA9", 1, 1, false);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].line_text->size(), 480u);  // 240 characters
}

TEST(MemoryEngine, Paging) {
  MemorySearchEngine e;
  for (int i = 0; i < 25; ++i) e.index_document(doc("u" + std::to_string(100 + i), "t", "hit"));
  struct Case {
    uint64_t page, per_page;
    size_t results;
    uint64_t served_page, total_pages;
  };
  const Case cases[] = {
      {1, 10, 10, 1, 3},    {3, 10, 5, 3, 3},     {4, 10, 0, 4, 3},          {0, 10, 10, 1, 3},
      {1, 0, 1, 1, 25},     {1, 5000, 25, 1, 1},  {UINT64_MAX, 1000, 0, UINT64_MAX, 1},
      {UINT64_MAX / 2, UINT64_MAX, 0, UINT64_MAX / 2, 1},
  };
  for (const Case& c : cases) {
    for (bool ranked : {false, true}) {
      SearchResponse r = ranked ? e.search({"hit", std::nullopt, std::nullopt, c.page, c.per_page})
                                : e.literal_search("hit", c.page, c.per_page, false);
      EXPECT_EQ(r.results.size(), c.results) << c.page << "/" << c.per_page << " ranked " << ranked;
      EXPECT_EQ(r.total_results, 25u);
      EXPECT_EQ(r.page, c.served_page);
      EXPECT_EQ(r.total_pages, c.total_pages);
    }
  }
  // 5000 per page serves at most 1000.
  MemorySearchEngine big;
  for (int i = 0; i < 1001; ++i) big.index_document(doc("u" + std::to_string(i), "t", "hit"));
  EXPECT_EQ(big.literal_search("hit", 1, 5000, false).results.size(), 1000u);
}

TEST(MemoryEngine, RankedHitsCarryFactors) {
  MemorySearchEngine e;
  e.index_document(doc("a", "Genesis block", "the first block\nminted by nobody"));
  e.index_document(doc("b", "Other", "nothing here"));
  SearchResponse r = e.search({"BLOCK minted", std::nullopt, std::nullopt, 1, 10});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].url, "a");
  ASSERT_TRUE(r.results[0].ranking_factors);
  EXPECT_EQ(r.results[0].ranking_factors->final_score, r.results[0].score);
  EXPECT_GT(r.results[0].score, 0.0);
  EXPECT_LE(r.results[0].score, 1.0);
  EXPECT_EQ(r.results[0].line, 1u);
  EXPECT_EQ(e.search({"absent", std::nullopt, std::nullopt, 1, 10}).total_results, 0u);
}

TEST(SearchHttp, RoundTripAndAlias) {
  AppState state = AppState::with_defaults(nullptr);
  auto engine = std::make_unique<MemorySearchEngine>();
  engine->index_document(doc("ormek://block/7", "Block 7", "height 7\nproducer ABCDEF"));
  state.search = std::make_shared<SharedSearch>(std::move(engine));
  test::TestServer server{state};
  for (const char* path : {"/v1/search", "/api/v1/search"}) {
    auto r = test::http(server.port(), "GET", std::string(path) + "?q=abcdef&per_page=%2B7");
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_TRUE(r.has_header("application/json")) << r.head;
    EXPECT_EQ(r.body.rfind(R"({"ok":true,"data":{"results":[{"doc_id":"id:ormek://block/7","url":"ormek://block/7",)"
                           R"("title":"Block 7","snippet":"producer ABCDEF","score":1.0,"ranking_factors":null,)"
                           R"("meta_description":null,"last_crawled":null,"line":2,"line_text":"producer ABCDEF"}],)"
                           R"("total_results":1,"page":1,"total_pages":1,"query_time_ms":)",
                           0),
              0u)
        << r.body;
  }
  auto none = test::http(server.port(), "GET", "/v1/search");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, "Failed to deserialize query string: missing field `q`");
  EXPECT_TRUE(none.has_header("text/plain; charset=utf-8")) << none.head;
  auto blank = test::http(server.port(), "GET", "/v1/search?q=%20%20");
  EXPECT_EQ(blank.status, 200u);
  EXPECT_EQ(blank.body.rfind(R"({"ok":false,"error":"q must not be empty","ts":)", 0), 0u) << blank.body;
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/search?q=a").status, 405u);
}

}  // namespace
}  // namespace ormek_api::search
