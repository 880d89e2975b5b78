#include <lz4.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "vesk_search/engine.hpp"

namespace vesk_search {
namespace {

// Contents shorter than this are kept as they are: LZ4 finds little to take in them.
constexpr size_t kPackFrom = 64;

// The LZ4 block of `content`, made in `out`, when it is at most seven eighths of its
// length; else empty.
std::string_view packed(std::string_view content, std::string& out) {
  if (content.size() < kPackFrom || content.size() > size_t(LZ4_MAX_INPUT_SIZE)) return {};
  const int room = int(content.size() - content.size() / 8);
  if (out.size() < size_t(room)) out.resize(size_t(room));
  const int n = LZ4_compress_default(content.data(), out.data(), int(content.size()), room);
  if (n <= 0) return {};  // it would not fit in the room: kept as it is
  return std::string_view(out.data(), size_t(n));
}

}  // namespace

DocumentRef PackedDocument::make(const Document& d) {
  // Blocks are made in a buffer of the thread's own (one made per document would leave
  // the heap holed), but not for a large content: the thread would keep that much room.
  static thread_local std::string made;
  std::string made_large;
  const std::string_view block = packed(d.content, d.content.size() <= (size_t(1) << 20) ? made : made_large);
  const std::string_view texts[kParts] = {
      d.id,
      d.url,
      d.title,
      block.empty() ? std::string_view(d.content) : block,
      d.meta_description ? std::string_view(*d.meta_description) : std::string_view(),
      d.language ? std::string_view(*d.language) : std::string_view(),
      d.category ? std::string_view(*d.category) : std::string_view(),
      d.content_hash,
  };
  uint64_t total = 0;
  for (std::string_view t : texts) total += t.size();
  if (total > UINT32_MAX) throw std::length_error("document texts past 4 GiB");
  void* at = ::operator new(sizeof(PackedDocument) + size_t(total));
  return DocumentRef(new (at) PackedDocument(d, texts, !block.empty()));
}

PackedDocument::PackedDocument(const Document& d, const std::string_view (&texts)[kParts], bool packed)
    : page_rank_(d.page_rank), readability_score_(d.readability_score), word_count_(d.word_count) {
  if (packed) {
    present_ |= kPackedContentBit;
    content_size_ = uint32_t(d.content.size());
  }
  char* out = reinterpret_cast<char*>(this + 1);
  uint32_t at = 0;
  for (size_t p = 0; p < kParts; ++p) {
    if (!texts[p].empty()) std::memcpy(out + at, texts[p].data(), texts[p].size());
    at += uint32_t(texts[p].size());
    ends_[p] = at;
  }
  if (d.meta_description) present_ |= 1u << kMeta;
  if (d.language) present_ |= 1u << kLanguage;
  if (d.category) present_ |= 1u << kCategory;
  if (d.last_crawled) {
    present_ |= kLastCrawledBit;
    last_crawled_ = *d.last_crawled;
  }
}

std::string_view PackedDocument::unpack_content(std::string& scratch) const {
  const std::string_view block = part(kContent);
  scratch.resize(content_size_);
  const int n = LZ4_decompress_safe(block.data(), scratch.data(), int(block.size()), int(content_size_));
  // The block was made here from a content of that length: anything else is memory gone bad.
  if (n != int(content_size_)) throw std::logic_error("stored content does not decompress");
  return scratch;
}

std::optional<uint64_t> PackedDocument::last_crawled() const {
  return present_ & kLastCrawledBit ? std::optional<uint64_t>(last_crawled_) : std::nullopt;
}

DocumentView PackedDocument::view(std::string& scratch) const {
  DocumentView v;
  v.id = id();
  v.url = url();
  v.title = title();
  v.content = content(scratch);
  v.meta_description = optional_part(kMeta);
  v.language = language();
  v.category = category();
  v.page_rank = page_rank_;
  v.readability_score = readability_score_;
  v.word_count = word_count_;
  v.last_crawled = last_crawled();
  v.content_hash = part(kHash);
  return v;
}

Document PackedDocument::unpack() const {
  auto text = [](std::optional<std::string_view> t) {
    return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
  };
  Document d;
  d.id = id();
  d.url = url();
  d.title = title();
  if (packed_content()) {
    (void)unpack_content(d.content);
  } else {
    d.content = part(kContent);
  }
  d.meta_description = text(optional_part(kMeta));
  d.language = text(language());
  d.category = text(category());
  d.page_rank = page_rank_;
  d.readability_score = readability_score_;
  d.word_count = word_count_;
  d.last_crawled = last_crawled();
  d.content_hash = part(kHash);
  return d;
}

bool PackedDocument::same_except_rank(const PackedDocument& o) const {
  // A content compresses the same way each time: equal blocks, equal contents.
  return std::memcmp(ends_, o.ends_, sizeof ends_) == 0 && present_ == o.present_ &&
         content_size_ == o.content_size_ &&
         readability_score_ == o.readability_score_ && word_count_ == o.word_count_ &&
         last_crawled_ == o.last_crawled_ &&
         (ends_[kParts - 1] == 0 || std::memcmp(bytes(), o.bytes(), ends_[kParts - 1]) == 0);
}

}  // namespace vesk_search
