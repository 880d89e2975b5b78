// The vault's files, inside the module: the seed read, the ledger read and its durable
// append.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/bridge_vault.hpp"

namespace ormek_api::bridge_vault {

inline constexpr std::string_view kLooseSeedText = "seed file is readable by group or others — chmod 600 it";

struct LedgerEntry {
  uint64_t index = 0;
  uint64_t value = 0;
};

struct LedgerRead {
  std::vector<LedgerEntry> entries;  // file order
  uint64_t next_index = 0;           // highest index + 1 (saturating), 0 for none
  bool exhausted = false;            // the highest index is the last one: none is left to hand out
  std::optional<uint64_t> last_lock_id;
  std::vector<std::string> warnings;  // one a line set aside (or a file that could not be fixed)
};

vesk_core::Result<Seed, OpenError> read_seed_file(const std::string& path);
// A missing ledger (or one that is not a regular file) reads as empty; one that is there
// but cannot be opened or read is an OpenError "{path}: {os error}". Each line must be
// the JSON object that ledger_line writes, with unsigned 64-bit "index" and "value"; any
// other line is not loaded but moved to bad_sibling(path) (appended, fsynced, then the
// ledger rewritten without it), with a warning naming the line; its "index", when still
// legible, is not handed out again. A last line without a line end gets one.
vesk_core::Result<LedgerRead, OpenError> read_ledger(const std::string& path);
// "{ledger}.bad": where unreadable ledger lines are kept.
std::string bad_sibling(const std::string& ledger_path);
// {"lock_id":N,"index":N,"value":N,"cm":"hex"} and a line feed.
std::string ledger_line(uint64_t lock_id, uint64_t index, u128 value, std::string_view cm);
std::string dec_u128(u128 v);
// Appends `text` with one write, fsyncs it (and the directory of a new file, made 0600);
// missing directories are made 0700. A write that fails part way is cut back off the
// file, so callers append to one file one at a time. The failure text "{path}: {os
// error}", or none.
std::optional<std::string> append_durably(const std::string& path, std::string_view text);

}  // namespace ormek_api::bridge_vault
