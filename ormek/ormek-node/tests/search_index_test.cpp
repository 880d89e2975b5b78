// The chain search: block documents, the indexer's passes over chain.log (batches, torn
// tail, rewound log, failed save, the index file lost at start-up) and the answers the
// search route gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ormek_node/search_index/search_index.hpp"
#include "test_support.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node::search_index {
namespace {

using namespace ormek_node::testing;
using ormek_api::search::SharedSearch;

// An unreadable or absent file reads as "(missing)", which equals no checkpoint a test expects, so
// a comparison fails plainly and a polling loop can call this before the first save.
std::string slurp(const fs::path& p) {
  auto b = vesk_core::read_file(p);
  return b.ok() ? std::string(b->begin(), b->end()) : std::string("(missing)");
}

// One encoded record per block, in the order given. Nothing is sorted or dropped, so a height
// listed twice reaches the log twice.
std::vector<vesk_core::Bytes> records(const std::vector<Block>& blocks) {
  std::vector<vesk_core::Bytes> out;
  for (const auto& b : blocks) out.push_back(record_of(b));
  return out;
}

// A data directory with the engine loaded from it. load() must come before pass() or engine(),
// since shared is null until then. Calling load() again drops the engine in memory and takes what
// the disk holds, which is how the tests play a restart.
struct Node {
  TempDir dir{"search-index"};
  std::shared_ptr<SharedSearch> shared;
  Capture err;
  void load() { shared = std::make_shared<SharedSearch>(load_or_new(dir.path)); }
  IndexPassOutcome pass() { return index_pass(dir.path, *shared, err.f); }
  // The pointer is used after with() has returned, so callers here run their passes on the same
  // thread. The cast is to a reference: an engine of another type throws std::bad_cast instead of
  // giving null.
  ChainSearchEngine& engine() {
    return *shared->with([](ormek_api::search::SearchEngine& e) { return &dynamic_cast<ChainSearchEngine&>(e); });
  }
  std::string checkpoint() { return slurp(dir.path / kDirName / kCheckpointName); }
};

TEST(BlockDocument, FieldsOfABlockWithoutEvents) {
  Block b = seeded_block(7, 3, nullptr, 0);
  b.header.tx_count = 1;
  b.header.timestamp_ms = 1760000001234;
  b.header.producer.fill(0xa5);
  const Document d = block_document(b);
  const std::string producer = vesk_core::hex_encode(vesk_core::ByteSpan(b.header.producer.data(), 32));
  EXPECT_EQ(d.id, "block-7");
  EXPECT_EQ(d.url, "ormek://block/7");
  EXPECT_EQ(d.title, "ORMEK block 7 \u00b7 1 tx \u00b7 0 events");
  EXPECT_EQ(d.content, "ORMEK block height 7 timestamp 1760000001234 tx_count 1 producer " + producer + " events [] []");
  EXPECT_EQ(d.meta_description, "Block 7 at ts 1760000001234");
  EXPECT_EQ(d.language, "en");
  EXPECT_EQ(d.category, "block");
  EXPECT_EQ(d.page_rank, 0.0);
  EXPECT_EQ(d.readability_score, 1.0);
  // Eleven words up to and including "events", then "[]" twice, once as the events text and once
  // as its split copy: 13.
  EXPECT_EQ(d.word_count, 13u);
  EXPECT_EQ(d.last_crawled, 1760000001234u);  // milliseconds, as freshness reads them
  EXPECT_EQ(d.content_hash, vesk_core::hex_encode(vesk_blake3::hash(std::string_view(d.content))));
  EXPECT_EQ(block_document(b), d);
}

TEST(BlockDocument, EventsTextSplitCopyAndNull) {
  Block b = seeded_block(3, 5, nullptr, 0);
  ormek_events::MandateCreated m;
  m.id = "x";
  m.agent.fill(1);
  m.purpose = "rent";
  b.events.emplace_back(m);
  Document d = block_document(b);
  EXPECT_EQ(d.title.substr(d.title.size() - 8), "1 events");
  EXPECT_EQ(d.category, "block-events");
  const std::string events = render_block_events(b.events);
  ASSERT_NE(events.find("\"kind\":\"MandateCreated\""), std::string::npos) << events;
  // The expected agent is 32 bytes of value 1, so "01" 32 times. The 64 filler characters are all
  // replaced by it.
  EXPECT_NE(events.find("\"agent\":\"" + std::string(64, 'x').replace(0, 64, [] { std::string s; for (int i = 0; i < 32; ++i) s += "01"; return s; }())), std::string::npos) << events;
  EXPECT_TRUE(d.content.ends_with(" events " + events + " " + split_camel_case(events))) << d.content;
  EXPECT_NE(d.content.find("\"kind\":\"Mandate Created\""), std::string::npos);
  // The events text is one word, its split copy one more per inserted space.
  EXPECT_EQ(d.word_count, 11u + 1 + 2);

  // An event whose text is not UTF-8 does not convert: the events text is null.
  ormek_events::HonorConferred h;
  h.rank = "\xff\xfe";
  b.events.emplace_back(h);
  d = block_document(b);
  // One event that does not convert turns the whole list to null, the MandateCreated that rendered
  // before included. Splitting "null" changes nothing, hence the word twice.
  EXPECT_TRUE(d.content.ends_with(" events null null")) << d.content;
  // The category follows from the block having events, not from their text, so it holds even when
  // that text is null.
  EXPECT_EQ(d.category, "block-events");
}

TEST(SearchIndexer, BatchesOfTwoOverFiveBlocks) {
  ScopedEnv batch("ORMEK_SEARCH_BATCH", "2");
  Node n;
  write_raw_log(n.dir.path, records(seeded_chain(0, 5)));
  n.load();
  // Each outcome is blocks indexed, height reached, batch size in force. Heights 0 to 4 in twos: 0
  // and 1, then 2 and 3, then 4 alone, then nothing, with the height staying at 4.
  const IndexPassOutcome want[] = {{2, 1, 2}, {2, 3, 2}, {1, 4, 2}, {0, 4, 2}};
  const char* checkpoints[] = {"1", "3", "4", "4"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(n.pass(), want[i]) << i;
    EXPECT_EQ(n.checkpoint(), checkpoints[i]) << i;
  }
  // A full batch (2 of 2) may have more blocks behind it, so the next pass comes after the
  // catch-up pause. A short one (1 or 0 of 2) has reached the end of the log and idles.
  EXPECT_EQ(rest_after(want[0]), kCatchUpPause);
  EXPECT_EQ(rest_after(want[2]), kIdlePause);
  EXPECT_EQ(rest_after(want[3]), kIdlePause);
  EXPECT_EQ(n.engine().engine().document_count(), 5u);
  EXPECT_EQ(n.err.text(), "");
  // A restart loads the file and resumes after the checkpoint.
  n.load();
  EXPECT_EQ(n.engine().engine().document_count(), 5u);
  EXPECT_EQ(n.pass(), (IndexPassOutcome{0, 4, 2}));
}

TEST(SearchIndexer, NoLogThenTornTail) {
  Node n;
  n.load();
  // Height 0 is also what a pass over block 0 alone would report. What tells the two apart is that
  // no checkpoint and no index file is written here.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{0, 0, kDefaultBatch}));
  EXPECT_FALSE(fs::exists(n.dir.path / kDirName / kCheckpointName));
  EXPECT_FALSE(fs::exists(n.dir.path / kDirName / kIndexName));
  auto chain = seeded_chain(0, 4);
  auto recs = records(chain);
  auto torn = recs;
  torn.back().resize(torn.back().size() / 2);  // the frame promises more than the file holds
  write_raw_log(n.dir.path, torn);
  // write_raw_log frames the cut record with its cut length: rewrite the length whole.
  {
    auto bytes = *vesk_core::read_file(n.dir.path / "chain.log");
    // Distance from the end of the file back to the last frame's length field: the cut payload
    // plus the 4 length bytes. A payload cut to 100 bytes has its length starting 104 bytes before
    // the end.
    const size_t tail = torn.back().size() + 4;
    const uint32_t full = uint32_t(recs.back().size());
    // The length is little-endian: 300 (0x012c) is written as 2c 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - tail + size_t(i)] = uint8_t(full >> (8 * i));
    ASSERT_TRUE(vesk_core::write_file_atomic(n.dir.path / "chain.log", vesk_core::ByteSpan(bytes)).ok());
  }
  // The three whole records are indexed and the torn one is left alone without an error. The
  // checkpoint stops at 2, so once the record is complete the next pass picks up just that block.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{3, 2, kDefaultBatch}));
  EXPECT_EQ(n.checkpoint(), "2");
  write_raw_log(n.dir.path, recs);
  EXPECT_EQ(n.pass(), (IndexPassOutcome{1, 3, kDefaultBatch}));
  EXPECT_EQ(n.engine().engine().document_count(), 4u);
}

TEST(SearchIndexer, LostIndexFileMeansFromZero) {
  Node n;
  write_raw_log(n.dir.path, records(seeded_chain(0, 4)));
  n.load();
  ASSERT_EQ(n.pass().indexed, 4u);
  // The second round needs the first one's last pass to have saved a whole index file again, since
  // that is the file it cuts in half.
  for (const char* damage : {"remove", "truncate"}) {
    if (std::string(damage) == "remove") {
      fs::remove(n.dir.path / kDirName / kIndexName);
    } else {
      const auto text = slurp(n.dir.path / kDirName / kIndexName);
      ASSERT_TRUE(vesk_core::write_file_atomic(n.dir.path / kDirName / kIndexName,
                                               std::string_view(text).substr(0, text.size() / 2))
                      .ok());
    }
    // The checkpoint file outlives the index and still says 3. A pass that resumed from it would
    // find nothing after height 3 and leave the engine empty, so an empty engine has to count from
    // zero.
    EXPECT_EQ(n.checkpoint(), "3") << damage;
    n.load();
    EXPECT_EQ(n.engine().engine().document_count(), 0u) << damage;
    EXPECT_EQ(n.pass(), (IndexPassOutcome{4, 3, kDefaultBatch})) << damage;
    EXPECT_EQ(n.engine().engine().document_count(), 4u) << damage;
  }
}

TEST(SearchIndexer, RewoundLogStepsBack) {
  ScopedEnv batch("ORMEK_SEARCH_BATCH", "3");
  Node n;
  auto chain = seeded_chain(0, 6);
  write_raw_log(n.dir.path, records(chain));
  n.load();
  while (n.pass().indexed > 0) {
  }
  ASSERT_EQ(n.checkpoint(), "5");
  // Heights 4 and 5 replaced by another branch: the pass steps back to 3 and indexes them anew.
  auto other = chain;
  // Replace 4 before 5: the new block 5 is built on other[4] and must see the new one.
  other[4] = seeded_block(4, 99, &other[3]);
  other[5] = seeded_block(5, 99, &other[4]);
  write_raw_log(n.dir.path, records(other));
  EXPECT_EQ(n.pass(), (IndexPassOutcome{2, 5, 3}));
  EXPECT_EQ(n.engine().engine().document("ormek://block/5")->content_hash, block_document(other[5]).content_hash);
  // Cut to 0..2: the stored 3..5 go, the checkpoint follows.
  write_raw_log(n.dir.path, records(std::vector<Block>(chain.begin(), chain.begin() + 3)));
  // No block is indexed, yet the height falls from 5 to 2 and is saved. A pass that saved only
  // after indexing something would leave the checkpoint at 5, past the end of the log.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{0, 2, 3}));
  EXPECT_EQ(n.checkpoint(), "2");
  EXPECT_EQ(n.engine().engine().document_count(), 3u);
  // A log that agrees nowhere within a batch of the checkpoint: the engine starts over.
  write_raw_log(n.dir.path, records(seeded_chain(0, 2, 55)));
  EXPECT_EQ(n.pass(), (IndexPassOutcome{2, 1, 3}));
  EXPECT_EQ(n.engine().engine().document_count(), 2u);
  EXPECT_EQ(n.engine().engine().document("ormek://block/1")->content_hash,
            block_document(seeded_chain(0, 2, 55)[1]).content_hash);
  // The reload shows that the fresh start reached the index file too, not just the engine in
  // memory.
  n.load();
  EXPECT_EQ(n.engine().engine().document_count(), 2u);
}

// A pass over more blocks than one read chunk (1,024) and many merge slices (256), with a
// height the log holds twice, stores every block as its own document, the later record
// of the doubled height winning: the stages hand on every slice, in order.
TEST(SearchIndexer, ManySlicesKeepEveryBlockInOrder) {
  Node n;
  auto chain = seeded_chain(0, 1300);
  // The second block of height 700 lands at index 1300, and the block of height 1300 at index
  // 1301. The loop below picks the expected block by these places.
  chain.push_back(seeded_block(700, 77, &chain[699]));
  chain.push_back(seeded_block(1300, 11, &chain[1299]));
  write_raw_log(n.dir.path, records(chain));
  n.load();
  // The count is of records handed over, 1302, while the engine holds 1301 documents because
  // height 700 was overwritten.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{1302, 1300, kDefaultBatch}));
  const auto& engine = n.engine().engine();
  ASSERT_EQ(engine.document_count(), 1301u);
  for (size_t h = 0; h <= 1300; ++h) {
    const Block& last = h == 700 ? chain[1300] : h == 1300 ? chain[1301] : chain[h];
    Document want = block_document(last);
    auto got = engine.document(fmt::format("ormek://block/{}", h));
    ASSERT_TRUE(got) << h;
    // The engine may give a stored document a rank of its own, so the rank is levelled on both
    // sides and every other field is compared.
    got->page_rank = want.page_rank = 0;
    ASSERT_EQ(*got, want) << h;
  }
  EXPECT_EQ(n.err.text(), "");
}

TEST(SearchIndexer, TwoRecordsOfOneHeight) {
  // Braid siblings: the log holds height 2 twice; the later record is the stored one, and
  // a caught-up pass neither steps back nor saves.
  Node n;
  auto chain = seeded_chain(0, 3);
  chain.push_back(seeded_block(2, 77, &chain[1]));
  write_raw_log(n.dir.path, records(chain));
  n.load();
  EXPECT_EQ(n.pass(), (IndexPassOutcome{4, 2, kDefaultBatch}));
  EXPECT_EQ(n.engine().engine().document("ormek://block/2")->content_hash, block_document(chain[3]).content_hash);
  int saves = 0;
  // The hook holds a reference to the local counter, so it must be cleared before the test
  // returns. It counts index saves only.
  set_save_hook([&](std::string_view p) { saves += p == "index"; });
  // A pass that held the stored document against the earlier record of height 2 would see a
  // mismatch and step back each time.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{0, 2, kDefaultBatch}));
  set_save_hook({});
  EXPECT_EQ(saves, 0);
}

TEST(SearchIndexer, FailedSaveKeepsTheCheckpoint) {
  Node n;
  auto chain = seeded_chain(0, 3);
  write_raw_log(n.dir.path, records(std::vector<Block>(chain.begin(), chain.begin() + 2)));
  n.load();
  ASSERT_EQ(n.pass().height, 1u);
  // The index file's name taken by a directory: the rename fails.
  fs::remove(n.dir.path / kDirName / kIndexName);
  fs::create_directories(n.dir.path / kDirName / kIndexName / "x");
  write_raw_log(n.dir.path, records(chain));
  // The outcome gives the height the engine reached in memory, 2, although the save failed. The
  // checkpoint on disk stays at 1, for if it moved ahead of the index file, a restart would skip
  // block 2.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{1, 2, kDefaultBatch}));
  const std::string err = n.err.text();
  EXPECT_NE(err.find("\U0001f50e search index: save failed ("), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(") \u2014 checkpoint stays at 1\n")) << err;
  EXPECT_EQ(n.checkpoint(), "1");
  fs::remove_all(n.dir.path / kDirName / kIndexName);
  // The next pass hands block 2 again (unchanged) and saves it.
  EXPECT_EQ(n.pass(), (IndexPassOutcome{1, 2, kDefaultBatch}));
  EXPECT_EQ(n.checkpoint(), "2");
  n.load();
  EXPECT_EQ(n.engine().engine().document_count(), 3u);
}

TEST(SearchIndexer, PausedAboveTheMemoryCeiling) {
  if (!fs::exists("/proc/self/statm")) GTEST_SKIP() << "no /proc/self/statm";
  // A running test process holds more than 1 MiB, so the pass pauses before it indexes anything.
  ScopedEnv ceiling("ORMEK_SEARCH_RSS_MAX_MB", "1");
  Node n;
  write_raw_log(n.dir.path, records(seeded_chain(0, 2)));
  n.load();
  EXPECT_EQ(n.pass(), (IndexPassOutcome{0, 0, kDefaultBatch}));
  EXPECT_NE(n.err.text().find("\U0001f50e search index: PAUSED at height 0 \u2014 RSS "), std::string::npos);
  EXPECT_NE(n.err.text().find(" MiB >= ORMEK_SEARCH_RSS_MAX_MB 1\n"), std::string::npos);
}

TEST(SearchIndexer, RouteAnswersFromTheChain) {
  Node n;
  auto chain = seeded_chain(0, 6);
  chain[4].header.producer.fill(0x5c);
  write_raw_log(n.dir.path, records(chain));
  n.load();
  ASSERT_EQ(n.pass().indexed, 6u);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5c";
  auto lit = n.shared->with([&](ormek_api::search::SearchEngine& e) { return e.literal_search(hex, 1, 10, false); });
  // The producer's hex stands in the text of block 4 alone, so a literal search finds one
  // document.
  ASSERT_EQ(lit.results.size(), 1u);
  EXPECT_EQ(lit.results[0].url, "ormek://block/4");
  ASSERT_TRUE(lit.results[0].line_text);
  EXPECT_NE(lit.results[0].line_text->find("producer 5c5c"), std::string::npos);
  auto ranked = n.shared->with([&](ormek_api::search::SearchEngine& e) {
    ormek_api::search::SearchRequest r;
    r.query = "block";
    r.per_page = 100;
    return e.search(r);
  });
  EXPECT_EQ(ranked.total_results, 6u);
  ASSERT_FALSE(ranked.results.empty());
  EXPECT_TRUE(ranked.results[0].url.starts_with("ormek://block/"));
  EXPECT_TRUE(ranked.results[0].ranking_factors);
}

TEST(SearchIndexer, ThreadRunsPassesUntilStopped) {
  Node n;
  write_raw_log(n.dir.path, records(seeded_chain(0, 3)));
  n.load();
  auto handle = spawn_indexer(n.dir.path, n.shared, n.err.f);
  // Waits at most 2000 times 5 ms, about ten seconds, and leaves as soon as the checkpoint reads
  // 2.
  for (int i = 0; i < 2000 && n.checkpoint() != "2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  handle.stop();
  EXPECT_EQ(n.checkpoint(), "2");
  // The line comes from the indexer's thread, as direct calls of index_pass log nothing on
  // success. The exact match also shows that idle passes after the first stay silent.
  EXPECT_EQ(n.err.text(), "\U0001f50e search index: indexed 3 new block(s), now at height 2 (checkpointed)\n");
}

}  // namespace
}  // namespace ormek_node::search_index
