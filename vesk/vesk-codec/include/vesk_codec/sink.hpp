// Sink: the growable output buffer every writer appends to. It writes into a caller's
// byte vector, growing it geometrically and trimming it to the written length at the end
// (the destructor or finish()), so the hot path is a bounds check and a store.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vesk_codec {

class Sink {
 public:
  // Appends after the vector's current contents.
  explicit Sink(std::vector<uint8_t>& out) : out_(out), len_(out.size()) {}
  ~Sink() { finish(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Trims the vector to what was written. Idempotent.
  void finish() { out_.resize(len_); }

  size_t size() const noexcept { return len_; }

  // Returns room for `n` bytes at the end; commit(n') with n' <= n afterwards.
  uint8_t* reserve(size_t n) {
    if (len_ + n > out_.size()) [[unlikely]] grow(n);
    return out_.data() + len_;
  }
  void commit(size_t n) noexcept { len_ += n; }

  void put(uint8_t b) {
    if (len_ + 1 > out_.size()) [[unlikely]] grow(1);
    out_[len_++] = b;
  }
  void put(const void* p, size_t n) {
    if (len_ + n > out_.size()) [[unlikely]] grow(n);
    if (n != 0) std::memcpy(out_.data() + len_, p, n);
    len_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  // Out of line, so the checks above stay small enough to inline everywhere.
  [[gnu::noinline]] void grow(size_t n) {
    size_t want = len_ + n;
    size_t next = out_.size() * 2;
    if (next < 256) next = 256;
    // Room the vector already holds is used up before it is reallocated.
    if (want <= out_.capacity() && next > out_.capacity()) next = out_.capacity();
    out_.resize(next > want ? next : want);
  }
  std::vector<uint8_t>& out_;
  size_t len_;
};

}  // namespace vesk_codec
