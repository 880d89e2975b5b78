// The native bridge's two files, both JSON lines appended and flushed to disk one at a
// time: the lock feed (bridge-locks.jsonl: each record with its parts' registry keys) and
// the burns record ({vault ledger}.burns: each burn paid, with its amount and wallet).
// A last line cut short by a crash is dropped when the file is read back, so the next
// append starts on a line of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
};

struct BurnLine {
  std::string burn;  // normalised
  u128 amount = 0;
  vesk_core::Hash32 to{};
};

std::string feed_line_text(const FeedLine& line);
std::string burn_line_text(const BurnLine& line);

// Records in file order; ids must run 1, 2, 3, ... and every key and part id be 64 hex.
// A missing file is empty. Errors name the file and the line.
vesk_core::Result<std::vector<FeedLine>, std::string> read_feed(const std::filesystem::path& path);
vesk_core::Result<std::vector<BurnLine>, std::string> read_burns(const std::filesystem::path& path);

// Appends `line` and a line feed in one write, then fsyncs; creates the file (0600) and
// its directories when missing, syncing the directory of a new file. The error names
// the file and the failing step.
vesk_core::Result<void, std::string> append_line(const std::filesystem::path& path, const std::string& line);

}  // namespace ormek_api::bridge::files
