// Release announcements from gossip: a message on the release topic is checked against
// the release keys the operator pinned in ORMEK_TRUSTED_RELEASE_KEYS (read again for every
// message), compared with the node's own version, downloaded, checked and swapped in place
// of the running executable with a ".bak" backup. The node never restarts itself. Every
// outcome is one line (three on success) on the error stream; nothing is retried.
//
// An announcement whose digest is already the executable's is skipped before any
// download, so a replayed announcement neither blocks the loop for the download time nor
// overwrites the backup of the executable it replaced.
//
// Owner: the main loop task. It blocks while curl runs (at most 120 s): no other arm turns
// in that time.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ormek_updater/transport.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::arms {

inline constexpr const char* kReleaseTopic = "/ormek/g3/release";
// The version announcements are compared with; it stays until the process restarts.
inline constexpr const char* kNodeVersion = "5.1.1";
inline constexpr uint64_t kReleaseFetchSecs = 120;

// Everything the handling reaches outside itself; tests replace each.
struct ReleasePorts {
  // The executable's path, or the system error's text.
  std::function<vesk_core::Result<std::filesystem::path, std::string>()> current_exe;
  // The raw value of ORMEK_TRUSTED_RELEASE_KEYS (nullopt when unset).
  std::function<std::optional<std::string>()> trusted_keys;
  std::shared_ptr<ormek_updater::transport::BinaryFetcher> fetcher;
  std::FILE* err = stderr;
};

// The process's own ports: the executable from /proc/self/exe as first resolved (a swap
// moves the running file to ".bak", and later announcements must still aim at the
// original path), the environment, curl with the 120-second limit.
ReleasePorts process_release_ports(std::FILE* err);

// One message of the release topic from the peer whose id text is `from`.
void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, const ReleasePorts& ports);
void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, std::FILE* err);

}  // namespace ormek_node::arms
