// Shared by the GRANDPA fuzz targets: four fixed voters and a context.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

#include "ormek_grandpa/gossip/transport.hpp"

namespace grandpa_fuzz {

inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A file of this process's own for the inputs a target hands to a loader: under TMPDIR (else
// /tmp), named by the target and the process, and removed when the process exits, so runs
// leave nothing behind.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(::getpid()) + ".json";
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline ormek_grandpa::SigningKey key(uint8_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}

inline std::shared_ptr<vesk_grandpa::VoterSet> voters() {
  static auto set = [] {
    std::vector<std::pair<vesk_grandpa::VoterId, uint64_t>> e;
    for (uint8_t i = 0; i < 4; ++i) e.push_back({key(i).public_key, 1});
    return std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
  }();
  return set;
}

}  // namespace grandpa_fuzz
