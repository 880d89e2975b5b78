// Test support for the artifact store: a private temporary base directory, removed after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ormek_api/dezuro.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_api::dezuro::test {

// Gives each test its own directory that exists for as long as the object does. Tests that hold
// separate instances can't see one another's files.
class TempBase {
 public:
  TempBase() {
    std::string t = (std::filesystem::temp_directory_path() / "dezuro-test-XXXXXX").string();
    // mkdtemp overwrites the six trailing X characters in place, so it needs the writable buffer
    // of t. The path is stored only once the directory exists.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempBase() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path store_dir() const { return path_ / "dezuro-user"; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Fills n bytes from a 32-bit xorshift, keeping the low byte of each step. Equal n and seed give
// equal bytes, so a test can rebuild the expected content instead of storing it.
inline vesk_core::Bytes pattern(size_t n, uint32_t seed = 1) {
  vesk_core::Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x);
  }
  return b;
}

inline std::string text_of(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace ormek_api::dezuro::test
