/*
 * Compares release versions and downloads files by running an external curl program. Both
 * CurlFetcher methods go through run_curl, which builds the arguments, sets the time limit and
 * words the failures. fetch holds the body in memory, while CurlFetcher's fetch_to hands each
 * piece to the descriptor as it arrives. A body cut at max_bytes still counts as success, so a
 * later size or hash check has to notice the cut.
 */
#include "ormek_updater/transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "vesk_codec/error.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_updater::transport {

namespace {

// Stops at the first character that is not a digit, so "1-beta" gives 1 and "x" or empty text
// gives 0.
uint32_t leading_number(std::string_view piece) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    v = v * 10 + uint64_t(piece[i] - '0');
    // Testing after each digit keeps v at or below 42949672959, so a very long run of digits
    // cannot wrap the 64-bit value. A number above 4294967295 reads as 0.
    if (v > UINT32_MAX) return 0;
  }
  return uint32_t(v);
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((uint8_t(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // The cut falls on the first byte of character n + 1, so no character is split: with n = 1, a
    // two-byte character followed by "a" is cut at byte 2.
    if (count++ == n) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Past curl's own limit the program has had its chance: a wedged one is killed.
constexpr uint64_t kGraceSecs = 5;
// 500 UTF-8 characters take at most 2000 bytes, so this much captured error output is enough for
// the message.
constexpr uint64_t kMinCapture = 4096;

}  // namespace

Semver semver_tuple(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    parts[i] = leading_number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// Suffixes do not count, so "5.1.1-beta" equals "5.1.1" and is not newer.
bool is_strictly_newer(std::string_view a, std::string_view b) { return semver_tuple(a) > semver_tuple(b); }

// write may take only part of the data, hence the loop. A return of 0 is reported as EIO, since
// retrying it could spin forever. After a failure the bytes already written stay in the file.
vesk_core::Result<void, std::string> write_all(int fd, vesk_core::ByteSpan bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return vesk_core::Err(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
    done += size_t(n);
  }
  return {};
}

vesk_core::Result<uint64_t, std::string> BinaryFetcher::fetch_to(std::string_view url, uint64_t max_bytes, int fd) {
  auto bytes = fetch(url, max_bytes);
  if (!bytes.ok()) return vesk_core::Err(std::move(bytes).error());
  const size_t keep = size_t(std::min<uint64_t>(bytes->size(), max_bytes));
  VESK_TRY_VOID(write_all(fd, vesk_core::ByteSpan(bytes->data(), keep)));
  return uint64_t(keep);
}

namespace {

// Runs curl; `opt` says where its standard output goes.
vesk_core::Result<vesk_platform::ProcessOutput, std::string> run_curl(const std::string& prog, uint64_t max_time_secs,
                                                                      std::string_view url,
                                                                      vesk_platform::ProcessOptions opt) {
  // The URL is curl's last argument: one that starts with "-" would be read as an option.
  if (!url.empty() && url.front() == '-')
    return vesk_core::Err("refusing a URL that starts with '-': " + std::string(url));
  const std::vector<std::string> argv = {prog, "-fsSL", "--max-time", std::to_string(max_time_secs), std::string(url)};
  // Capping at one year before adding the grace keeps the sum from overflowing. A limit of 120
  // gives the process 125 seconds.
  const uint64_t limit_secs = std::min<uint64_t>(max_time_secs, 365ull * 24 * 3600) + kGraceSecs;
  opt.timeout = std::chrono::seconds(limit_secs);
  auto run = vesk_platform::run_process(argv, opt);
  if (!run.ok()) return vesk_core::Err(std::move(run).error());  // "spawn <program>: <error>"
  auto& res = *run;
  // A run that was stopped on purpose has no normal exit, so it is let through. A timeout or a
  // missing exit code is reported as -1.
  if (!res.stopped && (res.timed_out || !res.exit_code || *res.exit_code != 0)) {
    const int code = res.exit_code && !res.timed_out ? *res.exit_code : -1;
    return vesk_core::Err("curl exit " + std::to_string(code) + ": " +
                          first_chars(vesk_codec::utf8_lossy(res.err), 500));
  }
  return std::move(*run);
}

}  // namespace

vesk_core::Result<vesk_core::Bytes, std::string> CurlFetcher::fetch(std::string_view url, uint64_t max_bytes) {
  vesk_platform::ProcessOptions opt;
  // The cap is per stream: standard error needs room for its 500 characters even when
  // the body is tiny; the body is cut to `max_bytes` below.
  opt.max_output = size_t(std::clamp<uint64_t>(max_bytes, kMinCapture, std::numeric_limits<size_t>::max()));
  auto run = run_curl(program.value_or("curl"), max_time_secs, url, opt);
  if (!run.ok()) return vesk_core::Err(std::move(run).error());
  const size_t keep = size_t(std::min<uint64_t>(run->out.size(), max_bytes));
  vesk_core::Bytes body(run->out.begin(), run->out.begin() + ptrdiff_t(keep));
  return body;
}

vesk_core::Result<uint64_t, std::string> CurlFetcher::fetch_to(std::string_view url, uint64_t max_bytes, int fd) {
  vesk_platform::ProcessOptions opt;
  opt.max_output = size_t(kMinCapture);  // standard error only: its first 500 characters
  uint64_t written = 0;
  std::optional<std::string> write_error;
  opt.on_stdout = [&](std::string_view piece) {
    // keep never exceeds what is left, so written stays at or below max_bytes and the subtraction
    // cannot wrap.
    const size_t keep = size_t(std::min<uint64_t>(piece.size(), max_bytes - written));
    if (auto w = write_all(fd, vesk_core::as_bytes(piece.substr(0, keep))); !w.ok()) {
      write_error = w.error();
      return false;
    }
    written += keep;
    // Returning false ends the program. This also happens when the body is exactly max_bytes long,
    // and the full count is still returned.
    return written < max_bytes;
  };
  auto run = run_curl(program.value_or("curl"), max_time_secs, url, opt);
  // Must come before the look at run: a callback that returned false makes the run count as
  // stopped, which run_curl reports as success.
  if (write_error) return vesk_core::Err(std::move(*write_error));
  if (!run.ok()) return vesk_core::Err(std::move(run).error());
  return written;
}

}  // namespace ormek_updater::transport
