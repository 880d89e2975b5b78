// The dashboard's build download and pre-flight: a release build fetched into memory under
// a hard size cap, and an executable started with --selfcheck to learn the version it
// reports. Both block the calling thread and report every failure as one line of text.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_core/result.hpp"

namespace ormek_top::updater {

inline constexpr uint64_t kMaxBuildBytes = 512ull << 20;  // exactly this much is accepted

// GET with a 120 s time-out for the whole request.
vesk_core::Result<std::string, std::string> fetch_binary(const std::string& url);

// Runs `path --selfcheck` with a scrubbed environment (PATH, LANG, HOME only: no seed or
// setting of this process reaches it), standard output drained as it runs, killed after
// 6 s; the trimmed output when it exits 0 with something to say.
vesk_core::Result<std::string, std::string> preflight_binary(const std::string& path);

}  // namespace ormek_top::updater
