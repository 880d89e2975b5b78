// SecretBytes: a byte string that holds secret material (seeds, secret keys) and is
// overwritten with zeros whenever it lets go of its buffer. A value type; not
// thread-safe (one owner at a time).
#pragma once

#include <utility>

#include "vesk_core/bytes.hpp"

namespace vesk_sqisign {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(vesk_core::ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(size_t size) : bytes_(size, 0) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  // Moving hands the buffer over; nothing is left behind to wipe.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const noexcept { return bytes_.data(); }
  uint8_t* data() noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  vesk_core::ByteSpan span() const noexcept { return bytes_; }
  vesk_core::MutByteSpan mut_span() noexcept { return bytes_; }
  operator vesk_core::ByteSpan() const noexcept { return bytes_; }

 private:
  void wipe() noexcept {
    vesk_core::secure_wipe(bytes_);
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  vesk_core::Bytes bytes_;
};

}  // namespace vesk_sqisign
