/*
 * Supports the engine's tests with conversions between text and bytes, whole-file reads and
 * writes, and guards that tie a scratch directory or an environment variable to a scope. The
 * guards undo their effect on destruction, so a database handle inside a TempDir belongs after it
 * in declaration order. To reopen such a directory within one test, the handle first goes through
 * close_db.
 */
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db::test {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "x";
    // Parameterized test names contain '/', which would split the name into nested path
    // components.
    for (auto& c : name) if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
    // Clears what an earlier process with the same pid may have left.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }

 private:
  std::filesystem::path path_;
};

inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_all_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A scoped environment variable.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv; a variable that was
    // unset leaves old_ empty and is unset again at the end.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Held by pointer, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Drops an engine handle once its background work is done, so that its directory (whose
// lock the engine holds) can be opened again.
inline void close_db(DbResult<Database>& db) {
  if (db.ok()) db->wait_for_background();
  db = Err(std::string("closed"));
}

}  // namespace vesk_db::test
