// The native bridge's records on disk, JSON lines appended and flushed one at a time: the
// lock feed's record shape (the feed file itself is lock_feed::LockFeedFile: each record
// with its parts' registry keys) and the burns record ({vault ledger}.burns: each burn
// paid, with its amount and wallet). A last burns line cut short by a crash is dropped
// when the file is read back, so the next append starts on a line of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_api::bridge::files {

using u128 = unsigned __int128;

struct FeedLine {
  uint64_t id = 0;
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, tx_hash;
  std::vector<std::string> part_tx_hashes;
  uint64_t ts_ms = 0;
  std::vector<std::string> keys;  // 64 lower-case hex each, part order
  bool operator==(const FeedLine&) const = default;
};

struct BurnLine {
  std::string burn;  // normalised
  u128 amount = 0;
  vesk_core::Hash32 to{};
  bool operator==(const BurnLine&) const = default;
};

std::string feed_line_text(const FeedLine& line);
std::string burn_line_text(const BurnLine& line);

// One feed record; every key and part id must be 64 hex, one key per part.
vesk_core::Result<FeedLine, std::string> parse_feed_line(std::string_view text);
// One burns record line.
vesk_core::Result<BurnLine, std::string> parse_burn_line(std::string_view text);
// The burns record in file order; a missing file is empty. Errors name the file and line.
vesk_core::Result<std::vector<BurnLine>, std::string> read_burns(const std::filesystem::path& path);

// Appends `line` and a line feed in one write, then fsyncs; creates the file (0600) and
// its directories when missing, syncing the directory of a new file. A write that fails
// part way is cut back off the file, so the file stays whole lines; hence one append at
// a time per file (the bridge appends burns under its unlock mutex). The error names
// the file and the failing step.
vesk_core::Result<void, std::string> append_line(const std::filesystem::path& path, const std::string& line);

}  // namespace ormek_api::bridge::files
