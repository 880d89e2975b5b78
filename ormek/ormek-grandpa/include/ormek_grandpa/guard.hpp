// SignerGuard: this node never signs two different GRANDPA votes of one round and kind, not
// even across a crash. Every vote it lets through is first recorded in its file
// ("grandpa-guard.json", compact JSON, rewritten whole through a ".tmp" sibling, fsync and
// rename):  {"set_id":1,"votes":[[round,kind,"<64 hex>",number],...]}  in (round, kind) order.
// Only rounds from (newest − 256) upward are kept, and nothing below that window is signed.
// A file that exists but cannot be understood — or a missing file beside an existing round
// file, meaning this validator has voted before — blocks the guard for good: nothing is
// signed until an operator repairs it and restarts.
// Not thread-safe by itself: the owner keeps it behind one mutex, held from decide() through
// the signature and the broadcast.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_grandpa/signed.hpp"

namespace ormek_grandpa {

class SignerGuard {
 public:
  static constexpr uint64_t kWindow = 256;
  using Votes = std::map<std::pair<uint64_t, uint8_t>, Block>;

  // Never fails. `round_file`: the round file kept beside the guard; a guard file that is
  // absent while it exists blocks the guard.
  static SignerGuard load(const std::filesystem::path& path, uint64_t set_id,
                          const std::optional<std::filesystem::path>& round_file = std::nullopt);

  // The message to sign for (round, m.kind), or nullopt: do not sign, send nothing. Once a
  // (round, kind) is recorded the recorded target comes back whatever is proposed. A failed
  // write of the file refuses the vote and leaves memory and file as they were.
  std::optional<Message> decide(uint64_t round, const Message& m);
  // Every record of round ≥ from_round, in (round, kind) order.
  std::vector<std::pair<uint64_t, Message>> recorded(uint64_t from_round) const;
  uint64_t newest_round() const;
  bool blocked() const noexcept { return blocked_; }
  // Why the guard is blocked, as the line the node prints.
  std::string blocked_line() const;
  const std::filesystem::path& path() const noexcept { return path_; }

  // The file's bytes for the current records.
  std::string serialize() const;
  static std::string serialize(uint64_t set_id, const Votes& votes);

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> missing_beside_;  // set when blocked by a lost file
  uint64_t set_id_ = 0;
  Votes votes_;
  bool blocked_ = false;
};

}  // namespace ormek_grandpa
