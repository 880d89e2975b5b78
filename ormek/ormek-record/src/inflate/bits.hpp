// Bit readers of the zstd format: a forward little-endian reader for table descriptions
// and a backward reader for Huffman and FSE streams (read from the last byte towards the
// first, starting below the end marker, the highest set bit of the last byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ormek_record::pure::detail {

inline unsigned highbit32(uint32_t v) noexcept { return 31u - unsigned(__builtin_clz(v)); }

inline uint64_t load_partial_le(const uint8_t* p, size_t avail) noexcept {
  if (avail >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < avail; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Forward reader; bits beyond the end read as zero and set overflowed().
class ForwardBits {
 public:
  ForwardBits(const uint8_t* p, size_t n) noexcept : p_(p), n_(n) {}
  // n <= 32.
  uint32_t peek(unsigned n) const noexcept {
    size_t byte = pos_ >> 3;
    if (byte >= n_) return 0;
    uint64_t v = load_partial_le(p_ + byte, n_ - byte) >> (pos_ & 7);
    return uint32_t(v & ((uint64_t{1} << n) - 1));
  }
  void skip(unsigned n) noexcept { pos_ += n; }
  uint32_t read(unsigned n) noexcept {
    uint32_t v = peek(n);
    skip(n);
    return v;
  }
  bool overflowed() const noexcept { return pos_ > n_ * 8; }
  size_t bytes_used() const noexcept { return (pos_ + 7) >> 3; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Backward reader. `consumed` counts bits taken from the top of the 64-bit container;
// the stream is exactly used up when the container holds its first byte and all 64 bits
// are consumed.
class BackwardBits {
 public:
  // False for an empty stream or one whose last byte is 0 (no end marker).
  bool init(const uint8_t* begin, size_t size) noexcept {
    if (size == 0) return false;
    uint8_t last = begin[size - 1];
    if (last == 0) return false;
    start_ = begin;
    if (size >= 8) {
      ptr_ = begin + size - 8;
      std::memcpy(&container_, ptr_, 8);
      consumed_ = 8 - highbit32(last);
    } else {
      ptr_ = begin;
      container_ = load_partial_le(begin, size);
      consumed_ = unsigned(8 - size) * 8 + 8 - highbit32(last);
    }
    return true;
  }

  // Reads n (0..56) bits; bits past the start of the stream read as zero.
  uint64_t read(unsigned n) noexcept {
    uint64_t v = consumed_ >= 64 ? 0 : ((container_ << consumed_) >> 1) >> (63 - n);
    consumed_ += n;
    return v;
  }
  uint64_t peek(unsigned n) const noexcept {
    return consumed_ >= 64 ? 0 : ((container_ << consumed_) >> 1) >> (63 - n);
  }
  // Reads n (0..56) bits when the container is known to hold them (after reload()).
  uint64_t read_fast(unsigned n) noexcept {
    uint64_t v = ((container_ << (consumed_ & 63)) >> 1) >> (63 - n);
    consumed_ += n;
    return v;
  }
  uint64_t peek_fast(unsigned n) const noexcept {
    return ((container_ << (consumed_ & 63)) >> 1) >> (63 - n);
  }
  // Top bits by a precomputed shift (64 - n); only while consumed < 64 is guaranteed.
  uint64_t peek_shift(unsigned shift) const noexcept { return (container_ << consumed_) >> shift; }
  void skip(unsigned n) noexcept { consumed_ += n; }

  // Refills the container; afterwards at least 57 bits are available unless the start of
  // the stream is near.
  void reload() noexcept {
    if (consumed_ > 64) return;  // overflowed: stays so
    if (ptr_ >= start_ + 8) {
      ptr_ -= consumed_ >> 3;
      consumed_ &= 7;
      std::memcpy(&container_, ptr_, 8);
      return;
    }
    if (ptr_ == start_) return;
    size_t nb = consumed_ >> 3;
    if (size_t(ptr_ - start_) < nb) nb = size_t(ptr_ - start_);
    ptr_ -= nb;
    consumed_ -= unsigned(nb * 8);
    std::memcpy(&container_, ptr_, 8);
  }
  // True while a reload gives a full container (the fast paths' condition).
  bool far_from_start() const noexcept { return ptr_ >= start_ + 8; }
  bool overflowed() const noexcept { return consumed_ > 64; }
  bool finished() const noexcept { return ptr_ == start_ && consumed_ == 64; }

  // Raw state, for hot loops that keep it in registers and hand it back afterwards.
  struct Raw {
    const uint8_t* start;
    const uint8_t* ptr;
    uint64_t container;
    unsigned consumed;
  };
  Raw raw() const noexcept { return {start_, ptr_, container_, consumed_}; }
  void set_raw(const Raw& r) noexcept {
    ptr_ = r.ptr;
    container_ = r.container;
    consumed_ = r.consumed;
  }

 private:
  const uint8_t* start_ = nullptr;
  const uint8_t* ptr_ = nullptr;
  uint64_t container_ = 0;
  unsigned consumed_ = 0;
};

}  // namespace ormek_record::pure::detail
