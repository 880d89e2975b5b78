// Versions and downloads: the major.minor.patch reading of a version text, and the
// fetcher that brings an announced executable's bytes (the curl command-line tool, run
// with an argument vector, never through a shell).
//
// semver_tuple / is_strictly_newer are pure. CurlFetcher::fetch blocks its thread until
// the program ends (at most its time limit plus a short grace); it keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_updater::transport {

using Semver = std::tuple<uint32_t, uint32_t, uint32_t>;

// Every leading "v" dropped; split at "."; each of the first three pieces read from its
// leading decimal digits (0 when there are none or the number exceeds 32 bits); missing
// pieces are 0, further pieces ignored. "5.1.1-beta" reads (5, 1, 1), "6.x" (6, 0, 0).
Semver semver_tuple(std::string_view text);
// True only when `a` reads greater than `b`.
bool is_strictly_newer(std::string_view a, std::string_view b);

class BinaryFetcher {
 public:
  virtual ~BinaryFetcher() = default;
  // Downloads `url`. At most `max_bytes` bytes are kept: a caller expecting N bytes passes
  // N + 1, so an oversized body costs no more memory and still shows as a size mismatch.
  // Returns the bytes or an error text.
  virtual vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view url, uint64_t max_bytes) = 0;
  // The same download written to the open file `fd` as it arrives, at most `max_bytes`
  // bytes; returns the count written or the error text (a file write failure:
  // "write: <system error>"). This default writes what `fetch` returned.
  virtual vesk_core::Result<uint64_t, std::string> fetch_to(std::string_view url, uint64_t max_bytes, int fd);
};

// Writes all of `bytes` to `fd`; "write: <system error>" on failure.
vesk_core::Result<void, std::string> write_all(int fd, vesk_core::ByteSpan bytes);

class CurlFetcher final : public BinaryFetcher {
 public:
  CurlFetcher(std::optional<std::string> program, uint64_t max_time_secs)
      : program(std::move(program)), max_time_secs(max_time_secs) {}

  // Runs `<program> -fsSL --max-time <secs> <url>`. Errors: "spawn <program>: <error>";
  // "curl exit <code>: <standard error>" (code -1 when the program ended by a signal or
  // was killed past the limit; standard error cut to its first 500 characters, invalid
  // UTF-8 replaced); "refusing a URL that starts with '-': <url>" (curl would take it for
  // an option), without running anything.
  vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view url, uint64_t max_bytes) override;
  // Streams curl's standard output into `fd`; once `max_bytes` are written curl is
  // stopped and the download counts as those bytes (an oversized body then shows as a
  // size mismatch). The same errors as fetch.
  vesk_core::Result<uint64_t, std::string> fetch_to(std::string_view url, uint64_t max_bytes, int fd) override;

  std::optional<std::string> program;  // absent: "curl", looked up in PATH
  uint64_t max_time_secs;
};

}  // namespace ormek_updater::transport
