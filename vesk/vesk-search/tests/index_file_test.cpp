/*
 * Pins the index file's JSON text and the rules for reading it back, from hand-built snapshots up
 * to engines of tens of thousands of documents. Documents go into an engine, which gives either a
 * plain snapshot of copies or a shared one; both must encode to the same text, so the plain form
 * serves as the reference for the shared form's sorting and piecewise writing. Decoded text is
 * compared with the snapshot it came from, or rebuilt into a second engine that must hold and
 * answer the same. Snapshots carry their own time stamp, so it is copied from one to the other
 * before texts are compared. A last test covers the checkpoint's decimal text.
 */
#include "vesk_search/index_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "search_fixtures.hpp"
#include "vesk_core/atomic_file.hpp"

namespace vesk_search {
namespace {

using testing::doc;

// One document, one link and one score, with language and category left unset so that the layout
// shows how absent optionals are written (null, not left out).
SearchSnapshot small_snapshot() {
  SearchSnapshot s;
  s.generated_ms = 1700;
  Document d = doc("u1", "T \"q\"", "line\nnext\t\x01");
  d.meta_description = "m";
  d.page_rank = 0.5;
  // A whole number in a floating-point field: the layout expects 1.0 here, but a bare 2 for the
  // integer word_count.
  d.readability_score = 1;
  d.word_count = 2;
  d.last_crawled = 9;
  d.content_hash = "abc";
  s.documents.push_back(d);
  s.links.push_back({"a", "b", 0.25});
  s.sap_domain_scores["host"] = 2;
  return s;
}

TEST(IndexFile, Layout) {
  const char* want = R"({
  "version": 1,
  "generated_ms": 1700,
  "documents": [
    {
      "id": "id-u1",
      "url": "u1",
      "title": "T \"q\"",
      "content": "line\nnext\t\u0001",
      "meta_description": "m",
      "language": null,
      "category": null,
      "page_rank": 0.5,
      "readability_score": 1.0,
      "word_count": 2,
      "last_crawled": 9,
      "content_hash": "abc"
    }
  ],
  "links": [
    {
      "from_url": "a",
      "to_url": "b",
      "weight": 0.25
    }
  ],
  "sap_domain_scores": {
    "host": 2.0
  }
})";
  // Compared byte for byte, so indentation, field order and the lack of a final newline are all
  // part of the format.
  EXPECT_EQ(encode_index_file(small_snapshot()), want);
  // Empty lists and maps close on the same line, as [] and {}, with no line break inside.
  EXPECT_EQ(encode_index_file(SearchSnapshot{}),
            "{\n  \"version\": 1,\n  \"generated_ms\": 0,\n  \"documents\": [],\n  \"links\": [],\n"
            "  \"sap_domain_scores\": {}\n}");
}

TEST(IndexFile, RoundTrip) {
  SearchSnapshot s = small_snapshot();
  s.documents.push_back(doc("u2", "", "é ß 🔎"));
  // The sum is 0.30000000000000004, not 0.3. It takes 17 significant digits to read back to the
  // same double, so a writer that rounds to 16 would change the value.
  s.documents.back().page_rank = 0.1 + 0.2;
  auto back = decode_index_file(encode_index_file(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->documents, s.documents);
  EXPECT_EQ(back->links, s.links);
  EXPECT_EQ(back->sap_domain_scores, s.sap_domain_scores);
  EXPECT_EQ(back->generated_ms, 1700u);
}

// Large lists are written in parts by several threads: the text still reads back whole.
TEST(IndexFile, LargeRoundTrip) {
  SearchSnapshot s;
  // The quote in each content makes the escaped text longer than its source, so a part's size
  // can't be taken from the raw lengths.
  for (int i = 0; i < 40'000; ++i) s.documents.push_back(doc("u" + std::to_string(100'000 + i), "t", "c\"" + std::to_string(i)));
  const std::string text = encode_index_file(s);
  auto back = decode_index_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->documents, s.documents);
  // Each part must leave exactly one comma between its last document and the next part's first;
  // this pattern would show a second one at a seam.
  EXPECT_EQ(text.find("},\n,"), std::string::npos);
}

// Holds the required fields only; meta_description, language, category and last_crawled are left
// out. `extra` is pasted before the closing brace, so it must bring its own leading comma.
std::string minimal_document(std::string_view extra = "", bool with_hash = true) {
  std::string d = R"({"id":"i","url":"u","title":"t","content":"c","page_rank":0,"readability_score":1,"word_count":3)";
  if (with_hash) d += R"(,"content_hash":"h")";
  d += extra;
  return d + "}";
}

// The version is passed as text so that numbers no uint32_t can hold, such as -1 and 4294967296,
// can be written. Each file also carries an unknown member in its link and the host "h" twice,
// both of which a reader must accept.
std::string file_with(std::string_view docs, std::string_view top_extra = "", std::string_view version = "1") {
  return "{\"version\":" + std::string(version) + ",\"generated_ms\":5,\"documents\":[" + std::string(docs) +
         "],\"links\":[{\"from_url\":\"a\",\"to_url\":\"b\",\"weight\":1,\"x\":[1]}],"
         "\"sap_domain_scores\":{\"h\":1,\"h\":2}" + std::string(top_extra) + "}";
}

TEST(IndexFile, ReadingRules) {
  // Unknown members are skipped at the document level and at the top, nested values included, and
  // a version other than 1 is accepted and kept.
  auto ok = decode_index_file(file_with(minimal_document(R"(,"unknown":{"deep":[null]})"), R"(,"extra":true)", "7"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->documents.size(), 1u);
  const Document& d = ok->documents[0];
  EXPECT_FALSE(d.meta_description);
  EXPECT_FALSE(d.language);
  EXPECT_FALSE(d.category);
  EXPECT_FALSE(d.last_crawled);
  EXPECT_EQ(ok->sap_domain_scores.at("h"), 2.0);  // the later value wins
  EXPECT_EQ(ok->version, 7u);
  // An explicit null in an optional field is as good as leaving the field out; page_rank, which is
  // required, refuses null in the list below.
  EXPECT_TRUE(decode_index_file(file_with(minimal_document(R"(,"category":null,"last_crawled":null)"))));
  // White space may follow the closing brace; anything else there is an error, as the "x" case
  // below shows.
  EXPECT_TRUE(decode_index_file(file_with(minimal_document()) + " \n\t"));

  // A repeated struct field is an error, unlike a repeated host in the score map. A value of the
  // wrong JSON type gives "invalid type", while an integer out of range gives "invalid value":
  // 4294967296 is 2^32, one more than a uint32_t holds.
  const std::pair<std::string, std::string> bad[] = {
      {file_with(minimal_document("", false)), "missing field `content_hash`"},
      {file_with(minimal_document(R"(,"id":"again")")), "duplicate field `id`"},
      {file_with(R"({"id":"i","url":"u","title":"t","content":"c","page_rank":null,"readability_score":1,"word_count":3,"content_hash":"h"})"), "invalid type"},
      {file_with(R"({"id":"i","url":"u","title":"t","content":"c","page_rank":"1","readability_score":1,"word_count":3,"content_hash":"h"})"), "invalid type"},
      {file_with(R"({"id":"i","url":"u","title":"t","content":"c","page_rank":0,"readability_score":1,"word_count":-3,"content_hash":"h"})"), "invalid value"},
      {file_with(minimal_document()) + "x", "trailing characters"},
      {file_with(minimal_document(), "", "-1"), "invalid value"},
      {file_with(minimal_document(), "", "4294967296"), "invalid value"},
      {"{\"version\":1}", "missing field `generated_ms`"},
      {"", "EOF"},
  };
  for (const auto& [text, words] : bad) {
    auto r = decode_index_file(text);
    ASSERT_FALSE(r) << text;
    // Only part of the message is matched, so the reader is free to add details such as a
    // position.
    EXPECT_NE(r.error().find(words), std::string::npos) << r.error();
  }
}

TEST(IndexFile, SnapshotOrder) {
  SearchEngine e;
  e.index_document(doc("b", "", "x"));
  e.index_document(doc("a", "", "y"));
  // The link ends z, m, y and c have no document, yet their links must appear in the snapshot.
  e.add_link("z", "b", 1);
  e.add_link("m", "y", 1);
  e.add_link("m", "c", 0.5);
  e.add_link("m", "c", 0.7);
  SearchSnapshot s = e.snapshot();
  ASSERT_EQ(s.documents.size(), 2u);
  EXPECT_EQ(s.documents[0].url, "a");
  // Ordered by source, then target. The two m to c links are both kept rather than merged; as they
  // were added in rising weight, this list doesn't tell insertion order from weight order between
  // them.
  const std::vector<LinkSnapshot> want{{"m", "c", 0.5}, {"m", "c", 0.7}, {"m", "y", 1}, {"z", "b", 1}};
  EXPECT_EQ(s.links, want);
  // The shared form writes the same text.
  SharedSnapshot shared = e.share_snapshot();
  // The two snapshots were taken at different moments, so their stamps may differ; with the stamp
  // made equal, any difference left is in the contents.
  s.generated_ms = shared.generated_ms;
  EXPECT_EQ(encode_index_file(shared), encode_index_file(s));
}

// Many URLs alike in the bytes after their common prefix and beyond the eight the sort
// keys on, in slots of no order, more than one range of the parallel passes: the shared
// form lists them as the plain snapshot does (sorted by text).
TEST(IndexFile, SharedOrderOfUrlsAlikePastTheKey) {
  SearchEngine e;
  std::vector<Document> docs;
  for (int i = 0; i < 12'000; ++i) {
    // 7919 shares no factor with 12,000, so k takes each value from 0 to 11,999 once, in scattered
    // order, and no URL repeats. For i = 2, k is 15838 - 12000 = 3838, which gives
    // "abcdefgh55/3838/x".
    const int k = (i * 7919) % 12'000;
    const std::string tail = k % 3 == 0 ? "" : k % 3 == 1 ? "/x" : std::string(20, 'z');
    docs.push_back(doc("site://same-prefix/abcdefgh" + std::to_string(k % 97) + "/" + std::to_string(k) + tail, "t", "c"));
  }
  // Ends the prefix common to all the URLs at the slash. The next eight bytes are then "abcdefgh"
  // in every numbered URL, so those keys tie and the order rests on the bytes after them.
  docs.push_back(doc("site://same-prefix/", "t", "shortest"));
  // Only seven bytes follow the prefix, so this URL ends inside the eight-byte key and must still
  // sort ahead of the longer ones.
  docs.push_back(doc("site://same-prefix/abcdefg", "t", "cut in the key"));
  e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
  SearchSnapshot plain = e.snapshot();
  const SharedSnapshot shared = e.share_snapshot();
  plain.generated_ms = shared.generated_ms;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole texts on a failure.
  EXPECT_TRUE(encode_index_file(shared) == encode_index_file(plain));
}

// The URLs' shared prefix is guessed from a sample of them: one URL that leaves it early
// (low there, high where the others' keys start) or ends inside it, first, last or between
// the sampled ones, still sorts by its bytes.
TEST(IndexFile, SharedOrderWithOneUrlOffThePrefix) {
  struct Case {
    int slot;
    std::string url;
  };
  const std::string high(20, 'z');
  const Case cases[] = {{0, "ormek://a" + high}, {1, "ormek://blocj" + high}, {2500, "ormek://block"},
                        {3333, "a" + high},      {4998, "ormek://" + high}, {4999, "z"}};
  for (const Case& c : cases) {
    SearchEngine e;
    std::vector<Document> docs;
    for (int i = 0; i < 5000; ++i)
      docs.push_back(doc(i == c.slot ? c.url : "ormek://block/" + std::to_string(i * 7919 % 5000), "t", "c"));
    // The list is moved from here, so each case builds its documents anew.
    e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
    SearchSnapshot plain = e.snapshot();
    const SharedSnapshot shared = e.share_snapshot();
    plain.generated_ms = shared.generated_ms;
    EXPECT_TRUE(encode_index_file(shared) == encode_index_file(plain)) << c.url << " at " << c.slot;
  }
}

// Contents the engine keeps compressed, in pieces written on several threads: the shared
// form writes the text of the plain snapshot, and the file reads back every document.
TEST(IndexFile, CompressedContentsSaveAsWritten) {
  SearchEngine e;
  std::vector<Document> docs;
  for (int i = 0; i < 9'000; ++i) {
    std::string content = "ORMEK block height " + std::to_string(i);
    // Gives zero to four events by i % 5, so contents differ in length. For i = 7 there are two,
    // with amounts 0 and 7.
    for (int k = 0; k < i % 5; ++k) content += " {\"kind\":\"Transfer\",\"amount\":\"" + std::to_string(i * k) + "\"}";
    if (i % 3 == 0) content += "\n\u00c9v\u00e9nement re\u00e7u";  // folded apart
    docs.push_back(doc("ormek://block/" + std::to_string(i), "ORMEK block " + std::to_string(i), content));
  }
  // Copied before the list is moved into the engine; this is the only record of the original
  // contents to check the file against.
  std::vector<Document> want = docs;
  e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
  SearchSnapshot plain = e.snapshot();
  SharedSnapshot shared = e.share_snapshot();
  plain.generated_ms = shared.generated_ms;
  const std::string text = encode_index_file(shared);
  EXPECT_TRUE(text == encode_index_file(plain));
  auto back = decode_index_file(text);
  ASSERT_TRUE(back) << back.error();
  // The file lists documents by URL bytes, not by number: "block/10" comes before "block/2". The
  // URLs are unique, so this sort has one possible result and the lists can be compared index by
  // index.
  std::sort(want.begin(), want.end(), [](const Document& a, const Document& b) { return a.url < b.url; });
  ASSERT_EQ(back->documents.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(back->documents[i].content, want[i].content) << want[i].url;
}

// A shared snapshot keeps what the engine held when it was taken, whatever comes after.
TEST(IndexFile, SharedSnapshotIsFrozen) {
  SearchEngine e;
  for (int i = 0; i < 5000; ++i) e.index_document(doc("u" + std::to_string(i), "t", "c" + std::to_string(i)));
  e.recalculate_pagerank();
  SharedSnapshot shared = e.share_snapshot();
  const std::string before = encode_index_file(shared);
  // Replaces a document the shared snapshot still refers to; the lines after it add one, remove
  // one and renew the ranks, so each kind of change is tried against the frozen text.
  e.index_document(doc("u7", "changed", "changed"));
  e.index_document(doc("new", "n", "n"));
  EXPECT_TRUE(e.remove_document("u4999"));
  e.recalculate_pagerank();
  EXPECT_EQ(encode_index_file(shared), before);
  SharedSnapshot later = e.share_snapshot();
  // With equal stamps, the texts can differ only through the changes made since, not merely
  // through the time.
  later.generated_ms = shared.generated_ms;
  EXPECT_NE(encode_index_file(later), before);
  SearchSnapshot copied = e.snapshot();  // sorted by plain text comparison
  copied.generated_ms = later.generated_ms;
  EXPECT_EQ(encode_index_file(later), encode_index_file(copied));
  // 5000 documents, with u7 replaced in place, one added and one removed, leave 5000.
  EXPECT_EQ(e.snapshot().documents.size(), 5000u);
}

TEST(IndexFile, SaveLoadRebuildsTheEngine) {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char tmpl[] = "/tmp/vesk-search-idx-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = std::filesystem::path(tmpl) / kIndexDirName;
  const std::filesystem::path file = dir / kIndexFileName;
  SearchEngine e;
  e.index_document(doc("ormek://block/1", "ORMEK block 1", "block one"));
  e.index_document(doc("ormek://block/2", "ORMEK block 2", "block two"));
  e.add_link("ormek://block/2", "ormek://block/1", 1);
  e.set_sap_domain_scores({{"block", 0.7}});
  e.recalculate_pagerank();
  // The test creates only the temporary directory, so the save has to make the index directory
  // below it.
  ASSERT_TRUE(save_index_file(file, e.share_snapshot()));
  EXPECT_FALSE(std::filesystem::exists(vesk_core::tmp_sibling(file)));

  auto loaded = load_index_file(file);
  ASSERT_TRUE(loaded) << loaded.error();
  SearchEngine back = SearchEngine::from_snapshot(*loaded);
  SearchSnapshot a = e.snapshot(), b = back.snapshot();
  EXPECT_EQ(a.documents, b.documents);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.sap_domain_scores, b.sap_domain_scores);
  // Shows that the text index is rebuilt from the loaded documents, not just the stored lists:
  // "two" occurs only in the second one.
  EXPECT_EQ(back.literal_search("two", 1, 10, false).total_results, 1u);

  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
  // before the load reads them. 0xff can't occur in UTF-8.
  std::ofstream(file, std::ios::trunc) << "{\"version\":1,\"x\":\"\xff\"}";
  EXPECT_FALSE(load_index_file(file));  // not UTF-8
  std::filesystem::remove(file);
  // A missing file is an error for the caller to handle, not an empty snapshot.
  EXPECT_FALSE(load_index_file(file));
  std::filesystem::remove_all(tmpl);
}

// The saved file is the encoded text byte for byte, for an engine of many pieces of
// documents (written while the later ones are encoded), links and domain scores; and for
// an empty one.
TEST(IndexFile, SavedBytesAreTheEncodedText) {
  char tmpl[] = "/tmp/vesk-search-save-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path file = std::filesystem::path(tmpl) / kIndexFileName;
  // Around the pieces' cuts (512, then doubling to 2048: 512, 1536, 3584, 5632, ...) and
  // past many of them.
  for (int n : {0, 1, 511, 512, 513, 1536, 3583, 3584, 3585, 7680, 8192, 8193, 30'000}) {
    SearchEngine e;
    std::vector<Document> docs;
    for (int i = n - 1; i >= 0; --i) {  // slots in the opposite order of the URLs
      docs.push_back(doc("ormek://block/" + std::to_string(i), "ORMEK block " + std::to_string(i), "c\"" + std::to_string(i)));
    }
    e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
    // Documents are numbered from 0 to n - 1, so n must be at least 3 for block/2 to exist.
    if (n > 2) e.add_link("ormek://block/2", "ormek://block/1", 1);
    e.set_sap_domain_scores({{"block", 0.7}, {"other", 2}});
    e.recalculate_pagerank();
    const SharedSnapshot snap = e.share_snapshot();
    // Every round saves to the same path, so from the second size on the save replaces an existing
    // file.
    ASSERT_TRUE(save_index_file(file, snap));
    auto bytes = vesk_core::read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == encode_index_file(snap)) << n;
    auto back = load_index_file(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->documents.size(), size_t(n));
  }
  std::filesystem::remove_all(tmpl);
}

// The text of a snapshot of 20,000 documents (several pieces' worth) and a few links and
// scores, to the byte: its FNV-1a digest was recorded from the writer before it wrote in
// pieces.
TEST(IndexFile, KnownTextOfALargeSnapshot) {
  // The stamp is part of the text, so the digest holds only under a fixed clock. The clock is set
  // back once the text is made, with no ASSERT in between that could return early and leave it
  // fixed for later tests.
  set_wall_clock_for_testing([]() -> int64_t { return 1'800'000'000'000; });
  SearchEngine e;
  std::vector<Document> docs;
  for (int i = 0; i < 20'000; ++i) {
    Document d = doc("ormek://block/" + std::to_string((i * 7919) % 20'000),
                     "ORMEK block " + std::to_string(i) + " \u00b7 tx", "line \"" + std::to_string(i) + "\"\n\tnext");
    d.meta_description = "m" + std::to_string(i % 13);
    d.last_crawled = uint64_t(i) * 1000;
    docs.push_back(std::move(d));
  }
  e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
  e.add_link("ormek://block/2", "ormek://block/1", 1);
  e.add_link("ormek://block/1", "ormek://block/3", 0.25);
  e.set_sap_domain_scores({{"block", 0.7}});
  e.recalculate_pagerank();
  const std::string text = encode_index_file(e.share_snapshot());
  set_wall_clock_for_testing(nullptr);
  uint64_t h = 1469598103934665603ull;
  // Unsigned char keeps the bytes of the middle dot, which are above 0x7f, from being
  // sign-extended before the XOR. The product wraps modulo 2^64, as unsigned arithmetic does.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  // Any intended change to the format or to these documents changes the recorded numbers too; the
  // digest is printed on a failure.
  EXPECT_EQ(text.size(), 8'749'406u);
  EXPECT_EQ(h, 5476745820599570206ull) << h;
}

// Link weights large enough to overflow the rank iteration, an infinite weight, and a
// document and domain score that are not numbers: the engine keeps every score finite,
// so its index file reads back and the reloaded engine answers alike.
TEST(IndexFile, OverflowingScoresSaveAndReload) {
  SearchEngine e;
  for (int i = 1; i <= 4; ++i)
    e.index_document(doc("ormek://block/" + std::to_string(i), "ORMEK block", "block number " + std::to_string(i)));
  Document odd = doc("ormek://block/5", "ORMEK block", "block five");
  odd.readability_score = std::numeric_limits<double>::quiet_NaN();
  odd.page_rank = -std::numeric_limits<double>::infinity();
  e.index_document(odd);
  // Each weight is finite, but the three into block/1 add up to 3e308, past the largest double of
  // about 1.8e308.
  for (int i = 2; i <= 4; ++i) e.add_link("ormek://block/" + std::to_string(i), "ormek://block/1", 1e308);
  e.add_link("ormek://block/1", "ormek://block/5", std::numeric_limits<double>::infinity());
  e.set_sap_domain_scores({{"block", std::numeric_limits<double>::infinity()},
                           {"other", std::numeric_limits<double>::quiet_NaN()}});
  e.recalculate_pagerank();

  const SearchSnapshot a = e.snapshot();
  for (const Document& d : a.documents) {
    EXPECT_TRUE(std::isfinite(d.page_rank)) << d.url;
    EXPECT_TRUE(std::isfinite(d.readability_score)) << d.url;
  }
  for (const LinkSnapshot& l : a.links) EXPECT_TRUE(std::isfinite(l.weight)) << l.from_url;
  // Infinity is held at the largest finite double and NaN becomes 0. JSON has no form for either,
  // and a NaN left in place would also fail the comparisons below, since it never equals itself.
  EXPECT_EQ(a.sap_domain_scores.at("block"), std::numeric_limits<double>::max());
  EXPECT_EQ(a.sap_domain_scores.at("other"), 0.0);
  const std::string text = encode_index_file(e.share_snapshot());

  auto decoded = decode_index_file(text);
  ASSERT_TRUE(decoded) << decoded.error();
  SearchEngine back = SearchEngine::from_snapshot(*decoded);
  const SearchSnapshot b = back.snapshot();
  EXPECT_EQ(a.documents, b.documents);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.sap_domain_scores, b.sap_domain_scores);
  SearchRequest q;
  q.query = "block";
  SearchResponse ra = e.search(q), rb = back.search(q);
  // The time taken differs from run to run, so it is cleared before the whole responses are
  // compared.
  ra.query_time_ms = rb.query_time_ms = 0;
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra.total_results, 5u);
}

// White space around the number and one leading plus are accepted; a sign alone, a second sign, a
// minus or a trailing letter gives no value. 18446744073709551616 is one past UINT64_MAX and must
// be refused, not wrapped to 0.
TEST(Checkpoint, Texts) {
  EXPECT_EQ(encode_checkpoint(0), "0");
  EXPECT_EQ(encode_checkpoint(1234), "1234");
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"42", 42},           {"42\n", 42},   {"  +7 ", 7},   {"+", std::nullopt}, {"-1", std::nullopt},
      {"12a", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(decode_checkpoint(text), want) << text;
}

}  // namespace
}  // namespace vesk_search
