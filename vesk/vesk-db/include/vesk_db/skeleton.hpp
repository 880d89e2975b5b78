// Skeleton store: an append-only file of fixed-width records addressed by sequence
// number (record i holds sequence base + i). Independent of the key-value engine.
// One owner: append_raw and read_at share the file position and a scratch buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_db/error.hpp"

namespace vesk_db::skeleton {

// Record contract: static constexpr size_t WIDTH; static DbResult<R> decode(ByteSpan)
// given exactly WIDTH bytes. Every encoded record starts with its u64 LE sequence number.
template <class R>
concept SkeletonRecord = requires(vesk_core::ByteSpan b) {
  { R::WIDTH } -> std::convertible_to<size_t>;
  { R::decode(b) } -> std::same_as<DbResult<R>>;
};

namespace detail {
// The untyped file logic; errors are the store's texts.
class RawSkeleton {
 public:
  static DbResult<RawSkeleton> open(const std::filesystem::path& path, uint64_t base, size_t width);
  RawSkeleton(RawSkeleton&& o) noexcept;
  RawSkeleton& operator=(RawSkeleton&& o) noexcept;
  RawSkeleton(const RawSkeleton&) = delete;
  ~RawSkeleton();
  DbResult<uint64_t> append_raw(vesk_core::ByteSpan bytes);
  // Reads record seq into scratch; false when the file holds none.
  DbResult<bool> read_at(uint64_t seq);
  const vesk_core::Bytes& scratch() const { return scratch_; }
  uint64_t base() const { return base_; }
  uint64_t count() const { return count_; }

 private:
  RawSkeleton() = default;
  std::filesystem::path path_;
  vesk_core::Bytes scratch_;
  uint64_t base_ = 0;
  int fd_ = -1;
  uint64_t count_ = 0;
  size_t width_ = 0;
};
}  // namespace detail

template <SkeletonRecord R>
class SkeletonStore {
 public:
  // Creates missing parent directories; cuts a trailing partial record.
  static DbResult<SkeletonStore> open(const std::filesystem::path& path, uint64_t base) {
    auto raw = detail::RawSkeleton::open(path, base, R::WIDTH);
    if (!raw.ok()) return Err(std::move(raw).error());
    return SkeletonStore(std::move(raw).value());
  }
  // Appends whole encoded records whose first carries sequence base + count.
  DbResult<uint64_t> append_raw(vesk_core::ByteSpan bytes) { return raw_.append_raw(bytes); }
  DbResult<std::optional<R>> read_at(uint64_t seq) {
    auto got = raw_.read_at(seq);
    if (!got.ok()) return Err(std::move(got).error());
    if (!*got) return std::optional<R>();
    auto rec = R::decode(raw_.scratch());
    if (!rec.ok()) return Err(std::move(rec).error());
    return std::optional<R>(std::move(rec).value());
  }
  uint64_t base() const { return raw_.base(); }
  uint64_t count() const { return raw_.count(); }

 private:
  explicit SkeletonStore(detail::RawSkeleton raw) : raw_(std::move(raw)) {}
  detail::RawSkeleton raw_;
};

}  // namespace vesk_db::skeleton
