#include "ormek_updater/transport.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "vesk_codec/error.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_updater::transport {

namespace {

uint32_t leading_number(std::string_view piece) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    v = v * 10 + uint64_t(piece[i] - '0');
    if (v > UINT32_MAX) return 0;
  }
  return uint32_t(v);
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((uint8_t(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == n) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Past curl's own limit the program has had its chance: a wedged one is killed.
constexpr uint64_t kGraceSecs = 5;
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

bool is_strictly_newer(std::string_view a, std::string_view b) { return semver_tuple(a) > semver_tuple(b); }

vesk_core::Result<vesk_core::Bytes, std::string> CurlFetcher::fetch(std::string_view url, uint64_t max_bytes) {
  const std::string prog = program.value_or("curl");
  // The URL is curl's last argument: one that starts with "-" would be read as an option.
  if (!url.empty() && url.front() == '-')
    return vesk_core::Err("refusing a URL that starts with '-': " + std::string(url));
  const std::vector<std::string> argv = {prog, "-fsSL", "--max-time", std::to_string(max_time_secs), std::string(url)};
  vesk_platform::ProcessOptions opt;
  const uint64_t limit_secs = std::min<uint64_t>(max_time_secs, 365ull * 24 * 3600) + kGraceSecs;
  opt.timeout = std::chrono::seconds(limit_secs);
  // The cap is per stream: standard error needs room for its 500 characters even when
  // the body is tiny; the body is cut to `max_bytes` below.
  opt.max_output = size_t(std::clamp<uint64_t>(max_bytes, kMinCapture, std::numeric_limits<size_t>::max()));
  auto run = vesk_platform::run_process(argv, opt);
  if (!run.ok()) return vesk_core::Err(std::move(run).error());  // "spawn <program>: <error>"
  auto& res = *run;
  if (res.timed_out || !res.exit_code || *res.exit_code != 0) {
    const int code = res.exit_code && !res.timed_out ? *res.exit_code : -1;
    return vesk_core::Err("curl exit " + std::to_string(code) + ": " +
                          first_chars(vesk_codec::utf8_lossy(res.err), 500));
  }
  const size_t keep = size_t(std::min<uint64_t>(res.out.size(), max_bytes));
  vesk_core::Bytes body(res.out.begin(), res.out.begin() + ptrdiff_t(keep));
  return body;
}

}  // namespace ormek_updater::transport
