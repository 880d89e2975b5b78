// The index file's writer (by hand, for speed: one pass over shared documents) and
// reader (the record descriptors below), and the checkpoint text.
#include "vesk_search/index_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "vesk_codec/codec.hpp"
#include "vesk_codec/error.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/json_text.hpp"
#include "vesk_core/atomic_file.hpp"
#include "engine_text.hpp"

namespace vesk_search {
namespace {

// A JSON number, double precision: unlike the general f64 codec, null is a type error
// (non-finite values are written as null and then do not read back).
struct NumberF64 : vesk_codec::F64 {
  static bool json_read(vesk_codec::JsonReader& r, double& v) {
    if (r.peek() == 'n') return vesk_codec::detail::json_type_error(r, "f64");
    return vesk_codec::F64::json_read(r, v);
  }
};

// The file's top level as read: the score map keyed in byte order (a repeated key keeps
// the later value).
struct SnapshotWire {
  uint32_t version = 0;
  uint64_t generated_ms = 0;
  std::vector<Document> documents;
  std::vector<LinkSnapshot> links;
  std::map<std::string, double> sap_domain_scores;
};

}  // namespace

constexpr auto vesk_codec_describe(vesk_codec::Tag<Document>) {
  using namespace vesk_codec;
  using T = Document;
  constexpr auto kMay = Presence::OptionalNamed;
  return record<T>("Document", field<&T::id, Text>("id"), field<&T::url, Text>("url"),
                   field<&T::title, Text>("title"), field<&T::content, Text>("content"),
                   field<&T::meta_description, Optional<Text>>("meta_description", kMay),
                   field<&T::language, Optional<Text>>("language", kMay),
                   field<&T::category, Optional<Text>>("category", kMay),
                   field<&T::page_rank, NumberF64>("page_rank"),
                   field<&T::readability_score, NumberF64>("readability_score"),
                   field<&T::word_count, U64>("word_count"),
                   field<&T::last_crawled, Optional<U64>>("last_crawled", kMay),
                   field<&T::content_hash, Text>("content_hash"));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<LinkSnapshot>) {
  using namespace vesk_codec;
  using T = LinkSnapshot;
  return record<T>("LinkSnapshot", field<&T::from_url, Text>("from_url"), field<&T::to_url, Text>("to_url"),
                   field<&T::weight, NumberF64>("weight"));
}

namespace {

constexpr auto vesk_codec_describe(vesk_codec::Tag<SnapshotWire>) {
  using namespace vesk_codec;
  using T = SnapshotWire;
  return record<T>("SearchSnapshot", field<&T::version, U32>("version"),
                   field<&T::generated_ms, U64>("generated_ms"),
                   field<&T::documents, List<Nested>>("documents"), field<&T::links, List<Nested>>("links"),
                   field<&T::sap_domain_scores, MapOf<Text, NumberF64>>("sap_domain_scores"));
}

// A piece of the file's text, in a buffer that grows geometrically and is never
// zero-filled: every byte up to the size is written before it is read, so the room ahead
// costs no pass over memory (a vector's resize had cleared each piece's whole capacity).
class Piece {
 public:
  Piece() = default;
  // A piece moved from is empty, with no buffer.
  Piece(Piece&& o) noexcept
      : bytes_(std::move(o.bytes_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  Piece& operator=(Piece&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Capacity for at least n bytes in all.
  void reserve(size_t n) {
    if (n > capacity_) regrow(n);
  }
  // Room for n bytes past the end; commit(n') with n' <= n afterwards.
  uint8_t* room(size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      regrow(std::max(capacity_ * 2, size_ + n));
    return bytes_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }

 private:
  [[gnu::noinline]] void regrow(size_t capacity) {
    capacity = std::max<size_t>(capacity, 4096);
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0, capacity_ = 0;
};

// The pretty layout, written straight into a piece. A document's keys, with the
// punctuation and indentation around them, go out as one constant each.
class IndexWriter {
 public:
  explicit IndexWriter(Piece& out) : out_(out) {}

  // Keys are plain ASCII names.
  void key(int depth, std::string_view k) {
    const size_t indent = size_t(depth) * 2;
    uint8_t* o = out_.room(indent + k.size() + 4);
    std::memset(o, ' ', indent);
    o[indent] = '"';
    std::memcpy(o + indent + 1, k.data(), k.size());
    std::memcpy(o + indent + 1 + k.size(), "\": ", 3);
    out_.commit(indent + k.size() + 4);
  }
  // Escaped a chunk at a time, so the room asked for stays small whatever the text.
  void text(std::string_view s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* const end = p + s.size();
    size_t take = std::min<size_t>(s.size(), kChunk);
    uint8_t* o0 = out_.room(vesk_codec::json_escape_room(take) + 2);
    o0[0] = '"';
    uint8_t* o = vesk_codec::json_escape_into(o0 + 1, p, take);
    p += take;
    while (p < end) {
      out_.commit(size_t(o - o0));
      take = std::min<size_t>(size_t(end - p), kChunk);
      o0 = out_.room(vesk_codec::json_escape_room(take) + 1);
      o = vesk_codec::json_escape_into(o0, p, take);
      p += take;
    }
    *o++ = '"';
    out_.commit(size_t(o - o0));
  }
  template <class Text>
  void opt_text(const std::optional<Text>& s) {
    if (s) text(*s);
    else raw("null");
  }
  void u64(uint64_t v) {
    char* o = reinterpret_cast<char*>(out_.room(24));
    out_.commit(size_t(std::to_chars(o, o + 24, v).ptr - o));
  }
  void f64(double v) {
    if (!std::isfinite(v)) {
      raw("null");
      return;
    }
    char* o = reinterpret_cast<char*>(out_.room(40));
    out_.commit(vesk_codec::format_json_f64(v, o));
  }
  void raw(std::string_view s) {
    std::memcpy(out_.room(s.size()), s.data(), s.size());
    out_.commit(s.size());
  }
  // A constant: its length known here, so the copy is a few moves.
  template <size_t N>
  void raw(const char (&s)[N]) {
    std::memcpy(out_.room(N - 1), s, N - 1);
    out_.commit(N - 1);
  }

  // A Document or a DocumentView: the same fields by the same names.
  template <class Doc>
  void document(const Doc& d, double page_rank) {
    raw("    {\n      \"id\": "), text(d.id);
    raw(",\n      \"url\": "), text(d.url);
    raw(",\n      \"title\": "), text(d.title);
    raw(",\n      \"content\": "), text(d.content);
    raw(",\n      \"meta_description\": "), opt_text(d.meta_description);
    raw(",\n      \"language\": "), opt_text(d.language);
    raw(",\n      \"category\": "), opt_text(d.category);
    raw(",\n      \"page_rank\": "), f64(page_rank);
    raw(",\n      \"readability_score\": "), f64(d.readability_score);
    raw(",\n      \"word_count\": "), u64(d.word_count);
    raw(",\n      \"last_crawled\": ");
    if (d.last_crawled) u64(*d.last_crawled);
    else raw("null");
    raw(",\n      \"content_hash\": "), text(d.content_hash), raw("\n    }");
  }

  void link(const LinkSnapshot& l) {
    raw("    {\n      \"from_url\": "), text(l.from_url);
    raw(",\n      \"to_url\": "), text(l.to_url);
    raw(",\n      \"weight\": "), f64(l.weight), raw("\n    }");
  }

 private:
  static constexpr size_t kChunk = 4096;
  Piece& out_;
};

template <class Doc>
size_t estimate_size(const Doc& d) {
  return 400 + d.id.size() + d.url.size() + d.title.size() + d.content.size() + d.content_hash.size() +
         (d.meta_description ? d.meta_description->size() : 0) + (d.language ? d.language->size() : 0) +
         (d.category ? d.category->size() : 0);
}

// Documents come as a count and an accessor ((i, scratch) -> (document, page rank); a
// view may keep its content in scratch) already in url order; links sorted.
// The file's text in pieces, in order: the head, the documents a piece at a time, the
// tail. Up to kAhead pieces of documents are written ahead on their own threads while
// the caller takes the earlier ones, so a caller that saves them overlaps the writing
// with the encoding. The first pieces are short, so the disk starts early, and the
// buffers of pieces taken are handed back to later ones (no fresh pages to fault in for
// every piece). The pieces joined are the same text whatever their cut.
template <class DocAt>
class PieceEncoder {
 public:
  PieceEncoder(uint64_t generated_ms, size_t n_docs, DocAt doc_at, const std::vector<LinkSnapshot>& links,
               const std::unordered_map<std::string, double>& scores)
      : generated_ms_(generated_ms), n_docs_(n_docs), doc_at_(std::move(doc_at)), links_(links), scores_(scores) {
    // Pieces of kFirstDocs, twice that, ... up to kDocsPerPiece documents.
    for (size_t begin = 0, size = kFirstDocs; begin < n_docs_; begin += size, size = std::min(2 * size, kDocsPerPiece))
      bounds_.push_back(begin);
    bounds_.push_back(n_docs_);
    pieces_.resize(bounds_.size() - 1);
    for (size_t i = 0; i < pieces_.size() && i < kAhead; ++i) launch(i);
  }
  PieceEncoder(const PieceEncoder&) = delete;
  PieceEncoder& operator=(const PieceEncoder&) = delete;
  ~PieceEncoder() {
    // Pieces still being written use this object: wait for them.
    for (auto& p : pieces_)
      if (p.valid()) p.wait();
  }

  // Bytes of the documents' part, about (for reserving).
  size_t estimate() const {
    size_t room = 0;
    std::string scratch;
    for (size_t i = 0; i < n_docs_; ++i) room += estimate_size(doc_at_(i, scratch).first);
    return room + room / 8 + 256 + links_.size() * 128 + scores_.size() * 64;
  }

  // The next piece; false after the tail. `piece`'s buffer goes to a later piece.
  bool next(Piece& piece) {
    if (stage_ >= 2 && stage_ <= pieces_.size() + 1) give_back(std::move(piece));  // a documents' piece
    piece.clear();
    if (stage_ == 0) {
      head(piece);
    } else if (stage_ <= pieces_.size()) {
      const size_t i = stage_ - 1;
      piece = pieces_[i].get();
      if (i + kAhead < pieces_.size()) launch(i + kAhead);
    } else if (stage_ == pieces_.size() + 1) {
      tail(piece);
    } else {
      return false;
    }
    ++stage_;
    return true;
  }

 private:
  static constexpr size_t kFirstDocs = 512;
  // About 2 MB of block documents: the buffers in flight stay few pages to fault in, and a
  // piece is still in the cache when the writer copies it into the page cache.
  static constexpr size_t kDocsPerPiece = 2048;
  static constexpr size_t kAhead = 4;

  void give_back(Piece&& buffer) {
    std::lock_guard lock(spare_mu_);
    if (spare_.size() < kAhead) spare_.push_back(std::move(buffer));
  }
  Piece take_spare() {
    std::lock_guard lock(spare_mu_);
    if (spare_.empty()) return {};
    Piece b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }

  void launch(size_t i) {
    pieces_[i] = std::async(std::launch::async, [this, i] {
      const size_t begin = bounds_[i], end = bounds_[i + 1];
      // Room for the piece guessed from its first document (at most 64 MiB ahead), not
      // measured over all of them: reading each one's content an extra time (a
      // compressed one decompressed) cost more than the text growing now and then.
      Piece part = take_spare();
      std::string scratch;
      const size_t first = begin < end ? estimate_size(doc_at_(begin, scratch).first) : 0;
      constexpr size_t kMostAhead = size_t{64} << 20;
      part.reserve(std::min(kMostAhead / (end - begin + 1), first + first / 4) * (end - begin));
      IndexWriter w(part);
      for (size_t d = begin; d < end; ++d) {
        auto [doc, rank] = doc_at_(d, scratch);
        if (d > 0) w.raw(",\n");
        w.document(doc, rank);
      }
      return part;
    });
  }

  void head(Piece& out) const {
    IndexWriter w(out);
    w.raw("{\n");
    w.key(1, "version"), w.u64(1), w.raw(",\n");
    w.key(1, "generated_ms"), w.u64(generated_ms_), w.raw(",\n");
    w.key(1, "documents");
    w.raw(n_docs_ == 0 ? "[],\n" : "[\n");
  }

  void tail(Piece& out) const {
    IndexWriter w(out);
    if (n_docs_ != 0) w.raw("\n  ],\n");
    w.key(1, "links");
    if (links_.empty()) {
      w.raw("[],\n");
    } else {
      w.raw("[\n");
      for (size_t i = 0; i < links_.size(); ++i) {
        if (i > 0) w.raw(",\n");
        w.link(links_[i]);
      }
      w.raw("\n  ],\n");
    }
    w.key(1, "sap_domain_scores");
    if (scores_.empty()) {
      w.raw("{}\n}");
    } else {
      w.raw("{\n");
      bool first = true;
      for (const auto& [host, score] : scores_) {
        if (!first) w.raw(",\n");
        first = false;
        w.raw("    ");
        w.text(host);
        w.raw(": ");
        w.f64(score);
      }
      w.raw("\n  }\n}");
    }
  }

  uint64_t generated_ms_;
  size_t n_docs_;
  DocAt doc_at_;
  const std::vector<LinkSnapshot>& links_;
  const std::unordered_map<std::string, double>& scores_;
  std::vector<size_t> bounds_;  // the pieces' first documents, then the count
  std::vector<std::future<Piece>> pieces_;
  std::mutex spare_mu_;
  std::vector<Piece> spare_;  // buffers of pieces taken
  size_t stage_ = 0;
};

template <class DocAt>
std::string encode_whole(PieceEncoder<DocAt>& pieces) {
  std::string out;
  Piece piece;
  out.reserve(pieces.estimate());
  while (pieces.next(piece)) out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return out;
}

void sort_links(std::vector<LinkSnapshot>& links) {
  std::stable_sort(links.begin(), links.end(), [](const LinkSnapshot& a, const LinkSnapshot& b) {
    return a.from_url != b.from_url ? a.from_url < b.from_url : a.to_url < b.to_url;
  });
}

}  // namespace

std::string encode_index_file(const SearchSnapshot& snapshot) {
  auto doc_at = [&](size_t i, std::string&) {
    return std::pair<const Document&, double>(snapshot.documents[i], snapshot.documents[i].page_rank);
  };
  PieceEncoder<decltype(doc_at)> pieces(snapshot.generated_ms, snapshot.documents.size(), doc_at, snapshot.links,
                                        snapshot.sap_domain_scores);
  return encode_whole(pieces);
}

namespace {

struct SharedEntry {
  uint64_t key;
  const PackedDocument* doc;
  double rank;
};

// A document's numbers and the start of its texts (the id, then the URL).
inline void prefetch_url(const PackedDocument* d) {
  __builtin_prefetch(d);
  __builtin_prefetch(reinterpret_cast<const char*>(d) + 64);
}

// The snapshot's documents in URL order.
std::vector<SharedEntry> sorted_documents(const SharedSnapshot& snapshot) {
  // The engine hands its slots over in its own order; sorted here, outside its lock. URLs
  // share long prefixes ("ormek://block/"), so each carries the 8 bytes after the common
  // prefix as a number and only equal keys compare the texts. Each document is a heap
  // block of its own, mostly out of cache: the pass over them runs on every core, their
  // blocks asked for a few entries ahead, and reads each URL once. The prefix is guessed
  // from a sample and checked on every URL while its key is taken; when some URL does not
  // share it (the sample missed it), the exact one is found and the keys taken again.
  using Entry = SharedEntry;
  std::vector<Entry> docs;
  size_t slot = 0;
  for (const auto& chunk : snapshot.chunks) {
    for (const auto& doc : *chunk) {
      if (doc) docs.push_back({0, doc.get(), slot < snapshot.page_ranks->size() ? (*snapshot.page_ranks)[slot] : 0.0});
      ++slot;
    }
  }
  if (docs.empty()) return docs;
  constexpr size_t kAheadDocs = 8;
  constexpr size_t kGrain = 4096;
  constexpr size_t kSample = 64;
  const std::string_view first = docs[0].doc->url();
  auto shared_with_first = [&](size_t c, std::string_view b) {
    const size_t n = std::min(c, b.size());
    size_t k = 0;
    while (k < n && first[k] == b[k]) ++k;
    return k;
  };
  size_t common = first.size();
  for (size_t j = 1; j <= kSample; ++j) common = shared_with_first(common, docs[(docs.size() - 1) * j / kSample].doc->url());
  // The keys at `common`; false when some URL does not begin with the first's `common` bytes.
  auto take_keys = [&]() {
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, docs.size(), kGrain), true,
        [&](const tbb::blocked_range<size_t>& r, bool ok) {
          for (size_t i = r.begin(); i < r.end(); ++i) {
            if (i + kAheadDocs < r.end()) prefetch_url(docs[i + kAheadDocs].doc);
            Entry& e = docs[i];
            const std::string_view u = e.doc->url();
            ok = ok && u.size() >= common && std::memcmp(u.data(), first.data(), common) == 0;
            e.key = 0;
            for (size_t k = 0; k < 8; ++k) e.key = e.key << 8 | (common + k < u.size() ? uint8_t(u[common + k]) : 0);
          }
          return ok;
        },
        [](bool a, bool b) { return a && b; });
  };
  if (!take_keys()) {
    // The common prefix: the shortest of each range's, against the first URL.
    common = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, docs.size(), kGrain), common,
        [&](const tbb::blocked_range<size_t>& r, size_t c) {
          for (size_t i = r.begin(); i < r.end(); ++i) {
            if (i + kAheadDocs < r.end()) prefetch_url(docs[i + kAheadDocs].doc);
            c = shared_with_first(c, docs[i].doc->url());
          }
          return c;
        },
        [](size_t a, size_t b) { return std::min(a, b); });
    take_keys();
  }
  // URLs are distinct, so the order is total and any sort gives the same one.
  tbb::parallel_sort(docs.begin(), docs.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.doc->url() < b.doc->url();
  });
  return docs;
}

// Calls fn with the snapshot's pieces, ready to be taken.
template <class Fn>
auto with_pieces(const SharedSnapshot& snapshot, Fn&& fn) {
  const std::vector<SharedEntry> docs = sorted_documents(snapshot);
  std::vector<LinkSnapshot> links = snapshot.links;
  sort_links(links);
  // The view's content may be in `scratch`: good until the next call with it. Documents
  // are read in order, each one's block asked for a few documents ahead, its content
  // when the block is there.
  auto doc_at = [&](size_t i, std::string& scratch) {
    if (i + 8 < docs.size()) prefetch_url(docs[i + 8].doc);
    if (i + 4 < docs.size()) __builtin_prefetch(docs[i + 4].doc->stored_content().data());
    return std::pair<DocumentView, double>(docs[i].doc->view(scratch), docs[i].rank);
  };
  PieceEncoder<decltype(doc_at)> pieces(snapshot.generated_ms, docs.size(), doc_at, links, snapshot.sap_domain_scores);
  return fn(pieces);
}

}  // namespace

std::string encode_index_file(const SharedSnapshot& snapshot) {
  return with_pieces(snapshot, [](auto& pieces) { return encode_whole(pieces); });
}

vesk_core::Result<SearchSnapshot, std::string> decode_index_file(std::string_view text) {
  auto wire = vesk_codec::from_json<SnapshotWire>(text);
  if (!wire) return vesk_core::Err(wire.error().message);
  SearchSnapshot out;
  out.version = wire->version;
  out.generated_ms = wire->generated_ms;
  out.documents = std::move(wire->documents);
  out.links = std::move(wire->links);
  out.sap_domain_scores.reserve(wire->sap_domain_scores.size());
  for (auto& [host, score] : wire->sap_domain_scores) out.sap_domain_scores.emplace(host, score);
  return out;
}

vesk_core::Result<void, std::string> save_index_file(const std::filesystem::path& file,
                                                     const SharedSnapshot& snapshot) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return vesk_core::Err("create dir " + file.parent_path().string() + ": " + ec.message());
  }
  // Each piece is written while the next ones are encoded.
  auto written = with_pieces(snapshot, [&](auto& pieces) {
    Piece piece;
    return vesk_core::write_file_atomic_pieces(file, [&](vesk_core::ByteSpan& out) {
      if (!pieces.next(piece)) return false;
      out = vesk_core::ByteSpan(piece.data(), piece.size());
      return true;
    });
  });
  if (!written) return vesk_core::Err(written.error().message);
  return {};
}

vesk_core::Result<SearchSnapshot, std::string> load_index_file(const std::filesystem::path& file) {
  auto bytes = vesk_core::read_file(file);
  if (!bytes) return vesk_core::Err(bytes.error().message);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!vesk_codec::valid_utf8(bytes->data(), bytes->size())) {
    return vesk_core::Err(vesk_codec::utf8_error_text(text));
  }
  return decode_index_file(text);
}

std::string encode_checkpoint(uint64_t height) { return std::to_string(height); }

std::optional<uint64_t> decode_checkpoint(std::string_view text) {
  text = text::trim_white(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vesk_search
