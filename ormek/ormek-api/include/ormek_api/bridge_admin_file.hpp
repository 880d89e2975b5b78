// What a bridge's administration leaves on disk: the relayer, the pause switch and, per
// admin wallet, the highest request nonce accepted from it. One small JSON file per bridge
// in the data directory (bridge-admin.json, usds-bridge-admin.json), rewritten whole
// (tmp + fsync + rename) before an admin act is answered, so that neither a restart nor a
// crash undoes a pause or the retirement of a relayer key, and a signed admin body is
// never accepted twice: its nonce is at or below its wallet's mark after any restart.
//
// The environment's relayer is only the first value: once the file exists, it holds the
// relayer (and the pause switch) and the setting is no longer read for them.
//
// The file: {"version":1,"relayer":"<64 lower-case hex>"|null,"paused":BOOL,
//            "admin_nonces":[{"wallet":"<64 lower-case hex>","nonce":N},...]}
// Opening refuses a file that is larger than kMaxFileBytes, not such an object, names a
// wallet twice or holds more than kMaxAdmins marks: the node does not start on a state it
// cannot read (falling back to the environment would quietly bring a retired relayer back).
//
// Threading: none inside; the owner serialises commit (each bridge holds its admin mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::bridge_admin {

using Hash32 = vesk_core::Hash32;

inline constexpr std::string_view kNativeFileName = "bridge-admin.json";
inline constexpr std::string_view kUsdsFileName = "usds-bridge-admin.json";
inline constexpr size_t kMaxFileBytes = 16384;
// Admin wallets whose marks the file keeps; a new one past this drops the oldest mark.
inline constexpr size_t kMaxAdmins = 64;

struct AdminState {
  std::optional<Hash32> relayer;
  bool paused = false;
  // (admin wallet, highest accepted nonce), oldest first; each wallet once.
  std::vector<std::pair<Hash32, uint64_t>> marks;
  bool operator==(const AdminState&) const = default;

  // The wallet's mark, 0 when it has none.
  uint64_t mark(const Hash32& admin) const;
  // Raises the wallet's mark to `nonce` (never lowers it), adding the wallet when new.
  void raise_mark(const Hash32& admin, uint64_t nonce);
};

// The file's text (one JSON object and a line end).
std::string state_text(const AdminState& state);
// The state a file's text holds, or why not. Pure.
vesk_core::Result<AdminState, std::string> parse_state(std::string_view text);

// Where the relayer and the pause switch come from, as the status routes say it.
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceEnvironment = "environment";

// The refusal of an admin act whose state could not be made durable (nothing changed):
// "the admin act could not be recorded, nothing changed: {why}".
std::string not_recorded_text(std::string_view why);

// The file of one bridge. An empty path keeps the state in memory only.
class AdminFile {
 public:
  // Reads `path` when it exists. Errors: "{path}: {why}".
  static vesk_core::Result<AdminFile, std::string> open(std::filesystem::path path);
  AdminFile() = default;

  // The state read at open or last committed; none while no file exists.
  const std::optional<AdminState>& state() const { return state_; }
  // "file" once a state was read or committed, "environment" before.
  std::string_view source() const { return state_ ? kSourceFile : kSourceEnvironment; }
  const std::filesystem::path& path() const { return path_; }

  // Makes `next` the file's state (written whole and synced before it returns; mode 0600).
  // On failure nothing changes, on disk or here. In memory only (empty path): kept here.
  vesk_core::Result<void, std::string> commit(AdminState next);

 private:
  std::filesystem::path path_;
  std::optional<AdminState> state_;
};

// Hands an opened file to its bridge `b` before the bridge serves anyone: the file's
// relayer and pause switch stand over the settings', and the mark of the bridge's admin
// goes into its nonce table. Both bridges keep the same members for this (admin_,
// relayer_mu_/relayer_, paused_, nonces_, admin_mu_/admin_file_) and befriend it.
template <class Bridge>
void install(Bridge& b, AdminFile file) {
  if (const auto& st = file.state()) {
    {
      vesk_core::MutexLock l(b.relayer_mu_);
      b.relayer_ = st->relayer;
    }
    b.paused_.store(st->paused);
    if (b.admin_) {
      if (const uint64_t mark = st->mark(*b.admin_)) b.nonces_.check_and_record(*b.admin_, mark);
    }
  }
  vesk_core::MutexLock l(b.admin_mu_);
  b.admin_file_ = std::move(file);
}

}  // namespace ormek_api::bridge_admin
