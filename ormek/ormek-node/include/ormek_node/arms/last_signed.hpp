// The producer's "last signed height": the height of the newest block it published,
// kept in a small file written atomically (and synced) before the block goes out. After
// a power loss the chain log may lack blocks peers already hold; a producer that minted
// them again would sign a second block at a height it already signed. So at start-up
// the file's height is the floor: nothing at or below it is signed until the chain
// (caught up from peers) has passed it.
//
// File: one line, the height in decimal ("41\n"). A missing file is no floor; an
// unreadable one stops minting until it is fixed or removed (said once).
//
// Owner: the main loop (the produce tick).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk_core/result.hpp"

namespace ormek_node::arms {

inline constexpr char kLastSignedName[] = "last-signed-height";

class LastSigned {
 public:
  // Reads the file (none yet: no floor).
  static LastSigned open(std::filesystem::path file, std::FILE* err);

  // Whether a block at `height` may be signed: above the floor read at start-up.
  bool may_sign(uint64_t height);
  // Before publishing blocks up to `height`: the file says at least that, on disk.
  vesk_core::Result<void, std::string> record(uint64_t height);
  std::optional<uint64_t> floor() const noexcept { return floor_; }
  std::optional<uint64_t> stored() const noexcept { return stored_; }

 private:
  std::filesystem::path file_;
  std::FILE* err_ = stderr;
  std::optional<uint64_t> floor_;   // read at start-up
  std::optional<uint64_t> stored_;  // what the file says now
  bool unreadable_ = false;
  bool said_ = false;
};

}  // namespace ormek_node::arms
