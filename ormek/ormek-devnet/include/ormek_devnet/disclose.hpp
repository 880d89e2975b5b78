// `ormek-devnet disclose`: a tax disclosure of one wallet's records from a devnet node's
// chain log, sealed by a court of the devnet's own and checked as an outside recipient
// would check it, against the event roots another node holds.
//
// The court is made here, in memory, from `<devnet>/keys/court.seed` (0600, made once):
// three Magistrates drawn from that seed are seated, a `Tax` order for the subject over
// the height range is put to them and granted, and the order is exported from an archive
// of node N's blocks (each kept only when its events hash to its header's event-log
// root). The chain logs are only read, so the devnet may be running.
//
// Threads: one call at a time per devnet directory's key files; no state is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ormek_court/packet.hpp"
#include "ormek_court/records.hpp"
#include "ormek_court/verify.hpp"
#include "vesk_core/result.hpp"

namespace ormek_devnet {

namespace fs = std::filesystem;

struct DiscloseOptions {
  fs::path devnet_dir;
  size_t node = 0;                   // whose chain log the court archives
  std::optional<size_t> check_node;  // whose event roots the check uses (default: the next node)
  ormek_court::Hash32 subject{};
  uint64_t from_height = 0, to_height = 0;
  uint64_t now = 0;                  // seconds since 1970; 0: the wall clock
  std::set<uint64_t> held_out;       // heights left out of the archive (a check of the gap refusal)
};

struct Disclosure {
  ormek_court::DisclosurePacket packet;
  ormek_court::EventRoots check_roots;  // the check node's roots and event counts
  std::vector<uint8_t> court_public_key;
  std::string docket_root_hex;
  uint64_t now = 0;
  std::vector<std::string> notes;  // archive lines worth telling (blocks left out and why)
  // The check of the packet against check_roots: passed, or refused.
  std::optional<ormek_court::PacketVerification> verified;
  std::optional<ormek_court::DisclosureError> refused;
};

// The archived blocks of `data_dir`'s chain log at heights from..to, each sealed from its
// events and kept only when the seal's root is its header's event-log root (a line in
// `notes` for each block left out).
vesk_core::Result<std::vector<ormek_court::BlockEvents>, std::string> archive_from_log(const fs::path& data_dir,
                                                                                       uint64_t from, uint64_t to,
                                                                                       std::vector<std::string>& notes);
// The header event-log roots and event counts of `data_dir`'s chain log at from..to.
vesk_core::Result<ormek_court::EventRoots, std::string> roots_from_log(const fs::path& data_dir, uint64_t from,
                                                                       uint64_t to);

// Grants the order, exports the packet and checks it. Fails (with a text) only when the
// court cannot be made or the order cannot be granted or exported; a check that refuses
// the packet is a result, in `verification`.
vesk_core::Result<Disclosure, std::string> disclose(const DiscloseOptions& options);

// The program's printout: the packet JSON, the tax CSV, the check's result, the docket root.
std::string disclosure_report(const Disclosure& d, size_t check_node);

}  // namespace ormek_devnet
