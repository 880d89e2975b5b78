#include "vesk_search/engine.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "engine_impl.hpp"
#include "engine_text.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_search/signals.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

// Each distinct term of the tokens with its number of occurrences, in first-seen order.
// The terms are found again through a small open-addressed table of their positions in
// the result (kept by the thread for documents of usual size), not a map of their own.
std::vector<std::pair<std::string_view, uint32_t>> term_counts(std::span<const std::string> a,
                                                               std::span<const std::string> b) {
  std::vector<std::pair<std::string_view, uint32_t>> out;
  const size_t n = a.size() + b.size();
  if (n == 0) return out;
  size_t room = 16;
  while (room < 2 * n) room <<= 1;
  constexpr size_t kKeptRoom = size_t(1) << 14;
  thread_local std::vector<uint32_t> kept(kKeptRoom, 0);
  std::vector<uint32_t> own;
  if (room > kKeptRoom) own.assign(room, 0);
  out.reserve(n);  // nothing below throws once the kept table is written
  uint32_t* table = room > kKeptRoom ? own.data() : kept.data();  // entries: position + 1, 0 free
  const size_t mask = room - 1;
  const std::hash<std::string_view> hash;
  auto add = [&](std::span<const std::string> tokens) {
    for (const std::string& t : tokens) {
      for (size_t h = hash(t) & mask;; h = (h + 1) & mask) {
        const uint32_t at = table[h];
        if (at == 0) {
          table[h] = uint32_t(out.size() + 1);
          out.emplace_back(t, 1);
          break;
        }
        if (out[at - 1].first == std::string_view(t)) {
          ++out[at - 1].second;
          break;
        }
      }
    }
  };
  add(a);
  add(b);
  if (room <= kKeptRoom) std::fill(table, table + room, 0u);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- derived indexes

void SearchEngine::Impl::add_page_of(uint32_t slot) {
  size_t page = pagerank.add_page(slots[slot].doc->url());
  if (slot_of_page.size() <= page) slot_of_page.resize(pagerank.page_count(), HashSlots::kNone);
  slot_of_page[page] = slot;
}

namespace {
uint32_t crawled_code(std::optional<uint64_t> last_crawled) {
  if (!last_crawled) return 0;
  const uint64_t seconds = *last_crawled / 1000 + (*last_crawled % 1000 != 0);
  return seconds < DocSlot::kCrawledLate - 1 ? uint32_t(seconds + 1) : DocSlot::kCrawledLate;
}
uint8_t folded_byte(text::Folded t, size_t i) {
  const auto c = uint8_t(t.text[i]);
  return t.raw_ascii && c >= 'A' && c <= 'Z' ? uint8_t(c + ('a' - 'A')) : c;
}
}  // namespace

uint8_t DocSlot::level_of(double authority) {
  for (uint8_t i = 0; i < std::size(kAuthorityLevels); ++i) {
    if (kAuthorityLevels[i] == authority) return i;
  }
  throw std::logic_error("a domain authority outside its levels");
}

void TitleGrams::add(text::Folded title) {
  if (title.text.size() < 3) return;
  if (bits_.empty()) bits_.assign(size_t(1) << (kBits - 6), 0);
  uint8_t a = folded_byte(title, 0), b = folded_byte(title, 1);
  for (size_t i = 2; i < title.text.size(); ++i) {
    const uint8_t c = folded_byte(title, i);
    const size_t bit = bit_of(a, b, c);
    bits_[bit >> 6] |= uint64_t(1) << (bit & 63);
    a = b;
    b = c;
  }
}

bool TitleGrams::may_contain(std::string_view needle) const {
  if (needle.size() < 3) return true;  // no trigram to look for
  if (bits_.empty()) return false;     // no title of three bytes or more
  for (size_t i = 2; i < needle.size(); ++i) {
    const size_t bit = bit_of(uint8_t(needle[i - 2]), uint8_t(needle[i - 1]), uint8_t(needle[i]));
    if (!(bits_[bit >> 6] >> (bit & 63) & 1)) return false;
  }
  return true;
}

void SearchEngine::Impl::set_document(uint32_t slot, DocumentRef doc) {
  const size_t c = slot / kChunkSlots;
  if (chunks.size() <= c) chunks.resize(c + 1);
  if (!chunks[c]) {
    chunks[c] = std::make_shared<DocumentChunk>(kChunkSlots);
  } else if (chunks[c].use_count() > 1) {
    chunks[c] = std::make_shared<DocumentChunk>(*chunks[c]);  // a snapshot keeps the old one
  }
  slots[slot].doc = doc.get();
  (*chunks[c])[slot % kChunkSlots] = std::move(doc);
}

std::vector<double>& SearchEngine::Impl::ranks_for_change() {
  if (ranks.use_count() > 1) ranks = std::make_shared<std::vector<double>>(*ranks);
  if (ranks->size() < slots.size()) ranks->resize(slots.size(), 0.0);
  return *ranks;
}

namespace {

// A document of the batch in its slot: its item, the slot, the slot count just after.
struct Placed {
  uint32_t item, slot, slots_at;
};

// The part of the term postings a list falls in, by its address: each list is one part's.
size_t part_of(const PostingList* list, size_t parts) {
  return size_t((uint64_t(reinterpret_cast<uintptr_t>(list)) * 0x9E3779B97F4A7C15ull) >> 40) % parts;
}

// What the placed documents add to the postings, in their order: the lists found on
// every core (reads only), the new terms added in the order one document at a time adds
// them (so the map is built the same way), then the appends on several threads, each
// thread the owner of the lists of its part, so each list takes its slots in order.
void add_postings(SearchEngine::Impl& m, std::vector<PreparedDocuments::Item>& items,
                  const std::vector<Placed>& placed) {
  std::vector<size_t> first(placed.size() + 1, 0);
  for (size_t i = 0; i < placed.size(); ++i) first[i + 1] = first[i] + items[placed[i].item].terms.size();
  std::vector<PostingList*> lists(first.back(), nullptr);
  auto find_terms = [&](size_t i) {
    const auto& terms = items[placed[i].item].terms;
    for (size_t k = 0; k < terms.size(); ++k) {
      auto it = m.index.find(terms[k].first);
      if (it != m.index.end()) lists[first[i] + k] = &it->second;
    }
  };
  // About this many postings make a task worth its hand-over.
  constexpr size_t kPostingsATask = 2048;
  const size_t threads = size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t parts = std::max<size_t>(1, std::min(threads, first.back() / kPostingsATask));
  if (parts == 1) {
    for (size_t i = 0; i < placed.size(); ++i) find_terms(i);
  } else {
    const size_t grain = std::max<size_t>(1, placed.size() / (4 * parts));
    tbb::parallel_for(tbb::blocked_range<size_t>(0, placed.size(), grain), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) find_terms(i);
    });
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto& terms = items[placed[i].item].terms;
    for (size_t k = 0; k < terms.size(); ++k) {
      if (!lists[first[i] + k]) lists[first[i] + k] = &m.index.try_emplace(std::string(terms[k].first)).first->second;
    }
  }
  auto append_part = [&](size_t part) {
    for (size_t i = 0; i < placed.size(); ++i) {
      const auto& terms = items[placed[i].item].terms;
      for (size_t k = 0; k < terms.size(); ++k) {
        PostingList* list = lists[first[i] + k];
        if (parts == 1 || part_of(list, parts) == part) list->add(placed[i].slot, terms[k].second);
      }
    }
  };
  if (parts == 1) {
    append_part(0);
  } else {
    tbb::parallel_for(size_t(0), parts, append_part);
  }
}

// What the placed documents add to the postings, the vocabulary, the embedding rows, the
// page graph and the title grams, run on `tasks` (the caller waits): these share nothing
// (the rows write a slot's row fields, the others read its document and texts), and each
// takes the documents in order, so the engine ends as if they were added one by one.
void add_runtime(SearchEngine::Impl& m, std::vector<PreparedDocuments::Item>& items, const std::vector<Placed>& placed,
                 tbb::task_group& tasks) {
  if (placed.empty()) return;
  tasks.run([&m, &items, &placed] { add_postings(m, items, placed); });
  tasks.run([&m, &items, &placed] {
    for (const Placed& p : placed) {
      const PreparedDocuments::Item& item = items[p.item];
      if (!item.learn_terms) {
        m.query_intel.observe_tokens(item.learnable);
        continue;
      }
      for (uint32_t t : item.learnable_terms) m.query_intel.observe_token(item.terms[t].first, item.terms[t].second);
    }
  });
  tasks.run([&m, &items, &placed] {
    for (const Placed& p : placed) {
      m.title_grams.add(m.slots[p.slot].title());
      m.embed(p.slot, items[p.item].vector, p.slots_at);
      m.add_page_of(p.slot);
    }
  });
}

// Runs what `start` puts on a task group and waits for it, isolated (the waiting thread,
// the lock holder, takes no other work of the pool meanwhile). Tasks already started are
// waited for when `start` throws.
template <class Start>
void on_pool(Start&& start) {
  tbb::task_group tasks;
  try {
    tbb::this_task_arena::isolate([&] {
      start(tasks);
      tasks.wait();
    });
  } catch (...) {
    tasks.wait();
    throw;
  }
}

// The same, waited for: before a replacement takes its old postings out, and where every
// document is to be finished at once.
void add_runtime_now(SearchEngine::Impl& m, std::vector<PreparedDocuments::Item>& items, std::vector<Placed>& placed) {
  on_pool([&](tbb::task_group& tasks) { add_runtime(m, items, placed, tasks); });
  placed.clear();
}

}  // namespace

void SearchEngine::Impl::embed(uint32_t slot, const std::vector<float>& v, size_t slots_at) {
  DocSlot& s = slots[slot];
  dead_entries += s.row_count;
  s.row_count = 0;
  // A vector of another length is kept as zeros, as the semantic index keeps it; zero
  // entries are not kept at all.
  const bool usable = v.size() == kDimension;
  // Rows are found by 32-bit offsets: 2^32 bytes are far past what memory holds.
  constexpr size_t kRowMost = kDimension * kRowEntryBytes;
  if (rows.size() > UINT32_MAX - kRowMost) throw std::length_error("embedding rows past 2^32 bytes");
  const uint32_t first = uint32_t(rows.size());
  // Grown by an eighth, as the postings are, not twice over.
  if (rows.capacity() - rows.size() < kRowMost) rows.reserve(rows.size() + rows.size() / 8 + kRowMost);
  uint8_t buckets[kDimension];
  float values[kDimension];
  size_t n = 0;
  float sum = 0.0f;  // in index order, as the semantic index sums it (zeros add nothing)
  if (usable) {
    for (size_t i = 0; i < kDimension; ++i) {
      const float x = v[i];
      if (x == 0.0f) continue;
      buckets[n] = uint8_t(i);
      values[n++] = x;
      sum += x * x;
    }
  }
  rows.insert(rows.end(), buckets, buckets + n);
  const auto* value_bytes = reinterpret_cast<const uint8_t*>(values);
  rows.insert(rows.end(), value_bytes, value_bytes + n * sizeof(float));
  s.row_first = first;
  s.row_count = uint8_t(n);
  s.norm_sq = sum;
  const size_t blocks = (slots_at + kBoundSlots - 1) / kBoundSlots;
  if (bound_blocks < blocks) grow_bounds(blocks);
  if (dead_entries > row_entries() / 2) compact_rows();
  if (sum == 0.0f) return;  // closeness 0 to every query
  const double norm = std::sqrt(double(sum));
  const size_t block = slot / kBoundSlots, group = block / kBoundGroup;
  for (size_t e = 0; e < n; ++e) {
    const size_t i = buckets[e] * bound_blocks + block, g = buckets[e] * bound_groups + group;
    const float u = float(double(values[e]) / norm);
    bound_max[i] = std::max(bound_max[i], u);
    bound_min[i] = std::min(bound_min[i], u);
    group_max[g] = std::max(group_max[g], u);
    group_min[g] = std::min(group_min[g], u);
  }
}

void SearchEngine::Impl::grow_bounds(size_t blocks) {
  // Each array bucket by bucket, `had` entries a bucket becoming `room`.
  auto grow = [](std::vector<float>& bounds, size_t had, size_t room) {
    std::vector<float> grown(room * kDimension, 0.0f);
    for (size_t bucket = 0; bucket < kDimension && had > 0; ++bucket) {
      std::copy_n(bounds.begin() + ptrdiff_t(bucket * had), had, grown.begin() + ptrdiff_t(bucket * room));
    }
    bounds.swap(grown);
  };
  const size_t room = std::max(blocks, bound_blocks + bound_blocks / 8 + 16);
  const size_t groups = (room + kBoundGroup - 1) / kBoundGroup;
  for (std::vector<float>* bounds : {&bound_max, &bound_min}) grow(*bounds, bound_blocks, room);
  if (groups > bound_groups) {
    for (std::vector<float>* bounds : {&group_max, &group_min}) grow(*bounds, bound_groups, groups);
    bound_groups = groups;
  }
  bound_blocks = room;
}

void SearchEngine::Impl::clear_embedding(uint32_t slot) {
  DocSlot& s = slots[slot];
  dead_entries += s.row_count;
  s.row_count = 0;
  s.norm_sq = 0.0f;
}

void SearchEngine::Impl::compact_rows() {
  std::vector<uint8_t> live;
  live.reserve((row_entries() - dead_entries) * kRowEntryBytes);
  for (DocSlot& s : slots) {
    const size_t first = s.row_first;
    s.row_first = uint32_t(live.size());
    live.insert(live.end(), rows.begin() + long(first), rows.begin() + long(first + s.row_count * kRowEntryBytes));
  }
  rows = std::move(live);
  dead_entries = 0;
}

void SearchEngine::Impl::remove_runtime(uint32_t slot) {
  DocSlot& s = slots[slot];
  // The tokens outlive the loop: term_counts' views point into them.
  std::string scratch;
  const std::vector<std::string> title_tokens = tokenize(s.doc->title()),
                                 content_tokens = tokenize(s.doc->content(scratch));
  for (auto [term, count] : term_counts(title_tokens, content_tokens)) {
    (void)count;
    auto it = index.find(term);
    if (it == index.end()) continue;
    it->second.erase(slot);
    if (it->second.empty()) index.erase(it);
  }
  // The trigram lists keep the old windows: candidates are counted, so they cost a look.
}

void SearchEngine::Impl::finish_pass() {
  if (vocabulary_stale) {
    query_intel = query_intel::QueryIntelligence();
    std::string scratch;
    for (const DocSlot& s : slots) {
      if (s.doc) query_intel.observe_document(s.doc->title(), s.doc->content(scratch));
    }
  }
  if (graph_stale) {
    pagerank = pagerank::PageRankCalculator();
    slot_of_page.clear();
    for (uint32_t i = 0; i < slots.size(); ++i) {
      if (slots[i].doc) add_page_of(i);
    }
    for (const auto& [from, list] : links) {
      for (const auto& [to, weight] : list) pagerank.add_link(from, to, weight);
    }
    slot_of_page.resize(pagerank.page_count(), HashSlots::kNone);
  }
  // Embeddings are kept per slot and cleared with their document: never stale.
  if (vocabulary_stale || graph_stale) cache.clear();
  vocabulary_stale = graph_stale = false;
  indexed_docs = live;
}

// ---------------------------------------------------------------- the engine

SearchEngine::SearchEngine() : impl_(std::make_unique<Impl>()) {}
SearchEngine::~SearchEngine() = default;
SearchEngine::SearchEngine(SearchEngine&&) noexcept = default;
SearchEngine& SearchEngine::operator=(SearchEngine&&) noexcept = default;

SearchEngine SearchEngine::from_snapshot(SearchSnapshot snapshot) {
  SearchEngine engine;
  engine.set_sap_domain_scores(std::move(snapshot.sap_domain_scores));
  // In batches: what is prepared at once stays a small share of the documents.
  constexpr size_t kBatch = 4096;
  for (size_t i = 0; i < snapshot.documents.size(); i += kBatch) {
    const size_t end = std::min(snapshot.documents.size(), i + kBatch);
    std::vector<Document> batch(std::make_move_iterator(snapshot.documents.begin() + i),
                                std::make_move_iterator(snapshot.documents.begin() + end));
    engine.add_prepared(prepare_documents(std::move(batch)), Replace::kRebuildAtFinish);
  }
  for (const LinkSnapshot& link : snapshot.links) engine.add_link(link.from_url, link.to_url, link.weight);
  engine.recalculate_pagerank();
  return engine;
}

PreparedDocuments::PreparedDocuments() = default;
PreparedDocuments::~PreparedDocuments() = default;
PreparedDocuments::PreparedDocuments(PreparedDocuments&&) noexcept = default;
PreparedDocuments& PreparedDocuments::operator=(PreparedDocuments&&) noexcept = default;
size_t PreparedDocuments::size() const { return items_.size(); }

void SearchEngine::index_document(Document doc, Replace replace) {
  std::vector<Document> one;
  one.push_back(std::move(doc));
  add_prepared(prepare_documents(std::move(one)), replace);
}

PreparedDocuments SearchEngine::prepare_documents(std::vector<Document> docs) {
  PreparedDocuments out;
  out.items_.resize(docs.size());
  auto prepare = [&](size_t i) {
    PreparedDocuments::Item& item = out.items_[i];
    Document& doc = docs[i];
    doc.page_rank = finite_score(doc.page_rank);
    doc.readability_score = finite_score(doc.readability_score);
    std::vector<std::string> content_tokens = tokenize(doc.content);
    if (doc.word_count == 0) doc.word_count = content_tokens.size();
    if (doc.content_hash.empty()) {
      doc.content_hash = vesk_core::hex_encode(vesk_blake3::hash(doc.content)).substr(0, 32);
    }
    std::vector<std::string> title_tokens = tokenize(doc.title);
    item.ascii_title = text::is_ascii(doc.title);
    item.ascii_content = text::is_ascii(doc.content);
    if (!item.ascii_title) item.folded_title = fold_case(doc.title);
    if (!item.ascii_content) item.folded_content = fold_case(doc.content);
    // An ASCII text's folding only lower-cases A-Z: its windows read it so, uncopied.
    // The texts as the literal search reads them: ASCII ones raw (lower-cased on the fly).
    const std::string_view title = item.ascii_title ? std::string_view(doc.title) : item.folded_title;
    const std::string_view content = item.ascii_content ? std::string_view(doc.content) : item.folded_content;
    item.grams = TrigramIndex::windows(title, content, item.ascii_title, item.ascii_content);
    item.hex_runs = HexRunIndex::runs(title, content, item.ascii_title, item.ascii_content);
    // A title like "block 7 · 2 tx" folds to itself lower-cased: read through its bytes.
    item.raw_title = item.ascii_title || text::lowers_to(doc.title, item.folded_title);
    item.raw_content = item.ascii_content || text::lowers_to(doc.content, item.folded_content);
    if (item.raw_title) item.folded_title = std::string();
    if (item.raw_content) item.folded_content = std::string();
    item.vector = doc.content.size() <= semantic::kDocumentContentChars
                      ? semantic::document_vector_of_tokens(title_tokens, content_tokens, kDimension)
                      : semantic::document_vector(doc.title, doc.content, kDimension);
    // The tokens move into the item, which the terms then view: no term is copied.
    const size_t title_count = title_tokens.size();
    if (content_tokens.empty()) {
      item.tokens = std::move(title_tokens);
    } else {
      item.tokens.reserve(title_count + content_tokens.size());
      item.tokens.insert(item.tokens.end(), std::make_move_iterator(title_tokens.begin()),
                         std::make_move_iterator(title_tokens.end()));
      item.tokens.insert(item.tokens.end(), std::make_move_iterator(content_tokens.begin()),
                         std::make_move_iterator(content_tokens.end()));
    }
    const std::span<const std::string> all(item.tokens);
    item.terms = term_counts(all.first(title_count), all.subspan(title_count));
    // Tokens split at ASCII white space, so a content no longer than what a reader takes
    // (bytes bound characters) gives the tokens the reader would make of it again: the
    // learnable terms with their counts, in first-seen order, teach what they would.
    if (doc.content.size() <= query_intel::QueryIntelligence::kObservedContentChars) {
      item.learn_terms = true;
      for (uint32_t t = 0; t < item.terms.size(); ++t) {
        if (query_intel::QueryIntelligence::learnable(item.terms[t].first)) item.learnable_terms.push_back(t);
      }
    } else {
      item.learnable = query_intel::QueryIntelligence::learnable_tokens(doc.title, doc.content);
    }
    item.quality = quality_score(doc);
    item.authority = ml_ranker::domain_authority(doc.url);
    item.doc = PackedDocument::make(doc);
  };
  if (docs.size() < 2) {
    for (size_t i = 0; i < docs.size(); ++i) prepare(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, docs.size(), 8), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) prepare(i);
    });
  }
  std::vector<const std::vector<uint32_t>*> grams(out.items_.size());
  for (size_t i = 0; i < grams.size(); ++i) grams[i] = &out.items_[i].grams;
  out.grams_ = TrigramIndex::group_windows(grams);
  for (PreparedDocuments::Item& item : out.items_) std::vector<uint32_t>().swap(item.grams);
  return out;
}

void SearchEngine::add_prepared(PreparedDocuments&& docs, Replace replace) {
  Impl& m = *impl_;
  bool changed = false;
  // Each item's slot for the trigram lists, which take the whole batch at the end.
  std::vector<uint32_t> slot_of_item(docs.items_.size(), TrigramIndex::kNoSlot);
  // The documents in their slots whose postings, vocabulary and rows are still to add:
  // added together, on several threads, once no document before them is left to place.
  std::vector<Placed> placed;
  placed.reserve(docs.items_.size());
  for (size_t at = 0; at < docs.items_.size(); ++at) {
    PreparedDocuments::Item& item = docs.items_[at];
    // Equal apart from the page rank, which only recalculate_pagerank sets: nothing to do.
    const uint32_t url_hash = HashSlots::hash(item.doc->url());
    const uint32_t found = m.slot_of_url(item.doc->url(), url_hash);
    if (found != HashSlots::kNone && m.slots[found].doc->same_except_rank(*item.doc)) continue;
    changed = true;
    uint32_t slot;
    if (found != HashSlots::kNone) {
      // The old version's postings go now: those of the documents before it first.
      add_runtime_now(m, docs.items_, placed);
      slot = found;
      m.remove_runtime(slot);
      m.hex_runs.replaced(slot);
      m.vocabulary_stale = true;  // the old version's words stay learnt until relearnt
    } else {
      slot = uint32_t(m.slots.size());
      m.slots.emplace_back();
      m.slot_of.insert(url_hash, slot);
      ++m.live;
    }
    DocSlot& s = m.slots[slot];
    s.rank = m.ranks_for_change()[slot] = item.doc->page_rank();
    s.raw_title = item.raw_title;
    s.ascii_title = item.ascii_title;
    s.raw_content = item.raw_content;
    s.ascii_content = item.ascii_content;
    s.set_folded(std::move(item.folded_title), std::move(item.folded_content));
    s.quality = item.quality;
    s.authority_level = DocSlot::level_of(item.authority);
    s.crawled = crawled_code(item.doc->last_crawled());
    m.set_document(slot, std::move(item.doc));
    m.hex_runs.add(slot, item.hex_runs);
    slot_of_item[at] = slot;
    placed.push_back({uint32_t(at), slot, uint32_t(m.slots.size())});
    // Rebuilt now: finish_pass only has work once a replacement left something stale,
    // and it rebuilds from the slots, so what the documents before it add goes first.
    if (replace == Replace::kRebuildNow && (m.vocabulary_stale || m.graph_stale)) {
      add_runtime_now(m, docs.items_, placed);
      m.finish_pass();
    }
    m.indexed_docs = m.live;
  }
  // The rest of the batch at once on the pool: the trigram lists (in parts by window),
  // the hex runs' keys (they only read the slots' texts, set above), the postings (in
  // parts by term), the vocabulary and the rows; none shares state with another. The
  // lock holder only waits.
  on_pool([&](tbb::task_group& tasks) {
    tasks.run([&m] {
      m.hex_runs.settle([&m](uint32_t slot, std::string& scratch) {
        const DocSlot& s = m.slots[slot];
        HexRunIndex::Texts t;
        if (!s.doc) return t;
        const text::Folded title = s.title(), content = s.content(scratch);
        t.title = title.text;
        t.lower_title = title.raw_ascii;
        t.content = content.text;
        t.lower_content = content.raw_ascii;
        return t;
      });
    });
    tasks.run([&m, &docs, &slot_of_item] { m.trigrams.add_grouped(docs.grams_, slot_of_item); });
    add_runtime(m, docs.items_, placed, tasks);
  });
  if (changed) m.cache.clear();
}

bool SearchEngine::remove_document(std::string_view url) {
  Impl& m = *impl_;
  const uint32_t url_hash = HashSlots::hash(url);
  const uint32_t slot = m.slot_of_url(url, url_hash);
  if (slot == HashSlots::kNone) return false;
  m.remove_runtime(slot);
  m.hex_runs.replaced(slot);
  m.slot_of.erase(url_hash, slot);
  DocSlot& s = m.slots[slot];
  m.set_document(slot, DocumentRef());
  m.clear_embedding(slot);
  s.folded.reset();
  s.raw_title = s.ascii_title = s.raw_content = s.ascii_content = false;
  s.crawled = 0;
  --m.live;
  m.indexed_docs = m.live;
  m.vocabulary_stale = m.graph_stale = true;
  m.cache.clear();
  return true;
}

void SearchEngine::finish_pass() { impl_->finish_pass(); }

void SearchEngine::add_link(std::string_view from_url, std::string_view to_url, double weight) {
  Impl& m = *impl_;
  weight = finite_score(weight);
  m.pagerank.add_link(from_url, to_url, weight);
  m.slot_of_page.resize(m.pagerank.page_count(), HashSlots::kNone);
  auto it = m.links.find(from_url);
  if (it == m.links.end()) it = m.links.emplace(std::string(from_url), std::vector<std::pair<std::string, double>>{}).first;
  it->second.emplace_back(std::string(to_url), weight);
  m.cache.clear();
}

void SearchEngine::recalculate_pagerank() {
  Impl& m = *impl_;
  m.finish_pass();
  // A graph without links ranks every page alike: no vector of ranks to build.
  const std::optional<double> uniform = m.pagerank.uniform_rank();
  const std::vector<double> ranks = uniform ? std::vector<double>() : m.pagerank.ranks_by_page();
  const size_t pages = uniform ? m.pagerank.page_count() : ranks.size();
  std::vector<double>& by_slot = m.ranks_for_change();
  for (size_t page = 0; page < pages && page < m.slot_of_page.size(); ++page) {
    const uint32_t slot = m.slot_of_page[page];
    if (slot != HashSlots::kNone && m.slots[slot].doc) {
      m.slots[slot].rank = by_slot[size_t(slot)] = finite_score(uniform ? *uniform : ranks[page]);
    }
  }
  // Embeddings depend on a document's title and content alone: re-adding every document
  // would make the same ones.
  m.cache.clear();
#if defined(__GLIBC__)
  // The end of a pass: its batches' passing room (tokens, windows, folded copies, the
  // lists' old blocks) lies freed between the documents' blocks, about a twelfth of the
  // text at 200,000 block documents, and stays resident unless given back. Once a pass,
  // about 2 ms at that size.
  malloc_trim(0);
#endif
}

void SearchEngine::set_sap_domain_scores(std::unordered_map<std::string, double> scores) {
  for (auto& [domain, score] : scores) score = finite_score(score);
  impl_->sap_domain_scores = std::move(scores);
  impl_->cache.clear();
}

SearchSnapshot SearchEngine::snapshot() const {
  const Impl& m = *impl_;
  SearchSnapshot out;
  out.generated_ms = text::wall_ms_or_zero();
  out.documents.reserve(m.live);
  for (uint32_t slot = 0; slot < m.slots.size(); ++slot) {
    if (!m.slots[slot].doc) continue;
    out.documents.push_back(m.slots[slot].doc->unpack());
    out.documents.back().page_rank = m.rank(slot);
  }
  std::sort(out.documents.begin(), out.documents.end(),
            [](const Document& a, const Document& b) { return a.url < b.url; });
  for (const auto& [from, list] : m.links) {
    for (const auto& [to, weight] : list) out.links.push_back({from, to, weight});
  }
  std::stable_sort(out.links.begin(), out.links.end(), [](const LinkSnapshot& a, const LinkSnapshot& b) {
    return a.from_url != b.from_url ? a.from_url < b.from_url : a.to_url < b.to_url;
  });
  out.sap_domain_scores = m.sap_domain_scores;
  return out;
}

SharedSnapshot SearchEngine::share_snapshot() const {
  const Impl& m = *impl_;
  SharedSnapshot out;
  out.generated_ms = text::wall_ms_or_zero();
  out.chunks.assign(m.chunks.begin(), m.chunks.end());
  out.page_ranks = m.ranks;  // one per slot: every new slot gets its rank
  for (const auto& [from, list] : m.links) {
    for (const auto& [to, weight] : list) out.links.push_back({from, to, weight});
  }
  out.sap_domain_scores = m.sap_domain_scores;
  return out;
}

size_t SearchEngine::document_count() const { return impl_->live; }
size_t SearchEngine::indexed_docs() const { return impl_->indexed_docs; }

std::optional<Document> SearchEngine::document(std::string_view url) const {
  const DocSlot* s = impl_->find(url);
  if (!s) return std::nullopt;
  Document doc = s->doc->unpack();
  doc.page_rank = impl_->rank(uint32_t(s - impl_->slots.data()));
  return doc;
}

std::vector<std::pair<std::string, double>> SearchEngine::links_from(std::string_view from_url) const {
  auto it = impl_->links.find(from_url);
  if (it == impl_->links.end()) return {};
  return it->second;
}

uint32_t SearchEngine::term_count(std::string_view term, std::string_view url) const {
  const Impl& m = *impl_;
  const uint32_t slot = m.slot_of_url(url, HashSlots::hash(url));
  auto t = m.index.find(term);
  if (slot == HashSlots::kNone || t == m.index.end()) return 0;
  return t->second.count_of(slot);
}

size_t SearchEngine::cache_entries() const { return impl_->cache.size(); }

}  // namespace vesk_search
