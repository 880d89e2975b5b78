#include <lz4.h>

#include <cstring>
#include <stdexcept>

#include "vesk_search/engine.hpp"

namespace vesk_search {
namespace {

// Contents shorter than this are kept as they are: LZ4 finds little to take in them.
constexpr size_t kPackFrom = 64;

// The LZ4 block of `content` when it is at most seven eighths of its length, else empty.
std::string packed(std::string_view content) {
  if (content.size() < kPackFrom || content.size() > size_t(LZ4_MAX_INPUT_SIZE)) return {};
  const int room = int(content.size() - content.size() / 8);
  std::string out(size_t(room), '\0');
  const int n = LZ4_compress_default(content.data(), out.data(), int(content.size()), room);
  if (n <= 0) return {};  // it would not fit in the room: kept as it is
  out.resize(size_t(n));
  return out;
}

}  // namespace

PackedDocument::PackedDocument(const Document& d)
    : page_rank_(d.page_rank), readability_score_(d.readability_score), word_count_(d.word_count) {
  const std::string block = packed(d.content);
  if (!block.empty()) {
    present_ |= kPackedContentBit;
    content_size_ = uint32_t(d.content.size());
  }
  const std::string_view texts[kParts] = {
      d.id,
      d.url,
      d.title,
      block.empty() ? std::string_view(d.content) : std::string_view(block),
      d.meta_description ? std::string_view(*d.meta_description) : std::string_view(),
      d.language ? std::string_view(*d.language) : std::string_view(),
      d.category ? std::string_view(*d.category) : std::string_view(),
      d.content_hash,
  };
  uint64_t total = 0;
  for (std::string_view t : texts) total += t.size();
  if (total > UINT32_MAX) throw std::length_error("document texts past 4 GiB");
  bytes_ = std::make_unique_for_overwrite<char[]>(size_t(total));
  uint32_t at = 0;
  for (size_t p = 0; p < kParts; ++p) {
    if (!texts[p].empty()) std::memcpy(bytes_.get() + at, texts[p].data(), texts[p].size());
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
         (ends_[kParts - 1] == 0 || std::memcmp(bytes_.get(), o.bytes_.get(), ends_[kParts - 1]) == 0);
}

}  // namespace vesk_search
