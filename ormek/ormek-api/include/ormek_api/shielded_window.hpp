// The daily unshield window: a sliding 86,400 s window over admitted withdrawals. A
// withdrawal fits while the amounts recorded inside the window plus its own stay within
// the operator's cap (ORMEK_UNSHIELD_DAILY_CAP, whole coins); without a cap everything
// fits and nothing is recorded. The recorded entries can be kept in a JSON file
// (ORMEK_UNSHIELD_CAP_FILE) so that a restart does not reopen the window.
//
// File layout: one compact JSON array, oldest first, of [unix_secs, "amount_glyphs"].
//
// Threading: none of its own. Every call drops expired entries, so the owner (the
// shielded bridge) holds its window mutex around each call; the file is written under it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shielded_errors.hpp"
#include "vesk_core/result.hpp"

namespace ormek_api::shielded {

inline constexpr uint64_t kWindowSecs = 86400;

using DoorStatus = shapes::DoorStatus;

// The setting ORMEK_SHIELD_DEPOSITS is exactly "pause" (read at every call).
bool deposits_paused();

class UnshieldWindow {
 public:
  struct Entry {
    uint64_t time = 0;  // unix seconds
    u128 amount = 0;    // glyphs
  };

  UnshieldWindow() = default;
  // From the settings; never fails. Warnings (a cap that is not a whole number, an
  // unreadable file) go to `err`.
  static UnshieldWindow from_env(std::FILE* err = stderr);
  // The same from the setting texts (unset = nullopt), for callers that hold them.
  static UnshieldWindow from_settings(std::optional<std::string> cap_text, std::optional<std::string> file_text,
                                      uint64_t now, std::FILE* err);

  // Whether `amount` fits now; records nothing. WithdrawalLimit otherwise.
  vesk_core::Result<void, ShieldedSubmitError> check(u128 amount);
  vesk_core::Result<void, ShieldedSubmitError> check_at(uint64_t now, u128 amount);
  // check, then (with a cap) record (now, amount) and rewrite the file. A failed write
  // prints a warning and still admits: the entry stays in memory.
  vesk_core::Result<void, ShieldedSubmitError> take(u128 amount);
  vesk_core::Result<void, ShieldedSubmitError> take_at(uint64_t now, u128 amount);
  DoorStatus status();
  DoorStatus status_at(uint64_t now);

  const std::optional<u128>& cap() const { return cap_; }
  const std::deque<Entry>& entries() const { return entries_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void expire(uint64_t now);
  u128 used() const;
  void persist();

  std::optional<u128> cap_;
  std::deque<Entry> entries_;
  std::optional<std::filesystem::path> file_;
  std::FILE* err_ = stderr;
};

// The persistence text of `entries`, and its reader: every pair whose amount is a
// decimal (optional "+") of at most 128 bits becomes an entry; others are skipped. A text
// that is not such an array is an error with the decoder's reason.
std::string window_file_text(const std::deque<UnshieldWindow::Entry>& entries);
vesk_core::Result<std::deque<UnshieldWindow::Entry>, std::string> read_window_file(std::string_view text);

// Unix seconds now (0 before 1970).
uint64_t unix_now_secs();

}  // namespace ormek_api::shielded
